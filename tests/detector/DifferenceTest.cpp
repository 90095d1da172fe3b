// Difference estimation: pairs of frames become a binary hit map.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <set>

// Counts the allocations through operator new made by the current thread
// while a counter is set (see StepsAllocateNothingOnASteadyStream).
namespace {
// Checks how two successive gray frames become a map of 0 and 255, in three ways. The fixture
// tests feed small flat frames with a changed square and compare with results worked out by hand.
// DefinitionHitMap computes the same map with plain whole-image operations, and the detector must
// match it pixel for pixel on random frames. The last test counts allocations: operator new is
// replaced for the whole test program, but it counts only while this thread's pointer leads to a
// counter, so it must be set just around the measured steps.
thread_local size_t* gNewCalls = nullptr;
}  // namespace

// None of the three is inlined: the compiler would otherwise see malloc()
// meet operator delete, or free() meet operator new, and warn of a mismatch
// that these operators do not have.
[[gnu::noinline]] void* operator new(size_t size)
{
    // The pointer is per thread, so allocations by other threads do not disturb a count. The
    // default new[] comes through here too; the forms for over-aligned types do not.
    if (gNewCalls != nullptr)
        ++*gNewCalls;
    // malloc(0) may return null, which would look like a failure, while operator new must give a
    // valid pointer even for size zero.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// Replaced together with operator new, because memory from malloc must go back through free.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

// Compilers may call this sized form when they know the object's size; free has no use for it.
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;

constexpr size_t kWidth = 96;
constexpr size_t kHeight = 64;

// Each call makes a new frame, so a test can change one without touching an earlier frame the
// detector may still hold.
ovFramePtr Frame(uint8_t background = 20)
{
    auto frame = std::make_shared<ovFrame>(kWidth, kHeight, Image::Gray8);
    FillPixels(frame->gray, background);
    return frame;
}

// The caller keeps the square inside the image. Size 5 at (40, 30) covers columns 40 to 44 and
// rows 30 to 34, so tests probe its centre at (42, 32).
void Patch(Image& image, size_t left, size_t top, size_t size, uint8_t value)
{
    for (size_t y = top; y < top + size; ++y)
        for (size_t x = left; x < left + size; ++x)
            image.At(x, y) = value;
}

// Also checks that the map is binary, so each test that counts hits covers this rule as well.
size_t CountHits(const Image& diff)
{
    size_t hits = 0;
    for (size_t y = 0; y < diff.height; ++y)
        for (size_t x = 0; x < diff.width; ++x) {
            EXPECT_TRUE(diff.At(x, y) == 0 || diff.At(x, y) == 255);
            hits += diff.At(x, y) != 0;
        }
    return hits;
}

struct DifferenceFixture : ::testing::Test {
    Detector detector;
    // Bound to the detector above, which must therefore be declared first.
    Detector::Scene& scene = Peer::Scene(detector);
    double time = 1.0;

    void Configure(const Options& options) { detector.SetOptions(options); }
    // Runs one full step and returns the resulting hit map.
    const Image& Step(const ovFramePtr& frame)
    {
        // The returned map is the scene's own buffer and the next step overwrites it, so read it
        // before stepping again.
        detector.NextFrame(frame, time);
        time += 0.04;
        return scene.diff;
    }
};

TEST_F(DifferenceFixture, IdenticalFramesGiveNoHits)
{
    // The first frame only becomes the reference; the second is the first one compared.
    Step(Frame());
    EXPECT_EQ(CountHits(Step(Frame())), 0u);
}

TEST_F(DifferenceFixture, ThresholdIsStrictlyGreater)
{
    for (const auto& [change, hit] : {std::pair{15, false}, std::pair{16, true}}) {
        // A new detector for each case keeps the reference and hit history of one from reaching
        // the other.
        Detector fresh;
        auto& s = Peer::Scene(fresh);
        fresh.NextFrame(Frame(), 1.0);
        auto changed = Frame();
        Patch(changed->gray, 40, 30, 5, static_cast<uint8_t>(20 + change));
        fresh.NextFrame(changed, 1.04);
        EXPECT_EQ(s.diff.At(42, 32) == 255, hit) << change;
        // All 25 pixels survive the median: a corner of the square still has itself and two
        // neighbours changed, three of the five values looked at.
        EXPECT_EQ(CountHits(s.diff), hit ? 25u : 0u) << change;
    }
}

TEST_F(DifferenceFixture, SinglePixelIsRemovedByTheMedian)
{
    Step(Frame());
    auto changed = Frame();
    // Around any pixel at most one of the five values the median looks at has changed, so the
    // result is 0.
    changed->gray.At(50, 20) = 200;
    EXPECT_EQ(CountHits(Step(changed)), 0u);
}

TEST_F(DifferenceFixture, RoiMaskRestrictsHits)
{
    Image mask(kWidth, kHeight, Image::Gray8);
    FillPixels(mask, 0);
    for (size_t y = 0; y < kHeight; ++y)
        for (size_t x = 0; x < kWidth / 2; ++x)
            mask.At(x, y) = 255;
    // Set before the first step, so that the scene is calibrated with this mask.
    Peer::PublicModel(detector) = Model({0.005, 0.005}, mask);
    Step(Frame());
    auto changed = Frame(120);  // the whole frame changes
    const Image& diff = Step(changed);
    EXPECT_EQ(diff.At(10, 10), 255);
    EXPECT_EQ(diff.At(kWidth / 2 + 5, 10), 0);
    EXPECT_EQ(diff.At(kWidth - 1, kHeight - 1), 0);
}

TEST_F(DifferenceFixture, AdaptiveBlockThresholds)
{
    struct Case {
        uint8_t low, high;  // alternating pixel values
        int bright;
        // The threshold expected after a refresh, held between `bright` and 255. In the second
        // case 10 is raised to 15; in the third, mean 100 and deviation 100 give 2 x 100 + 100 =
        // 300, cut to 255.
        int32_t threshold;
    };
    // Values 1 and 7: mean 4, variance 9, so 2 x 3 + 4 = 10.
    for (const Case c : {Case{1, 7, 0, 10}, Case{1, 7, 15, 15}, Case{0, 200, 15, 255}}) {
        Detector fresh;
        Options options;
        options.AdaptiveThreshK = 2.0f;
        options.brightThreshold = c.bright;
        fresh.SetOptions(options);
        // Sizes the scene without a frame, so that the difference image can be filled by hand.
        Peer::Calibrate(fresh, 320, 240);
        auto& s = Peer::Scene(fresh);
        // A checkerboard gives the two values equal shares, so the mean and variance do not depend
        // on where the block lies.
        for (size_t y = 0; y < 240; ++y)
            for (size_t x = 0; x < 320; ++x)
                s.diff.At(x, y) = (x + y) % 2 ? c.high : c.low;
        // Differenced frames 1 to 9 keep the initial thresholds.
        for (int i = 0; i < 9; ++i)
            Peer::UpdateBlockThresholds(fresh);
        EXPECT_EQ(s.blockThresholds[0], c.bright);
        Peer::UpdateBlockThresholds(fresh);
        EXPECT_EQ(s.blockThresholds[0], c.threshold) << int(c.high);
        // The count starts again after a refresh, so the next one is again ten calls away.
        EXPECT_EQ(s.thresholdUpdateCount, 0);
    }
}

TEST_F(DifferenceFixture, AccumulationUsesTumblingWindows)
{
    Peer::Calibrate(detector, kWidth, kHeight);
    // Clears the whole map first, because Accumulate writes its result back into it and old hits
    // would otherwise remain.
    const auto setDiff = [&](size_t left) {
        FillPixels(scene.diff, 0);
        Patch(scene.diff, left, 10, 3, 255);
    };
    setDiff(10);
    Peer::Accumulate(detector);  // window (1, 2) starts
    EXPECT_EQ(scene.diff.At(11, 11), 255);
    // One frame is in the open window; the next call takes the maximum with it.
    EXPECT_EQ(scene.accumCount, 1);
    setDiff(30);
    Peer::Accumulate(detector);  // second frame: the maximum of both
    EXPECT_EQ(scene.diff.At(11, 11), 255);
    EXPECT_EQ(scene.diff.At(31, 11), 255);
    // The window is full and closed, so the next call starts over from its own map.
    EXPECT_EQ(scene.accumCount, 0);
    setDiff(50);
    Peer::Accumulate(detector);  // a new window: only the third position
    EXPECT_EQ(scene.diff.At(11, 11), 0);
    EXPECT_EQ(scene.diff.At(31, 11), 0);
    EXPECT_EQ(scene.diff.At(51, 11), 255);
}

TEST_F(DifferenceFixture, MovingPatchAccumulatesOverTwoFrameWindows)
{
    for (const int frames : {1, 2}) {
        Detector fresh;
        Options options;
        options.AccumFrames = frames;
        fresh.SetOptions(options);
        auto& s = Peer::Scene(fresh);
        fresh.NextFrame(Frame(), 1.0);
        std::vector<bool> seenA, seenB;
        // Each difference shows the patch where it is now and where it just was: A, then A and B,
        // then B and C, then C and D. Without accumulation, B therefore shows in steps 2 and 3
        // only.
        for (int step = 1; step <= 4; ++step) {
            auto frame = Frame();
            Patch(frame->gray, static_cast<size_t>(step * 15), 30, 5, 150);  // A=15, B=30, C=45, D=60
            fresh.NextFrame(frame, 1.0 + step * 0.04);
            // Columns 17 and 32 are the centres of the patches starting at 15 and 30, in row 32.
            seenA.push_back(s.diff.At(17, 32) == 255);
            seenB.push_back(s.diff.At(32, 32) == 255);
        }
        if (frames == 2) {
            // Windows (1, 2) and (3, 4): the fourth map still holds B from
            // the third frame's difference.
            EXPECT_EQ(seenA, std::vector<bool>({true, true, false, false}));
            EXPECT_EQ(seenB, std::vector<bool>({false, true, true, true}));
        } else {
            EXPECT_EQ(seenA, std::vector<bool>({true, true, false, false}));
            EXPECT_EQ(seenB, std::vector<bool>({false, true, true, false}));
        }
    }
}

TEST_F(DifferenceFixture, FlickeringPixelIsSuppressedAtItsTwelfthHit)
{
    Options options;
    // Without accumulation each map shows its own frame alone, so a missing hit can only come from
    // suppression.
    options.AccumFrames = 1;
    Configure(options);
    Step(Frame());
    // The patch is there in odd frames and gone in even ones, so each frame differs from the one
    // before and counts as a hit.
    for (int hit = 1; hit <= 26; ++hit) {
        auto frame = Frame();
        if (hit % 2 == 1)
            Patch(frame->gray, 40, 30, 5, 120);
        const Image& diff = Step(frame);
        // Each hit adds 8: the eleventh brings the pixel to 88 and still shows, the twelfth brings
        // it to 96 and is blanked.
        const bool expected = hit < 12;
        EXPECT_EQ(diff.At(42, 32) == 255, expected) << "hit " << hit;
        // One decay step of 2 on the 25th differenced frame.
        EXPECT_EQ(scene.hitAccum.At(42, 32), std::min(hit * 8, 255) - (hit >= 25 ? 2 : 0)) << "hit " << hit;
    }
}

TEST_F(DifferenceFixture, SuppressThresholdOneSuppressesEveryPastHit)
{
    Options options;
    options.AccumFrames = 1;
    options.hitSuppressThreshold = 0;  // treated as 1
    Configure(options);
    Step(Frame());
    auto frame = Frame();
    Patch(frame->gray, 40, 30, 5, 120);
    // The history is updated before it masks the map, so even the first hit, which leaves 8, is
    // already past a threshold of 1.
    EXPECT_EQ(CountHits(Step(frame)), 0u);
}

TEST_F(DifferenceFixture, ReferenceIsTheUnfilteredPreviousFrame)
{
    Step(Frame());
    auto frame = Frame();
    // The median drops this lone pixel from the hit map, but the reference must keep it, or later
    // frames would be compared with a smoothed picture.
    frame->gray.At(7, 7) = 99;
    Step(frame);
    EXPECT_EQ(scene.lastFrame.At(7, 7), 99);
    EXPECT_TRUE(scene.lastFrameValid);
}

TEST_F(DifferenceFixture, ClearReestablishesTheReference)
{
    Step(Frame());
    detector.Clear();
    EXPECT_EQ(scene.lastFrame.data, nullptr);
    auto frame = Frame(200);
    // The jump from 20 to 200 gives no hits because there is no reference left to compare with.
    EXPECT_EQ(CountHits(Step(frame)), 0u);
    EXPECT_EQ(scene.lastFrame.At(3, 3), 200);
}

// Frames were left out before the next one: it is compared with nothing
// (whatever changed across the gap is no motion), and the frame after it
// is compared with it.
TEST_F(DifferenceFixture, RestartReferenceComparesTheNextFrameWithNothing)
{
    for (size_t x : {10, 16, 22, 28}) {
        auto frame = Frame();
        Patch(frame->gray, x, 30, 5, 120);
        Step(frame);
    }
    detector.RestartReference();
    time += 1.0;  // the frames' time goes on across the gap
    auto after = Frame();
    Patch(after->gray, 60, 30, 5, 120);
    Patch(after->gray, 0, 0, 16, 60);  // a block repaired at the key frame
    EXPECT_EQ(CountHits(Step(after)), 0u);
    EXPECT_EQ(scene.lastFrame.At(3, 3), 60);

    auto next = Frame();
    Patch(next->gray, 66, 30, 5, 120);
    Patch(next->gray, 0, 0, 16, 60);
    // The patch moved from column 60 to 66 and gives hits, which shows that the frame after the
    // restart became the reference.
    EXPECT_GT(CountHits(Step(next)), 0u);
}

// The hit map from its definition, one whole-image operation after another,
// to hold the detector's banded pass against.
class DefinitionHitMap {
public:
    DefinitionHitMap(const Options& options, size_t width, size_t height) : o_(options)
    {
        for (Image* image : {&last_, &diff_, &accum_, &hits_, &work_})
            image->Recreate(width, height, Image::Gray8);
        FillPixels(accum_, 0);
        // Hits are added to this image from the first difference on, so it must start at zero.
        // last_, diff_ and work_ are written before they are read.
        FillPixels(hits_, 0);
    }

    // Works on diff_ in place, so the order of the passes is part of the definition: difference,
    // mask, threshold refresh, accumulation, median, binarization, suppression. The result is
    // overwritten by the next call.
    const Image& Step(const Image& gray, const Image& roi, const std::vector<Detector::ThresholdBlock>& blocks)
    {
        // With nothing to compare, the first frame gives an empty map and touches neither the
        // accumulation nor the hit history.
        if (!valid_) {
            CopyPixels(gray, last_);
            valid_ = true;
            FillPixels(diff_, 0);
            return diff_;
        }
        const size_t w = diff_.width, h = diff_.height;
        SimdAbsDifference(gray.data, gray.stride, last_.data, last_.stride, w, h, diff_.data, diff_.stride);
        // The mask holds 0 or 255, so the bitwise And either clears a difference or leaves its
        // value unchanged.
        if (o_.DifferenceRoiMaskEnable)
            SimdOperationBinary8u(diff_.data, diff_.stride, roi.data, roi.stride, w, h, 1, diff_.data, diff_.stride,
                                  SimdOperationBinary8uAnd);
        const bool adaptive = o_.AdaptiveThreshK > 0.0f && !blocks.empty();
        // The thresholds are taken from the masked difference, before accumulation or the median
        // can change its statistics.
        if (adaptive)
            UpdateThresholds(blocks);
        const bool accumulate = o_.AccumFrames >= 2;
        // Accumulating here takes the maximum of gray differences, which the median and the
        // threshold then see; accumulating after binarization joins finished hit maps instead.
        if (accumulate && o_.AccumBeforeBinarize)
            Accumulate();
        // Filtered into a second image because each result needs its neighbours' unfiltered
        // values.
        SimdMedianFilterRhomb3x3(diff_.data, diff_.stride, w, h, 1, work_.data, work_.stride);
        CopyPixels(work_, diff_);
        for (size_t i = 0; adaptive && i < blocks.size(); ++i) {
            const auto& b = blocks[i];
            uint8_t* at = diff_.data + b.top * diff_.stride + b.left;
            SimdBinarization(at, diff_.stride, b.right - b.left, b.bottom - b.top, uint8_t(thresholds_[i]), 255, 0, at,
                             diff_.stride, SimdCompareGreater);
        }
        if (!adaptive)
            SimdBinarization(diff_.data, diff_.stride, w, h, uint8_t(o_.brightThreshold), 255, 0, diff_.data,
                             diff_.stride, SimdCompareGreater);
        if (accumulate && !o_.AccumBeforeBinarize)
            Accumulate();
        if (o_.hitAccumIncrement > 0)
            SuppressHits();
        // Copied last and from the raw frame: done earlier, it would lose the picture this step is
        // compared with.
        CopyPixels(gray, last_);
        return diff_;
    }

private:
    void UpdateThresholds(const std::vector<Detector::ThresholdBlock>& blocks)
    {
        // On the first call, or when the number of blocks changes, every block starts from the
        // fixed threshold.
        if (thresholds_.size() != blocks.size())
            thresholds_.assign(blocks.size(), o_.brightThreshold);
        // The first nine calls return here and the tenth computes new thresholds.
        if (updates_++ < 9)
            return;
        updates_ = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const auto& b = blocks[i];
            uint64_t sum = 0, squares = 0;
            SimdValueSquareSum(diff_.data + b.top * diff_.stride + b.left, diff_.stride, b.right - b.left,
                               b.bottom - b.top, &sum, &squares);
            const double mean = double(sum) / b.count;
            // The mean of the squares less the square of the mean: equal shares of 1 and 7 give 25
            // - 16 = 9.
            const double variance = double(squares) / b.count - mean * mean;
            // Rounding can push the variance of a flat block slightly below zero, and its square
            // root would then be NaN.
            const long t = std::lround(double(o_.AdaptiveThreshK) * std::sqrt(std::max(variance, 0.0)) + mean);
            // The upper limit keeps the value within the byte that binarization takes; the lower
            // one stops a quiet block from becoming more sensitive than brightThreshold.
            thresholds_[i] = int32_t(std::max<long>(std::min(t, 255L), o_.brightThreshold));
        }
    }

    void Accumulate()
    {
        if (accumCount_ == 0)
            CopyPixels(diff_, accum_);
        else
            SimdOperationBinary8u(diff_.data, diff_.stride, accum_.data, accum_.stride, diff_.width, diff_.height, 1,
                                  accum_.data, accum_.stride, SimdOperationBinary8uMaximum);
        // Windows follow one another without overlap: with AccumFrames 3 the count runs 0, 1, 2
        // and back to 0, where the next call copies instead of taking the maximum.
        accumCount_ = accumCount_ + 1 < o_.AccumFrames ? accumCount_ + 1 : 0;
        CopyPixels(accum_, diff_);
    }

    void SuppressHits()
    {
        const size_t w = diff_.width, h = diff_.height;
        // Makes an image holding the increment at each hit and 0 elsewhere, so that one addition
        // updates the whole history.
        SimdBinarization(diff_.data, diff_.stride, w, h, 0, uint8_t(std::min(o_.hitAccumIncrement, 255)), 0, work_.data,
                         work_.stride, SimdCompareGreater);
        // Saturation holds a busy pixel at 255; wrapping round would make it look quiet again.
        SimdOperationBinary8u(hits_.data, hits_.stride, work_.data, work_.stride, w, h, 1, hits_.data, hits_.stride,
                              SimdOperationBinary8uSaturatedAddition);
        // Decay follows the addition, so a pixel hit in this step loses part of that hit too.
        // Saturation keeps quiet pixels at 0.
        if (++decayCount_ >= o_.hitAccumDecayInterval) {
            decayCount_ = 0;
            FillPixels(work_, uint8_t(std::min(o_.hitAccumDecay, 255)));
            SimdOperationBinary8u(hits_.data, hits_.stride, work_.data, work_.stride, w, h, 1, hits_.data, hits_.stride,
                                  SimdOperationBinary8uSaturatedSubtraction);
        }
        // Gives 0 where the count has reached the threshold and 255 elsewhere, as a mask for the
        // map. The limit must be at least 1, since every pixel's count is at or above 0 and the
        // whole map would go blank.
        SimdBinarization(hits_.data, hits_.stride, w, h, uint8_t(std::clamp(o_.hitSuppressThreshold, 1, 255)), 0, 255,
                         work_.data, work_.stride, SimdCompareGreaterOrEqual);
        SimdOperationBinary8u(diff_.data, diff_.stride, work_.data, work_.stride, w, h, 1, diff_.data, diff_.stride,
                              SimdOperationBinary8uAnd);
    }

    Options o_;
    Image last_, diff_, accum_, hits_, work_;
    bool valid_ = false;
    int accumCount_ = 0, decayCount_ = 0, updates_ = 0;
    std::vector<int32_t> thresholds_;
};

