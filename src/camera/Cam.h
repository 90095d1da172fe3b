// Cam: the camera object. Holds what every camera needs whatever drives its
// device: the configuration, the prepared detection mask, the detector
// tuning and back-end, the frame ring to the detect thread, the pending
// meteors and the hand-over to the process-wide meteor queue.
#pragma once

#include "base/StationCfg.h"
#include "camera/FrameClock.h"
#include "camera/FrameRing.h"
#include "config/Config.h"
#include "detector/Detector.h"
#include "detector/IDetectorBackend.h"
#include "frames/FrameBundle.h"
#include "plugin_host/PluginRegistry.h"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Finished meteors on their way from the cameras' detect threads (and file
// scans) to event processing on the main thread. The application shell owns
// the one queue of the process.
using MeteorQueue = moodycamel::ConcurrentQueue<std::shared_ptr<Simd::Motion::Detector::Meteor>>;

// Abstract: a subclass opens the device and feeds frames in (CamPlugin).
//
// Threads: the subclass's capture thread times each frame (CaptureTime),
// produces into the frame ring, stores the latest preview and tells of a
// lost stream (NoteStreamLost); the camera's detect thread consumes the ring and
// owns the back-end's stream; web workers take previews (GetFrame); the main
// thread builds the memory report. `mutex` guards latestFrame, pending and
// every back-end call after construction. cfg, station, mask, options,
// nominalFps and framePeriod are written before the detect thread starts and
// only read afterwards.
class Cam {
public:
    using Meteor = Simd::Motion::Detector::Meteor;
    using MeteorPtr = std::shared_ptr<Meteor>;
    using MeteorList = std::vector<MeteorPtr>;
    using Image = Simd::View<Simd::MiAllocator>;
    // A clock reading in whole milliseconds: the wall clock since the Unix
    // epoch, or a monotonic clock since any fixed point.
    using Clock = std::function<int64_t()>;

    // Frames that may wait for the detect thread: the longest run the frame
    // clock holds for hindsight (the detect thread waits for the first
    // one's time while the others come in behind it) and a burst of half a
    // second at 30 fps behind them, with the frame that settles the run.
    static constexpr uint64_t FRAME_QUEUE_CAPACITY = FrameClock::kRun + 16;
    static constexpr uint64_t MAX_METEOR_QUEUE_BACKLOG = 16;
    static constexpr uint64_t MAX_PENDING_METEORS = 4;
    // UTC midnight of the day the program was built, in Unix seconds.
    static const int64_t kBuildDay;

    // A meteor held back so that later pieces of it can merge in.
    struct PendingEntry {
        MeteorPtr meteor;
        double releaseTime = 0.0;  // when it is handed on, on the frames' timeline (FrameDetectorTime)
        // Wall clock minus detector time when the camera got the meteor: what
        // turns its times into the wall-clock times an event carries.
        double wallOffset = 0.0;
    };

    // Prepares the mask, fills the detector options from the configuration
    // and binds and configures the detector back-end. `queue` may be null
    // (the camera then hands no meteor on), `registry` too. Never fails: a
    // bad mask means no mask, an unusable detector plug-in the built-in one.
    Cam(const ov::CamCfg& cfg, MeteorQueue* queue, const ov::StationCfg& station, const ov::DetectorRegistry* registry);
    // As above with a ready back-end in place of the configured choice; it is
    // configured and given its options like a chosen one.
    Cam(const ov::CamCfg& cfg, MeteorQueue* queue, const ov::StationCfg& station,
        std::unique_ptr<IDetectorBackend> backend);
    // Neither stops nor joins the detect thread: the subclass's Stop must
    // have joined it.
    virtual ~Cam();
    Cam(const Cam&) = delete;
    Cam& operator=(const Cam&) = delete;

    virtual void PrepareStart() = 0;
    virtual bool Start() = 0;
    virtual void RequestStop() = 0;
    virtual void Stop(bool wait) = 0;
    // Accepted and ignored: exposure and gain reach a device only through
    // its open options.
    virtual void SetGain(int gain);
    virtual void SetExposure(int exposure);
    // A file scan; the base camera has none and answers an empty list.
    virtual MeteorList Detect(bool enqueue, const std::function<void(float)>& progress, const std::atomic<bool>* cancel,
                              const int64_t* startTime);

