// The lossy UDP stream of scripted meteors: clip, sender, camera and score.

#include "camera/UdpLossKit.h"

#include "camera/SenderWaits.h"
#include "camera/TsPacing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "camera/CamPlugin.h"
#include "plugin_host/PluginManager.h"
#include "plugins/HlsServer.h"
#include "plugins/PluginTestKit.h"
#include "plugins/RtspPeer.h"
#include "support/FreeUdpPort.h"
#include "support/LogCapture.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

constexpr double kFps = 25;

// Where and when one scripted meteor is in the sky.
struct ScriptedMeteor {
    double start = 0;
    double duration = 0;
    double left = 0, top = 0, right = 0, bottom = 0;  // box around its track, frame pixels

    // The frames (index from the first shown) it is in.
    int64_t FirstFrame() const { return static_cast<int64_t>(std::floor(start * kFps)); }
    int64_t LastFrame() const { return static_cast<int64_t>(std::ceil((start + duration) * kFps)); }
};

// What a camera of the lossy stream could see of each scripted meteor: the
// pictures of its frames decoded from the datagrams that arrived, against
// the clip's own within its box. A loss garbles more than the frames whose
// data it took (the pictures after it build on the damaged one up to the
// next key frame), and after a lost key frame the decoder withholds the
// pictures that build on it.
struct PicturesAtMeteor {
    int64_t missing = 0;  // frames of which no picture was decoded
    int64_t garbled = 0;  // frames whose picture differs from the clip's within the box

    bool Whole() const { return missing == 0 && garbled == 0; }
};

std::vector<PicturesAtMeteor> JudgePicturesAtMeteors(const fs::path& clip, const fs::path& received,
                                                     const std::vector<ScriptedMeteor>& scripted)
{
    // A picture is garbled at a meteor when more than 1 % of its box is off
    // by more than 8 levels: the same decoder makes the same picture of the
    // same data, so a whole one differs nowhere.
    constexpr int kLevels = 8;
    constexpr double kShare = 0.01;
    const auto box = [](const ScriptedMeteor& s, const SkyFrame& frame) {
        return std::array<int, 4>{std::clamp(static_cast<int>(s.left), 0, frame.width),
                                  std::clamp(static_cast<int>(s.top), 0, frame.height),
                                  std::clamp(static_cast<int>(std::ceil(s.right)) + 1, 0, frame.width),
                                  std::clamp(static_cast<int>(std::ceil(s.bottom)) + 1, 0, frame.height)};
    };
    // The clip's pictures within each meteor's box, by (meteor, frame).
    std::map<std::pair<std::size_t, int64_t>, std::vector<uint8_t>> clean;
    std::optional<double> origin;
    const auto forMeteorsAt = [&](const SkyFrame& frame, auto visit) {
        if (!origin)
            origin = frame.time;
        const int64_t index = std::llround((frame.time - *origin) * kFps);
        for (std::size_t i = 0; i < scripted.size(); ++i) {
            if (index < scripted[i].FirstFrame() || index > scripted[i].LastFrame())
                continue;
            const auto [left, top, right, bottom] = box(scripted[i], frame);
            visit(i, index, left, top, right, bottom);
        }
    };
    DecodeVideoFrames(clip, 1, [&](const SkyFrame& frame) {
        forMeteorsAt(frame, [&](std::size_t i, int64_t index, int left, int top, int right, int bottom) {
            std::vector<uint8_t>& pixels = clean[{i, index}];
            for (int y = top; y < bottom; ++y)
                pixels.insert(pixels.end(), frame.Row(y) + left, frame.Row(y) + right);
        });
    });
    std::vector<PicturesAtMeteor> judged(scripted.size());
    std::map<std::pair<std::size_t, int64_t>, bool> seen;
    DecodeVideoFrames(
        received, 1,
        [&](const SkyFrame& frame) {
            forMeteorsAt(frame, [&](std::size_t i, int64_t index, int left, int top, int right, int bottom) {
                const auto at = clean.find({i, index});
                if (at == clean.end() || seen[{i, index}])
                    return;
                seen[{i, index}] = true;
                std::size_t off = 0, n = 0;
                for (int y = top; y < bottom; ++y)
                    for (int x = left; x < right; ++x, ++n)
                        off += std::abs(frame.At(x, y) - at->second[n]) > kLevels ? 1 : 0;
                judged[i].garbled += static_cast<double>(off) > kShare * static_cast<double>(n) ? 1 : 0;
            });
        },
        true);
    for (const auto& [key, pixels] : clean)
        judged[key.first].missing += seen[key] ? 0 : 1;
    return judged;
}

// Meteors at the scenario's spacing, taking turns at four corners of the
// frame and four directions and at five durations.
std::vector<ScriptedMeteor> AddMeteors(SyntheticSky& sky, const UdpLossScenario& scenario)
{
    struct Lane {
        double x, y, dx, dy;  // start as shares of the frame, direction
    };
    static constexpr Lane kLanes[] = {
        {0.15, 0.25, 1, 0.5}, {0.85, 0.3, -1, 0.4}, {0.3, 0.15, 0.5, 1}, {0.2, 0.8, 1, -0.6}};
    static constexpr double kDurations[] = {0.5, 0.6, 0.45, 0.55, 0.4};
    std::vector<ScriptedMeteor> scripted;
    const double w = scenario.width, h = scenario.height;
    for (int i = 0; scenario.firstMeteor + i * scenario.meteorSpacing + 1.5 < scenario.seconds; ++i) {
        const Lane& lane = kLanes[i % std::size(kLanes)];
        const double duration = kDurations[i % std::size(kDurations)];
        MeteorScript m;
        m.start = {lane.x * w, lane.y * h};
        m.direction = {lane.dx, lane.dy};
        m.speed = scenario.meteorSpeed * w;
        m.length = 0.05 * w;
        m.brightness = 200;
        m.duration = scenario.meteorDuration > 0 ? scenario.meteorDuration * duration / 0.5 : duration;
        m.startTime = scenario.firstMeteor + i * scenario.meteorSpacing + 0.013 * i;
        const std::size_t index = sky.AddMeteor(m);
        const Mover& mover = sky.MoverAt(index);
        const SkyPoint a = mover.BeginPoint(), b = mover.EndPoint();
        scripted.push_back({m.startTime, m.duration, std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x),
                            std::max(a.y, b.y)});
    }
    return scripted;
}

