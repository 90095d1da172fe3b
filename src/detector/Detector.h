// The built-in motion and meteor detector: turns a stream of grey frames
// into meteor records through a fixed cycle of stages.
//
// Not thread-safe: one thread at a time drives a detector (the camera's
// detect thread, or the scanning thread of a file scan). The stages take no
// lock and start no thread.
#pragma once

#include "base/Meteor.h"
#include "detector/Options.h"
#include "simd/SimdGeometry.h"
#include "simd/SimdView.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Simd::Motion {

class DetectorTestPeer;

class Detector : public DetectorRecords {
public:
    using Image = View<MiAllocator>;
    using Pyramid = std::vector<Image>;
    using Size = Simd::Point<long>;

    // The public options followed by internal constants fixed at construction.
    struct Options : Motion::Options {
        int levelBase = 3;  // base of the calibration scale-level rule
    };

    struct Object;

    // One region of one frame, shared between the frame's region list and
    // the trajectories of objects.
    struct MovingRegion {
        uint8_t index = 0;               // label in the segmentation mask: region number + 3
        Rect rect;                       // bounding rectangle, detection pixels
        int32_t level = 0;               // pyramid level (always 0)
        double time = 0.0;               // scene time of its frame
        Point point;                     // centre of rect
        Object* object = nullptr;        // object that took the region; null while free
        int32_t bmax = 0;                // brightest grey value under the region
        int32_t bavg = 0;                // bsum / bcnt
        int32_t bsum = 0;                // sum of grey values
        int32_t bcnt = 0;                // number of pixel takings
        std::shared_ptr<Image> hitCrop;  // copy of the hit map under rect
    };
    using MovingRegionPtr = std::shared_ptr<MovingRegion>;

    enum ObjectType : int32_t { Static = 0, Moving = 1, Confirmed = 2, Deleted = 3 };

    // One tracked object.
    struct Object {
        int32_t id = 0;
        int32_t movingId = -1;  // sequence number given by classification
        Point center;           // centre of the last region added
        Rect rect;              // smoothed rectangle
        Rect bounds;            // union of all region rectangles
        std::vector<MovingRegionPtr> trajectory;
        int32_t chainId = -1;          // motion chain, -1 none
        uint64_t chainPointCount = 0;  // trajectory regions already fed into the chain
        bool terminatedRecorded = false;
        int32_t type = Static;
        int32_t status = 0;  // outcome code
        Point startPoint;    // centre of the first region
        double timeStart = 0.0;
        double timeLast = 0.0;
        bool linear = true;
        int32_t postFrameCount = 0;      // frames collected after confirmation
        std::vector<ovFramePtr> frames;  // event frames, oldest first
        Object() = default;
        // A new Static object started by one region.
        Object(int32_t id, const std::shared_ptr<MovingRegion>& region);
        // Extends the trajectory and updates the smoothed rectangle. Always true.
        bool AddMovingRegion(const std::shared_ptr<MovingRegion>& region, const Size& frameSize,
                             const Options& options);
        // Absorbs an earlier object that ended just before this one began.
        bool Merge(const std::shared_ptr<Object>& other, float factor, float window);
    };
    using ObjectPtr = std::shared_ptr<Object>;

    // A meteor waiting on its motion chain until the chain is judged.
    struct PendingCandidate {
        MeteorPtr meteor;
        int objectId = -1;
        uint64_t trajectorySize = 0;
        double centroidDistance = 0.0;
        double bboxDiagonal = 0.0;
        double deviation = 0.0;
    };

    // Verdict and figures of a motion chain's shape evaluation.
    struct MotionChainDecision {
        bool evaluated = false;
        bool reject = false;
        bool durationLimited = false;
        bool durationExceeded = false;
        float deviation = 0.0f;
        float turnDeg = 0.0f;
        double duration = 0.0;
        double displacement = 0.0;
        double lateralPx = 0.0;
        double pathLength = 0.0;
        double winding = 0.0;
        uint64_t points = 0;
        uint64_t fragments = 0;
    };

    struct Tracking {
        // One sample of a track.
        struct MotionChainPoint {
            double time = 0.0;
            int32_t x = 0;
            int32_t y = 0;
            int32_t objectId = -1;
            bool operator==(const MotionChainPoint&) const = default;
        };

