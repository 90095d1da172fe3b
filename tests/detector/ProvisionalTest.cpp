// Provisional chain links across long gaps, and the reassembly of insect
// trajectories whose fragments ended up on separate chains.
#include "CameraOptions.h"
#include "DetectorTestPeer.h"
#include "detector/Detector.h"
#include "support/LogCapture.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace Simd::Motion {
namespace {

using Peer = DetectorTestPeer;
using Rect = DetectorRecords::Rect;
using Chain = Peer::Chain;
using XY = std::pair<int, int>;

constexpr double kStep = 1.0 / 16;  // exact in binary, so gaps compare exactly

Detector::MovingRegion Region(int64_t cx, int64_t cy, double time)
{
    Detector::MovingRegion region;
    region.rect = Rect(cx - 2, cy - 2, cx + 2, cy + 2);
    region.time = time;
    return region;
}

Detector::MeteorPtr MakeMeteor()
{
    auto meteor = std::make_shared<Detector::Meteor>();
    meteor->frames.push_back(std::make_shared<ovFrame>(8, 8, View<MiAllocator>::Gray8));
    return meteor;
}

struct DetectorFixture : ::testing::Test {
    Detector detector;
    Detector::Tracking& tracking = Peer::Tracking(detector);

    // A detection frame of 640 x 360 gives resolution scale 0.5 and reject
    // scale 1: link radius 30 px, largest allowed link distance 120 px.
    void SetUp() override { UseFrame(640, 360); }

    void UseFrame(long width, long height)
    {
        auto& model = Peer::Scene(detector).model;
        model.frameSize = Detector::Size(width, height);
        model.scale = 1;
    }

    // Appends one object's points to a chain, `step` seconds apart from t0.
    void AddRun(Chain& chain, int objectId, const std::vector<XY>& points, double t0, double step = kStep)
    {
        for (size_t i = 0; i < points.size(); ++i)
            Peer::AppendMotionChainPoint(detector, chain,
                                         Region(points[i].first, points[i].second, t0 + step * static_cast<double>(i)),
                                         objectId);
    }

    Chain& NewChain(int objectId, const std::vector<XY>& points, double t0, double step = kStep)
    {
        Chain& chain = Peer::AddChain(detector);
        AddRun(chain, objectId, points, t0, step);
        return chain;
    }

    // Puts a meteor of `objectId` on a chain's waiting list; the object is
    // kept among the removed objects so its status can be checked.
    Detector::MeteorPtr Hold(int chainId, int objectId)
    {
        auto meteor = MakeMeteor();
        Peer::HoldPending(detector, chainId, meteor, objectId);
        auto object = std::make_shared<Detector::Object>();
        object->id = objectId;
        tracking.removedObjects.push_back(object);
        return meteor;
    }

    int StatusOf(int objectId) const
    {
        for (const auto& object : tracking.removedObjects)
            if (object->id == objectId)
                return object->status;
        return 0;
    }

    Chain* Find(int id) { return Peer::FindMotionChain(detector, id); }

    void Reassemble(bool finishing = true, double now = 100.0, double idle = 10.0)
    {
        Peer::ReassemblePendingInsectChains(detector, now, finishing, idle);
    }
};

// Five steps of 20 px to the right, 320 px/s.
const std::vector<XY> kOutward{{100, 100}, {120, 100}, {140, 100}, {160, 100}, {180, 100}, {200, 100}};

// Back towards the start 30 px lower: together with kOutward a V that
// wanders (path 220 px over 31.6 px of displacement).
std::vector<XY> Backward(int dy = 30)
{
    std::vector<XY> points;
    for (int x = 200; x >= 110; x -= 18)
        points.emplace_back(x, 100 + dy);
    return points;
}

using Reassembly = DetectorFixture;

TEST_F(Reassembly, WanderingFragmentsAreMergedAndTheirCandidatesRejected)
{
    const double end = 1.0 + 5 * kStep;
    Chain& first = NewChain(1, kOutward, 1.0);
    const int firstId = first.id;
    const int secondId = NewChain(2, Backward(), end + 0.125).id;
    auto meteor = Hold(secondId, 2);
    ov::test::LogCapture log;

    Reassemble();

    EXPECT_EQ(Find(secondId), nullptr);
    Chain* base = Find(firstId);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->points.size(), 12u);
    EXPECT_EQ(base->fragments, (std::vector<int32_t>{1, 2}));
    EXPECT_FALSE(base->ambiguous);
    EXPECT_TRUE(base->pending.empty());
    EXPECT_EQ(base->rejectedCount, 1u);
    EXPECT_EQ(tracking.rejectedTotal, 1u);
    EXPECT_EQ(tracking.pendingMeteorCount, 0u);
    EXPECT_TRUE(tracking.pendingFrameRefs.empty());
    EXPECT_TRUE(meteor->frames.empty());
    EXPECT_EQ(StatusOf(2), -10);
    EXPECT_TRUE(
        log.Contains("Builtin cached trajectory reassembled as insect: chain=0 chains=2 fragments=2 points=12 "
                     "displacement=31.6 winding=6.96 lateral=0.0"));
}

