// The astrometry report through the real end-of-night finalization, and an
// operator's rollback after the promoted calibration went live: a night
// closed by the night cycle, three consistent candidates over real event
// images, the real report writer, then the next nights.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../skyfit/ReportTestKit.h"
#include "NightFixture.h"
#include "catalog/SkyFitCatalog.h"
#include "recalibration/CandidatePayloads.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"
#include "support/StarField.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

class FinalizationReportTest : public NightTest {
protected:
    // A started service whose camera closed its first night and waits for
    // finalization; the worker is parked, so the test runs it.
    void SetUp() override
    {
        cam = EnabledCamera(1);
        impl = std::make_unique<Impl>(repository, store, station, std::vector<CamCfg>{cam}, solverPlugin.Entry(), "{}",
                                      clocks.Dependencies());
        std::string error;
        ASSERT_TRUE(impl->Start(&error)) << error;
        ParkWorker(*impl);
        impl->Tick(kFirstNight);
        impl->Tick(kFirstDay);
        const CameraState camera = Runtime(*impl, 1);
        ASSERT_EQ(camera.status.state, "Finalizing");
        night = camera.night_id;
        base = camera.snapshot;
    }

    // Stores a qualified candidate of the night over an event image written
    // at `image`: the base's camera, unmoved, seen at the event, with four
    // catalogue stars observed beside their places and the residuals the
    // test plate solver gives for them.
    int32_t StoreCandidate(int32_t event_id, double event_time, const fs::path& image, double validation_rms)
    {
        WriteBytes(image, GrayPng(base.image_width, base.image_height));
        const EventRecalibrationTask task = EventTask(1, event_id, event_time, image.string());
        EventRecalibrationProcessResult result = QualifiedFromBase(base, event_time, validation_rms);
        EventRecalibrationCandidateResult& c = result.candidate;
        const ProjectionContext context = StationContext(event_time);
        const CatalogView catalog = GetBsc5Catalog();
        for (uint64_t i = 0; i < catalog.count && c.matches.size() < 4; ++i) {
            const CatalogStar& star = catalog.stars[i];
            double x = 0.0, y = 0.0;
            if (star.vmag > 4.0 ||
                !ProjectStar(c.solution, context, base.image_width, base.image_height, star.ra_rad, star.dec_rad, x, y))
                continue;
            if (x < 20.0 || y < 20.0 || x > base.image_width - 20.0 || y > base.image_height - 20.0)
                continue;
            ImageStarObs o;
            o.id = static_cast<int32_t>(c.observations.size()) + 1;
            o.x = o.raw_x = x + 0.4;
            o.y = o.raw_y = y - 0.3;
            o.flux = 1000.0;
            o.fwhm = 2.5;
            o.snr = 30.0;
            o.quality = 0.9f;
            o.manual = false;
            c.observations.push_back(o);
            c.catalog.push_back(star);
            c.matches.push_back(MakeMatch(o.id, star.id, 1.0));
            c.validation_flags.push_back(0);
        }
        EXPECT_EQ(c.matches.size(), 4u);
        SkyFitSolverBackend backend;
        EXPECT_TRUE(backend.SetBackend(solverPlugin.Entry()) && backend.Configure("{}"));
        EXPECT_TRUE(backend.ComputeResiduals(c.observations, c.catalog, c.matches, c.solution, base.image_width * 0.5,
                                             base.image_height * 0.5, c.residuals, context))
            << backend.LastError();
        return SaveQualifiedRow(task, base, night, result);
    }

    std::string NightColumn(int32_t id, const std::string& column)
    {
        return Text("SELECT " + column + " FROM camera_auto_calibration_night WHERE id = " + std::to_string(id));
    }

    CamCfg cam;
    std::unique_ptr<Impl> impl;
    int32_t night = -1;
    CalibrationSnapshot base;
};

TEST_F(FinalizationReportTest, PromotionWritesTheReportAndARollbackRestoresTheBase)
{
    const fs::path events = dir / "cam1";
    // The middle one fits best and is selected.
    StoreCandidate(10, kFirstNight + 0.0, events / "20240101_221000_1_10.png", 0.4);
    const int32_t best = StoreCandidate(17, kFirstNight + 330.0, events / "20240101_221530_1_17.png", 0.3);
    StoreCandidate(20, kFirstNight + 660.0, events / "20240101_222100_1_20.png", 0.4);

    LogCapture log;
    impl->Finalize(1);
    const CameraState promoted = Runtime(*impl, 1);
    ASSERT_EQ(promoted.status.state, "Pending");
    ASSERT_EQ(promoted.status.selected_candidate_id, best);
    const std::string png = CanonicalReportPathString((events / "20240101_221530_1_17.astrometry.png").string());
    const std::string doc = CanonicalReportPathString((events / "20240101_221530_1_17.astrometry.json").string());
    EXPECT_TRUE(fs::exists(png));
    EXPECT_TRUE(fs::exists(doc));
    EXPECT_EQ(NightColumn(night, "report_path"), doc);
    EXPECT_EQ(NightColumn(night, "report_status"), "generated");
    EXPECT_EQ(NightColumn(night, "state"), "Pending");
    EXPECT_EQ(promoted.status.report_status, "generated");
    EXPECT_EQ(Reasons(log), (std::vector<std::string>{"candidate_pending", "report_generated"}));
    const int32_t pending = promoted.status.pending_calibration_id;

    // The next night activates the promoted calibration and collects on it.
    impl->Tick(kSecondNight);
    const CameraState second = Runtime(*impl, 1);
    ASSERT_EQ(second.status.state, "Collecting");
    ASSERT_EQ(second.snapshot.calibration_id, pending);
    const int32_t secondNight = second.night_id;

    // The operator goes back to the first base: the state row swaps, the
    // store publishes the base again, the open night closes.
    log.Clear();
    std::string error;
    ASSERT_TRUE(impl->RollbackPrevious(1, &error)) << error;
    EXPECT_EQ(Reasons(log), (std::vector<std::string>{"rollback_requested", "rollback_activated"}));
    EXPECT_EQ(Text("SELECT active_calibration_id || ',' || previous_calibration_id || ',' || pending_calibration_id "
                   "FROM camera_calibration_state WHERE camera_id = 1"),
              std::to_string(base.calibration_id) + "," + std::to_string(pending) + ",-1");
    EXPECT_EQ(store.Get(1)->calibration_id, base.calibration_id);
    EXPECT_EQ(NightColumn(secondNight, "state"), "FinalizedNoUpdate");
    EXPECT_EQ(NightColumn(secondNight, "final_reason"), "rollback_requested");

    // The closed night is not opened again; the next one opens on the base.
    impl->Tick(kSecondNight + 60.0);
    EXPECT_EQ(Runtime(*impl, 1).night_id, secondNight);
    impl->Tick(kSecondDay);
    impl->Tick(kThirdNight);
    const CameraState third = Runtime(*impl, 1);
    EXPECT_EQ(third.status.state, "Collecting");
    EXPECT_NE(third.night_id, secondNight);
    EXPECT_EQ(third.snapshot.calibration_id, base.calibration_id);
    EXPECT_EQ(NightColumn(third.night_id, "base_calibration_id"), std::to_string(base.calibration_id));
    EXPECT_EQ(NightColumn(third.night_id, "night_key"), "2024-06-12");
}

}  // namespace
}  // namespace ov::test
