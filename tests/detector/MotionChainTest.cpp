// Motion chains: store maintenance and shape evaluation.
#include "DetectorTestPeer.h"
#include "detector/Detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Simd::Motion {
namespace {

using Peer = DetectorTestPeer;
using Rect = DetectorRecords::Rect;
using Chain = Peer::Chain;
using ChainPoint = Detector::Tracking::MotionChainPoint;

// The box is 4 px on a side with (cx, cy) at its centre, and the chain tests read that centre back
// as the point's position. Region(10, 10, t) gives Rect(8, 8, 12, 12).
Detector::MovingRegion Region(int64_t cx, int64_t cy, double time)
{
    Detector::MovingRegion region;
    region.rect = Rect(cx - 2, cy - 2, cx + 2, cy + 2);
    region.time = time;
    return region;
}

struct ChainFixture : ::testing::Test {
    Detector detector;
    Detector::Tracking& tracking = Peer::Tracking(detector);

    void SetUp() override
    {
        detector.SetOptions(Options());
        Peer::Calibrate(detector, 1920, 1080);
    }

    // A chain through the given points, one every `dt` seconds, each from
    // object `fragment(i)`.
    Chain& MakeChain(const std::vector<std::pair<int, int>>& points, int fragments = 1, double dt = 0.04,
                     double t0 = 1.0)
    {
        // The returned reference is used only until the next chain is added. Tests that need a
        // chain after that keep its id and look it up with FindMotionChain.
        Chain& chain = Peer::AddChain(detector);
        for (size_t i = 0; i < points.size(); ++i) {
            // Multiplying before dividing splits the points into consecutive, nearly equal groups.
            // Four points with two fragments get 0, 0, 1, 1 and three points get 0, 0, 1; with one
            // fragment the result is 0 throughout.
            const int fragment = static_cast<int>(i * static_cast<size_t>(fragments) / points.size());
            Peer::AppendMotionChainPoint(detector, chain, Region(points[i].first, points[i].second, t0 + dt * i),
                                         fragment);
        }
        return chain;
    }
};

TEST_F(ChainFixture, RepeatedPointChangesNothing)
{
    Chain& chain = MakeChain({{10, 10}});
    auto region = Region(10, 10, 1.0);
    region.rect = Rect(0, 0, 20, 20);  // same centre, other box
    // The second region repeats the position, time and object of the first, so it is ignored
    // entirely: no point is added and lastRect keeps the earlier box.
    Peer::AppendMotionChainPoint(detector, chain, region, 0);
    EXPECT_EQ(chain.points.size(), 1u);
    EXPECT_EQ(chain.lastRect, Rect(8, 8, 12, 12));
}

TEST_F(ChainFixture, FullChainIsThinnedBeforeAppending)
{
    std::vector<std::pair<int, int>> points;
    for (int i = 0; i < 192; ++i)
        points.emplace_back(i, 0);
    Chain& chain = MakeChain(points);
    ASSERT_EQ(chain.points.size(), 192u);
    Peer::AppendMotionChainPoint(detector, chain, Region(500, 0, 100.0), 0);
    // Even positions 0..190 (96 points) plus the former last, then the new one.
    ASSERT_EQ(chain.points.size(), 98u);
    // After thinning, index k holds former position 2k, so index 95 holds x = 190. Position 191 is
    // odd and would be lost by halving alone; keeping it preserves the chain's latest observation.
    EXPECT_EQ(chain.points[95].x, 190);
    EXPECT_EQ(chain.points[96].x, 191);
    EXPECT_EQ(chain.points[97].x, 500);
}

TEST_F(ChainFixture, SeventeenthFragmentIsNotRecorded)
{
    Chain& chain = Peer::AddChain(detector);
    for (int object = 0; object < 17; ++object)
        Peer::AppendMotionChainPoint(detector, chain, Region(object * 10, 0, 1.0 + object), object);
    // The cap of 16 applies to the fragment list alone. The seventeenth object's point is still
    // stored with its own objectId, so the list can name fewer objects than the points do.
    EXPECT_EQ(chain.fragments.size(), 16u);
    EXPECT_EQ(chain.points.size(), 17u);
    EXPECT_EQ(chain.points.back().objectId, 16);
}

TEST_F(ChainFixture, DirectionNeedsMoreThanTenPixels)
{
    Chain& shortChain = MakeChain({{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}});
    Peer::UpdateMotionChainDirection(shortChain);
    EXPECT_FALSE(shortChain.hasDirection);

    // The last eight of twelve points stay within 10 px; the whole chain spans 40.
    Chain& longChain = MakeChain(
        {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {31, 0}, {32, 0}, {33, 0}, {34, 0}, {35, 0}, {36, 0}, {37, 0}, {40, 0}});
    // The last eight points run from 31 to 40, only 9 px, so the update falls back to the whole
    // chain. Speed then covers 40 px in 11 steps of 0.04 s, or 0.44 s: about 90.9 px/s.
    Peer::UpdateMotionChainDirection(longChain);
    ASSERT_TRUE(longChain.hasDirection);
    EXPECT_DOUBLE_EQ(longChain.direction.x, 1.0);
    EXPECT_NEAR(longChain.speed, 40.0 / 0.44, 1e-9);
}

TEST_F(ChainFixture, CapacityClamps)
{
    struct Case {
        int limit;
        size_t capacity;
    };
    // Zero or a negative limit selects the default of 128, while a positive one is clamped to
    // 32..1024: 5 rises to 32, 33 stays and 5000 falls to 1024.
    for (const Case c : {Case{0, 128}, Case{-3, 128}, Case{5, 32}, Case{33, 33}, Case{5000, 1024}}) {
        Options options;
        options.MotionChainLimit = c.limit;
        detector.SetOptions(options);
        EXPECT_EQ(Peer::MotionChainCapacity(detector), c.capacity) << c.limit;
    }
}

TEST_F(ChainFixture, FullStoreEvictsOnlyWhatTheRequestAllows)
{
    Options options;
    options.MotionChainLimit = 32;
    detector.SetOptions(options);
    for (int i = 0; i < 32; ++i) {
        // Chain i is last seen at 1.25 + i seconds, so chain 0 is the oldest. Length and fragment
        // count are the same for all of them, which leaves the time to decide.
        Chain& chain = MakeChain({{i * 20, 0}, {i * 20 + 15, 0}}, 1, 0.25, 1.0 + i);
        chain.dormant = true;
    }
    // Only non-ambiguous chains: an ambiguous request finds nothing to evict.
    EXPECT_EQ(Peer::CreateMotionChain(detector, true), -1);
    EXPECT_EQ(tracking.motionChains.size(), 32u);
    // A normal request evicts the chain with the earliest last observation
    // (all else being equal).
    const int id = Peer::CreateMotionChain(detector, false);
    EXPECT_EQ(id, 32);
    EXPECT_EQ(tracking.motionChains.size(), 32u);
    EXPECT_EQ(Peer::FindMotionChain(detector, 0), nullptr);
    EXPECT_NE(Peer::FindMotionChain(detector, 1), nullptr);
}

TEST_F(ChainFixture, EvictionPrefersAmbiguousThenSingleFragmentThenShort)
{
    Options options;
    options.MotionChainLimit = 32;
    detector.SetOptions(options);
    std::vector<int> ids;
    for (int i = 0; i < 32; ++i) {
        // Long multi-fragment chains, except three weaker ones.
        Chain& chain = MakeChain({{0, 0}, {30, 0}, {60, 0}, {90, 0}}, 2, 0.5, 1.0);
        chain.dormant = true;
        ids.push_back(chain.id);
    }
    Peer::FindMotionChain(detector, ids[5])->fragments = {7};    // single fragment
    Peer::FindMotionChain(detector, ids[9])->ambiguous = true;   // ambiguous
    Peer::FindMotionChain(detector, ids[12])->points.resize(2);  // shorter
    // resize drops points but leaves lastTime alone, so it is set by hand to the time of the
    // second point: 1.0 + 0.5 = 1.5 s.
    Peer::FindMotionChain(detector, ids[12])->lastTime = 1.5;
    // The store is full, so each call must first make room. The weak chains sit at 5, 9 and 12 but
    // go in the order 9, 5, 12, so position in the store does not decide.
    Peer::CreateMotionChain(detector, false);
    EXPECT_EQ(Peer::FindMotionChain(detector, ids[9]), nullptr);
    Peer::CreateMotionChain(detector, false);
    EXPECT_EQ(Peer::FindMotionChain(detector, ids[5]), nullptr);
    Peer::CreateMotionChain(detector, false);
    EXPECT_EQ(Peer::FindMotionChain(detector, ids[12]), nullptr);
}

TEST_F(ChainFixture, MergeIntoSelfAndIntoMissing)
{
    Chain& chain = MakeChain({{0, 0}, {20, 0}});
    const int id = chain.id;
    // Merging a chain with itself succeeds without applying the ambiguous flag passed as true. An
    // unknown id on either side fails instead and leaves the store as it was.
    EXPECT_TRUE(Peer::MergeMotionChainIds(detector, id, id, true));
    EXPECT_FALSE(Peer::FindMotionChain(detector, id)->ambiguous);
    EXPECT_FALSE(Peer::MergeMotionChainIds(detector, 99, id, false));
    EXPECT_FALSE(Peer::MergeMotionChainIds(detector, id, -1, false));
    EXPECT_EQ(tracking.motionChains.size(), 1u);
}

TEST_F(ChainFixture, MergeJoinsPointsFragmentsAndReferences)
{
    const int keep = MakeChain({{0, 0}, {20, 0}}, 1, 0.04, 1.0).id;
    Chain& other = MakeChain({{40, 0}, {60, 0}}, 1, 0.04, 2.0);
    // MakeChain gives a one-fragment chain object 0, so the fragment list and the points' objectId
    // are both changed to 5 to make the merge join two distinct objects.
    other.fragments = {5};
    other.points[0].objectId = other.points[1].objectId = 5;
    const int otherId = other.id;
    auto object = std::make_shared<Detector::Object>();
    object->chainId = otherId;
    tracking.removedObjects.push_back(object);
    Detector::Tracking::TerminatedRecord record;
    record.chainId = otherId;
    tracking.terminatedRecords.push_back(record);

    ASSERT_TRUE(Peer::MergeMotionChainIds(detector, keep, otherId, true));
    const Chain* merged = Peer::FindMotionChain(detector, keep);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(Peer::FindMotionChain(detector, otherId), nullptr);
    EXPECT_EQ(merged->points.size(), 4u);
    EXPECT_EQ(merged->fragments, std::vector<int32_t>({0, 5}));
    EXPECT_TRUE(merged->ambiguous);
    EXPECT_DOUBLE_EQ(merged->lastTime, 2.04);
    // References to the absorbed id are rewritten in removed objects and terminated records alike;
    // otherwise they would name a chain that no longer exists.
    EXPECT_EQ(object->chainId, keep);
    EXPECT_EQ(tracking.terminatedRecords[0].chainId, keep);
    EXPECT_TRUE(merged->dormant);
}

TEST_F(ChainFixture, WanderingTwoFragmentChainIsRejected)
{
    // 20 points, path 70 px, displacement 20 px: winding 3.5.
    std::vector<std::pair<int, int>> points;
    for (int x = 0; x <= 45; x += 5)
        points.emplace_back(x, 0);
    for (int x = 40; x >= 20; x -= 5)
        points.emplace_back(x, 0);
    while (points.size() < 20)
        points.emplace_back(20, 0);
    // Points 0 to 9 are the way out to x = 45, points 10 to 19 the way back and the pause, so the
    // fragments split at the turn. The path is 45 + 25 = 70 px; the repeated points add none.
    Chain& chain = MakeChain(points, 2);
    const auto decision = Peer::EvaluateMotionChain(detector, chain.id, 0.15f);
    ASSERT_NEAR(decision.displacement, 20.0, 1e-9);
    ASSERT_NEAR(decision.pathLength, 70.0, 1e-9);
    EXPECT_TRUE(decision.evaluated);
    EXPECT_TRUE(decision.reject);
    EXPECT_EQ(decision.lateralPx, 0.0);
}

TEST_F(ChainFixture, SingleFragmentIsNeverRejected)
{
    std::vector<std::pair<int, int>> points;
    for (int i = 0; i < 40; ++i)
        points.emplace_back(i * 5, (i % 2) * 4);  // a wobbling track of one object over 19.5 s
    Chain& chain = MakeChain(points, 1, 0.5);
    const auto decision = Peer::EvaluateMotionChain(detector, chain.id, 0.15f);
    EXPECT_FALSE(decision.reject);
    EXPECT_FALSE(decision.durationLimited);
}

TEST_F(ChainFixture, DurationLimitNeedsTwoFragments)
{
    struct Case {
        double limit;
        bool exceeded;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{0.5, true}, Case{10.0, false}, Case{inf, false}}) {
        Options options;
        options.DurationLimit = c.limit;
        detector.SetOptions(options);
        Chain& chain = MakeChain({{0, 0}, {10, 0}, {20, 0}}, 2, 0.6);  // spans 1.2 s
        const auto decision = Peer::EvaluateMotionChain(detector, chain.id, 0.15f);
        EXPECT_EQ(decision.durationExceeded, c.exceeded) << c.limit;
        // Three points give fragments 0, 0, 1, and the straight 20 px path has no winding to
        // reject, so `reject` must follow the duration check alone. An infinite limit is never
        // exceeded.
        EXPECT_EQ(decision.reject, c.exceeded) << c.limit;
        EXPECT_NEAR(decision.duration, 1.2, 1e-9);
    }
}

