// End-of-night finalization over a real database file: a night closed by
// the night cycle, qualified candidate rows stored through the repository,
// and each way the finalization can end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "NightFixture.h"
#include "recalibration/CandidatePayloads.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov::test {
namespace {

using Strings = std::vector<std::string>;

// Runs the finalization directly on a night that is ready for it. A test stores candidate rows,
// may set afterSelection to interfere between the selection and the writes that follow, calls
// Finalize, and then compares the camera's runtime state, the night's row and the logged reasons,
// which can differ when a write fails.
class FinalizationTest : public NightTest {
protected:
    // A started service whose one camera closed its first night and waits
    // for finalization; the worker is parked, so the test runs it.
    void SetUp() override { Prepare(1); }

    // The same over a camera of its own.
    void Prepare(int32_t camera_id)
    {
        // The old service goes before its replacement is built, and any block on writes set by an
        // earlier case is lifted first, because starting and ticking the new one has to store a
        // night.
        impl.reset();
        AllowWrites();
        id = camera_id;
        const CamCfg cam = EnabledCamera(id);
        EventRecalibrationServiceDependencies deps = clocks.Dependencies();
        // The hook looks at afterSelection when it is called, so a test can set, change or clear
        // it after the service has been built.
        deps.after_selection_hook = [this] {
            if (afterSelection)
                afterSelection();
        };
        impl = std::make_unique<Impl>(repository, store, station, std::vector<CamCfg>{cam}, solverPlugin.Entry(), "{}",
                                      std::move(deps));
        std::string error;
        ASSERT_TRUE(impl->Start(&error)) << error;
        ParkWorker(*impl);
        // The first tick opens the night and the second closes it, which leaves the camera in
        // Finalizing. Both are needed before night and base can be read below.
        impl->Tick(kFirstNight);
        impl->Tick(kFirstDay);
        const CameraState camera = Runtime(*impl, id);
        ASSERT_EQ(camera.status.state, "Finalizing");
        night = camera.night_id;
        base = camera.snapshot;
    }

    void TearDown() override
    {
        // Lifts any block a test left, so the service is torn down with the database accepting
        // writes again.
        AllowWrites();
        impl.reset();
    }

    // Stores one qualified candidate of the night whose solution is the
    // base's own; answers its id.
    int32_t StoreQualified(int32_t event_id, double event_time)
    {
        // The image path is just a name, as no image is written here.
        const EventRecalibrationTask task =
            EventTask(id, event_id, event_time, (dir / ("event" + std::to_string(event_id) + ".png")).string());
        EventRecalibrationProcessResult result = QualifiedFromBase(base, event_time, 0.4);
        EventRecalibrationCandidateResult& c = result.candidate;
        // Observation i, star 100 + i, match, residual and validation flag are added together, so
        // the five lists stay equally long and in the same order. The last two residual figures
        // repeat those of the match.
        for (int32_t i = 1; i <= 4; ++i) {
            ImageStarObs o;
            o.id = i;
            o.x = o.raw_x = 100.0 * i;
            o.y = o.raw_y = 80.0 * i;
            o.flux = 1000.0;
            o.peak = 50.0;
            o.fwhm = 2.5;
            o.snr = 30.0;
            o.manual = false;
            c.observations.push_back(o);
            CatalogStar s;
            s.id = 100 + i;
            s.name = "HR " + std::to_string(s.id);
            s.ra_rad = 0.1 * i;
            s.dec_rad = 0.2;
            s.vmag = 3.0f;
            s.bv = 0.5f;
            c.catalog.push_back(s);
            StarMatch m;
            m.obs_id = i;
            m.catalog_id = s.id;
            m.residual_px = 0.3;
            m.residual_arcsec = 40.0;
            c.matches.push_back(m);
            c.residuals.push_back({0.2, 0.2, 0.3, 40.0});
            c.validation_flags.push_back(0);
        }
        return SaveQualifiedRow(task, base, night, result);
    }

    // Three consistent candidates over ten minutes of the night.
    void StoreConsistentNight()
    {
        // Events at 0, 300 and 600 s, with the same solution and the same validation error.
        for (int32_t i = 0; i < 3; ++i)
            StoreQualified(10 + i, kFirstNight + 300.0 * i);
    }

