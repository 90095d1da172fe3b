// The built-in detector's debug tables: files, headers, rows and the source
// column, written by a real detection run and by the row builders directly.
#include "DetectorTestPeer.h"
#include "detector/BuiltinDetectorBackend.h"
#include "support/LogCapture.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace Simd::Motion {
namespace {

namespace fs = std::filesystem;
using ov::test::ReadFile;
using ov::test::TempDir;
using ov::test::WriteFile;

const std::map<std::string, std::string> kHeaders = {
    {"builtin_segmentation.tsv",
     "source\ttime\tstage\treason\tleft\ttop\tright\tbottom\twidth\theight\tbmax\tbavg\tbcnt"},
    {"builtin_objects.tsv",
     "source\ttime\tstage\tobject_id\treason\tleft\ttop\tright\tbottom\twidth\theight\ttraj\tobjects\tlimit"},
    {"builtin_decisions_v2.tsv",
     "source\ttime\tstage\tobject_id\tdecision\treason\tleft\ttop\tright\tbottom\tduration\tspeed\tlength\t"
     "centroid_dist\tbbox_diag\tdev\ttraj\tchain_id\tchain_fragments\tchain_points\tchain_duration\t"
     "chain_displacement\tchain_dev\tchain_lateral_px\tchain_turn_deg"},
    {"builtin_pending_v1.tsv",
     "source\ttime\tstage\tpending_chains\tpending_meteors\tunique_frame_refs\tstaged_total\treleased_total\t"
     "rejected_total\toverflow_released_total"},
};

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator && separator == '\t')
        parts.push_back("");
    return parts;
}

std::vector<std::string> Lines(const fs::path& path)
{
    return Split(ReadFile(path), '\n');
}

Options DebugOptions(const fs::path& dir, const std::string& source)
{
    Options options;
    options.builtinDebug = true;
    options.builtinDebugDir = dir.string();
    options.sourceName = source;
    return options;
}

// Rows of a table as fields, the header line checked and dropped.
std::vector<std::vector<std::string>> Rows(const fs::path& dir, const std::string& table)
{
    const auto lines = Lines(dir / table);
    EXPECT_FALSE(lines.empty()) << table;
    if (lines.empty())
        return {};
    EXPECT_EQ(lines[0], kHeaders.at(table));
    const size_t columns = Split(kHeaders.at(table), '\t').size();
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        rows.push_back(Split(lines[i], '\t'));
        EXPECT_EQ(rows.back().size(), columns) << table << ": " << lines[i];
    }
    return rows;
}

TEST(DebugTables, DetectionRunWritesTheFourTablesIntoANewDirectory)
{
    TempDir tmp;
    const fs::path dir = tmp / "debug/nested";
    ov::test::SkyOptions sky;
    sky.width = 640;
    sky.height = 360;
    sky.fps = 25;
    sky.startTime = 1000.0;
    sky.noiseSigma = 3;
    sky.starCount = 20;
    ov::test::SyntheticSky scene(sky);
    ov::test::MeteorScript meteor;
    meteor.start = {150, 100};
    meteor.direction = {1, 0.5};
    meteor.speed = 400;
    meteor.duration = 0.5;
    meteor.startTime = 1000.0 + 10 * scene.FramePeriod() + 0.01;
    meteor.brightness = 180;
    scene.AddMeteor(meteor);

    BuiltinDetectorBackend backend;
    backend.Configure(DebugOptions(dir, "/dev/video0"), BuiltinDetectorBackend::Mask());
    ov::test::SkyFrame frame;
    for (int64_t i = 0; i < 50; ++i) {
        scene.Render(i, frame);
        backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), scene.FrameTime(i));
    }
    backend.Finish();

    for (const auto& [table, header] : kHeaders) {
        SCOPED_TRACE(table);
        const auto rows = Rows(dir, table);
        ASSERT_FALSE(rows.empty());
        for (const auto& row : rows)
            EXPECT_EQ(row[0], "video0");
    }
    const auto has = [&](const std::string& table, size_t column, const std::string& value) {
        const auto rows = Rows(dir, table);
        return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row[column] == value; });
    };
    EXPECT_TRUE(has("builtin_segmentation.tsv", 3, "accepted"));
    EXPECT_TRUE(has("builtin_objects.tsv", 4, "created"));
    EXPECT_TRUE(has("builtin_decisions_v2.tsv", 4, "accept"));
    EXPECT_TRUE(has("builtin_pending_v1.tsv", 2, "frame"));
}

TEST(DebugTables, NothingIsWrittenUnlessSwitchedOnWithADirectory)
{
    struct Case {
        bool on;
        bool withDir;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        TempDir tmp;
        Detector detector;
        Options options = DebugOptions(tmp / "tables", "cam");
        options.builtinDebug = c.on;
        if (!c.withDir)
            options.builtinDebugDir.clear();
        detector.SetOptions(options);
        DetectorTestPeer::DebugPendingStats(detector, "frame");
        DetectorTestPeer::DebugWrite(detector, "builtin_objects.tsv", "row");
        EXPECT_FALSE(fs::exists(tmp / "tables"));
        EXPECT_TRUE(fs::is_empty(tmp.Path()));
    }
}