    // Capture thread: pushes one bundle; false when it is empty, the ring is
    // full or the bundle would take the queued bytes past
    // options.FrameMemoryLimit (the bundle is then dropped and counted). For
    // a pulled source (NoteSourcePulled) it waits for room instead, until
    // the camera stops; for any other it never blocks. The
    // bundle is stamped with `captureTime` (CaptureTime's answer), or when
    // that is NaN with the moment of this call.
    bool EnqueueFrameBundle(const std::shared_ptr<FrameBundle>& bundle,
                            double captureTime = std::numeric_limits<double>::quiet_NaN());
    // Capture thread: the capture time of a frame whose data reached the
    // station `heldSeconds` ago with the source's stamp (microseconds,
    // FrameClock::kNoStamp for none), in seconds on the monotonic clock; see
    // FrameClock for the rule. `squeezed`, where given, tells whether the
    // clock could only squeeze the frame in (FrameClock::Squeezed).
    double CaptureTime(int64_t stampMicros = FrameClock::kNoStamp, double heldSeconds = 0.0,
                       bool* squeezed = nullptr);
    // The longest the detect thread waits for a frame's time to settle (see
    // FrameClock's hindsight): seconds after the time it was first given, on
    // the camera's monotonic clock.
    static constexpr double kHindsightWait = 0.5;
    // What the frame clock was given for one frame and what it handed
    // (monotonic seconds): a run's frames, replayed through another clock.
    struct FrameTiming {
        double arrival = 0.0;
        int64_t stampMicros = FrameClock::kNoStamp;
        double time = 0.0;       // as first handed; hindsight may settle it earlier
        bool squeezed = false;   // FrameClock::Squeezed
        bool afterLoss = false;  // the first frame timed after NoteStreamLost
    };
    using FrameTimingObserver = std::function<void(const FrameTiming&)>;
    // Sets what is told each frame's timing, on the capture thread (before
    // Start); none by default.
    void ObserveFrameTiming(FrameTimingObserver observer) { frameTimingObserver_ = std::move(observer); }
    // Capture thread: the source stopped delivering. The detect thread hands
    // on every meteor the detector holds once it has taken the frames before
    // the loss (but those held on a slow mover's track, which goes on after
    // the break), and the next frame starts a new timeline.
    void NoteStreamLost();
    // Capture thread: the source left frames out before the next one (see
    // CamStreamEvent_Gap). That frame is marked, and the detect thread
    // restarts the detector with it.
    void NoteFramesLeftOut();
    // Capture thread: the source delivers frames only as they are read (an
    // HLS stream's downloaded segments, a file): a full ring makes its
    // frames wait for the detector rather than be dropped, as they can be
    // without losing any. Until ForgetSourcePulled, before the next start.
    void NoteSourcePulled() { sourcePulled_.store(true); }
    void ForgetSourcePulled() { sourcePulled_.store(false); }
    // Capture thread: a frame of the source went by unread (see
    // CamStreamEvent_FrameSkipped): counted as dropped and told at warning
    // level with the stretch it belongs to, before the next frame.
    void NoteFrameSkipped();
    // Capture thread: parts of the next frame are held still (see
    // CamStreamEvent_PartsHeld). That frame is marked, and the detect thread
    // tells the detector before it takes it.
    void NoteFramePartsHeld();
    // Detect thread: bookkeeping for one bundle taken out of the ring.
    void NoteFrameDequeued(const std::shared_ptr<FrameBundle>& bundle);
    // Starts the detect thread; the caller sets `running` first.
    void StartDetecting();
    // Joins the detect thread if there is one (the subclass's Stop, after
    // clearing `running`).
    void JoinDetecting();
    // Takes the latest preview out; empty when there is none since the last call.
    std::shared_ptr<FrameBundle> GetFrame();
    // Stores a new preview frame (capture path).
    void SetLatestFrame(std::shared_ptr<FrameBundle> frame);
    // True between civil dawn and civil dusk at the station.
    bool isDayTime();
    // Detaches the meteor's frames from the frame bundles: a gray copy, plus
    // a BGR copy when "color" is on; without "color" no colour image stays.
    void ApplyColorPolicy(const MeteorPtr& meteor) const;
    // Shape test, colour policy, backlog rule, then the queue. Called with
    // the camera mutex held.
    bool EnqueueMeteor(MeteorPtr meteor);
    // Hands every pending meteor on, in order, and empties the list.
    void FlushPendingMeteor();
    // One detector step with pending-meteor handling (detect thread).
    void Det(std::shared_ptr<FrameBundle> bundle, double now);
    // Warns once when the frames to detect differ in size from the mask: the
    // detector stretches the mask to the frame, so a mask made for another
    // camera or resolution hides or opens the wrong parts of the sky.
    void NoteMaskFit(int32_t frameWidth, int32_t frameHeight);
    // Memory report lines: three of the camera's own, then the back-end's.
    std::vector<std::string> BuildMemoryDetailLines() const;