    // Copies the night's first candidate row until the night holds `count`.
    void FillCandidates(int32_t count)
    {
        // One row goes through the repository and serves as the pattern; thousands stored that way
        // would need a full candidate each.
        const int32_t first = StoreQualified(1, kFirstNight);
        std::string columns;
        // Reads the column names from the table, so the copy follows the schema. The id is left
        // out and each copy gets its own.
        db::Connection c(path);
        for (const db::ColumnInfo& column : c.TableInfo("camera_auto_calibration_candidate"))
            if (column.name != "id")
                columns += (columns.empty() ? "" : ", ") + column.name;
        // The counter starts at 2 because the pattern row is the first: for 4096 it yields 2 to
        // 4096, which is 4095 copies.
        c.Exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
               ") INSERT INTO camera_auto_calibration_candidate (" + columns + ") SELECT " + columns +
               " FROM camera_auto_calibration_candidate, n WHERE id = " + std::to_string(first));
        // Unusable solutions keep the selection itself short.
        c.Exec("UPDATE camera_auto_calibration_candidate SET solution_json = '{}'");
    }

    std::string NightColumn(const std::string& column)
    {
        return Text("SELECT " + column + " FROM camera_auto_calibration_night WHERE id = " + std::to_string(night));
    }

    std::unique_ptr<Impl> impl;
    // Empty means that nothing interferes with the finalization.
    std::function<void()> afterSelection;
    int32_t id = 1;
    int32_t night = -1;
    CalibrationSnapshot base;
};

TEST_F(FinalizationTest, ConsistentNightPromotesItsBestCandidate)
{
    StoreConsistentNight();
    LogCapture log;
    impl->Finalize(id);
    const CameraState c = Runtime(*impl, id);
    EXPECT_EQ(c.status.state, "Pending");
    EXPECT_GE(c.status.pending_calibration_id, 0);
    EXPECT_GE(c.status.selected_candidate_id, 0);
    EXPECT_EQ(c.status.last_reason, "");
    // While a promoted calibration is pending, the camera takes no further events.
    EXPECT_FALSE(c.eligible);
    EXPECT_EQ(NightColumn("state"), "Pending");
    EXPECT_EQ(
        Text("SELECT pending_calibration_id FROM camera_calibration_state WHERE camera_id = " + std::to_string(id)),
        std::to_string(c.status.pending_calibration_id));
    // Checked first, because front() on an empty list is undefined. Later reasons are left open
    // here.
    ASSERT_FALSE(Reasons(log).empty());
    EXPECT_EQ(Reasons(log).front(), "candidate_pending");
}

TEST_F(FinalizationTest, NightWithoutCandidatesClosesWithTheSelectionsWord)
{
    LogCapture log;
    impl->Finalize(id);
    const CameraState c = Runtime(*impl, id);
    EXPECT_EQ(c.status.state, "FinalizedNoUpdate");
    // The word of the selection goes unchanged into the runtime state and the night's row, while
    // the log names the outcome of the finalization.
    EXPECT_EQ(c.status.last_reason, "insufficient_candidates");
    EXPECT_EQ(NightColumn("state"), "FinalizedNoUpdate");
    EXPECT_EQ(NightColumn("final_reason"), "insufficient_candidates");
    EXPECT_EQ(NightColumn("ended_at"), "1718078400.0");
    EXPECT_EQ(Reasons(log), Strings{"finalized_without_update"});
}

TEST_F(FinalizationTest, UnreadableSolutionsAreLeftOut)
{
    StoreConsistentNight();
    // One row is not JSON at all, the other is valid JSON without the root fingerprint. Both must
    // be dropped before the selection, which refuses the whole set for a single invalid candidate;
    // the three good ones are still enough.
    const int32_t broken = StoreQualified(20, kFirstNight + 900);
    const int32_t noRoot = StoreQualified(21, kFirstNight + 950);
    Exec("UPDATE camera_auto_calibration_candidate SET solution_json = 'not json' WHERE id = " +
         std::to_string(broken));
    Exec(
        "UPDATE camera_auto_calibration_candidate SET solution_json = json_remove(solution_json, "
        "'$.root_fingerprint') WHERE id = " +
        std::to_string(noRoot));
    impl->Finalize(id);
    const CameraState c = Runtime(*impl, id);
    EXPECT_EQ(c.status.state, "Pending");
    EXPECT_NE(c.status.selected_candidate_id, broken);
    EXPECT_NE(c.status.selected_candidate_id, noRoot);
}

