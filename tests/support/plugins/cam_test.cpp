// A camera plug-in for tests, shared by every suite that runs a camera. It
// delivers synthetic frames from a capture thread of its own and logs every
// call it receives (at info level, through the host's log callback), so that
// tests see exactly what crossed the table.
//
// Built as:
//   CT_TYPE          descriptor type (bare word)
//   CT_CREATE_FAIL   create fails with status 4 and "no camera here"
//
// Keys of the open options it reads besides the host's capture keys:
//   "format"              "GRAY8" (default), "BGR24", "UYVY", "YUYV", "MJPEG"
//   "test_fail"           "open" or "start": that call fails with status 4
//                         and the error "commanded failure"
//   "test_frames"         frames to deliver, then idle (default: until stop)
//   "test_interval_ms"    pause between frames (default 1000 / fps)
//   "test_open_delay_ms"  open sleeps this long first
//   "test_stride_pad"     bytes added to every row of uncompressed frames
//   "test_bad_stride"     true: the stated stride is one byte short of a row
//   "test_meteor"         [first, last, x0, y0, x1, y1]: a bright 5 px spot
//                         moving from (x0, y0) to (x1, y1) over frames
//                         first..last
// Frame i is a dark sky of level 20 with a faint fixed pattern; in GRAY8 its
// first pixel holds i % 256, so tests can tell which frames arrived. The
// width and height come from open (0 gives 64 x 48).
#include "plugin_api/plugin_api.h"

#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#define CT_STR2(x) #x
#define CT_STR(x) CT_STR2(x)
#define CT_NAME CT_STR(CT_TYPE)

struct CamPluginCtx {
    std::string error;
    bool opened = false;
    int32_t width = 64, height = 48;
    int32_t format = 4;
    int64_t frames = -1;
    int64_t intervalMs = 33;
    int32_t stridePad = 0;
    bool badStride = false;
    bool failStart = false;
    std::vector<double> meteor;
    std::thread capture;
    std::atomic<bool> stopping{false};
};

