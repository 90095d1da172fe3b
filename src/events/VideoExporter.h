// Host side of one video-exporter plug-in: one context, configured once, then
// driven through each event's clip (begin, frames, end or abort).
#pragma once

#include <cstdint>
#include <string>

#include "plugin_host/PluginRegistry.h"

namespace ov {

// Used on one thread at a time (the main thread); takes no lock. Whether a
// clip is open is the caller's knowledge: it ends every clip it began with
// EndEvent or AbortEvent before beginning the next.
class VideoExporter {
public:
    // The start of one clip.
    struct BeginRequest {
        std::string path;  // base path of the clip, without extension
        double fps = 0.0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t color = 0;  // 1: BGR24 frames; 0: GRAY8 frames
        int32_t cameraId = 0;
        int32_t eventId = 0;
        double eventTime = 0.0;  // Unix seconds
    };
    // One frame of the request's size and format; pixels not owned.
    struct Frame {
        const uint8_t* data = nullptr;
        int32_t stride = 0;
        double time = 0.0;
    };
    // What the plug-in reported, copied.
    struct Result {
        std::string path;  // the clip's path
        std::string info;  // a further text; nothing reads it
        std::string error;
    };

    VideoExporter() = default;
    ~VideoExporter();
    VideoExporter(const VideoExporter&) = delete;
    VideoExporter& operator=(const VideoExporter&) = delete;

    // Selects a plug-in, releasing the current context through the entry that
    // made it. The entry must outlive the exporter (the registry does).
    void SetBackend(const VideoExporterRegistry::Entry& entry);
    // Creates the context when there is none and configures it; true when the
    // exporter is ready.
    bool Configure(const std::string& config);
    // A context exists and its last configure succeeded.
    bool Ready() const { return ready_; }
    // The plug-in's current error text; empty when there is none.
    std::string LastError() const;

    bool BeginEvent(const BeginRequest& request, Result* result);
    bool WriteFrame(const Frame& frame);
    bool EndEvent(Result* result);
    void AbortEvent();

    // Copies the plug-in's texts into `result` (all empty without `vexp`).
    static void FillResult(const VexpResult* vexp, Result* result);

private:
    void ReleaseContext();
    // Ready, with a context and an entry that has `slot`.
    template <class Fn>
    bool Usable(Fn VexpPluginApiV1::*slot) const;
    // The result of a begin_event or end_event call, as the callers see it.
    bool Finish(PluginStatus status, const VexpResult& vexp, Result* result) const;

    const VideoExporterRegistry::Entry* entry_ = nullptr;
    VexpPluginCtx* context_ = nullptr;
    bool ready_ = false;
};

}  // namespace ov