        // The fragments of one track, tied together across objects.
        struct MotionChain {
            int32_t id = -1;
            std::vector<MotionChainPoint> points;  // oldest first, at most 192
            std::vector<int32_t> fragments;        // object ids, at most 16
            Rect lastRect;
            double lastTime = 0.0;
            Simd::Point<double> direction;
            double speed = 0.0;
            bool hasDirection = false;
            bool dormant = false;
            bool ambiguous = false;
            std::vector<PendingCandidate> pending;
            double pendingSince = 0.0;
            int32_t parentChainId = -1;
            bool durationExceeded = false;
            uint64_t stagedCount = 0;
            uint64_t releasedCount = 0;
            uint64_t rejectedCount = 0;
            uint64_t overflowReleasedCount = 0;
        };

        // A fragment whose object has ended.
        struct TerminatedRecord {
            Point endPoint;
            double endTime = 0.0;
            double startTime = 0.0;
            Simd::Point<double> direction;
            double speed = 0.0;
            bool hasDirection = false;
            Rect lastRect;
            int32_t chainId = -1;
            bool cleanEnd = true;
        };

        std::vector<ObjectPtr> objects;
        std::vector<ObjectPtr> removedObjects;  // removed in the current step
        int32_t nextObjectId = 0;
        std::vector<MotionChain> motionChains;  // sorted by id
        int32_t nextMotionChainId = 0;
        std::vector<TerminatedRecord> terminatedRecords;
        double lastChainPruneTime = 0.0;
        std::unordered_map<const void*, uint64_t> pendingFrameRefs;  // frame identity -> count
        uint64_t pendingMeteorCount = 0;
        MeteorList readyMeteors;
        uint64_t stagedTotal = 0;
        uint64_t releasedTotal = 0;
        uint64_t rejectedTotal = 0;
        uint64_t overflowReleasedTotal = 0;
        uint64_t pendingDroppedTotal = 0;  // meteors dropped by a full pending store
        // Spans of time (begin, end), oldest first, in which parts of the
        // frames were held still: what moved there went unseen.
        std::vector<std::pair<double, double>> unseenSpans;
        bool nextFramePartsHeld = false;
        // The reference was restarted after a frame: that frame's time still
        // tells where the unseen time before the next one began.
        bool referenceRestarted = false;
        // The stream broke before the next frame (FinishAtBreak): the time up
        // to it went unseen.
        bool nextFrameAfterBreak = false;
    };

    // A block of the adaptive-threshold grid.
    struct ThresholdBlock {
        int64_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
        int32_t count = 0;                                 // ROI pixels inside, or the area when there are none
    };

    // Where segmentation looks for moving pixels.
    struct SearchArea {
        Rect rect;
        int32_t level = 0;
        // Runs of inside pixels as byte offsets (begin, end) into a scene image.
        std::vector<std::pair<int64_t, int64_t>> scanlines;
    };

    // The geometry the detector works in (internal model).
    struct Model {
        Size inputFrameSize{0, 0};
        Size frameSize{0, 0};
        uint64_t scale = 1;
        int64_t scaleLevel = 0;
        int64_t levelCount = 1;
        std::vector<Simd::Point<long>> screenRoi;
        Pyramid roiMask;
        std::vector<ThresholdBlock> thresholdBlocks;
        std::vector<SearchArea> searchRegion;
    };

    // Texture features. No stage reads their images, so only the weights
    // and the list of active features are kept up to date; the pyramids stay
    // unallocated.
    struct Texture {
        struct Bound {
            Pyramid value;
            Pyramid count;
        };
        struct Feature {
            Pyramid value;
            Bound lo, hi;
            uint16_t weight = 0;  // low 8 bits of the option weight times 256
            void Create(int weight);
        };
        Feature gray, dx, dy;
        std::vector<Feature*> features;
        void Create(const Options& options);
    };

