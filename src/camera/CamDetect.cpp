// Camera detect thread: the frame ring, the detector steps, pending-meteor
// merging, the colour policy and the hand-over to the meteor queue.
#include "camera/Cam.h"

#include "camera/MeteorPostProcess.h"
#include "skyfit/StationDaylight.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>
#include <unordered_map>
#include <utility>

namespace {

using Meteor = Cam::Meteor;

// Meteor-queue drops are logged for the first ten, then for every `every`th.
bool ShouldLogDrop(uint64_t count, uint64_t every)
{
    return count <= 10 || count % every == 0;
}

double EndTime(const Meteor& meteor)
{
    return meteor.eventTime + meteor.duration;
}

// Whether `next` continues `pending`: close in time and either touching
// boxes or a start close along the direction both travel.
bool Mergeable(const Meteor& pending, const Meteor& next)
{
    const double gap = next.eventTime - EndTime(pending);
    if (gap > 1.0 || gap < -pending.duration)
        return false;
    const auto& p = pending.bbox;
    const auto& n = next.bbox;
    constexpr int64_t kMargin = 8;
    if (gap <= 0.5 && p.left - kMargin < n.right && n.left < p.right + kMargin && p.top - kMargin < n.bottom &&
        n.top < p.bottom + kMargin)
        return true;
    const double gx = static_cast<double>(next.beginX - static_cast<int64_t>(pending.endX));
    const double gy = static_cast<double>(next.beginY - static_cast<int64_t>(pending.endY));
    const double d = std::sqrt(gx * gx + gy * gy);
    if (d > 150.0)
        return false;
    if (d <= 2.0)
        return true;
    const double ux = gx / d, uy = gy / d;
    // Both pieces must head roughly where the gap leads.
    auto heads = [&](const Meteor& m) {
        const double dx = static_cast<double>(static_cast<int64_t>(m.endX) - m.beginX);
        const double dy = static_cast<double>(static_cast<int64_t>(m.endY) - m.beginY);
        const double length = std::sqrt(dx * dx + dy * dy);
        return length <= 2.0 || (dx * ux + dy * uy) / length >= 0.4;
    };
    return heads(pending) && heads(next);
}

// A Unix time as a UTC date and time, e.g. "1970-01-01 00:00:12 UTC".
std::string UtcDateText(double unixSeconds)
{
    const auto seconds = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return fmt::format("{} s", seconds);
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", utc);
}

using Simd::Motion::ovFrame;
using Simd::Motion::ovFramePtr;

// The frame with its time moved by `offset` seconds: a new frame over the
// same pixels, which it keeps alive. The frame itself is never written: the
// detector hands overlapping meteors the same frame objects, and one of
// them may already be queued and read by the event pipeline.
ovFramePtr Retimed(const ovFramePtr& frame, double offset)
{
    auto retimed = std::shared_ptr<ovFrame>(new ovFrame(), [keep = frame](ovFrame* f) { delete f; });
    retimed->gray = ovFrame::Image(frame->gray);  // a view, not a copy
    retimed->color = frame->color;
    retimed->source = frame->source;
    retimed->time = frame->time + offset;
    return retimed;
}

// Moves every time a meteor carries by `offset` seconds; its frames are
// replaced by retimed ones, each moved once however often it is listed.
void ShiftMeteorTimes(Meteor& meteor, double offset)
{
    meteor.eventTime += offset;
    for (auto& region : meteor.track)
        region.time += offset;
    std::unordered_map<const ovFrame*, ovFramePtr> moved;
    for (auto& frame : meteor.frames) {
        if (!frame)
            continue;
        auto [it, fresh] = moved.try_emplace(frame.get());
        if (fresh)
            it->second = Retimed(frame, offset);
        frame = it->second;
    }
}

// The process-wide day test cache.
std::mutex dayTimeMutex;
ov::StationDaylight dayTimeCache;

}  // namespace

const int64_t Cam::kBuildDay = OV_BUILD_DAY_SECONDS;

