// The demo's synthetic night: writes a seeded sky clip with a few meteors,
// an aircraft and a flash together with its script, and afterwards prints
// the events the station saved from it beside the scripted meteors.
//
//   ov_demo_sky generate <dir>     writes <dir>/sky.mp4 and <dir>/script.tsv
//   ov_demo_sky report <dir> <db>  lists the script and the saved events
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "database/DataBase.h"
#include "support/SkyVideo.h"
#include "support/SyntheticSky.h"

namespace {

namespace fs = std::filesystem;
using namespace ov::test;

// Both commands use these names, so a report finds what an earlier generate left in the same
// directory.
constexpr const char* kClipName = "sky.mp4";
constexpr const char* kScriptName = "script.tsv";
constexpr double kClipSeconds = 12.0;
// An event matches a scripted meteor when both its ends lie this close to
// the meteor's path.
constexpr double kMatchPixels = 25.0;

// One row of the script: times in seconds from the start of the clip, points in pixels. `kind` has
// to be a single word, because ReadScript splits rows at whitespace.
struct ScriptedMover {
    std::string kind;
    double start = 0, duration = 0;
    SkyPoint begin, end;
};

MeteorScript Meteor(SkyPoint start, SkyPoint direction, double speed, double length, double brightness,
                    double duration, double startTime)
{
    MeteorScript m;
    m.start = start;
    m.direction = direction;
    m.speed = speed;
    m.length = length;
    m.brightness = brightness;
    m.duration = duration;
    m.startTime = startTime;
    return m;
}

// The night of the demo: fixed by the seed, so every run shows the same sky.
std::vector<ScriptedMover> ScriptSky(SyntheticSky& sky)
{
    // The meteors don't overlap in time: the second ends at 4.8 s and the third starts at 7.3 s,
    // with the flash at 5.9 s between them. The last ends at 10.1 s, inside the 12 s clip.
    const MeteorScript meteors[] = {
        Meteor({140, 90}, {1, 0.55}, 700, 40, 200, 0.5, 1.5),
        Meteor({820, 120}, {-1, 0.8}, 600, 35, 170, 0.6, 4.2),
        Meteor({300, 420}, {1, -0.35}, 800, 45, 220, 0.45, 7.3),
        Meteor({600, 260}, {0.2, 1}, 500, 30, 190, 0.5, 9.6),
    };
    for (const MeteorScript& m : meteors)
        sky.AddMeteor(m);
    SlowMoverScript aircraft;
    aircraft.start = {40, 470};
    aircraft.velocity = {60, -8};
    // The aircraft lasts the whole clip, so it shares the sky with every meteor.
    aircraft.duration = kClipSeconds;
    aircraft.blinkPeriod = 1.0;
    aircraft.brightness = 150;
    sky.AddSlowMover(aircraft);
    FlashScript flash;
    flash.position = {480, 330};
    flash.time = 5.9;
    sky.AddFlash(flash);

    std::vector<ScriptedMover> movers;
    // Times and end points are read back from the sky instead of being worked out again here, so
    // the script describes the movers as the sky holds them.
    for (const auto& m : sky.Movers()) {
        const char* kind = m->Kind() == MoverKind::Meteor      ? "meteor"
                           : m->Kind() == MoverKind::SlowMover ? "aircraft"
                                                               : "flash";
        movers.push_back({kind, m->BeginTime(), m->EndTime() - m->BeginTime(), m->BeginPoint(), m->EndPoint()});
    }
    return movers;
}

int Generate(const fs::path& dir)
{
    fs::create_directories(dir);
    SkyOptions options;
    options.width = 960;
    options.height = 540;
    options.seed = 20261213;
    options.starCount = 120;
    SyntheticSky sky(options);
    // The movers have to be in the sky before the video is written from it.
    const std::vector<ScriptedMover> movers = ScriptSky(sky);
    // The frame count is cut to a whole number; at 25 frames a second it would be 300.
    WriteSkyVideo(sky, dir / kClipName, static_cast<int64_t>(kClipSeconds * options.fps));
    std::ofstream script(dir / kScriptName);
    script << "kind\tstart_s\tduration_s\tbegin_x\tbegin_y\tend_x\tend_y\n";
    // Points are rounded to whole pixels, so each coordinate is off by at most half a pixel,
    // little beside the tolerance of kMatchPixels.
    for (const ScriptedMover& m : movers)
        script << fmt::format("{}\t{:.3f}\t{:.3f}\t{:.0f}\t{:.0f}\t{:.0f}\t{:.0f}\n", m.kind, m.start, m.duration,
                              m.begin.x, m.begin.y, m.end.x, m.end.y);
    std::cout << fmt::format("Wrote {} ({}x{}, {:.0f} s) with {} scripted movers\n", (dir / kClipName).string(),
                             options.width, options.height, kClipSeconds, movers.size());
    // A stream that failed to open stays failed through the writes, so this one test turns it into
    // exit status 1.
    return script ? 0 : 1;
}

// A script that can't be opened gives an empty list, not an error; the report then shows no
// scripted movers.
std::vector<ScriptedMover> ReadScript(const fs::path& path)
{
    std::vector<ScriptedMover> movers;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ScriptedMover m;
        fields >> m.kind >> m.start >> m.duration >> m.begin.x >> m.begin.y >> m.end.x >> m.end.y;
        // A row with a missing or unreadable field is skipped. Reaching the end of the line on the
        // last number is no failure.
        if (fields)
            movers.push_back(m);
    }
    return movers;
}