TEST_F(ChainFixture, AmbiguousChainReportsButNeverRejects)
{
    Options options;
    options.DurationLimit = 1.0;
    detector.SetOptions(options);
    Chain& chain = MakeChain({{0, 0}, {10, 0}, {20, 0}}, 2, 1.0);
    chain.ambiguous = true;
    // Two fragments over 2.0 s exceed the 1.0 s limit, which would reject an unambiguous chain.
    // The flag suppresses only the verdict; the counts and the duration are still filled in.
    const auto decision = Peer::EvaluateMotionChain(detector, chain.id, 0.15f);
    EXPECT_EQ(decision.points, 3u);
    EXPECT_EQ(decision.fragments, 2u);
    EXPECT_NEAR(decision.duration, 2.0, 1e-9);
    EXPECT_FALSE(decision.reject);
    EXPECT_FALSE(decision.durationLimited);
}

TEST_F(ChainFixture, MissingChainGivesAnEmptyDecision)
{
    const auto decision = Peer::EvaluateMotionChain(detector, 42, 0.15f);
    EXPECT_FALSE(decision.evaluated);
    EXPECT_FALSE(decision.reject);
    EXPECT_EQ(decision.points, 0u);
}

TEST_F(ChainFixture, ObjectFeedsItsChain)
{
    auto object = std::make_shared<Detector::Object>(3, std::make_shared<Detector::MovingRegion>(Region(10, 10, 1.0)));
    object->type = Detector::Moving;
    Peer::UpdateMotionChain(detector, object);
    EXPECT_EQ(object->chainId, -1);  // one region: no chain yet
    object->AddMovingRegion(std::make_shared<Detector::MovingRegion>(Region(30, 10, 1.04)), Detector::Size(1920, 1080),
                            Detector::Options());
    Peer::UpdateMotionChain(detector, object);
    // Both regions enter the chain at once, including the first one held back earlier, so two
    // points are stored under the object's id 3. The 20 px step exceeds the ten pixels a direction
    // needs.
    ASSERT_EQ(object->chainId, 0);
    EXPECT_EQ(object->chainPointCount, 2u);
    const Chain* chain = Peer::FindMotionChain(detector, 0);
    EXPECT_EQ(chain->points.size(), 2u);
    EXPECT_EQ(chain->fragments, std::vector<int32_t>({3}));
    EXPECT_TRUE(chain->hasDirection);
}

TEST_F(ChainFixture, PruningRemovesOldDormantChains)
{
    Chain& old = MakeChain({{0, 0}, {20, 0}}, 1, 0.04, 1.0);
    old.dormant = true;
    Chain& recent = MakeChain({{0, 0}, {20, 0}}, 1, 0.04, 20.0);
    recent.dormant = true;
    const int recentId = recent.id;
    // The old chain was last seen at 1.04, 19.46 s ago, and the recent one at 20.04, 0.46 s ago.
    // Both are dormant, so age alone separates them.
    Peer::PruneMotionChains(detector, 20.5);  // retention max(10, 1.5) = 10 s
    ASSERT_EQ(tracking.motionChains.size(), 1u);
    EXPECT_EQ(tracking.motionChains[0].id, recentId);
}

}  // namespace
}  // namespace Simd::Motion
