// Detection quality of the built-in detector on a fixed set of synthetic
// 1920 x 1080 scenes: per scene class, how many scripted meteors were found
// with begin and end within 5 px, how many false events were reported, the
// median begin/end error and the frames per second of the detector on one
// core. Scenes, seeds and order are fixed, so the table only changes when the
// detector does (fps aside); keep it that way so runs can be compared.
//
// Usage: bench_detection_quality [--class NAME] [--verbose]
//   --class    run only the scene class NAME
//   --verbose  also print every scene's detections
#include "detector/BuiltinDetectorBackend.h"
#include "frames/FrameBundle.h"
#include "support/SyntheticSky.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <time.h>

namespace {

using ov::test::SkyPoint;
using ov::test::SyntheticSky;
using MeteorList = IDetectorBackend::MeteorList;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kFps = 25;
constexpr double kStartTime = 1000.0;
// Frames before anything moves: the detector builds its reference first.
constexpr double kLeadIn = 0.6;
// When the scripted movers, lights and flashes start: right after the lead-in.
constexpr double kScriptStart = kStartTime + kLeadIn;
// Frames after the last mover: tracks end after a short gap anyway, and the
// stream is finished so that nothing is left pending.
constexpr double kTail = 1.0;
// A found meteor: begin and end each within this distance of the expected points.
constexpr double kFoundTolerance = 5.0;
// A detection counts towards a scripted meteor (and not as a false event)
// when its begin and end lie within this distance of the scripted path.
constexpr double kPathTolerance = 60.0;

// Deterministic placement: std::mt19937_64's output is fixed by the
// standard, unlike the standard distributions.
class Placement {
public:
    explicit Placement(uint64_t seed) : engine_(seed) {}
    uint64_t Bits() { return engine_(); }
    double Uniform(double lo, double hi)
    {
        return lo + (hi - lo) * (static_cast<double>(engine_() >> 11) * (1.0 / 9007199254740992.0));
    }

private:
    std::mt19937_64 engine_;
};

// Scripts a scene's movers; `place` is seeded from the scene's name.
using Script = std::function<void(SyntheticSky& sky, Placement& place)>;

// One scene: a sky, its script and how long it runs.
struct Scene {
    std::string name;
    double seconds = 3;  // after the lead-in
    Script script;
    double noiseSigma = 3;  // sky noise, grey levels
};

struct SceneClass {
    std::string name;
    std::vector<Scene> scenes;
};

// Each scene's seed follows from its class and scene names alone (FNV-1a),
// so adding or reordering scenes leaves the others' numbers unchanged.
uint64_t SeedOf(const std::string& className, const std::string& sceneName)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (char c : className + "/" + sceneName) {
        h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    }
    return h;
}

SkyPoint Direction(double degrees)
{
    const double r = degrees * std::numbers::pi / 180.0;
    return {std::cos(r), std::sin(r)};
}

// A meteor whose path of `travel` px at `angle` degrees lies around a seeded
// point of the frame's middle, starting right after the lead-in.
ov::test::MeteorScript Meteor(Placement& place, double speed, double travel, double angle, double brightness)
{
    ov::test::MeteorScript m;
    m.direction = Direction(angle);
    m.speed = speed;
    m.duration = travel / speed;
    // The streak a frame shows: the stretch covered during one frame.
    m.length = std::max(6.0, speed / kFps);
    m.brightness = brightness;
    m.startTime = kScriptStart + 0.013;
    const SkyPoint mid{place.Uniform(kWidth * 0.3, kWidth * 0.7), place.Uniform(kHeight * 0.3, kHeight * 0.7)};
    m.start = {mid.x - m.direction.x * travel / 2, mid.y - m.direction.y * travel / 2};
    return m;
}

Scene MeteorScene(std::string name, double speed, double travel, double angle, double brightness)
{
    return {std::move(name), travel / speed + kTail, [=](SyntheticSky& sky, Placement& place) {
                sky.AddMeteor(Meteor(place, speed, travel, angle, brightness));
            }};
}

