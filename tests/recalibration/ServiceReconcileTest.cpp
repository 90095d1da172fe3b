// Bringing a camera's published snapshot and runtime back in line with the
// database after its stored calibration changed.
#include <gtest/gtest.h>

#include "ServiceFixture.h"

namespace {

using namespace ov;
using namespace std::chrono_literals;
using test::ServiceTest;
using Impl = EventRecalibrationService::Impl;

// Tests here start a service, change rows behind its back where the case needs it, and call
// ReconcilePublished directly. What they check is the runtime, the published snapshot and the
// error text.
class ServiceReconcileTest : public ServiceTest {
protected:
    // Points the camera's row at a newly stored calibration; answers its id.
    int32_t Recalibrate(int32_t id)
    {
        CalibrationSnapshot snapshot = test::UsableSnapshot(id);
        // The shifted pointing makes the stored calibration differ from what UsableSnapshot gives
        // for this camera, so a reload has something new to bring in.
        snapshot.solution.pointing.ra0_rad += 0.01;
        const int32_t calibration = StoreCalibration(snapshot);
        // The state row in camera_calibration_state is left alone. Tests can therefore tell values
        // taken from the camera row from values taken from the state row.
        Exec("UPDATE camera SET activeCalibrationId = " + std::to_string(calibration) +
             " WHERE id = " + std::to_string(id));
        return calibration;
    }
};

TEST_F(ServiceReconcileTest, AnUnknownCameraGetsAFreshIdleRuntime)
{
    auto impl = Started({CalibratedCamera(1)});
    const CamCfg cam = CalibratedCamera(7);
    // The service was started without camera 7. Its state row has to be there before reconciling,
    // because a camera without one is refused, as FailuresChangeNothing shows.
    repository.EnsureCalibrationState(7, cam.activeCalibrationId, Loaded(cam).root_fingerprint);
    // Read before the call, so that the token check below proves exactly one token was drawn for
    // the new runtime.
    const uint64_t counter = impl->reservation_state->runtime_token_counter;
    // Prefilled so that the empty text afterwards shows a success clears the caller's string
    // instead of leaving it alone.
    std::string error = "stale";
    ASSERT_TRUE(impl->ReconcilePublished(7, &error, std::nullopt));
    EXPECT_EQ(error, "");
    const auto c = Runtime(*impl, 7);
    EXPECT_EQ(c.status.state, "Idle");
    EXPECT_EQ(c.status.camera_id, 7);
    EXPECT_EQ(c.status.solver_type, "DEFAULT");
    EXPECT_EQ(c.runtime_token, counter + 1);
    // The eligibility record starts at the token of the runtime it belongs to; work is matched
    // against both, so they have to agree from the start.
    EXPECT_EQ(c.eligibility->generation.load(), c.runtime_token);
    EXPECT_EQ(c.service_epoch, impl->reservation_state->service_epoch);
    EXPECT_EQ(c.status.base_calibration_id, cam.activeCalibrationId);
    EXPECT_EQ(c.status.active_calibration_id, cam.activeCalibrationId);
    EXPECT_EQ(c.finished_night_key, "");
    // An idle runtime has no night to collect for, and TryReserve grants nothing while this flag
    // is false.
    EXPECT_FALSE(c.eligible);
    ASSERT_TRUE(store.Get(7));
    EXPECT_EQ(store.Get(7)->calibration_id, cam.activeCalibrationId);
}

TEST_F(ServiceReconcileTest, ACameraDisabledForWantOfABaseBecomesIdle)
{
    auto impl = Started({BareCamera(2)});
    ASSERT_EQ(Runtime(*impl, 2).status.last_reason, "no_base_calibration");
    const uint64_t token = Runtime(*impl, 2).runtime_token;
    const int32_t calibration = Recalibrate(2);
    std::string error;
    ASSERT_TRUE(impl->ReconcilePublished(2, &error, std::nullopt)) << error;
    const auto c = Runtime(*impl, 2);
    EXPECT_EQ(c.status.state, "Idle");
    EXPECT_EQ(c.status.last_reason, "");
    EXPECT_EQ(c.snapshot.calibration_id, calibration);
    EXPECT_GT(c.runtime_token, token) << "a fresh runtime";
    // The two ids come from different rows: the snapshot follows the camera row to the new
    // calibration, while this one repeats the state row, which Recalibrate does not touch.
    EXPECT_EQ(c.status.active_calibration_id, -1) << "taken from the state row as stored";
}

TEST_F(ServiceReconcileTest, InPlaceUpdatesKeepTokenAndCounters)
{
    const CamCfg cam = CalibratedCamera(5);
    // Two open nights for one camera make the start leave it "Disabled" for a reason other than a
    // missing base. Without a key, reconciling must not lift that state.
    Night(cam, "2024-06-08");
    Night(cam, "2024-06-09");
    auto impl = Started({cam, CalibratedCamera(6)});
    ASSERT_EQ(Runtime(*impl, 5).status.last_reason, "multiple_open_nights");

    struct Case {
        const char* what;
        int32_t id;
        std::optional<std::string> key;
        const char* state;
        int32_t night;
        const char* reason;
    };
    // Camera 6 is put into "Pending" on night 41 with some work outstanding.
    Edit(*impl, 6, [](Impl::CameraState& c) {
        c.status.state = "Pending";
        c.status.last_reason = "candidate_pending";
        c.night_id = 41;
        // Nonzero counts, so that a reset to zero during the in-place update would show.
        c.status.processed = 3;
        c.reserved = 1;
        c.eligible = true;
        c.finalize_requested = true;
        c.work_cancelled = true;
    });
    // The cases share one service and run in order: the third starts from what the second left on
    // camera 6, the fourth from what the first left on camera 5. A key that is present, even an
    // empty one, leads to "Idle"; an absent key keeps state, night and reason.
    const std::vector<Case> cases = {
        {"disabled without key stays", 5, std::nullopt, "Disabled", -1, "multiple_open_nights"},
        {"pending without key stays", 6, std::nullopt, "Pending", 41, "candidate_pending"},
        {"pending with a key goes idle", 6, std::string("2024-06-10"), "Idle", -1, ""},
        {"disabled with an empty key goes idle", 5, std::string(), "Idle", -1, ""},
    };
    // Stored before the loop, so both cases of camera 6 have to arrive at this calibration, with
    // and without a key.
    const int32_t newBase = Recalibrate(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = Runtime(*impl, c.id);
        std::string error = "stale";
        ASSERT_TRUE(impl->ReconcilePublished(c.id, &error, c.key)) << error;
        EXPECT_EQ(error, "");
        const auto after = Runtime(*impl, c.id);
        EXPECT_EQ(after.status.state, c.state);
        EXPECT_EQ(after.night_id, c.night);
        EXPECT_EQ(after.status.last_reason, c.reason);
        EXPECT_EQ(after.runtime_token, before.runtime_token);
        // Compares the pointers: the update has to keep the same record, since queued work holds
        // on to it.
        EXPECT_EQ(after.eligibility, before.eligibility);
        EXPECT_EQ(after.reserved, before.reserved);
        EXPECT_EQ(after.status.processed, before.status.processed);
        // Eligibility is withdrawn even where the state is kept: camera 6 enters its first case
        // with the flag true.
        EXPECT_FALSE(after.eligible);
        // A given key replaces the finished night, so "2024-06-10" is stored as it is and an empty
        // key stores an empty text. Without a key the former value stays.
        EXPECT_EQ(after.finished_night_key, c.key.value_or(before.finished_night_key));
        if (c.key) {
            EXPECT_FALSE(after.finalize_requested);
            EXPECT_FALSE(after.work_cancelled);
        } else {
            EXPECT_EQ(after.finalize_requested, before.finalize_requested);
        }
        if (c.id == 6) {
            EXPECT_EQ(after.snapshot.calibration_id, newBase);
            EXPECT_EQ(after.status.base_calibration_id, newBase);
            EXPECT_EQ(store.Get(6)->calibration_id, newBase);
        }
    }
}

TEST_F(ServiceReconcileTest, TheStoreEndsOnTheReloadedSnapshot)
{
    auto impl = Started({CalibratedCamera(3)});
    // A manual calibration: the store holds a snapshot of another root.
    CalibrationSnapshot other = *store.Get(3);
    // Another fingerprint and an id of no stored calibration make the store disagree with the
    // camera row on both counts.
    other.root_fingerprint = "0000000000000000";
    other.calibration_id = 999;
    store.Seed(other);
    const int32_t calibration = Recalibrate(3);
    std::string error;
    ASSERT_TRUE(impl->ReconcilePublished(3, &error, std::nullopt)) << error;
    EXPECT_EQ(store.Get(3)->calibration_id, calibration);
    EXPECT_NE(store.Get(3)->root_fingerprint, "0000000000000000");

    // An activation that throws: the snapshot is seeded all the same.
    impl->dependencies.activate = [](CalibrationStore&, CalibrationSnapshot) -> bool {
        // The exception must stay inside ReconcilePublished, which still answers true below.
        throw std::runtime_error("boom");
    };
    // The foreign snapshot goes back in first. The earlier call already left the right one in the
    // store, so the check would otherwise pass without any seeding.
    store.Seed(other);
    ASSERT_TRUE(impl->ReconcilePublished(3, nullptr, std::nullopt));
    EXPECT_EQ(store.Get(3)->calibration_id, calibration);
}

TEST_F(ServiceReconcileTest, ARowWithoutSizeTakesTheSnapshotsSize)
{
    // The camera table keeps no frame size: every row is without one.
    auto impl = Started({CalibratedCamera(4)});
    // Guards the premise: if rows came with a size, the checks below would not show where the
    // numbers came from.
    ASSERT_EQ(repository.LoadCamera(4)->width, 0);
    ASSERT_TRUE(impl->ReconcilePublished(4, nullptr, std::nullopt));
    EXPECT_EQ(Runtime(*impl, 4).config.width, 1920);
    EXPECT_EQ(Runtime(*impl, 4).config.height, 1080);
}

TEST_F(ServiceReconcileTest, FailuresChangeNothing)
{
    auto impl = Started({CalibratedCamera(1), BareCamera(2)});
    const auto published = store.Get(1);
    const auto before = Runtime(*impl, 1);
    struct Case {
        const char* what;
        int32_t id;
        std::function<void()> prepare;
        std::string error;
    };
    // The cases build on one database. The second and third spoil the active id in turn, and the
    // fourth has to repair it before removing the state row.
    const std::vector<Case> cases = {
        {"no camera row", 9, [] {}, "camera_not_found"},
        {"no active calibration", 1, [&] { Exec("UPDATE camera SET activeCalibrationId = -1 WHERE id = 1"); },
         "no active formal calibration"},
        {"calibration missing", 1, [&] { Exec("UPDATE camera SET activeCalibrationId = 888 WHERE id = 1"); },
         "calibration_not_found"},
        {"no state row", 1,
         [&] {
             // Puts the good id back, so that the missing state row is the sole cause of this
             // failure.
             Exec("UPDATE camera SET activeCalibrationId = " + std::to_string(before.snapshot.calibration_id) +
                  " WHERE id = 1");
             // This failure leaves the error text empty, so a caller has to go by the returned
             // false.
             Exec("DELETE FROM camera_calibration_state WHERE camera_id = 1");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        std::string error = "stale";
        // A key is passed along to show that a failed call does not record it as the finished
        // night.
        EXPECT_FALSE(impl->ReconcilePublished(c.id, &error, std::string("2024-06-10")));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(impl->ReconcilePublished(c.id, nullptr, std::nullopt));
        EXPECT_EQ(store.Get(1), published);
        const auto after = Runtime(*impl, 1);
        EXPECT_EQ(after.runtime_token, before.runtime_token);
        EXPECT_EQ(after.status.state, before.status.state);
        EXPECT_EQ(after.finished_night_key, "");
        // A camera without a row must not gain a runtime from the attempt.
        EXPECT_FALSE(Holds(*impl, 9));
    }
}

}  // namespace
