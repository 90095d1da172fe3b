// Starting the recalibration service over a real database file, the
// calibration store and the test plate solver loaded by the plug-in manager.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "ServiceFixture.h"

namespace {

using namespace ov;
using namespace std::chrono_literals;
using test::ServiceTest;
using Impl = EventRecalibrationService::Impl;

// NaN compares unequal to everything, itself included, so the tests use it to show that a
// comparison or a range check deals with a value that no ordinary == or < would catch.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each test builds cameras through the fixture, runs Start on an Impl and reads the outcome from
// its runtime state, the repository and the store. The two helpers here only shorten steps that
// several cases share.
class ServiceStartTest : public ServiceTest {
protected:
    // Marks the night finalizing, ended `secondsAgo` before the fake wall clock.
    void Finalize(const CameraAutoCalibrationNight& night, double secondsAgo)
    {
        // ASSERT_EQ returns from this helper alone, so after a failure the calling test carries on
        // and its later checks on that night fail as well.
        ASSERT_EQ(repository.MarkNightFinalizingDetailed(night.id, clocks.wall.load() - secondsAgo, 0).status,
                  RepositoryStatus::Ok);
    }

    std::string StartError(Impl& impl)
    {
        // The text is filled in beforehand so that a Start which fails without writing its reason
        // returns "stale" and cannot match an expected message.
        std::string error = "stale";
        EXPECT_FALSE(impl.Start(&error));
        return error;
    }
};

TEST_F(ServiceStartTest, EachCameraIsDecidedFromDatabaseAndStore)
{
    // Cameras are added in id order from 1 without gaps, so camera n sits at index n - 1. The
    // check loop below looks up cams[e.id - 1] and breaks if one is inserted out of order.
    std::vector<CamCfg> cams;
    cams.push_back(CalibratedCamera(1));  // no night: "Idle", store seeded
    cams.push_back(BareCamera(2));        // no calibration
    CamCfg missing = BareCamera(3);       // names a calibration that does not exist
    missing.activeCalibrationId = 777;
    Exec("UPDATE camera SET activeCalibrationId = 777 WHERE id = 3");
    cams.push_back(missing);
    // A snapshot with id 55 is already published for camera 3 before Start. Its base cannot be
    // loaded, so the test can see later whether the published one survives.
    CalibrationSnapshot foreign = test::UsableSnapshot(3);
    foreign.calibration_id = 55;
    store.Seed(foreign);

    cams.push_back(CalibratedCamera(4));  // "Collecting" with counters
    const auto collecting = Night(cams.back(), "2024-06-09");
    // The counters and the selected id all differ (7, 4, 3, 2, 11), so a value restored into the
    // wrong status field shows up in the checks on camera 4.
    Exec(
        "UPDATE camera_auto_calibration_night SET processed_count = 7, qualified_count = 4, rejected_count = 3, "
        "queue_drop_count = 2, selected_candidate_id = 11, final_reason = 'r4', report_status = 'generated' "
        "WHERE id = " +
        std::to_string(collecting.id));
    cams.push_back(CalibratedCamera(5));  // "Pending"
    const auto pending = Night(cams.back(), "2024-06-08");
    Exec("UPDATE camera_auto_calibration_night SET state = 'Pending', final_reason = 'candidate_pending' WHERE id = " +
         std::to_string(pending.id));
    cams.push_back(CalibratedCamera(6));  // two open nights
    Night(cams.back(), "2024-06-08");
    Night(cams.back(), "2024-06-09");
    cams.push_back(CalibratedCamera(7));  // a night on another base
    const CalibrationSnapshot base7 = Loaded(cams.back());
    repository.EnsureCalibrationState(7, base7.calibration_id, base7.root_fingerprint);
    // The night names base id + 100 but carries the right fingerprint, so the calibration id alone
    // causes the mismatch. Camera 8 does the reverse: right id, other fingerprint.
    repository.GetOrCreateNight(7, "2024-06-09", base7.calibration_id + 100, base7.root_fingerprint, "DEFAULT", 2, 1.0);
    cams.push_back(CalibratedCamera(8));  // a night of another root
    const CalibrationSnapshot base8 = Loaded(cams.back());
    repository.EnsureCalibrationState(8, base8.calibration_id, base8.root_fingerprint);
    repository.GetOrCreateNight(8, "2024-06-09", base8.calibration_id, "ffffffffffffffff", "DEFAULT", 2, 1.0);
    cams.push_back(CalibratedCamera(9));  // finalizing, ended 2 s ago
    const auto finalizing9 = Night(cams.back());
    // Ended 2 s ago with 3 s expected to remain, so the checks below rest on a grace period of 5
    // s. The 10 s of camera 10 lie beyond it.
    Finalize(finalizing9, 2.0);
    cams.push_back(CalibratedCamera(10));  // finalizing, ended 10 s ago
    Finalize(Night(cams.back()), 10.0);
    cams.push_back(CalibratedCamera(11));  // finalizing without an end
    const auto unended = Night(cams.back());
    Exec("UPDATE camera_auto_calibration_night SET state = 'Finalizing', ended_at = 0 WHERE id = " +
         std::to_string(unended.id));
    // The configured size is 0 x 0, while the loop below expects 1920 x 1080 in the runtime
    // config, so the size must have been filled in during Start.
    cams.push_back(CalibratedCamera(12, 0, 0));  // takes the snapshot's size

    // The worker finalizes the resumed finalizing nights; it is held after
    // its selection until the start-up state has been checked.
    std::mutex holdMutex;
    std::condition_variable holdCv;
    // Guarded by holdMutex. Once false it stays false, so a worker reaching the hook after the
    // release passes straight through, and the second finalization is not held again.
    bool held = true;
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            held = false;
        }
        holdCv.notify_all();
    };
    EventRecalibrationServiceDependencies d = clocks.Dependencies();
    // The hook captures locals of this test by reference. They are declared before impl and
    // therefore outlive it, which the worker thread needs for as long as it may call the hook.
    d.after_selection_hook = [&] {
        std::unique_lock<std::mutex> lock(holdMutex);
        holdCv.wait(lock, [&] { return !held; });
    };
    auto impl = std::make_unique<Impl>(repository, store, station, cams, solverPlugin.Entry(), "{}", std::move(d));
    // Opens the hold even when an ASSERT leaves the test early. It has to be declared after impl:
    // locals are destroyed in reverse order, so the worker is let go before impl is torn down.
    // Releasing twice is harmless, as it only sets the flag to false again.
    struct Releaser {
        std::function<void()> release;
        ~Releaser() { release(); }
    } releaser{release};
    std::string error = "stale";
    ASSERT_TRUE(impl->Start(&error)) << error;
    EXPECT_EQ(error, "");

    struct Expect {
        int32_t id;
        const char* state;
        const char* reason;
        bool hasBase;
    };
    // hasBase is separate from the state: cameras 6, 7, 8 and 11 are disabled because of their
    // nights and still keep their loaded base, while 2 and 3 have no base at all.
    for (const Expect& e : std::vector<Expect>{{1, "Idle", "", true},
                                               {2, "Disabled", "no_base_calibration", false},
                                               {3, "Disabled", "calibration_not_found", false},
                                               {4, "Collecting", "r4", true},
                                               {5, "Pending", "candidate_pending", true},
                                               {6, "Disabled", "multiple_open_nights", true},
                                               {7, "Disabled", "open_night_lineage_mismatch", true},
                                               {8, "Disabled", "open_night_lineage_mismatch", true},
                                               {9, "Finalizing", "", true},
                                               {10, "Finalizing", "", true},
                                               {11, "Disabled", "recovery_failed", true},
                                               {12, "Idle", "", true}}) {
        SCOPED_TRACE(e.id);
        const Impl::CameraState c = Runtime(*impl, e.id);
        EXPECT_EQ(c.status.state, e.state);
        EXPECT_EQ(c.status.last_reason, e.reason);
        EXPECT_EQ(c.status.camera_id, e.id);
        EXPECT_EQ(c.status.solver_type, "DEFAULT");
        // Holds for the "Collecting" camera 4 too: a resumed night does not by itself make a
        // camera eligible.
        EXPECT_FALSE(c.eligible);
        EXPECT_EQ(c.service_epoch, 1u);
        EXPECT_EQ(c.eligibility->generation.load(), c.runtime_token);
        // One sum stands for four counters; with none of them negative, zero means that each is
        // zero.
        EXPECT_EQ(c.reserved + c.queued + c.in_flight + c.unflushed_drops, 0);
        const auto stateRow = repository.LoadCalibrationState(e.id);
        // The row is dereferenced next, so a missing one has to end the test here. It exists even
        // for cameras 2 and 3, with -1 as the active calibration.
        ASSERT_TRUE(stateRow) << "every camera has a calibration state row";
        EXPECT_EQ(c.status.active_calibration_id, stateRow->active_calibration_id);
        EXPECT_EQ(c.status.pending_calibration_id, -1);
        if (e.hasBase) {
            const CalibrationSnapshot loaded = Loaded(cams[static_cast<size_t>(e.id - 1)]);
            EXPECT_EQ(c.snapshot.calibration_id, loaded.calibration_id);
            EXPECT_EQ(stateRow->active_calibration_id, loaded.calibration_id);
            ASSERT_TRUE(store.Get(e.id));
            EXPECT_EQ(store.Get(e.id)->calibration_id, loaded.calibration_id) << "the store publishes the base";
            EXPECT_EQ(c.config.width, 1920);
            EXPECT_EQ(c.config.height, 1080);
        } else {
            EXPECT_EQ(c.status.base_calibration_id, -1);
            EXPECT_EQ(stateRow->active_calibration_id, -1);
        }
    }
    // Tokens are unique and taken from the counter.
    std::set<uint64_t> tokens;
    // A token handed out twice would leave the set with fewer than 12 entries. The set is sorted,
    // so its last element is the highest token, which must be where the counter stands.
    for (int32_t id = 1; id <= 12; ++id)
        tokens.insert(Runtime(*impl, id).runtime_token);
    EXPECT_EQ(tokens.size(), 12u);
    EXPECT_EQ(*tokens.rbegin(), impl->reservation_state->runtime_token_counter);
    EXPECT_FALSE(store.Get(2));
    EXPECT_EQ(store.Get(3)->calibration_id, 55) << "a published snapshot stays when the base cannot load";

    const Impl::CameraState c4 = Runtime(*impl, 4);
    EXPECT_EQ(c4.night_id, collecting.id);
    EXPECT_EQ(c4.status.night_key, "2024-06-09");
    EXPECT_EQ(c4.status.processed, 7);
    EXPECT_EQ(c4.status.qualified, 4);
    EXPECT_EQ(c4.status.rejected, 3);
    EXPECT_EQ(c4.status.dropped, 2);
    EXPECT_EQ(c4.status.queued, 0);
    EXPECT_EQ(c4.status.selected_candidate_id, 11);
    EXPECT_EQ(c4.status.report_status, "generated");
    EXPECT_EQ(c4.status.base_calibration_id, collecting.base_calibration_id);
    EXPECT_FALSE(c4.finalize_requested);
    EXPECT_EQ(Runtime(*impl, 5).night_id, pending.id);
    // With two open nights neither is picked; the camera keeps -1 instead of resuming the older or
    // the newer one.
    EXPECT_EQ(Runtime(*impl, 6).night_id, -1);

    // The deadlines below are compared exactly, which works only while the fake clocks have not
    // moved since Start read them.
    const auto steady = clocks.Steady();
    const Impl::CameraState c9 = Runtime(*impl, 9);
    EXPECT_EQ(c9.night_id, finalizing9.id);
    EXPECT_EQ(c9.finalization_started_at, clocks.wall.load() - 2.0);
    EXPECT_EQ(c9.grace_deadline, steady + 3s) << "3 s of grace are left";
    EXPECT_FALSE(c9.work_cancelled);
    const Impl::CameraState c10 = Runtime(*impl, 10);
    // The deadline is cut off at the present: 10 s have passed against a grace of 5 s, yet it
    // equals the current steady time and does not lie 5 s in the past.
    EXPECT_EQ(c10.grace_deadline, steady) << "the grace period is over";
    EXPECT_TRUE(c10.work_cancelled);
    EXPECT_FALSE(Runtime(*impl, 11).finalize_requested);
    // Both finalizations were requested of the worker, which runs them.
    release();
    // Polls in real time, with 10000 rounds of 1 ms giving the worker at least 10 s. Both the
    // request flag and the state must have changed, so a finalization that has only been picked up
    // does not count as finished.
    const auto finalized = [&](int32_t id) {
        for (int i = 0; i < 10000; ++i) {
            const Impl::CameraState c = Runtime(*impl, id);
            if (!c.finalize_requested && c.status.state != "Finalizing")
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    EXPECT_TRUE(finalized(9));
    EXPECT_TRUE(finalized(10));

    // A second start changes nothing.
    const uint64_t token1 = Runtime(*impl, 1).runtime_token;
    // Calling Start on a running service succeeds but does no work: the epoch stays 1 and camera 1
    // keeps its token, so nothing holding that token is invalidated.
    EXPECT_TRUE(impl->Start(&error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(impl->reservation_state->service_epoch, 1u);
    EXPECT_EQ(Runtime(*impl, 1).runtime_token, token1);
    impl->Stop(0ms);
    // Stopping is final for this object. A later Start is refused, unlike one after a failed
    // Start, which may be tried again.
    EXPECT_EQ(StartError(*impl), "service_stopped");
}

// Dropping the table makes the lookup of open nights fail. The failure is confined to the camera,
// which ends up disabled, while Start itself still returns true.
TEST_F(ServiceStartTest, AFailingNightQueryDisablesTheCamera)
{
    const CamCfg cam = CalibratedCamera(1);
    Exec("DROP TABLE camera_auto_calibration_night");
    auto impl = MakeImpl({cam});
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    EXPECT_EQ(Runtime(*impl, 1).status.state, "Disabled");
    EXPECT_EQ(Runtime(*impl, 1).status.last_reason, "recovery_failed");
}

TEST_F(ServiceStartTest, APublishedSnapshotDifferingInAnyMemberIsAMismatch)
{
    using Change = std::function<void(CalibrationSnapshot&)>;
    // The first entry changes nothing and is the control: it shows that publishing a snapshot
    // beforehand is accepted, so the other cameras are disabled by their one altered member.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"identical", [](CalibrationSnapshot&) {}},
        {"calibration id", [](CalibrationSnapshot& s) { s.calibration_id += 1; }},
        {"width", [](CalibrationSnapshot& s) { s.image_width = 1280; }},
        {"root fingerprint", [](CalibrationSnapshot& s) { s.root_fingerprint[0] ^= 1; }},
        {"converged", [](CalibrationSnapshot& s) { s.solution.converged = !s.solution.converged; }},
        {"ra0",
         [](CalibrationSnapshot& s) {
             // Moves the value by the smallest step a double allows, so a comparison with even a
             // tiny tolerance would miss it.
             s.solution.pointing.ra0_rad = std::nextafter(s.solution.pointing.ra0_rad, 9.0);
         }},
        {"one rev_y coefficient",
         [](CalibrationSnapshot& s) {
             // back() on an empty vector is undefined, so in that case an element is added and the
             // lengths differ instead.
             if (s.solution.distortion.params_rev_y.empty())
                 s.solution.distortion.params_rev_y.push_back(0.0);
             else
                 s.solution.distortion.params_rev_y.back() += 1e-12;
         }},
        {"NaN mag_lev", [](CalibrationSnapshot& s) { s.solution.mag_lev = kNaN; }},
    };
    std::vector<CamCfg> cams;
    for (size_t i = 0; i < changes.size(); ++i) {
        cams.push_back(CalibratedCamera(static_cast<int32_t>(i + 1)));
        // The database keeps the original calibration; only the loaded copy is altered and seeded
        // into the store, before Start compares the two.
        CalibrationSnapshot published = Loaded(cams.back());
        changes[i].second(published);
        store.Seed(published);
    }
    auto impl = MakeImpl(cams);
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i].first);
        const auto c = Runtime(*impl, static_cast<int32_t>(i + 1));
        EXPECT_EQ(c.status.state, i == 0 ? "Idle" : "Disabled");
        EXPECT_EQ(c.status.last_reason, i == 0 ? "" : "calibration_store_mismatch");
        if (i > 0) {
            // Cameras disabled for lacking a calibration do get a state row, but here the mismatch
            // is found before one is written, and the runtime keeps a snapshot id of -1.
            EXPECT_FALSE(repository.LoadCalibrationState(static_cast<int32_t>(i + 1)))
                << "the state row is not touched";
            EXPECT_EQ(c.snapshot.calibration_id, -1);
        }
    }
}

