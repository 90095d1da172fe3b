#pragma once
// FFmpeg's own log lines through the host's log, for the plug-ins built on
// the FFmpeg libraries (compiled into each of them; FFmpeg's log is one per
// process). FFmpeg's errors arrive at error level; everything else it says
// (warnings, notes) arrives at trace, so that it shows only with -v 0. While
// a hardware decoder is probed all of it goes to trace: a machine without
// the device answers the probe with errors that are no fault of the video.

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "plugins/common/PluginRuntime.h"

namespace orvanta::plugin {

namespace avlog {

inline constexpr int kHostTrace = 0;
inline constexpr int kHostError = 4;

// The plug-in's bracketed name in front of each line.
inline std::atomic<const char*> prefix{""};
// What a plug-in watches for in FFmpeg's lines on one thread (see
// WatchAvLog); null when nothing.
using LineWatcher = void (*)(void* user, const char* line);
inline thread_local LineWatcher lineWatcher = nullptr;
inline thread_local void* lineWatcherUser = nullptr;
// Hardware probes in progress, on any thread.
inline std::atomic<int> quietProbes{0};
inline std::atomic<bool> installed{false};

inline void Forward(void* avcl, int level, const char* format, va_list args)
{
    if (level > av_log_get_level())
        return;
    char line[1024];
    int printPrefix = 1;
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(avcl, level, format, copy, line, sizeof line, &printPrefix);
    va_end(copy);
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        line[--length] = '\0';
    if (length == 0)
        return;
    if (lineWatcher != nullptr)
        lineWatcher(lineWatcherUser, line);
    const bool error = level <= AV_LOG_ERROR && quietProbes.load() == 0;
    plog(error ? kHostError : kHostTrace, "%s %s", prefix.load(), line);
}

// Hands FFmpeg's log back to its own printer when the plug-in library is
// unloaded: a process that keeps using FFmpeg must not call into it then.
struct RestoreOnUnload {
    ~RestoreOnUnload()
    {
        if (installed.load())
            av_log_set_callback(av_log_default_callback);
    }
};
inline RestoreOnUnload restoreOnUnload;

}  // namespace avlog

// Sends FFmpeg's log through the host's log callback, each line after
// `pluginPrefix` (a literal such as "[cam_lumenflow]"). Called again before
// each use of FFmpeg: another plug-in may have taken FFmpeg's log meanwhile.
inline void ForwardAvLog(const char* pluginPrefix)
{
    avlog::prefix.store(pluginPrefix);
    avlog::installed.store(true);
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(avlog::Forward);
}

// While it lives, each line FFmpeg says on this thread (at warning level
// or above) also goes to `watcher`: what a plug-in learns only from
// FFmpeg's log. Lines reach it only while FFmpeg's log is this plug-in's
// (ForwardAvLog).
class WatchAvLog {
public:
    WatchAvLog(avlog::LineWatcher watcher, void* user)
    {
        avlog::lineWatcher = watcher;
        avlog::lineWatcherUser = user;
    }
    ~WatchAvLog()
    {
        avlog::lineWatcher = nullptr;
        avlog::lineWatcherUser = nullptr;
    }
    WatchAvLog(const WatchAvLog&) = delete;
    WatchAvLog& operator=(const WatchAvLog&) = delete;
};

// While it lives, what FFmpeg says is only traced: the scope of a probe
// whose failures are expected.
class QuietAvLog {
public:
    QuietAvLog() { ++avlog::quietProbes; }
    ~QuietAvLog() { --avlog::quietProbes; }
    QuietAvLog(const QuietAvLog&) = delete;
    QuietAvLog& operator=(const QuietAvLog&) = delete;
};

}  // namespace orvanta::plugin
