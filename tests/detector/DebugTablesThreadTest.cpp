// Detect threads of two cameras appending to the debug tables of one
// directory at the same time.
#include "DetectorTestPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Simd::Motion {
namespace {

constexpr int kRows = 300;

std::vector<std::string> Lines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ov::test::ReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t Columns(const std::string& line)
{
    return static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
}

// Writes kRows pending rows and kRows decision rows as camera `source`.
void WriteRows(Detector& detector)
{
    Detector::Meteor meteor;
    meteor.eventTime = 100.5;
    meteor.bbox = Detector::Rect(1, 2, 3, 4);
    for (int i = 0; i < kRows; ++i) {
        DetectorTestPeer::Scene(detector).time = i;
        DetectorTestPeer::DebugPendingStats(detector, "frame");
        DetectorTestPeer::DebugDecision(detector, "finish", i, "accept", "accepted", meteor, 1, 2, 0.5, 4, -1, nullptr);
    }
}

TEST(DebugTablesThreads, TwoDetectorsSharingADirectoryLeaveWholeRows)
{
    ov::test::TempDir tmp;
    const auto dir = tmp / "shared";
    Detector a, b;
    for (auto [detector, source] : {std::pair{&a, "/dev/video0"}, std::pair{&b, "/dev/video1"}}) {
        Options options;
        options.builtinDebug = true;
        options.builtinDebugDir = dir.string();
        options.sourceName = source;
        detector->SetOptions(options);
    }
    std::thread first([&] { WriteRows(a); });
    std::thread second([&] { WriteRows(b); });
    first.join();
    second.join();

    for (const auto& [table, columns] :
         {std::pair{"builtin_pending_v1.tsv", 10u}, std::pair{"builtin_decisions_v2.tsv", 25u}}) {
        SCOPED_TRACE(table);
        const auto lines = Lines(dir / table);
        ASSERT_EQ(lines.size(), 1u + 2 * kRows);
        EXPECT_EQ(lines[0].rfind("source\ttime\tstage\t", 0), 0u);
        std::map<std::string, int> perSource;
        for (size_t i = 1; i < lines.size(); ++i) {
            ASSERT_EQ(Columns(lines[i]), columns) << lines[i];
            ++perSource[lines[i].substr(0, lines[i].find('\t'))];
        }
        EXPECT_EQ(perSource, (std::map<std::string, int>{{"video0", kRows}, {"video1", kRows}}));
    }
}

}  // namespace
}  // namespace Simd::Motion
