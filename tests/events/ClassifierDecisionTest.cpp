// Classifier decision rules, the log lines of a judged run, and the
// classifier debug table.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/Config.h"
#include "events/ClassifierDecision.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using Rect = Simd::Rectangle<int64_t>;

// The camera id 3 is relied on further down: the expected log lines say "Cam 3", and the debug
// table tests configure a camera with that id.
MeteorRecord Meteor(Rect bbox, int32_t bx, int32_t by, int32_t ex, int32_t ey)
{
    MeteorRecord m;
    m.camid = 3;
    m.bbox = bbox;
    m.beginX = bx;
    m.beginY = by;
    m.endX = ex;
    m.endY = ey;
    return m;
}

// A 50 x 20 meteor (margin 8) crossing its box diagonally.
MeteorRecord SmallMeteor()
{
    // The right and bottom edges are exclusive, so the last pixel of the box, where the track
    // ends, is (149, 119).
    return Meteor({100, 100, 150, 120}, 100, 100, 149, 119);
}

Output Out(int32_t label, float confidence, Rect box)
{
    return {label, confidence, box};
}

// The track passes through this box: at x = 125 it is at y of about 110, between 105 and 118.
const Rect kOnTrack{110, 105, 140, 118};
// So far from SmallMeteor that a margin of 8 cannot make the boxes meet.
const Rect kFarAway{400, 400, 450, 450};
// Lies near the track but has left equal to right, so only its missing area can make it fail.
const Rect kNoArea{120, 110, 120, 115};

// The expected margins fit a tenth of the longer side, here the width, rounded up and held between
// 8 and 32: 81 gives 8.1 and so 9, 400 gives 40 and so 32. Boxes without area get the minimum of
// 8.
TEST(ClassifierDecision, Margins)
{
    const struct {
        Rect bbox;
        int32_t margin;
    } cases[] = {
        {{0, 0, 50, 20}, 8}, {{0, 0, 150, 60}, 15}, {{0, 0, 400, 10}, 32}, {{0, 0, 85, 3}, 9},
        {{0, 0, 81, 3}, 9},  {{0, 0, 80, 3}, 8},    {{0, 0, 0, 20}, 8},    {{0, 0, 50, -1}, 8},
    };
    for (const auto& c : cases) {
        const MeteorRecord m = Meteor(c.bbox, 0, 0, 0, 0);
        EXPECT_EQ(EvaluateClassifierGeometry({0, 0, 10, 10}, m).margin, c.margin)
            << c.bbox.right << "x" << c.bbox.bottom;
    }
}

// The classifier box is grown by the margin and has to overlap the meteor box; then the track has
// to cross the grown box. With margin 10, a top of 120 grows to 110 and just meets the track's end
// at y = 110, while 121 grows to 111 and misses it. Likewise a left of 209 grows to 199, inside
// the exclusive right edge 200, but 210 grows to 200 and the boxes stay apart.
TEST(ClassifierDecision, Geometry)
{
    // A 100 x 100 meteor (margin 10) whose track runs along the top of its box
    // from (100, 100) to (199, 110).
    const MeteorRecord along = Meteor({100, 100, 200, 200}, 100, 100, 199, 110);
    const struct {
        const char* what;
        MeteorRecord meteor;
        Rect box;
        // ok with checked false means that overlap alone decided, because the track was unusable:
        // begin and end coincide, or the end lies outside the meteor box grown by the margin. For
        // the box 100 to 200 that range ends before 210, so an end at x = 210 is already outside.
        // Not ok with checked false means that the boxes failed before the track was looked at.
        bool ok, checked;
    } cases[] = {
        {"box on the track", along, {150, 100, 190, 130}, true, true},
        {"track just inside the margin", along, {150, 120, 190, 190}, true, true},
        {"track just outside the margin", along, {150, 121, 190, 190}, false, true},
        {"track far from an overlapping box", along, {150, 170, 190, 190}, false, true},
        {"boxes apart beyond the margin", along, {210, 100, 260, 150}, false, false},
        {"boxes apart within the margin", along, {209, 100, 260, 150}, true, true},
        {"classifier box without area", along, {150, 100, 150, 130}, false, false},
        {"inverted classifier box", along, {190, 130, 150, 100}, false, false},
        {"meteor box without area", Meteor({100, 100, 100, 200}, 100, 100, 100, 150), {90, 90, 120, 220}, false, false},
        {"coincident begin and end",
         Meteor({100, 100, 200, 200}, 150, 150, 150, 150),
         {190, 190, 205, 205},
         true,
         false},
        {"end outside the grown box",
         Meteor({100, 100, 200, 200}, 100, 100, 400, 400),
         {190, 190, 205, 205},
         true,
         false},
        {"end on the grown box's exclusive edge",
         Meteor({100, 100, 200, 200}, 100, 100, 210, 150),
         {190, 190, 205, 205},
         true,
         false},
        {"vertical track inside the column",
         Meteor({100, 100, 110, 200}, 105, 100, 105, 199),
         {110, 150, 130, 160},
         true,
         true},
        {"vertical track beside the column",
         Meteor({100, 100, 110, 200}, 100, 100, 100, 199),
         {111, 150, 130, 160},
         false,
         true},
    };
    for (const auto& c : cases) {
        const ClassifierGeometryCheck g = EvaluateClassifierGeometry(c.box, c.meteor);
        EXPECT_EQ(g.ok, c.ok) << c.what;
        EXPECT_EQ(g.trajectoryChecked, c.checked) << c.what;
    }
}

