// The FFmpeg camera plug-in's file scan against a hand-written FFmpeg
// decode-only loop over the same 1080p clip: what conversion to BGR and the
// plug-in's plumbing cost beyond decoding. Reported as scan time / decode
// time ("x_decode"); the target is at most 1.10.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <stdexcept>

#include "plugin_host/PluginManager.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// A 3 s, 25 fps, 1080p test-kit clip, written once.
const std::string& Clip()
{
    static ov::test::TempDir dir;
    static const std::string path = [] {
        ov::test::SkyOptions options;
        options.width = 1920;
        options.height = 1080;
        options.starCount = 200;
        ov::test::SyntheticSky sky(options);
        const auto file = dir / "sky1080.mp4";
        ov::test::WriteSkyVideo(sky, file, 75);
        return file.string();
    }();
    return path;
}

// Decodes every picture of the file and reads one byte of each; the count.
int64_t DecodeOnly(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        throw std::runtime_error("cannot open " + path);
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
    decoder->thread_count = 0;
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t pictures = 0;
    auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            benchmark::DoNotOptimize(frame->data[0][0]);
            ++pictures;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            avcodec_send_packet(decoder, packet);
            take();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return pictures;
}

void ReadOneByte(void* user, const uint8_t* data, int32_t, int32_t, int32_t, FrameFormat)
{
    benchmark::DoNotOptimize(data[0]);
    ++*static_cast<int64_t*>(user);
}

// Each iteration scans the clip through the loaded plug-in and decodes it
// with the plain loop; the manual time is the scan's.
void BM_ScanFileOverDecode(benchmark::State& state)
{
    const std::string& path = Clip();
    ov::PluginManager manager;
    manager.LoadDir(OV_SHIPPED_PLUGIN_DIR);
    const auto* entry = manager.cameras.Get("LIBAV");
    if (entry == nullptr) {
        state.SkipWithError("cam_lumenflow.so not loaded");
        return;
    }
    const CamPluginApiV1& cam = entry->api;
    CamPluginCtx* ctx = nullptr;
    cam.create(&ctx);
    double scanSeconds = 0, decodeSeconds = 0;
    int64_t scanned = 0, decoded = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        cam.scan_file(ctx, path.c_str(), ReadOneByte, &scanned, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const auto t1 = Clock::now();
        decoded += DecodeOnly(path);
        const auto t2 = Clock::now();
        const double scan = std::chrono::duration<double>(t1 - t0).count();
        scanSeconds += scan;
        decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(scan);
    }
    cam.destroy(ctx);
    state.counters["x_decode"] = scanSeconds / decodeSeconds;
    state.counters["frames_scanned"] = double(scanned) / double(state.iterations());
    state.counters["frames_decoded"] = double(decoded) / double(state.iterations());
}
BENCHMARK(BM_ScanFileOverDecode)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
