/*
 * Pins down the root fingerprint of a calibration and the store that uses it to guard
 * replacements. The fingerprint tests start from one fixed example snapshot, change single fields
 * and compare the resulting text or hash, which shows what counts as the same lineage and what
 * makes a snapshot unusable. The store tests use small snapshots with hand-written roots to cover
 * seeding, activation, removal and the lifetime of snapshots that readers still hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <locale>
#include <string>
#include <vector>

#include "skyfit/CalibrationStore.h"

namespace ov {
namespace {

// The snapshot of the documented example: its text and hash are fixed.
CalibrationSnapshot ExampleSnapshot()
{
    // The expected text and hash depend on these exact values. The -0.0 is deliberate: it must be
    // written as plain 0.
    CalibrationSnapshot s;
    s.camera_id = 3;
    s.calibration_id = 12;
    s.image_width = 1920;
    s.image_height = 1080;
    s.solution.pointing.scale_x = 60.5;
    s.solution.pointing.scale_y = 60.25;
    s.solution.distortion.type = kDistortionRadial3;
    s.solution.distortion.params = {0.1, -0.0};
    s.solution.distortion.equal_aspect = true;
    s.solution.converged = true;
    return s;
}

// After the scales come the distortion type and its flags, then each coefficient list as its
// length, a colon and its values. So 2:0.10000000000000001;0; is the compact list, and the four 0:
// entries after it are the empty forward and reverse lists.
const char* const kExampleText =
    "calibration_id:12;width:1920;height:1080;60.5;60.25;1;1;0;0;2:0.10000000000000001;0;0:0:0:0:0;0.001;0;1;0;0;";

TEST(RootCalibrationFingerprint, ReproducesTheWorkedExample)
{
    EXPECT_EQ(RootCalibrationFingerprintText(ExampleSnapshot()), kExampleText);
    // Text and hash are checked separately, so a failure shows whether the format or the hashing
    // changed.
    EXPECT_EQ(BuildRootCalibrationFingerprint(ExampleSnapshot()), "7ab2eaa9d5b68195");
}

// A locale with a decimal comma and digit grouping, as a German one has.
struct CommaNumpunct : std::numpunct<char> {
    // Under this locale a stream would write 60.5 as 60,5 and 1920 as 1.920, and either would
    // change the fingerprint.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(RootCalibrationFingerprint, DoesNotDependOnTheGlobalLocale)
{
    // The locale takes over the new facet and deletes it, so no delete is needed here.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    const std::string text = RootCalibrationFingerprintText(ExampleSnapshot());
    const std::string fingerprint = BuildRootCalibrationFingerprint(ExampleSnapshot());
    // Restored before the checks, so that failure messages and later tests do not run under the
    // comma locale.
    std::locale::global(previous);
    EXPECT_EQ(text, kExampleText);
    EXPECT_EQ(fingerprint, "7ab2eaa9d5b68195");
}

TEST(RootCalibrationFingerprint, FloatFormattingFollowsPrintfG17)
{
    CalibrationSnapshot s = ExampleSnapshot();
    // Seventeen significant digits are enough to tell any two doubles apart. The values cover a
    // small and a large exponent, an integer too long for 17 digits, and 0.5, which must not get
    // trailing zeros.
    s.solution.distortion.params = {1e-5, -2.5e20, 123456789012345678.0, 0.5};
    const std::string text = RootCalibrationFingerprintText(s);
    EXPECT_NE(text.find("4:1.0000000000000001e-05;-2.5e+20;1.2345678901234568e+17;0.5;"), std::string::npos) << text;
}

TEST(RootCalibrationFingerprint, EmptyForUnusableSnapshots)
{
    // Each entry spoils one field of a snapshot that is otherwise usable. The types 6 and -1 lie
    // just outside the valid range of 0 to 5.
    const std::vector<std::function<void(CalibrationSnapshot&)>> breakers = {
        [](auto& s) { s.image_width = 0; },
        [](auto& s) { s.image_height = -1; },
        [](auto& s) { s.camera_id = -1; },
        [](auto& s) { s.calibration_id = -1; },
        [](auto& s) { s.solution.distortion.type = 6; },
        [](auto& s) { s.solution.distortion.type = -1; },
        [](auto& s) { s.solution.pointing.dec0_rad = NAN; },
        [](auto& s) { s.solution.pointing.f_scale_px_per_deg = INFINITY; },
        [](auto& s) { s.solution.pointing.scale_x = 0.0; },
        [](auto& s) { s.solution.pointing.scale_y = NAN; },
        [](auto& s) {
            s.solution.distortion.params_rev_y = {1.0, NAN};
        },
        [](auto& s) { s.solution.gamma_est = NAN; },
        [](auto& s) { s.solution.rms_arcsec = INFINITY; },
        [](auto& s) { s.solution.converged = false; },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        CalibrationSnapshot s = ExampleSnapshot();
        breakers[i](s);
        // Some of these fields, such as camera_id and dec0_rad, do not influence the hash of a
        // usable snapshot, as the next test shows, yet a bad value in them still has to empty the
        // result.
        EXPECT_EQ(BuildRootCalibrationFingerprint(s), "") << "case " << i;
    }
}

TEST(RootCalibrationFingerprint, CoversExactlyTheLineageInvariants)
{
    const std::string base = BuildRootCalibrationFingerprint(ExampleSnapshot());
    // Where the camera points, the reference time and how good the fit was may change from one
    // calibration to its successor without starting a new lineage.
    const std::vector<std::function<void(CalibrationSnapshot&)>> same = {
        [](auto& s) { s.solution.pointing.ra0_rad = 1.0; },
        [](auto& s) { s.solution.pointing.dec0_rad = -0.5; },
        [](auto& s) { s.solution.pointing.roll_rad = 2.0; },
        [](auto& s) { s.solution.pointing.ref_time_unix = 1.7e9; },
        [](auto& s) { s.solution.pointing.f_scale_px_per_deg = 59.6; },
        [](auto& s) { s.solution.rms_px = 0.4; },
        [](auto& s) { s.solution.inliers = 40; },
        [](auto& s) { s.camera_id = 9; },
        [](auto& s) { s.root_fingerprint = "x"; },
        [](auto& s) { s.solution.distortion.params[1] = 0.0; },  // -0.0 and 0.0 alike
    };
    for (std::size_t i = 0; i < same.size(); ++i) {
        CalibrationSnapshot s = ExampleSnapshot();
        same[i](s);
        EXPECT_EQ(BuildRootCalibrationFingerprint(s), base) << "case " << i;
    }
    const std::vector<std::function<void(CalibrationSnapshot&)>> different = {
        [](auto& s) { s.solution.pointing.scale_x = std::nextafter(60.5, 61.0); },
        [](auto& s) { s.solution.distortion.params[0] = 0.2; },
        [](auto& s) { s.solution.distortion.asymmetry_corr = true; },
        [](auto& s) { s.solution.gamma_est = 2.2; },
        [](auto& s) { s.solution.photom_valid = true; },
        [](auto& s) { s.calibration_id = 13; },
        [](auto& s) { s.image_width = 1280; },
    };
    for (std::size_t i = 0; i < different.size(); ++i) {
        CalibrationSnapshot s = ExampleSnapshot();
        different[i](s);
        EXPECT_NE(BuildRootCalibrationFingerprint(s), base) << "case " << i;
    }
}

// The root is set by hand and not computed from the fields, so the store tests depend only on how
// the strings compare.
CalibrationSnapshot Snapshot(int32_t camera, int32_t calibration, const std::string& root)
{
    CalibrationSnapshot s;
    s.camera_id = camera;
    s.calibration_id = calibration;
    s.root_fingerprint = root;
    return s;
}

TEST(CalibrationStore, SeedReplacesAndGetSharesTheSnapshot)
{
    CalibrationStore store;
    EXPECT_EQ(store.Get(1), nullptr);
    store.Seed(Snapshot(1, 10, "a"));
    store.Seed(Snapshot(1, 11, "b"));
    auto first = store.Get(1);
    auto second = store.Get(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->calibration_id, 11);
    EXPECT_EQ(first.get(), second.get());  // shared, not copied
    EXPECT_EQ(store.Get(2), nullptr);
}

TEST(CalibrationStore, ActivateFollowsTheLineage)
{
    CalibrationStore store;
    EXPECT_FALSE(store.Activate(Snapshot(1, 10, "root"), "root"));  // never adds a camera
    EXPECT_EQ(store.Get(1), nullptr);

    store.Seed(Snapshot(1, 10, "root"));
    EXPECT_FALSE(store.Activate(Snapshot(1, 11, "other"), "other"));  // stored one is of another root
    EXPECT_FALSE(store.Activate(Snapshot(1, 11, "other"), "root"));   // new one is of another root
    // A prefix of the stored root is not enough; the whole string must match.
    EXPECT_FALSE(store.Activate(Snapshot(1, 11, "root"), "roo"));
    // None of the refused activations may have touched the stored snapshot.
    EXPECT_EQ(store.Get(1)->calibration_id, 10);
    EXPECT_TRUE(store.Activate(Snapshot(1, 11, "root"), "root"));
    EXPECT_EQ(store.Get(1)->calibration_id, 11);

    // Stored, new and expected roots are all equal here, but empty. An empty fingerprint marks an
    // unusable snapshot, so equality alone must not let it through.
    store.Seed(Snapshot(2, 20, ""));
    EXPECT_FALSE(store.Activate(Snapshot(2, 21, ""), ""));  // empty expectation never matches
    EXPECT_EQ(store.Get(2)->calibration_id, 20);
}

TEST(CalibrationStore, ReadersKeepTheirSnapshotAcrossReplacementAndRemoval)
{
    CalibrationStore store;
    store.Seed(Snapshot(1, 10, "root"));
    auto held = store.Get(1);
    ASSERT_TRUE(store.Activate(Snapshot(1, 11, "root"), "root"));
    EXPECT_EQ(held->calibration_id, 10);
    auto newer = store.Get(1);
    store.Remove(1);
    store.Remove(1);  // nothing left: no effect
    EXPECT_EQ(store.Get(1), nullptr);
    EXPECT_EQ(newer->calibration_id, 11);
    // The test holds the last reference: the store has let go of the snapshot and keeps no hidden
    // copy of the pointer.
    EXPECT_EQ(newer.use_count(), 1);
}

}  // namespace
}  // namespace ov