// Each shape test of the reassembled trajectory, just firing and just not.
// The points follow one another 1/16 s apart; the pieces of a chain are runs
// of one object, and the last chain holds the waiting candidate.
TEST_F(Reassembly, ShapeTestsOfTheMergedTrajectory)
{
    struct Piece {
        int objectId;
        std::vector<XY> points;
    };
    const struct {
        const char* name;
        std::vector<std::vector<Piece>> chains;
        bool insect;
    } cases[] = {
        // Deviation 20 * 100 / 100^2 = 0.2 over the limit 0.15; 0.1 is not.
        {"deviation", {{{1, {{100, 100}, {120, 100}, {140, 100}}}}, {{2, {{160, 120}, {180, 100}, {200, 100}}}}}, true},
        {"small deviation",
         {{{1, {{100, 100}, {120, 100}, {140, 100}}}}, {{2, {{160, 110}, {180, 100}, {200, 100}}}}},
         false},
        // 9 px to both sides of a 200 px line (8 px needed); 7 px is not enough.
        {"two-sided",
         {{{1, {{100, 100}, {130, 109}, {160, 100}, {190, 91}}}},
          {{2, {{220, 100}, {250, 109}, {280, 91}, {300, 100}}}}},
         true},
        {"two-sided too small",
         {{{1, {{100, 100}, {130, 107}, {160, 100}, {190, 93}}}},
          {{2, {{220, 100}, {250, 107}, {280, 93}, {300, 100}}}}},
         false},
        // One side of a 300 px line: over 0.045 * 300 = 13.5 px.
        {"lateral on a long line",
         {{{1, {{100, 100}, {140, 100}, {180, 114}, {220, 100}}}},
          {{2, {{260, 100}, {300, 100}, {340, 100}, {400, 100}}}}},
         true},
        {"lateral within 13.5 px",
         {{{1, {{100, 100}, {140, 100}, {180, 113}, {220, 100}}}},
          {{2, {{260, 100}, {300, 100}, {340, 100}, {400, 100}}}}},
         false},
        // 9 px off a 220 px line counts from three fragments on.
        {"lateral of three fragments",
         {{{1, {{100, 100}, {130, 100}}}, {2, {{160, 109}, {190, 100}}}},
          {{3, {{220, 100}, {250, 100}, {280, 100}, {320, 100}}}}},
         true},
        {"lateral of two fragments",
         {{{1, {{100, 100}, {130, 100}, {160, 109}, {190, 100}}}},
          {{3, {{220, 100}, {250, 100}, {280, 100}, {320, 100}}}}},
         false},
        // Head (20, 10) against tail (40, 0): 26.6 degrees over the 25 degree
        // limit from four fragments on; head (20, 9) turns 24.2 degrees.
        {"turn",
         {{{1, {{100, 100}, {105, 103}, {110, 105}}}, {2, {{115, 108}, {120, 110}, {210, 100}}}},
          {{3, {{220, 100}, {230, 100}}}, {4, {{240, 100}, {250, 100}}}}},
         true},
        {"small turn",
         {{{1, {{100, 100}, {105, 103}, {110, 105}}}, {2, {{115, 107}, {120, 109}, {210, 100}}}},
          {{3, {{220, 100}, {230, 100}}}, {4, {{240, 100}, {250, 100}}}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracking.motionChains.clear();
        double t = 1.0;
        int last = -1;
        for (const auto& pieces : c.chains) {
            Chain& chain = Peer::AddChain(detector);
            last = chain.id;
            for (const auto& piece : pieces) {
                AddRun(chain, piece.objectId, piece.points, t);
                t += kStep * static_cast<double>(piece.points.size());
            }
        }
        Hold(last, 9);
        Reassemble();
        EXPECT_EQ(tracking.motionChains.size(), c.insect ? 1u : c.chains.size());
    }
}

// The deviation ratio is held in single precision, as in a chain's own
// evaluation: 601802 px² over a displacement of (2003, 2) gives 0.1500000125,
// which is 0.15f itself and so does not exceed the limit 0.15f.
TEST_F(Reassembly, DeviationIsJudgedAsInTheChainEvaluation)
{
    UseFrame(2560, 1440);
    const std::vector<XY> head{{100, 100}, {700, 100}, {1300, 100}};
    const std::vector<XY> tail{{1400, 100}, {1652, 402}, {2103, 102}};
    const double tailStart = 1.0 + 3 * kStep;

    Chain& whole = NewChain(1, head, 1.0);
    AddRun(whole, 2, tail, tailStart);
    const Detector::MotionChainDecision decision = Peer::EvaluateMotionChain(detector, whole.id, 0.15f);
    EXPECT_TRUE(decision.evaluated);
    EXPECT_EQ(decision.deviation, 0.15f);
    EXPECT_FALSE(decision.reject);

    tracking.motionChains.clear();
    NewChain(1, head, 1.0);
    Hold(NewChain(2, tail, tailStart).id, 2);
    Reassemble();
    EXPECT_EQ(tracking.motionChains.size(), 2u);
    EXPECT_EQ(tracking.rejectedTotal, 0u);
}

TEST_F(Reassembly, StraightContinuationIsLeftAlone)
{
    NewChain(1, kOutward, 1.0);
    const int secondId = NewChain(2, {{220, 100}, {240, 100}, {260, 100}, {280, 100}}, 1.0 + 6 * kStep).id;
    Hold(secondId, 2);
    Reassemble();
    EXPECT_EQ(tracking.motionChains.size(), 2u);
    EXPECT_EQ(Find(secondId)->pending.size(), 1u);
    EXPECT_EQ(tracking.rejectedTotal, 0u);
}

TEST_F(Reassembly, DisabledByDeviationRatioOrSearchRadius)
{
    const std::vector<std::function<void(Options&)>> disable{
        [](Options& o) { o.MaxDeviationRatio = 0.0f; },
        [](Options& o) { o.PersistenceSearchRadius = 0; },
    };
    for (size_t i = 0; i < disable.size(); ++i) {
        SCOPED_TRACE(i);
        tracking.motionChains.clear();
        Options options;
        disable[i](options);
        detector.SetOptions(options);
        NewChain(1, kOutward, 1.0);
        Hold(NewChain(2, Backward(), 1.5).id, 2);
        Reassemble();
        EXPECT_EQ(tracking.motionChains.size(), 2u);
    }
}

TEST_F(Reassembly, WithoutFinishingWaitsForAnIdleWaitingChain)
{
    NewChain(1, kOutward, 1.0);
    Chain& second = NewChain(2, Backward(), 1.5);
    Hold(second.id, 2);
    const double last = second.lastTime;
    Reassemble(false, last + 0.9375, 1.0);
    EXPECT_EQ(tracking.motionChains.size(), 2u);
    Reassemble(false, std::numeric_limits<double>::quiet_NaN(), 1.0);
    EXPECT_EQ(tracking.motionChains.size(), 2u);
    Reassemble(false, last + 1.0, 1.0);
    EXPECT_EQ(tracking.motionChains.size(), 1u);
    EXPECT_EQ(tracking.rejectedTotal, 1u);
}

TEST_F(Reassembly, GapBetweenFragmentsMustLieInHalfASecond)
{
    const double end = 1.0 + 5 * kStep;
    const struct {
        double gap;
        bool merged;
    } cases[] = {{0.0, false}, {0.125, true}, {0.5, true}, {0.5 + kStep / 64, false}, {-kStep, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap);
        tracking.motionChains.clear();
        NewChain(1, kOutward, 1.0);
        Hold(NewChain(2, Backward(), end + c.gap).id, 2);
        Reassemble();
        EXPECT_EQ(tracking.motionChains.size(), c.merged ? 1u : 2u);
    }
}

TEST_F(Reassembly, PointsBelowTheBottomBoundaryExcludeTheChain)
{
    UseFrame(1920, 1080);  // one detection pixel per frame pixel
    for (const int lowest : {900, 901}) {
        SCOPED_TRACE(lowest);
        tracking.motionChains.clear();
        std::vector<XY> outward, back;
        for (const auto& [x, y] : kOutward)
            outward.emplace_back(x, y + lowest - 130);
        for (const auto& [x, y] : Backward())
            back.emplace_back(x, y + lowest - 130);
        NewChain(1, outward, 1.0);
        Hold(NewChain(2, back, 1.5).id, 2);
        Reassemble();
        EXPECT_EQ(tracking.motionChains.size(), lowest == 900 ? 1u : 2u);
    }
}

TEST_F(Reassembly, DetectionScaleAppliesToTheBottomBoundary)
{
    UseFrame(960, 540);
    Peer::Scene(detector).model.scale = 2;  // row 451 is frame row 902
    std::vector<XY> back;
    for (const auto& [x, y] : Backward(351))
        back.emplace_back(x, y);
    NewChain(1, kOutward, 1.0);
    Hold(NewChain(2, back, 1.5).id, 2);
    Reassemble();
    EXPECT_EQ(tracking.motionChains.size(), 2u);
}

TEST_F(Reassembly, RunsOfOneChainNeverLinkToEachOther)
{
    Chain& chain = NewChain(1, kOutward, 1.0);
    AddRun(chain, 2, Backward(), 1.5);
    Hold(chain.id, 2);
    Reassemble();
    ASSERT_EQ(tracking.motionChains.size(), 1u);
    EXPECT_EQ(tracking.motionChains[0].pending.size(), 1u);
}

TEST_F(Reassembly, GroupWithoutWaitingCandidatesIsUntouched)
{
    NewChain(1, kOutward, 1.0);
    NewChain(2, Backward(), 1.5);
    Reassemble();
    EXPECT_EQ(tracking.motionChains.size(), 2u);
}

TEST_F(Reassembly, AmbiguousChainsTakeNoPart)
{
    NewChain(1, kOutward, 1.0);
    Chain& second = NewChain(2, Backward(), 1.5);
    second.ambiguous = true;
    Hold(second.id, 2);
    Reassemble();
    EXPECT_EQ(tracking.motionChains.size(), 2u);
}

// A meteor ends; damage strikes the frames after it and its fragments come
// up 85 px on, moving at the meteor's pace; the rows it held pass a slow
// mover 20 px further. Without the damage the three runs are one wandering
// path (an insect's, each piece straight), and the meteor goes with it. Damage holds what it struck where
// it struck, so a chain seen only in frames with parts held ties no path
// together: the meteor waits on its own chain.
TEST_F(Reassembly, AChainSeenOnlyWithPartsHeldTiesNoPathTogether)
{
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "with parts held" : "whole frames");
        SetUp();
        tracking = Detector::Tracking();
        const int meteorId = NewChain(1, kOutward, 1.0).id;  // ends at 1.3125 s
        NewChain(2, {{260, 160}, {280, 160}}, 1.625);
        NewChain(3, {{280, 180}, {282, 180}, {284, 180}, {286, 180}, {288, 180}, {290, 180}}, 1.875);
        if (damage)
            tracking.unseenSpans = {{1.6, 1.7}};
        Hold(meteorId, 1);
        Reassemble();
        EXPECT_EQ(StatusOf(1), damage ? 0 : -10);
        EXPECT_EQ(tracking.motionChains.size(), damage ? 3u : 1u);
    }
}

// A ends 84 or 85 px before J starts, half a second earlier; K ends where J
// starts just before it, so J's cheapest predecessor is K and the link from
// A to J is not mutual. It still joins when it costs 0.75 at most:
// 0.1 * 0.5 + 84 / 120 = 0.75.
TEST_F(Reassembly, CheapOneSidedLinkJoinsUpToCostThreeQuarters)
{
    for (const int distance : {84, 85}) {
        SCOPED_TRACE(distance);
        tracking.motionChains.clear();
        const int jx = 200 + distance;
        const int aId = NewChain(1, kOutward, 1.0).id;
        const int kId = NewChain(2, {{jx, 160}, {jx, 100}}, 1.25, 0.5).id;
        const int jId = NewChain(3, {{jx, 100}, {260, 110}, {240, 120}, {220, 130}, {200, 140}}, 1.8125).id;
        Hold(aId, 1);
        Reassemble();
        if (distance == 84) {
            ASSERT_EQ(tracking.motionChains.size(), 1u);
            EXPECT_EQ(tracking.motionChains[0].id, aId);
            EXPECT_EQ(tracking.motionChains[0].fragments, (std::vector<int32_t>{1, 2, 3}));
        } else {
            EXPECT_EQ(tracking.motionChains.size(), 3u);
            EXPECT_NE(Find(kId), nullptr);
            EXPECT_NE(Find(jId), nullptr);
            EXPECT_EQ(Find(aId)->pending.size(), 1u);
        }
    }
}

TEST_F(Reassembly, BaseIsTheMemberThatStartedFirst)
{
    const int laterStart = NewChain(2, Backward(), 1.5).id;  // first in the store
    const int earlierStart = NewChain(1, kOutward, 1.0).id;
    Hold(laterStart, 2);
    ov::test::LogCapture log;
    Reassemble();
    ASSERT_EQ(tracking.motionChains.size(), 1u);
    EXPECT_EQ(tracking.motionChains[0].id, earlierStart);
    EXPECT_TRUE(log.ContainsFragment("reassembled as insect: chain=1 chains=2 "));
}

using ProvisionalLinks = DetectorFixture;

// A predecessor that ended at (100, 100) at t = 1 moving right at 50 px/s.
Chain& Predecessor(DetectorFixture& f, int objectId, int y = 100, double speed = 50.0)
{
    Chain& chain = f.NewChain(objectId, {{60, y}, {100, y}}, 0.2, 0.8);
    chain.direction = Simd::Point<double>(1.0, 0.0);
    chain.speed = speed;
    chain.hasDirection = true;
    chain.dormant = true;
    return chain;
}

// A chain first seen 2 s later where the predecessor would be by then,
// moving the same way at 60 px/s.
Chain& Successor(DetectorFixture& f, int objectId, int parentId, bool withDirection = true)
{
    Chain& chain = f.NewChain(objectId, {{200, 100}, {260, 100}}, 3.0, 1.0);
    chain.parentChainId = parentId;
    chain.hasDirection = withDirection;
    chain.direction = withDirection ? Simd::Point<double>(1.0, 0.0) : Simd::Point<double>();
    chain.speed = withDirection ? 60.0 : 0.0;
    return chain;
}

TEST_F(ProvisionalLinks, ConfirmedPredecessorTakesTheChainOver)
{
    const int parentId = Predecessor(*this, 1).id;
    const int childId = Successor(*this, 2, parentId).id;
    auto object = std::make_shared<Detector::Object>();
    object->id = 2;
    object->chainId = childId;
    tracking.objects.push_back(object);
    EXPECT_EQ(Peer::ConfirmedExtendedPredecessors(detector, *Find(childId)), (std::vector<int32_t>{parentId}));

    Peer::ResolveProvisionalAssociations(detector, 4.0, false);

    EXPECT_EQ(Find(childId), nullptr);
    Chain* parent = Find(parentId);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->points.size(), 4u);
    EXPECT_EQ(parent->fragments, (std::vector<int32_t>{1, 2}));
    EXPECT_FALSE(parent->ambiguous);
    EXPECT_EQ(object->chainId, parentId);
}