    // All per-resolution working state.
    struct Scene {
        ovFramePtr frame;
        Image lastFrame;
        bool lastFrameValid = false;
        Image diff;
        Image accum;
        int32_t accumCount = 0;
        std::vector<int32_t> blockThresholds;
        int32_t thresholdUpdateCount = 0;
        Image hitAccum;
        Image hitWork;
        Image hitDecay;
        Image medianWork;  // the full masked difference of a frame that refreshes block thresholds
        Image bandWork;    // scratch rows of the banded difference pass
        int32_t hitDecayCount = 0;
        double time = 0.0;
        double frameInterval = 0.04;
        // Time since the frame before, then the two steps before that; 0
        // where the clock did not move on.
        std::array<double, 3> frameSteps{};
        Pyramid scaled;
        Pyramid workBuffer;
        Model model;
        Texture texture;
        Pyramid difference;
        Pyramid segMask;
        Rect segMaskDirty;  // where segMask may hold seeds or labels; all of it after creation
        struct {
            int32_t create = 0;
            int32_t expand = 0;
        } segmentationThresholds;
        std::vector<MovingRegionPtr> movingRegions;
        Tracking tracking;
        int64_t minShiftSquared = 0;
        int32_t nextMovingId = 0;
        std::vector<ovFramePtr> frameBuffer;  // oldest first
        uint64_t frameBytes = 0;              // bytes the newest frame keeps alive
        uint64_t objectCapHits = 0;
        uint64_t regionCapHits = 0;
        // A horizontal run of pixels, columns first..last of row y.
        struct Run {
            int64_t first = 0, last = 0, y = 0;
        };
        std::vector<Run> segmentationStack;                   // reused by region growth
        std::vector<std::shared_ptr<Object>> passObjects;     // reused by the retirement pass
        std::vector<std::shared_ptr<Object>> stayingObjects;  // reused by the retirement pass
        std::vector<int32_t> prunedChainIds;                  // reused by chain pruning
        std::vector<int32_t> linkedChainIds;                  // reused by the provisional-link pass

        void Create(const Options& options);
    };

    // Regions whose centre lies below this row (frame pixels) are ignored.
    static constexpr int64_t BottomMaskBoundaryY = 900;
    // Sightings a track seen only in frames with parts held needs to count:
    // damage the camera has not found yet shows where it struck for a few
    // frames, until the camera holds that part still.
    static constexpr size_t LeastSightingsWithPartsHeld = 5;
    // Seconds after a break that count as unseen as well: the comparison
    // starts afresh with the first frame after it, so what stayed the same
    // from there on (a light lit then) shows only once it changes.
    static constexpr double kBreakSettle = 1.0;

    Detector();
    virtual ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // Copies the options; logs the pending time-limit warnings. Always true.
    bool SetOptions(const Motion::Options& options);
    void SetFrameBufferCount(int count) { options.FrameBufferCount = count; }
    // Copy-assigns the public scene model; read at the next size change.
    void SetModel(const Motion::Model& model);

    // One detection step; returns the meteors that became final during it.
    MeteorList NextFrame(const ovFramePtr& frame, double t);
    // Ends a stream and returns everything still in progress.
    MeteorList FinishInternal();
    // Ends a stream that was stopped early: as FinishInternal, except that
    // objects still being tracked (a meteor in flight) are dropped instead
    // of judged. Objects whose track has ended and every meteor held back on
    // a motion chain are handed out.
    MeteorList FinishStopped();
    // The earliest event time that a meteor not handed out yet may carry:
    // one built later from a tracked object (whose start an absorbed object
    // or a recently ended fragment of its chain can move earlier), one held
    // back in a motion chain, or one begun by a later frame.
    double EarliestOpenEventTime() const;
    // The stream broke after the last frame (it was lost; frames may come
    // again later): hands out every meteor complete so far, as
    // FinishInternal does, except those held on a slow mover's chain, which
    // is judged when the mover is seen again. The next frame is compared
    // with nothing, and the time up to it is unseen time, so that a slow
    // mover seen again where its motion puts it goes on as the track it
    // was rather than starting a new one.
    MeteorList FinishAtBreak();
    // Throws all per-stream state away (keeps calibration, options, model).
    void Clear();
    // The next frame does not follow the last one (frames were left out
    // between them): it is compared with nothing and becomes the frame the
    // one after it is compared with. Tracks and held meteors stay.
    void RestartReference();
    // The next frame was damaged and comes with parts held at an earlier
    // picture's pixels: the time since the frame before it is unseen time,
    // which the windows that link a track across a break do not count, so
    // that a slow mover hidden meanwhile goes on as the same track.
    void NotePartsHeld();
    // How much of the time from `from` to `to` was unseen.
    double UnseenTime(double from, double to) const;