bool Cam::EnqueueFrameBundle(const std::shared_ptr<FrameBundle>& bundle, double captureTime)
{
    if (!bundle)
        return false;
    ReportSkips();
    bundle->captureTime = std::isnan(captureTime) ? CaptureTime() : captureTime;
    // A dropped frame leaves the mark for the next one.
    bundle->followsGap = framesLeftOut_;
    bundle->partsHeld = framePartsHeld_;
    // Sized before it is queued: once queued, the detect thread may already
    // be taking its planes.
    const auto bytes = static_cast<int64_t>(bundle->GetMemoryStats().HeldBytes());
    bool queued = FitsFrameMemoryLimit(bytes) && frameQueue.try_enqueue(bundle);
    while (!queued && sourcePulled_.load() && running.load())
        queued = AwaitRoom(bundle, bytes);
    // A pulled source's frame that met the stop is not lost to a full ring.
    if (!queued && sourcePulled_.load() && !running.load())
        return false;
    if (queued) {
        framesLeftOut_ = false;
        framePartsHeld_ = false;
        frameQueueCount.fetch_add(1);
        frameQueueBytes.fetch_add(bytes);
    } else {
        frameQueueDrops.fetch_add(1);
        dropsUnreported_.fetch_add(1);
    }
    ReportDrops(false);
    return queued;
}

bool Cam::AwaitRoom(const std::shared_ptr<FrameBundle>& bundle, int64_t bytes)
{
    // Short slices: a stop is seen within one.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    if (!FitsFrameMemoryLimit(bytes)) {
        std::this_thread::sleep_for(kSlice);
        return false;
    }
    return frameQueue.wait_enqueue_timed(bundle, kSlice);
}

void Cam::ReportDrops(bool atStop)
{
    if (dropsUnreported_.load(std::memory_order_relaxed) == 0)
        return;
    const int64_t nowMs = monotonicClock_();
    const int64_t lastMs = dropReportMs_.load();
    if (!atStop && lastMs != kNeverReported && nowMs - lastMs < kDropReportIntervalMs)
        return;
    const uint64_t dropped = dropsUnreported_.exchange(0);
    if (dropped == 0)
        return;
    dropReportMs_.store(nowMs);
    spdlog::warn("Frame queue full on cam id={} name='{}', dropped {} incoming frame{} (cap={}, queued~={}, "
                 "dropped_total={})",
                 cfg.id, cfg.name, dropped, dropped == 1 ? "" : "s", FRAME_QUEUE_CAPACITY, frameQueueCount.load(),
                 frameQueueDrops.load());
}

void Cam::ReportSkips()
{
    if (skipsUnreported_.load(std::memory_order_relaxed) == 0)
        return;
    const uint64_t skipped = skipsUnreported_.exchange(0);
    if (skipped == 0)
        return;
    spdlog::warn("Source of cam id={} name='{}' went on without {} frame{} the station read too late: dropped "
                 "(dropped_total={})",
                 cfg.id, cfg.name, skipped, skipped == 1 ? "" : "s", frameQueueDrops.load());
}

void Cam::NoteFrameSkipped()
{
    frameQueueDrops.fetch_add(1);
    skipsUnreported_.fetch_add(1);
}

double Cam::CaptureTime(int64_t stampMicros, double heldSeconds, bool* squeezed)
{
    FrameTiming timing;
    timing.arrival = MonotonicNow() - heldSeconds;
    timing.stampMicros = stampMicros;
    {
        const std::lock_guard lock(frameClockMutex_);
        timing.time = frameClock_.Time(timing.arrival, stampMicros);
        timing.squeezed = frameClock_.Squeezed();
        timing.afterLoss = std::exchange(frameClockReset_, false);
    }
    if (squeezed != nullptr)
        *squeezed = timing.squeezed;
    if (frameTimingObserver_)
        frameTimingObserver_(timing);
    return timing.time;
}

