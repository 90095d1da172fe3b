#pragma once

// A simulated live source for timing tests and benchmarks: the camera's
// true capture clock, the stamps it puts on its frames, and the link that
// hands them to the station (delay, jitter, bursts, a connect's backlog, a
// loss). What it yields is what a camera plug-in would pass on: each
// frame's stamp and the moment it reaches the station, beside the truth.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ov::test {

// At capture `at` seconds the stamps move by `by` seconds (negative: back),
// or start again from 0.
struct StampStep {
    double at = 0.0;
    double by = 0.0;
    bool toZero = false;
};

// From capture `at` seconds on, the camera captures `fps` frames a second.
struct RateChange {
    double at = 0.0;
    double fps = 25.0;
};

// A camera that captures nothing from `at` for `seconds` and then goes on
// (a hiccup below the loss limit: no loss is told, the stamps, where they
// follow the camera's clock, show the pause); or, with `linkStall`, a link
// that holds the frames of that time back until its end.
struct Hiccup {
    double at = 0.0;
    double seconds = 0.0;
    bool linkStall = false;
};

struct FrameSource {
    std::string name;
    double fps = 25.0;      // the camera's true rate
    std::vector<RateChange> rates;  // later changes of that rate
    std::vector<Hiccup> hiccups;
    double seconds = 60.0;  // captured from 0 to here
    // Stamps: frame i is stamped i × `stampInterval` when that is positive (a
    // rate the source assumes), else its capture time on the source's own
    // clock, which runs `clockRate` times as fast as the true one.
    double stampInterval = 0.0;
    double clockRate = 1.0;
    double stampOrigin = 90.0;  // the first frame's stamp, seconds
    bool stamped = true;
    std::vector<StampStep> steps;
    // Pieces of the stream (MPEG-TS pieces) every `pieceEvery` seconds whose
    // stamps each step back by 0.04–0.08 s against the previous piece.
    double pieceEvery = 0.0;
    // The link: every frame waits `delay` plus up to `jitter` (spread evenly),
    // frames go on in bursts every `burst` seconds when that is positive,
    // the frames of the first `backlog` seconds all arrive at its end (the
    // backlog of a connect), and nothing arrives in order earlier than a
    // frame before it.
    double delay = 0.005;
    double jitter = 0.0;
    double burst = 0.0;
    double burstJitter = 0.0;  // each burst waits up to this much more
    // The frames of a burst reach the station this far apart (a receiver
    // that hands a burst on as fast as a loaded machine lets it).
    double burstSpacing = 0.0;
    // A link that now and then holds one frame (TCP over Wi-Fi): the first
    // frame captured after each multiple of `holdEvery` seconds (and up to
    // 0.3 s more) waits `holdMin`-`holdMax` more, and the frames behind it
    // wait for it.
    double holdEvery = 0.0;
    double holdMin = 0.08;
    double holdMax = 0.15;
    double backlog = 0.0;
    // Nothing reaches the station before this moment: a decoder that starts
    // slowly hands on all that came before at once then.
    double receivedFrom = 0.0;
    // Frames captured in [lostFrom, lostTo) never arrive; the plug-in tells
    // of the loss before the next frame. The stamps then start again from 0
    // unless `keepStampsAfterLoss`.
    double lostFrom = -1.0;
    double lostTo = -1.0;
    bool keepStampsAfterLoss = false;
    // The frames of the first `backlogAfterLoss` seconds after the loss all
    // arrive at its end (a reconnect that starts with the source's buffer).
    double backlogAfterLoss = 0.0;
    // Pictures between two anchors whose data the encoder sends after the
    // later anchor's (B-frames): the encoder holds every picture `reorder`
    // frames and sends in that decode order a frame interval apart, so an
    // anchor's data leaves at its capture and the pictures shown before it
    // up to `reorder` frames later; an anchor may come a burst before them.
    // Each picture carries its data's arrival.
    int reorder = 0;
    // A live HLS reader when positive: segments of this many seconds are
    // published as each ends, and the reader loads the playlist again a
    // segment length after its last load had finished, on its next check
    // (every `hlsPoll` seconds), half a segment later where nothing was new;
    // each load takes `hlsLoad`. A new segment comes down and its frames
    // reach the station one `hlsDecode` apart. So the wait of each segment
    // grows from reload to reload until one reload finds two new segments.
    double hlsSegment = 0.0;
    double hlsPoll = 0.1;
    double hlsLoad = 0.005;
    double hlsDecode = 0.001;
};