// Meteors one property at a time; the others stay at a bright, 500 px/s,
// 250 px track.
void AddMeteorClasses(std::vector<SceneClass>& classes)
{
    SceneClass speed{"meteor_speed", {}};
    for (double v : {60.0, 100.0, 250.0, 500.0, 1000.0, 1500.0, 2000.0, 3000.0})
        speed.scenes.push_back(MeteorScene(fmt::format("v{}", v), v, 250, 25, 150));
    classes.push_back(std::move(speed));

    SceneClass angle{"meteor_angle", {}};
    for (double a = 0; a < 360; a += 30)
        angle.scenes.push_back(MeteorScene(fmt::format("a{}", a), 500, 250, a, 150));
    classes.push_back(std::move(angle));

    SceneClass length{"meteor_length", {}};
    for (double l : {30.0, 60.0, 120.0, 250.0, 500.0, 900.0})
        length.scenes.push_back(MeteorScene(fmt::format("l{}", l), 600, l, 160, 150));
    classes.push_back(std::move(length));

    // Down to the faint limit: the sky noise has a deviation of 3 grey levels.
    SceneClass faint{"meteor_brightness", {}};
    for (double b : {200.0, 100.0, 60.0, 40.0, 30.0, 25.0, 20.0, 15.0, 12.0, 10.0, 7.0})
        faint.scenes.push_back(MeteorScene(fmt::format("b{}", b), 500, 250, 70, b));
    classes.push_back(std::move(faint));
}

// Things that move or light up and are no meteors.
void AddNuisanceClasses(std::vector<SceneClass>& classes)
{
    // Aircraft and satellites: steady slow spots crossing for several seconds.
    SceneClass aircraft{"aircraft", {}};
    for (SkyPoint v : {SkyPoint{8, 3}, SkyPoint{15, -5}, SkyPoint{25, 10}, SkyPoint{-40, 0}, SkyPoint{30, 45}}) {
        aircraft.scenes.push_back(
            {fmt::format("v{:.0f}", std::hypot(v.x, v.y)), 6, [=](SyntheticSky& sky, Placement& place) {
                 ov::test::SlowMoverScript plane;
                 plane.start = {place.Uniform(600, 1300), place.Uniform(300, 700)};
                 plane.velocity = v;
                 plane.brightness = place.Uniform(80, 160);
                 plane.duration = 5.5;
                 plane.startTime = kScriptStart;
                 sky.AddSlowMover(plane);
             }});
    }
    classes.push_back(std::move(aircraft));

    // Lights switched on and off: fixed beacons and blinking aircraft strobes.
    SceneClass blinking{"blinking_light", {}};
    for (auto [period, v] :
         {std::pair{0.4, 0.0}, std::pair{1.0, 0.0}, std::pair{2.0, 0.0}, std::pair{1.0, 20.0}, std::pair{0.5, 40.0}}) {
        blinking.scenes.push_back({fmt::format("p{}_v{}", period, v), 5, [=](SyntheticSky& sky, Placement& place) {
                                       ov::test::SlowMoverScript light;
                                       light.start = {place.Uniform(400, 1500), place.Uniform(200, 800)};
                                       light.velocity = {v, -v / 3};
                                       light.brightness = 160;
                                       light.sigma = 1.5;
                                       light.blinkPeriod = period;
                                       light.duration = 4.5;
                                       light.startTime = kScriptStart;
                                       sky.AddSlowMover(light);
                                   }});
    }
    classes.push_back(std::move(blinking));

    // Single-frame flashes (glints, lightning in a cloud): three per scene,
    // far apart in time and place.
    SceneClass flash{"single_flash", {}};
    for (auto [sigma, brightness] : {std::pair{2.0, 220.0}, std::pair{6.0, 160.0}, std::pair{15.0, 120.0}}) {
        flash.scenes.push_back({fmt::format("s{}", sigma), 3.5, [=](SyntheticSky& sky, Placement& place) {
                                    for (int k = 0; k < 3; ++k) {
                                        ov::test::FlashScript f;
                                        f.position = {place.Uniform(200, 1700), place.Uniform(150, 900)};
                                        f.time = kScriptStart + 0.013 + k * 1.1;
                                        f.sigma = sigma;
                                        f.brightness = brightness;
                                        sky.AddFlash(f);
                                    }
                                }});
    }
    classes.push_back(std::move(flash));

    // Insects near the lens: blurred spots zig-zagging across the view.
    SceneClass insect{"insect", {}};
    for (auto [speedPx, amplitude, period] : {std::tuple{60.0, 25.0, 0.4}, std::tuple{150.0, 40.0, 0.3},
                                              std::tuple{300.0, 15.0, 0.5}, std::tuple{100.0, 60.0, 0.8}}) {
        insect.scenes.push_back({fmt::format("v{}", speedPx), 3, [=](SyntheticSky& sky, Placement& place) {
                                     ov::test::ZigZagScript z;
                                     z.start = {place.Uniform(300, 900), place.Uniform(200, 800)};
                                     const SkyPoint d = Direction(place.Uniform(-30, 30));
                                     z.velocity = {d.x * speedPx, d.y * speedPx};
                                     z.amplitude = amplitude;
                                     z.period = period;
                                     z.duration = 2.5;
                                     z.sigma = 4;
                                     z.brightness = 140;
                                     z.startTime = kScriptStart;
                                     sky.AddZigZag(z);
                                 }});
    }
    classes.push_back(std::move(insect));

    // The whole frame changes level: a flash of light (one or two frames), a
    // short dip, and a light that stays on.
    SceneClass frameFlash{"frame_flash", {}};
    for (auto [delta, frames] : {std::pair{60, 1}, std::pair{120, 2}, std::pair{-20, 3}, std::pair{30, 0}}) {
        frameFlash.scenes.push_back({fmt::format("d{}_f{}", delta, frames), 3, [=](SyntheticSky& sky, Placement&) {
                                         ov::test::BrightnessStep step;
                                         step.time = kScriptStart + 0.4;
                                         step.delta = delta;
                                         if (frames > 0)
                                             step.endTime = step.time + frames / kFps;
                                         sky.AddBrightnessStep(step);
                                     }});
    }
    classes.push_back(std::move(frameFlash));

    // Patches of flickering noise, some drifting.
    SceneClass clouds{"noise_cloud", {}};
    for (auto [sigma, drift] : {std::pair{6.0, 0.0}, std::pair{12.0, 15.0}, std::pair{25.0, 40.0}}) {
        clouds.scenes.push_back({fmt::format("s{}", sigma), 4, [=](SyntheticSky& sky, Placement& place) {
                                     for (int k = 0; k < 2; ++k) {
                                         ov::test::NoiseCloudScript c;
                                         c.centre = {place.Uniform(300, 1600), place.Uniform(200, 850)};
                                         c.velocity = {drift, drift / 2};
                                         c.radiusX = place.Uniform(80, 250);
                                         c.radiusY = place.Uniform(50, 150);
                                         c.sigma = sigma;
                                         c.duration = 3.8;
                                         c.startTime = kScriptStart;
                                         c.seed = place.Bits();
                                         sky.AddNoiseCloud(c);
                                     }
                                 }});
    }
    classes.push_back(std::move(clouds));
}

