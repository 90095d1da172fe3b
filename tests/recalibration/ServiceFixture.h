#pragma once

// The recalibration service over real parts: a database file with the real
// repository, a calibration store, and the test plate solver loaded by the
// plug-in manager from a temporary directory. Clocks are fakes the test
// moves; they may be read from any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PersistenceFixture.h"
#include "plugin_host/PluginManager.h"
#include "recalibration/CalibrationSnapshotLoading.h"
#include "recalibration/EventRecalibrationServiceImpl.h"

namespace ov::test {

// One variant of the test plate solver, loaded from a directory of its own.
class SolverPlugin {
public:
    explicit SolverPlugin(const std::string& variant = "default")
    {
        std::filesystem::copy_file(std::filesystem::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / variant / "sfsolve_test.so",
                                   dir_.Path() / "sfsolve_test.so");
        manager_.LoadDir(dir_.Path().string());
    }
    SkyFitSolverRegistry::Entry Entry() const { return *manager_.skyFitSolvers.Get("DEFAULT"); }

private:
    TempDir dir_;
    PluginManager manager_;
};

// A steady and a wall clock that only move when told.
struct FakeClocks {
    std::atomic<int64_t> steady_ns{1'000'000'000'000};
    std::atomic<double> wall{1718049600.0};  // 2024-06-10 20:00 UTC

    std::chrono::steady_clock::time_point Steady() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns.load()));
    }
    EventRecalibrationServiceDependencies Dependencies()
    {
        EventRecalibrationServiceDependencies d;
        d.steady_now = [this] { return Steady(); };
        d.wall_now = [this] { return wall.load(); };
        return d;
    }
};

class ServiceTest : public PersistenceTest {
protected:
    using Impl = EventRecalibrationService::Impl;
    using CameraState = Impl::CameraState;

    // A 1920 x 1080 camera whose row names a stored calibration as active.
    CamCfg CalibratedCamera(int32_t id, int32_t width = 1920, int32_t height = 1080)
    {
        CamCfg cam;
        cam.id = id;
        cam.name = "cam" + std::to_string(id);
        cam.width = width;
        cam.height = height;
        cam.activeCalibrationId = StoreCalibration(UsableSnapshot(id, 1920, 1080));
        repository.EnsureCameraRow(cam);
        return cam;
    }

    // A camera row without a calibration.
    CamCfg BareCamera(int32_t id)
    {
        CamCfg cam;
        cam.id = id;
        cam.name = "cam" + std::to_string(id);
        cam.width = 1920;
        cam.height = 1080;
        repository.EnsureCameraRow(cam);
        return cam;
    }

    // The snapshot the service will build for the camera.
    CalibrationSnapshot Loaded(const CamCfg& cam)
    {
        CalibrationSnapshot snapshot;
        std::string error;
        EXPECT_TRUE(LoadCalibrationSnapshot(repository, cam, station, &snapshot, &error)) << error;
        return snapshot;
    }

    // An open night of the camera on its loaded base.
    CameraAutoCalibrationNight Night(const CamCfg& cam, const std::string& key = "2024-06-09")
    {
        const CalibrationSnapshot base = Loaded(cam);
        return repository.GetOrCreateNight(cam.id, key, base.calibration_id, base.root_fingerprint, "DEFAULT", 2,
                                           1717950000.0);
    }

    std::unique_ptr<Impl> MakeImpl(std::vector<CamCfg> cameras, std::string options = "{}",
                                   const SolverPlugin* plugin = nullptr)
    {
        return std::make_unique<Impl>(repository, store, station, std::move(cameras),
                                      (plugin ? *plugin : solverPlugin).Entry(), std::move(options),
                                      clocks.Dependencies());
    }

    // A service over `cameras`, started.
    std::unique_ptr<Impl> Started(std::vector<CamCfg> cameras)
    {
        auto impl = MakeImpl(std::move(cameras));
        std::string error;
        EXPECT_TRUE(impl->Start(&error)) << error;
        return impl;
    }

    // Runs SQL over a connection of its own.
    void Exec(const std::string& sql) { db::Connection(path).Exec(sql); }

    // A copy of the camera's runtime, taken under the service mutex.
    static CameraState Runtime(Impl& impl, int32_t id)
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        return impl.reservation_state->cameras.at(id);
    }
    // Changes the camera's runtime under the service mutex.
    template <class Change>
    static void Edit(Impl& impl, int32_t id, Change&& change)
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        change(impl.reservation_state->cameras.at(id));
    }
    static bool Holds(Impl& impl, int32_t id)
    {
        std::lock_guard<std::mutex> lock(impl.reservation_state->mutex);
        return impl.reservation_state->cameras.count(id) != 0;
    }

    SolverPlugin solverPlugin;
    CalibrationStore store;
    StationCfg station;
    FakeClocks clocks;
};

}  // namespace ov::test