TEST_F(ServiceStartTest, SolutionComparisonsAreExact)
{
    const PlateCalibSolution a = test::UsableSolution();
    PlateCalibSolution b = a;
    EXPECT_TRUE(service_detail::CompleteSolutionEqual(a, b));
    // These three changes separate the two comparisons: the complete one must notice them, the one
    // for fixed fields must ignore them.
    b.pointing.ra0_rad += 0.1;
    b.pointing.ref_time_unix += 10.0;
    b.rms_px += 1.0;
    EXPECT_FALSE(service_detail::CompleteSolutionEqual(a, b));
    EXPECT_TRUE(service_detail::FixedFieldsEqual(a, b)) << "pointing, time and fit statistics are not fixed";
    b = a;
    b.pointing.scale_x = -0.0;
    PlateCalibSolution c = a;
    c.pointing.scale_x = 0.0;
    EXPECT_TRUE(service_detail::FixedFieldsEqual(b, c)) << "0.0 equals -0.0";
    PlateCalibSolution n = a;
    n.gamma_est = kNaN;
    // The same object is passed twice, so the result shows that members are compared by value,
    // with no shortcut for identical addresses or bytes.
    EXPECT_FALSE(service_detail::CompleteSolutionEqual(n, n));
    EXPECT_FALSE(service_detail::FixedFieldsEqual(n, n));
    n = a;
    // A NaN in a field that FixedFieldsEqual leaves out must not disturb it, whereas gamma_est
    // above is one it does compare.
    n.pointing.hour_angle_ref_rad = kNaN;
    EXPECT_FALSE(service_detail::CompleteSolutionEqual(n, n));
    EXPECT_TRUE(service_detail::FixedFieldsEqual(n, n));
    c = a;
    // The shorter vector {1.0} is a prefix of {1.0, 2.0}, so a loop over the common length alone
    // would call them equal.
    c.distortion.params = {1.0, 2.0};
    b = a;
    b.distortion.params = {1.0};
    EXPECT_FALSE(service_detail::FixedFieldsEqual(b, c)) << "vectors of other lengths";
    c = a;
    // Flipping the flag, not setting it, makes the two differ whatever value the fixture's
    // solution has.
    c.photom_valid = !a.photom_valid;
    EXPECT_FALSE(service_detail::FixedFieldsEqual(a, c));
}

