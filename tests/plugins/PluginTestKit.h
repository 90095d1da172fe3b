#pragma once
// Helpers of the shipped plug-ins' tests: the real libraries loaded through
// the plug-in manager, frame collection, clips and servers made with the
// ffmpeg program, standard-error capture and the exported-symbol list.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_api/plugin_api.h"
#include "plugin_host/PluginManager.h"

namespace ov::test {

// The build directory of the shipped plug-ins.
std::string ShippedPluginDir();

// Every shipped plug-in loaded through the real manager (HostLog as their
// log callback).
class ShippedPlugins {
public:
    ShippedPlugins();
    const CamPluginApiV1& Camera(const std::string& type) const;
    const VReaderPluginApiV1& Reader(const std::string& type) const;
    PluginManager manager;
};

// One decoded frame as a camera plug-in handed it over.
struct CapturedFrame {
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t format = -1;
    std::vector<uint8_t> bytes;  // stride × height bytes
};

// A frame callback target: keeps copies of the frames (or only counts them)
// and lets a test wait for a number of frames.
class FrameSink {
public:
    explicit FrameSink(bool keepBytes = true) : keepBytes_(keepBytes) {}
    static void OnFrame(void* user, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                        FrameFormat format);
    // Waits until `count` frames arrived in total; false after `seconds`.
    bool WaitFor(size_t count, double seconds);
    size_t Count() const;
    std::vector<CapturedFrame> Frames() const;

private:
    bool keepBytes_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    size_t count_ = 0;
    std::vector<CapturedFrame> frames_;
};

// Runs the ffmpeg program with `args` (after "-hide_banner -loglevel error
// -nostdin -y"); throws when it fails.
void RunFfmpeg(const std::vector<std::string>& args);

// An ffmpeg program running in the background (a stream server); killed
// and reaped when the object goes away or Kill is called.
class FfmpegProcess {
public:
    explicit FfmpegProcess(const std::vector<std::string>& args);
    ~FfmpegProcess();
    FfmpegProcess(const FfmpegProcess&) = delete;
    FfmpegProcess& operator=(const FfmpegProcess&) = delete;
    void Kill();
    void Signal(int signal);

private:
    pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort();

// Standard error of the whole process goes to a file while the object
// lives; Text() returns what was written so far.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    std::string Text();

private:
    int saved_ = -1;
    std::string path_;
};

// Names of the defined dynamic symbols of a shared library file.
std::vector<std::string> ExportedSymbols(const std::filesystem::path& library);

// Broken copies of a good clip, as (file name, bytes): empty, a text file,
// cuts at several offsets and byte-damaged copies.
std::vector<std::pair<std::string, std::string>> BrokenCopies(const std::string& clip);

// Seconds since an arbitrary start, monotonic.
double NowSeconds();

// Opens `device` (which must fail to open) `rounds` times on one context of
// `cam` while another thread calls stop over and over, as a station that
// stops during a camera's open does. Answers how many failed opens left no
// error text; an open that succeeded counts as one too.
int OpensLeftWithoutReason(const CamPluginApiV1& cam, const char* device, int rounds);

}  // namespace ov::test
