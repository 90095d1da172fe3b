#include "app/Logging.h"

#include <algorithm>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace ov {

int ClampLogLevel(int level)
{
    return std::clamp(level, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off));
}

spdlog::level::level_enum LogLevelFromNumber(int level)
{
    return static_cast<spdlog::level::level_enum>(ClampLogLevel(level));
}

std::shared_ptr<spdlog::logger> InitLogging(const std::string& logFile)
{
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logFile, kLogFileMaxBytes, kLogFileMaxFiles,
                                                                       /*rotate_on_open=*/false);
    spdlog::sinks_init_list sinks{console, file};
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks);
    logger->set_level(spdlog::level::info);
    // Warnings and worse reach the file at once: they matter most when the
    // process ends abnormally right after them.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    return logger;
}

void SetLogLevel(int level)
{
    spdlog::set_level(LogLevelFromNumber(level));
}

}  // namespace ov
