// Whole nights of the real recalibration service: event stacks drawn from
// catalogue stars through the camera's true calibration at each event time,
// with a meteor across them, handed to the service as event processing
// does, and the night cycle stepped with chosen times and a fake steady
// clock. The stored calibration starts a few pixels off the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "NightFixture.h"
#include "TrueSky.h"
#include "recalibration/PlateSamples.h"
#include "simd/SimdLib.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitDistortion.h"
#include "skyfit/SkyFitProjection.h"
#include "support/StarField.h"

namespace ov::test {
namespace {

using Strings = std::vector<std::string>;

using namespace truesky;

// The camera's true calibration, referenced at the first night, with the
// figures of a good fit.
PlateCalibSolution Truth()
{
    PlateCalibSolution s = TruthAt(kFirstNight);
    s.rms_px = 0.5;
    s.rms_arcsec = 75.0;
    s.inliers = 60;
    s.total = 70;
    return s;
}

// The stored calibration: the truth made an hour before the first night,
// its centre moved 4 px north and its roll turned 0.15 degrees.
CalibrationSnapshot Base(const PlateCalibSolution& truth)
{
    CalibrationSnapshot s;
    s.camera_id = 1;
    s.image_width = kWidth;
    s.image_height = kHeight;
    s.solution = truth;
    CorrectedPointingModel(truth.pointing, ContextAt(kFirstNight - 3600, false), kCx, kCy, s.solution.pointing,
                           &truth.distortion);
    s.solution.pointing.dec0_rad += 4.0 * kScale / 206264.80624709636;
    s.solution.pointing.roll_rad += 0.15 * kDegToRad;
    s.solution.pointing.pos_angle_ref_rad = s.solution.pointing.roll_rad;
    return s;
}

class SimulatedNightsTest : public NightTest {
protected:
    void SetUp() override
    {
        CalibrationSnapshot base = Base(truth);
        cam.id = 1;
        cam.name = "south";
        cam.width = kWidth;
        cam.height = kHeight;
        cam.autoRecalibration.enabled = true;
        cam.activeCalibrationId = StoreCalibration(base);
        repository.EnsureCameraRow(cam);
        Exec("UPDATE camera SET autoRecalibrationEnabled = 1 WHERE id = 1");
        Exec("UPDATE cameraCalibration SET root_fingerprint = '" + Loaded(cam).root_fingerprint +
             "' WHERE id = " + std::to_string(cam.activeCalibrationId));
        service = Started({cam});
    }

    // One saved meteor: the sky at `time` through the truth, stars down to
    // `maxVmag`, a meteor streak across it, the image saved beside.
    EventRecalibrationTask Event(int32_t event_id, double time, double maxVmag = 6.5)
    {
        return Event(truth, event_id, time, maxVmag);
    }
    // The same through the calibration `sky` of a camera.
    EventRecalibrationTask Event(const PlateCalibSolution& sky, int32_t event_id, double time, double maxVmag = 6.5)
    {
        StarFieldOptions options;
        // Each event its own sky noise.
        options.seed = static_cast<uint64_t>(event_id);
        options.maxVmag = maxVmag;
        StarField field = GenerateStarField(sky, ContextAt(time), options);
        EventRecalibrationTask task;
        task.camera_id = 1;
        task.event_id = event_id;
        task.event_time = time;
        task.image_path = (dir / ("event" + std::to_string(event_id) + ".png")).string();
        task.stack_image.Recreate(kWidth, kHeight, Simd::View<Simd::MiAllocator>::Gray8);
        for (int y = 0; y < kHeight; ++y)
            std::copy_n(field.image.Row<uint8_t>(y), kWidth, task.stack_image.Row<uint8_t>(y));
        // The streak runs from (600, 300) to (1000, 500), 5 px wide.
        for (int i = 0; i <= 400; ++i) {
            const int x = 600 + i, y = 300 + i / 2;
            for (int dy = -2; dy <= 2; ++dy)
                task.stack_image.At<uint8_t>(x, y + dy) = 230;
            if (i % 40 == 0)
                task.geometry.track_points.push_back({x, y});
        }
        task.geometry.bounding_box = {598, 296, 1003, 504};
        EXPECT_TRUE(SimdImageSaveToFile(task.stack_image.data, task.stack_image.stride, kWidth, kHeight,
                                        SimdPixelFormatGray8, SimdImageFilePng, 0, task.image_path.c_str()));
        return task;
    }