TEST_F(ServiceStartTest, SettingsAreNormalisedWithACapacityOfAtMost64)
{
    // Each case is used twice: directly on the normalising function, then through the
    // configuration of a camera given to Start. This way a Start that skipped the normalisation
    // would fail as well.
    struct Case {
        const char* what;
        std::function<void(EventRecalibrationConfig&)> set;
        std::function<bool(const EventRecalibrationConfig&)> holds;
    };
    // Out-of-range values are not all treated alike. A capacity of 500 is cut to 64 and a majority
    // of 3.0 to 1.0, but a majority of 0 becomes 0.6, and so does a NaN inlier ratio. A final
    // radius of 30 is lowered to the initial one, 12.
    const std::vector<Case> cases = {
        {"capacity 0", [](auto& s) { s.queue_capacity = 0; }, [](const auto& s) { return s.queue_capacity == 1; }},
        {"capacity 500", [](auto& s) { s.queue_capacity = 500; }, [](const auto& s) { return s.queue_capacity == 64; }},
        {"capacity 64", [](auto& s) { s.queue_capacity = 64; }, [](const auto& s) { return s.queue_capacity == 64; }},
        {"final radius above initial", [](auto& s) { s.final_radius_px = 30.0; },
         [](const auto& s) { return s.final_radius_px == s.initial_radius_px && s.initial_radius_px == 12.0; }},
        {"cluster majority 0", [](auto& s) { s.cluster_majority = 0.0; },
         [](const auto& s) { return s.cluster_majority == 0.6; }},
        {"cluster majority 3", [](auto& s) { s.cluster_majority = 3.0; },
         [](const auto& s) { return s.cluster_majority == 1.0; }},
        {"inlier ratio NaN", [](auto& s) { s.min_inlier_ratio = kNaN; },
         [](const auto& s) { return s.min_inlier_ratio == 0.6; }},
        {"grid cells 12", [](auto& s) { s.min_grid_cells = 12; }, [](const auto& s) { return s.min_grid_cells == 9; }},
        {"candidates 1", [](auto& s) { s.min_candidates = 1; }, [](const auto& s) { return s.min_candidates == 3; }},
        {"enabled kept", [](auto& s) { s.enabled = true; }, [](const auto& s) { return s.enabled; }},
    };
    std::vector<CamCfg> cams;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EventRecalibrationConfig settings;
        cases[i].set(settings);
        NormalizeServiceRecalibrationConfig(settings);
        EXPECT_TRUE(cases[i].holds(settings));
        CamCfg cam;
        cam.id = static_cast<int32_t>(i + 1);
        cam.width = 1920;
        cam.height = 1080;
        // The raw, unnormalised value goes into the camera, so what the runtime holds after Start
        // was corrected there.
        cases[i].set(cam.autoRecalibration);
        cams.push_back(cam);  // its row is written by Start
    }
    auto impl = MakeImpl(cams);
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(cases[i].holds(Runtime(*impl, static_cast<int32_t>(i + 1)).config.autoRecalibration));
    }
}