TEST(ClassifierDecision, Selection)
{
    const float t = 0.55f;
    const Rect second{112, 106, 141, 119};
    const struct {
        const char* what;
        std::vector<Output> outputs;
        // mismatch is expected only when nothing was accepted although some label 0 output was
        // above the threshold. A passing 0.7 therefore clears it even beside a failing 0.95.
        bool accepted, mismatch;
        float confidence;
        Rect box;
    } cases[] = {
        {"no outputs", {}, false, false, 0.0f, {0, 0, 0, 0}},
        {"other labels only", {Out(1, 0.99f, kOnTrack), Out(-1, 0.9f, kOnTrack)}, false, false, 0.0f, {0, 0, 0, 0}},
        {"equal to the threshold", {Out(0, 0.55f, kOnTrack)}, false, false, 0.55f, kOnTrack},
        {"just above the threshold", {Out(0, 0.5500001f, kOnTrack)}, true, false, 0.5500001f, kOnTrack},
        {"first of equal passing", {Out(0, 0.8f, kOnTrack), Out(0, 0.8f, second)}, true, false, 0.8f, kOnTrack},
        {"lower passing beats higher failing",
         {Out(0, 0.95f, kFarAway), Out(0, 0.7f, kOnTrack)},
         true,
         false,
         0.7f,
         kOnTrack},
        {"none passing, some above",
         {Out(0, 0.7f, kFarAway), Out(0, 0.9f, kFarAway), Out(0, 0.3f, kOnTrack)},
         false,
         true,
         0.9f,
         kFarAway},
        {"best label 0 below the threshold",
         {Out(0, 0.2f, kOnTrack), Out(0, 0.4f, kFarAway)},
         false,
         false,
         0.4f,
         kFarAway},
        {"box without area reported, not accepted", {Out(0, 0.9f, kNoArea)}, false, true, 0.9f, kNoArea},
        {"other label ignored beside label 0",
         {Out(2, 0.99f, kOnTrack), Out(0, 0.6f, kOnTrack)},
         true,
         false,
         0.6f,
         kOnTrack},
    };
    for (const auto& c : cases) {
        const ClassifierSelection s = SelectClassifierOutput(c.outputs, SmallMeteor(), t);
        EXPECT_EQ(s.accepted, c.accepted) << c.what;
        EXPECT_EQ(s.geometryMismatch, c.mismatch) << c.what;
        EXPECT_EQ(s.confidence, c.confidence) << c.what;
        EXPECT_EQ(s.box, c.box) << c.what;
        // hasBox follows the area of the reported box, not acceptance: the rejected kFarAway has
        // it, while kNoArea and the zero box do not.
        EXPECT_EQ(s.hasBox, c.box.right > c.box.left && c.box.bottom > c.box.top) << c.what;
    }
    // Without a label 0 output no geometry is reported, so the margin stays 0 instead of the
    // minimum 8.
    const ClassifierSelection none = SelectClassifierOutput({Out(1, 0.9f, kOnTrack)}, SmallMeteor(), t);
    EXPECT_FALSE(none.trajectoryChecked);
    EXPECT_EQ(none.margin, 0);
    const ClassifierSelection chosen = SelectClassifierOutput({Out(0, 0.9f, kOnTrack)}, SmallMeteor(), t);
    EXPECT_TRUE(chosen.trajectoryChecked);
    EXPECT_EQ(chosen.margin, 8);
}