std::vector<SceneClass> SceneClasses()
{
    std::vector<SceneClass> classes;
    AddMeteorClasses(classes);
    AddNuisanceClasses(classes);

    // A meteor crossing while a slow aircraft and a faint noise cloud are in
    // view elsewhere.
    SceneClass clutter{"meteor_in_clutter", {}};
    for (double a : {15.0, 100.0, 200.0, 290.0}) {
        clutter.scenes.push_back({fmt::format("a{}", a), 3, [=](SyntheticSky& sky, Placement& place) {
                                      ov::test::MeteorScript m = Meteor(place, 600, 300, a, 100);
                                      m.startTime += 0.8;
                                      sky.AddMeteor(m);
                                      ov::test::SlowMoverScript plane;
                                      plane.start = {place.Uniform(100, 400), place.Uniform(100, 300)};
                                      plane.velocity = {12, 4};
                                      plane.brightness = 120;
                                      plane.duration = 3;
                                      plane.startTime = kStartTime;
                                      sky.AddSlowMover(plane);
                                      ov::test::NoiseCloudScript cloud;
                                      cloud.centre = {place.Uniform(1500, 1750), place.Uniform(750, 900)};
                                      cloud.sigma = 6;
                                      cloud.duration = 3.5;
                                      cloud.startTime = kStartTime;
                                      cloud.seed = place.Bits();
                                      sky.AddNoiseCloud(cloud);
                                  }});
    }
    classes.push_back(std::move(clutter));

    // Nothing but noise and stars.
    SceneClass quiet{"quiet_sky", {}};
    for (double noise : {2.0, 5.0})
        quiet.scenes.push_back({fmt::format("n{}", noise), 8, [](SyntheticSky&, Placement&) {}, noise});
    classes.push_back(std::move(quiet));
    return classes;
}

ov::test::SkyOptions SkyFor(const Scene& scene, uint64_t seed)
{
    ov::test::SkyOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.fps = kFps;
    o.startTime = kStartTime;
    o.noiseSigma = scene.noiseSigma;
    o.starCount = 80;
    o.seed = seed;
    return o;
}

// Where the detector should put a meteor's begin and end: a meteor's begin
// and end are the centres of the first and last regions of its track, so the
// expected points are the centres of the streaks drawn in the first and last
// frames that show the meteor, not its head positions.
struct Expected {
    SkyPoint begin, end;
    double beginTime = 0, endTime = 0;
};