    // Reserves a slot and submits the event, as event processing does.
    void Submit(EventRecalibrationTask task)
    {
        std::optional<EventRecalibrationService::QueueReservation> slot = service->TryReserve(1);
        ASSERT_TRUE(slot.has_value());
        ASSERT_TRUE(service->Submit(std::move(*slot), std::move(task)));
    }

    // Waits (bounded) until the camera's status satisfies `done`, then until
    // the worker has let go of the control lock it may have published that
    // status under, so that the next tick is not skipped.
    template <class Done>
    EventRecalibrationStatus WaitFor(Done&& done)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        EventRecalibrationStatus status = service->GetStatus(1);
        while (!done(status) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            status = service->GetStatus(1);
        }
        std::lock_guard<std::mutex> released(service->control_mutex);
        return status;
    }

    // The reason words of the camera's state changes, in order.
    static Strings Transitions(const LogCapture& log)
    {
        Strings reasons;
        for (const std::string& text : log.Texts(spdlog::level::info)) {
            if (text.find(" event_id=-1 ") == std::string::npos)
                continue;
            const std::size_t at = text.find(" reason=");
            reasons.push_back(text.substr(at + 8, text.find(' ', at + 8) - at - 8));
        }
        return reasons;
    }

    PlateCalibSolution truth = Truth();
    CamCfg cam;
    std::unique_ptr<Impl> service;
};

TEST_F(SimulatedNightsTest, PromotesActivatesAndKeepsTheCalibrationThroughWorseNights)
{
    const int32_t firstBase = cam.activeCalibrationId;
    LogCapture log;

    // First night: three qualified candidates over ten minutes.
    service->Tick(kFirstNight);
    EventRecalibrationStatus status;
    for (int32_t i = 0; i < 3; ++i) {
        Submit(Event(1 + i, kFirstNight + 100.0 + 300.0 * i));
        status = WaitFor([i](const auto& s) { return s.processed == i + 1 && s.queued == 0; });
    }
    ASSERT_EQ(status.processed, 3);
    ASSERT_EQ(status.qualified, 3);
    EXPECT_EQ(status.rejected, 0);

    // A meteor saved just before dawn still holds its slot at daybreak.
    std::optional<EventRecalibrationService::QueueReservation> late = service->TryReserve(1);
    ASSERT_TRUE(late.has_value());
    service->Tick(kFirstDay);
    EXPECT_EQ(service->GetStatus(1).state, "Finalizing");
    clocks.steady_ns += 5'000'000'000;
    service->Tick(kFirstDay + 5);
    status = WaitFor([](const auto& s) { return s.state == "Pending" && !s.report_status.empty(); });
    ASSERT_EQ(status.state, "Pending");
    EXPECT_EQ(status.report_status, "generated");
    const int32_t promoted = status.pending_calibration_id;
    ASSERT_GE(promoted, 0);
    EXPECT_EQ(store.Get(1)->calibration_id, firstBase);
    late.reset();
    {
        const Strings t = Transitions(log);
        const Strings expected = {"night_started", "finalization_started", "candidate_pending"};
        ASSERT_GE(t.size(), expected.size());
        EXPECT_EQ(Strings(t.begin(), t.begin() + 3), expected);
    }
    EXPECT_EQ(Runtime(*service, 1).work_cancelled, true);  // the cut-off came before the promotion

    // Next dusk: the pending calibration is activated and the night rests on it.
    log.Clear();
    service->Tick(kSecondNight);
    EXPECT_EQ(Transitions(log), (Strings{"pending_activated", "night_started"}));
    status = service->GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.active_calibration_id, promoted);
    EXPECT_EQ(status.base_calibration_id, promoted);
    EXPECT_EQ(store.Get(1)->calibration_id, promoted);
    const CameraState camera = Runtime(*service, 1);
    EXPECT_EQ(Text("SELECT base_calibration_id FROM camera_auto_calibration_night WHERE id = " +
                   std::to_string(camera.night_id)),
              std::to_string(promoted));