    // Replaces the wall clock (before Start); the default is the system's.
    // It dates events and tells day from night.
    void SetClock(Clock clock);
    // Replaces the monotonic clock (before Start); the default is the
    // system's steady clock. Every interval is measured on it.
    void SetMonotonicClock(Clock clock);
    // The wall clock in seconds with millisecond resolution.
    double Now() const;
    // The monotonic clock in seconds with millisecond resolution.
    double MonotonicNow() const;
    // The time the detector and the pending meteors work in: the wall clock
    // as it read when the detect thread started (or detection resumed at
    // dusk), carried on by the monotonic clock, so that a step of the wall
    // clock is neither a gap nor a return in a night's frames.
    double DetectorTime() const;
    // The frame rate to work with: "fps" when above 0, else 30.
    static int32_t EffectiveFps(const ov::CamCfg& cfg);
    // The detector's frame counts for the configuration: FrameBufferCount
    // from the frame rate times "bufferTime", TrackingTrajectoryMax bounded by it.
    static void SetFrameCounts(const ov::CamCfg& cfg, Simd::Motion::Options& options);
    // The back-end's preferred frame form, asked once when the camera was
    // built (so the capture thread never calls into the back-end).
    int PreferredFormat() const { return preferredFormat_; }

    bool detecting = true;
    std::atomic<bool> running{false};
    const ov::CamCfg cfg;
    const ov::StationCfg station;
    Image mask;  // prepared detection mask, 8-bit gray; empty without one
    Simd::Motion::Options options;
    MeteorQueue* const meteorQueue;
    std::unique_ptr<IDetectorBackend> backend;  // never empty
    mutable std::mutex mutex;
    std::shared_ptr<FrameBundle> latestFrame;  // guarded by mutex
    FrameRing<std::shared_ptr<FrameBundle>> frameQueue{FRAME_QUEUE_CAPACITY};
    std::shared_ptr<std::thread> detectThread;
    double framePeriod = 0.0;  // seconds between frames at the nominal rate
    std::atomic<float> measuredFps{0.0f};
    float nominalFps = 30.0f;
    std::vector<PendingEntry> pending;  // guarded by mutex, arrival order
    std::atomic<int64_t> pendingCount{0};
    std::atomic<int64_t> frameQueueCount{0};
    std::atomic<int64_t> frameQueueBytes{0};
    std::atomic<uint64_t> frameQueueDrops{0};
    std::atomic<uint64_t> meteorQueueDrops{0};

private:
    Cam(const ov::CamCfg& cfg, MeteorQueue* queue, const ov::StationCfg& station, const ov::DetectorRegistry* registry,
        std::unique_ptr<IDetectorBackend> backend);