TEST_F(ProvisionalLinks, TwoConfirmedPredecessorsMakeTheChainAmbiguous)
{
    const int parentId = Predecessor(*this, 1).id;
    const int otherId = Predecessor(*this, 2, 110).id;
    Chain& child = Successor(*this, 3, parentId);
    EXPECT_EQ(Peer::ConfirmedExtendedPredecessors(detector, child), (std::vector<int32_t>{parentId, otherId}));
    Peer::ResolveProvisionalAssociations(detector, 4.0, false);
    EXPECT_TRUE(child.ambiguous);
    EXPECT_EQ(child.parentChainId, -1);
    EXPECT_EQ(tracking.motionChains.size(), 3u);
}

TEST_F(ProvisionalLinks, ConfirmingAnotherPredecessorOnlyDropsTheLink)
{
    Chain& unrelated = Predecessor(*this, 1, 300);  // too far off the line
    const int unrelatedId = unrelated.id;
    Predecessor(*this, 2);
    Chain& child = Successor(*this, 3, unrelatedId);
    Peer::ResolveProvisionalAssociations(detector, 4.0, false);
    EXPECT_FALSE(child.ambiguous);
    EXPECT_EQ(child.parentChainId, -1);
    EXPECT_EQ(tracking.motionChains.size(), 3u);

    // A chain already in doubt (built from merged objects) stays so.
    Chain& doubtful = Successor(*this, 4, unrelatedId);
    doubtful.ambiguous = true;
    Peer::ResolveProvisionalAssociations(detector, 4.0, false);
    EXPECT_TRUE(doubtful.ambiguous);
    EXPECT_EQ(doubtful.parentChainId, -1);
}