    const Options& GetOptions() const { return options; }
    const Scene& GetScene() const { return scene; }

    // Pending caps, recomputed from the current options.
    size_t PendingChainCap() const;
    // The frame-reference cap by count alone, for a frame buffer of
    // `frameBufferCount` frames.
    static size_t PendingFrameRefCount(int frameBufferCount);
    size_t PendingMeteorCap() const;
    size_t PendingFrameRefCap() const;
    // Number of chains that hold pending candidates.
    size_t PendingChainCount() const;
    // Frames of the newest frame's size that FrameMemoryLimit holds (at
    // least 1); the frame buffer, each object's track and after-frames and
    // the pending frame references are bounded by it as well as by count.
    size_t FramesWithinMemoryLimit() const;

    // Resolution scale of the current frame size and the reject scale.
    double ResolutionScale() const;
    double RejectScale() const;

private:
    friend class DetectorTestPeer;

    // Calibration and scene (scene model, search region, threshold blocks).
    bool Calibrate(const Size& size);
    void SetScreenRoi(Model& model);
    void GenerateSearchRegion(Model& model);
    void GenerateSearchRegionScanlines(Model& model);
    void GenerateAdaptiveThresholdBlocks(Model& model);

    // Frame input.
    void SetFrame(const ovFramePtr& frame, double t);
    // Warns once per detector when the memory limit cuts the frame counts.
    void NoteFrameMemoryLimit();
    // Most frames of one moving object's track, and of its after-frames.
    size_t TrackFrameLimit() const;
    size_t AfterFrameLimit() const;

    // Difference estimation and segmentation.
    // What hit suppression does in the current frame.
    struct HitSuppression {
        bool enabled = false;
        uint8_t increment = 0;
        uint8_t decay = 0;  // 0 outside a decay step
        uint8_t limit = 0;
    };
    void EstimateDifference();
    void FilterDifferenceBands(bool refreshed);
    void MaskedDifference(size_t y0, size_t y1, uint8_t* dst, size_t dstStride);
    void BinarizeBand(size_t y0, size_t y1);
    void UpdateBlockThresholds();
    void Accumulate();
    HitSuppression PrepareHitSuppression();
    void SuppressFrequentHits(const HitSuppression& hits, size_t y0, size_t y1);
    void UpdateReference();
    void PerformSegmentation();
    bool SegmentSearchArea(const SearchArea& area);
    bool GrowRegion(Image& mask, int32_t level, int64_t seedX, int64_t seedY);
    void TraceSegmentationSummary() const;
    void DebugSegmentation(const char* reason, const MovingRegion& region);

    // Tracking, linking and creation.
    MeteorList TrackObjects();
    void AddFrameToMovingObjects();
    MeteorList DeleteOldObjects();
    void LinkObjects();
    void AddNewObjects();
    void ClassifyObjects();
    static void TrimFrames(Object& object, size_t limit);
    bool PassesDirectionTest(const Object& object, const Point& candidate) const;
    bool PassesContinuityTest(const Object& object, const MovingRegion& candidate, const Point& pred) const;
    static bool WithinPace(const Object& object, const Point& candidate, const Rect& window, double now);
    bool BelowBottomBoundary(const MovingRegion& region) const;
    void DebugNewObject(int32_t objectId, const char* reason, const MovingRegion& region, size_t trajectory,
                        size_t objects);