    // The new calibration maps the sky as the truth does, to a fraction of
    // the base's error.
    const ProjectionContext ctx = ContextAt(kFirstNight + 400.0);
    PlateCalibSolution seenTruth = truth;
    CorrectedPointingModel(truth.pointing, ctx, kCx, kCy, seenTruth.pointing, &truth.distortion);
    double ra = 0, dec = 0, x = 0, y = 0;
    ASSERT_TRUE(PixelToTrueSky(seenTruth, ctx, 100.0, 100.0, kCx, kCy, ra, dec));
    ASSERT_TRUE(ProjectStar(store.Get(1)->solution, ctx, kWidth, kHeight, ra, dec, x, y));
    EXPECT_LT(std::hypot(x - 100.0, y - 100.0), 1.0);

    // A hazy night: too few stars in every stack; it closes without update.
    for (int32_t i = 0; i < 3; ++i) {
        Submit(Event(10 + i, kSecondNight + 600.0 + 300.0 * i, 2.0));
        status = WaitFor([i](const auto& s) { return s.processed == i + 1 && s.queued == 0; });
    }
    ASSERT_EQ(status.processed, 3);
    EXPECT_EQ(status.qualified, 0);
    log.Clear();
    service->Tick(kSecondDay);
    status = WaitFor([](const auto& s) { return s.state == "FinalizedNoUpdate"; });
    EXPECT_EQ(status.state, "FinalizedNoUpdate");
    EXPECT_EQ(status.last_reason, "insufficient_candidates");
    EXPECT_EQ(status.active_calibration_id, promoted);
    EXPECT_EQ(status.pending_calibration_id, -1);
    EXPECT_EQ(store.Get(1)->calibration_id, promoted);
    EXPECT_EQ(Transitions(log), (Strings{"finalization_started", "finalized_without_update"}));
    EXPECT_TRUE(log.Texts(spdlog::level::warn).empty());  // cloudy, not moved

    // The operator goes back to the first base: the state row swaps, the
    // store publishes it, and the next night opens on it.
    log.Clear();
    std::string error;
    ASSERT_TRUE(service->RollbackPrevious(1, &error)) << error;
    EXPECT_EQ(Transitions(log), (Strings{"rollback_activated"}));
    EXPECT_EQ(Text("SELECT active_calibration_id || ',' || previous_calibration_id || ',' || pending_calibration_id "
                   "FROM camera_calibration_state WHERE camera_id = 1"),
              std::to_string(firstBase) + "," + std::to_string(promoted) + ",-1");
    EXPECT_EQ(store.Get(1)->calibration_id, firstBase);
    log.Clear();
    service->Tick(kThirdNight);
    EXPECT_EQ(Transitions(log), (Strings{"night_started"}));
    status = service->GetStatus(1);
    EXPECT_EQ(status.state, "Collecting");
    EXPECT_EQ(status.base_calibration_id, firstBase);
    EXPECT_EQ(status.active_calibration_id, firstBase);
    EXPECT_EQ(status.previous_calibration_id, promoted);
    EXPECT_EQ(Text("SELECT base_calibration_id FROM camera_auto_calibration_night WHERE id = " +
                   std::to_string(Runtime(*service, 1).night_id)),
              std::to_string(firstBase));
}

