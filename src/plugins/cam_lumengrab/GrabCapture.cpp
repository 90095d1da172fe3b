// Live capture of the V4L2 camera plug-in: opening the node, the capture
// thread with its reconnection, stop and close.

#include <fcntl.h>

#include <cstring>

#include "plugins/cam_lumengrab/GrabContext.h"
#include "plugins/cam_lumengrab/Listings.h"
#include "plugins/cam_lumengrab/SystemCalls.h"
#include "base/ReconnectionBackoff.h"

using orvanta::plugin::plog;

namespace lumengrab {
namespace {

// The longest single wait for a frame, so three silent ones make 30 s. CaptureLoop looks at the
// running flag only between waits, so a stop may have to wait for the current one to end.
constexpr int kWaitMs = 10'000;
// Three silent waits or three failed reads in a row reconnect.
constexpr int kMaxMisses = 3;

bool IsMjpeg(const CamPluginCtx& ctx)
{
    return ctx.formatName == "MJPEG";
}

// Used by the first open and by each reconnect. The old capture is released before the same node
// is opened again, and on failure ctx.capture stays null, which cam_plugin_start checks.
bool OpenCapture(CamPluginCtx& ctx)
{
    ctx.capture.reset();
    const std::string& path = ctx.devicePath;
    const V4L2DeviceParameters params(path.c_str(), IsMjpeg(ctx) ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_UYVY,
                                      static_cast<unsigned>(ctx.width), static_cast<unsigned>(ctx.height), ctx.fps,
                                      IOTYPE_MMAP, 1, O_RDWR | O_NONBLOCK);
    ctx.capture = V4l2Capture::create(params);
    if (!ctx.capture) {
        plog(2, "[cam_lumengrab] Failed to open %s", path.c_str());
        return false;
    }
    // Applied at each opening, so a reconnected camera gets its exposure and gain again. A refused
    // control does not fail the open.
    ApplyCameraControls(ctx.capture->getFd(), ctx.controls);
    return true;
}

// Hands one dequeued buffer to the host. Frames state what the device
// negotiated; a UYVY buffer is handed over only when it holds a whole
// picture, an MJPEG one only when not empty. False when nothing went out.
bool Deliver(CamPluginCtx& ctx, const uint8_t* data, size_t size)
{
    const auto width = static_cast<int32_t>(ctx.capture->getWidth());
    const auto height = static_cast<int32_t>(ctx.capture->getHeight());
    if (IsMjpeg(ctx)) {
        // MJPEG passes its byte count in the int32_t argument that carries the stride for UYVY,
        // hence the upper bound.
        if (size == 0 || size > INT32_MAX)
            return false;
        ctx.onFrame(ctx.frameUser, data, static_cast<int32_t>(size), width, height, FrameFormat::MJPEG);
        return true;
    }
    const uint32_t stated = ctx.capture->device().getBytesPerLine();
    // UYVY takes 2 bytes per pixel, so a device that states no line length gets 2 * width: 640x480
    // gives a stride of 1280 and needs at least 614400 bytes.
    const uint32_t stride = stated != 0 ? stated : 2u * static_cast<uint32_t>(width);
    if (stride == 0 || height <= 0 || size < static_cast<size_t>(stride) * static_cast<size_t>(height))
        return false;
    ctx.onFrame(ctx.frameUser, data, static_cast<int32_t>(stride), width, height, FrameFormat::UYVY);
    return true;
}

bool KeepRunning(const CamPluginCtx& ctx)
{
    return ctx.running.load();
}

// Drops the device and reopens it with growing delays. False when stopped.
bool Reconnect(CamPluginCtx& ctx, ov::ReconnectionBackoff& backoff)
{
    // The device is let go before the first delay, so it is not held open while waiting.
    ctx.capture.reset();
    while (true) {
        if (!KeepRunning(ctx))
            return false;
        const int32_t delay = backoff.NextDelay();
        plog(2, "[cam_lumengrab] capture lost for %s; reconnecting in %llds", ctx.devicePath.c_str(),
             static_cast<long long>(delay));
        if (!ov::WaitBackoff(
                delay, [&] { return KeepRunning(ctx); },
                [](std::chrono::milliseconds slice) { Sys().sleepMs(slice.count()); }))
            return false;
        if (OpenCapture(ctx)) {
            // The next loss starts again from the first delay.
            backoff.Reset();
            plog(2, "[cam_lumengrab] reconnected %s", ctx.devicePath.c_str());
            return true;
        }
    }
}

// Runs on the capture thread until a stop. Silent waits and failed reads are counted apart: a
// readable device clears only the timeouts, and only a delivered frame clears the failed reads, so
// a timeout between two failed reads does not break their row.
void CaptureLoop(CamPluginCtx& ctx)
{
    int timeouts = 0, failedReads = 0;
    ov::ReconnectionBackoff backoff;
    while (KeepRunning(ctx)) {
        bool lost = !ctx.capture;
        if (!lost) {
            const int ready = ctx.capture->isReadable(kWaitMs);
            if (ready > 0) {
                timeouts = 0;
                bool delivered = false;
                const int read =
                    ctx.capture->read([&](const uint8_t* data, size_t size) { delivered = Deliver(ctx, data, size); });
                // A buffer that Deliver turned down counts as a failed read, so a camera that
                // sends only short or empty pictures is reopened after three.
                failedReads = read > 0 && delivered ? 0 : failedReads + 1;
                lost = failedReads >= kMaxMisses;
            } else if (ready == 0) {
                lost = ++timeouts >= kMaxMisses;
            } else {
                // An error from the wait reconnects at once, without counting to three.
                lost = true;
            }
        }
        if (lost) {
            if (!Reconnect(ctx, backoff))
                return;
            timeouts = failedReads = 0;
        }
    }
}

}  // namespace

// A capture thread that has ended stays joinable until cam_plugin_stop joins it. Starting over it
// would assign to a joinable std::thread, which terminates the process, so it still counts as
// busy.
bool IsBusy(const CamPluginCtx& ctx)
{
    return ctx.running.load() || ctx.captureThread.joinable();
}

bool cam_plugin_open(CamPluginCtx& ctx, const char* deviceId, int32_t width, int32_t height, int32_t fps,
                     const char* options)
{
    ctx.formatName = options != nullptr && std::strstr(options, "MJPEG") != nullptr ? "MJPEG" : "UYVY";
    ctx.width = width;
    ctx.height = height;
    ctx.fps = fps < 1 ? 30 : fps;
    ctx.deviceId = deviceId;
    ctx.devicePath = DevicePathFromId(deviceId);
    // Must be set before OpenCapture, which applies the controls. Reconnect reuses all the fields
    // stored here.
    ctx.controls = ov::ParseCameraControlOptions(options);
    return OpenCapture(ctx);
}

std::string OpenFailure(const CamPluginCtx& ctx)
{
    if (ctx.devicePath.empty())
        return "failed to open camera device: no device given";
    return "failed to open camera device " + ctx.devicePath;
}

bool cam_plugin_start(CamPluginCtx& ctx, CamFrameCallback onFrame, void* user)
{
    if (!ctx.capture)
        return false;
    ctx.onFrame = onFrame;
    ctx.frameUser = user;
    // The callback and the flag are set before the thread exists: it reads the callback without a
    // lock and would leave its loop at once if it found the flag false.
    ctx.running.store(true);
    ctx.captureThread = std::thread([&ctx] {
        // An exception leaving the thread's function would terminate the process.
        try {
            CaptureLoop(ctx);
        } catch (const std::exception& e) {
            plog(2, "[cam_lumengrab] capture ended: %s", e.what());
        }
    });
    return true;
}

// Can be called again or without a start. Once it returns, no further frame is handed out. It must
// not be called from onFrame, since the capture thread would then join itself.
void cam_plugin_stop(CamPluginCtx& ctx)
{
    ctx.running.exchange(false);
    if (ctx.captureThread.joinable())
        ctx.captureThread.join();
}

void cam_plugin_close(CamPluginCtx& ctx)
{
    // The thread is joined first because it uses ctx.capture without a lock.
    cam_plugin_stop(ctx);
    ctx.capture.reset();
}

}  // namespace lumengrab