namespace {

PluginLogCallback logCallback = nullptr;
void* logUser = nullptr;
thread_local std::string createError;

void Log(const std::string& text)
{
    if (logCallback != nullptr)
        logCallback(logUser, 2, text.c_str());
}

PluginStatus Fail(CamPluginCtx* c, const char* text)
{
    c->error = text;
    return static_cast<PluginStatus>(4);
}

int32_t FormatCode(const std::string& name)
{
    if (name == "BGR24")
        return 0;
    if (name == "UYVY")
        return 1;
    if (name == "MJPEG")
        return 2;
    if (name == "YUYV")
        return 3;
    return 4;
}

void SetLog(PluginLogCallback callback, void* user)
{
    logCallback = callback;
    logUser = user;
}

PluginStatus Create(CamPluginCtx** ctx)
{
#if defined(CT_CREATE_FAIL)
    (void)ctx;
    createError = "no camera here";
    return static_cast<PluginStatus>(4);
#else
    if (ctx == nullptr)
        return static_cast<PluginStatus>(1);
    *ctx = new CamPluginCtx;
    createError.clear();
    return static_cast<PluginStatus>(0);
#endif
}

void StopCapture(CamPluginCtx* c)
{
    c->stopping = true;
    if (c->capture.joinable())
        c->capture.join();
}

void Destroy(CamPluginCtx* c)
{
    if (c == nullptr)
        return;
    StopCapture(c);
    Log(CT_NAME " destroy");
    delete c;
}

const char* LastError(CamPluginCtx* c)
{
    return c == nullptr ? createError.c_str() : c->error.c_str();
}

PluginStatus Open(CamPluginCtx* c, const char* device, int32_t width, int32_t height, int32_t fps, const char* options)
{
    if (c == nullptr || device == nullptr || options == nullptr)
        return static_cast<PluginStatus>(1);
    Log(std::string(CT_NAME " open device=") + device + " size=" + std::to_string(width) + "x" +
        std::to_string(height) + " fps=" + std::to_string(fps) + " options=" + options);
    const auto doc = nlohmann::json::parse(options, nullptr, false);
    if (!doc.is_object())
        return Fail(c, "options are not an object");
    if (const int64_t delay = doc.value("test_open_delay_ms", int64_t{0}); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (doc.value("test_fail", std::string()) == "open")
        return Fail(c, "commanded failure");
    c->failStart = doc.value("test_fail", std::string()) == "start";
    c->width = width > 0 ? width : 64;
    c->height = height > 0 ? height : 48;
    c->format = FormatCode(doc.value("format", std::string()));
    c->frames = doc.value("test_frames", int64_t{-1});
    c->intervalMs = doc.value("test_interval_ms", int64_t{1000 / (fps > 0 ? fps : 30)});
    c->stridePad = std::max(0, doc.value("test_stride_pad", 0));
    c->badStride = doc.value("test_bad_stride", false);
    c->meteor = doc.value("test_meteor", std::vector<double>());
    c->opened = true;
    c->error.clear();
    return static_cast<PluginStatus>(0);
}

void Close(CamPluginCtx* c)
{
    if (c == nullptr)
        return;
    StopCapture(c);
    c->opened = false;
    Log(CT_NAME " close");
}

// Gray levels of frame i.
std::vector<uint8_t> RenderGray(const CamPluginCtx& c, int64_t i)
{
    std::vector<uint8_t> gray(static_cast<size_t>(c.width) * c.height);
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            gray[static_cast<size_t>(y) * c.width + x] = static_cast<uint8_t>(20 + (x * 7 + y * 13) % 5);
    if (c.meteor.size() == 6 && i >= c.meteor[0] && i <= c.meteor[1]) {
        const double f = c.meteor[1] > c.meteor[0] ? (i - c.meteor[0]) / (c.meteor[1] - c.meteor[0]) : 0.0;
        const double cx = c.meteor[2] + f * (c.meteor[4] - c.meteor[2]);
        const double cy = c.meteor[3] + f * (c.meteor[5] - c.meteor[3]);
        for (int32_t y = std::max(0, int32_t(cy) - 2); y <= std::min(c.height - 1, int32_t(cy) + 2); ++y)
            for (int32_t x = std::max(0, int32_t(cx) - 2); x <= std::min(c.width - 1, int32_t(cx) + 2); ++x)
                gray[static_cast<size_t>(y) * c.width + x] = 230;
    }
    gray[0] = static_cast<uint8_t>(i % 256);
    return gray;
}

// Frame i in the context's format; sets the stride (or compressed size).
std::vector<uint8_t> RenderFrame(const CamPluginCtx& c, int64_t i, int32_t& stride)
{
    const std::vector<uint8_t> gray = RenderGray(c, i);
    const size_t w = static_cast<size_t>(c.width), h = static_cast<size_t>(c.height);
    if (c.format == 2) {
        tjhandle jpeg = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(jpeg, gray.data(), c.width, c.width, c.height, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 90, 0);
        std::vector<uint8_t> bytes(out, out + size);
        tjFree(out);
        tjDestroy(jpeg);
        stride = static_cast<int32_t>(bytes.size());
        return bytes;
    }
    const size_t pixel = c.format == 0 ? 3 : (c.format == 4 ? 1 : 2);
    const size_t row = w * pixel + static_cast<size_t>(c.stridePad);
    std::vector<uint8_t> bytes(row * h, 0xEE);
    for (size_t y = 0; y < h; ++y) {
        uint8_t* out = bytes.data() + y * row;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t g = gray[y * w + x];
            const auto luma = static_cast<uint8_t>(16 + (g * 219 + 127) / 255);
            switch (c.format) {
                case 0:
                    out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
                    break;
                case 1:  // U Y V Y
                    out[2 * x] = 128;
                    out[2 * x + 1] = luma;
                    break;
                case 3:  // Y U Y V
                    out[2 * x] = luma;
                    out[2 * x + 1] = 128;
                    break;
                default:
                    out[x] = g;
            }
        }
    }
    stride = c.badStride ? static_cast<int32_t>(w * pixel) - 1 : static_cast<int32_t>(row);
    return bytes;
}

PluginStatus Start(CamPluginCtx* c, CamFrameCallback onFrame, void* user)
{
    if (c == nullptr || onFrame == nullptr)
        return static_cast<PluginStatus>(1);
    if (!c->opened)
        return Fail(c, "not open");
    if (c->capture.joinable())
        return static_cast<PluginStatus>(3);
    Log(CT_NAME " start");
    if (c->failStart)
        return Fail(c, "commanded failure");
    c->stopping = false;
    c->capture = std::thread([c, onFrame, user] {
        for (int64_t i = 0; !c->stopping && (c->frames < 0 || i < c->frames); ++i) {
            int32_t stride = 0;
            const std::vector<uint8_t> frame = RenderFrame(*c, i, stride);
            onFrame(user, frame.data(), stride, c->width, c->height, static_cast<FrameFormat>(c->format));
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->intervalMs);
            while (!c->stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return static_cast<PluginStatus>(0);
}

void Stop(CamPluginCtx* c)
{
    if (c == nullptr)
        return;
    StopCapture(c);
    Log(CT_NAME " stop");
}

CamPluginApiV1 MakeTable()
{
    CamPluginApiV1 t{};
    t.struct_size = sizeof t;
    t.api_minor = 2;
    t.set_log = SetLog;
    t.create = Create;
    t.destroy = Destroy;
    t.get_last_error = LastError;
    t.open = Open;
    t.close = Close;
    t.start = Start;
    t.stop = Stop;
    return t;
}

}  // namespace

extern "C" OV_PLUGIN_EXPORT const char* plugin_info(void)
{
    return "{\"category\":\"camera\",\"type\":\"" CT_NAME "\",\"name\":\"Test camera " CT_NAME
           "\",\"plugin_version\":\"0.1\",\"api_major\":1,\"api_minor\":2,\"min_host_minor\":0}";
}

extern "C" OV_PLUGIN_EXPORT PluginStatus cam_plugin_get_api_v1(uint32_t, CamPluginApiV1* api)
{
    if (api == nullptr || api->struct_size < sizeof(PluginApiHeader))
        return static_cast<PluginStatus>(1);
    static const CamPluginApiV1 table = MakeTable();
    const size_t n = std::min<size_t>(api->struct_size, sizeof table);
    std::memcpy(api, &table, n);
    api->struct_size = sizeof table;
    return static_cast<PluginStatus>(0);
}