// The detector works through tall frames in bands of rows; every option that
// changes the passes must give the hit map of the definition, band edges
// included.
TEST(DifferenceBands, MatchTheWholeImageDefinition)
{
    struct Case {
        const char* name;
        void (*set)(Options&);
    };
    const Case cases[] = {
        {"defaults", [](Options&) {}},
        {"adaptive", [](Options& o) { o.AdaptiveThreshK = 1.0f; }},
        {"adaptive, accumulate after",
         [](Options& o) {
             o.AdaptiveThreshK = 0.5f;
             o.AccumBeforeBinarize = false;
             o.AccumFrames = 3;
         }},
        {"no accumulation, no suppression",
         [](Options& o) {
             o.AccumFrames = 1;
             o.hitAccumIncrement = 0;
         }},
        {"fast decay, no ROI",
         [](Options& o) {
             o.DifferenceRoiMaskEnable = false;
             o.hitAccumDecayInterval = 2;
             o.hitAccumDecay = 20;
             o.hitAccumIncrement = 40;
         }},
    };
    constexpr size_t kW = 75, kH = 203;  // several bands, the last one short
    for (const Case& c : cases) {
        Options options;
        c.set(options);
        Detector detector;
        detector.SetOptions(options);
        Peer::PublicModel(detector) = Model({0.005, 0.005}, {{-0.9, 0.8}, {0.8, 0.95}, {0.6, -0.9}, {-0.7, -0.6}});
        DefinitionHitMap definition(options, kW, kH);
        // A fixed seed gives the same frames in each run and for each case, so a mismatch can be
        // reproduced.
        std::mt19937 random(7);
        // 24 frames give 23 differences, enough for two threshold refreshes, at the tenth and the
        // twentieth.
        for (int i = 0; i < 24; ++i) {
            auto frame = std::make_shared<ovFrame>(kW, kH, Image::Gray8);
            for (size_t y = 0; y < kH; ++y)
                for (size_t x = 0; x < kW; ++x)
                    frame->gray.At(x, y) = uint8_t(20 + random() % 12);
            // Patches are 2 to 7 pixels wide and start at column 66 or row 194 at the latest, so
            // they stay inside the frame.
            for (int patch = 0; patch < 6; ++patch)
                Patch(frame->gray, random() % (kW - 8), random() % (kH - 8), 2 + random() % 6,
                      uint8_t(40 + random() % 200));
            detector.NextFrame(frame, 1.0 + 0.04 * i);
            const auto& scene = Peer::Scene(detector);
            // Uses the detector's own mask and blocks, so only the passes are compared, not the
            // calibration. They are read after NextFrame because the scene's model is set up by
            // then.
            const Image& expected = definition.Step(frame->gray, scene.model.roiMask[0], scene.model.thresholdBlocks);
            for (size_t y = 0; y < kH; ++y)
                for (size_t x = 0; x < kW; ++x)
                    ASSERT_EQ(scene.diff.At(x, y), expected.At(x, y))
                        << c.name << ", frame " << i << " at " << x << "," << y;
        }
    }
}