SkyPoint Middle(SkyPoint a, SkyPoint b)
{
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

Expected ExpectedPoints(const SyntheticSky& sky, const ov::test::Mover& meteor, int64_t frames)
{
    Expected e;
    bool seen = false;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = sky.FrameTime(i);
        if (!meteor.VisibleInFrame(t, sky.FramePeriod()))
            continue;
        const SkyPoint centre = Middle(meteor.TailAt(t), meteor.PositionAt(t));
        if (!seen)
            e.begin = centre, e.beginTime = t;
        e.end = centre, e.endTime = t;
        seen = true;
    }
    return e;
}

double Distance(SkyPoint a, double x, double y)
{
    return std::hypot(a.x - x, a.y - y);
}

double DistanceToSegment(double x, double y, SkyPoint a, SkyPoint b)
{
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double len2 = vx * vx + vy * vy;
    const double u = len2 > 0 ? std::clamp(((x - a.x) * vx + (y - a.y) * vy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(x - (a.x + u * vx), y - (a.y + u * vy));
}

struct SceneResult {
    int meteors = 0;   // scripted
    int detected = 0;  // scripted meteors with a detection along their path
    int found = 0;     // of those, begin and end within the tolerance
    int falseEvents = 0;
    std::vector<double> beginErrors, endErrors;
    int64_t frames = 0;
    double detectorSeconds = 0;
};

// CPU time of this thread: the detector runs on the calling thread alone, so
// this is its time on one core, and other load on the machine barely moves it
// (wall-clock time would).
double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

MeteorList RunDetector(const SyntheticSky& sky, int64_t frames, double& seconds)
{
    BuiltinDetectorBackend backend;
    ov::test::SkyFrame frame;
    MeteorList all;
    double spent = 0;
    double t0 = ThreadSeconds();
    backend.Configure(Simd::Motion::Options(), BuiltinDetectorBackend::Mask());
    spent += ThreadSeconds() - t0;
    for (int64_t i = 0; i < frames; ++i) {
        sky.Render(i, frame);
        // The bundle copies the pixels as a camera's capture would; that copy
        // is not the detector's work and stays out of the timing.
        auto bundle = std::make_shared<FrameBundle>(frame.bytes.data(), static_cast<int32_t>(frame.stride), frame.width,
                                                    frame.height, ov::frame_format::kGray8);
        t0 = ThreadSeconds();
        MeteorList found = backend.NextFrame(std::move(bundle), sky.FrameTime(i));
        spent += ThreadSeconds() - t0;
        for (auto& m : found)
            all.push_back(std::move(m));
    }
    t0 = ThreadSeconds();
    MeteorList rest = backend.Finish();
    spent += ThreadSeconds() - t0;
    for (auto& m : rest)
        all.push_back(std::move(m));
    seconds = spent;
    return all;
}

SceneResult RunScene(const std::string& className, const Scene& scene, bool verbose)
{
    const uint64_t seed = SeedOf(className, scene.name);
    SyntheticSky sky(SkyFor(scene, seed));
    Placement place(seed);
    scene.script(sky, place);
    SceneResult r;
    r.frames = std::llround((kLeadIn + scene.seconds) * kFps);
    const MeteorList meteors = RunDetector(sky, r.frames, r.detectorSeconds);

    std::vector<bool> used(meteors.size(), false);
    for (const auto& mover : sky.Movers()) {
        if (mover->Kind() != ov::test::MoverKind::Meteor)
            continue;
        ++r.meteors;
        const Expected e = ExpectedPoints(sky, *mover, r.frames);
        const SkyPoint pathBegin = mover->BeginPoint(), pathEnd = mover->EndPoint();
        // The closest unclaimed detection along the path that overlaps the
        // meteor in time; the script's direction counts (begin to end).
        int best = -1;
        double bestError = 0;
        for (std::size_t k = 0; k < meteors.size(); ++k) {
            const auto& m = *meteors[k];
            const bool overlaps = m.eventTime <= e.endTime + sky.FramePeriod() &&
                                  m.eventTime + m.duration >= e.beginTime - sky.FramePeriod();
            const bool alongPath = DistanceToSegment(m.beginX, m.beginY, pathBegin, pathEnd) <= kPathTolerance &&
                                   DistanceToSegment(m.endX, m.endY, pathBegin, pathEnd) <= kPathTolerance;
            if (used[k] || !overlaps || !alongPath)
                continue;
            const double error = Distance(e.begin, m.beginX, m.beginY) + Distance(e.end, m.endX, m.endY);
            if (best < 0 || error < bestError)
                best = static_cast<int>(k), bestError = error;
        }
        if (verbose)
            std::printf("    script  begin=(%.1f,%.1f) end=(%.1f,%.1f) t=%.3f..%.3f\n", e.begin.x, e.begin.y, e.end.x,
                        e.end.y, e.beginTime, e.endTime);
        if (best < 0)
            continue;
        used[static_cast<std::size_t>(best)] = true;
        const auto& m = *meteors[static_cast<std::size_t>(best)];
        const double beginError = Distance(e.begin, m.beginX, m.beginY);
        const double endError = Distance(e.end, m.endX, m.endY);
        ++r.detected;
        r.found += beginError <= kFoundTolerance && endError <= kFoundTolerance ? 1 : 0;
        r.beginErrors.push_back(beginError);
        r.endErrors.push_back(endError);
    }
    for (std::size_t k = 0; k < meteors.size(); ++k) {
        r.falseEvents += used[k] ? 0 : 1;
        if (verbose) {
            const auto& m = *meteors[k];
            std::printf("    %s begin=(%d,%d) end=(%d,%d) t=%.3f dur=%.3f speed=%.1f\n", used[k] ? "meteor" : "false ",
                        m.beginX, m.beginY, m.endX, m.endY, m.eventTime, m.duration, m.speed);
        }
    }
    return r;
}

std::string Median(std::vector<double> values)
{
    if (values.empty())
        return "-";
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", median);
    return text;
}

const char* kRowFormat = "%-18s %6s %7s %8s %6s %6s %10s %10s %8s\n";

void PrintRow(const std::string& name, int scenes, const SceneResult& total)
{
    const double fps = total.detectorSeconds > 0 ? static_cast<double>(total.frames) / total.detectorSeconds : 0;
    char fpsText[32];
    std::snprintf(fpsText, sizeof fpsText, "%.1f", fps);
    std::printf(kRowFormat, name.c_str(), std::to_string(scenes).c_str(), std::to_string(total.meteors).c_str(),
                std::to_string(total.detected).c_str(), std::to_string(total.found).c_str(),
                std::to_string(total.falseEvents).c_str(), Median(total.beginErrors).c_str(),
                Median(total.endErrors).c_str(), fpsText);
}

void Accumulate(SceneResult& total, const SceneResult& r)
{
    total.meteors += r.meteors;
    total.detected += r.detected;
    total.found += r.found;
    total.falseEvents += r.falseEvents;
    total.beginErrors.insert(total.beginErrors.end(), r.beginErrors.begin(), r.beginErrors.end());
    total.endErrors.insert(total.endErrors.end(), r.endErrors.begin(), r.endErrors.end());
    total.frames += r.frames;
    total.detectorSeconds += r.detectorSeconds;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string only;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            verbose = true;
        } else if (std::strcmp(argv[i], "--class") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--class NAME] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // The detector's per-object trace and capacity warnings would drown the table.
    spdlog::set_level(verbose ? spdlog::level::warn : spdlog::level::off);

    std::printf("Detection quality, built-in detector, %dx%d at %.0f fps, one core\n", kWidth, kHeight, kFps);
    std::printf("found: begin and end within %.0f px of the centres of the first and last drawn streaks;\n",
                kFoundTolerance);
    std::printf("detected: begin and end within %.0f px of the path; false: detections matching no meteor\n",
                kPathTolerance);
    std::printf(kRowFormat, "class", "scenes", "meteors", "detected", "found", "false", "med_begin", "med_end", "fps");
    SceneResult grand;
    int grandScenes = 0;
    bool any = false;
    for (const SceneClass& sceneClass : SceneClasses()) {
        if (!only.empty() && only != sceneClass.name)
            continue;
        any = true;
        SceneResult total;
        for (const Scene& scene : sceneClass.scenes) {
            if (verbose)
                std::printf("  %s/%s\n", sceneClass.name.c_str(), scene.name.c_str());
            Accumulate(total, RunScene(sceneClass.name, scene, verbose));
        }
        PrintRow(sceneClass.name, static_cast<int>(sceneClass.scenes.size()), total);
        std::fflush(stdout);
        Accumulate(grand, total);
        grandScenes += static_cast<int>(sceneClass.scenes.size());
    }
    if (!any) {
        std::fprintf(stderr, "no scene class named %s\n", only.c_str());
        return 2;
    }
    PrintRow("all", grandScenes, grand);
    return 0;
}