TEST_F(ProvisionalLinks, WhatConfirmsAPredecessor)
{
    const struct {
        const char* name;
        std::function<void(Chain& parent, Chain& child)> change;
        bool confirmed;
    } cases[] = {
        {"as built", [](Chain&, Chain&) {}, true},
        {"speed ratio 2", [](Chain& p, Chain& c) { c.speed = 2 * p.speed; }, true},
        {"speed ratio above 2", [](Chain& p, Chain& c) { c.speed = 2.01 * p.speed; }, false},
        {"speed ratio below 0.5", [](Chain& p, Chain& c) { c.speed = 0.49 * p.speed; }, false},
        {"heading 20 degrees off",
         [](Chain&, Chain& c) { c.direction = Simd::Point<double>(std::cos(0.349), std::sin(0.349)); }, true},
        {"heading 30 degrees off",
         [](Chain&, Chain& c) { c.direction = Simd::Point<double>(std::cos(0.524), std::sin(0.524)); }, false},
        {"child speed not finite", [](Chain&, Chain& c) { c.speed = std::numeric_limits<double>::infinity(); }, false},
        {"gap within the near window", [](Chain& p, Chain&) { p.lastTime = 1.6; }, false},
        {"gap beyond the duration cap", [](Chain& p, Chain&) { p.lastTime = -7.5; }, false},
        {"parent without direction", [](Chain& p, Chain&) { p.hasDirection = false; }, false},
        {"parent speed zero", [](Chain& p, Chain&) { p.speed = 0.0; }, false},
        {"child without direction", [](Chain&, Chain& c) { c.hasDirection = false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracking.motionChains.clear();
        const int parentId = Predecessor(*this, 1).id;
        Chain& child = Successor(*this, 2, parentId);
        c.change(*Find(parentId), child);
        EXPECT_EQ(Peer::ConfirmedExtendedPredecessors(detector, child).size(), c.confirmed ? 1u : 0u);
    }
}

TEST_F(ProvisionalLinks, MissingOrDirectionlessPredecessorMakesTheChainAmbiguous)
{
    Chain& orphan = Successor(*this, 1, 42);
    Peer::ResolveProvisionalAssociations(detector, 4.0, false);
    EXPECT_TRUE(orphan.ambiguous);
    EXPECT_EQ(orphan.parentChainId, -1);

    for (const bool childDirection : {true, false}) {
        SCOPED_TRACE(childDirection);
        tracking.motionChains.clear();
        Chain& parent = Predecessor(*this, 1);
        parent.speed = std::numeric_limits<double>::quiet_NaN();
        Chain& child = Successor(*this, 2, parent.id, childDirection);
        Peer::ResolveProvisionalAssociations(detector, 4.0, false);
        EXPECT_TRUE(child.ambiguous);
        EXPECT_EQ(child.parentChainId, -1);
    }
}

TEST_F(ProvisionalLinks, ChainWithUnusableDirectionBecomesAmbiguous)
{
    Chain& parent = Predecessor(*this, 1);
    Chain& child = Successor(*this, 2, parent.id);
    child.direction.x = std::numeric_limits<double>::quiet_NaN();
    Peer::ResolveProvisionalAssociations(detector, 4.0, false);
    EXPECT_TRUE(child.ambiguous);
    EXPECT_EQ(child.parentChainId, -1);
}

TEST_F(ProvisionalLinks, LinkWithoutDirectionWaitsThenExpires)
{
    // The successor was last seen at t = 4; the duration cap is 10 s.
    const struct {
        double now;
        bool finishing;
        bool kept;
    } cases[] = {
        {13.9375, false, true},
        {14.0, false, false},
        {5.0, true, false},
        {3.0, false, false},  // clock went back
        {std::numeric_limits<double>::quiet_NaN(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        tracking.motionChains.clear();
        Chain& parent = Predecessor(*this, 1);
        const int parentId = parent.id;
        Chain& child = Successor(*this, 2, parentId, false);
        Peer::ResolveProvisionalAssociations(detector, c.now, c.finishing);
        EXPECT_EQ(child.parentChainId, c.kept ? parentId : -1);
        EXPECT_FALSE(child.ambiguous);
    }
}

// An insect near the lens flies one leg of its zig-zag, drops out of sight
// for a few frames and comes back 30 px aside on the next leg. Each leg is a
// straight fast track that passes candidate evaluation, and chain assignment
// cannot tie the second to the first (sideways jump), so the two meteors
// wait on separate chains until reassembly sees the whole trajectory.
TEST(ReassemblyEndToEnd, ZigZagInTwoFragmentsGivesNoMeteor)
{
    ov::test::SkyOptions skyOptions;
    skyOptions.width = 320;  // below the smallest resolution scale: size does not matter
    skyOptions.height = 240;
    skyOptions.startTime = 1000.0;
    skyOptions.starCount = 15;
    ov::test::SyntheticSky sky(skyOptions);
    ov::test::ZigZagScript leg;
    leg.start = {150, 150};
    leg.velocity = {300, 0};
    leg.amplitude = 40;
    leg.period = 1.2;
    leg.duration = 0.3;  // a quarter period: one straight leg
    leg.startTime = 1000.412;
    const auto& first = sky.MoverAt(sky.AddZigZag(leg));
    ov::test::ZigZagScript back = leg;
    back.start = {first.EndPoint().x, first.EndPoint().y - 30};
    back.velocity = {-300, 0};
    back.startTime = first.EndTime() + 0.12;
    const auto& second = sky.MoverAt(sky.AddZigZag(back));

    ov::test::TempDir debugDir;
    Options options;
    options.builtinDebug = true;
    options.builtinDebugDir = debugDir.Path().string();
    ov::test::LogCapture log;
    BuiltinDetectorBackend backend;
    backend.Configure(options, BuiltinDetectorBackend::Mask());
    const Detector& detector = backend.Engine();
    // Waiting meteors are judged once their chain has been idle for the
    // pending time (the duration limit, 10 s): run that long past the end.
    const double until = second.EndTime() + detector.GetOptions().DurationLimit + 0.5;
    ov::test::SkyFrame frame;
    size_t meteors = 0;
    for (int64_t i = 0; sky.FrameTime(i) < until; ++i) {
        sky.Render(i, frame);
        meteors += backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), sky.FrameTime(i)).size();
    }
    EXPECT_EQ(meteors, 0u);
    EXPECT_TRUE(log.ContainsFragment("Builtin cached trajectory reassembled as insect: chain=0 chains=2 fragments=2 "))
        << "both legs should have waited and been rejected together";
    const auto& tracking = Peer::Tracking(Peer::Engine(backend));
    EXPECT_EQ(tracking.stagedTotal, 2u);
    EXPECT_EQ(tracking.rejectedTotal, 2u);
    EXPECT_EQ(tracking.pendingMeteorCount, 0u);
    EXPECT_TRUE(backend.Finish().empty());

    // Both waiting meteors have their decision row: source, time, stage,
    // object, decision, reason, ...
    std::istringstream decisions(ov::test::ReadFile(debugDir / "builtin_decisions_v2.tsv"));
    size_t reassembled = 0;
    for (std::string line; std::getline(decisions, line);) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, '\t');)
            fields.push_back(field);
        if (fields.size() > 5 && fields[5] == "chain_reassembled_shape_pending") {
            EXPECT_EQ(fields[2], "pending_resolve");
            EXPECT_EQ(fields[4], "reject");
            ++reassembled;
        }
    }
    EXPECT_EQ(reassembled, 2u);
}