    void PrepareMask();
    void FillOptions();
    void SendBackendOptions();
    void DetectLoop();
    // Detect thread: one bundle out of the ring, detected unless detection
    // is off (then only the pending meteors that are due go on).
    void DetectDequeued(std::shared_ptr<FrameBundle> bundle);
    // Detect thread: one line when detection pauses for daylight, one when
    // it resumes, so a station that records nothing by day says why. At the
    // pause the night's meteors are handed on; `now` is the wall clock.
    void NoteDaylightPause(bool daylight, double now);
    // With the mutex held: hands on every pending meteor whose time has come.
    void ReleaseDuePending(double now);
    // Detect thread: the present on the frames' timeline, where release
    // times are: a frame captured now would carry this time, as far as the
    // last frame's lag behind the present tells.
    double FrameTimelineNow() const;
    // With the mutex held: the entry's meteor, dated by the wall clock, to
    // EnqueueMeteor.
    void HandOn(PendingEntry& entry);
    // Detect thread: at a daylight pause, hands on every meteor the
    // detector holds (as a stop does) and clears it for the next frames.
    void HandOnTheNight();
    // Restarts the detector time from the wall clock.
    void AnchorDetectorTime();
    // The detector time of a frame captured at `captureTime` (monotonic
    // seconds); DetectorTime() for a bundle never stamped.
    double FrameDetectorTime(const FrameBundle* bundle) const;
    // Detect thread: after a stream loss, hands on what the detector holds
    // but the tracks of slow movers, which go on after the break.
    void HandOnAfterStreamLoss();
    // Detect thread, before a frame that follows left-out frames or has
    // parts held still: after a gap the detector compares that frame with
    // nothing (the scene across the gap, a repaired picture, a light that
    // moved on, is no motion) and keeps its tracks, which go on with the
    // frames' times; parts held still keep unseen tracks alive.
    void TellDetectorOfDamage(const FrameBundle& bundle);
    // Detect thread: warns once when the wall clock reads a time before the
    // program was built: events would be filed under that date.
    void WarnOfClockBeforeBuild(double wallNow);
    // With the mutex held: merges or appends meteors just out of the
    // back-end; `wallOffset` is the wall clock minus the detector time of
    // the frame that completed them.
    void AcceptNewMeteors(const MeteorList& meteors, double wallOffset);
    // With the mutex held: FlushPendingMeteor's work.
    void FlushPendingLocked();
    void PublishPendingCount() { pendingCount.store(static_cast<int64_t>(pending.size())); }
    // Capture thread: whether a bundle of `bytes` may join the ring within
    // the frame memory limit; warns the first time one may not.
    bool FitsFrameMemoryLimit(int64_t bytes);
    // Capture thread, for a pulled source: waits a short while for the ring
    // to take the bundle; false when it has not yet.
    bool AwaitRoom(const std::shared_ptr<FrameBundle>& bundle, int64_t bytes);
    // Capture or detect thread: one warning with the count of frames the
    // ring dropped since the last, at most once a kDropReportIntervalMs
    // (`atStop`: now, whatever the interval), so every stretch of drops is
    // told.
    void ReportDrops(bool atStop);
    // Capture or detect thread: one warning with the count of frames the
    // source went on without since the last (NoteFrameSkipped).
    void ReportSkips();

    Clock clock_;
    Clock monotonicClock_;
    // DetectorTime's origin on each clock (detect thread, or before it starts).
    int64_t anchorWallMs_ = 0;
    int64_t anchorMonotonicMs_ = 0;
    int preferredFormat_ = -1;
    std::atomic<bool> frameMemoryLimitWarned{false};
    static constexpr int64_t kDropReportIntervalMs = 1000;
    static constexpr int64_t kNeverReported = std::numeric_limits<int64_t>::min();
    std::atomic<uint64_t> dropsUnreported_{0};
    std::atomic<uint64_t> skipsUnreported_{0};
    std::atomic<int64_t> dropReportMs_{kNeverReported};  // monotonic, of the last drop warning
    bool pausedForDaylight_ = false;  // detect thread only
    bool clockWarned_ = false;        // detect thread only
    // Detect thread: puts the bundle's capture time at the one the frame
    // clock settles for it, waiting for that up to kHindsightWait.
    void SettleCaptureTime(FrameBundle& bundle);

    // The capture thread times frames, the detect thread takes their
    // settled times.
    std::mutex frameClockMutex_;
    FrameClock frameClock_;  // guarded by frameClockMutex_
    bool frameClockReset_ = false;             // guarded by frameClockMutex_: no frame timed since the last loss
    FrameTimingObserver frameTimingObserver_;  // set before Start, called by the capture thread
    std::atomic<uint64_t> streamLosses_{0};  // counted by the capture thread
    uint64_t streamLossesHandled_ = 0;       // detect thread only
    bool framesLeftOut_ = false;             // capture thread only: mark the next frame queued
    std::atomic<bool> sourcePulled_{false};  // see NoteSourcePulled
    bool framePartsHeld_ = false;            // capture thread only: mark the next frame queued
    double lastWallOffset_ = 0.0;     // guarded by mutex: at the last detected frame
    double frameLag_ = 0.0;           // detect thread only: present minus the last frame's time
    std::atomic<bool> maskFitNoted_{false};
};
