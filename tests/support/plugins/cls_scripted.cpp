// A classifier plug-in whose answers are scripted through the options
// document the host hands to load_model, built several ways:
//   PLUGIN_TYPE      descriptor type (bare word)
//   CLS_CREATE_FAIL  create fails with status 4 and "no accelerator"
//   CLS_REJECT       load_model always fails with status 4 and "model refused"
//
// load_model logs "cls_scripted load_model: " and the document exactly as
// received, at info level, so tests see what crossed the table. Keys it acts
// on (all others are ignored):
//   "boxes"       [[label, confidence, x0, y0, x1, y1], ...] that detect answers
//   "repeat"      answer the boxes this many times over (a long answer)
//   "null_items"  answer this count with a null item pointer
//   "nonfinite"   true: add a NaN-confidence item and an infinite-corner item
//   "fail_load"   true: load_model fails with status 4 and "cannot read model"
//   "fail_detect" true: detect fails with status 4 and "network exploded"
// detect logs "cls_scripted detect: <width>x<height> stride=<stride>".
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedPlugin.h"
#include "plugins/common/PluginRuntime.h"

using json = nlohmann::json;

struct ClsPluginCtx {
    std::string error;
    json script = json::object();
    std::vector<ClsItem> items;
};

namespace {

PluginLogCallback g_log = nullptr;
void* g_logUser = nullptr;

void Log(const std::string& text)
{
    if (g_log != nullptr) {
        g_log(g_logUser, 2, text.c_str());
    }
}

void SetLog(PluginLogCallback callback, void* user)
{
    g_log = callback;
    g_logUser = user;
}

PluginStatus Create(ClsPluginCtx** ctx)
{
#ifdef CLS_CREATE_FAIL
    (void)ctx;
    return static_cast<PluginStatus>(orvanta::plugin::PluginErrorState::FailCreate(4, "no accelerator"));
#else
    if (ctx == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    *ctx = new ClsPluginCtx();
    orvanta::plugin::PluginErrorState::ClearCreate();
    return PluginStatus::Ok;
#endif
}

void Destroy(ClsPluginCtx* ctx)
{
    delete ctx;
}

const char* LastError(ClsPluginCtx* ctx)
{
    return ctx == nullptr ? orvanta::plugin::PluginErrorState::CreateText() : ctx->error.c_str();
}

PluginStatus LoadModel(ClsPluginCtx* ctx, const char* modelJson)
{
    if (ctx == nullptr || modelJson == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    Log(std::string("cls_scripted load_model: ") + modelJson);
#ifdef CLS_REJECT
    ctx->error = "model refused";
    return PluginStatus::Failed;
#else
    json doc = json::parse(modelJson, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        ctx->error = "document is not an object";
        return PluginStatus::InvalidArgument;
    }
    if (doc.value("fail_load", false)) {
        ctx->error = "cannot read model";
        return PluginStatus::Failed;
    }
    ctx->script = std::move(doc);
    ctx->error.clear();
    return PluginStatus::Ok;
#endif
}

PluginStatus Detect(ClsPluginCtx* ctx, const uint8_t* bgr, int32_t width, int32_t height, int32_t stride,
                    ClsResult* result)
{
    if (ctx == nullptr || bgr == nullptr || result == nullptr) {
        return PluginStatus::InvalidArgument;
    }
    Log("cls_scripted detect: " + std::to_string(width) + "x" + std::to_string(height) +
        " stride=" + std::to_string(stride));
    const json& s = ctx->script;
    if (s.value("fail_detect", false)) {
        ctx->error = "network exploded";
        return PluginStatus::Failed;
    }
    if (s.contains("null_items")) {
        result->items = nullptr;
        result->count = s.value("null_items", 0);
        return PluginStatus::Ok;
    }
    ctx->items.clear();
    const int repeat = s.value("repeat", 1);
    for (int r = 0; r < repeat; ++r) {
        for (const json& box : s.value("boxes", json::array())) {
            ctx->items.push_back(ClsItem{box.at(0).get<int32_t>(), box.at(1).get<float>(), box.at(2).get<float>(),
                                         box.at(3).get<float>(), box.at(4).get<float>(), box.at(5).get<float>()});
        }
    }
    if (s.value("nonfinite", false)) {
        const float inf = std::numeric_limits<float>::infinity();
        ctx->items.push_back(ClsItem{1, std::nanf(""), 10, 10, 20, 20});
        ctx->items.push_back(ClsItem{1, 0.9f, 10, -inf, inf, 20});
    }
    result->items = ctx->items.empty() ? nullptr : ctx->items.data();
    result->count = static_cast<int32_t>(ctx->items.size());
    ctx->error.clear();
    return PluginStatus::Ok;
}

const ClsPluginApiV1 kTable = {
    sizeof(ClsPluginApiV1), 2, SetLog, Create, Destroy, LastError, LoadModel, Detect, nullptr,
};

}  // namespace

extern "C" {

OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return SCRIPTED_PLUGIN_INFO("classifier");
}

OV_PLUGIN_EXPORT PluginStatus cls_plugin_get_api_v1(uint32_t /*host_minor*/, ClsPluginApiV1* api)
{
    return CopyScriptedTable(kTable, api);
}

}  // extern "C"