// The meteors the built-in detector, set up as a camera sets it up, finds
// in the sky's frames before `until` and at the stream's end there.
Detector::MeteorList CameraMeteors(const ov::test::SyntheticSky& sky, double until)
{
    BuiltinDetectorBackend backend;
    backend.Configure(CameraOptions(), BuiltinDetectorBackend::Mask());
    Detector::MeteorList found;
    const auto take = [&found](const Detector::MeteorList& meteors) {
        found.insert(found.end(), meteors.begin(), meteors.end());
    };
    ov::test::SkyFrame frame;
    for (int64_t i = 0; sky.FrameTime(i) < until; ++i) {
        sky.Render(i, frame);
        take(backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), sky.FrameTime(i)));
    }
    take(backend.Finish());
    return found;
}

// A meteor crosses the sky while a blinking aircraft, low in the frame,
// has been seen longer than the duration limit; the meteor ends about 70 px
// above the aircraft's path, and the aircraft's next blink begins 0.4 s
// later 90 px off the meteor's end. Held until its chain is judged, the
// meteor was tied to the aircraft's chain as one wandering insect path (the
// meteor's own pace bridged the gap to the blink) and rejected with it,
// whether the stream ended 3.5 s after it (an HLS stream's last segment) or
// went on until its chain was judged.
TEST(ReassemblyEndToEnd, MeteorEndingBesideABlinkingAircraftIsFound)
{
    const double meteorStart = 1011.078;
    for (const double after : {3.5, 6.0}) {
        SCOPED_TRACE(after);
        ov::test::SkyOptions skyOptions;
        skyOptions.width = 320;
        skyOptions.height = 180;
        skyOptions.startTime = 1000.0;
        skyOptions.starCount = 15;
        ov::test::SyntheticSky sky(skyOptions);
        ov::test::SlowMoverScript aircraft;
        aircraft.start = {12.8, 167.4};
        aircraft.velocity = {19.0, -0.675};
        aircraft.brightness = 150;
        aircraft.blinkPeriod = 1.0;
        aircraft.duration = 16;
        aircraft.startTime = 1000.0;
        sky.AddSlowMover(aircraft);
        ov::test::MeteorScript script;
        script.start = {96, 27};
        script.direction = {0.5, 1};
        script.speed = 240;
        script.length = 16;
        script.duration = 0.6;
        script.startTime = meteorStart;
        const auto& meteor = sky.MoverAt(sky.AddMeteor(script));

        const Detector::MeteorList found = CameraMeteors(sky, meteor.EndTime() + after);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_NEAR(found[0]->eventTime, meteorStart, 0.1);
        EXPECT_NEAR(found[0]->duration, script.duration, 0.1);
    }
}

