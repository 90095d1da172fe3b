#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace ov::test {

// One captured log line: its level and the formatted message (no prefix).
struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Replaces the default logger by one named "orvanta" that records every
// message (level trace) for the lifetime of the object, then restores the
// previous default logger. Safe to log into from several threads.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    std::vector<std::string> Texts() const;
    // Texts of the lines at one level.
    std::vector<std::string> Texts(spdlog::level::level_enum level) const;
    // True when some line's text equals `text` exactly.
    bool Contains(const std::string& text) const;
    // True when some line's text contains `fragment`.
    bool ContainsFragment(const std::string& fragment) const;
    void Clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace ov::test
