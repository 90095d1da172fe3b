// The plate solver's wire records: solutions and distortion models both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "skyfit/SkyFitSolverPluginCodec.h"

namespace ov {
namespace {

// Checks the conversion between a plate solution with vectors of free length and the plug-in's
// record with fixed arrays, counts and flag values. One test sends a solution there and back, one
// decodes a hand-made record with odd counts and flags, and one encodes into memory filled with a
// pattern. Sequence numbers its values upwards from a chosen start, so that a cut, shifted or
// swapped vector shows in its contents.
std::vector<double> Sequence(std::size_t n, double first)
{
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = first + static_cast<double>(i);
    return v;
}

// The vector lengths cover each case: 40 params and 20 rev_x values are too many for arrays of 32
// and 16, 16 fwd_y values fit exactly, 3 fwd_x values leave room, and rev_y stays empty.
PlateCalibSolution Example()
{
    PlateCalibSolution s;
    s.pointing.ra0_rad = 1.25;
    s.pointing.dec0_rad = -0.5;
    s.pointing.roll_rad = 0.75;
    s.pointing.scale_x = 60.5;
    s.pointing.scale_y = 60.25;
    s.pointing.ref_time_unix = 1.7e9;
    s.pointing.pos_angle_ref_rad = 0.75;
    s.pointing.rotation_from_horiz_rad = 0.1;
    s.pointing.az_center_rad = 2.0;
    s.pointing.alt_center_rad = 0.9;
    s.pointing.hour_angle_ref_rad = 0.3;
    s.pointing.f_scale_px_per_deg = 59.5;
    s.distortion.type = kDistortionPoly3Radial5;
    s.distortion.params = Sequence(40, 100);
    s.distortion.params_fwd_x = Sequence(3, 1);
    s.distortion.params_fwd_y = Sequence(16, 20);
    s.distortion.params_rev_x = Sequence(20, 40);
    s.distortion.equal_aspect = false;
    s.distortion.force_distortion_centre = true;
    s.distortion.asymmetry_corr = true;
    s.rms_px = 0.4;
    s.rms_arcsec = 24.0;
    s.inliers = 57;
    s.total = 80;
    s.converged = true;
    s.mag_lev = 6.5;
    s.vignetting_coeff = 0.002;
    s.mag_lev_stddev = 0.25;
    s.gamma_est = 0.9;
    s.color_term = 0.05;
    s.photom_valid = true;
    return s;
}

TEST(SolverPluginCodec, VectorsAreCutToTheirArraysBothWays)
{
    const PlateCalibSolution s = Example();
    const SfsolveSolution w = SkyFitSolverPluginCodec::ToPlugin(s);
    EXPECT_EQ(w.distortion.param_count, 32);
    EXPECT_EQ(w.distortion.rev_x_count, 16);
    EXPECT_EQ(w.distortion.rev_y_count, 0);
    EXPECT_EQ(w.distortion.fwd_x_count, 3);
    EXPECT_EQ(w.distortion.params_fwd_x[3], 0.0);  // entries beyond a count are zero
    const PlateCalibSolution back = SkyFitSolverPluginCodec::ToInternal(w);
    // The cut keeps the front: of the values 100 to 139, those from 100 to 131 return. A round
    // trip therefore loses data once a vector is longer than its array.
    EXPECT_EQ(back.distortion.params, Sequence(32, 100));
    EXPECT_EQ(back.distortion.params_rev_x, Sequence(16, 40));
    EXPECT_EQ(back.distortion.params_fwd_x, s.distortion.params_fwd_x);
    EXPECT_EQ(back.distortion.params_fwd_y, s.distortion.params_fwd_y);
    EXPECT_TRUE(back.distortion.params_rev_y.empty());
    EXPECT_EQ(back.distortion.type, s.distortion.type);
    EXPECT_FALSE(back.distortion.equal_aspect);
    EXPECT_TRUE(back.distortion.force_distortion_centre);
    EXPECT_TRUE(back.distortion.asymmetry_corr);
    EXPECT_EQ(back.pointing.f_scale_px_per_deg, 59.5);
    EXPECT_EQ(back.pointing.hour_angle_ref_rad, 0.3);
    EXPECT_EQ(back.pointing.ref_time_unix, 1.7e9);
    EXPECT_EQ(back.inliers, 57);
    EXPECT_EQ(back.total, 80);
    EXPECT_TRUE(back.converged);
    EXPECT_EQ(back.color_term, 0.05);
    EXPECT_TRUE(back.photom_valid);
}

TEST(SolverPluginCodec, WireCountsAndBooleans)
{
    SfsolveSolution w;
    std::memset(&w, 0, sizeof(w));
    for (int i = 0; i < 32; ++i)
        w.distortion.params[i] = i;
    struct Case {
        int32_t count;
        std::size_t size;
    };
    // A count from the wire is limited to the array before use: -1 gives an empty vector and 50
    // gives 32 params. The same 50 gives only 16 rev_y values, as that array is shorter.
    for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{5, 5}, Case{32, 32}, Case{50, 32}}) {
        w.distortion.param_count = c.count;
        w.distortion.rev_y_count = c.count;
        const DistortionModel d = SkyFitSolverPluginCodec::ToInternal(w.distortion);
        EXPECT_EQ(d.params.size(), c.size) << c.count;
        EXPECT_EQ(d.params_rev_y.size(), std::min<std::size_t>(c.size, 16)) << c.count;
    }
    // Flags from the wire count as true for values other than 1 as well; a comparison with 1 would
    // turn these three into false.
    w.converged = 2;
    w.photom_valid = 255;
    w.distortion.equal_aspect = 7;
    const PlateCalibSolution s = SkyFitSolverPluginCodec::ToInternal(w);
    EXPECT_TRUE(s.converged);
    EXPECT_TRUE(s.photom_valid);
    EXPECT_TRUE(s.distortion.equal_aspect);
}

TEST(SolverPluginCodec, ReservedBytesAreZero)
{
    // Whatever the memory held before, the host writes reserved bytes as 0.
    alignas(SfsolveSolution) unsigned char raw[sizeof(SfsolveSolution)];
    std::memset(raw, 0xAB, sizeof(raw));
    // The returned value is built directly in raw, so a reserved byte that ToPlugin failed to
    // write would still read 0xAB.
    auto* w = new (raw) SfsolveSolution(SkyFitSolverPluginCodec::ToPlugin(Example()));
    for (unsigned char b : w->reserved0)
        EXPECT_EQ(b, 0);
    for (unsigned char b : w->reserved1)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(w->distortion.reserved0, 0);
    EXPECT_EQ(w->distortion.reserved1, 0);
    EXPECT_EQ(w->distortion.reserved2, 0);
    EXPECT_EQ(w->distortion.reserved3, 0);
    for (unsigned char b : w->distortion.reserved4)
        EXPECT_EQ(b, 0);
    // Reading is lenient about flag values, but writing is strict: true goes out as exactly 1.
    EXPECT_EQ(w->converged, 1);
    EXPECT_EQ(w->photom_valid, 1);
}

}  // namespace
}  // namespace ov