// A meteor ends 0.3-0.6 s before a blinking aircraft enters the frame
// where the meteor's path points (within the reach a meteor fading and
// brightening again is allowed), as in the demo sky. The aircraft's first
// blink was taken for the meteor's continuation and the whole crossing
// joined the meteor's chain; that chain turned back on itself, and the
// meteor was rejected with it (0.45 and 0.6 s; at 0.6 s the aircraft was
// saved instead). An earlier aircraft still crossing, whose long chain the
// blink joined instead, hid the fault.
TEST(ChainEndToEnd, AnAircraftEnteringWhereAMeteorsPathPointsLeavesTheMeteorWhole)
{
    constexpr double kStart = 1000.0, kMeteorStart = 1011.065;
    const struct {
        double entry;  // the aircraft's first blink, after the meteor's end
        bool earlierPass;
    } cases[] = {{0.3, false}, {0.45, false}, {0.6, false}, {0.435, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "aircraft " << c.entry << " s after the meteor, earlier pass " << c.earlierPass);
        ov::test::SkyOptions skyOptions;
        skyOptions.width = 640;
        skyOptions.height = 360;
        skyOptions.startTime = kStart;
        skyOptions.starCount = 30;
        ov::test::SyntheticSky sky(skyOptions);
        ov::test::MeteorScript script;
        script.start = {547, 106};
        script.direction = {-0.927, 0.375};
        script.speed = 431;
        script.length = 32;
        script.duration = 0.5;
        script.startTime = kMeteorStart;
        const auto& meteor = sky.MoverAt(sky.AddMeteor(script));
        // Aircraft crossing in 16 s, one after the other, as in the demo sky.
        ov::test::SlowMoverScript aircraft;
        aircraft.start = {25.6, 334.8};
        aircraft.velocity = {38, -1.35};
        aircraft.brightness = 150;
        aircraft.blinkPeriod = 1.0;
        aircraft.duration = 16;
        aircraft.startTime = meteor.EndTime() + c.entry;
        sky.AddSlowMover(aircraft);
        if (c.earlierPass) {
            aircraft.startTime -= 16;
            sky.AddSlowMover(aircraft);
        }

        const Detector::MeteorList found = CameraMeteors(sky, meteor.EndTime() + 8.0);
        std::ostringstream told;
        for (const auto& m : found)
            told << " " << m->eventTime - kStart << " s for " << m->duration << " s;";
        ASSERT_EQ(found.size(), 1u) << told.str();
        EXPECT_NEAR(found[0]->eventTime, kMeteorStart, 0.1);
        EXPECT_NEAR(found[0]->duration, script.duration, 0.1);
    }
}

