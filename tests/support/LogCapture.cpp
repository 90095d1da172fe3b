/*
 * Swaps spdlog's default logger for one whose only sink stores messages in memory, so tests can
 * query them. Queries work on a copy taken under the sink's lock, so logging may go on meanwhile.
 * Nested captures must end in reverse order, as each reinstates the logger it found.
 */
#include "support/LogCapture.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

namespace ov::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> Lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // The base class already holds mutex_ here, so locking it again would deadlock. The
        // payload is only a view, hence the copy into a string.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger())
{
    auto logger = std::make_shared<spdlog::logger>("orvanta", sink_);
    // A new logger starts at info, which would drop trace and debug messages.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(previous_);
}

std::vector<LogLine> LogCapture::Lines() const
{
    return sink_->Lines();
}

std::vector<std::string> LogCapture::Texts() const
{
    std::vector<std::string> texts;
    for (auto& line : sink_->Lines())
        texts.push_back(line.text);
    return texts;
}

std::vector<std::string> LogCapture::Texts(spdlog::level::level_enum level) const
{
    std::vector<std::string> texts;
    for (auto& line : sink_->Lines())
        if (line.level == level)
            texts.push_back(line.text);
    return texts;
}

bool LogCapture::Contains(const std::string& text) const
{
    // Each Texts() call builds a new vector, so both iterators must come from this one.
    auto texts = Texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool LogCapture::ContainsFragment(const std::string& fragment) const
{
    for (auto& text : Texts())
        if (text.find(fragment) != std::string::npos)
            return true;
    return false;
}

void LogCapture::Clear()
{
    sink_->Clear();
}

}  // namespace ov::test
