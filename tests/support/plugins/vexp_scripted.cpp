// A video-exporter plug-in that writes each clip as a plain file and fails
// any call on command, built several ways:
//   PLUGIN_TYPE       descriptor type (bare word)
//   VEXP_CREATE_NULL  create answers Ok without making a context
//
// The clip file is base_path + "ext" (default ".vraw"): one line with the
// request as JSON, then per frame its time (8-byte double) and its rows
// without padding. Every call is logged at info level as
// "vexp_scripted[<type>] <call>" (configure with ": " and its text,
// begin_event with ": " and the base path) so tests can count them.
//
// The configure document (any text that is not a JSON object counts as {})
// scripts the exporter:
//   "fail"          list of calls that fail with status 4: "configure",
//                   "begin", "frame", "end"
//   "fail_frame_at" index of the one frame that fails
//   "result_error"  false: failing begin/end leave the result's error null
//                   (the text is then only the last error)
//   "ext"           extension of the clip file
//   "report_path"   the path end_event answers instead of the file's
//   "report_replace" [from, to]: end_event answers the file's path with a
//                   leading `from` spelled as `to` (another spelling of it)
//   "null_path"     true: end_event answers no path
//   "copy_only"     true: frames are only copied into memory (benchmarks);
//                   the file holds just the request line
//   "begin_mark"    a file that begin_event creates (empty) once the clip
//                   is open, so a test sees that an event is being saved
//   "end_delay_ms"  end_event waits this long first: a slow exporter
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedPlugin.h"

using json = nlohmann::json;

struct VexpPluginCtx {
    std::string error;
    json script = json::object();
    std::FILE* file = nullptr;
    std::string path;
    std::string resultText;
    VexpBeginRequest request{};
    int frameIndex = 0;
    std::vector<uint8_t> copy;
};