TEST_F(ServiceStartTest, ANegativeCameraIdFailsStartWhole)
{
    CamCfg bad;
    bad.id = -3;
    // The valid camera comes first, so an implementation that registered cameras one by one would
    // leave camera 1 behind when it reached -3.
    auto impl = MakeImpl({CalibratedCamera(1), bad});
    EXPECT_EQ(StartError(*impl), "camera_id must be non-negative");
    EXPECT_TRUE(impl->reservation_state->cameras.empty());
    EXPECT_FALSE(impl->reservation_state->running);
    // The epoch counts only successful starts; together with the null solver and the thread that
    // is not joinable it shows that the failed attempt left no trace in the service.
    EXPECT_EQ(impl->reservation_state->service_epoch, 0u);
    EXPECT_FALSE(impl->solver);
    EXPECT_FALSE(impl->worker.joinable());
    // Start may be tried again; it fails the same way.
    EXPECT_EQ(StartError(*impl), "camera_id must be non-negative");
}

TEST_F(ServiceStartTest, DuplicateIdsKeepTheFirstRuntime)
{
    CamCfg first = CalibratedCamera(4);
    CamCfg second = first;
    // The name is the only difference between the two, so reading "cam4" back proves which entry
    // was kept.
    second.name = "second";
    auto impl = MakeImpl({first, second});
    std::string error;
    ASSERT_TRUE(impl->Start(&error)) << error;
    EXPECT_EQ(impl->reservation_state->cameras.size(), 1u);
    EXPECT_EQ(Runtime(*impl, 4).config.name, "cam4");
    // The skipped duplicate draws no token either.
    EXPECT_EQ(impl->reservation_state->runtime_token_counter, 1u);
}

