// Capture times from arrival moments and source stamps, against the truth
// of a simulated source: its capture clock, its stamps and the link that
// delivers its frames.
#include "camera/FrameClock.h"
#include "support/FrameSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace ov::test {
namespace {

constexpr int64_t kNone = FrameClock::kNoStamp;

int64_t Micros(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * 1e6));
}

// Each delivered frame's time, as the detect thread takes it once the
// clock has settled it; the plug-in's loss report resets the clock before
// the next frame, and the end of the stream settles the frames held.
// `squeezed`, where given, receives whether each was told squeezed.
std::vector<double> TimeFrames(FrameClock& clock, const std::vector<SourceFrame>& frames,
                               std::vector<bool>* squeezed = nullptr)
{
    std::vector<double> handed, times;
    handed.reserve(frames.size());
    times.reserve(frames.size());
    const auto take = [&] {
        double time = 0.0;
        while (times.size() < handed.size() && clock.FinalTime(handed[times.size()], time))
            times.push_back(time);
    };
    for (const SourceFrame& frame : frames) {
        if (frame.afterLoss)
            clock.Reset();
        handed.push_back(clock.Time(frame.arrival, frame.stampMicros));
        if (squeezed != nullptr)
            squeezed->push_back(clock.Squeezed());
        take();
    }
    clock.SettleHeld();
    take();
    return times;
}

// The longest a frame captured from `from` on waited for the link.
double LinkDelay(const std::vector<SourceFrame>& frames, double from)
{
    double delay = 0.0;
    for (const SourceFrame& f : frames)
        if (f.captured >= from)
            delay = std::max(delay, f.arrival - f.captured);
    return delay;
}

// Checks one run against the truth: no frame timed after its arrival (but
// to stay a millisecond after the frame before) nor earlier than its
// capture by more than the link delays frames; once 20 s have passed, every
// time within 1 s of the capture and within the link's delay at that time;
// each frame after the one before; and consecutive frames captured from
// `spacingFrom` on as far apart as they were captured, within 10 %.
void ExpectTrueTimes(const std::vector<SourceFrame>& frames, const std::vector<double>& times,
                     const SourceBehaviour& b)
{
    ASSERT_EQ(frames.size(), times.size());
    // A millisecond clock, and 10 ms of the link's jitter the clock cannot
    // tell from its least delay.
    constexpr double kSlack = 0.01;
    const double delay = LinkDelay(frames, 0.0);
    const double settledDelay = std::min(1.0, LinkDelay(frames, 20.0) + kSlack);
    int reported = 0;
    for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
        const SourceFrame& f = frames[k];
        const double latest = k == 0 ? f.arrival : std::max(f.arrival, times[k - 1] + 0.001);
        const double error = times[k] - f.captured;
        const bool stacked = f.captured >= b.stackedFrom && f.captured < b.stackedTo;
        const bool wrong = times[k] > latest + 1e-9 || error < -delay - kSlack ||
                           (f.captured >= 20.0 && !stacked && std::fabs(error) > settledDelay);
        if (wrong) {
            ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival
                          << " timed " << times[k];
            ++reported;
        }
    }
    const TimingErrors e = MeasureTiming(frames, times, 20.0, b.spacingFrom, b.stackedFrom, b.stackedTo);
    EXPECT_EQ(e.notAfter, 0);
    EXPECT_LE(e.maxSpacingError, 0.1) << "worst at frame " << e.worstSpacingFrame;
}

// The same camera with nothing happening to it: its rates, its link, no
// hiccup, step, piece or loss.
FrameSource Undisturbed(FrameSource s)
{
    s.hiccups.clear();
    s.steps.clear();
    s.pieceEvery = 0.0;
    s.lostFrom = s.lostTo = -1.0;
    s.backlogAfterLoss = 0.0;
    return s;
}

// How much later than its capture the clock times a frame of the
// undisturbed stream, as a rule (the median).
double UsualLag(const FrameSource& source, double from)
{
    const auto frames = Deliver(source);
    FrameClock clock;
    const auto times = TimeFrames(clock, frames);
    std::vector<double> lags;
    for (size_t k = 0; k < frames.size(); ++k)
        if (frames[k].captured >= from)
            lags.push_back(times[k] - frames[k].captured);
    std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
    return lags[lags.size() / 2];
}

// Checks one run against what the same stream gives when nothing happens
// to it: every frame captured from `b.spacingFrom` on (but those no clock
// can know, see SourceBehaviour) timed within 0.5 s of its capture plus
// the undisturbed stream's lag, and every stretch of 0.4-0.6 s (a meteor)
// lasting as long as it was captured, within 10 %.
void ExpectUndisturbedTimesAndDurations(const SourceBehaviour& b, const std::vector<SourceFrame>& frames,
                                        const std::vector<double>& times)
{
    const double lag = UsualLag(Undisturbed(b.source), b.spacingFrom);
    const auto judged = [&](const SourceFrame& f) {
        return f.captured >= b.spacingFrom && !(f.captured >= b.stackedFrom && f.captured < b.stackedTo);
    };
    int reported = 0;
    for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
        const SourceFrame& f = frames[k];
        if (judged(f) && std::fabs(times[k] - f.captured - lag) > 0.5) {
            ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival
                          << " timed " << times[k] << ", undisturbed lag " << lag;
            ++reported;
        }
    }
    reported = 0;
    for (size_t k = 0, j = 0; k < frames.size() && reported < 3; ++k) {
        j = std::max(j, k);
        while (j < frames.size() && frames[j].captured - frames[k].captured < 0.4)
            ++j;
        if (j == frames.size())
            break;
        const double truth = frames[j].captured - frames[k].captured;
        const bool whole = frames[j].index - frames[k].index == static_cast<int64_t>(j - k);
        if (truth > 0.6 || !whole || !judged(frames[k]) || !judged(frames[j]))
            continue;
        const double duration = times[j] - times[k];
        if (std::fabs(duration - truth) > 0.1 * truth) {
            ADD_FAILURE() << "frames " << frames[k].index << "-" << frames[j].index << " captured " << truth
                          << " s apart from " << frames[k].captured << " timed " << duration << " s apart";
            ++reported;
        }
    }
}