// A recorded sky of four meteors, 0.4 s each, as a camera on a loaded
// machine hands it on: a frame or a few left out before the first meteor.
// The fourth meteor ends 1.2 s after the second, about 10 px from where the
// second ended; the second's track, waiting out its after-frames, took the
// fourth's last region as its own, which made it 1.6 s long against a
// duration limit of 1 s, and was deleted with the meteor. Each meteor is
// found once at its start and length, whichever frames were left out.
TEST(TrackingEndToEnd, AMeteorEndingWhereAnEarlierOneEndedLeavesItWhole)
{
    const struct {
        ov::test::SkyPoint start, direction;
        double time;
    } meteors[] = {{{60, 50}, {1, 0.5}, 0.5}, {{420, 60}, {-0.8, 1}, 1.1}, {{80, 220}, {1, -0.4}, 1.7},
                   {{300, 40}, {0.2, 1}, 2.3}};
    const struct {
        int64_t first, count;  // frames left out
    } gaps[] = {{0, 0}, {0, 1}, {8, 1}, {10, 2}, {10, 3}};
    constexpr double kStart = 1000.0, kDuration = 0.4;
    for (const auto& gap : gaps) {
        SCOPED_TRACE(::testing::Message() << "frames " << gap.first << " + " << gap.count << " left out");
        ov::test::SkyOptions skyOptions;
        skyOptions.width = 480;
        skyOptions.height = 272;
        skyOptions.starCount = 20;
        skyOptions.seed = 21;
        skyOptions.startTime = kStart;
        ov::test::SyntheticSky sky(skyOptions);
        for (const auto& m : meteors) {
            ov::test::MeteorScript script;
            script.start = m.start;
            script.direction = m.direction;
            script.speed = 400;
            script.brightness = 200;
            script.duration = kDuration;
            script.startTime = kStart + m.time;
            sky.AddMeteor(script);
        }
        BuiltinDetectorBackend backend;
        Options options = CameraOptions();
        options.DurationLimit = 1.0;
        backend.Configure(options, BuiltinDetectorBackend::Mask());
        std::vector<Detector::MeteorPtr> found;
        const auto take = [&found](const Detector::MeteorList& list) { found.insert(found.end(), list.begin(), list.end()); };
        ov::test::SkyFrame frame;
        for (int64_t i = 0; sky.FrameTime(i) < kStart + 3.2; ++i) {
            if (i >= gap.first && i < gap.first + gap.count)
                continue;
            sky.Render(i, frame);
            take(backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), sky.FrameTime(i)));
        }
        take(backend.Finish());
        ASSERT_EQ(found.size(), 4u);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->eventTime < b->eventTime; });
        for (std::size_t k = 0; k < found.size(); ++k) {
            EXPECT_NEAR(found[k]->eventTime, kStart + meteors[k].time, 0.1) << k;
            EXPECT_NEAR(found[k]->duration, kDuration, 0.1) << k;
        }
    }
}

}  // namespace
}  // namespace Simd::Motion