// Steady lights (satellites, an aircraft without strobes) crossing the
// frame in 80 s, one every 40 s, far too slow to be taken for meteors:
// across a stretch of left-out frames they jump.
void AddSatellites(SyntheticSky& sky, const UdpLossScenario& scenario)
{
    constexpr double kCrossing = 80;
    constexpr double kSpacing = 40;
    for (int i = 0; i * kSpacing < scenario.seconds; ++i) {
        SlowMoverScript satellite;
        satellite.start = {0.02 * scenario.width, (i % 2 == 0 ? 0.62 : 0.4) * scenario.height};
        satellite.velocity = {0.95 * scenario.width / kCrossing, 0.05 * scenario.height / kCrossing};
        satellite.brightness = 120;
        satellite.duration = kCrossing;
        satellite.startTime = i * kSpacing;
        sky.AddSlowMover(satellite);
    }
}

// Blinking aircraft low in the frame, each crossing it in 16 s at the
// demo sky's pace (a sixteenth of the width a second), the next one
// starting as the last leaves.
void AddAircraft(SyntheticSky& sky, const UdpLossScenario& scenario)
{
    constexpr double kCrossing = 16;
    for (int i = 0; i * kCrossing < scenario.seconds; ++i) {
        SlowMoverScript aircraft;
        aircraft.start = {0.04 * scenario.width, 0.93 * scenario.height};
        aircraft.velocity = {0.95 * scenario.width / kCrossing, -0.06 * scenario.height / kCrossing};
        aircraft.brightness = 150;
        aircraft.blinkPeriod = 1.0;
        aircraft.duration = kCrossing;
        aircraft.startTime = i * kCrossing;
        sky.AddSlowMover(aircraft);
    }
}

std::vector<uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sends a TS stream to a loopback port from a thread of its own, at the
// stream's pace, dropping datagrams at a seeded rate.
class LossySender {
public:
    // `keepsUp` tells whether the camera takes frames as fast as they come.
    LossySender(const std::vector<uint8_t>& ts, int port, double lossRate, uint32_t seed, std::function<bool()> keepsUp)
        : ts_(ts), datagrams_(CutIntoDatagrams(ts, kFps)), lossRate_(lossRate), random_(seed),
          keepsUp_(std::move(keepsUp))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("no UDP socket");
        to_.sin_family = AF_INET;
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to_.sin_port = htons(static_cast<uint16_t>(port));
        port_ = port;
        thread_ = std::thread([this] { Send(); });
    }
    ~LossySender()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    LossySender(const LossySender&) = delete;
    LossySender& operator=(const LossySender&) = delete;

    bool Done() const { return done_.load(); }
    int64_t Datagrams() const { return static_cast<int64_t>(datagrams_.size()); }
    int64_t Dropped() const { return dropped_.load(); }
    // The video frames (by index) of which data was dropped.
    std::vector<int64_t> DamagedFrames() const
    {
        const std::lock_guard lock(mutex_);
        return damagedFrames_;
    }

    double StreamTime(double wall) const { return waits_.StreamTime(wall); }
    double Waited() const { return waits_.Waited(); }
    double DataLead() const { return MostDataLead(datagrams_, kFps); }

    // Writes the stream as it reached the camera: the datagrams sent, in turn.
    void WriteReceived(const fs::path& path) const
    {
        const std::lock_guard lock(mutex_);
        std::ofstream out(path, std::ios::binary);
        std::size_t next = 0;
        for (std::size_t i = 0; i < datagrams_.size(); ++i) {
            if (next < droppedDatagrams_.size() && droppedDatagrams_[next] == i) {
                ++next;
                continue;
            }
            out.write(reinterpret_cast<const char*>(&ts_[datagrams_[i].offset]),
                      static_cast<std::streamsize>(datagrams_[i].size));
        }
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }

private:
    void Send()
    {
        // Datagrams sent before the camera's socket is bound would be lost
        // unseen: the stream starts once the socket is there.
        while (!stop_ && !UdpPortBound(port_))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::bernoulli_distribution drop(lossRate_);
        waits_.Started();
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < datagrams_.size(); ++i) {
            const TsDatagram& d = datagrams_[i];
            if (stop_)
                break;
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(d.due)));
            start += waits_.AwaitCamera(keepsUp_, stop_);
            if (drop(random_)) {
                dropped_.fetch_add(1);
                const std::lock_guard lock(mutex_);
                damagedFrames_.insert(damagedFrames_.end(), d.frames.begin(), d.frames.end());
                droppedDatagrams_.push_back(i);
                continue;
            }
            sendto(fd_, &ts_[d.offset], d.size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        }
        done_ = true;
    }

    const std::vector<uint8_t>& ts_;
    std::vector<TsDatagram> datagrams_;
    double lossRate_;
    std::mt19937 random_;
    int fd_ = -1;
    sockaddr_in to_{};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int64_t> dropped_{0};
    mutable std::mutex mutex_;
    std::vector<int64_t> damagedFrames_;        // guarded by mutex_
    std::vector<std::size_t> droppedDatagrams_;  // guarded by mutex_, in turn
    SenderWaits waits_;
    std::function<bool()> keepsUp_;
    std::thread thread_;
};