TEST(ClassifierDecision, JudgedRunLogsEachLine)
{
    const MeteorRecord m = SmallMeteor();
    {
        test::LogCapture log;
        ClassifyResult r;
        // A failed run is rejected with confidence -1, which keeps it apart from a run that gave a
        // low score.
        EXPECT_EQ(JudgeClassifierRun(false, {}, m, 0.55f, r), kDecisionReject);
        EXPECT_EQ(r.label, 0);
        EXPECT_EQ(r.confidence, -1.0f);
        EXPECT_EQ(log.Texts(spdlog::level::trace), std::vector<std::string>{"Yolo detect failed"});
        EXPECT_EQ(log.Lines().size(), 1u);
    }
    {
        test::LogCapture log;
        ClassifyResult r;
        EXPECT_EQ(JudgeClassifierRun(true, {Out(2, 0.8f, kOnTrack), Out(0, 0.9f, kOnTrack)}, m, 0.55f, r),
                  kDecisionAccept);
        // The result's label is not the model's: an accepted output of class 0 gives label 1, and
        // a rejected run gives 0.
        EXPECT_EQ(r.label, 1);
        EXPECT_EQ(r.confidence, 0.9f);
        EXPECT_EQ(r.box, kOnTrack);
        EXPECT_TRUE(r.hasBox);
        // Each output is logged in its given order, including those with labels the decision
        // ignores.
        EXPECT_EQ(log.Texts(spdlog::level::debug), (std::vector<std::string>{"Cam 3 : 2->0.8", "Cam 3 : 0->0.9"}));
        EXPECT_EQ(log.Texts(spdlog::level::info), std::vector<std::string>{"Cam 3 : classifier meteor confidence 0.9"});
    }
    {
        test::LogCapture log;
        ClassifyResult r;
        EXPECT_EQ(JudgeClassifierRun(true, {Out(0, 0.75f, kFarAway)}, m, 0.55f, r), kDecisionReject);
        EXPECT_EQ(r.label, 0);
        EXPECT_EQ(r.confidence, 0.75f);
        // The boxes do not meet even with the margin, so the track was not examined and the line
        // says "trajectory checked false".
        EXPECT_EQ(log.Texts(spdlog::level::debug),
                  (std::vector<std::string>{
                      "Cam 3 : 0->0.75",
                      "Cam 3 : classifier geometry mismatch at confidence 0.75 (classifier box [400, 400, 450, 450], "
                      "builtin box [100, 100, 150, 120], margin 8, trajectory checked false)"}));
        EXPECT_TRUE(log.Texts(spdlog::level::info).empty());
    }
    {
        // Below the threshold: no mismatch line.
        test::LogCapture log;
        ClassifyResult r;
        EXPECT_EQ(JudgeClassifierRun(true, {Out(0, 0.5f, kOnTrack)}, m, 0.55f, r), kDecisionReject);
        // The single line is the one for the output itself.
        EXPECT_EQ(log.Lines().size(), 1u);
    }
}

// Runs WriteClassifierDebug against a temporary directory and reads the table back. The tests
// switch the source of the settings: cameras in config_, found through ctx_.config, or the debug
// fields of ctx_ itself when config is null or lacks the camera.
class ClassifierDebugTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context only points at config_, so cameras a test sets later are seen by the next
        // write.
        ctx_.config = &config_;
        meteor_ = SmallMeteor();
        meteor_.eventTime = 1754960645.25;
        meteor_.duration = 0.52;
        meteor_.speed = 123.456;
        // Has more digits than the table keeps: fifteen significant digits give 53.8516480713450,
        // written without its last zero.
        meteor_.length = 53.85164807134504;
    }
    std::string Table(const fs::path& dir) const { return test::ReadFile(dir / "builtin_classifier.tsv"); }

    static constexpr const char* kHeader =
        "time\tcam_id\tdecision\tlabel\tconf\tleft\ttop\tright\tbottom\tduration\tspeed\tlength\n";
    test::TempDir tmp_;
    Config config_;
    DetectContext ctx_;
    MeteorRecord meteor_;
};

