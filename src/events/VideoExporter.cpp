/*
 * Drives one video-exporter plug-in through the function table of its registry entry, packing
 * requests into the plug-in's plain structs and copying its texts back into owned strings.
 * SetBackend picks the table, Configure makes the context and sets ready_, and only then do
 * BeginEvent, WriteFrame and EndEvent reach the plug-in. Each table function is called only after
 * HasSlot has accepted its slot.
 */
#include "events/VideoExporter.h"

#include <spdlog/spdlog.h>

#include <cstddef>

#include "plugin_host/PluginTables.h"

namespace ov {
namespace {

// These structs cross the plug-in boundary, so a changed size or offset must stop the build rather
// than shift fields at run time.
static_assert(sizeof(VexpBeginRequest) == 48 && offsetof(VexpBeginRequest, event_time) == 40);
static_assert(sizeof(VexpFrame) == 24 && offsetof(VexpFrame, time) == 16);
static_assert(sizeof(VexpResult) == 24 && offsetof(VexpResult, error) == 16);

constexpr const char* kNotReady = "video exporter not ready";

}  // namespace

VideoExporter::~VideoExporter()
{
    ReleaseContext();
}

void VideoExporter::ReleaseContext()
{
    if (context_ != nullptr && entry_ != nullptr && HasSlot(entry_->api, &VexpPluginApiV1::destroy)) {
        entry_->api.destroy(context_);
    }
    context_ = nullptr;
}

// The order of the tests matters: entry_ is checked before its table is read.
template <class Fn>
bool VideoExporter::Usable(Fn VexpPluginApiV1::*slot) const
{
    return ready_ && entry_ != nullptr && context_ != nullptr && HasSlot(entry_->api, slot);
}

void VideoExporter::SetBackend(const VideoExporterRegistry::Entry& entry)
{
    // Has to come before entry_ changes, since destroy is called through entry_ and must be given
    // a context of its own plug-in.
    ReleaseContext();
    ready_ = false;
    entry_ = &entry;
}

std::string VideoExporter::LastError() const
{
    if (entry_ == nullptr || !HasSlot(entry_->api, &VexpPluginApiV1::get_last_error)) {
        return "";
    }
    return CopyPluginText(entry_->api.get_last_error(context_));
}

bool VideoExporter::Configure(const std::string& config)
{
    // Cleared first, so that every early return leaves the exporter not ready.
    ready_ = false;
    if (entry_ == nullptr || !HasSlot(entry_->api, &VexpPluginApiV1::create) ||
        !HasSlot(entry_->api, &VexpPluginApiV1::configure)) {
        spdlog::error("VideoExporter: no backend set");
        return false;
    }
    const VexpPluginApiV1& api = entry_->api;
    // A context that exists is configured again, also after a failed configure; only a missing one
    // is created.
    if (context_ == nullptr) {
        VexpPluginCtx* created = nullptr;
        const PluginStatus status = api.create(&created);
        if (status != PluginStatus::Ok || created == nullptr) {
            context_ = created;  // the plug-in reports the error of this context, null or not
            spdlog::error("VideoExporter: create failed: {}", LastError());
            // Runs after LastError has read the context, and destroys one that came with a failure
            // status.
            ReleaseContext();
            return false;
        }
        context_ = created;
    }
    ready_ = api.configure(context_, config.c_str()) == PluginStatus::Ok;
    if (!ready_) {
        spdlog::error("VideoExporter: configure failed: {}", LastError());
    }
    return ready_;
}

void VideoExporter::FillResult(const VexpResult* vexp, Result* result)
{
    if (result == nullptr) {
        return;
    }
    result->path = vexp != nullptr ? CopyPluginText(vexp->path) : "";
    result->info = vexp != nullptr ? CopyPluginText(vexp->detail) : "";
    result->error = vexp != nullptr ? CopyPluginText(vexp->error) : "";
}

bool VideoExporter::Finish(PluginStatus status, const VexpResult& vexp, Result* result) const
{
    FillResult(&vexp, result);
    // The plug-in's own error text wins; LastError fills in only when a failed call left it empty.
    if (result != nullptr && status != PluginStatus::Ok && result->error.empty()) {
        result->error = LastError();
    }
    return status == PluginStatus::Ok;
}

bool VideoExporter::BeginEvent(const BeginRequest& request, Result* result)
{
    if (!Usable(&VexpPluginApiV1::begin_event)) {
        if (result != nullptr) {
            result->error = kNotReady;
        }
        return false;
    }
    // Lends the string's buffer for the call only. The literal 0 fills the four bytes before
    // event_time at offset 40.
    const VexpBeginRequest vexpRequest{request.path.c_str(), request.fps,      request.width,   request.height,
                                       request.color,        request.cameraId, request.eventId, 0,
                                       request.eventTime};
    VexpResult vexp{nullptr, nullptr, nullptr};
    const PluginStatus status = entry_->api.begin_event(context_, &vexpRequest, &vexp);
    return Finish(status, vexp, result);
}

bool VideoExporter::WriteFrame(const Frame& frame)
{
    if (!Usable(&VexpPluginApiV1::write_frame)) {
        return false;
    }
    const VexpFrame vexpFrame{frame.data, frame.stride, 0, frame.time};
    return entry_->api.write_frame(context_, &vexpFrame) == PluginStatus::Ok;
}

bool VideoExporter::EndEvent(Result* result)
{
    if (!Usable(&VexpPluginApiV1::end_event)) {
        if (result != nullptr) {
            result->error = kNotReady;
        }
        return false;
    }
    VexpResult vexp{nullptr, nullptr, nullptr};
    const PluginStatus status = entry_->api.end_event(context_, &vexp);
    return Finish(status, vexp, result);
}

// Does not ask for ready_, so a clip can still be dropped after a failed reconfigure, when
// EndEvent refuses.
void VideoExporter::AbortEvent()
{
    if (entry_ != nullptr && context_ != nullptr && HasSlot(entry_->api, &VexpPluginApiV1::abort_event)) {
        entry_->api.abort_event(context_);
    }
}

}  // namespace ov
