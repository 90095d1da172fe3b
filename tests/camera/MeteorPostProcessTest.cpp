// The meteor shape test and the merge of split meteors.
#include "camera/MeteorPostProcess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace ov::test {
namespace {

using Meteor = Simd::Motion::Detector::Meteor;
using Simd::Motion::ovFrame;

// Builds a meteor from bare points: the begin and end fields repeat the first and last point, so
// the list must not be empty. Region times, bounding box, event time and duration are left for the
// caller to set. A frame is attached only for a non-zero width, which lets a case run with no
// frame to take a scale from.
Meteor Track(const std::vector<std::pair<int, int>>& points, size_t frameWidth = 0, size_t frameHeight = 0)
{
    Meteor m;
    for (const auto& [x, y] : points) {
        Simd::Motion::Detector::MeteorRegion region;
        region.point = {x, y};
        m.track.push_back(region);
    }
    m.beginX = points.front().first;
    m.beginY = points.front().second;
    m.endX = points.back().first;
    m.endY = points.back().second;
    if (frameWidth > 0)
        m.frames.push_back(std::make_shared<ovFrame>(frameWidth, frameHeight, ovFrame::Image::Gray8));
    return m;
}

// Gives n points including the start, so the last lies n - 1 steps away: Line(20, 0, 0, 10, 0)
// ends at x = 190, not 200.
std::vector<std::pair<int, int>> Line(int n, int x0, int y0, int dx, int dy)
{
    std::vector<std::pair<int, int>> points;
    for (int i = 0; i < n; ++i)
        points.emplace_back(x0 + i * dx, y0 + i * dy);
    return points;
}

// Points along a line with every other one pushed `side` px off it.
std::vector<std::pair<int, int>> Zigzag(int n, int length, int side)
{
    // The two ends stay on the axis, so the displacement is exactly `length` whatever `side` is.
    // Needs n of at least 2, because the spacing divides by n - 1. Zigzag(9, 200, 10) gives (0,0),
    // (25,10), (50,-10) and so on to (200,0).
    std::vector<std::pair<int, int>> points;
    for (int i = 0; i < n; ++i)
        points.emplace_back(length * i / (n - 1), (i == 0 || i == n - 1) ? 0 : (i % 2 ? side : -side));
    return points;
}

// Cases come in pairs on either side of a limit, so a changed threshold shows up as one named
// failure. Seven points pass however hard they wind, while nine can be rejected. The pixel limits
// grow with the frame size: the same 10 px zigzag is rejected at 1080p and passes at 4K.
TEST(MeteorShape, Cases)
{
    struct Case {
        const char* name;
        Meteor meteor;
        bool reject;
    };
    // Ends at (1,0) rather than back at the origin, so the displacement is 1 and not zero: a path
    // of 100 + 99 = 199 px over 1 px is a winding of 199.
    const std::vector<std::pair<int, int>> outAndBack = {{0, 0},  {25, 0}, {50, 0}, {75, 0}, {100, 0},
                                                         {75, 0}, {50, 0}, {25, 0}, {1, 0}};
    Case cases[] = {
        {"7 points winding hard", Track({{0, 0}, {100, 0}, {0, 0}, {100, 0}, {0, 0}, {100, 0}, {1, 0}}), false},
        {"straight 20 points", Track(Line(20, 0, 0, 10, 0)), false},
        {"out and back", Track(outAndBack), true},
        {"two-sided 10 px at 1080p", Track(Zigzag(9, 200, 10), 1920, 1080), true},
        {"two-sided 10 px at 4K (needs 16)", Track(Zigzag(9, 200, 10), 3840, 2160), false},
        {"two-sided 17 px at 4K, 200 px", Track(Zigzag(9, 200, 17), 3840, 2160), true},
        {"two-sided 17 px at 4K, 190 px", Track(Zigzag(9, 190, 17), 3840, 2160), false},
        {"out and back 50 px at 4K (path below 120)",
         Track({{0, 0}, {12, 0}, {25, 0}, {37, 0}, {50, 0}, {37, 0}, {25, 0}, {12, 0}, {1, 0}}, 3840, 2160), false},
        {"one-sided 20 px over 300 px",
         Track({{0, 0}, {50, 5}, {100, 20}, {150, 20}, {200, 20}, {250, 5}, {270, 2}, {290, 1}, {300, 0}}), true},
        {"one-sided 10 px over 300 px",
         Track({{0, 0}, {50, 5}, {100, 10}, {150, 10}, {200, 10}, {250, 5}, {270, 2}, {290, 1}, {300, 0}}), false},
        {"no frames: scale 1", Track(Zigzag(9, 200, 10)), true},
        {"null and empty frames: scale 1", Track(Zigzag(9, 200, 10)), true},
        {"first usable frame gives the scale", Track(Zigzag(9, 200, 10)), false},
    };
    // These indices are positions in the table above, so a case inserted before them shifts which
    // meteors get the unusable frames.
    for (Meteor* m : {&cases[11].meteor, &cases[12].meteor}) {
        m->frames.push_back(nullptr);
        m->frames.push_back(std::make_shared<ovFrame>());
    }
    // The null and the empty frame must be skipped to reach this one. Its 4K scale lets the 10 px
    // zigzag pass, where case 11, with the same track and no usable frame, is rejected.
    cases[12].meteor.frames.push_back(std::make_shared<ovFrame>(3840, 2160, ovFrame::Image::Gray8));
    for (const auto& c : cases)
        EXPECT_EQ(MeteorPostProcess::MeteorShapeReject(c.meteor), c.reject) << c.name;
}

TEST(MeteorShape, LogLines)
{
    LogCapture log;
    EXPECT_FALSE(MeteorPostProcess::MeteorShapeReject(Track(Line(20, 0, 0, 10, 0))));
    EXPECT_TRUE(MeteorPostProcess::MeteorShapeReject(
        Track({{0, 0}, {25, 0}, {50, 0}, {75, 0}, {100, 0}, {75, 0}, {50, 0}, {25, 0}, {1, 0}})));
    // Too short to be judged, so it passes without a log line; that is why three calls leave two
    // lines.
    EXPECT_FALSE(MeteorPostProcess::MeteorShapeReject(Track(Line(7, 0, 0, 10, 0))));
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, spdlog::level::trace);
    EXPECT_EQ(lines[0].text,
              "[MERGE] shape pass: (0,0)\u2192(190,0) points=20 winding=1.00 lateral=0.0px displacement=190.0px "
              "scale=1.00");
    EXPECT_EQ(lines[1].level, spdlog::level::debug);
    EXPECT_EQ(lines[1].text,
              "[MERGE] shape reject: (0,0)\u2192(1,0) points=9 winding=199.00 lateral=0.0px displacement=1.0px");
}