TEST_F(FinalizationTest, CandidateCapDecidesWhetherTheSelectionRuns)
{
    struct Case {
        int32_t count;
        const char* reason;
        Strings logged;
    };
    // The cap is inclusive. With 4096 rows the selection runs, finds no usable solution and says
    // so; one more row closes the night without running it and without a logged reason.
    const Case cases[] = {{4096, "insufficient_candidates", {"finalized_without_update"}},
                          {4097, "candidate_limit_exceeded", {}}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.count);
        // The first case has finalized camera 1's night, so the second needs a camera and a night
        // of its own.
        if (test.count == 4097)
            Prepare(2);
        FillCandidates(test.count);
        ASSERT_EQ(
            Text("SELECT COUNT(*) FROM camera_auto_calibration_candidate WHERE night_id = " + std::to_string(night)),
            std::to_string(test.count));
        LogCapture log;
        impl->Finalize(id);
        const CameraState c = Runtime(*impl, id);
        EXPECT_EQ(c.status.state, "FinalizedNoUpdate");
        EXPECT_EQ(c.status.last_reason, test.reason);
        EXPECT_EQ(NightColumn("final_reason"), test.reason);
        EXPECT_EQ(Reasons(log), test.logged);
    }
}

TEST_F(FinalizationTest, RefusedPromotionClosesTheNightOrStopsTheCamera)
{
    struct Case {
        const char* name;
        std::function<void()> refuse;
        const char* state;
        const char* reason;
        const char* nightState;
        const char* logged;
    };
    // Both changes happen after a candidate has been selected. A row that lost its status closes
    // the night normally. A failed insert leaves the night's row in Finalizing and stops the
    // camera, so the stored and the runtime state differ on purpose.
    const Case cases[] = {
        {"status 3: no longer qualified",
         [this] { Exec("UPDATE camera_auto_calibration_candidate SET status = 'Rejected'"); }, "FinalizedNoUpdate",
         "candidate_not_qualified", "FinalizedNoUpdate", "promotion_rejected"},
        {"status 5: the write fails", [this] { AbortWrites("INSERT", "cameraCalibration"); }, "RecoveryRequired",
         "persistence_failed", "Finalizing", "finalization_persistence_failed"},
    };
    int32_t camera = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The first case uses the camera from SetUp; later ones get a new one, since the previous
        // camera is finished or stopped.
        if (++camera > 1)
            Prepare(camera);
        StoreConsistentNight();
        afterSelection = test.refuse;
        LogCapture log;
        impl->Finalize(id);
        AllowWrites();
        const CameraState c = Runtime(*impl, id);
        EXPECT_EQ(c.status.state, test.state);
        EXPECT_EQ(c.status.last_reason, test.reason);
        EXPECT_EQ(c.status.pending_calibration_id, -1);
        EXPECT_EQ(NightColumn("state"), test.nightState);
        EXPECT_EQ(Reasons(log), Strings{test.logged});
        afterSelection = nullptr;
    }
}

TEST_F(FinalizationTest, FailedCloseStopsTheCamera)
{
    // With no candidates there is nothing to promote, so the blocked write is the closing of the
    // night itself.
    afterSelection = [this] { AbortWrites("UPDATE", "camera_auto_calibration_night"); };
    LogCapture log;
    impl->Finalize(id);
    const CameraState c = Runtime(*impl, id);
    EXPECT_EQ(c.status.state, "RecoveryRequired");
    EXPECT_EQ(c.status.last_reason, "persistence_failed");
    EXPECT_EQ(Reasons(log), Strings{"finalization_persistence_failed"});
}