// Scores the camera's events against the script. An event belongs to a
// scripted meteor when it begins within its time window (the link and the
// decoder delay frames by a second at most) and its box meets the track's.
class Score {
public:
    // `streamTime` turns an event's wall-clock time into the stream's.
    Score(std::vector<ScriptedMeteor> scripted, std::function<double(double)> streamTime)
        : scripted_(std::move(scripted)), found_(scripted_.size(), false), streamTime_(std::move(streamTime))
    {
        outcome_.events.assign(scripted_.size(), 0);
        outcome_.starts.assign(scripted_.size(), std::nan(""));
        outcome_.durations.assign(scripted_.size(), std::nan(""));
        outcome_.eventNotes.resize(scripted_.size());
    }

    void Add(const Cam::Meteor& meteor)
    {
        constexpr double kEarly = 1.0, kLate = 2.5, kMargin = 16;
        const double t = streamTime_(meteor.eventTime);
        for (std::size_t i = 0; i < scripted_.size(); ++i) {
            const ScriptedMeteor& s = scripted_[i];
            const bool inTime = t > s.start - kEarly && t < s.start + s.duration + kLate;
            const bool inPlace = meteor.bbox.left <= s.right + kMargin && meteor.bbox.right >= s.left - kMargin &&
                                 meteor.bbox.top <= s.bottom + kMargin && meteor.bbox.bottom >= s.top - kMargin;
            if (inTime && inPlace) {
                if (!found_[i]) {
                    outcome_.timeErrors.push_back(t - s.start);
                    outcome_.durationErrors.push_back(meteor.duration / s.duration - 1.0);
                    outcome_.starts[i] = t;
                    outcome_.durations[i] = meteor.duration;
                }
                ++outcome_.events[i];
                outcome_.eventNotes[i].push_back(EventNote(t, meteor));
                (found_[i] ? outcome_.repeats : outcome_.found) += 1;
                found_[i] = true;
                return;
            }
        }
        ++outcome_.strays;
        outcome_.strayEvents.push_back(EventNote(t, meteor));
    }

    // The outcome, given the frames of which data was lost and, when they
    // were judged, the pictures the camera could have seen at each meteor.
    UdpLossOutcome Outcome(const std::vector<int64_t>& damagedFrames,
                           const std::vector<PicturesAtMeteor>& pictures = {}) const
    {
        UdpLossOutcome outcome = outcome_;
        outcome.scripted = static_cast<int>(scripted_.size());
        for (std::size_t i = 0; i < scripted_.size(); ++i) {
            const ScriptedMeteor& s = scripted_[i];
            outcome.scriptedStarts.push_back(s.start);
            outcome.scriptedDurations.push_back(s.duration);
            const bool whole = std::none_of(damagedFrames.begin(), damagedFrames.end(), [&](int64_t frame) {
                return frame >= s.FirstFrame() && frame <= s.LastFrame();
            });
            outcome.whole += whole ? 1 : 0;
            outcome.wholeFound += whole && found_[i] ? 1 : 0;
            const bool seenWhole = i < pictures.size() && pictures[i].Whole();
            outcome.wholePictures += seenWhole ? 1 : 0;
            outcome.wholePicturesFound += seenWhole && found_[i] ? 1 : 0;
            if (whole && !found_[i]) {
                char text[160];
                int length = std::snprintf(text, sizeof text, "%.2f s at x %d-%d, y %d-%d", s.start,
                                           static_cast<int>(s.left), static_cast<int>(s.right),
                                           static_cast<int>(s.top), static_cast<int>(s.bottom));
                if (i < pictures.size())
                    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                  ", of its %lld pictures %lld not decoded and %lld garbled by an earlier loss",
                                  static_cast<long long>(s.LastFrame() - s.FirstFrame() + 1),
                                  static_cast<long long>(pictures[i].missing),
                                  static_cast<long long>(pictures[i].garbled));
                outcome.missedWhole.push_back(text);
            }
        }
        return outcome;
    }

private:
    // An event as the outcome names it: its start in the stream, duration,
    // regions and box.
    static std::string EventNote(double t, const Cam::Meteor& meteor)
    {
        char text[160];
        std::snprintf(text, sizeof text, "%.2f s (wall %.3f), %.3f s long, %zu regions, at x %d-%d, y %d-%d", t,
                      meteor.eventTime, meteor.duration, meteor.track.size(), static_cast<int>(meteor.bbox.left),
                      static_cast<int>(meteor.bbox.right), static_cast<int>(meteor.bbox.top),
                      static_cast<int>(meteor.bbox.bottom));
        return text;
    }

    std::vector<ScriptedMeteor> scripted_;
    std::vector<bool> found_;
    std::function<double(double)> streamTime_;
    UdpLossOutcome outcome_;
};

// The scenario's sky: its clip, written into `dir` once for all runs of the
// same kind, and its meteors.
struct SkyClip {
    fs::path path;
    std::vector<ScriptedMeteor> scripted;
};

