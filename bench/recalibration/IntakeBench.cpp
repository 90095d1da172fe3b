// Cost of handing one 1080p event stack to the recalibration service on the
// main thread: a queue reservation and the submission of the task, as a
// multiple of one memcpy of the stack's bytes. The stack is moved into the
// queue, never copied, so the ratio stays far below 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "BenchUtil.h"
#include "database/DataBase.h"
#include "plugin_host/PluginManager.h"
#include "recalibration/CalibrationRowCodec.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "recalibration/EventRecalibrationServiceImpl.h"
#include "support/TempDir.h"

namespace {

using Impl = ov::EventRecalibrationService::Impl;
using Gray = Simd::View<Simd::MiAllocator>;

constexpr int32_t kCamera = 1;
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr double kNight = 1718028000.0;  // 2024-06-10 22:00 at 23 N 110 E, UTC+8

// Holds the worker inside its first item, so that every later item stays queued.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// A started service over a real database with camera 1 collecting.
struct Rig {
    Rig()
    {
        plugins.LoadDir(OV_BENCH_SFSOLVE_DIR);
        ov::CalibrationSnapshot base;
        base.camera_id = kCamera;
        base.image_width = kWidth;
        base.image_height = kHeight;
        base.solution.pointing.ra0_rad = 1.2;
        base.solution.pointing.dec0_rad = 0.6;
        base.solution.pointing.scale_x = 120.0;
        base.solution.pointing.scale_y = 121.0;
        base.solution.distortion.type = 1;
        base.solution.converged = true;
        ov::CameraCalibration row;
        row.camera_id = kCamera;
        ov::ApplySnapshotToCalibration(base, row);
        row.source_kind = "config_import";
        ov::CamCfg cam;
        cam.id = kCamera;
        cam.width = kWidth;
        cam.height = kHeight;
        cam.activeCalibrationId = static_cast<int32_t>(db.Storage().Insert(row));
        cam.autoRecalibration.enabled = true;
        cam.autoRecalibration.queue_capacity = 4;
        repository.EnsureCameraRow(cam);
        ov::StationCfg station;
        station.latitude = 23.0f;
        station.longitude = 110.0f;
        station.utcoffset = 8.0f;
        ov::EventRecalibrationServiceDependencies d;
        d.process = [this](const ov::EventRecalibrationTask&, const ov::CalibrationSnapshot&, const ov::StationCfg&,
                           const ov::EventRecalibrationConfig&, ov::SkyFitSolverBackend&) {
            latch.Wait();
            return ov::EventRecalibrationProcessResult{};
        };
        impl = std::make_unique<Impl>(repository, store, station, std::vector<ov::CamCfg>{cam},
                                      *plugins.skyFitSolvers.Get("DEFAULT"), "{}", std::move(d));
        impl->Start(nullptr);
        impl->Tick(kNight);
    }
    ~Rig()
    {
        latch.Open();
        impl.reset();
    }

    // Takes the last queued item back out of the queue, so the camera's
    // queue never fills.
    std::optional<Impl::WorkItem> TakeBack()
    {
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        auto& state = *impl->reservation_state;
        if (state.work.empty())
            return std::nullopt;
        std::optional<Impl::WorkItem> item(std::move(state.work.back()));
        state.work.pop_back();
        auto& camera = state.cameras.at(kCamera);
        camera.queued = camera.status.queued = 0;
        return item;
    }

    ov::test::TempDir dir;
    ov::DataBase db{(dir / "events.db").string()};
    std::mutex dbMutex;
    ov::EventRecalibrationRepository repository{db, &dbMutex};
    ov::CalibrationStore store;
    ov::PluginManager plugins;
    Latch latch;
    std::unique_ptr<Impl> impl;
};

void ReserveAndSubmit1080p(benchmark::State& state)
{
    const std::size_t bytes = std::size_t{kWidth} * kHeight;
    const double memcpySeconds = ov::bench::MemcpySeconds(bytes);
    Rig rig;
    int32_t event = 0;
    bool queued = true;
    for (auto _ : state) {
        ov::EventRecalibrationTask task;
        task.camera_id = kCamera;
        task.event_id = ++event;
        task.event_time = kNight + event;
        task.stack_image = Gray(kWidth, kHeight, Gray::Gray8);

        const auto t0 = std::chrono::steady_clock::now();
        auto ticket = rig.impl->TryReserve(kCamera);
        const bool ok = ticket && rig.impl->Submit(std::move(*ticket), std::move(task));
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

        queued = queued && ok;
        rig.TakeBack();
    }
    if (!queued)
        state.SkipWithError("a task was refused");
    ov::bench::ReportRatioToMemcpy(state, bytes, memcpySeconds);
}
BENCHMARK(ReserveAndSubmit1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