TEST_F(FinalizationTest, ExceptionClosesTheNightAsPersistenceFailed)
{
    StoreConsistentNight();
    // Thrown inside Finalize, which must catch it. Writes still work here, so the night can be
    // closed, unlike in FailedCloseStopsTheCamera.
    afterSelection = [] { throw std::runtime_error("hook"); };
    LogCapture log;
    impl->Finalize(id);
    const CameraState c = Runtime(*impl, id);
    EXPECT_EQ(c.status.state, "FinalizedNoUpdate");
    EXPECT_EQ(c.status.last_reason, "persistence_failed");
    EXPECT_EQ(NightColumn("final_reason"), "persistence_failed");
    EXPECT_TRUE(Reasons(log).empty());
}

TEST_F(FinalizationTest, ChangeDuringSelectionDiscardsTheResult)
{
    struct Case {
        const char* name;
        std::function<void(CameraState&)> change;
    };
    // Each entry alters one thing the finalization relied on when it started. Any of them has to
    // void the selected result, although three good candidates are stored.
    const Case cases[] = {
        {"token", [](CameraState& c) { ++c.runtime_token; }},
        {"night", [](CameraState& c) { c.night_id += 100; }},
        {"base", [](CameraState& c) { c.snapshot.root_fingerprint += "x"; }},
        {"in flight", [](CameraState& c) { c.in_flight = 1; }},
    };
    StoreConsistentNight();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const CameraState before = Runtime(*impl, id);
        // The hook refers to the loop's own case, so it is cleared below before that case goes out
        // of scope.
        afterSelection = [this, &test] { Edit(*impl, id, test.change); };
        LogCapture log;
        impl->Finalize(id);
        afterSelection = nullptr;
        const CameraState c = Runtime(*impl, id);
        EXPECT_EQ(c.status.state, "Finalizing");
        EXPECT_EQ(c.status.pending_calibration_id, -1);
        EXPECT_EQ(NightColumn("state"), "Finalizing");
        EXPECT_TRUE(Reasons(log).empty());
        // Puts the whole runtime state back. The stored night is still in Finalizing, so the same
        // rows serve the next case.
        Edit(*impl, id, [&](CameraState& camera) { camera = before; });
    }
    // The next run, on a fresh capture, finalizes the night.
    impl->Finalize(id);
    EXPECT_EQ(Runtime(*impl, id).status.state, "Pending");
}

TEST_F(FinalizationTest, CameraNotReadyIsLeftAlone)
{
    StoreConsistentNight();
    // Three kinds of outstanding work and one wrong state; each alone has to keep the finalization
    // from starting.
    for (const auto& change : std::vector<std::function<void(CameraState&)>>{
             [](CameraState& c) { c.queued = 1; }, [](CameraState& c) { c.reserved = 1; },
             [](CameraState& c) { c.in_flight = 1; }, [](CameraState& c) { c.status.state = "Collecting"; }}) {
        const CameraState before = Runtime(*impl, id);
        Edit(*impl, id, change);
        impl->Finalize(id);
        // Looks at the stored row, because the last change alters the runtime state itself.
        EXPECT_EQ(NightColumn("state"), "Finalizing");
        Edit(*impl, id, [&](CameraState& camera) { camera = before; });
    }
    impl->Finalize(7);  // not held
    EXPECT_EQ(Runtime(*impl, id).status.state, "Finalizing");
}

TEST_F(FinalizationTest, StoppedServiceWritesNothing)
{
    StoreConsistentNight();
    afterSelection = [this] {
        // The hook takes the reservation mutex, so Finalize must not hold it while calling the
        // hook, or this would deadlock.
        std::lock_guard<std::mutex> lock(impl->reservation_state->mutex);
        impl->reservation_state->stopping = true;
    };
    impl->Finalize(id);
    // The stop comes after the selection, so a good result is given up and the night remains to be
    // finalized.
    EXPECT_EQ(NightColumn("state"), "Finalizing");
    EXPECT_EQ(Runtime(*impl, id).status.state, "Finalizing");
}

}  // namespace
}  // namespace ov::test