// After the first frames of a size, difference and segmentation steps on a
// steady stream allocate nothing: no operator new, and the scene keeps the
// same pixel buffers (the refresh frame of the block thresholds only trades
// two of them).
TEST(DifferenceSteps, AllocateNothingOnASteadyStream)
{
    constexpr size_t kW = 160, kH = 300;
    Options options;
    options.AdaptiveThreshK = 2.0f;  // the tenth frames take the other path
    options.FrameBufferCount = 4;    // a full frame buffer: steady from the fifth frame
    Detector detector;
    detector.SetOptions(options);
    Peer::Calibrate(detector, kW, kH);
    std::vector<ovFramePtr> frames;
    std::mt19937 random(3);
    // The frames are made beforehand and used in turn, so making them does not add to the count.
    for (int i = 0; i < 8; ++i) {
        frames.push_back(std::make_shared<ovFrame>(kW, kH, Image::Gray8));
        for (size_t y = 0; y < kH; ++y)
            for (size_t x = 0; x < kW; ++x)
                frames.back()->gray.At(x, y) = uint8_t(20 + random() % 9);  // a quiet, noisy sky
    }
    auto& scene = Peer::Scene(detector);
    double t = 1.0;
    size_t next = 0;
    // Runs the stages by hand and leaves tracking out, since only difference and segmentation are
    // measured.
    const auto step = [&] {
        Peer::SetFrame(detector, frames[next], t);
        Peer::EstimateDifference(detector);
        Peer::PerformSegmentation(detector);
        Peer::UpdateReference(detector);
        next = (next + 1) % frames.size();
        t += 0.04;
    };
    // A set ignores which image holds which buffer, so a swap leaves it equal while a new buffer
    // address changes it. It allocates, so it is called outside the counted steps.
    const auto buffers = [&] {
        std::set<const uint8_t*> pixels;
        for (const Image* image : {&scene.lastFrame, &scene.diff, &scene.medianWork, &scene.bandWork, &scene.accum,
                                   &scene.hitAccum, &scene.segMask[0]})
            pixels.insert(image->data);
        return pixels;
    };
    // The first step sets the reference and the eleventh makes the tenth difference, so the
    // threshold refresh has already run once before counting starts. The 25 counted steps meet it
    // again.
    for (int i = 0; i < 12; ++i)
        step();
    const auto before = buffers();
    size_t calls = 0;
    gNewCalls = &calls;
    for (int i = 0; i < 25; ++i)
        step();
    // Cleared before the checks, which may allocate themselves.
    gNewCalls = nullptr;
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(buffers(), before);
    // The noise differs by at most 8 between frames, so no regions arise; this confirms that the
    // count was taken on a quiet stream.
    EXPECT_TRUE(scene.movingRegions.empty());
}

}  // namespace
}  // namespace Simd::Motion