namespace {

PluginLogCallback g_log = nullptr;
void* g_logUser = nullptr;

void Log(const std::string& text)
{
    if (g_log != nullptr) {
        g_log(g_logUser, 2, ("vexp_scripted[" PLUGIN_NAME "] " + text).c_str());
    }
}

void SetLog(PluginLogCallback callback, void* user)
{
    g_log = callback;
    g_logUser = user;
}

bool Fails(const VexpPluginCtx* ctx, const char* call)
{
    const auto it = ctx->script.find("fail");
    if (it == ctx->script.end() || !it->is_array()) {
        return false;
    }
    for (const json& name : *it) {
        if (name == call) {
            return true;
        }
    }
    return false;
}

void DropClip(VexpPluginCtx* ctx)
{
    if (ctx->file != nullptr) {
        std::fclose(ctx->file);
        ctx->file = nullptr;
        std::remove(ctx->path.c_str());
    }
    ctx->path.clear();
}

PluginStatus Create(VexpPluginCtx** ctx)
{
    Log("create");
    if (ctx == nullptr) {
        return PluginStatus::InvalidArgument;
    }
#ifdef VEXP_CREATE_NULL
    *ctx = nullptr;
#else
    *ctx = new VexpPluginCtx();
#endif
    return PluginStatus::Ok;
}

void Destroy(VexpPluginCtx* ctx)
{
    Log("destroy");
    if (ctx != nullptr) {
        DropClip(ctx);
        delete ctx;
    }
}

const char* LastError(VexpPluginCtx* ctx)
{
    return ctx == nullptr ? "no encoder available" : ctx->error.c_str();
}

PluginStatus Configure(VexpPluginCtx* ctx, const char* config)
{
    Log(std::string("configure: ") + (config ? config : "(null)"));
    if (ctx == nullptr || config == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    json doc = json::parse(config, nullptr, false);
    ctx->script = doc.is_object() ? doc : json::object();
    if (Fails(ctx, "configure")) {
        ctx->error = "bad exporter options";
        return PluginStatus::Failed;
    }
    ctx->error.clear();
    return PluginStatus::Ok;
}

PluginStatus Fail(VexpPluginCtx* ctx, VexpResult* result, const std::string& text)
{
    ctx->error = "last error: " + text;
    ctx->resultText = text;
    if (result != nullptr && ctx->script.value("result_error", true)) {
        result->error = ctx->resultText.c_str();
    }
    return PluginStatus::Failed;
}

PluginStatus BeginEvent(VexpPluginCtx* ctx, const VexpBeginRequest* request, VexpResult* result)
{
    if (ctx == nullptr || request == nullptr || request->base_path == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    Log(std::string("begin_event: ") + request->base_path);
    DropClip(ctx);
    if (Fails(ctx, "begin")) {
        return Fail(ctx, result, "cannot open clip");
    }
    ctx->request = *request;
    ctx->frameIndex = 0;
    ctx->path = std::string(request->base_path) + ctx->script.value("ext", std::string(".vraw"));
    ctx->file = std::fopen(ctx->path.c_str(), "wb");
    if (ctx->file == nullptr) {
        return Fail(ctx, result, "cannot create " + ctx->path);
    }
    const json line = {{"width", request->width},         {"height", request->height},
                       {"color", request->color},         {"fps", request->fps},
                       {"camera_id", request->camera_id}, {"event_id", request->event_id},
                       {"reserved", request->reserved},   {"event_time", request->event_time}};
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), ctx->file);
    const std::string mark = ctx->script.value("begin_mark", std::string());
    if (!mark.empty()) {
        if (std::FILE* marker = std::fopen(mark.c_str(), "wb")) {
            std::fclose(marker);
        }
    }
    return PluginStatus::Ok;
}

PluginStatus WriteFrame(VexpPluginCtx* ctx, const VexpFrame* frame)
{
    if (ctx == nullptr || frame == nullptr || frame->data == nullptr || ctx->file == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    const int index = ctx->frameIndex++;
    if (Fails(ctx, "frame") || ctx->script.value("fail_frame_at", -1) == index) {
        ctx->error = "frame rejected";
        return PluginStatus::Failed;
    }
    const size_t row = static_cast<size_t>(ctx->request.width) * (ctx->request.color ? 3 : 1);
    const auto height = static_cast<size_t>(ctx->request.height);
    if (ctx->script.value("copy_only", false)) {
        ctx->copy.resize(row * height);
        for (size_t y = 0; y < height; ++y) {
            std::memcpy(ctx->copy.data() + y * row, frame->data + y * static_cast<size_t>(frame->stride), row);
        }
        return PluginStatus::Ok;
    }
    Log("write_frame");
    std::fwrite(&frame->time, sizeof frame->time, 1, ctx->file);
    for (size_t y = 0; y < height; ++y) {
        std::fwrite(frame->data + y * static_cast<size_t>(frame->stride), 1, row, ctx->file);
    }
    return PluginStatus::Ok;
}

PluginStatus EndEvent(VexpPluginCtx* ctx, VexpResult* result)
{
    Log("end_event");
    if (ctx == nullptr || result == nullptr || ctx->file == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    if (const int delay = ctx->script.value("end_delay_ms", 0); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (Fails(ctx, "end")) {
        return Fail(ctx, result, "cannot finish clip");
    }
    std::fclose(ctx->file);
    ctx->file = nullptr;
    ctx->resultText = ctx->script.value("report_path", ctx->path);
    const auto respell = ctx->script.find("report_replace");
    if (respell != ctx->script.end() && respell->is_array() && respell->size() == 2) {
        const std::string from = (*respell)[0].get<std::string>();
        if (ctx->resultText.rfind(from, 0) == 0) {
            ctx->resultText = (*respell)[1].get<std::string>() + ctx->resultText.substr(from.size());
        }
    }
    ctx->path.clear();
    if (!ctx->script.value("null_path", false)) {
        result->path = ctx->resultText.c_str();
    }
    result->detail = "vraw";
    return PluginStatus::Ok;
}

void AbortEvent(VexpPluginCtx* ctx)
{
    Log("abort_event");
    if (ctx != nullptr) {
        DropClip(ctx);
    }
}

const VexpPluginApiV1 kTable = {
    sizeof(VexpPluginApiV1),
    2,
    SetLog,
    Create,
    Destroy,
    LastError,
    Configure,
    BeginEvent,
    WriteFrame,
    EndEvent,
    AbortEvent,
    nullptr,
};

}  // namespace

extern "C" {

OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return SCRIPTED_PLUGIN_INFO("video_exporter");
}

OV_PLUGIN_EXPORT PluginStatus vexp_plugin_get_api_v1(uint32_t /*host_minor*/, VexpPluginApiV1* api)
{
    return CopyScriptedTable(kTable, api);
}

}  // extern "C"