    // Motion chains.
    int CreateMotionChain(bool ambiguous);
    void AppendMotionChainPoint(Tracking::MotionChain& chain, const MovingRegion& region, int objectId);
    static void DecimateMotionChainPoints(std::vector<Tracking::MotionChainPoint>& points);
    static void UpdateMotionChainDirection(Tracking::MotionChain& chain);
    Tracking::TerminatedRecord MakeTerminatedRecord(const ObjectPtr& object) const;
    static Tracking::TerminatedRecord MotionChainTailRecord(const Tracking::MotionChain& chain);
    bool MergeMotionChainIds(int keepId, int otherId, bool markAmbiguous);
    void MergeMotionChains(const ObjectPtr& a, const ObjectPtr& b);
    bool EvictMotionChainForCapacity(bool ambiguousOnly);
    size_t MotionChainCapacity() const;
    void AssignMotionChain(const ObjectPtr& object, const MovingRegion& region);
    bool MatchTerminatedRecord(const Point& p, const Tracking::TerminatedRecord& r, double dt, double alongFactor,
                               double lateralFactor) const;
    // Whether a fragment at `p` may go on from record `r`, `dt` later,
    // after damage cut `r` short.
    bool MatchCutShort(const Point& p, const Tracking::TerminatedRecord& r, double dt) const;
    bool MatchTightTurn(const MovingRegion& region, const Tracking::TerminatedRecord& r, double dt) const;
    Tracking::TerminatedRecord WithAggregateMotionChainDirection(const Tracking::TerminatedRecord& r,
                                                                 const Tracking::MotionChain& chain) const;
    bool MakeChainAnchor(const Object& object, Tracking::TerminatedRecord& anchor) const;
    double MatchError(const Point& p, const Tracking::TerminatedRecord& r, double dt) const;
    bool AttachToMotionChain(Object& object, int chainId, const Point& p, double t);
    void AdoptEarlierStart(Object& object, int chainId, const Point& p, double t);
    void ReleaseUnqualifiedMotionChain(const ObjectPtr& object);
    // Takes the object's points and fragment out of its chain and leaves it
    // unchained: damage that lies on no path (off the chain's motion).
    void WithdrawFromMotionChain(const ObjectPtr& object);
    void UpdateMotionChain(const ObjectPtr& object);
    // Takes an object that goes another way (GoesAnotherWay) out of its
    // chain, with the start it took over from it; the chain is left dormant
    // where nothing else carries it.
    void LeaveForAChainOfItsOwn(const ObjectPtr& object);
    // Whether a live object (tracked or confirmed) carries the chain.
    bool ChainCarried(int id) const;
    void ResolveProvisionalAssociations(double now, bool finishing);
    std::vector<int32_t> ConfirmedExtendedPredecessors(const Tracking::MotionChain& chain) const;
    void PruneMotionChains(double now);
    Tracking::MotionChain* FindMotionChain(int id);
    void RemoveAllMotionChains();

    // Candidate evaluation.
    MeteorPtr EvaluateCandidate(const ObjectPtr& object, const char* stage);
    MeteorPtr BuildMeteorFromObject(const ObjectPtr& object) const;
    // Joins `later` to `earlier` when they are pieces of one track that only
    // frames with parts held kept apart; false, untouched, when not.
    bool JoinPieceCutByDamage(Meteor& earlier, const Meteor& later) const;
    void FillMeteorFromObject(Meteor& meteor, const Object& object) const;
    bool CanAcceptShortCompactBboxDominant(const Meteor& meteor) const;
    bool CanRescueTooShortObject(const Object& object) const;
    bool RescueRectInsideMask(const Rect& rect, int64_t margin) const;
    bool HasBottomMaskedPoint(const Object& object) const;
    // Whether the frame of `time` came with parts held at an earlier picture.
    bool SeenWithPartsHeld(double time) const;
    // A short track seen only in frames with parts held that stays where it
    // was first seen: the blotch of damage the camera did not hold, not
    // something in the sky.
    bool DamageBlotch(const Object& object) const;
    void DebugDecision(const char* stage, int objectId, const char* decision, const char* reason, const Meteor* meteor,
                       double centroidDistance, double bboxDiagonal, double deviation, size_t trajectorySize,
                       int chainId, const MotionChainDecision* chain);
    bool TryRescueTooShortObject(const ObjectPtr& object, const char* stage, MeteorList& result);
    void RecordTerminatedFragment(const ObjectPtr& object, bool cleanEnd);