SkyClip WriteClip(const fs::path& dir, const UdpLossScenario& scenario)
{
    SkyOptions options;
    options.width = scenario.width;
    options.height = scenario.height;
    options.fps = kFps;
    options.seed = 7;
    options.starCount = 30;
    SyntheticSky sky(options);
    SkyClip clip{{}, AddMeteors(sky, scenario)};
    AddSatellites(sky, scenario);
    if (scenario.aircraft)
        AddAircraft(sky, scenario);
    char meteors[64];
    std::snprintf(meteors, sizeof meteors, "-m%g-%g-%g-%g", scenario.firstMeteor, scenario.meteorSpacing,
                  scenario.meteorDuration, scenario.meteorSpeed);
    std::string name = "sky-" + std::to_string(scenario.width) + "x" + std::to_string(scenario.height) + "-" +
                       std::to_string(static_cast<int>(scenario.seconds)) + "s-g" + std::to_string(scenario.gopSize) +
                       meteors;
    if (scenario.aircraft)
        name += "-aircraft";
    if (!scenario.x264Params.empty())
        name += "-";
    for (char c : scenario.x264Params)
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
    clip.path = dir / (name + ".ts");
    if (!fs::exists(clip.path)) {
        VideoWriteOptions video;
        video.fps = kFps;
        video.gopSize = scenario.gopSize;
        video.x264Params = scenario.x264Params;
        WriteSkyVideo(sky, clip.path, static_cast<int64_t>(scenario.seconds * kFps), video);
    }
    return clip;
}

// A LIBAV camera of the plug-in with the built-in detector, its events
// scored against the script as they come.
class ScoredCamera {
public:
    // `streamTime` turns an event's wall-clock time into the stream's.
    // `debugDir`, when not empty, receives the detector's debug tables.
    ScoredCamera(const PluginManager& manager, int id, const std::string& device,
                 const std::vector<ScriptedMeteor>& scripted, std::function<double(double)> streamTime,
                 const std::string& debugDir)
        : device_(device),
          name_("cam" + std::to_string(id)),
          cam_(Config(id, device, debugDir), &queue_, StationCfg(), Entry(manager),
               static_cast<const DetectorRegistry*>(nullptr)),
          score_(scripted, std::move(streamTime))
    {
    }
    ScoredCamera(const ScoredCamera&) = delete;
    ScoredCamera& operator=(const ScoredCamera&) = delete;

    CamPlugin& Camera() { return cam_; }

    void Start()
    {
        cam_.PrepareStart();
        if (!cam_.Start())
            throw std::runtime_error("camera " + device_ + " did not start: " + cam_.LastStartFailure());
    }
    // Scores the events so far.
    void Drain()
    {
        std::shared_ptr<Cam::Meteor> meteor;
        while (queue_.try_dequeue(meteor))
            score_.Add(*meteor);
    }
    // Stops the camera and scores it, given the frames of which data was
    // lost and the log of the run.
    UdpLossOutcome Finish(const std::vector<int64_t>& damagedFrames, const LogCapture& log,
                          const std::vector<PicturesAtMeteor>& pictures = {})
    {
        cam_.Stop(true);
        Drain();
        UdpLossOutcome outcome = score_.Outcome(damagedFrames, pictures);
        outcome.queueDrops = static_cast<int64_t>(cam_.frameQueueDrops.load());
        for (const std::string& line : log.Texts()) {
            if (line.find("Frame queue full") != std::string::npos && line.find("'" + name_ + "'") != std::string::npos)
                outcome.queueFullLines.push_back(line);
            if (line.find(device_) == std::string::npos)
                continue;
            outcome.sourceLines.push_back(line);
            outcome.losses += line.find("stream lost for") != std::string::npos ? 1 : 0;
            outcome.reconnects += line.find("] reconnected ") != std::string::npos ? 1 : 0;
            // "...: N damaged pictures (...); TOTAL in S stretches since capture began"
            if (line.find("damaged pictures") == std::string::npos)
                continue;
            outcome.setAsideLines.push_back(line);
            const std::size_t total = line.rfind("; ");
            if (total != std::string::npos)
                outcome.setAside = std::atoll(line.c_str() + total + 2);
        }
        return outcome;
    }

private:
    static const CameraRegistry::Entry& Entry(const PluginManager& manager)
    {
        const auto* entry = manager.cameras.Get("LIBAV");
        if (entry == nullptr)
            throw std::runtime_error("no LIBAV camera plug-in loaded");
        return *entry;
    }
    static CamCfg Config(int id, const std::string& device, const std::string& debugDir)
    {
        CamCfg cfg;
        cfg.id = id;
        cfg.name = "cam" + std::to_string(id);
        cfg.builtinDebug = !debugDir.empty();
        if (cfg.builtinDebug)
            cfg.builtinDebugDir = (fs::path(debugDir) / cfg.name).string();
        cfg.type = "LIBAV";
        cfg.fps = static_cast<int>(kFps);
        cfg.daytimeDetect = true;
        cfg.device = device;
        return cfg;
    }

    std::string device_;
    std::string name_;
    MeteorQueue queue_{64};
    CamPlugin cam_;
    Score score_;
};

// Sends the clip to a UDP camera at the scenario's loss, waiting for the
// camera where the scenario asks.
std::unique_ptr<LossySender> SendClip(const std::vector<uint8_t>& ts, int port, const UdpLossScenario& scenario,
                                      ScoredCamera& camera)
{
    // A frame waiting in the ring leaves room for the frames still on their
    // way (in the receiver's buffer and the decoder).
    const bool wait = scenario.waitForCamera;
    CamPlugin& cam = camera.Camera();
    return std::make_unique<LossySender>(ts, port, scenario.lossRate, scenario.seed,
                                         [wait, &cam] { return !wait || cam.frameQueueCount.load() < 2; });
}

std::string UdpDevice(int port)
{
    return "udp://127.0.0.1:" + std::to_string(port);
}

