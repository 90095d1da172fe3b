// The IP camera over loopback HTTP: its streams, server, camera and score.

#include "camera/HttpCameraKit.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "camera/CamPlugin.h"
#include "camera/SenderWaits.h"
#include "camera/TsPacing.h"
#include "plugin_host/PluginManager.h"
#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/Polling.h"
#include "support/SkyBundle.h"
#include "support/SkyVideo.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBoundary = "orvantaframe";
// How long after its capture a camera on the local network has its frame on the wire.
constexpr double kWireDelay = 0.005;

std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves one stream at GET /stream, each chunk when its moment comes: the
// first connection from the stream's start, a later one (the camera came
// back after a loss) from what is due by then, as a live encoder does; it
// waits for a camera that falls behind (SenderWaits): a stamped stream is
// only delayed by the wait, an unstamped one pauses.
class CameraServer {
public:
    // `keepsUp` tells whether the camera takes frames as fast as they come,
    // for the chunk due at the given second of the stream; `beforeLast` runs
    // once, right before the last chunk is written.
    CameraServer(const HttpCameraStream& stream, std::function<bool(double)> keepsUp, std::function<void()> beforeLast)
        : stream_(stream),
          keepsUp_(std::move(keepsUp)),
          beforeLast_(std::move(beforeLast)),
          waits_(stream.stamped ? SenderWaits::Kind::kDelays : SenderWaits::Kind::kPauses)
    {
        server_.Get("/stream", [this](const httplib::Request&, httplib::Response& res) { Serve(res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~CameraServer()
    {
        stop_ = true;
        server_.stop();
        listener_.join();
    }
    CameraServer(const CameraServer&) = delete;
    CameraServer& operator=(const CameraServer&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
    // Whether the last chunk has been written.
    bool Done() const { return done_.load(); }
    int Connections() const { return connections_.load(); }

    double StreamTime(double wall) const { return waits_.StreamTime(wall); }
    double Waited() const { return waits_.Waited(); }

private:
    using Clock = std::chrono::steady_clock;

    void Serve(httplib::Response& res)
    {
        std::size_t next = 0;
        {
            const std::lock_guard lock(mutex_);
            if (!started_) {
                started_ = true;
                start_ = Clock::now();
                waits_.Started();
            } else {
                const double now = std::chrono::duration<double>(Clock::now() - start_).count();
                while (next < stream_.chunks.size() && stream_.chunks[next].due < now)
                    ++next;
            }
        }
        if (next < stream_.chunks.size())
            connections_.fetch_add(1);
        // No length: the stream goes on until the camera stops (the server
        // then closes the connection).
        res.set_content_provider(stream_.contentType, [this, next](std::size_t, httplib::DataSink& sink) mutable {
            if (next == stream_.chunks.size()) {
                sink.done();
                return true;
            }
            if (!AwaitDue(stream_.chunks[next].due))
                return false;
            if (next + 1 == stream_.chunks.size() && !beforeLastRun_.exchange(true))
                beforeLast_();
            const std::string& bytes = stream_.chunks[next].bytes;
            if (!sink.write(bytes.data(), bytes.size()))
                return false;
            if (++next == stream_.chunks.size())
                done_ = true;
            return true;
        });
    }

    // Sleeps until `due` seconds of the stream (and through the stream's
    // stall), then until the camera keeps up; false when the server stops. A wake-up this late is the loaded
    // machine's, not the camera's: its frames would come bunched.
    bool AwaitDue(double due)
    {
        constexpr auto kSlack = std::chrono::milliseconds(10);
        Clock::time_point start;
        {
            const std::lock_guard lock(mutex_);
            start = start_;
        }
        const auto moment = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due));
        std::this_thread::sleep_until(moment);
        const SenderStall& stall = stream_.stall;
        if (stall.seconds > 0 && due >= stall.at && !stalled_.exchange(true))
            std::this_thread::sleep_until(
                moment + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall.seconds)));
        // A chunk held on the link goes out when the hold ends, and so do
        // those due meanwhile, which waited behind it: no wait of the
        // camera's, which captured on.
        const Clock::time_point sent = HeldUntil(due, moment);
        std::this_thread::sleep_until(sent);
        const auto waited = waits_.AwaitCamera([this, due] { return keepsUp_(due); }, stop_, sent, kSlack);
        const std::lock_guard lock(mutex_);
        start_ += waited;
        return !stop_;
    }

    // When the link lets the chunk due at `due` (at `moment`) go: at its
    // moment, or at the end of a hold that began with it (once for each
    // hold) or with a chunk before it, as a link keeps them in order.
    Clock::time_point HeldUntil(double due, Clock::time_point moment)
    {
        const std::lock_guard lock(mutex_);
        holdsDone_.resize(stream_.holds.size(), false);
        for (std::size_t i = 0; i < stream_.holds.size(); ++i) {
            if (due >= stream_.holds[i].at && !holdsDone_[i]) {
                holdsDone_[i] = true;
                heldUntil_ =
                    std::max(heldUntil_, moment + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(stream_.holds[i].seconds)));
                break;
            }
        }
        return std::max(moment, heldUntil_);
    }