// The second piece starts after the first has ended: the gap is 10.8 - (10.0 + 0.5) = 0.3 s, and
// from (20,20) to (23,24) is a 3-4-5 triangle, hence 5 px.
TEST(MeteorMerge, JoinsTwoPieces)
{
    Meteor t = Track({{10, 10}, {20, 20}});
    t.eventTime = 10.0;
    t.duration = 0.5;
    t.bbox = {10, 10, 20, 20};
    t.frames.push_back(std::make_shared<ovFrame>(4, 4, ovFrame::Image::Gray8));
    Meteor s = Track({{23, 24}, {40, 35}});
    s.eventTime = 10.8;
    s.duration = 0.4;
    s.bbox = {15, 30, 40, 35};
    s.frames.push_back(std::make_shared<ovFrame>(4, 4, ovFrame::Image::Gray8));
    const Meteor before = s;

    LogCapture log;
    MeteorPostProcess::MeteorMergeInto(t, s);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"[MERGE] split meteor: (10,10)\u2192(20,20) + "
                                                    "(23,24)\u2192(40,35) gap=0.300s dist=5.0px"});
    EXPECT_EQ(log.Lines()[0].level, spdlog::level::debug);
    // Runs from the first piece's start to the second's end, 10.8 + 0.4 - 10.0, so the gap counts
    // as part of the meteor.
    EXPECT_NEAR(t.duration, 1.2, 1e-12);
    EXPECT_DOUBLE_EQ(t.eventTime, 10.0);
    EXPECT_EQ(t.beginX, 10);
    EXPECT_EQ(t.beginY, 10);
    EXPECT_EQ(t.endX, 40);
    EXPECT_EQ(t.endY, 35);
    EXPECT_EQ(t.bbox.left, 10);
    EXPECT_EQ(t.bbox.top, 10);
    EXPECT_EQ(t.bbox.right, 40);
    EXPECT_EQ(t.bbox.bottom, 35);
    // Length is the straight line from the joined begin to the joined end, not the sum of the
    // pieces.
    EXPECT_DOUBLE_EQ(t.length, std::sqrt(30.0 * 30.0 + 25.0 * 25.0));
    EXPECT_DOUBLE_EQ(t.speed, t.length / t.duration);
    ASSERT_EQ(t.track.size(), 4u);
    EXPECT_EQ(t.track[2].point.x, 23);
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(t.frames[1], s.frames[0]);  // shared, not copied
    EXPECT_EQ(s.endX, before.endX);
    EXPECT_EQ(s.track.size(), 2u);
}