// Starts every camera at once, each from a thread of its own (an open may
// wait for its stream while the others' run on); throws the first failure
// with the log so far.
void StartAtOnce(const std::vector<std::unique_ptr<ScoredCamera>>& cameras, const LogCapture& log)
{
    std::vector<std::string> failures(cameras.size());
    std::vector<std::thread> starters;
    for (std::size_t i = 0; i < cameras.size(); ++i)
        starters.emplace_back([&, i] {
            try {
                cameras[i]->Start();
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    for (auto& starter : starters)
        starter.join();
    for (const std::string& failure : failures) {
        if (failure.empty())
            continue;
        std::string lines;
        for (const std::string& line : log.Texts())
            lines += line + "\n";
        throw std::runtime_error(failure + "; " + lines);
    }
}

// The stamp (microseconds) of a segment's first picture, as a reader of the
// stream gets it.
int64_t FirstStampMicros(const fs::path& dir, const std::string& segment)
{
    const fs::path path = dir / "first-segment.ts";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(segment.data(), static_cast<std::streamsize>(segment.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    std::optional<double> first;
    DecodeVideoFrames(path, 0, [&first](const SkyFrame& frame) {
        if (!first)
            first = frame.time;
    });
    fs::remove(path);
    if (!first)
        throw std::runtime_error("no picture in the first segment");
    return std::llround(*first * 1e6);
}

// The frames a camera's clock timed, each put at the sky's moment its
// stamp tells: `firstStamp` is the sky's first frame's, captured at
// `skyStart` on the camera's monotonic clock.
std::vector<ClockedFrame> PlaceInSky(const std::vector<Cam::FrameTiming>& timings, int64_t firstStamp, double skyStart)
{
    std::vector<ClockedFrame> clocked;
    clocked.reserve(timings.size());
    for (const Cam::FrameTiming& t : timings) {
        ClockedFrame c;
        c.frame.arrival = t.arrival;
        c.frame.stampMicros = t.stampMicros;
        c.frame.afterLoss = t.afterLoss;
        const bool stamped = t.stampMicros != FrameClock::kNoStamp;
        c.frame.index = stamped ? std::llround(static_cast<double>(t.stampMicros - firstStamp) * kFps / 1e6) : -1;
        c.frame.captured = stamped ? skyStart + static_cast<double>(c.frame.index) / kFps : std::nan("");
        c.time = t.time;
        c.squeezed = t.squeezed;
        clocked.push_back(c);
    }
    return clocked;
}

}  // namespace

UdpLossOutcome RunUdpLoss(const std::string& pluginDir, const fs::path& dir, const UdpLossScenario& scenario)
{
    const SkyClip clip = WriteClip(dir, scenario);
    const std::vector<uint8_t> ts = ReadFile(clip.path);
    PluginManager manager;
    manager.LoadDir(pluginDir);
    LogCapture log;
    // The detector's trace lines would slow it down to no purpose here.
    spdlog::default_logger()->set_level(spdlog::level::info);
    const int port = FreeUdpPort();
    std::unique_ptr<LossySender> sender;
    ScoredCamera camera(
        manager, 3, UdpDevice(port), clip.scripted, [&sender](double wall) { return sender->StreamTime(wall); },
        scenario.debugDir);
    sender = SendClip(ts, port, scenario, camera);
    camera.Start();
    while (!sender->Done()) {
        camera.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last frames still travel through the decoder and the detector.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const fs::path received = dir / ("received-" + std::to_string(port) + ".ts");
    sender->WriteReceived(received);
    const std::vector<PicturesAtMeteor> pictures = JudgePicturesAtMeteors(clip.path, received, clip.scripted);
    fs::remove(received);
    UdpLossOutcome outcome = camera.Finish(sender->DamagedFrames(), log, pictures);
    outcome.datagrams = sender->Datagrams();
    outcome.dropped = sender->Dropped();
    outcome.waited = sender->Waited();
    outcome.dataLead = sender->DataLead();
    return outcome;
}

HlsBesideUdpOutcome RunHlsBesideUdp(const std::string& pluginDir, const fs::path& dir, const UdpLossScenario& scenario,
                                    int segmentSeconds)
{
    const SkyClip clip = WriteClip(dir, scenario);
    const std::vector<uint8_t> ts = ReadFile(clip.path);
    std::vector<std::string> segments = CutIntoHlsSegments(clip.path, segmentSeconds);
    const int segmentCount = static_cast<int>(segments.size());
    PluginManager manager;
    manager.LoadDir(pluginDir);
    LogCapture log;
    spdlog::default_logger()->set_level(spdlog::level::info);

    // A live packager publishes a segment once its last frame is captured:
    // the first segment, out at once, ends at this moment.
    const double published = SenderWaits::WallSeconds() - segmentSeconds;
    HlsServer server(std::move(segments), segmentSeconds, 1);
    ScoredCamera hls(
        manager, 4, server.Url(), clip.scripted, [published](double wall) { return wall - published; },
        scenario.debugDir);
    const int port = FreeUdpPort();
    std::unique_ptr<LossySender> sender;
    ScoredCamera udp(
        manager, 3, UdpDevice(port), clip.scripted, [&sender](double wall) { return sender->StreamTime(wall); },
        scenario.debugDir);
    sender = SendClip(ts, port, scenario, udp);
    hls.Start();
    udp.Start();
    // The last segment is published a segment length before the sky ends
    // and fetched within the next playlist reload; each camera stops once
    // its stream has ended, before it takes the silence for a loss.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto hlsDone = now() + std::chrono::seconds(static_cast<int64_t>(segmentCount) * segmentSeconds + 4);
    auto udpDone = std::chrono::steady_clock::time_point::max();
    std::optional<UdpLossOutcome> udpOutcome;
    while (!udpOutcome || now() < hlsDone) {
        hls.Drain();
        if (!udpOutcome) {
            udp.Drain();
            // The last frames still travel through the decoder and the
            // detector.
            if (sender->Done() && udpDone == std::chrono::steady_clock::time_point::max())
                udpDone = now() + std::chrono::seconds(1);
            if (now() >= udpDone)
                udpOutcome = udp.Finish(sender->DamagedFrames(), log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    HlsBesideUdpOutcome outcome{hls.Finish({}, log), *udpOutcome};
    outcome.udp.datagrams = sender->Datagrams();
    outcome.udp.dropped = sender->Dropped();
    outcome.udp.waited = sender->Waited();
    return outcome;
}

UdpLossScenario HlsStartSky(double seconds, int rate)
{
    UdpLossScenario scenario;
    scenario.seconds = seconds;
    scenario.width = 320;
    scenario.height = 180;
    scenario.gopSize = rate;
    scenario.firstMeteor = 3.0;
    scenario.meteorSpacing = 4.0;
    scenario.aircraft = true;
    return scenario;
}

UdpLossOutcome RunHlsStart(const std::string& pluginDir, const fs::path& dir, const UdpLossScenario& scenario,
                           int segmentSeconds, const HlsStartPlan& plan)
{
    const SkyClip clip = WriteClip(dir, scenario);
    std::vector<std::string> segments = CutIntoHlsSegments(clip.path, segmentSeconds);
    const int segmentCount = static_cast<int>(segments.size());
    const int64_t firstStamp = FirstStampMicros(dir, segments.front());
    PluginManager manager;
    manager.LoadDir(pluginDir);
    LogCapture log;
    spdlog::default_logger()->set_level(spdlog::level::info);

    // The sky's first frame was captured `initial` segments and the phase
    // before now.
    const double origin = SenderWaits::WallSeconds() - plan.phase - plan.initial * segmentSeconds;
    HlsServer server(std::move(segments), segmentSeconds, plan.initial);
    server.StartAtPhase(plan.phase);
    if (plan.lateIndex >= 0)
        server.AnswerLate(plan.lateIndex, plan.lateSeconds);
    // Every segment reaches the reader as late after its last frame's
    // capture as the reader's playlist reloads fall behind its publication
    // (up to a segment length, set by the phase): no station sees past that
    // delay, and the sky is scored as the reader got it.
    const auto lag = [&server, &plan] {
        const double seconds = server.FetchLag(plan.initial);
        return std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
    };
    ScoredCamera hls(
        manager, 4, server.Url(), clip.scripted, [origin, lag](double wall) { return wall - origin - lag(); },
        scenario.debugDir);
    // Reserved for every frame twice over: the capture thread appends
    // without allocating.
    std::vector<Cam::FrameTiming> timings;
    timings.reserve(static_cast<std::size_t>(2 * segmentCount * segmentSeconds * kFps));
    hls.Camera().ObserveFrameTiming([&timings](const Cam::FrameTiming& t) { timings.push_back(t); });
    const double wallAhead = SenderWaits::WallSeconds() - hls.Camera().MonotonicNow();
    hls.Start();
    // The last segment is out once the sky's end is captured, and read
    // within a playlist reload; the detector then holds its last meteor a
    // while.
    const double end = origin + (segmentCount + 2) * segmentSeconds + plan.lateSeconds;
    while (SenderWaits::WallSeconds() < end) {
        hls.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    UdpLossOutcome outcome = hls.Finish({}, log);
    outcome.skyStart = origin - wallAhead;
    outcome.fetchLag = lag();
    outcome.clocked = PlaceInSky(timings, firstStamp, outcome.skyStart);
    // The camera's own lines on frames it left out of detection.
    for (const std::string& line : log.Texts()) {
        if (line.find("name='cam4'") != std::string::npos && line.find("left out") != std::string::npos)
            outcome.sourceLines.push_back(line);
    }
    return outcome;
}

bool FifoWriterPlan::Written(double t) const
{
    if (offSeconds <= 0)
        return true;
    const double period = onSeconds + offSeconds;
    return t - std::floor(t / period) * period < onSeconds;
}

double FifoWriterPlan::ReturnBefore(double t) const
{
    if (offSeconds <= 0 || t < onSeconds + offSeconds)
        return 0;
    const double period = onSeconds + offSeconds;
    return std::floor(t / period) * period;
}

namespace {

// One frame of a writer's plan: where its bytes lie in the MJPEG stream,
// the sky's moment it shows (microseconds) and whether the writer opens the
// FIFO before it and closes it after it.
struct FifoPiece {
    std::size_t offset = 0;
    std::size_t size = 0;
    int64_t skyMicros = 0;
    bool opens = false;
    bool closes = false;
};

// The frames of a raw MJPEG stream: each begins at a start-of-image marker,
// which the coded data cannot hold (a 0xFF byte there is stuffed with 0x00).
std::vector<std::pair<std::size_t, std::size_t>> MjpegFrames(const std::string& bytes)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = bytes.find("\xFF\xD8\xFF"); at != std::string::npos; at = bytes.find("\xFF\xD8\xFF", at + 3))
        starts.push_back(at);
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    for (std::size_t i = 0; i < starts.size(); ++i)
        frames.emplace_back(starts[i], (i + 1 < starts.size() ? starts[i + 1] : bytes.size()) - starts[i]);
    return frames;
}

// The MJPEG stream with each frame padded to at least `size` bytes by a
// comment segment after its start-of-image marker, as large as a camera's
// pictures of the sky are (its noise costs bytes): the opening probe reads
// a raw MJPEG stream up to its byte limit, so the size of the frames tells
// how many it takes.
std::string PadMjpegFrames(const std::string& bytes, std::size_t size)
{
    std::string padded;
    for (const auto& [offset, length] : MjpegFrames(bytes)) {
        padded.append(bytes, offset, 2);
        std::size_t missing = size > length ? size - length : 0;
        while (missing > 0) {
            const std::size_t segment = std::min<std::size_t>(std::max<std::size_t>(missing, 4), 65535 + 2);
            const std::size_t field = segment - 2;  // the length field counts itself
            padded += "\xFF\xFE";
            padded += static_cast<char>(field >> 8);
            padded += static_cast<char>(field & 0xFF);
            padded.append(field - 2, ' ');
            missing = missing > segment ? missing - segment : 0;
        }
        padded.append(bytes, offset + 2, length - 2);
    }
    return padded;
}

std::vector<FifoPiece> PlanPieces(const std::vector<std::pair<std::size_t, std::size_t>>& frames,
                                  const FifoWriterPlan& plan)
{
    std::vector<FifoPiece> pieces;
    bool wasWritten = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double t = static_cast<double>(i) / kFps;
        const bool written = plan.Written(t);
        if (!written && wasWritten)
            pieces.back().closes = true;
        if (written)
            pieces.push_back({frames[i].first, frames[i].second, std::llround(t * 1e6), !wasWritten, false});
        wasWritten = written;
    }
    if (!pieces.empty())
        pieces.back().closes = true;
    return pieces;
}

// Monotonic microseconds.
int64_t MonotonicMicros()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

void SleepUntilMicros(int64_t micros)
{
    const timespec at{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Where a writer's stretch began: the sky's moment of its first frame and
// the wall clock when that frame was written, in microseconds.
struct FifoStretch {
    int64_t skyMicros = 0;
    int64_t wallMicros = 0;
};

// The writer, in a child process after fork (async-signal-safe calls only):
// writes each piece when it is due, opening the FIFO before each stretch
// (the first open waits for the camera to read it) and closing it after.
// A stretch begins when its first frame is due, but never sooner than
// `offMicros` after the last one ended (a writer held up by a slow reader
// still stays away that long); each stretch's start goes into `report`.
[[noreturn]] void WriteFifo(const char* fifo, const std::string& bytes, const std::vector<FifoPiece>& pieces,
                            int64_t offMicros, int report)
{
    int fd = -1;
    int64_t origin = 0;     // monotonic time of the sky's moment 0
    int64_t closedAt = -1;  // monotonic time the last stretch ended
    for (const FifoPiece& piece : pieces) {
        if (piece.opens) {
            if (closedAt >= 0) {
                const int64_t at = std::max(origin + piece.skyMicros, closedAt + offMicros);
                SleepUntilMicros(at);
                origin = at - piece.skyMicros;
            }
            fd = open(fifo, O_WRONLY | O_CLOEXEC);
            if (fd < 0)
                _exit(2);
            if (closedAt < 0)
                origin = MonotonicMicros() - piece.skyMicros;
            timespec wall{};
            clock_gettime(CLOCK_REALTIME, &wall);
            const FifoStretch stretch{piece.skyMicros,
                                      static_cast<int64_t>(wall.tv_sec) * 1'000'000 + wall.tv_nsec / 1000};
            if (write(report, &stretch, sizeof stretch) != sizeof stretch)
                _exit(4);
        } else {
            SleepUntilMicros(origin + piece.skyMicros);
        }
        for (std::size_t done = 0; done < piece.size;) {
            const ssize_t n = write(fd, bytes.data() + piece.offset + done, piece.size - done);
            if (n <= 0)
                _exit(3);
            done += static_cast<std::size_t>(n);
        }
        if (piece.closes) {
            close(fd);
            fd = -1;
            closedAt = MonotonicMicros();
        }
    }
    _exit(0);
}

// A FIFO, its writer process and the writer's report pipe; the writer is
// killed and reaped when the object goes away.
class FifoWriter {
public:
    FifoWriter(const fs::path& fifo, const std::string& bytes, const std::vector<FifoPiece>& pieces,
               double offSeconds)
    {
        if (mkfifo(fifo.c_str(), 0600) != 0 || pipe2(report_, O_CLOEXEC) != 0)
            throw std::runtime_error("no FIFO at " + fifo.string());
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            WriteFifo(fifo.c_str(), bytes, pieces, std::llround(offSeconds * 1e6), report_[1]);
        }
        close(report_[1]);
        report_[1] = -1;
        if (pid_ < 0)
            throw std::runtime_error("no writer process");
    }
    ~FifoWriter()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(report_[0]);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    // Whether the writer has begun writing.
    bool Began()
    {
        ReadReports();
        return !stretches_.empty();
    }
    // The sky's moment (seconds) that the wall clock's `wall` shows in the
    // writer's frames: within the stretch written last before it.
    double SkyTime(double wall)
    {
        ReadReports();
        const FifoStretch* at = nullptr;
        for (const FifoStretch& stretch : stretches_)
            if (at == nullptr || static_cast<double>(stretch.wallMicros) / 1e6 <= wall)
                at = &stretch;
        if (at == nullptr)
            return std::nan("");
        return static_cast<double>(at->skyMicros) / 1e6 + wall - static_cast<double>(at->wallMicros) / 1e6;
    }
// Whether the writer has written its last piece and ended.
    bool Done()
    {
        int status = 0;
        if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_)
            exited_ = true;
        return exited_;
    }

private:
    void ReadReports()
    {
        pollfd ready{report_[0], POLLIN, 0};
        FifoStretch stretch;
        while (poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0 &&
               read(report_[0], &stretch, sizeof stretch) == sizeof stretch)
            stretches_.push_back(stretch);
    }

    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    bool exited_ = false;
    std::vector<FifoStretch> stretches_;
};

}  // namespace

// Bytes of each frame a FIFO's writer writes.
constexpr std::size_t kFifoFrameBytes = 128 * 1024;

std::vector<UdpLossOutcome> RunFifoWriters(const std::string& pluginDir, const fs::path& dir,
                                           const UdpLossScenario& scenario, const std::vector<FifoWriterPlan>& plans)
{
    const SkyClip clip = WriteClip(dir, scenario);
    const fs::path mjpeg = dir / (clip.path.stem().string() + ".mjpeg");
    if (!fs::exists(mjpeg))
        RunFfmpeg({"-i", clip.path.string(), "-c:v", "mjpeg", "-q:v", "3", "-f", "mjpeg", mjpeg.string()});
    const std::vector<uint8_t> raw = ReadFile(mjpeg);
    const std::string bytes = PadMjpegFrames(std::string(raw.begin(), raw.end()), kFifoFrameBytes);
    const auto frames = MjpegFrames(bytes);
    PluginManager manager;
    manager.LoadDir(pluginDir);
    LogCapture log;
    spdlog::default_logger()->set_level(spdlog::level::info);

    const std::size_t count = plans.size();
    std::vector<std::unique_ptr<FifoWriter>> writers(count);
    std::vector<std::unique_ptr<ScoredCamera>> cameras(count);
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path fifo = dir / ("camera" + std::to_string(i) + ".fifo");
        writers[i] = std::make_unique<FifoWriter>(fifo, bytes, PlanPieces(frames, plans[i]), plans[i].offSeconds);
        FifoWriter* writer = writers[i].get();
        const std::string debugDir = scenario.debugDir.empty() ? "" : scenario.debugDir + "/fifo" + std::to_string(i);
        cameras[i] = std::make_unique<ScoredCamera>(
            manager, 5 + static_cast<int>(i), fifo.string(), clip.scripted,
            [writer](double wall) { return writer->SkyTime(wall); }, debugDir);
    }
    // At once: an open reads as much of its stream as the probe takes
    // (raw MJPEG shows it no duration, so up to its byte limit), while the
    // other writers write on.
    StartAtOnce(cameras, log);
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(scenario.seconds + 120));
    const auto allDone = [&] {
        return std::all_of(writers.begin(), writers.end(), [](const auto& w) { return w->Done(); });
    };
    while (!allDone() && std::chrono::steady_clock::now() < giveUp) {
        for (std::size_t i = 0; i < count; ++i) {
            // Events are scored in the writer's time, known once it began.
            if (writers[i]->Began())
                cameras[i]->Drain();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last frames still travel through the decoder and the detector.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<UdpLossOutcome> outcomes;
    for (std::size_t i = 0; i < count; ++i)
        outcomes.push_back(cameras[i]->Finish({}, log));
    return outcomes;
}

bool RtspCameraRun::Served(double from, double to, double settle) const
{
    return std::any_of(served.begin(), served.end(), [&](const std::pair<double, double>& session) {
        return from >= session.first + settle && to <= session.second;
    });
}

std::vector<RtspCameraRun> RunRtspCameras(const std::string& pluginDir, const fs::path& dir,
                                          const UdpLossScenario& scenario, const std::vector<RtspRestartPlan>& plans)
{
    const SkyClip clip = WriteClip(dir, scenario);
    // Key frames at the clip's distance (none more at a change of scene)
    // and no B-frames: a camera's live stream.
    const fs::path m2v = dir / (clip.path.stem().string() + ".m2v");
    if (!fs::exists(m2v))
        RunFfmpeg({"-i", clip.path.string(), "-c:v", "mpeg2video", "-q:v", "2", "-g", std::to_string(scenario.gopSize),
                   "-sc_threshold", "1000000000", "-bf", "0", "-f", "mpeg2video", m2v.string()});
    const std::vector<uint8_t> raw = ReadFile(m2v);
    const std::string bytes(raw.begin(), raw.end());
    PluginManager manager;
    manager.LoadDir(pluginDir);
    LogCapture log;
    spdlog::default_logger()->set_level(spdlog::level::info);

    const std::size_t count = plans.size();
    const auto origin = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<LiveRtspCamera>> servers(count);
    std::vector<std::unique_ptr<ScoredCamera>> cameras(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<LiveRtspCamera::Outage> outages;
        for (std::size_t k = 0; k < plans[i].at.size(); ++k)
            outages.push_back({plans[i].at[k], plans[i].gapSeconds[k]});
        servers[i] =
            std::make_unique<LiveRtspCamera>(bytes, kFps, std::move(outages), plans[i].keepsLastKeyFrame, origin);
        LiveRtspCamera* server = servers[i].get();
        const std::string debugDir = scenario.debugDir.empty() ? "" : scenario.debugDir + "/rtsp" + std::to_string(i);
        cameras[i] = std::make_unique<ScoredCamera>(
            manager, 5 + static_cast<int>(i), server->Url(), clip.scripted,
            [server](double wall) { return server->SkyTime(wall); }, debugDir);
    }
    // At once: each open waits for its server's first key frame and probes.
    StartAtOnce(cameras, log);
    const auto allDone = [&] {
        return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s->Done(); });
    };
    while (!allDone()) {
        for (auto& camera : cameras)
            camera->Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last frames still travel through the decoder and the detector,
    // which hands a meteor on a second after its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<RtspCameraRun> runs;
    for (std::size_t i = 0; i < count; ++i) {
        RtspCameraRun run{cameras[i]->Finish({}, log), {}};
        for (const LiveRtspCamera::Session& session : servers[i]->Sessions())
            // A meteor is owed from a second after the camera could see
            // the session: a backlog sent at once has no moments of its own.
            run.served.emplace_back(std::max(session.first, session.began), session.last);
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace ov::test