    const HttpCameraStream& stream_;
    std::function<bool(double)> keepsUp_;
    std::function<void()> beforeLast_;
    std::atomic<bool> beforeLastRun_{false};
    std::atomic<bool> stalled_{false};
    httplib::Server server_;
    std::thread listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    bool started_ = false;         // guarded by mutex_
    std::vector<bool> holdsDone_;  // guarded by mutex_
    Clock::time_point heldUntil_;  // guarded by mutex_: when the last hold ended
    Clock::time_point start_;      // guarded by mutex_: the stream's 0, moved on by each wait
    SenderWaits waits_;
};

// The number of frames in the camera's ring below which the server sends a
// chunk of `stream` due at `due` seconds, and at which it waits for the
// camera. Below two, a frame waiting leaves room for those still on their
// way (in the socket's buffer and the decoder). A wait pauses what the
// camera sees; where its frames are timed as they arrive, a pause within a
// meteor's frames (or right after them) would be a gap in the meteor that no
// camera made: there only a ring two frames short of full holds the server
// back, and ahead of a meteor the server lets the camera empty its ring, so
// that it meets the meteor caught up. A frame the link held and those that
// waited behind it stay in the ring until a frame after them shows when
// they were captured: around a hold, too, only a ring two frames short of
// full holds the server back.
int64_t RingLimit(const HttpCameraStream& stream, double due)
{
    constexpr double kMargin = 0.2;  // seconds around a meteor's frames
    constexpr double kLeadIn = 0.5;  // seconds before that to catch up in
    if (stream.stamped)
        return 2;
    for (const SenderStall& hold : stream.holds)
        if (due >= hold.at && due <= hold.at + hold.seconds + kMargin)
            return static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY) - 2;
    for (const ScriptedTrack& m : stream.meteors) {
        if (due >= m.start - kMargin && due <= m.start + m.duration + kMargin)
            return static_cast<int64_t>(Cam::FRAME_QUEUE_CAPACITY) - 2;
        if (due >= m.start - kMargin - kLeadIn && due < m.start - kMargin)
            return 1;
    }
    return 2;
}

// Scores events against the script: an event belongs to the scripted meteor
// that began nearest to it of those within whose time window it begins and
// whose track its box meets.
class Score {
public:
    Score(const std::vector<ScriptedTrack>& meteors, std::function<double(double)> streamTime)
        : meteors_(meteors), streamTime_(std::move(streamTime))
    {
        outcome_.events.assign(meteors_.size(), 0);
        outcome_.starts.assign(meteors_.size(), 0.0);
        outcome_.durations.assign(meteors_.size(), 0.0);
    }

    void Add(const Cam::Meteor& meteor)
    {
        // Wide enough to tell a meteor dated seconds off from a stray.
        constexpr double kEarly = 1.5, kLate = 2.5, kMargin = 16;
        const double start = streamTime_(meteor.eventTime);
        const double end = streamTime_(meteor.eventTime + meteor.duration);
        // Of the meteors it may be, the one that began nearest to it.
        std::size_t best = meteors_.size();
        for (std::size_t i = 0; i < meteors_.size(); ++i) {
            const ScriptedTrack& s = meteors_[i];
            const bool inTime = start > s.start - kEarly && start < s.start + s.duration + kLate;
            const bool inPlace = meteor.bbox.left <= s.right + kMargin && meteor.bbox.right >= s.left - kMargin &&
                                 meteor.bbox.top <= s.bottom + kMargin && meteor.bbox.bottom >= s.top - kMargin;
            if (inTime && inPlace &&
                (best == meteors_.size() || std::fabs(start - s.start) < std::fabs(start - meteors_[best].start)))
                best = i;
        }
        if (best < meteors_.size()) {
            if (outcome_.events[best]++ == 0) {
                outcome_.starts[best] = start;
                outcome_.durations[best] = end - start;
            }
            return;
        }
        char text[96];
        std::snprintf(text, sizeof text, "%.2f s (%.2f s long) at x %d-%d, y %d-%d", start, end - start,
                      static_cast<int>(meteor.bbox.left), static_cast<int>(meteor.bbox.right),
                      static_cast<int>(meteor.bbox.top), static_cast<int>(meteor.bbox.bottom));
        outcome_.strays.push_back(text);
    }