// A camera knocked by 33 px: every stack holds stars enough, but too few of
// them lie where the calibration expects them. The night closes without an
// update, with its stored reason, and one warning names the camera as
// possibly moved; a cloudy night (see above) gives no such warning.
TEST_F(SimulatedNightsTest, KnockedCameraIsReportedAsPossiblyMoved)
{
    PlateCalibSolution knocked = truth;
    knocked.pointing.dec0_rad += 33.0 * kScale / 206264.80624709636;
    LogCapture log;
    service->Tick(kFirstNight);
    EventRecalibrationStatus status;
    for (int32_t i = 0; i < 3; ++i) {
        Submit(Event(knocked, 1 + i, kFirstNight + 100.0 + 300.0 * i));
        status = WaitFor([i](const auto& s) { return s.processed == i + 1 && s.queued == 0; });
    }
    ASSERT_EQ(status.processed, 3);
    EXPECT_EQ(status.qualified, 0);
    EXPECT_EQ(Text("SELECT COUNT(*) FROM camera_auto_calibration_candidate WHERE reject_reason = 'too_few_matches'"),
              "3");
    EXPECT_TRUE(log.Texts(spdlog::level::warn).empty());

    service->Tick(kFirstDay);
    clocks.steady_ns += 5'000'000'000;
    service->Tick(kFirstDay + 5);
    status = WaitFor([](const auto& s) { return s.state == "FinalizedNoUpdate"; });
    EXPECT_EQ(status.state, "FinalizedNoUpdate");
    EXPECT_EQ(status.last_reason, "insufficient_candidates");
    const Strings warnings = log.Texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("camera 'south' may have moved"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("night_key=2024-06-10"), std::string::npos) << warnings[0];
}

// A camera moved just beyond the matching radius: its stacks hold stars
// enough and fail on matching, some as too few matches, some as matches
// that do not spread over the frame. Each night of the run (one stack a
// night, each its own sky noise) warns once; a cloudy night of the same
// camera, whose stack is refused for its stars, does not.
TEST_F(SimulatedNightsTest, CameraMovedJustBeyondTheRadiusIsReportedEveryNight)
{
    // The stored calibration puts the sky 4 px north of the truth; the
    // camera has turned 14 px further north, 2 px beyond the radius.
    PlateCalibSolution moved = truth;
    moved.pointing.dec0_rad += (4.0 + 14.0) * kScale / 206264.80624709636;
    // One night with one meteor, closed at dawn.
    const auto night = [&](int n, int32_t event_id, double maxVmag) {
        const double dusk = kFirstNight + n * 86400.0;
        service->Tick(dusk);
        Submit(Event(moved, event_id, dusk + 100.0, maxVmag));
        WaitFor([](const auto& s) { return s.processed == 1 && s.queued == 0; });
        service->Tick(kFirstDay + n * 86400.0);
        clocks.steady_ns += 5'000'000'000;
        service->Tick(kFirstDay + n * 86400.0 + 5);
        return WaitFor([](const auto& s) { return s.state == "FinalizedNoUpdate"; });
    };
    constexpr int kNights = 6;
    LogCapture log;
    for (int n = 0; n < kNights; ++n) {
        const EventRecalibrationStatus status = night(n, 1 + n, 6.5);
        ASSERT_EQ(status.state, "FinalizedNoUpdate") << "night " << n;
        EXPECT_EQ(status.qualified, 0) << "night " << n;
        const Strings warnings = log.Texts(spdlog::level::warn);
        EXPECT_EQ(warnings.size(), 1u) << "night " << n;
        for (const std::string& warning : warnings) {
            EXPECT_NE(warning.find("camera 'south' may have moved"), std::string::npos) << warning;
            EXPECT_NE(warning.find("night_key=" + status.night_key), std::string::npos) << warning;
        }
        log.Clear();
    }
    // Both ways of failing on matching came up in the run.
    EXPECT_EQ(Text("SELECT COUNT(DISTINCT reject_reason) FROM camera_auto_calibration_candidate WHERE reject_reason "
                   "IN ('too_few_matches', 'poor_grid_coverage')"),
              "2");

    // Cloudy: only the brightest stars come through.
    const EventRecalibrationStatus cloudy = night(kNights, 100, 2.0);
    ASSERT_EQ(cloudy.state, "FinalizedNoUpdate");
    EXPECT_EQ(cloudy.processed, 1);
    EXPECT_EQ(Text("SELECT COUNT(*) FROM camera_auto_calibration_candidate WHERE event_id = 100 AND reject_reason "
                   "IN ('too_few_matches', 'poor_grid_coverage')"),
              "0");
    EXPECT_TRUE(log.Texts(spdlog::level::warn).empty());
}

}  // namespace
}  // namespace ov::test