void Cam::SettleCaptureTime(FrameBundle& bundle)
{
    if (std::isnan(bundle.captureTime))
        return;
    // On the camera's clock, which frames arrive by; and, should that stand
    // still, at most a few times as long in real time.
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(4.0 * kHindsightWait));
    while (true) {
        {
            const std::lock_guard lock(frameClockMutex_);
            double time = bundle.captureTime;
            if (frameClock_.FinalTime(bundle.captureTime, time)) {
                bundle.captureTime = time;
                return;
            }
            // The frames that would show its truth are late, or will not come.
            if (!running.load() || MonotonicNow() - bundle.captureTime > kHindsightWait ||
                std::chrono::steady_clock::now() >= giveUp) {
                frameClock_.SettleHeld();
                frameClock_.FinalTime(bundle.captureTime, time);
                bundle.captureTime = time;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Cam::NoteStreamLost()
{
    {
        const std::lock_guard lock(frameClockMutex_);
        frameClock_.Reset();
        frameClockReset_ = true;
    }
    streamLosses_.fetch_add(1);
}

void Cam::NoteFramesLeftOut()
{
    framesLeftOut_ = true;
}

void Cam::NoteFramePartsHeld()
{
    framePartsHeld_ = true;
}

bool Cam::FitsFrameMemoryLimit(int64_t bytes)
{
    // The ring always takes one frame, however large: a camera of huge
    // frames still detects, only fewer of its frames wait.
    const int64_t queued = frameQueueBytes.load();
    const int64_t count = frameQueueCount.load();
    const uint64_t limit = options.FrameMemoryLimit;
    if (count <= 0 || static_cast<uint64_t>(queued) + static_cast<uint64_t>(bytes) <= limit)
        return true;
    if (!frameMemoryLimitWarned.exchange(true))
        spdlog::warn("Frame queue on cam id={} name='{}' holds {} bytes in {} frames: dropping incoming frames that "
                     "would pass the frame memory limit of {} bytes",
                     cfg.id, cfg.name, queued, count, limit);
    return false;
}

void Cam::NoteFrameDequeued(const std::shared_ptr<FrameBundle>& bundle)
{
    if (!bundle)
        return;
    frameQueueCount.fetch_sub(1);
    const auto bytes = static_cast<int64_t>(bundle->GetMemoryStats().HeldBytes());
    // A bundle may hold more when it leaves than when it entered (planes are
    // made on demand): floor at 0 rather than go negative.
    int64_t current = frameQueueBytes.load();
    while (!frameQueueBytes.compare_exchange_weak(current, current < bytes ? 0 : current - bytes)) {
    }
}

void Cam::StartDetecting()
{
    JoinDetecting();
    AnchorDetectorTime();
    frameLag_ = 0.0;
    detectThread = std::make_shared<std::thread>([this] { DetectLoop(); });
}

void Cam::JoinDetecting()
{
    if (detectThread && detectThread->joinable())
        detectThread->join();
    detectThread.reset();
}

void Cam::DetectLoop()
{
    std::shared_ptr<FrameBundle> bundle;
    // The wait for the next frame is the loop's only pause: after any delay
    // (a slow step, a busy core) it reads the ring as fast as it can detect,
    // so the ring drains instead of filling up.
    while (running.load()) {
        if (!frameQueue.wait_dequeue_timed(bundle, std::chrono::microseconds(1000))) {
            HandOnAfterStreamLoss();
            // A stretch of drops that ended with the frames is told too.
            ReportDrops(false);
            std::lock_guard lock(mutex);
            if (!pending.empty())
                ReleaseDuePending(FrameTimelineNow());
            continue;
        }
        DetectDequeued(std::move(bundle));
    }
    // Nothing the camera saw is lost: the frames still in the ring are
    // detected, the detector's unfinished meteors go through the pending
    // merge like new ones, then everything is flushed.
    while (frameQueue.try_dequeue(bundle))
        DetectDequeued(std::move(bundle));
    ReportDrops(true);
    ReportSkips();
    {
        std::lock_guard lock(mutex);
        AcceptNewMeteors(backend->Finish(), lastWallOffset_);
    }
    FlushPendingMeteor();
}

void Cam::DetectDequeued(std::shared_ptr<FrameBundle> bundle)
{
    NoteFrameDequeued(bundle);
    SettleCaptureTime(*bundle);
    const double wallNow = Now();
    WarnOfClockBeforeBuild(wallNow);
    bool skip = !detecting;
    if (!skip) {
        skip = !cfg.daytimeDetect && isDayTime();
        NoteDaylightPause(skip, wallNow);
    }
    const double now = FrameDetectorTime(bundle.get());
    frameLag_ = DetectorTime() - now;
    if (skip) {
        std::lock_guard lock(mutex);
        ReleaseDuePending(now);
    } else {
        if (bundle->followsGap || bundle->partsHeld)
            TellDetectorOfDamage(*bundle);
        Det(std::move(bundle), now);
    }
}

double Cam::FrameTimelineNow() const
{
    return DetectorTime() - frameLag_;
}

void Cam::TellDetectorOfDamage(const FrameBundle& bundle)
{
    std::lock_guard lock(mutex);
    if (bundle.followsGap)
        backend->RestartReference();
    if (bundle.partsHeld)
        backend->NotePartsHeld();
}

void Cam::NoteDaylightPause(bool daylight, double now)
{
    if (daylight == pausedForDaylight_)
        return;
    pausedForDaylight_ = daylight;
    const std::string site = ov::DescribeSite(station);
    if (!daylight) {
        // The detector was cleared at the pause: the night starts afresh,
        // and so does its time.
        AnchorDetectorTime();
        spdlog::info("Cam id={} name='{}': detection resumed, night at the site {}", cfg.id, cfg.name, site);
        return;
    }
    HandOnTheNight();
    const std::string until = ov::DaylightEndText(static_cast<int64_t>(std::floor(now)), station);
    spdlog::info("Cam id={} name='{}': detection paused for daylight at the site {} until {}; set \"daytimeDetect\" "
                 "to detect by day",
                 cfg.id, cfg.name, site, until);
}

void Cam::HandOnTheNight()
{
    std::lock_guard lock(mutex);
    AcceptNewMeteors(backend->Finish(), lastWallOffset_);
    backend->Clear();
    FlushPendingLocked();
}

// The ring is empty when this runs: every frame from before the loss has
// been detected.
void Cam::HandOnAfterStreamLoss()
{
    const uint64_t losses = streamLosses_.load();
    if (losses == streamLossesHandled_)
        return;
    streamLossesHandled_ = losses;
    spdlog::info("Cam id={} name='{}': stream lost; handing on the meteors the detector holds", cfg.id, cfg.name);
    // Not a new night: the detector keeps the tracks of slow movers (an
    // aircraft seen again after the break is the track it was, not a new
    // meteor) and starts its comparison afresh with the next frame.
    std::lock_guard lock(mutex);
    AcceptNewMeteors(backend->FinishAtBreak(), lastWallOffset_);
    FlushPendingLocked();
}

void Cam::WarnOfClockBeforeBuild(double wallNow)
{
    if (wallNow >= static_cast<double>(kBuildDay) || clockWarned_)
        return;
    clockWarned_ = true;
    spdlog::warn("Cam id={} name='{}': the wall clock reads {}, before this program was built ({}); events are "
                 "dated and filed by it until the clock is set (no real-time clock, and no time service yet?)",
                 cfg.id, cfg.name, UtcDateText(wallNow), UtcDateText(static_cast<double>(kBuildDay)));
}

void Cam::ReleaseDuePending(double now)
{
    for (auto it = pending.begin(); it != pending.end();) {
        if (now >= it->releaseTime) {
            HandOn(*it);
            it = pending.erase(it);
            PublishPendingCount();
        } else {
            ++it;
        }
    }
}

void Cam::HandOn(PendingEntry& entry)
{
    // Without a step of the wall clock the offset is 0 give or take a tick.
    constexpr double kClockStep = 0.05;
    if (entry.meteor && std::fabs(entry.wallOffset) >= kClockStep)
        ShiftMeteorTimes(*entry.meteor, entry.wallOffset);
    EnqueueMeteor(std::move(entry.meteor));
}

void Cam::Det(std::shared_ptr<FrameBundle> bundle, double now)
{
    if (bundle)
        NoteMaskFit(bundle->width, bundle->height);
    std::lock_guard lock(mutex);
    // Against the detector time of this moment, not the frame's: a frame
    // that waited in a burst is no step of the wall clock.
    lastWallOffset_ = Now() - DetectorTime();
    ReleaseDuePending(now);
    AcceptNewMeteors(backend->NextFrame(std::move(bundle), now), lastWallOffset_);
}

void Cam::AcceptNewMeteors(const MeteorList& meteors, double wallOffset)
{
    for (const auto& meteor : meteors) {
        if (!meteor)
            continue;
        meteor->camid = cfg.id;
        meteor->fps = nominalFps;
        ApplyColorPolicy(meteor);
        bool merged = false;
        for (auto& entry : pending) {
            if (Mergeable(*entry.meteor, *meteor)) {
                MeteorPostProcess::MeteorMergeInto(*entry.meteor, *meteor);
                entry.releaseTime = EndTime(*entry.meteor) + 1.0;
                merged = true;
                break;
            }
        }
        if (merged)
            continue;
        if (pending.size() >= MAX_PENDING_METEORS) {
            auto earliest = pending.begin();
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->releaseTime < earliest->releaseTime)
                    earliest = it;
            }
            HandOn(*earliest);
            pending.erase(earliest);
            PublishPendingCount();
        }
        pending.push_back({meteor, EndTime(*meteor) + 1.0, wallOffset});
        PublishPendingCount();
    }
}

bool Cam::EnqueueMeteor(MeteorPtr meteor)
{
    if (meteorQueue == nullptr || !meteor)
        return false;
    if (cfg.maxDeviationRatio > 0.0f && MeteorPostProcess::MeteorShapeReject(*meteor))
        return false;
    ApplyColorPolicy(meteor);
    while (meteorQueue->size_approx() >= MAX_METEOR_QUEUE_BACKLOG) {
        MeteorPtr oldest;
        if (!meteorQueue->try_dequeue(oldest))
            break;
        // Another holder may keep the meteor: let go of its frames now.
        if (oldest) {
            oldest->frames.clear();
            oldest->track.clear();
            oldest->thumbnail.clear();
        }
        oldest.reset();
        const uint64_t dropped = meteorQueueDrops.fetch_add(1) + 1;
        if (ShouldLogDrop(dropped, 50))
            spdlog::warn(
                "Meteor queue backlog exceeded {} on cam id={} name='{}', dropped oldest pending meteor "
                "(total_dropped={}, meteor_q_size~={})",
                MAX_METEOR_QUEUE_BACKLOG, cfg.id, cfg.name, dropped, meteorQueue->size_approx());
    }
    return meteorQueue->enqueue(std::move(meteor));
}

void Cam::ApplyColorPolicy(const MeteorPtr& meteor) const
{
    if (!meteor)
        return;
    for (auto& frame : meteor->frames) {
        if (!frame)
            continue;
        if (!frame->source) {
            // Only when there is one: a frame without a bundle may be shared
            // with a queued meteor whose saver reads it.
            if (!cfg.color && frame->color)
                frame->color.reset();
            continue;
        }
        auto detached =
            std::make_shared<Simd::Motion::ovFrame>(frame->gray.width, frame->gray.height, frame->gray.format);
        if (detached->gray.data == nullptr && frame->gray.data != nullptr) {
            spdlog::warn("Cam id={}: no memory to detach a meteor frame; it keeps its frame bundle", cfg.id);
            continue;
        }
        if (frame->gray.data != nullptr)
            SimdCopy(frame->gray.data, static_cast<size_t>(frame->gray.stride), frame->gray.width, frame->gray.height,
                     frame->gray.PixelSize(), detached->gray.data, static_cast<size_t>(detached->gray.stride));
        detached->time = frame->time;
        if (cfg.color) {
            const Image* colour = nullptr;
            if (frame->color && frame->color->data != nullptr)
                colour = frame->color.get();
            else if (const Image& bgr = frame->source->BGR24(); bgr.data != nullptr)
                colour = &bgr;
            if (colour != nullptr) {
                auto copy = std::make_shared<Image>(colour->Clone());
                if (copy->data != nullptr)
                    detached->color = std::move(copy);
            }
        }
        frame = std::move(detached);
    }
}

void Cam::FlushPendingMeteor()
{
    std::lock_guard lock(mutex);
    FlushPendingLocked();
}

void Cam::FlushPendingLocked()
{
    for (auto& entry : pending)
        HandOn(entry);
    pending.clear();
    PublishPendingCount();
}

bool Cam::isDayTime()
{
    const auto seconds = static_cast<int64_t>(std::floor(Now()));
    std::lock_guard lock(dayTimeMutex);
    return dayTimeCache.IsDaytime(seconds, station.latitude, station.longitude, station.utcoffset);
}