    const HttpCameraOutcome& Outcome() const { return outcome_; }

private:
    const std::vector<ScriptedTrack>& meteors_;
    std::function<double(double)> streamTime_;
    HttpCameraOutcome outcome_;
};

// How often the camera handed on what its detector held at a loss: each
// time, every frame from before the loss has been detected.
int HandOns(const LogCapture& log)
{
    const auto texts = log.Texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("stream lost; handing on") != std::string::npos;
    }));
}

}  // namespace

std::vector<ScriptedTrack> AddScriptedMeteors(SyntheticSky& sky, const std::vector<double>& starts, double duration)
{
    struct Lane {
        double x, y, dx, dy;  // start as shares of the frame, direction
    };
    static constexpr Lane kLanes[] = {
        {0.2, 0.25, 1, 0.3}, {0.8, 0.4, -1, 0.3}, {0.25, 0.75, 1, -0.3}, {0.75, 0.6, -1, -0.3}};
    std::vector<ScriptedTrack> tracks;
    const double w = sky.Width(), h = sky.Height();
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Lane& lane = kLanes[i % std::size(kLanes)];
        MeteorScript m;
        m.start = {lane.x * w, lane.y * h};
        m.direction = {lane.dx, lane.dy};
        m.speed = 0.5 * w / duration;
        m.length = 0.05 * w;
        m.brightness = 200;
        m.duration = duration;
        m.startTime = starts[i];
        const Mover& mover = sky.MoverAt(sky.AddMeteor(m));
        const SkyPoint a = mover.BeginPoint(), b = mover.EndPoint();
        tracks.push_back(
            {m.startTime, m.duration, std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)});
    }
    return tracks;
}

std::vector<double> CaptureMoments(double seconds, double fps, const std::vector<std::pair<double, double>>& rates,
                                   const std::vector<std::pair<double, double>>& hiccups)
{
    std::vector<double> moments;
    std::size_t nextRate = 0;
    for (double t = 0; t < seconds;) {
        if (nextRate < rates.size() && t >= rates[nextRate].first - 1e-9)
            fps = rates[nextRate++].second;
        const bool inHiccup = std::any_of(hiccups.begin(), hiccups.end(), [&](const auto& h) {
            return t >= h.first - 1e-9 && t < h.first + h.second - 1e-9;
        });
        if (!inHiccup)
            moments.push_back(t);
        // Whole milliseconds, so that a moment falls on the sky's frames.
        t = std::round((t + 1.0 / fps) * 1000.0) / 1000.0;
    }
    return moments;
}

HttpCameraStream MjpegCamera(const SyntheticSky& sky, const std::vector<double>& captures,
                             std::vector<ScriptedTrack> meteors)
{
    HttpCameraStream stream;
    stream.contentType = std::string("multipart/x-mixed-replace;boundary=") + kBoundary;
    stream.meteors = std::move(meteors);
    SkyFrame frame;
    for (const double moment : captures) {
        sky.Render(std::llround(moment / sky.FramePeriod()), frame);
        const std::vector<uint8_t> jpeg = EncodeJpeg(frame);
        std::string part = std::string("--") + kBoundary +
                           "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                           "\r\n\r\n";
        part.append(jpeg.begin(), jpeg.end());
        part += "\r\n";
        stream.chunks.push_back({std::move(part), moment + kWireDelay});
    }
    return stream;
}