// One frame as it reaches the station, with the truth beside it.
struct SourceFrame {
    int64_t index = 0;        // capture order, from 0
    double captured = 0.0;    // true capture moment, seconds
    double arrival = 0.0;     // as a millisecond clock reads it, seconds
    int64_t stampMicros = 0;  // or std::numeric_limits<int64_t>::min() for none
    bool afterLoss = false;   // the first frame after a reported loss
};

// Evenly spread in [0, 1) and fixed for each `i` and `salt`.
inline double SourceNoise(uint64_t i, uint64_t salt = 0)
{
    uint64_t z = i * 0x9E3779B97F4A7C15ull + salt * 0xD1B54A32D192ED03ull + 0x632BE59BD9B4E019ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

// The capture moments of the source's frames, in order.
inline std::vector<double> CaptureMoments(const FrameSource& s)
{
    std::vector<double> moments;
    double fps = s.fps;
    size_t nextRate = 0;
    // Frame k of a stretch at one rate is captured k / fps after its start,
    // so that long stretches add up no rounding.
    double stretchStart = 0.0;
    int64_t k = 0;
    while (true) {
        double t = stretchStart + static_cast<double>(k) / fps;
        if (nextRate < s.rates.size() && t >= s.rates[nextRate].at - 1e-9) {
            stretchStart = s.rates[nextRate].at;
            fps = s.rates[nextRate++].fps;
            k = 0;
            t = stretchStart;
        }
        for (const Hiccup& h : s.hiccups)
            if (!h.linkStall && t >= h.at - 1e-9 && t < h.at + h.seconds - 1e-9) {
                stretchStart = h.at + h.seconds;
                k = 0;
                t = stretchStart;
            }
        if (t >= s.seconds - 1e-9)
            break;
        moments.push_back(t);
        ++k;
    }
    return moments;
}

// The index of the first of `moments` at or after `t`.
inline int64_t FirstFrameFrom(const std::vector<double>& moments, double t)
{
    return std::lower_bound(moments.begin(), moments.end(), t - 1e-9) - moments.begin();
}

// The stamp of frame `i` captured at `captured`, in seconds.
inline double SourceStampSeconds(const FrameSource& s, int64_t i, double captured,
                                 const std::vector<double>& moments)
{
    double stamp = s.stampInterval > 0.0 ? static_cast<double>(i) * s.stampInterval : captured * s.clockRate;
    stamp += s.stampOrigin;
    // Where the stamps restart, the stream counts from the restart.
    double restart = -1.0;
    for (const StampStep& step : s.steps) {
        if (captured < step.at)
            continue;
        if (step.toZero)
            restart = std::max(restart, step.at);
        else
            stamp += step.by;
    }
    if (s.lostTo >= 0.0 && captured >= s.lostTo && !s.keepStampsAfterLoss)
        restart = std::max(restart, s.lostTo);
    if (restart >= 0.0) {
        const int64_t first = FirstFrameFrom(moments, restart);
        stamp = s.stampInterval > 0.0 ? static_cast<double>(i - first) * s.stampInterval
                                      : (captured - restart) * s.clockRate;
        for (const StampStep& step : s.steps)
            if (!step.toZero && captured >= step.at && step.at > restart)
                stamp += step.by;
    }
    if (s.pieceEvery > 0.0) {
        const auto piece = static_cast<int64_t>(std::floor(captured / s.pieceEvery));
        for (int64_t k = 1; k <= piece; ++k)
            stamp -= 0.04 + 0.04 * SourceNoise(static_cast<uint64_t>(k), 7);
    }
    return stamp;
}

// The place of picture `i` in the order its data is sent (see
// FrameSource::reorder): each group's anchor, its last picture, goes first.
inline int64_t DecodePlace(int64_t i, int reorder)
{
    const int64_t group = reorder + 1;
    const int64_t first = i / group * group;
    return i % group == reorder ? first : i + 1;
}

// The place in the order its data is sent of picture `i`, whose encoder
// last started at picture `first` (0: with the stream): a restarted encoder
// sends its first picture at once, a key picture of its own, and then
// groups as before (see DecodePlace). An anchor's place is `reorder` before
// its own and the pictures shown before it one after theirs, so that its
// data leaves at its capture.
inline int64_t DecodePlaceFrom(int64_t i, int64_t first, int reorder)
{
    if (first == 0)
        return DecodePlace(i, reorder);
    if (i == first)
        return i - reorder;
    return first + 1 + DecodePlace(i - first - 1, reorder);
}

// When a live HLS reader (FrameSource::hlsSegment) has segment `k` on the
// station, for each segment in order: published at its end, fetched at the
// first reload that finds it.
inline std::vector<double> HlsFetches(const FrameSource& s, double lastCapture)
{
    const double length = s.hlsSegment;
    const auto segments = static_cast<size_t>(std::floor(lastCapture / length)) + 1;
    std::vector<double> fetched;
    fetched.reserve(segments);
    const auto published = [&](size_t k) { return static_cast<double>(k + 1) * length + 0.01; };
    // The reader starts shortly after the first segment is out.
    double load = published(0) + 0.2;
    uint64_t reloads = 0;
    while (fetched.size() < segments) {
        const double loaded = load + s.hlsLoad;
        double got = loaded;
        bool found = false;
        while (fetched.size() < segments && published(fetched.size()) <= load) {
            got += 0.01;  // its download
            fetched.push_back(got);
            found = true;
        }
        // It checks every hlsPoll seconds whether the wait is over; where it
        // began to wait within that grid is the phase of its decoding.
        const double wait = found ? length : length / 2;
        const double phase = s.hlsPoll * SourceNoise(++reloads, 13);
        load = loaded + wait + phase;
    }
    return fetched;
}

// Every frame that reaches the station, in the order its picture is shown
// (the order of its data's arrival, but for reordered pictures).
inline std::vector<SourceFrame> Deliver(const FrameSource& s)
{
    std::vector<SourceFrame> frames;
    const std::vector<double> moments = CaptureMoments(s);
    const auto count = static_cast<int64_t>(moments.size());
    frames.reserve(static_cast<size_t>(count));
    // The arrival of each picture's data, before the rule that data comes in
    // the order it was sent.
    std::vector<double> reached(static_cast<size_t>(count), -1.0);
    // Where the encoder last started before each picture: stamps that start
    // again from 0 with no loss are a restarted encoder's.
    std::vector<int64_t> encoderFrom(static_cast<size_t>(count), 0);
    for (const StampStep& step : s.steps) {
        if (!step.toZero)
            continue;
        const int64_t first = FirstFrameFrom(moments, step.at);
        for (int64_t i = first; i < count; ++i)
            encoderFrom[static_cast<size_t>(i)] = first;
    }
    const auto placeOf = [&](int64_t i) {
        return DecodePlaceFrom(i, encoderFrom[static_cast<size_t>(i)], s.reorder);
    };
    const std::vector<double> fetches =
        s.hlsSegment > 0.0 && count > 0 ? HlsFetches(s, moments.back()) : std::vector<double>{};
    // How much more each frame the link holds waits.
    std::vector<double> holds(static_cast<size_t>(count), 0.0);
    for (uint64_t p = 1; s.holdEvery > 0.0 && count > 0; ++p) {
        const int64_t i =
            FirstFrameFrom(moments, static_cast<double>(p) * s.holdEvery + 0.3 * SourceNoise(p, 19));
        if (i >= count)
            break;
        holds[static_cast<size_t>(i)] = s.holdMin + (s.holdMax - s.holdMin) * SourceNoise(p, 17);
    }
    for (int64_t i = 0; i < count; ++i) {
        const double captured = moments[static_cast<size_t>(i)];
        if (captured >= s.lostFrom && captured < s.lostTo)
            continue;
        const int64_t place = std::min(placeOf(i) + s.reorder, count - 1);
        double sent = moments[static_cast<size_t>(place)];
        if (s.burst > 0.0) {
            const double burst = std::ceil((sent + 1e-9) / s.burst);
            sent = burst * s.burst + s.burstJitter * SourceNoise(static_cast<uint64_t>(burst), 11);
        }
        if (captured < s.backlog)
            sent = s.backlog;
        if (s.hlsSegment > 0.0) {
            // A fetched segment's frames come one after another as fast as
            // they decode (the spacing below).
            const auto segment = static_cast<size_t>(std::floor(captured / s.hlsSegment));
            sent = fetches[segment] + s.hlsDecode - s.delay;
        }
        for (const Hiccup& h : s.hiccups)
            if (h.linkStall && captured >= h.at && captured < h.at + h.seconds)
                sent = std::max(sent, h.at + h.seconds);
        if (s.lostTo >= 0.0 && captured >= s.lostTo && captured < s.lostTo + s.backlogAfterLoss)
            sent = s.lostTo + s.backlogAfterLoss;
        reached[static_cast<size_t>(i)] =
            std::max(s.receivedFrom, sent + s.delay + s.jitter * SourceNoise(static_cast<uint64_t>(i)) +
                                         holds[static_cast<size_t>(i)]);
    }
    // Nothing arrives earlier than data sent before it, nor a decoded HLS
    // frame sooner than its decoding after the one before.
    const double spacing = s.hlsSegment > 0.0 ? s.hlsDecode : s.burstSpacing;
    double last = -std::numeric_limits<double>::infinity();
    for (int64_t place = 0; place < count; ++place) {
        for (int64_t i = std::max<int64_t>(0, place - s.reorder); i <= std::min(count - 1, place + s.reorder); ++i) {
            if (placeOf(i) != place || reached[static_cast<size_t>(i)] < 0.0)
                continue;
            last = std::max(last + spacing, reached[static_cast<size_t>(i)]);
            reached[static_cast<size_t>(i)] = last;
        }
    }
    bool lossPending = false;
    for (int64_t i = 0; i < count; ++i) {
        const double captured = moments[static_cast<size_t>(i)];
        if (reached[static_cast<size_t>(i)] < 0.0) {
            lossPending = true;
            continue;
        }
        SourceFrame frame;
        frame.index = i;
        frame.captured = captured;
        frame.arrival = std::floor(reached[static_cast<size_t>(i)] * 1000.0 + 1e-6) / 1000.0;
        frame.stampMicros = s.stamped ? std::llround(SourceStampSeconds(s, i, captured, moments) * 1e6)
                                      : std::numeric_limits<int64_t>::min();
        frame.afterLoss = lossPending;
        lossPending = false;
        frames.push_back(frame);
    }
    return frames;
}

// A behaviour of live sources, and from which capture second frames can
// keep their spacing (before, frames came together before any showed the
// link's delay or the stamps' rate). Frames captured in [stackedFrom,
// stackedTo) come together at the start of a new piece whose stamps tell
// nothing of the time before it: no clock can know when they were captured.
struct SourceBehaviour {
    FrameSource source;
    double spacingFrom;
    double stackedFrom = -1.0;
    double stackedTo = -1.0;
};

inline FrameSource NamedSource(const char* name, double seconds)
{
    FrameSource s;
    s.name = name;
    s.seconds = seconds;
    return s;
}

// The behaviours of live sources a camera's frame times must follow.
inline std::vector<SourceBehaviour> LiveSourceBehaviours()
{
    std::vector<SourceBehaviour> all;
    auto add = [&](FrameSource s, double spacingFrom, double stackedFrom = -1.0, double stackedTo = -1.0) {
        all.push_back({std::move(s), spacingFrom, stackedFrom, stackedTo});
    };
    {
        auto s = NamedSource("stamps at real speed, 5-25 ms of delay", 120);
        s.jitter = 0.02;
        // The first frames are timed at arrival, jitter and all.
        add(s, 1.0);
    }
    {
        auto s = NamedSource("bursts of 0.5 s", 120);
        s.burst = 0.5;
        // The first burst comes at one moment: nothing tells its spacing.
        add(s, 0.5);
    }
    {
        auto s = NamedSource("bursts of 0.5 s handed on 9 ms a frame", 120);
        s.burst = 0.5;
        s.burstSpacing = 0.009;
        // The first burst is timed at its arrival.
        add(s, 0.5);
    }
    {
        auto s = NamedSource("segments of 6 s", 120);
        s.burst = 6.0;
        s.jitter = 0.05;
        // The first segment comes at one moment.
        add(s, 6.0);
    }
    {
        auto s = NamedSource("15 fps stamped 40 ms apart", 120);
        s.fps = 15;
        s.stampInterval = 0.04;
        s.jitter = 0.02;
        add(s, 1.0);
    }
    {
        auto s = NamedSource("30 fps stamped 40 ms apart", 120);
        s.fps = 30;
        s.stampInterval = 0.04;
        s.jitter = 0.01;
        add(s, 1.0);
    }
    {
        auto s = NamedSource("15 fps stamped 40 ms apart, bursts of 0.5 s", 120);
        s.fps = 15;
        s.stampInterval = 0.04;
        s.burst = 0.5;
        // Four bursts show the stamps' rate.
        add(s, 2.0);
    }
    {
        auto s = NamedSource("source clock 100 ppm fast for an hour", 3600);
        s.clockRate = 1.0001;
        s.jitter = 0.02;
        add(s, 1.0);
    }
    {
        auto s = NamedSource("source clock 100 ppm slow for an hour", 3600);
        s.clockRate = 0.9999;
        s.jitter = 0.02;
        add(s, 1.0);
    }
    {
        auto s = NamedSource("a connect's backlog of 5 s", 120);
        s.backlog = 5.0;
        s.jitter = 0.02;
        // The backlog comes at one moment: its frames are a millisecond
        // apart, and the first frames after it until arrivals catch up.
        add(s, 5.2);
    }
    {
        auto s = NamedSource("a stamp that steps back 0.14 s, bursts of 0.5 s", 120);
        s.burst = 0.5;
        s.steps = {{30.02, -0.14, false}};
        add(s, 0.5);
    }
    {
        auto s = NamedSource("a stamp that steps back 0.14 s", 120);
        s.jitter = 0.02;
        s.steps = {{30.02, -0.14, false}};
        add(s, 1.0);
    }
    {
        auto s = NamedSource("a stamp that steps forward 2 s, bursts of 0.5 s", 120);
        s.burst = 0.5;
        s.steps = {{30.02, 2.0, false}};
        add(s, 0.5);
    }
    {
        auto s = NamedSource("overlapping pieces of 2 s, bursts of 0.5 s", 120);
        s.pieceEvery = 2.0;
        s.burst = 0.5;
        add(s, 0.5);
    }
    {
        auto s = NamedSource("overlapping pieces of 2 s", 120);
        s.pieceEvery = 2.0;
        s.jitter = 0.02;
        add(s, 1.0);
    }
    {
        auto s = NamedSource("stamps that restart at 0, bursts of 0.5 s", 120);
        s.burst = 0.5;
        s.steps = {{20.0, 0.0, true}, {50.0, 0.0, true}};
        add(s, 0.5);
    }
    {
        auto s = NamedSource("a stream lost for 5 s and back from stamp 0", 120);
        s.jitter = 0.02;
        s.lostFrom = 30.0;
        s.lostTo = 35.0;
        add(s, 1.0);
    }
    {
        auto s = NamedSource("a stream lost for 5 s and back, bursts of 0.5 s", 120);
        s.burst = 0.5;
        s.lostFrom = 30.0;
        s.lostTo = 35.0;
        add(s, 0.5);
    }
    {
        auto s = NamedSource("a stream lost for 3 s and back with its stamps running on", 120);
        s.jitter = 0.02;
        s.lostFrom = 30.0;
        s.lostTo = 33.0;
        s.keepStampsAfterLoss = true;
        add(s, 1.0);
    }
    for (const bool stamped : {true, false}) {
        // A camera that halves its rate in the dark and takes it up again;
        // a camera without stamps of its own (MJPEG) is timed by arrivals
        // that come as captured.
        const char* const how = stamped ? ", stamped on its clock" : ", no stamps";
        struct Rates {
            const char* name;
            double from, to, back;  // fps; back 0: no return
        };
        for (const Rates& r : {Rates{"25 -> 12.5 -> 25 fps", 25, 12.5, 25}, Rates{"30 -> 15 fps", 30, 15, 0},
                               Rates{"25 -> 20 fps", 25, 20, 0}}) {
            auto s = NamedSource((std::string("a rate that changes ") + r.name + how).c_str(), 120);
            s.fps = r.from;
            s.rates = {{30.0, r.to}};
            if (r.back > 0)
                s.rates.push_back({60.0, r.back});
            s.stamped = stamped;
            s.jitter = stamped ? 0.02 : 0.002;
            add(s, 1.0);
        }
        {
            auto s = NamedSource((std::string("a hiccup of 1.5 s") + how).c_str(), 120);
            s.hiccups = {{30.0, 1.5}};
            s.stamped = stamped;
            s.jitter = stamped ? 0.02 : 0.002;
            add(s, 1.0);
        }
        {
            auto s = NamedSource((std::string("hiccups of 0.5-1.9 s every 10 s") + how).c_str(), 120);
            for (int k = 0; k < 8; ++k)
                s.hiccups.push_back({20.0 + 10.0 * k, 0.5 + 0.2 * k});
            s.stamped = stamped;
            s.jitter = stamped ? 0.02 : 0.002;
            add(s, 1.0);
        }
    }
    {
        // A link that held frames back 1.6 s shortly before: the most the
        // old piece waited, and nothing the new one shows.
        auto s = NamedSource("an encoder restart: stamps from 0 after 3 s, no backlog", 120);
        s.jitter = 0.02;
        s.hiccups = {{20.0, 1.6, true}};
        s.lostFrom = 30.0;
        s.lostTo = 33.0;
        add(s, 1.0, 20.0, 21.6);
    }
    {
        auto s = NamedSource("a restart after 3 s with 2 s of backlog", 120);
        s.jitter = 0.02;
        s.lostFrom = 30.0;
        s.lostTo = 33.0;
        s.backlogAfterLoss = 2.0;
        // The backlog's frames, a millisecond apart, take 50 ms past its
        // arrival: the first frames after it wait behind them.
        add(s, 1.0, 33.0, 35.2);
    }
    {
        auto s = NamedSource("segments of 6 s lost for 20 s, back with 12 s of backlog, stamps running on", 150);
        s.burst = 6.0;
        s.jitter = 0.05;
        s.lostFrom = 30.0;
        s.lostTo = 50.0;
        s.backlogAfterLoss = 12.0;
        s.keepStampsAfterLoss = true;
        add(s, 6.0);
    }
    {
        auto s = NamedSource("a stamp that steps forward 0.12 s", 120);
        s.jitter = 0.02;
        s.steps = {{30.02, 0.12, false}};
        add(s, 1.0);
    }
    {
        // Until a later frame comes as early as the link brings them, the
        // burst that carries the step tells no step from a pause.
        auto s = NamedSource("a stamp that steps forward 0.12 s, bursts of 0.5 s", 120);
        s.burst = 0.5;
        s.steps = {{30.02, 0.12, false}};
        add(s, 0.5, 30.02, 30.5);
    }
    {
        // Two pieces joined on one connection, sent in bursts by an encoder
        // with B-frames: the join loses two pictures, and the second piece's
        // first stamp is the last one of the first. The least delay shows
        // where an anchor's data leaves just before a burst: frames keep
        // their spacing once the first seconds have shown it. Nothing tells
        // the time the lost pictures took: the stretches across the join
        // are left out.
        auto s = NamedSource("pieces joined in bursts of 0.5 s with B-frames, two pictures lost at the join", 120);
        s.burst = 0.5;
        s.reorder = 2;
        s.hiccups = {{26.92, 0.08}};
        s.steps = {{27.0, -0.12, false}};
        add(s, 4.0, 26.4, 27.04);
    }
    {
        // Back after a loss with an anchor, whose data comes early, the new
        // piece is placed by how late frames usually came before: off by up
        // to the anchors' lead (0.16 s). The line the piece's own
        // least-delayed frames show a second later is eased in; leapt to,
        // it made the half second it fell in a third too long.
        auto s = NamedSource("B-frames, lost for 3 s and back from stamp 0 with an anchor", 120);
        s.reorder = 3;
        s.jitter = 0.02;
        s.lostFrom = 20.0;
        s.lostTo = 23.0;
        add(s, 1.0);
    }
    {
        // An encoder with two B-frames at 10 fps restarting every 15 s, the
        // stream not lost: stamps from 0 each time, a key picture first.
        auto s = NamedSource("an encoder with B-frames restarting every 15 s at 10 fps", 120);
        s.fps = 10.0;
        s.reorder = 2;
        s.jitter = 0.01;
        for (int k = 1; k < 8; ++k)
            s.steps.push_back({15.0 * k, 0.0, true});
        // At 10 fps the first eight frames, timed at their arrivals, and
        // the B-pictures' late data take the stream's first seconds.
        add(s, 3.0);
    }
    return all;
}

// An HLS camera over an hour: a playlist polled once a segment, each 6 s
// segment fetched up to 1.5 s late by a busy machine. Until a segment has
// come as early as they come, frames are timed later than that; each
// segment that comes earlier than any before squeezes the frames it ends
// with into the time left before it arrived.
inline FrameSource HlsHour()
{
    auto s = NamedSource("segments of 6 s fetched up to 1.5 s late, for an hour", 3600);
    s.burst = 6.0;
    s.burstJitter = 1.5;
    s.jitter = 0.05;
    return s;
}

// An HLS camera over an hour as FFmpeg's live reader fetches it: 6 s
// segments published on time, each reload a segment length and a polling
// remainder after the last, so that each segment waits longer than the one
// before until a reload finds two (a sawtooth of about ten minutes).
inline FrameSource HlsReaderHour()
{
    auto s = NamedSource("segments of 6 s fetched by a live HLS reader, for an hour", 3600);
    s.hlsSegment = 6.0;
    s.delay = 0.0;
    return s;
}

// How far a run of frame times strays from the truth: the worst time error
// overall and after the first `settleSeconds` of the stream, the worst
// spacing error (as a share of the true spacing) between consecutive frames
// captured from `spacingFrom` on, and how often a frame was not timed after
// the one before it.
struct TimingErrors {
    double maxError = 0.0;
    double meanError = 0.0;
    double maxSettledError = 0.0;
    double maxSpacingError = 0.0;
    int64_t worstSpacingFrame = -1;
    int64_t notAfter = 0;
};

// Frames captured in [stackedFrom, stackedTo) are left out of the spacing.
inline TimingErrors MeasureTiming(const std::vector<SourceFrame>& frames, const std::vector<double>& times,
                                  double settleSeconds, double spacingFrom, double stackedFrom = -1.0,
                                  double stackedTo = -1.0)
{
    TimingErrors e;
    double sum = 0.0;
    for (size_t k = 0; k < frames.size() && k < times.size(); ++k) {
        const double error = std::fabs(times[k] - frames[k].captured);
        sum += error;
        e.maxError = std::max(e.maxError, error);
        if (frames[k].captured >= settleSeconds)
            e.maxSettledError = std::max(e.maxSettledError, error);
        if (k == 0)
            continue;
        if (!(times[k] > times[k - 1]))
            ++e.notAfter;
        const bool consecutive = frames[k].index == frames[k - 1].index + 1;
        const bool stacked = frames[k].captured >= stackedFrom && frames[k - 1].captured < stackedTo;
        if (!consecutive || frames[k - 1].captured < spacingFrom || stacked)
            continue;
        const double truth = frames[k].captured - frames[k - 1].captured;
        const double spacing = std::fabs((times[k] - times[k - 1]) - truth) / truth;
        if (spacing > e.maxSpacingError) {
            e.maxSpacingError = spacing;
            e.worstSpacingFrame = frames[k].index;
        }
    }
    e.meanError = frames.empty() ? 0.0 : sum / static_cast<double>(frames.size());
    return e;
}

}  // namespace ov::test