// One meteor followed as two objects side by side: the long piece from
// 10.00 to 10.80 s in the frames at 10.00, 10.08, ... 10.80 and a piece split
// off it from 10.12 to 10.60 s in the frames between. Joined, the meteor
// keeps the long piece's end and length of time, its regions in time order
// and each frame once.
TEST(MeteorMerge, APieceBesideTheOtherKeepsTheWholeSpan)
{
    std::vector<std::shared_ptr<ovFrame>> frames;
    for (int i = 0; i <= 20; ++i) {
        frames.push_back(std::make_shared<ovFrame>(4, 4, ovFrame::Image::Gray8));
        frames.back()->time = 10.0 + 0.04 * i;
    }
    // Takes every `step`-th frame from `first` to `last`, at x = 100 + 5 * frame index, so both
    // pieces follow the same path. `last` - `first` must be a multiple of `step`, or the duration
    // would run past the last region.
    const auto piece = [&](int first, int last, int step) {
        Meteor m = Track(Line((last - first) / step + 1, 100 + 5 * first, 50, 5 * step, 0));
        for (int i = first, k = 0; i <= last; i += step, ++k) {
            m.track[k].time = frames[i]->time;
            m.frames.push_back(frames[i]);
        }
        m.eventTime = frames[first]->time;
        m.duration = frames[last]->time - m.eventTime;
        m.bbox = {m.beginX, 45, m.endX, 55};
        return m;
    };
    Meteor whole = piece(0, 20, 2);
    const Meteor split = piece(3, 15, 4);
    // A frame both hold: the split piece was seen in a frame the long one
    // kept as well.
    whole.frames.insert(whole.frames.begin() + 2, frames[3]);

    MeteorPostProcess::MeteorMergeInto(whole, split);
    EXPECT_DOUBLE_EQ(whole.eventTime, 10.0);
    // The split piece ends at 10.60 s and x = 175; taking its end merely because it was merged
    // second would shorten the meteor to 0.6 s.
    EXPECT_NEAR(whole.duration, 0.8, 1e-9);
    EXPECT_EQ(whole.beginX, 100);
    EXPECT_EQ(whole.endX, 200);
    EXPECT_NEAR(whole.speed, 100.0 / 0.8, 1e-6);
    ASSERT_EQ(whole.track.size(), 11u + 4u);
    for (size_t i = 1; i < whole.track.size(); ++i)
        EXPECT_LE(whole.track[i - 1].time, whole.track[i].time) << i;
    // The pieces bring 12 and 4 frames, but frame 3 is in both and counts once. The strict
    // comparison below would also fail on a frame kept twice.
    ASSERT_EQ(whole.frames.size(), 11u + 4u);
    for (size_t i = 1; i < whole.frames.size(); ++i)
        EXPECT_LT(whole.frames[i - 1]->time, whole.frames[i]->time) << i;
}

// The second piece ends at 9.5 + 0.5 = 10.0, just when the first begins, so the joined duration is
// zero and dividing the length by it has to be avoided.
TEST(MeteorMerge, ZeroDurationGivesZeroSpeed)
{
    Meteor t = Track({{0, 0}, {5, 0}});
    t.eventTime = 10.0;
    Meteor s = Track({{6, 0}, {9, 0}});
    s.eventTime = 9.5;
    s.duration = 0.5;
    MeteorPostProcess::MeteorMergeInto(t, s);
    EXPECT_DOUBLE_EQ(t.duration, 0.0);
    EXPECT_DOUBLE_EQ(t.speed, 0.0);
}

}  // namespace
}  // namespace ov::test