// Projects `p` onto the line through `a` and `b` and clamps the foot to the segment. For a (0,0),
// b (100,0) and p (130,40), t is 1.3, clamped to 1, and the distance is 50; the endless line would
// give 40. When `a` and `b` coincide, it is the distance to `a`.
double DistanceToSegment(SkyPoint p, SkyPoint a, SkyPoint b)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0) : 0.0;
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

std::string LocalTime(double unixSeconds)
{
    // Rounding down, not towards zero, keeps the fraction from going negative: -0.25 becomes
    // second -1 plus 750 ms.
    const auto whole = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm tm{};
    localtime_r(&whole, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    // Milliseconds are cut off, not rounded, so they can't reach 1000 and spill over the three
    // digits.
    return fmt::format("{}.{:03d}", text, static_cast<int>((unixSeconds - static_cast<double>(whole)) * 1000.0));
}

int Report(const fs::path& dir, const std::string& databasePath)
{
    const std::vector<ScriptedMover> movers = ReadScript(dir / kScriptName);
    // These point into `movers`, which must stay alive and unchanged while they are used.
    std::vector<const ScriptedMover*> meteors;
    std::cout << "Scripted in " << (dir / kClipName).string() << ":\n";
    for (const ScriptedMover& m : movers) {
        // A meteor is added before its row is printed, so the list's size is its number, counted
        // from 1. The matches below use the same numbering with `i + 1`.
        if (m.kind == "meteor")
            meteors.push_back(&m);
        std::cout << fmt::format("  {:<8} {}  at {:5.2f} s for {:4.2f} s  ({:.0f},{:.0f}) -> ({:.0f},{:.0f})\n", m.kind,
                                 m.kind == "meteor" ? fmt::format("#{}", meteors.size()) : "  ", m.start, m.duration,
                                 m.begin.x, m.begin.y, m.end.x, m.end.y);
    }
    ov::DataBase database(databasePath);
    const auto events = database.GetMeteors(0, std::numeric_limits<int32_t>::max(), 1, 10000);
    std::cout << fmt::format("Saved events: {}\n", events.size());
    // One flag per scripted meteor, so two events on the same meteor count once in the final line.
    std::vector<bool> found(meteors.size(), false);
    for (const auto& e : events) {
        std::string match = "no scripted meteor";
        for (std::size_t i = 0; i < meteors.size(); ++i) {
            const ScriptedMover& m = *meteors[i];
            const SkyPoint begin{static_cast<double>(e->beginX), static_cast<double>(e->beginY)};
            const SkyPoint end{static_cast<double>(e->endX), static_cast<double>(e->endY)};
            // Only position is compared, not time or direction. An event that covers just part of
            // the path still matches, since each end is measured against the whole segment.
            if (DistanceToSegment(begin, m.begin, m.end) <= kMatchPixels &&
                DistanceToSegment(end, m.begin, m.end) <= kMatchPixels) {
                match = fmt::format("scripted meteor #{}", i + 1);
                found[i] = true;
                // The first meteor that fits takes the event, so one event never marks two.
                break;
            }
        }
        std::cout << fmt::format("  event {:<3} {}  {:4.2f} s  {}  <- {}\n", e->id, LocalTime(e->eventTime),
                                 e->duration, e->picture, match);
    }
    const auto detected = std::count(found.begin(), found.end(), true);
    std::cout << fmt::format("{} of {} scripted meteors saved as events\n", detected, meteors.size());
    // Missed meteors show only in the printed text; the exit status stays 0.
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "generate")
            return Generate(args[1]);
        if (args.size() == 3 && args[0] == "report")
            return Report(args[1], args[2]);
    } catch (const std::exception& e) {
        // An exception from either command ends with status 1, while arguments that fit neither
        // fall through to the usage text and 2.
        std::cerr << "ov_demo_sky: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: ov_demo_sky generate <dir> | report <dir> <database>\n";
    return 2;
}
