// The meteor record and the frames it holds.
#include "base/Meteor.h"

#include <gtest/gtest.h>

#include <memory>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;

TEST(DetectorMeteor, NewMeteorHasItsInitialValues)
{
    const DetectorRecords::Meteor meteor;
    EXPECT_EQ(meteor.id, -1);
    EXPECT_EQ(meteor.showerState, -1);
    EXPECT_EQ(meteor.showerIauNo, -1);
    EXPECT_EQ(meteor.magnitude, 99.0);
    EXPECT_EQ(meteor.pixelSpeed, 0.0);
    EXPECT_EQ(meteor.fps, 0.0f);
    EXPECT_TRUE(meteor.monotonic);
    EXPECT_FALSE(meteor.bboxCompact);
    // The box starts inside out, so an unset box can be told from a real one. The right edge is
    // -2147483647, one above the lowest 32-bit int.
    EXPECT_GT(meteor.bbox.left, meteor.bbox.right);
    EXPECT_EQ(meteor.bbox.left, 2147483647);
    EXPECT_EQ(meteor.bbox.right, -2147483647);
}

TEST(DetectorMeteor, LastHolderReleasesTheFrames)
{
    auto frame = std::make_shared<ovFrame>(4, 4, Image::Gray8);
    std::weak_ptr<ovFrame> watch = frame;
    auto meteor = std::make_shared<DetectorRecords::Meteor>();
    // Moved, not copied: a reference left in `frame` would keep the image alive past the last
    // check. `copy` shares the same meteor, so the frame must outlive the first reset.
    meteor->frames.push_back(std::move(frame));
    auto copy = meteor;
    meteor.reset();
    EXPECT_FALSE(watch.expired());
    copy.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace Simd::Motion