// Checks a run of joined pieces from `from` on (see
// OnlyAFrameShowingANewLeastDelayComesCloserThanItsSpacing): the pair of
// frames across the join at `join`, and stretches across pictures it
// lost, are left out.
void ExpectOnlyNewLeastDelaysSqueezed(const std::vector<SourceFrame>& frames, const std::vector<double>& times,
                                      double join, double from = 1.0)
{
    ASSERT_EQ(frames.size(), times.size());
    const double kFrom = from;
    // The frames that came sooner after their capture than any before
    // (by more than a millisecond clock tells).
    std::vector<bool> newLow(frames.size(), false);
    double least = frames.empty() ? 0.0 : frames[0].arrival - frames[0].captured;
    for (size_t k = 1; k < frames.size(); ++k) {
        const double delay = frames[k].arrival - frames[k].captured;
        newLow[k] = delay < least - 0.002;
        least = std::min(least, delay);
    }
    int reported = 0;
    for (size_t k = 1; k < frames.size() && reported < 3; ++k) {
        const SourceFrame& f = frames[k];
        const SourceFrame& before = frames[k - 1];
        const bool across = before.captured < join && f.captured >= join;
        const bool squeezed = !newLow[k] && !across && times[k] - times[k - 1] < 0.5 * (f.captured - before.captured);
        if (f.captured >= kFrom && (squeezed || std::fabs(times[k] - f.captured) > 0.5)) {
            ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival
                          << " timed " << times[k] << ", the one before " << times[k - 1];
            ++reported;
        }
    }
    for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
        if (frames[k].captured < kFrom)
            continue;
        for (size_t j = k + 1; j < frames.size() && !newLow[j]; ++j) {
            const double truth = frames[j].captured - frames[k].captured;
            if (truth > 0.9 || frames[j].index - frames[k].index != static_cast<int64_t>(j - k))
                break;
            if (truth >= 0.5 && std::fabs(times[j] - times[k] - truth) > 0.1 * truth) {
                ADD_FAILURE() << "frames " << frames[k].index << "-" << frames[j].index << " captured " << truth
                              << " s apart timed " << times[j] - times[k] << " s apart";
                ++reported;
                break;
            }
        }
    }
}

// Behaviours that change what the source tells: rate changes, hiccups,
// restarts, pieces placed after a break; each against the same stream when
// nothing happens to it.
TEST(FrameClock, TimesAndDurationsOfEveryBehaviourFollowTheUndisturbedStream)
{
    for (const SourceBehaviour& b : LiveSourceBehaviours()) {
        SCOPED_TRACE(b.source.name);
        const auto frames = Deliver(b.source);
        FrameClock clock;
        ExpectUndisturbedTimesAndDurations(b, frames, TimeFrames(clock, frames));
    }
}

TEST(FrameClock, TimesFollowTheTruthOfEverySourceBehaviour)
{
    for (const SourceBehaviour& b : LiveSourceBehaviours()) {
        SCOPED_TRACE(b.source.name);
        const auto frames = Deliver(b.source);
        FrameClock clock;
        ExpectTrueTimes(frames, TimeFrames(clock, frames), b);
    }
}

// An HLS camera over an hour, each segment fetched up to 1.5 s late: once
// a few minutes have shown how early segments come, every frame is timed
// within 0.5 s of its capture, and the stretches of a meteor's length
// (0.4-0.6 s) keep their length within 10 % but for the few that end a
// segment that came earlier than any before.
TEST(FrameClock, AnHlsCameraKeepsItsMeteorsWholeForAnHour)
{
    const auto frames = Deliver(HlsHour());
    FrameClock clock;
    const auto times = TimeFrames(clock, frames);
    constexpr double kShown = 120.0;
    double worst = 0.0;
    int64_t spans = 0, squeezed = 0;
    for (size_t k = 0, j = 0; k < frames.size(); ++k) {
        if (frames[k].captured < kShown)
            continue;
        worst = std::max(worst, std::fabs(times[k] - frames[k].captured));
        j = std::max(j, k);
        while (j < frames.size() && frames[j].captured - frames[k].captured < 0.5)
            ++j;
        if (j == frames.size())
            continue;
        const double truth = frames[j].captured - frames[k].captured;
        ++spans;
        if (std::fabs(times[j] - times[k] - truth) > 0.1 * truth)
            ++squeezed;
    }
    EXPECT_LE(worst, 0.5);
    EXPECT_LE(squeezed, spans / 200) << "of " << spans;
}

// Two pieces joined on one connection and sent in bursts of 0.5 s by an
// encoder with B-frames: an anchor's data may come a burst before the
// pictures shown ahead of it, so the least delay of the second piece takes a
// few seconds of its own frames to show. At the join its stamps step back
// (by a frame, two, or 0.12 s) and the join may lose a picture or two; the
// second piece's captures go on from the first's. For every burst phase of
// the join: every frame within 0.5 s of its capture, and the frames of a
// meteor 0.5-3 s after the join neither squeezed together (each spacing at
// least half the true one) nor, over 0.5-0.9 s, longer or shorter than
// captured by more than 10 %.
TEST(FrameClock, APieceJoinedInBurstsKeepsTheMeteorsAfterTheJoinWhole)
{
    constexpr double kFrame = 0.04;
    for (const int lost : {0, 1, 2}) {
        for (const double back : {-kFrame, -2 * kFrame, -0.12}) {
            for (int phase = 0; phase < 25; ++phase) {
                const double join = 8.0 + phase * 0.02;
                auto s = NamedSource("pieces joined in bursts", 20);
                s.burst = 0.5;
                s.reorder = 2;
                s.steps = {{join, back, false}};
                if (lost > 0)
                    s.hiccups = {{join - lost * kFrame - 0.001, lost * kFrame}};
                SCOPED_TRACE(testing::Message() << lost << " lost, stamps back " << back << " s at " << join << " s");
                const auto frames = Deliver(s);
                FrameClock clock;
                const auto times = TimeFrames(clock, frames);
                const auto inMeteor = [&](const SourceFrame& f) {
                    return f.captured >= join + 0.5 && f.captured < join + 3.0;
                };
                int reported = 0;
                for (size_t k = 1; k < frames.size() && reported < 3; ++k) {
                    const SourceFrame& f = frames[k];
                    const double truth = f.captured - frames[k - 1].captured;
                    const bool squeezed = inMeteor(frames[k - 1]) && times[k] - times[k - 1] < 0.5 * truth;
                    if ((f.captured >= 1.0 && std::fabs(times[k] - f.captured) > 0.5) || squeezed) {
                        ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival
                                      << " timed " << times[k] << ", the one before " << times[k - 1];
                        ++reported;
                    }
                }
                for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
                    for (size_t j = k + 1; j < frames.size() && inMeteor(frames[k]) && inMeteor(frames[j]); ++j) {
                        const double truth = frames[j].captured - frames[k].captured;
                        if (truth < 0.5 || truth > 0.9)
                            continue;
                        if (std::fabs(times[j] - times[k] - truth) > 0.1 * truth) {
                            ADD_FAILURE() << "frames " << frames[k].index << "-" << frames[j].index << " captured "
                                          << truth << " s apart timed " << times[j] - times[k] << " s apart";
                            ++reported;
                            break;
                        }
                    }
                }
            }
        }
    }
}

