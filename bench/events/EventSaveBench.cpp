// Cost of saving one 1080p event (thumbnail, rows, watermarked image, clip
// through an exporter that only copies the frames, crops, sidecar), against
// the named baseline: one PNG encode of the composite plus a memcpy of every
// clip frame. The encode is libpng's on one thread at the events' level (as
// the image kit encoded before it had an encoder of its own), so the baseline
// stays put when the kit's encoder gets faster; "x_kit_baseline" is the same
// ratio with the kit's own encoder in the baseline.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "config/Config.h"
#include "database/DataBase.h"
#include "events/EventSave.h"
#include "events/VideoExporter.h"
#include "plugin_host/PluginManager.h"
#include "support/PngWriter.h"

namespace {

using ov::EventImage;
using Clock = std::chrono::steady_clock;

constexpr size_t kWidth = 1920;
constexpr size_t kHeight = 1080;
constexpr double kEventTime = 1723500845.042;
// The zlib level events are saved at.
constexpr int kPngLevel = 7;

EventImage Sky(size_t width, size_t height, EventImage::Format format, int seed)
{
    EventImage image(width, height, format);
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = image.Row(y);
        for (size_t x = 0; x < image.RowBytes(); ++x) {
            row[x] = static_cast<uint8_t>(((x * 7 + y * 3 + static_cast<size_t>(seed)) % 23) + 10);
        }
    }
    return image;
}

// Where the events go: memory-backed /dev/shm when there is one, so that the
// figure is the save's own work and not the disk's wait for each file's
// fsync (the baseline writes nothing); TMPDIR rules when set.
std::filesystem::path ScratchParent()
{
    std::error_code error;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", error))
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// A fresh directory for one run's events, removed with its contents.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (ScratchParent() / "ov_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDir()
    {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Seconds of CPU time the process has used: the PNG encoder's helper
// threads count as the save's work.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of a baseline, each the best of a few rounds.
struct Baseline {
    double wall = 1e30;
    double cpu = 1e30;
};

// The baseline with `encode` as its PNG encode of the composite.
template <class Encode>
Baseline BaselineSeconds(const Encode& encode, const ov::MeteorRecord& meteor, bool color)
{
    const size_t frameBytes = kWidth * kHeight * (color ? 3 : 1);
    std::vector<uint8_t> target(frameBytes);
    Baseline best;
    for (int round = 0; round < 5; ++round) {
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(encode());
        for (const auto& frame : meteor.frames) {
            const EventImage& source = color ? *frame->color : frame->gray;
            std::memcpy(target.data(), source.data, frameBytes);
            benchmark::ClobberMemory();
        }
        best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - t0).count());
        best.cpu = std::min(best.cpu, ProcessCpuSeconds() - cpu0);
    }
    return best;
}

void BM_SaveMeteorEvent(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const bool color = state.range(1) != 0;
    spdlog::set_level(spdlog::level::off);

    ScratchDir dir;
    ov::PluginManager manager;
    manager.LoadDir(OV_BENCH_VEXP_DIR);
    const auto* entry = manager.videoExporters.Get("OPENCV");
    if (entry == nullptr) {
        state.SkipWithError("test video exporter missing");
        return;
    }
    ov::VideoExporter exporter;
    exporter.SetBackend(*entry);
    exporter.Configure(R"({"copy_only":true})");
    ov::DataBase database((dir / "events.db").string());
    ov::Config config;
    std::mutex dbMutex;
    ov::DetectContext ctx;
    ctx.db = &database;
    ctx.videoExporter = &exporter;
    ctx.config = &config;
    ctx.dbMutex = &dbMutex;

    ov::OutputPath path;
    path.eventDir = (dir / "cam1").string();
    path.cameraRoot = path.eventDir;
    path.cameraName = path.cameraPart = "cam1";
    std::filesystem::create_directories(path.eventDir);

    ov::MeteorRecord meteor;
    meteor.camid = 1;
    meteor.eventTime = kEventTime;
    meteor.fps = 25.0f;
    meteor.bbox = {900, 500, 1000, 560};
    for (int i = 0; i < frames; ++i) {
        auto frame = std::make_shared<Simd::Motion::ovFrame>();
        frame->gray = Sky(kWidth, kHeight, EventImage::Gray8, i);
        frame->time = kEventTime + 0.04 * i;
        if (color) {
            frame->color = std::make_shared<EventImage>(Sky(kWidth, kHeight, EventImage::Bgr24, i));
        }
        meteor.frames.push_back(frame);
    }
    EventImage composite = Sky(kWidth, kHeight, EventImage::Gray8, 99);
    ov::ClassifyResult classification;
    classification.label = 1;
    classification.confidence = 0.8f;
    classification.roiImage = Sky(128, 128, EventImage::Gray8, 5);
    classification.netImage = Sky(128, 128, EventImage::Bgr24, 6);

    const Baseline baseline = BaselineSeconds(
        [&] {
            return ov::test::WritePngWithLibpng(composite.data, composite.stride, composite.width, composite.height, 1,
                                                false, kPngLevel);
        },
        meteor, color);
    // For comparison: the same with the kit's own encoder, the one the save
    // uses (on several threads for a frame this large).
    const Baseline kitBaseline =
        BaselineSeconds([&] { return ov::EncodeImage(composite, SimdImageFilePng, kPngLevel); }, meteor, color);
    int32_t lastId = 0;
    const double cpu0 = ProcessCpuSeconds();
    for (auto _ : state) {
        const ov::SaveMeteorResult result = ov::SaveMeteorEvent(meteor, ctx, composite, classification, path, lastId);
        benchmark::DoNotOptimize(result.saved);
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    const auto iterations = static_cast<double>(state.iterations());
    // Wall time includes waiting for the disk (fsync); CPU time is the work
    // alone and steadier on a shared machine.
    state.counters["x_baseline"] =
        benchmark::Counter(iterations * baseline.wall, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_baseline_cpu"] = cpu / (iterations * baseline.cpu);
    state.counters["x_kit_baseline"] =
        benchmark::Counter(iterations * kitBaseline.wall, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SaveMeteorEvent)
    ->ArgNames({"frames", "color"})
    ->Args({30, 0})
    ->Args({30, 1})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