TEST(DebugTables, HeaderOnlyIntoAMissingOrEmptyFileOfAKnownTable)
{
    TempDir tmp;
    Detector detector;
    detector.SetOptions(DebugOptions(tmp.Path(), "cam"));
    const auto write = [&](const char* name, const char* line) { DetectorTestPeer::DebugWrite(detector, name, line); };

    WriteFile(tmp / "builtin_objects.tsv", "");
    write("builtin_objects.tsv", "a");
    EXPECT_EQ(ReadFile(tmp / "builtin_objects.tsv"), kHeaders.at("builtin_objects.tsv") + "\na\n");

    WriteFile(tmp / "builtin_pending_v1.tsv", "old header\n");
    write("builtin_pending_v1.tsv", "b");
    write("builtin_pending_v1.tsv", "c");
    EXPECT_EQ(ReadFile(tmp / "builtin_pending_v1.tsv"), "old header\nb\nc\n");

    write("notes.txt", "d");
    EXPECT_EQ(ReadFile(tmp / "notes.txt"), "d\n");
}

TEST(DebugTables, UnwritableDirectoryLosesRowsSilently)
{
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    Detector detector;
    // A directory under a regular file cannot be created, also for root.
    detector.SetOptions(DebugOptions(tmp / "file/tables", "cam"));
    ov::test::LogCapture log;
    DetectorTestPeer::DebugPendingStats(detector, "frame");
    DetectorTestPeer::DebugWrite(detector, "builtin_objects.tsv", "row");
    EXPECT_TRUE(log.Texts().empty());
    EXPECT_EQ(ReadFile(tmp / "file"), "x");
}

TEST(DebugTables, SourceColumnIsTheLastPathComponentWithoutSecrets)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/video0", "video0"},
        {"", "unknown"},
        {"/data/night/cam3.mp4", "cam3.mp4"},
        {"/dev/", ""},
        {"rtsp://admin:secret@10.0.0.5:554/stream1", "stream1"},
        {"rtsp://admin:secret@10.0.0.5:554", "10.0.0.5:554"},
        {"http://cam.local/video.cgi?user=admin&pwd=secret", "video.cgi"},
    };
    for (const auto& [source, expected] : cases) {
        Detector detector;
        Options options;
        options.sourceName = source;
        detector.SetOptions(options);
        EXPECT_EQ(DetectorTestPeer::DebugSourceName(detector), expected) << source;
    }
}

TEST(DebugTables, RowsCarryTheirFieldsInTheTableFormats)
{
    TempDir tmp;
    Detector detector;
    detector.SetOptions(DebugOptions(tmp.Path(), "/dev/video2"));
    DetectorTestPeer::Scene(detector).time = 1700000000.123456789;

    Detector::MovingRegion region;
    region.rect = Detector::Rect(10, 20, 17, 23);
    region.bmax = 200;
    region.bavg = 90;
    region.bcnt = 12;
    DetectorTestPeer::DebugSegmentation(detector, "too_small", region);
    DetectorTestPeer::DebugNewObject(detector, 7, "created", region, 1, 3);

    Detector::Meteor meteor;
    meteor.eventTime = 12.345678901234567;
    meteor.bbox = Detector::Rect(1, 2, 30, 40);
    meteor.duration = 25;
    meteor.speed = 0.1;
    meteor.length = 1e-20;
    Detector::MotionChainDecision chain;
    chain.fragments = 2;
    chain.points = 14;
    chain.duration = 0.75;
    chain.displacement = 120.5;
    chain.deviation = 0.15f;
    chain.lateralPx = 3;
    chain.turnDeg = 12.5f;
    DetectorTestPeer::DebugDecision(detector, "finish", 7, "reject", "speed", meteor, 4.5, 50, 0.01, 9, -1, nullptr);
    DetectorTestPeer::DebugDecision(detector, "pending_resolve", 8, "reject", "chain_shape_pending", meteor, 4.5, 50,
                                    0.01, 9, 3, &chain);
    DetectorTestPeer::DebugPendingStats(detector, "clear");

    const auto joined = [](const std::vector<std::string>& row) {
        std::string text;
        for (const auto& field : row)
            text += (text.empty() ? "" : "|") + field;
        return text;
    };
    EXPECT_EQ(joined(Rows(tmp.Path(), "builtin_segmentation.tsv").at(0)),
              "video2|1700000000.12346|segmentation|too_small|10|20|17|23|7|3|200|90|12");
    EXPECT_EQ(joined(Rows(tmp.Path(), "builtin_objects.tsv").at(0)),
              "video2|1700000000.12346|new_object|7|created|10|20|17|23|7|3|1|3|32");
    const auto decisions = Rows(tmp.Path(), "builtin_decisions_v2.tsv");
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(joined(decisions[0]),
              "video2|12.3456789012346|finish|7|reject|speed|1|2|30|40|25|0.1|1e-20|4.5|50|0.01|9|-1|0|0|0|0|0|0|0");
    EXPECT_EQ(joined(decisions[1]),
              "video2|12.3456789012346|pending_resolve|8|reject|chain_shape_pending|1|2|30|40|"
              "25|0.1|1e-20|4.5|50|0.01|9|3|2|14|0.75|120.5|0.150000005960464|3|12.5");
    EXPECT_EQ(joined(Rows(tmp.Path(), "builtin_pending_v1.tsv").at(0)), "video2|1700000000.12346|clear|0|0|0|0|0|0|0");
}

}  // namespace
}  // namespace Simd::Motion