TEST_F(ClassifierDebugTable, HeaderOnceThenRowsWithFifteenDigits)
{
    // Neither directory exists yet, so the write has to create both levels.
    const fs::path dir = tmp_ / "debug" / "nested";
    CamCfg cam;
    cam.id = 3;
    cam.builtinDebug = true;
    cam.builtinDebugDir = dir.string();
    config_.cameras = {cam};

    ClassifyResult accepted;
    accepted.label = 1;
    // The float nearest 0.55 is slightly above it, and fifteen digits show that as
    // 0.550000011920929.
    accepted.confidence = 0.55f;
    WriteClassifierDebug(ctx_, meteor_, accepted, kDecisionAccept);
    // A default result has label and confidence -1, which is how rows without a classifier verdict
    // appear. The box columns hold the meteor's own box.
    WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionPreviewOnly);
    EXPECT_EQ(Table(dir), std::string(kHeader) +
                              "1754960645.25\t3\taccept\t1\t0.550000011920929\t100\t100\t150\t120\t0.52\t123.456\t"
                              "53.851648071345\n"
                              "1754960645.25\t3\tpreview_only\t-1\t-1\t100\t100\t150\t120\t0.52\t123.456\t"
                              "53.851648071345\n");
}

TEST_F(ClassifierDebugTable, EmptyFileGetsTheHeader)
{
    const fs::path dir = tmp_ / "debug";
    // An existing file of no length must still get the header, so the file's presence alone cannot
    // decide that.
    test::WriteFile(dir / "builtin_classifier.tsv", "");
    ctx_.config = nullptr;
    ctx_.builtinDebug = true;
    ctx_.builtinDebugDir = dir.string();
    WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionUnavailable);
    // rfind with position 0 can match only at the start, so this asks whether the table begins
    // with the header.
    EXPECT_EQ(Table(dir).rfind(kHeader, 0), 0u);
    EXPECT_NE(Table(dir).find("\tclassifier_unavailable\t-1\t-1\t"), std::string::npos);
}

TEST_F(ClassifierDebugTable, CameraFlagRulesOverTheContextFallback)
{
    const fs::path camDir = tmp_ / "cam", ctxDir = tmp_ / "ctx";
    ctx_.builtinDebug = true;
    ctx_.builtinDebugDir = ctxDir.string();
    CamCfg cam;
    cam.id = 3;
    cam.builtinDebug = false;
    cam.builtinDebugDir = camDir.string();
    CamCfg other;
    other.id = 9;
    // The matching camera stands second, so a lookup by position instead of id would pick the
    // wrong one.
    config_.cameras = {other, cam};

    // A configured camera without its flag writes nothing, fallback or not.
    WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionReject);
    EXPECT_FALSE(fs::exists(camDir));
    EXPECT_FALSE(fs::exists(ctxDir));
    // Its flag without a directory writes nothing either.
    config_.cameras[1].builtinDebug = true;
    config_.cameras[1].builtinDebugDir.clear();
    WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionReject);
    EXPECT_FALSE(fs::exists(ctxDir));
    // An unconfigured camera takes the context's fallback.
    meteor_.camid = 4;
    WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionReject);
    EXPECT_NE(Table(ctxDir).find("\t4\treject\t"), std::string::npos);
    // The first camera with the id decides.
    CamCfg dup;
    dup.id = 4;
    // The entry for id 4 without the flag goes in ahead of one with the flag and camDir set. Had
    // the later one been used, camDir would exist at the end.
    config_.cameras.push_back(dup);
    config_.cameras.push_back(cam);
    config_.cameras.back().id = 4;
    config_.cameras.back().builtinDebug = true;
    // The table already holds the fallback row for camera 4, so an unchanged text shows that
    // neither a row nor a second header was added.
    const std::string before = Table(ctxDir);
    WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionReject);
    EXPECT_EQ(Table(ctxDir), before);
    EXPECT_FALSE(fs::exists(camDir));
}

TEST_F(ClassifierDebugTable, ErrorsAreSwallowed)
{
    // A regular file where a parent directory is needed makes creating the debug directory fail.
    const fs::path blocker = tmp_ / "file";
    test::WriteFile(blocker, "x");
    ctx_.config = nullptr;
    ctx_.builtinDebug = true;
    ctx_.builtinDebugDir = (blocker / "debug").string();
    EXPECT_NO_THROW(WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionReject));
    // A directory in place of the table file cannot be opened for appending.
    const fs::path dir = tmp_ / "d";
    fs::create_directories(dir / "builtin_classifier.tsv");
    ctx_.builtinDebugDir = dir.string();
    EXPECT_NO_THROW(WriteClassifierDebug(ctx_, meteor_, ClassifyResult{}, kDecisionReject));
    // The failed write must also leave what stood at the path in place.
    EXPECT_TRUE(fs::is_directory(dir / "builtin_classifier.tsv"));
}

}  // namespace
}  // namespace ov