TEST_F(ServiceStartTest, AnEmptyCameraListStillStarts)
{
    auto impl = MakeImpl({});
    std::string error = "stale";
    ASSERT_TRUE(impl->Start(&error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(impl->reservation_state->running);
    EXPECT_EQ(impl->reservation_state->service_epoch, 1u);
    // The worker and the solver are set up even with no camera to serve, so Stop has a real thread
    // to join.
    EXPECT_TRUE(impl->worker.joinable());
    EXPECT_TRUE(impl->solver);
    // The 5000 ms are an upper limit for the work in progress, of which there is none here.
    impl->Stop(5000ms);
    EXPECT_FALSE(impl->worker.joinable());
}

TEST_F(ServiceStartTest, TheSolverRefusingFailsStartBeforeAnyCamera)
{
    // Declared outside the loop so that the plug-in stays loaded longer than each impl that uses
    // it.
    test::SolverPlugin noContext("noctx");
    struct Case {
        const char* what;
        const test::SolverPlugin* plugin;
        std::string options;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"no context", &noContext, "{}", "SkyFit solver context creation failed"},
             {"configuration refused", &solverPlugin, R"({"fault":"reject"})", "configuration refused"},
         }) {
        SCOPED_TRACE(c.what);
        CamCfg cam;
        // This camera is not stored beforehand. Start writes rows for such cameras when it
        // succeeds, so finding none for id 6 afterwards shows that the solver is set up before any
        // camera is handled.
        cam.id = 6;
        auto impl = MakeImpl({cam}, c.options, c.plugin);
        EXPECT_EQ(StartError(*impl), c.error);
        EXPECT_FALSE(impl->solver);
        EXPECT_TRUE(impl->reservation_state->cameras.empty());
        EXPECT_FALSE(impl->worker.joinable());
        EXPECT_FALSE(repository.LoadCamera(6)) << "no camera was touched";
    }
}

}  // namespace