// Two pieces joined in bursts of 0.5 s by an encoder with B-frames, each
// burst late by up to `burstJitter`: the link's least delay shows only
// where an anchor's data left just before a burst, every few seconds and
// lower now and then, so frames come that arrived sooner after their
// capture than the line allows. From the first second on, over both pieces
// (the join and the pictures it lost aside): every frame within 0.5 s of its
// capture; none less than half its true spacing after the one before but
// for a frame that came sooner after its capture than any before (no clock
// can know that before it comes; it may not be timed after it arrived),
// so that the frames after it keep theirs; and every stretch of 0.5-0.9 s
// that holds no such frame as long as captured, within 10 %.
TEST(FrameClock, OnlyAFrameShowingANewLeastDelayComesCloserThanItsSpacing)
{
    constexpr double kFrame = 0.04;
    for (const int reorder : {2, 3}) {
        for (const double burstJitter : {0.0, 0.1, 0.2}) {
            for (const int lost : {0, 2}) {
                for (const double back : {-kFrame, -0.12}) {
                    for (int phase = 0; phase < 25; ++phase) {
                        const double join = 8.0 + phase * 0.02;
                        auto s = NamedSource("pieces joined in late bursts", 20);
                        s.burst = 0.5;
                        s.burstJitter = burstJitter;
                        s.reorder = reorder;
                        s.steps = {{join, back, false}};
                        if (lost > 0)
                            s.hiccups = {{join - lost * kFrame - 0.001, lost * kFrame}};
                        SCOPED_TRACE(testing::Message() << "reorder " << reorder << ", bursts up to " << burstJitter
                                                        << " s late, " << lost << " lost, stamps back " << back
                                                        << " s at " << join << " s");
                        const auto frames = Deliver(s);
                        FrameClock clock;
                        ExpectOnlyNewLeastDelaysSqueezed(frames, TimeFrames(clock, frames), join);
                    }
                }
            }
        }
    }
}

// A camera at 10 fps whose H.264 encoder, with two B-frames, restarts every
// 15 s without the stream being lost: its stamps start again from 0 with a
// key picture whose data leaves at its capture, while the pictures the old
// encoder still held to reorder may die with it (nothing tells of them).
// Over ten restarts, against the capture times: from 10 s after each
// restart every frame within 0.1 s of its capture and, from the third
// second on, within that plus the pictures the restart lost; consecutive
// frames of one piece as far apart as captured within a fifth; and every
// stretch of 0.5-1 s inside a piece as long as captured within 10 % and a
// frame. Joined a frame interval after the last frame each time, the
// pieces came a frame earlier with each restart until the clock took the
// offset back at once, stretching the frames in flight.
TEST(FrameClock, TenEncoderRestartsWithBFramesDoNotDrift)
{
    constexpr double kFrame = 0.1;
    constexpr double kEvery = 15.0;
    constexpr double kShown = 3.0;     // the stream's start has shown its delay
    constexpr double kSettled = 10.0;  // a piece has shown where it lies
    for (const int lost : {0, 1, 2}) {
        auto s = NamedSource("an encoder with two B-frames restarting every 15 s", kEvery * 11);
        s.fps = 10.0;
        s.reorder = 2;
        s.jitter = 0.01;
        std::vector<double> restarts;
        for (int k = 1; k <= 10; ++k) {
            const double at = kEvery * k;
            restarts.push_back(at);
            s.steps.push_back({at, 0.0, true});
            if (lost > 0)
                s.hiccups.push_back({at - lost * kFrame, lost * kFrame});
        }
        SCOPED_TRACE(testing::Message() << lost << " pictures lost at each restart");
        const auto frames = Deliver(s);
        FrameClock clock;
        const auto times = TimeFrames(clock, frames);
        ASSERT_EQ(times.size(), frames.size());
        // The start of the piece a capture moment belongs to.
        const auto pieceOf = [&](double captured) {
            double from = 0.0;
            for (const double at : restarts)
                from = captured >= at - 1e-9 ? at : from;
            return from;
        };
        int reported = 0;
        for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
            const SourceFrame& f = frames[k];
            const double error = times[k] - f.captured;
            const double since = f.captured - pieceOf(f.captured);
            const double allowed = since >= kSettled ? 0.1 : 0.1 + lost * kFrame;
            if (f.captured >= kShown && std::fabs(error) > allowed + 1e-9) {
                ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival
                              << " timed " << times[k] << " (" << error << " s off)";
                ++reported;
            }
        }
        for (size_t k = 1; k < frames.size() && reported < 6; ++k) {
            const SourceFrame& f = frames[k];
            const double truth = f.captured - frames[k - 1].captured;
            if (frames[k - 1].captured < kShown || pieceOf(f.captured) != pieceOf(frames[k - 1].captured))
                continue;
            if (std::fabs(times[k] - times[k - 1] - truth) > 0.2 * truth) {
                ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " timed " << times[k]
                              << ", " << times[k] - times[k - 1] << " s after the one before";
                ++reported;
            }
        }
        for (size_t k = 0; k < frames.size() && reported < 9; ++k) {
            if (frames[k].captured < kShown)
                continue;
            for (size_t j = k + 1; j < frames.size(); ++j) {
                const double truth = frames[j].captured - frames[k].captured;
                if (truth > 1.0 || pieceOf(frames[j].captured) != pieceOf(frames[k].captured))
                    break;
                if (truth >= 0.5 && std::fabs(times[j] - times[k] - truth) > 0.1 * truth + kFrame) {
                    ADD_FAILURE() << "frames " << frames[k].index << "-" << frames[j].index << " captured " << truth
                                  << " s apart from " << frames[k].captured << " timed " << times[j] - times[k]
                                  << " s apart";
                    ++reported;
                    break;
                }
            }
        }
    }
}

