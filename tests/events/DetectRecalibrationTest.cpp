// Draining the meteor queue into the real recalibration service: a saved
// meteor of a collecting camera ends as a stored calibration candidate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "config/Config.h"
#include "database/DataBase.h"
#include "events/Detect.h"
#include "events/VideoExporter.h"
#include "frames/CameraMaskSnapshotStore.h"
#include "plugin_host/PluginManager.h"
#include "recalibration/CalibrationRowCodec.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "recalibration/EventRecalibrationService.h"
#include "recalibration/PersistenceFixture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Simd::Motion::ovFrame;
using MeteorPtr = Simd::Motion::DetectorRecords::MeteorPtr;

constexpr size_t kWidth = 96;
constexpr size_t kHeight = 64;
constexpr int32_t kCamera = 4;
// A quarter second is exact in binary, so the stored time can be compared for equality. The event
// lies 2000.25 seconds after kNight, about 22:33 at the station.
constexpr double kEventTime = 1718030000.25;
// 2024-06-10 22:00 at the station (23 N 110 E, UTC+8): night.
constexpr double kNight = 1718028000.0;

// A three-frame meteor over a dim, uneven sky.
MeteorPtr Meteor()
{
    auto meteor = std::make_shared<Simd::Motion::DetectorRecords::Meteor>();
    meteor->camid = kCamera;
    meteor->eventTime = kEventTime;
    // Three frames at 25 fps, 0.04 seconds apart, make 0.12 seconds.
    meteor->duration = 0.12;
    meteor->fps = 25.0f;
    meteor->bbox = {30, 20, 60, 40};
    for (int i = 0; i < 3; ++i) {
        auto frame = std::make_shared<ovFrame>(kWidth, kHeight, Simd::View<Simd::MiAllocator>::Gray8);
        // The pixel values stay between 20 and 28, and the frame number shifts the pattern, so the
        // frames differ slightly but hold nothing bright.
        for (size_t y = 0; y < kHeight; ++y)
            for (size_t x = 0; x < kWidth; ++x)
                frame->gray.data[y * frame->gray.stride + x] = static_cast<uint8_t>(20 + (x * 7 + y * 3 + i) % 9);
        frame->time = kEventTime + 0.04 * i;
        meteor->frames.push_back(frame);
        Simd::Motion::DetectorRecords::MeteorRegion region;
        region.index = i;
        // Gives (30, 20), (40, 26) and (50, 32). The first and last must agree with the begin and
        // end set below, and the points lie inside bbox.
        region.point = {30 + 10 * i, 20 + 6 * i};
        meteor->track.push_back(region);
    }
    meteor->beginX = 30;
    meteor->beginY = 20;
    meteor->endX = 50;
    meteor->endY = 32;
    return meteor;
}

TEST(DetectRecalibration, SavedMeteorOfACollectingCameraBecomesACandidate)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    test::TempDir dir;
    PluginManager plugins;
    plugins.LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
    plugins.LoadDir((fs::path(OV_TEST_SFSOLVE_PLUGIN_DIR) / "default").string());
    DataBase db((dir / "events.db").string());
    // The repository and the drain context share this one mutex because both work on the same
    // database while the service runs in the background.
    std::mutex dbMutex;
    EventRecalibrationRepository repository(db, &dbMutex);

    CalibrationSnapshot base;
    base.camera_id = kCamera;
    base.image_width = kWidth;
    base.image_height = kHeight;
    base.solution = test::UsableSolution();
    CameraCalibration row;
    row.camera_id = kCamera;
    // Fills the row from the snapshot, so the calibration stored for the camera has the same image
    // size and solution.
    ApplySnapshotToCalibration(base, row);
    row.source_kind = "config_import";
    CamCfg cam;
    cam.id = kCamera;
    cam.name = "east";
    cam.width = kWidth;
    cam.height = kHeight;
    // The camera refers to its calibration by the id the insert returns, so the row has to be
    // stored before the camera is handed to the repository and the service.
    cam.activeCalibrationId = static_cast<int32_t>(db.Storage().Insert(row));
    cam.autoRecalibration.enabled = true;
    repository.EnsureCameraRow(cam);

    StationCfg station;
    station.latitude = 23.0f;
    station.longitude = 110.0f;
    station.utcoffset = 8.0f;
    CalibrationStore store;
    {
        // The service is given the same store that the drain context points to below, and a camera
        // list built from cam, so cam must be complete by now.
        EventRecalibrationService service(repository, store, station, {cam}, *plugins.skyFitSolvers.Get("DEFAULT"),
                                          "{}");
        std::string error;
        ASSERT_TRUE(service.Start(&error)) << error;
        // The tick at a night time brings the camera to Collecting, which has to happen before the
        // meteor is drained for it to become a candidate.
        service.Tick(kNight);
        ASSERT_EQ(service.GetStatus(kCamera).state, "Collecting");

        VideoExporter exporter;
        exporter.SetBackend(*plugins.videoExporters.Get("OPENCV"));
        ASSERT_TRUE(exporter.Configure("{}"));
        Config config;
        config.data = (dir / "out").string();
        config.detConf = -1.0f;
        config.cameras = {cam};
        CameraMaskSnapshotStore masks;
        std::mutex savedMutex;
        std::vector<MeteorPtr> saved;
        // The context holds plain pointers, so what it refers to must outlive the drain; the
        // objects are declared before it for that reason.
        DetectContext ctx;
        ctx.db = &db;
        ctx.videoExporter = &exporter;
        ctx.config = &config;
        ctx.calibrationStore = &store;
        ctx.recalibration = &service;
        ctx.maskStore = &masks;
        ctx.dbMutex = &dbMutex;
        ctx.savedMeteors = &saved;
        ctx.savedMeteorsMutex = &savedMutex;
        MeteorQueue queue;
        queue.enqueue(Meteor());
        int32_t lastId = 0;
        DrainMeteorQueue(queue, ctx, lastId);
        // The database held no meteors before, so the saved one gets id 1, which the candidate's
        // event_id must repeat below.
        ASSERT_EQ(db.MaxMeteorId(), 1);

        std::vector<CameraAutoCalibrationCandidate> rows;
        // The candidate is stored some time after the drain returns, so the test polls for up to
        // 20 seconds. The steady clock keeps the deadline free of changes to the system time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rows.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rows = repository.LoadCandidatesForCamera(kCamera, 10);
        }
        // Also the place where a timeout shows, as rows is then still empty.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].event_id, 1);
        EXPECT_EQ(rows[0].event_time, kEventTime);
        EXPECT_EQ(rows[0].image_width, static_cast<int32_t>(kWidth));
        EXPECT_EQ(rows[0].image_height, static_cast<int32_t>(kHeight));
        EXPECT_FALSE(rows[0].image_path.empty());
        EXPECT_FALSE(rows[0].quality_json.empty());
        // A plain sky has no stars to fit: stored, and rejected.
        EXPECT_EQ(rows[0].status, "Rejected");
        // The row can be visible before the service has updated its counters, so these get a wait
        // of their own.
        const auto until2 = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (service.GetStatus(kCamera).processed == 0 && std::chrono::steady_clock::now() < until2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Takes one copy of the status so that the three counters come from the same call.
        const EventRecalibrationStatus status = service.GetStatus(kCamera);
        EXPECT_EQ(status.processed, 1);
        EXPECT_EQ(status.rejected, 1);
        EXPECT_EQ(status.queued, 0);
        // Stops the service, with a limit of five seconds, while the exporter, store and database
        // it ran alongside still exist.
        service.Stop(std::chrono::milliseconds(5000));
    }
}

}  // namespace
}  // namespace ov