    // Chain shape.
    MotionChainDecision EvaluateMotionChain(int chainId, float deviationLimit) const;
    // The same for the given points, fragments and last time of the chain.
    MotionChainDecision EvaluateChainPath(const Tracking::MotionChain& chain,
                                          const std::vector<Tracking::MotionChainPoint>& points, size_t fragments,
                                          double lastTime, float deviationLimit) const;
    // The live objects of the chain that are damage so far (DamageBlotch)
    // and lie off the chain's own motion.
    std::vector<int32_t> DamageFragments(const Tracking::MotionChain& chain) const;
    // The chain's motion from its first to its last point before the object
    // showed (no velocity where those span less than 0.05 s); none where
    // nothing of the chain came before it.
    struct ChainMotion {
        Tracking::MotionChainPoint last;
        double vx = 0.0, vy = 0.0;  // px/s
        double span = 0.0;          // seconds
    };
    std::optional<ChainMotion> ChainMotionBefore(const Tracking::MotionChain& chain, const Object& object) const;
    // Whether the object showed where the chain's motion before it puts it
    // (an aircraft's blink seen through held frames, not damage).
    bool FollowsChainMotion(const Tracking::MotionChain& chain, const Object& object) const;
    // Whether the object first showed where the motion, carried on to
    // then, puts it.
    bool ShowsWhereMotionPutsIt(const ChainMotion& motion, const Object& object) const;
    // Whether the object, tied to a fast chain by where it first showed, has
    // since shown a way of its own: off the chain's motion, at a slow
    // mover's pace and turned back from it. It is another mover (an aircraft
    // entering where a meteor's path pointed), not the chain's.
    bool GoesAnotherWay(const Tracking::MotionChain& chain, const Object& object) const;
    double MotionChainRejectScale() const;
    const Tracking::MotionChain* FindMotionChain(int id) const;

    // Insect-chain reassembly.
    void ReassemblePendingInsectChains(double now, bool finishing, double idle);

    // Frame cycle.
    void HandlePendingTimeDiscontinuity(double t, MeteorList& result);
    void NoteUnseenSpan(double from, double to);
    // With `keepSlowMovers` (a break, not the end), a finishing pass leaves
    // the pending meteors of slow movers' chains held.
    void ResolvePendingChains(double now, bool finishing, bool keepSlowMovers = false);
    // Whether the chain moves as an aircraft or a satellite does: seen long
    // enough to tell, and far slower than a meteor crosses the frame.
    bool SlowMoverChain(const Tracking::MotionChain& chain) const;
    // Whether the chain's points move far slower than a meteor crosses the
    // frame, however briefly it was seen (an ambiguous chain's too).
    bool MovesSlowly(const Tracking::MotionChain& chain) const;
    // Whether a pace is a slow mover's (an aircraft, a satellite), not a meteor's.
    bool SlowPace(double pixelsPerSecond) const;
    // Seen for less than this, a track's pace tells too little (seconds).
    static constexpr double kPaceSpan = 0.3;
    // Whether the chain is a slow mover's piece that damage may have cut
    // off from the rest of its path: slow, with unseen time within the
    // pending idle time of it.
    bool SlowAmidDamage(const Tracking::MotionChain& chain, double now) const;
    void RemoveAllObjects();
    // How a stream's tracks end.
    enum class StreamEnd { Finished, Stopped, Broken };
    // FinishInternal, FinishStopped or FinishAtBreak.
    MeteorList EndStream(StreamEnd end);
    // Duration test and evaluation of a track whose stream ends; a meteor
    // it yields goes to `result` (or to pending, as any other).
    void EvaluateAtStreamEnd(const ObjectPtr& object, bool recordFragment, MeteorList& result);
    double PendingIdleTime() const;
    // How much longer than the camera's interval the step to this frame was: a
    // pause in the stream, else 0.
    double PauseBeforeFrame() const;
    bool PendingEnabled() const;