// The first four seconds of an MPEG-TS camera over HTTP with B-frames, as
// the FFmpeg plug-in handed them on: frames 40 ms of stamps apart, sent at
// that pace, arriving as listed (tenths of a millisecond after the first).
// The opening probe read the first 0.8 s as it came, the anchors' data up
// to 0.25 s ahead of the pictures shown before them; then the reader caught
// up after the opening (0.84-1.4 s), and up to 2 s the frames came 0.1 s
// later than the opening's (pictures without B-frames). Fitted, that rise
// passed for stamps 9 % slow: the line leapt 0.16 s at 1.92 s and the
// anchors after it were squeezed against the frames before them, so that
// 0.88 s of a meteor came out up to 18 % long. Every stretch of a meteor's
// length from 0.5 s on keeps its length within 10 %.
TEST(FrameClock, AnOpeningThatShowedTheLeastDelayIsNoSlowClockWhenTheDelayRises)
{
    constexpr int kArrivals[] = {
        0,     -436,  2,     -1059, 792,   798,   1677,  797,   2831,  2400,  3264,  2396,  3953,  4438,  4755,
        4754,  4754,  5589,  6442,  6463,  7153,  11933, 12023, 12095, 12446, 12332, 12478, 12223, 12867, 12751,
        12897, 12572, 13158, 13130, 13548, 13008, 13999, 14388, 14411, 15190, 15632, 15952, 15978, 16748, 16776,
        17554, 17994, 18380, 19236, 19157, 19959, 18793, 20854, 20760, 21572, 20008, 22371, 22355, 23236, 21599,
        23252, 23987, 24023, 24795, 24822, 25593, 26028, 26392, 26414, 27192, 27590, 27997, 28816, 28795, 29588,
        28456, 30416, 30393, 31195, 29618, 32115, 31993, 32790, 31209, 33768, 33898, 32819, 34395, 35174, 35155,
        35952, 34749, 37228, 36755, 37550, 36071, 38408, 38352, 39193, 37576};
    constexpr double kStep = 0.04;
    FrameClock clock;
    std::vector<double> times;
    for (std::size_t k = 0; k < std::size(kArrivals); ++k)
        times.push_back(clock.Time(100.0 + kArrivals[k] / 1e4, Micros(5.0 + kStep * static_cast<double>(k))));
    constexpr std::size_t kMeteor = 22;  // frames: 0.88 s
    const double truth = kStep * kMeteor;
    for (std::size_t k = 13; k + kMeteor < times.size(); ++k)
        EXPECT_NEAR(times[k + kMeteor] - times[k], truth, 0.1 * truth) << "frames " << k << "-" << k + kMeteor;
}

// A stream in bursts of 0.5 s whose decoder starts slowly: the frames of
// its first second or so all come at once just before the next burst, long
// after most of them were captured; the frames after come with the bursts,
// an anchor's data now and then a burst early. For every moment the decoder
// starts at, from the second second on: every frame within 0.25 s of its
// capture, none less than half its true spacing after the one before but
// for a frame that came sooner after its capture than any before, and every
// stretch of a meteor's length that holds no such frame as long as
// captured, within 10 %.
TEST(FrameClock, AStreamWhoseDecoderStartsSlowlyIsTimedAtTheRealSpeed)
{
    for (const int reorder : {0, 2}) {
        for (const double burstJitter : {0.0, 0.1, 0.2}) {
            for (int start = 0; start < 25; ++start) {
                auto s = NamedSource("a decoder that starts slowly", 12);
                s.burst = 0.5;
                s.burstJitter = burstJitter;
                s.reorder = reorder;
                s.receivedFrom = 1.0 + start * 0.02;
                SCOPED_TRACE(testing::Message() << "reorder " << reorder << ", bursts up to " << burstJitter
                                                << " s late, frames from " << s.receivedFrom << " s");
                const auto frames = Deliver(s);
                FrameClock clock;
                const auto times = TimeFrames(clock, frames);
                ExpectOnlyNewLeastDelaysSqueezed(frames, times, s.seconds, 2.0);
                int reported = 0;
                for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
                    if (frames[k].captured >= 2.0 && std::fabs(times[k] - frames[k].captured) > 0.25) {
                        ADD_FAILURE() << "frame " << frames[k].index << " captured " << frames[k].captured
                                      << " arrived " << frames[k].arrival << " timed " << times[k];
                        ++reported;
                    }
                }
            }
        }
    }
}

// An HLS camera over an hour as a live reader fetches it: each segment
// waits a little longer than the one before, from nothing up to a whole
// segment, and then nothing again, several times. Once the first minute
// has shown the stream, every frame is timed within 0.5 s of its capture,
// every stretch of a meteor's length (0.5-0.9 s) keeps its length within
// 10 %, and no frame comes less than half its spacing after the one
// before; but for the frames that came with a frame the link brought
// sooner after its capture than any before (no clock can know that before
// it comes), which happens only a few times.
TEST(FrameClock, AnHlsReadersRisingWaitsNeitherLiftNorDropTheTimes)
{
    const auto frames = Deliver(HlsReaderHour());
    FrameClock clock;
    const auto times = TimeFrames(clock, frames);
    constexpr double kShown = 60.0;
    // The frames that came with a new least delay: those of its segment.
    std::vector<bool> withNewLow(frames.size(), false);
    int newLows = 0;  // segments that brought one
    double least = 1e9;
    for (size_t k = 0; k < frames.size(); ++k) {
        const double delay = frames[k].arrival - frames[k].captured;
        if (delay < least - 0.005 && frames[k].captured >= kShown) {
            newLows += withNewLow[k - 1] ? 0 : 1;
            for (size_t m = k + 1; m-- > 0 && frames[k].arrival - frames[m].arrival < 0.5;)
                withNewLow[m] = true;
        }
        least = std::min(least, delay);
    }
    double worst = 0.0, worstAt = 0.0, worstSpan = 0.0, worstSpanAt = 0.0;
    int64_t squeezed = 0;
    for (size_t k = 1, j = 0; k < frames.size(); ++k) {
        if (frames[k - 1].captured < kShown)
            continue;
        const double error = std::fabs(times[k] - frames[k].captured);
        if (error > worst) {
            worst = error;
            worstAt = frames[k].captured;
        }
        const double spacing = frames[k].captured - frames[k - 1].captured;
        if (times[k] - times[k - 1] < 0.5 * spacing && !withNewLow[k])
            ++squeezed;
        j = std::max(j, k);
        while (j < frames.size() && frames[j].captured - frames[k].captured < 0.5)
            ++j;
        bool whole = !withNewLow[k];
        for (size_t m = k; m < j && whole; ++m)
            whole = !withNewLow[m];
        for (size_t m = j; whole && m < frames.size() && frames[m].captured - frames[k].captured <= 0.9; ++m) {
            if (withNewLow[m])
                break;
            const double truth = frames[m].captured - frames[k].captured;
            const double off = std::fabs(times[m] - times[k] - truth) / truth;
            if (off > worstSpan) {
                worstSpan = off;
                worstSpanAt = frames[k].captured;
            }
        }
    }
    EXPECT_LE(worst, 0.5) << "at capture " << worstAt;
    EXPECT_LE(worstSpan, 0.1) << "from capture " << worstSpanAt;
    EXPECT_EQ(squeezed, 0);
    EXPECT_LE(newLows, 3);
}

