// The rules of a whole-file scan: camera plug-in choice, detector options,
// frame times and the merge test of two candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "camera/FileScanRules.h"

namespace ov {
namespace {

using MeteorRecord = Simd::Motion::DetectorRecords::Meteor;

::PluginStatus FakeScan(CamPluginCtx*, const char*, CamFrameCallback, void*, CamProgressCallback, void*,
                        const volatile int32_t*, double*, int64_t*, int64_t*)
{
    // Only the address of this function counts here: Registry stores it in scan_file to mark a
    // type as able to scan whole files.
    return PluginStatus::Ok;
}

// A registry of camera entries; the types in `scanning` have `scan_file`.
CameraRegistry Registry(std::initializer_list<const char*> types, std::initializer_list<const char*> scanning)
{
    CameraRegistry registry;
    // A type that is not in `scanning` is registered all the same, with scan_file left at its
    // default, so the tests can ask for a type that exists but cannot scan.
    for (const char* type : types) {
        CameraRegistry::Entry entry;
        entry.type = type;
        for (const char* s : scanning)
            if (std::string(s) == type)
                entry.api.scan_file = &FakeScan;
        registry.Register(type, entry);
    }
    return registry;
}

std::string Chosen(const CameraRegistry& registry, const std::string& type)
{
    // A null entry becomes the text "(none)", so that one string comparison covers both outcomes
    // and a failure prints what was chosen.
    const auto* entry = SelectFileCameraEntry(registry, type);
    return entry == nullptr ? "(none)" : entry->type;
}

TEST(FileScanRules, FileCameraChoice)
{
    const CameraRegistry all = Registry({"AAA", "GSTREAMER", "LIBAV", "OPENCV", "V4L2"}, {"AAA", "GSTREAMER", "LIBAV"});
    EXPECT_EQ(Chosen(all, ""), "LIBAV");      // preferred over a type that sorts first
    EXPECT_EQ(Chosen(all, "AAA"), "AAA");     // the requested type when it scans
    EXPECT_EQ(Chosen(all, "V4L2"), "LIBAV");  // requested type without scan_file is passed over
    EXPECT_EQ(Chosen(all, "MISSING"), "LIBAV");
    EXPECT_EQ(Chosen(Registry({"GSTREAMER", "OPENCV"}, {"GSTREAMER", "OPENCV"}), ""), "GSTREAMER");
    EXPECT_EQ(Chosen(Registry({"OPENCV", "LIBAV"}, {"OPENCV"}), ""), "OPENCV");
    EXPECT_EQ(Chosen(Registry({"ZED", "BETA", "LIBAV"}, {"ZED", "BETA"}), ""), "BETA");  // first in byte order
    // Being asked for does not excuse a type from having scan_file: with no scanning entry at all
    // the choice is null, and the caller must be ready for that.
    EXPECT_EQ(Chosen(Registry({"LIBAV", "V4L2"}, {}), "LIBAV"), "(none)");
    EXPECT_EQ(Chosen(CameraRegistry{}, ""), "(none)");
}

// Returns the value of the first option with this key. An absent key gives "(missing)", which
// can't be confused with an option present but empty.
std::string Option(const CamCfg& cam, const std::string& key)
{
    for (const auto& [k, v] : FileScanDetectorOptions(cam))
        if (k == key)
            return v;
    return "(missing)";
}

// The count is bufferTime times fps, kept within 10 to 60, with 25 standing in for a rate of 0 or
// less. So 0.5 s at 25 fps is 12.5 and gives 12, 0.2 s at 25 gives 5 and is raised to 10, and 5 s
// at 30 gives 150 and is cut to 60. Not-a-number and negative times end at the lower bound, a huge
// one at the upper.
TEST(FileScanRules, FrameBufferCount)
{
    const struct {
        float bufferTime;
        int32_t fps;
        const char* count;
    } cases[] = {
        {1.0f, 30, "30"},  {0.2f, 25, "10"},
        {5.0f, 30, "60"},  {1.0f, 0, "25"},
        {1.0f, -5, "25"},  {0.5f, 25, "12"},
        {0.0f, 30, "10"},  {-3.0f, 30, "10"},
        {1e30f, 30, "60"}, {std::numeric_limits<float>::quiet_NaN(), 30, "10"},
    };
    for (const auto& c : cases) {
        CamCfg cam;
        cam.bufferTime = c.bufferTime;
        cam.fps = c.fps;
        EXPECT_EQ(Option(cam, "FrameBufferCount"), c.count) << c.bufferTime << " s at " << c.fps;
    }
}

TEST(FileScanRules, OptionsInOrder)
{
    // bufferTime is not set, so the expected FrameBufferCount of 50 also rests on the default
    // buffer time in CamCfg.
    CamCfg cam;
    cam.color = true;
    cam.fps = 50;
    cam.detector_options = R"({"k":1})";
    cam.dark = "/d.png";
    cam.flat = "/f.png";
    cam.fovHorizDeg = 92.5;
    cam.fovVertDeg = 0.1234567;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FrameBufferCount", "50"},     {"SaveColor", "1"},           {"plugin_config", R"({"k":1})"},
        {"dark_path", "/d.png"},        {"flat_path", "/f.png"},      {"fps_hint", "50"},
        {"fov_horiz_deg", "92.500000"}, {"fov_vert_deg", "0.123457"}, {"result_mode", "finish"},
    };
    // Comparing whole vectors pins the order and the absence of extra options as well as the
    // values. The angles are written with six decimals, so 0.1234567 is rounded to 0.123457.
    EXPECT_EQ(FileScanDetectorOptions(cam), expected);
    cam.color = false;
    EXPECT_EQ(Option(cam, "SaveColor"), "0");
}

// Rates above 0 and up to 1000 are taken as they are; others, infinity and not-a-number among
// them, become 25.
TEST(FileScanRules, FrameRateAndTimes)
{
    EXPECT_EQ(FileFrameRate(50.0), 50.0);
    EXPECT_EQ(FileFrameRate(1000.0), 1000.0);
    for (const double bad :
         {0.0, -1.0, 1000.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(FileFrameRate(bad), 25.0) << bad;
    // A positive first argument is the base time and the second is then ignored: frame 99 at 50
    // fps adds 1.98 s. With 0 or a negative first argument the second is the base, so 12.0 plus 50
    // frames at 25 fps gives 14.0.
    EXPECT_DOUBLE_EQ(FileFrameTime(1700000000, 5.0, 50.0, 99), 1700000000 + 1.98);
    EXPECT_DOUBLE_EQ(FileFrameTime(0, 12.0, 25.0, 50), 14.0);
    EXPECT_DOUBLE_EQ(FileFrameTime(-3, 0.0, 25.0, 25), 1.0);
}

MeteorRecord Piece(double t, double duration, int32_t bx, int32_t by, int32_t ex, int32_t ey)
{
    MeteorRecord m;
    m.eventTime = t;
    m.duration = duration;
    m.beginX = bx;
    m.beginY = by;
    m.endX = ex;
    m.endY = ey;
    // The box is half open: its right and bottom edges lie one past the last pixel, so a track
    // from x 100 to 200 has a box from 100 to 201. Taking the smaller and larger coordinate keeps
    // it valid for tracks that run left or up.
    m.bbox = {std::min(bx, ex), std::min(by, ey), std::max(bx, ex) + 1, std::max(by, ey) + 1};
    return m;
}

TEST(FileScanRules, MergeTest)
{
    using R = CandidateRelation;
    // a runs right from (100, 100) to (200, 100) during 10.0..10.5.
    const MeteorRecord a = Piece(10.0, 0.5, 100, 100, 200, 100);
    // Its box, 180 to 211, overlaps that of a, 100 to 201, so after a gap of 0.3 s it merges
    // although it runs left.
    MeteorRecord backwards = Piece(10.8, 0.2, 210, 100, 180, 100);
    // It starts 0.3 s after a ends and 4 px past its box, closer than the 5 px case that merges,
    // so only the differing flag can keep the two apart.
    MeteorRecord compact = Piece(10.8, 0.2, 205, 100, 250, 100);
    compact.bboxCompact = true;
    // Gaps are measured from the end of a at 10.5: a start at 10.8 is 0.3 s later, 11.3 is 0.8 s
    // and 11.7 is 1.2 s. At 0.3 s the distance between the boxes decides; at 0.8 s the distance
    // from the end of a to the start of b and the directions do. Too long a gap has its own
    // result, kBeyondReach, apart from the plain kApart.
    const struct {
        const char* what;
        MeteorRecord b;
        R relation;
    } cases[] = {
        {"0.3 s, boxes 5 px apart, b running back", Piece(10.8, 0.2, 300, 100, 206, 100), R::kMerge},
        {"0.3 s, boxes 8 px apart, b running back", Piece(10.8, 0.2, 309, 100, 209, 100), R::kApart},
        {"0.8 s, continuing within 150 px", Piece(11.3, 0.2, 300, 100, 400, 100), R::kMerge},
        {"0.8 s, starting 151 px away", Piece(11.3, 0.2, 351, 100, 450, 100), R::kApart},
        {"0.8 s, own track backwards", Piece(11.3, 0.2, 300, 100, 250, 100), R::kApart},
        {"0.8 s, jump sideways to a", Piece(11.3, 0.2, 200, 200, 300, 300), R::kApart},
        {"0.8 s, same spot", Piece(11.3, 0.2, 201, 101, 150, 300), R::kMerge},
        {"0.8 s, b's short track not tested", Piece(11.3, 0.2, 300, 100, 301, 101), R::kMerge},
        {"1.2 s never", Piece(11.7, 0.2, 201, 100, 300, 100), R::kBeyondReach},
        {"b starts before a", Piece(9.4, 0.05, 201, 100, 300, 100), R::kApart},
        {"compact flags differ", compact, R::kApart},
        {"backwards but boxes touch", backwards, R::kMerge},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelateCandidates(a, c.b), c.relation) << c.what;
    // A short track of a (2 px) is not tested for direction.
    const MeteorRecord dot = Piece(10.0, 0.5, 100, 100, 102, 100);
    // The start of b lies 100 px straight below, a sideways jump that would keep it apart from a
    // longer track; the 2 px of this one give no direction to hold it against.
    EXPECT_EQ(RelateCandidates(dot, Piece(11.3, 0.2, 100, 200, 100, 300)), R::kMerge);
}

std::shared_ptr<MeteorRecord> Shared(MeteorRecord m)
{
    return std::make_shared<MeteorRecord>(std::move(m));
}

TEST(FileScanRules, ThreePiecesBecomeOne)
{
    // Given out of time order; each piece continues the one before.
    Simd::Motion::DetectorRecords::MeteorList list = {
        Shared(Piece(11.6, 0.3, 300, 100, 400, 100)),
        Shared(Piece(10.0, 0.5, 100, 100, 200, 100)),
        Shared(Piece(10.8, 0.5, 205, 100, 295, 100)),
    };
    // The first piece ends at 10.5 and the last starts at 11.6, 1.1 s later, which is out of reach
    // for a direct join. They become one only through the middle piece, so merging has to follow
    // chains.
    MergeAndFilterFileCandidates(list, 0.15f);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->eventTime, 10.0);
    EXPECT_EQ(list[0]->beginX, 100);
    EXPECT_EQ(list[0]->endX, 400);
    // The last piece ends at 11.6 + 0.3 = 11.9, which is 1.9 s after the first start; the gaps
    // between the pieces count as part of the duration.
    EXPECT_NEAR(list[0]->duration, 1.9, 1e-9);
}

TEST(FileScanRules, DifferingCompactFlagsAndDistantPiecesStayApart)
{
    MeteorRecord compact = Piece(10.8, 0.2, 205, 100, 250, 100);
    compact.bboxCompact = true;
    Simd::Motion::DetectorRecords::MeteorList list = {
        Shared(Piece(30.0, 0.5, 100, 100, 200, 100)),
        Shared(compact),
        Shared(Piece(10.0, 0.5, 100, 100, 200, 100)),
    };
    MergeAndFilterFileCandidates(list, 0.0f);
    ASSERT_EQ(list.size(), 3u);
    // The list went in as 30.0, 10.8, 10.0, so these checks also show that candidates left
    // unmerged come out ordered by start time.
    EXPECT_EQ(list[0]->eventTime, 10.0);
    EXPECT_EQ(list[1]->eventTime, 10.8);
    EXPECT_EQ(list[2]->eventTime, 30.0);
}

TEST(FileScanRules, SingleCandidateIsStillShapeFiltered)
{
    // The track jumps between x 0 and 100 for ten points: nine legs of 100 px, 900 px in all, for
    // a net movement of 100 px. The list holds nothing to merge with, yet the shape filter must
    // still run.
    MeteorRecord zigzag = Piece(10.0, 1.0, 0, 0, 100, 0);
    for (int i = 0; i < 10; ++i) {
        Simd::Motion::DetectorRecords::MeteorRegion region;
        region.point = {i % 2 == 0 ? 0 : 100, 0};
        zigzag.track.push_back(region);
    }
    zigzag.track.back().point = {100, 0};
    Simd::Motion::DetectorRecords::MeteorList list = {Shared(zigzag)};
    MergeAndFilterFileCandidates(list, 0.0f);
    EXPECT_EQ(list.size(), 1u);  // no shape test without a positive ratio
    MergeAndFilterFileCandidates(list, 0.15f);
    EXPECT_TRUE(list.empty());
}

using MeteorList = Simd::Motion::DetectorRecords::MeteorList;

// What the tests compare of a candidate: its times and positions.
struct Placed {
    double eventTime, duration;
    int32_t beginX, beginY, endX, endY;
    int64_t left, top, right, bottom;
    // The defaulted comparison is exact for the doubles too, so merging piece by piece has to give
    // the very same times as merging the whole list, not merely close ones.
    bool operator==(const Placed&) const = default;
};

std::vector<Placed> Places(const MeteorList& list)
{
    std::vector<Placed> places;
    for (const auto& m : list)
        places.push_back({m->eventTime, m->duration, m->beginX, m->beginY, m->endX, m->endY, m->bbox.left,
                          m->bbox.top, m->bbox.right, m->bbox.bottom});
    return places;
}

std::vector<double> Starts(const MeteorList& list)
{
    std::vector<double> starts;
    for (const auto& m : list)
        starts.push_back(m->eventTime);
    return starts;
}

TEST(FileCandidateMerger, SettlesWhatNothingLaterCanJoin)
{
    FileCandidateMerger merger(0.15f);
    merger.Add(Shared(Piece(10.0, 0.5, 100, 100, 200, 100)));
    EXPECT_TRUE(merger.TakeSettled(11.4).empty());  // a later one starting at 11.4 could still join
    // At a horizon of 11.6 the gap to the end at 10.5 is 1.1 s, too long for any later start to
    // join, so the candidate is handed out and no longer held.
    EXPECT_EQ(Starts(merger.TakeSettled(11.6)), std::vector<double>{10.0});

    // A meteor in two pieces, the later first, and a third piece apart from
    // both: the pair waits for the latest end among them.
    merger.Add(Shared(Piece(21.3, 0.2, 300, 100, 400, 100)));
    merger.Add(Shared(Piece(20.0, 0.5, 100, 100, 200, 100)));
    merger.Add(Shared(Piece(22.7, 0.1, 500, 300, 510, 300)));
    // The piece from 20.0 ended at 20.5, only 0.7 s before this horizon, so nothing may leave yet.
    // The held count is of pieces as added, before any merging, hence 3.
    EXPECT_TRUE(merger.TakeSettled(21.2).empty());
    EXPECT_EQ(merger.HeldCount(), 3u);
    // The pair ended at 21.5, 1.5 s before the horizon, and leaves as one candidate. The third
    // piece ended at 22.8, just 0.2 s before it, and has to stay.
    const MeteorList pair = merger.TakeSettled(23.0);
    ASSERT_EQ(pair.size(), 1u);
    EXPECT_EQ(pair[0]->eventTime, 20.0);
    EXPECT_EQ(pair[0]->endX, 400);
    EXPECT_EQ(merger.HeldCount(), 1u);

    // One that starts before a horizon given earlier is still handed on.
    merger.Add(Shared(Piece(15.0, 0.5, 10, 10, 20, 10)));
    // The late arrival comes out ahead of the piece held since before it: TakeAll orders by start
    // time, not by order of adding, and leaves the merger empty.
    EXPECT_EQ(Starts(merger.TakeAll()), (std::vector<double>{15.0, 22.7}));
    EXPECT_EQ(merger.HeldCount(), 0u);
    EXPECT_TRUE(merger.TakeAll().empty());
}

// Candidates as a back-end hands them out: pieces of meteors, some
// continuing each other, some starting at the same time, each handed out a
// while after it ended; and, before each one, the horizon: a time no
// candidate still to come starts before.
struct Arrival {
    MeteorRecord candidate;
    double horizon;
};

std::vector<Arrival> RandomArrivals(std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::pair<double, MeteorRecord>> byArrival;
    double t = 100.0;
    const int meteors = 5 + static_cast<int>(random() % 20);
    for (int i = 0; i < meteors; ++i) {
        t += unit(random) < 0.2 ? 0.0 : 3.0 * unit(random);  // sometimes the same start
        int32_t x = static_cast<int32_t>(random() % 400), y = static_cast<int32_t>(random() % 400);
        // Each meteor moves right by 20 to 79 px a piece and up or down by at most 20, so its
        // pieces keep one direction and can continue each other.
        const int32_t dx = 20 + static_cast<int32_t>(random() % 60), dy = static_cast<int32_t>(random() % 41) - 20;
        double start = t;
        const int pieces = 1 + static_cast<int>(random() % 3);
        for (int p = 0; p < pieces; ++p) {
            const double duration = 0.1 + 0.5 * unit(random);
            MeteorRecord piece = Piece(start, duration, x, y, x + dx, y + dy);
            piece.bboxCompact = unit(random) < 0.1;
            // A piece is handed out up to 4 s after its end, so pieces often arrive out of the
            // order in which they started.
            byArrival.emplace_back(start + duration + 4.0 * unit(random), piece);
            // The pause before the next piece ranges from 0 to 1.2 s, on both sides of the longest
            // gap that can be joined, so some meteors merge whole and others stay split.
            start += duration + 1.2 * unit(random);
            x += dx + static_cast<int32_t>(random() % 30);
            y += dy;
        }
    }
    std::stable_sort(byArrival.begin(), byArrival.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Arrival> arrivals;
    double earliestToCome = std::numeric_limits<double>::infinity();
    // Walking backwards keeps the earliest start among this candidate and those after it. For
    // starts arriving as 105, 103, 108 the bounds are 103, 103, 108. Up to 1 s is then taken off,
    // so a horizon is often earlier than it need be and may even step back from one arrival to the
    // next.
    for (auto it = byArrival.rbegin(); it != byArrival.rend(); ++it) {
        earliestToCome = std::min(earliestToCome, it->second.eventTime);
        arrivals.push_back({it->second, earliestToCome - unit(random)});
    }
    std::reverse(arrivals.begin(), arrivals.end());
    return arrivals;
}

TEST(FileCandidateMerger, HandsOnWhatTheWholeFileMergeGives)
{
    // A fixed seed, so that a failing run, named by its number in the trace, can be repeated.
    std::mt19937 random(20261214);
    size_t settledEarly = 0;
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(run);
        const std::vector<Arrival> arrivals = RandomArrivals(random);
        MeteorList whole;
        FileCandidateMerger merger(0.15f);
        MeteorList streamed;
        for (const Arrival& a : arrivals) {
            // The horizon also bounds the candidate about to be added, so what is settled here
            // must not be able to join it. A group let go too early would miss a piece and differ
            // from the whole-file result.
            const MeteorList settled = merger.TakeSettled(a.horizon);
            settledEarly += settled.size();
            streamed.insert(streamed.end(), settled.begin(), settled.end());
            // Each path gets its own copy of the record, so a change that merging makes on one
            // side can't reach the other.
            merger.Add(Shared(a.candidate));
            whole.push_back(Shared(a.candidate));
        }
        const MeteorList rest = merger.TakeAll();
        streamed.insert(streamed.end(), rest.begin(), rest.end());
        MergeAndFilterFileCandidates(whole, 0.15f);
        // The streamed parts are compared as they were appended, without sorting, so the merger
        // must also hand them out in the order of the whole-file merge.
        ASSERT_EQ(Places(streamed), Places(whole));
    }
    // Without this count, a merger that held everything until TakeAll would pass the comparison
    // above.
    EXPECT_GT(settledEarly, 1000u);  // most went while the scan went on
}

}  // namespace
}  // namespace ov
