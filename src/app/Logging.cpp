#include "app/Logging.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/KnownSecrets.h"

namespace ov {
namespace {

// The station's logger: every line, whoever wrote it (the station, a
// plug-in, FFmpeg through a plug-in), reaches each sink with the secrets
// the station knows masked by value.
class SecretMaskingLogger : public spdlog::logger {
public:
    using spdlog::logger::logger;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (!KnownSecretIn(payload)) {
            spdlog::logger::sink_it_(msg);
            return;
        }
        const std::string masked = MaskKnownSecrets(payload);
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(masked);
        spdlog::logger::sink_it_(copy);
    }
};

}  // namespace

int ClampLogLevel(int level)
{
    return std::clamp(level, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off));
}

spdlog::level::level_enum LogLevelFromNumber(int level)
{
    return static_cast<spdlog::level::level_enum>(ClampLogLevel(level));
}

std::shared_ptr<spdlog::logger> InitLogging(const std::string& logFile, std::string* fileError)
{
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(logFile, kLogFileMaxBytes,
                                                                               kLogFileMaxFiles,
                                                                               /*rotate_on_open=*/false));
    } catch (const std::exception& e) {
        // A working directory the process may not write into (a service
        // started in "/", a read-only folder) must not stop the station.
        if (fileError != nullptr)
            *fileError = e.what();
    }
    auto logger = std::make_shared<SecretMaskingLogger>(kLoggerName, sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    // Warnings and worse reach the file at once: they matter most when the
    // process ends abnormally right after them.
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    return logger;
}

void WarnLogFileUnavailable(const std::string& logFile, const std::string& fileError)
{
    if (!fileError.empty())
        spdlog::warn("Cannot open the log file {} ({}); logging to the console only", logFile, fileError);
}

void SetLogLevel(int level)
{
    spdlog::set_level(LogLevelFromNumber(level));
}

void SetVerboseLevel(int level)
{
    const int used = ClampLogLevel(level);
    if (used != level)
        spdlog::warn("--verbose {} is outside 0..6 (0 trace ... 6 off); using {} ({})", level, used,
                     spdlog::level::to_string_view(LogLevelFromNumber(used)));
    SetLogLevel(used);
}

}  // namespace ov