// The last frame of each 0.5 s burst waited least: once a burst has come
// after the first, each frame is timed at its capture plus that wait, so
// frames keep their spacing to the millisecond.
TEST(FrameClock, BurstsKeepTheirTrueSpacing)
{
    auto s = NamedSource("bursts", 120);
    s.burst = 0.5;
    const auto frames = Deliver(s);
    double least = 1e9;
    for (const SourceFrame& f : frames)
        least = std::min(least, f.arrival - f.captured);
    FrameClock clock;
    const auto times = TimeFrames(clock, frames);
    for (size_t k = 0; k < frames.size(); ++k) {
        if (frames[k].captured >= 1.0) {
            ASSERT_NEAR(times[k] - frames[k].captured, least, 0.0015) << frames[k].index;
        }
    }
}

// A camera stamping at real speed read by a station that falls behind:
// from 2 s on its reader takes ever longer for a frame (a machine ever
// busier), up to 72 ms of 40 at 20 s, so that the stream's data waits ever
// longer before it is read, 6.5 s by then; then the reader catches up a
// little (30 ms a frame). The arrivals rise away from the captures as
// though the stamps ran slow, and the fitted rate followed them: frames
// came out up to 4.6 s late. Every
// frame from the first second on is timed within 0.25 s of its capture,
// and consecutive frames are as far apart as captured, within 10 %.
TEST(FrameClock, AStationThatFallsBehindKeepsTheStampsRate)
{
    constexpr double kFrame = 0.04;
    const auto readCost = [&](double captured) {
        return captured < 2.0 ? 0.004 : captured < 20.0 ? kFrame * (1.0 + (captured - 2.0) / 25.0) : 0.03;
    };
    std::vector<SourceFrame> frames;
    double read = 0.0;
    for (int64_t i = 0; i < 750; ++i) {
        const double captured = static_cast<double>(i) * kFrame;
        const double came = captured + 0.005 + 0.02 * SourceNoise(static_cast<uint64_t>(i));
        read = std::max(came, read + readCost(captured));
        frames.push_back({i, captured, std::floor(read * 1000.0) / 1000.0, Micros(90.0 + captured), false});
    }
    ASSERT_GT(frames.back().arrival - frames.back().captured, 3.5);
    FrameClock clock;
    const auto times = TimeFrames(clock, frames);
    int reported = 0;
    for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
        const SourceFrame& f = frames[k];
        if (f.captured >= 1.0 && std::fabs(times[k] - f.captured) > 0.25) {
            ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival << " timed "
                          << times[k];
            ++reported;
        }
    }
    const TimingErrors e = MeasureTiming(frames, times, 1.0, 1.0, -1.0, -1.0);
    EXPECT_LE(e.maxSpacingError, 0.1) << "worst at frame " << e.worstSpacingFrame;
}

// A station that reads a stream late after a return and catches up
// unevenly (an RTSP stream back after its server restarted, on a loaded
// machine): each frame is read 30-45 ms, or 15-45 ms, after the one before
// until the reading has caught up with the capture. Arrivals that come
// sooner and sooner passed for stamps that run fast, though the piece
// before had shown their rate: frames were timed up to 50 ms before their
// capture, 7 % closer than captured. From a second after the return on,
// every frame is now timed no later than its arrival and not before its
// capture, no frame is told squeezed, and consecutive frames lie no closer
// than four fifths of their spacing.
TEST(FrameClock, AStationCatchingUpAfterAReturnIsNoFastClock)
{
    constexpr double kFrame = 0.04, kReturn = 12.0;
    for (const double fastest : {0.03, 0.015}) {
        SCOPED_TRACE(testing::Message() << "frames read " << fastest << "-0.045 s apart");
        std::vector<SourceFrame> frames;
        double read = 0.0;
        for (int64_t i = 0; i < 550; ++i) {
            const bool returned = i >= 300;
            const double captured = returned ? kReturn + static_cast<double>(i - 300) * kFrame : i * kFrame;
            // Before the break, read as captured; after it, 0.15 s late at
            // first.
            const double cost = fastest + (0.045 - fastest) * SourceNoise(static_cast<uint64_t>(i), 3);
            read = !returned  ? captured + 0.002 + 0.004 * SourceNoise(static_cast<uint64_t>(i), 5)
                   : i == 300 ? captured + 0.15
                              : std::max(captured + 0.002, read + cost);
            const double stamp = returned ? captured - kReturn : 50.0 + captured;
            frames.push_back({i, captured, std::round(read * 1000.0) / 1000.0, Micros(stamp), i == 300});
        }
        ASSERT_LT(frames.back().arrival - frames.back().captured, 0.01) << "the station never caught up";
        FrameClock clock;
        std::vector<bool> squeezed;
        const std::vector<double> times = TimeFrames(clock, frames, &squeezed);
        int reported = 0;
        for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
            const SourceFrame& f = frames[k];
            const double previous = k == 0 ? -1.0 : times[k - 1];
            const bool wrong =
                times[k] > f.arrival + 1e-9 ||
                (f.captured >= kReturn + 1.0 && (squeezed[k] || times[k] < f.captured - 0.001 ||
                                                 times[k] - previous < FrameClock::kSqueezed * kFrame - 0.001));
            if (wrong) {
                ADD_FAILURE() << "frame " << f.index << " captured " << f.captured << " arrived " << f.arrival
                              << " timed " << times[k] << (squeezed[k] ? " (squeezed)" : "") << ", the one before "
                              << previous;
                ++reported;
            }
        }
    }
}