HttpCameraStream TsCamera(const SyntheticSky& sky, const std::vector<TsPiece>& pieces, const fs::path& dir,
                          std::vector<ScriptedTrack> meteors)
{
    HttpCameraStream stream;
    stream.contentType = "video/mp2t";
    stream.stamped = true;
    stream.meteors = std::move(meteors);
    const double fps = 1.0 / sky.FramePeriod();
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const TsPiece& piece = pieces[p];
        const fs::path encoded = dir / ("piece" + std::to_string(p) + "-encoded.ts");
        const fs::path stamped = dir / ("piece" + std::to_string(p) + ".ts");
        {
            VideoWriteOptions options;
            options.fps = fps;
            options.gopSize = static_cast<int>(std::lround(fps));
            SkyVideoWriter writer(encoded, sky.Width(), sky.Height(), sky.Channels(), options);
            SkyFrame frame;
            for (int64_t i = 0; i < piece.count; ++i) {
                sky.Render(piece.first + i, frame);
                writer.Write(frame);
            }
            writer.Finish();
        }
        // Every piece goes through the same muxer, so that only their stamp
        // origins set them apart.
        RunFfmpeg({"-i", encoded.string(), "-c", "copy", "-output_ts_offset", std::to_string(piece.stampOrigin), "-f",
                   "mpegts", stamped.string()});
        const std::vector<uint8_t> ts = ReadBytes(stamped);
        const std::vector<TsDatagram> datagrams = CutIntoDatagrams(ts, fps);
        stream.dataLead = std::max(stream.dataLead, MostDataLead(datagrams, fps));
        for (const TsDatagram& d : datagrams) {
            const double due = piece.burst > 0 ? std::ceil(d.due / piece.burst) * piece.burst : d.due;
            stream.chunks.push_back({std::string(ts.begin() + static_cast<std::ptrdiff_t>(d.offset),
                                                 ts.begin() + static_cast<std::ptrdiff_t>(d.offset + d.size)),
                                     piece.sentFrom + due});
        }
    }
    return stream;
}

std::string HttpCameraOutcome::Describe(const std::vector<ScriptedTrack>& meteors) const
{
    std::ostringstream text;
    for (std::size_t i = 0; i < meteors.size(); ++i) {
        text << "meteor of " << meteors[i].start << " s (" << meteors[i].duration << " s): " << events[i] << " events";
        if (events[i] > 0)
            text << ", the first at " << starts[i] << " s, " << durations[i] << " s long";
        text << "\n";
    }
    for (const std::string& stray : strays)
        text << "event at no meteor: " << stray << "\n";
    text << connections << " connections, " << queueDrops << " frames dropped by a full ring, the server waited "
         << waited << " s for the camera";
    for (const std::string& line : logLines)
        text << "\n  " << line;
    return text.str();
}

HttpCameraOutcome RunHttpCamera(const std::string& pluginDir, const HttpCameraStream& stream)
{
    PluginManager manager;
    manager.LoadDir(pluginDir);
    const auto* entry = manager.cameras.Get("LIBAV");
    if (entry == nullptr)
        throw std::runtime_error("no LIBAV camera plug-in in " + pluginDir);
    LogCapture log;
    // The detector's trace lines would slow it down to no purpose here.
    spdlog::default_logger()->set_level(spdlog::level::info);
    MeteorQueue queue(64);
    CamCfg cfg;
    cfg.id = 4;
    cfg.name = "http";
    cfg.type = "LIBAV";
    cfg.fps = 25;
    cfg.daytimeDetect = true;
    // Made once the server has its address; the server waits for it.
    std::unique_ptr<CamPlugin> cam;
    // The stream's end is detected once the camera hands on what its
    // detector holds at the loss that follows its last chunk.
    std::atomic<int> handOnsBeforeEnd{-1};
    CameraServer server(
        stream, [&cam, &stream](double due) { return cam->frameQueueCount.load() < RingLimit(stream, due); },
        [&] { handOnsBeforeEnd = HandOns(log); });
    Score score(stream.meteors, [&server](double wall) { return server.StreamTime(wall); });
    const auto drain = [&] {
        std::shared_ptr<Cam::Meteor> meteor;
        while (queue.try_dequeue(meteor))
            score.Add(*meteor);
    };
    cfg.device = server.Url();
    cam = std::make_unique<CamPlugin>(cfg, &queue, StationCfg(), *entry, static_cast<const DetectorRegistry*>(nullptr));
    cam->PrepareStart();
    if (!cam->Start())
        throw std::runtime_error("camera did not start: " + cam->LastStartFailure());
    while (!server.Done()) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool ended =
        WaitFor([&] { return HandOns(log) > handOnsBeforeEnd.load(); }, 60.0, std::chrono::milliseconds(20));
    cam->Stop(true);
    drain();
    if (!ended)
        throw std::runtime_error("the camera never lost the stream after its end");
    HttpCameraOutcome outcome = score.Outcome();
    outcome.connections = server.Connections();
    outcome.queueDrops = static_cast<int64_t>(cam->frameQueueDrops.load());
    outcome.waited = server.Waited();
    for (const LogLine& line : log.Lines())
        if (line.level >= spdlog::level::info && line.text.find("Loaded plugin") == std::string::npos)
            outcome.logLines.push_back(line.text);
    return outcome;
}

}  // namespace ov::test
