// The detector's shared records: scene model, options, ids.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;

TEST(DetectorModel, ShortPolygonBecomesWholeFrame)
{
    const Model two({0.1, 0.1}, {{0.0, 0.0}, {0.5, 0.5}});
    EXPECT_EQ(two.roi.size(), 4u);
    EXPECT_EQ(two.roi[0], Simd::Point<double>(-1.0, 1.0));
    EXPECT_EQ(two.roi[3], Simd::Point<double>(-1.0, -1.0));

    const Model::Polygon triangle = {{0.0, 0.0}, {0.5, 0.5}, {0.5, 0.0}};
    const Model three({0.1, 0.1}, triangle);
    EXPECT_EQ(three.roi, triangle);
}

TEST(DetectorModel, GrayMaskIsCopiedOtherFormatsFallBackToWholeFrame)
{
    Image gray(8, 4, Image::Gray8);
    FillPixels(gray, 7);
    const Model masked({0.1, 0.1}, gray);
    ASSERT_NE(masked.mask.data, nullptr);
    EXPECT_NE(masked.mask.data, gray.data);
    EXPECT_EQ(masked.mask.At(3, 2), 7);
    EXPECT_TRUE(masked.roi.empty());

    Image bgr(8, 4, Image::Bgr24);
    const Model colour({0.1, 0.1}, bgr);
    EXPECT_EQ(colour.mask.data, nullptr);
    EXPECT_EQ(colour.roi, Model::WholeFrame());

    Model assigned;
    assigned = masked;
    ASSERT_NE(assigned.mask.data, nullptr);
    EXPECT_NE(assigned.mask.data, masked.mask.data);
    EXPECT_EQ(assigned.mask.At(0, 0), 7);
}

TEST(DetectorOptions, LinkAngleCosineIsDerived)
{
    struct Case {
        float degrees;
        float cos2;
    };
    for (const Case c : {Case{30.0f, 0.75f}, Case{90.0f, 0.0f}, Case{0.0f, 1.0f}}) {
        Detector detector;
        Options options;
        options.LinkAngleThreshold = c.degrees;
        EXPECT_TRUE(detector.SetOptions(options));
        EXPECT_NEAR(detector.GetOptions().linkAngleCos2, c.cos2, 1e-6) << c.degrees;
    }
}

TEST(DetectorOptions, PendingTimeLimitWarnings)
{
    struct Case {
        double limit;
        const char* warning;  // null: nothing logged
    };
    const Case cases[] = {
        {0.5, "Builtin pending timeLimit 0.500s clamped to 1s"},
        {120.0, "Builtin pending timeLimit 120.000s clamped to 60s"},
        {std::numeric_limits<double>::infinity(), "Builtin pending disabled because timeLimit is non-finite"},
        {0.0, nullptr},
        {-3.0, nullptr},
        {10.0, nullptr},
    };
    for (const auto& c : cases) {
        ov::test::LogCapture log;
        Detector detector;
        Options options;
        options.DurationLimit = c.limit;
        detector.SetOptions(options);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.Contains(c.warning)) << c.limit;
        } else {
            EXPECT_TRUE(log.Texts().empty()) << c.limit;
        }
        EXPECT_EQ(detector.GetOptions().DurationLimit, c.limit);
    }
}

TEST(DetectorOptions, ByteThresholdsAreClampedNotWrapped)
{
    Detector detector;
    Options options;
    options.brightThreshold = 300;  // would wrap to 44 through its low 8 bits
    options.hitAccumIncrement = -4;
    options.hitAccumDecay = 1000;
    options.hitSuppressThreshold = 256;
    options.builtinDebugDir = "/tmp/debug";
    options.sourceName = "cam0";
    detector.SetOptions(options);
    const auto& set = detector.GetOptions();
    EXPECT_EQ(set.brightThreshold, 255);
    EXPECT_EQ(set.hitAccumIncrement, 0);
    EXPECT_EQ(set.hitAccumDecay, 255);
    EXPECT_EQ(set.hitSuppressThreshold, 255);
    EXPECT_EQ(set.builtinDebugDir, "/tmp/debug");
    EXPECT_EQ(set.sourceName, "cam0");
}

TEST(DetectorIds, WrapToZeroInsteadOfGoingNegative)
{
    int32_t counter = std::numeric_limits<int32_t>::max() - 1;
    EXPECT_EQ(TakeNextId(counter), std::numeric_limits<int32_t>::max() - 1);
    EXPECT_EQ(TakeNextId(counter), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(TakeNextId(counter), 0);
    EXPECT_EQ(TakeNextId(counter), 1);
    int32_t broken = -1;
    EXPECT_EQ(TakeNextId(broken), 0);
}

TEST(DetectorGeometry, RectangleCentreRoundsHalvesAwayFromZero)
{
    struct Case {
        DetectorRecords::Rect rect;
        DetectorRecords::Point centre;
    };
    const Case cases[] = {
        {{0, 0, 1, 1}, {1, 1}},  // 0.5 -> 1
        {{0, 0, 2, 2}, {1, 1}},
        {{-3, -3, 0, 0}, {-2, -2}},    // -1.5 -> -2
        {{10, 20, 15, 27}, {13, 24}},  // 12.5 -> 13, 23.5 -> 24
    };
    for (const auto& c : cases)
        EXPECT_EQ(RectCenter(c.rect), c.centre) << c.rect.left << "," << c.rect.top;
}

}  // namespace
}  // namespace Simd::Motion