// The arrivals of two RTSP cameras whose servers restarted, recorded
// through the shipped plug-in on a loaded machine (tests/data/frame-clock):
// after each return the station read the stream 0.1-0.15 s late and caught
// up unevenly, and now and then a frame came 7-13 ms sooner after its
// capture than any before. Each such frame was squeezed and left out of
// detection; four of them fell inside the two meteors that crossed the sky
// then, which came out short. From a second after the recording's start,
// and 0.3 s after each return's backlog, on no frame is squeezed now, none is
// timed after its arrival, and consecutive frames lie no closer than four
// fifths of their stamps' step.
TEST(FrameClock, RecordedReturnsOnALoadedStationLeaveNoFrameOut)
{
    for (const char* name : {"rtsp-returns-next-key-frame.txt", "rtsp-returns-last-key-frame.txt"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(OV_TEST_DATA_DIR) + "/frame-clock/" + name);
        ASSERT_TRUE(in) << "cannot read " << name;
        std::vector<SourceFrame> frames;
        double arrival = 0.0;
        int64_t stamp = 0;
        int afterLoss = 0;
        while (in >> arrival >> stamp >> afterLoss)
            frames.push_back({static_cast<int64_t>(frames.size()), std::nan(""), arrival, stamp, afterLoss != 0});
        ASSERT_GT(frames.size(), 400u);
        FrameClock clock;
        std::vector<bool> squeezed;
        const std::vector<double> times = TimeFrames(clock, frames, &squeezed);
        // From a second after the start, and a third of a second after a
        // return's backlog (the frames that came at once with its first,
        // told squeezed), on: the meteors began 0.2 s after the backlogs.
        double from = frames[0].arrival + 1.0, before = -1.0;
        int64_t beforeStamp = 0;
        int reported = 0;
        for (size_t k = 0; k < frames.size() && reported < 5; ++k) {
            const SourceFrame& f = frames[k];
            if (f.afterLoss)
                from = std::numeric_limits<double>::infinity();
            else if (std::isinf(from) && f.arrival - frames[k - 1].arrival > 0.02)
                from = frames[k - 1].arrival + 0.3;
            const bool counts = f.arrival >= from;
            // Times are whole milliseconds, the arrivals recorded finer.
            const double previous = k == 0 ? -1.0 : times[k - 1];
            const bool wrong =
                times[k] > std::max(f.arrival, previous + 0.001) + 0.0005 + 1e-9 ||
                (counts && (squeezed[k] ||
                            times[k] - before < FrameClock::kSqueezed * (f.stampMicros - beforeStamp) / 1e6 - 0.001));
            if (wrong) {
                ADD_FAILURE() << "frame " << k << " arrived " << f.arrival << " timed " << times[k]
                              << (squeezed[k] ? " (squeezed)" : "") << ", the one before " << before;
                ++reported;
            }
            if (!squeezed[k]) {
                before = times[k];
                beforeStamp = f.stampMicros;
            }
        }
    }
}

TEST(FrameClock, FramesWithoutStampsAreTimedAtArrival)
{
    FrameClock clock;
    EXPECT_DOUBLE_EQ(clock.Time(5.0, kNone), 5.0);
    // Two frames of one moment are a millisecond apart: the detector never
    // sees a span of 0.
    EXPECT_DOUBLE_EQ(clock.Time(5.0, kNone), 5.001);
    EXPECT_DOUBLE_EQ(clock.Time(5.25, kNone), 5.25);
}

// Frames without stamps held up on the way by up to 20-60 ms each (a busy
// link, a capture thread held up on a busy machine), at steady rates, over
// hiccups and a rate that halves and comes back: each stretch of a
// meteor's length keeps its length within 10 %, and every frame is timed
// within the link's delay of its capture. Timed at their arrivals, one
// stretch in 15 came out more than 10 % off at 60 ms. A stretch across the
// moment the rate halves is timed at the old pace until the frames after
// it show the new one, off by as much as the frames are held up: it keeps
// the 10 % up to 40 ms.
TEST(FrameClock, FramesWithoutStampsHeldUpOnTheWayKeepTheirDurations)
{
    std::vector<SourceBehaviour> cases;
    const auto add = [&](FrameSource s, double jitter) {
        s.name += ", held up to " + std::to_string(std::lround(jitter * 1000)) + " ms";
        s.stamped = false;
        s.jitter = jitter;
        cases.push_back({s, 1.0});
    };
    for (const double jitter : {0.02, 0.04, 0.06}) {
        for (const double fps : {12.5, 25.0, 30.0}) {
            auto s = NamedSource((std::to_string(fps).substr(0, 4) + " fps").c_str(), 120);
            s.fps = fps;
            add(s, jitter);
        }
        auto hiccups = NamedSource("hiccups of 0.5-1.9 s", 120);
        for (int k = 0; k < 8; ++k)
            hiccups.hiccups.push_back({20.0 + 10.0 * k, 0.5 + 0.2 * k});
        add(hiccups, jitter);
        if (jitter <= 0.04) {
            auto rates = NamedSource("25 -> 12.5 -> 25 fps", 120);
            rates.rates = {{30.0, 12.5}, {60.0, 25.0}};
            add(rates, jitter);
        }
    }
    for (const SourceBehaviour& b : cases) {
        SCOPED_TRACE(b.source.name);
        const auto frames = Deliver(b.source);
        FrameClock clock;
        const auto times = TimeFrames(clock, frames);
        ExpectUndisturbedTimesAndDurations(b, frames, times);
        int reported = 0;
        for (size_t k = 0; k < frames.size() && reported < 3; ++k) {
            const double error = times[k] - frames[k].captured;
            if (times[k] > std::max(frames[k].arrival, times[k - (k > 0 ? 1 : 0)] + 0.001) + 1e-9 ||
                error < -b.source.delay - b.source.jitter - 0.001 || error > b.source.delay + b.source.jitter + 0.001) {
                ADD_FAILURE() << "frame " << frames[k].index << " captured " << frames[k].captured << " arrived "
                              << frames[k].arrival << " timed " << times[k];
                ++reported;
            }
        }
    }
}