    // Pending candidates.
    void ReleasePendingGroup(Tracking::MotionChain& chain, const std::string& reason, bool overflow);
    void RejectPendingGroup(Tracking::MotionChain& chain, const std::string& reason, bool duration);
    template <class Resolve>
    void ResolvePendingGroup(Tracking::MotionChain& chain, const char* decision, const std::string& reason,
                             Resolve resolve);
    bool StagePendingCandidate(int chainId, PendingCandidate candidate);
    bool EnsurePendingCapacity(Tracking::MotionChain& chain, const PendingCandidate& candidate);
    // A candidate the full store turns away as its chain's reject: `status`
    // on its object, `reason` in the debug tables, its payload freed.
    void RejectCandidate(Tracking::MotionChain& chain, const PendingCandidate& candidate, int32_t status,
                         const char* reason, const MotionChainDecision* decision);
    bool RejectCandidateIfChainDurationOver(Tracking::MotionChain& chain, const PendingCandidate& candidate);
    // A full store lets no slow piece amid damage out either (SlowAmidDamage).
    bool RejectCandidateIfSlowAmidDamage(Tracking::MotionChain& chain, const PendingCandidate& candidate);
    void OverflowAccept(const PendingCandidate& candidate, int chainId);
    void DropCandidate(const PendingCandidate& candidate, int chainId);
    void SetObjectStatus(int objectId, int32_t status);
    size_t CandidatePendingFrameRefs(const PendingCandidate& candidate) const;
    size_t CandidateNewPendingFrameRefs(const PendingCandidate& candidate) const;
    uint64_t EstimatePendingFrameBytes() const;
    void DebugPendingDecision(const char* stage, const PendingCandidate& candidate, const char* decision,
                              const char* reason, int chainId, const MotionChainDecision* chain);
    void AddPendingFrameRefs(const PendingCandidate& candidate);
    void RemovePendingFrameRefs(const PendingCandidate& candidate);
    void DebugPendingStats(const char* stage);

    // Debug tables: on when the options name a directory and switch them on.
    bool DebugTablesOn() const { return options.builtinDebug && !options.builtinDebugDir.empty(); }
    // Appends one row to a table of the debug directory (header first when
    // the file is new or empty); failures drop the row silently.
    void DebugWrite(const char* name, const std::string& line) const;
    // The source column: the last component of sourceName, or "unknown".
    std::string DebugSourceName() const;
    // "left\ttop\tright\tbottom\twidth\theight" of a rectangle.
    static std::string DebugRectFields(const Rect& rect);

    Motion::Model model;
    Options options;
    Scene scene;
    bool frameMemoryLimitWarned = false;
};

// Hands out the next id of a counter and advances it; wraps from INT32_MAX
// to 0 so that a station running for months never produces a negative id
// (-1 means "none" throughout the detector).
int32_t TakeNextId(int32_t& counter);

}  // namespace Simd::Motion

namespace ov {

// One track point for the shape measures of candidate evaluation.
struct TrajPoint {
    double x = 0.0;
    double y = 0.0;
    double time = 0.0;
};

// Coefficient of variation of the speeds between consecutive points.
float SpeedCV(const std::vector<TrajPoint>& points);

}  // namespace ov

namespace Simd::Motion {

// Centre of a rectangle, each coordinate rounded half away from zero.
DetectorRecords::Point RectCenter(const DetectorRecords::Rect& rect);

// The chain point order: ascending by (time, objectId, x, y). A time that is
// not a number sorts after every other, which keeps sorting well defined.
bool ChainPointBefore(const Detector::Tracking::MotionChainPoint& a, const Detector::Tracking::MotionChainPoint& b);

// A chain's direction is usable when it is set, with a finite positive speed
// and finite components.
bool UsableDirection(const Detector::Tracking::MotionChain& chain);

// Figures of a run of chain points measured against the straight line from
// its first to its last point; cross values are (P - P0) x (PL - P0).
struct ChainPathFigures {
    double pathLength = 0.0;    // summed distance between consecutive points
    double displacement = 0.0;  // first point to last point
    double winding = 0.0;       // pathLength / max(1, displacement)
    double crossMin = 0.0;      // smallest cross value, at most 0
    double crossMax = 0.0;      // largest cross value, at least 0
};
ChainPathFigures MeasureChainPath(const std::vector<Detector::Tracking::MotionChainPoint>& points);

// Angle in degrees between the head (point 0 to point 4) and the tail (fifth
// point from the end to the last) of at least five points; 0 when either
// is shorter than minLength.
float ChainTurnDegrees(const std::vector<Detector::Tracking::MotionChainPoint>& points, double minLength);

}  // namespace Simd::Motion
