#include <gtest/gtest.h>

#include <cmath>

#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace {

struct RotationCase {
    double posAngle;
    double roll;
    double expected;
};

TEST(NormalizePointingModel, UnifiesAndWrapsTheRotation)
{
    const RotationCase cases[] = {
        {0.0, 0.5, 0.5},  {0.3, 0.5, 0.3}, {4.0, 0.0, 4.0 - kTwoPi},
        {-kPi, 0.0, kPi}, {0.0, 0.0, 0.0}, {1e-13, -2.0, -2.0},
    };
    for (const auto& c : cases) {
        PlatePointingModel p;
        p.pos_angle_ref_rad = c.posAngle;
        p.roll_rad = c.roll;
        NormalizePointingModel(p, nullptr, 0, 0, nullptr);
        EXPECT_DOUBLE_EQ(p.roll_rad, c.expected) << c.posAngle << " " << c.roll;
        EXPECT_EQ(p.pos_angle_ref_rad, p.roll_rad);
    }
}

TEST(NormalizePointingModel, HugeOrInfiniteRotationDoesNotHang)
{
    PlatePointingModel p;
    p.roll_rad = 1e300;
    NormalizePointingModel(p, nullptr, 0, 0, nullptr);
    EXPECT_GT(p.roll_rad, -kPi);
    EXPECT_LE(p.roll_rad, kPi);
    p.pos_angle_ref_rad = INFINITY;
    NormalizePointingModel(p, nullptr, 0, 0, nullptr);
    EXPECT_TRUE(std::isnan(p.roll_rad));
}

struct ScaleCase {
    double sx, sy, f;
    double ex, ey, ef;
};

TEST(NormalizePointingModel, CompletesTheScales)
{
    const ScaleCase cases[] = {
        {20, 0, 0, 20, 20, 180},  {0, 0, 180, 20, 20, 180},  {0, 0, 0, 0, 0, 0},
        {-1, -2, -3, -1, -2, -3}, {30, 60, 999, 30, 60, 80},  // recomputed from the mean
        {0, 45, 0, 45, 45, 80},
    };
    for (const auto& c : cases) {
        PlatePointingModel p;
        p.scale_x = c.sx;
        p.scale_y = c.sy;
        p.f_scale_px_per_deg = c.f;
        NormalizePointingModel(p, nullptr, 0, 0, nullptr);
        EXPECT_DOUBLE_EQ(p.scale_x, c.ex);
        EXPECT_DOUBLE_EQ(p.scale_y, c.ey);
        EXPECT_DOUBLE_EQ(p.f_scale_px_per_deg, c.ef);
    }
}

TEST(NormalizePointingModel, WithoutContextLeavesHorizontalTermsAlone)
{
    PlatePointingModel p;
    p.alt_center_rad = 0.7;
    p.az_center_rad = 1.1;
    p.rotation_from_horiz_rad = -0.2;
    p.hour_angle_ref_rad = -1.0;
    NormalizePointingModel(p, nullptr, 640, 360, nullptr);
    EXPECT_EQ(p.alt_center_rad, 0.7);
    EXPECT_EQ(p.az_center_rad, 1.1);
    EXPECT_EQ(p.rotation_from_horiz_rad, -0.2);
    EXPECT_EQ(p.ref_time_unix, 0.0);
    EXPECT_DOUBLE_EQ(p.hour_angle_ref_rad, kTwoPi - 1.0);

    p.ref_time_unix = 946728000.0;  // 2000-01-01 12:00 UTC
    NormalizePointingModel(p, nullptr, 0, 0, nullptr);
    EXPECT_DOUBLE_EQ(p.hour_angle_ref_rad, GMST(kJ2000));
}

TEST(NormalizePointingModel, ContextFillsTimeAndHorizontalCentre)
{
    ProjectionContext ctx{23.0 * kDegToRad, 110.0 * kDegToRad, 2460000.25, true};
    PlatePointingModel p;
    p.ra0_rad = 1.0;
    p.dec0_rad = 0.4;
    p.scale_x = p.scale_y = 60.0;
    NormalizePointingModel(p, &ctx, 640, 360, nullptr);
    EXPECT_NEAR(UnixToJD(p.ref_time_unix), ctx.jd, 1e-9);
    EXPECT_DOUBLE_EQ(p.hour_angle_ref_rad, GMST(UnixToJD(p.ref_time_unix)));
    double alt = 0, az = 0;
    TrueRaDecToApparentAltAz(ctx.jd, ctx.lat_rad, ctx.lon_rad, true, 1.0, 0.4, alt, az);
    EXPECT_EQ(p.alt_center_rad, alt);
    EXPECT_EQ(p.az_center_rad, az);
    EXPECT_GT(p.rotation_from_horiz_rad, -kPi);
    EXPECT_LE(p.rotation_from_horiz_rad, kPi);
}

}  // namespace
}  // namespace ov