// Frames without stamps over a link that now and then holds one frame
// 80-150 ms, the frames behind it waiting for it (multipart MJPEG over TCP
// on Wi-Fi): each stretch of a meteor's length keeps its length within 10 %, and no frame
// is timed after its arrival nor before its capture. Timed as they
// arrived, the held frame and those behind it came a millisecond apart,
// and a meteor with them inside was lost.
TEST(FrameClock, AFrameHeldOnTheWayAndTheFramesBehindItKeepTheirSpacing)
{
    std::vector<SourceBehaviour> cases;
    for (const double fps : {12.5, 25.0, 30.0}) {
        auto s = NamedSource((std::to_string(fps).substr(0, 4) + " fps, a frame held 80-150 ms every 3 s").c_str(),
                             120);
        s.fps = fps;
        s.stamped = false;
        s.jitter = 0.002;
        s.holdEvery = 3.0;
        cases.push_back({s, 1.0});
    }
    {
        // A loaded machine hands the frames that waited on 20 ms a frame.
        auto s = NamedSource("25 fps, a frame held 80-150 ms every 3 s, those behind it handed on 20 ms apart", 120);
        s.stamped = false;
        s.jitter = 0.002;
        s.holdEvery = 3.0;
        s.burstSpacing = 0.02;
        cases.push_back({s, 1.0});
    }
    for (const SourceBehaviour& b : cases) {
        SCOPED_TRACE(b.source.name);
        const auto frames = Deliver(b.source);
        FrameClock clock;
        const auto times = TimeFrames(clock, frames);
        ASSERT_EQ(times.size(), frames.size());
        ExpectUndisturbedTimesAndDurations(b, frames, times);
        int reported = 0;
        for (size_t k = 1; k < frames.size() && reported < 3; ++k) {
            if (times[k] > std::max(frames[k].arrival, times[k - 1] + 0.001) + 1e-9 ||
                times[k] < frames[k].captured - 0.001 || !(times[k] > times[k - 1])) {
                ADD_FAILURE() << "frame " << frames[k].index << " captured " << frames[k].captured << " arrived "
                              << frames[k].arrival << " timed " << times[k];
                ++reported;
            }
        }
    }
}

// Stamps that fit no camera: the clock falls back on the arrivals, so every
// frame of a stream arriving as captured is timed within its delay of its
// capture, and frames keep their spacing.
TEST(FrameClock, StampsThatMisbehaveFallBackOnTheArrivals)
{
    struct Case {
        const char* what;
        double (*stamp)(int frame);  // seconds
    };
    const Case cases[] = {
        {"steps back every 100 frames", [](int i) { return (i % 100) * 0.04; }},
        {"leaps an hour ahead", [](int i) { return i * 0.04 + (i >= 200 ? 3600.0 : 0.0); }},
        {"leaps 4 s ahead once", [](int i) { return i * 0.04 + (i >= 200 ? 4.0 : 0.0); }},
        {"runs twice as fast", [](int i) { return i * 0.08; }},
        {"runs at half speed", [](int i) { return i * 0.02; }},
        {"stands still", [](int) { return 7.0; }},
        {"negative and wrapping", [](int i) { return -50.0 + (i % 300) * 0.04; }},
        {"runs a hundred times too slow", [](int i) { return i * 0.0004; }},
        {"runs a hundred times too fast", [](int i) { return i * 4.0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = NamedSource(c.what, 600);
        s.jitter = 0.002;
        auto frames = Deliver(s);
        for (auto& frame : frames)
            frame.stampMicros = Micros(c.stamp(static_cast<int>(frame.index)));
        FrameClock clock;
        const auto times = TimeFrames(clock, frames);
        for (size_t k = 0; k < frames.size(); ++k) {
            const double waited = frames[k].arrival - frames[k].captured;
            ASSERT_LE(times[k], frames[k].arrival + 1e-9) << frames[k].index;
            ASSERT_GE(times[k], frames[k].captured - waited - 0.01) << frames[k].index;
        }
        const TimingErrors e = MeasureTiming(frames, times, 0.0, 1.0);
        EXPECT_EQ(e.notAfter, 0);
        EXPECT_LE(e.maxSpacingError, 0.1) << "worst at frame " << e.worstSpacingFrame;
    }
}

// A reconnect: the stamps start again from 0 and the first frames come as
// a backlog. Times go on from the last one, never back, and once frames
// arrive as captured they are timed at their capture again.
TEST(FrameClock, AReconnectGoesOnFromTheLastTime)
{
    FrameClock clock;
    double last = 0.0;
    for (int i = 0; i < 250; ++i)  // 10 s as captured, 5 ms on the way
        last = clock.Time(1000.005 + i * 0.04, Micros(500.0 + i * 0.04));
    EXPECT_NEAR(last, 1000.005 + 249 * 0.04, 1e-9);
    clock.Reset();
    // Back 5 s later with 1 s of frames at once, then as captured.
    std::vector<double> times;
    for (int i = 0; i < 150; ++i) {
        const double captured = 1015.0 + i * 0.04;
        const double arrival = std::max(1016.005, captured + 0.005);
        times.push_back(clock.Time(std::floor(arrival * 1000.0 + 1e-6) / 1000.0, Micros(i * 0.04)));
    }
    EXPECT_GT(times[0], last);
    EXPECT_LE(times[0], 1016.005 + 1e-9);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << i;
    for (size_t i = 40; i < times.size(); ++i)
        EXPECT_NEAR(times[i], 1015.005 + static_cast<double>(i) * 0.04, 0.0015) << i;
}

// A server that starts a returning client at its last key frame sends the
// pictures since then at once: after 10 s of a link whose delay varies
// between 5 and 300 ms, the stream is lost and comes back with 0.88 s of
// pictures arriving together, then as captured. Where the backlog's first
// frame belongs is unknown (the link's usual lateness would put it up to
// 0.25 s before its arrival, 0.6 s after its capture), so every frame that
// came together with it is told squeezed, as a stream's first burst is;
// the frames after it are not, once the clock has seen a second of them.
TEST(FrameClock, AReconnectsBacklogIsToldSqueezedWholly)
{
    constexpr double kFrame = 0.04, kBase = 1000.0;
    constexpr double kDelays[] = {0.005, 0.3, 0.15, 0.25, 0.1};
    FrameClock clock;
    for (int i = 0; i < 250; ++i)
        clock.Time(kBase + i * kFrame + kDelays[i % 5], Micros(500.0 + i * kFrame));
    clock.Reset();
    const double back = kBase + 20.0, sent = back + 0.9;
    for (int i = 0; i < 75; ++i) {
        const double captured = back + i * kFrame;
        const bool backlog = captured < sent;
        clock.Time(backlog ? sent + 0.001 * i : captured + 0.005, Micros(i * kFrame));
        if (backlog && i > 0) {
            EXPECT_TRUE(clock.Squeezed()) << "backlog frame " << i;
        }
        if (captured > sent + 1.0) {
            EXPECT_FALSE(clock.Squeezed()) << "frame " << i << " after the backlog";
        }
    }
}

// A station that falls behind its camera after a return: the stream comes
// back 3 s after a loss with its stamps from 0, the first 0.88 s of pictures
// at once (what the opening read), then as captured for a second; then the
// station reads ever later, each frame up to `behind` seconds after its
// capture over `falling` seconds, and catches up (frames 4 ms apart) or
// stays behind to the end. A frame's arrival only bounds its capture from
// above: the later and later arrivals show a station falling behind, not
// stamps that run slow, and the rate of the piece before serves. Every
// frame from the second after the return's first second on is timed within
// 0.05 s of its capture and the link's delay. Taken for stamps 30-45 % slow,
// the piece's line climbed 0.3-2.7 s later than its capture.
TEST(FrameClock, AStationFallingBehindAfterAReturnIsNoSlowClock)
{
    constexpr double kFrame = 0.04, kDelay = 0.005, kBack = 23.0, kOpened = kBack + 0.9, kFalls = kBack + 2.0;
    constexpr double kEnd = 40.0;
    struct Case {
        double behind, falling;
        bool catchesUp;
    };
    for (const Case c : {Case{0.8, 2.0, true}, Case{1.9, 4.0, true}, Case{2.8, 7.0, false}, Case{0.5, 1.0, true}}) {
        SCOPED_TRACE(testing::Message() << c.behind << " s behind within " << c.falling << " s"
                                        << (c.catchesUp ? ", caught up" : ", staying behind"));
        FrameClock clock;
        for (int i = 0; i < 500; ++i)
            clock.Time(i * kFrame + kDelay, Micros(500.0 + i * kFrame));
        clock.Reset();
        double arrival = 0.0;
        int reported = 0;
        for (int i = 0; kBack + i * kFrame < kEnd; ++i) {
            const double captured = kBack + i * kFrame;
            const double lag = std::clamp((captured - kFalls) / c.falling, 0.0, 1.0) * c.behind;
            const bool fallen = c.catchesUp && captured >= kFalls + c.falling;
            double reached = std::max(kOpened, captured + kDelay + (fallen ? 0.0 : lag));
            if (fallen)
                reached = std::max(reached, arrival + 0.004);
            arrival = std::max(arrival, std::floor(reached * 1000.0 + 1e-6) / 1000.0);
            const double time = clock.Time(arrival, Micros(i * kFrame));
            if (captured >= kBack + 2.0 && std::fabs(time - captured - kDelay) > 0.05 && reported < 3) {
                ADD_FAILURE() << "frame captured " << captured << " arrived " << arrival << " timed " << time;
                ++reported;
            }
        }
    }
}

// The clock tells which frames it could only squeeze in: HLS segments of
// 6 s at 25 fps, each decoded 2 ms a frame once fetched, the first four
// fetched 1.5 s after their publication and the later ones 0.2 s after.
// A frame is told squeezed exactly where it is timed closer to the one
// before than four fifths of the stamps' step: the first segment's burst
// and the last 1.3 s of the fifth, the first fetched sooner. Every frame
// not told so from the second segment on is dated after its capture and
// within a segment and the late fetch of it. Stamps that run at twice real
// speed (a camera stamping 25 fps that captures 12.5, its frames arriving
// as captured) are told squeezed only until their rate is found.
TEST(FrameClock, FramesSqueezedInAreToldAndNoOthers)
{
    constexpr double kFrame = 0.04, kSegment = 6.0, kBase = 1000.0;
    constexpr int kPerSegment = 150;
    FrameClock clock;
    int told = 0, toldInFifth = 0;
    double last = 0.0;
    for (int segment = 0; segment < 7; ++segment) {
        const double fetched = kBase + (segment + 1) * kSegment + (segment < 4 ? 1.5 : 0.2);
        for (int i = 0; i < kPerSegment; ++i) {
            const int index = segment * kPerSegment + i;
            const double captured = kBase + index * kFrame;
            const double time = clock.Time(fetched + i * 0.002, Micros(index * kFrame));
            const bool squeezed = index > 0 && time - last < FrameClock::kSqueezed * kFrame - 1e-9;
            EXPECT_EQ(clock.Squeezed(), squeezed) << "frame " << index << " timed " << time << " after " << last;
            last = time;
            told += clock.Squeezed() ? 1 : 0;
            toldInFifth += clock.Squeezed() && segment == 4 ? 1 : 0;
            if (segment > 0 && !clock.Squeezed()) {
                EXPECT_GE(time - captured, -0.5) << "frame " << index;
                EXPECT_LE(time - captured, kSegment + 1.5 + 0.5) << "frame " << index;
            }
        }
    }
    EXPECT_GE(toldInFifth, 25);
    EXPECT_LE(toldInFifth, 40);
    EXPECT_LE(told, kPerSegment + 40);

    FrameClock fast;
    int toldLate = 0;
    for (int index = 0; index < 750; ++index) {
        fast.Time(kBase + index * 0.08, Micros(index * kFrame));
        toldLate += fast.Squeezed() && index * 0.08 > 10.0 ? 1 : 0;
    }
    EXPECT_EQ(toldLate, 0);
}

}  // namespace
}  // namespace ov::test
