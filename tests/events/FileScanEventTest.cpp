// A recorded clip to a saved event: a synthetic-sky mp4 with one scripted
// meteor is scanned through the scanning test camera plug-in with the
// built-in detector, and the meteor queue is drained into a real database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "camera/CamPlugin.h"
#include "config/Config.h"
#include "database/DataBase.h"
#include "events/Classifier.h"
#include "events/Detect.h"
#include "events/VideoExporter.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStartTime = 1723500800;  // 2024-08-12 22:13:20 UTC
constexpr int kCamera = 5;

// Distance of (x, y) from the segment a-b, and where its foot falls along
// it (0 at a, 1 at b).
struct OnSegment {
    double distance;
    double along;
};
// Projects the point onto the line through a and b. The parameter t is left unclamped, so a point
// past either end gives a value below 0 or above 1, which the range checks on `along` rely on.
// With a = (0, 0), b = (10, 0) and the point (5, 3), t is 50 / 100 = 0.5, the foot is (5, 0) and
// the distance is 3. The two ends must differ, or the division is by zero.
OnSegment Locate(double x, double y, test::SkyPoint a, test::SkyPoint b)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double t = ((x - a.x) * dx + (y - a.y) * dy) / (dx * dx + dy * dy);
    const double px = a.x + t * dx, py = a.y + t * dy;
    return {std::hypot(x - px, y - py), t};
}

// The clip and the loaded plug-ins are made once and shared by the suite, while database, output
// directory, config and context are new for each test. gtest destroys a test's fixture object
// before the suite teardown runs, so exporter_ and classifier_ are gone before the manager that
// supplied their backends is deleted.
class FileScanEvent : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        dir_ = new test::TempDir();
        test::SkyOptions options;
        options.width = 640;
        options.height = 480;
        options.fps = 25;
        options.starCount = 30;
        test::SyntheticSky sky(options);
        test::MeteorScript script;
        script.start = {150, 150};
        script.direction = {1, 0.5};
        script.speed = 500;
        script.duration = 0.6;
        // The streak lasts from 0.4 s to 1.0 s. The 50 frames written below make 2 s at 25 fps, so
        // a second of plain sky follows the meteor.
        script.startTime = 0.4;
        script.brightness = 220;
        const auto& mover = sky.MoverAt(sky.AddMeteor(script));
        // The true end points are copied out here because sky, which owns the mover, is destroyed
        // when this function returns.
        begin_ = mover.BeginPoint();
        end_ = mover.EndPoint();
        test::WriteSkyVideo(sky, *dir_ / "meteor.mp4", 50);

        manager_ = new PluginManager();
        manager_->LoadDir(OV_TEST_SCAN_CAMERA_PLUGIN_DIR);
        manager_->LoadDir(OV_TEST_CLS_PLUGIN_DIR);
        manager_->LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
    }
    static void TearDownTestSuite()
    {
        delete manager_;
        manager_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, and with it ScanAndDrain, which
        // dereferences this pointer.
        ASSERT_NE(manager_->cameras.Get("TESTSCAN"), nullptr);
        out_ = std::make_unique<test::TempDir>();
        db_ = std::make_unique<DataBase>((*out_ / "events.db").string());
        exporter_.SetBackend(*manager_->videoExporters.Get("OPENCV"));
        ASSERT_TRUE(exporter_.Configure("{}"));
        config_.data = (*out_ / "events").string();
        config_.detConf = -1.0f;
        ctx_.db = db_.get();
        ctx_.videoExporter = &exporter_;
        // The context keeps the address of config_, so a test can still change detConf after
        // SetUp, as long as it does so before ScanAndDrain.
        ctx_.config = &config_;
    }

    // Scans the clip into the queue and drains it, as file-scan mode does.
    void ScanAndDrain()
    {
        CamCfg cam;
        cam.id = kCamera;
        cam.name = "clip";
        cam.fps = 25;
        cam.device = (*dir_ / "meteor.mp4").string();
        MeteorQueue queue;
        {
            // The inner block destroys the camera before the queue is drained. The queue is
            // declared outside it because the camera is given its address.
            CamPlugin camera(cam, &queue, StationCfg(), *manager_->cameras.Get("TESTSCAN"), &manager_->detectors);
            camera.Detect(true, {}, nullptr, &kStartTime);
        }
        int32_t lastId = 0;
        DrainMeteorQueue(queue, ctx_, lastId);
    }

    // The one saved event: its row, image and sidecar, begin and end on the
    // scripted path.
    MeteorRecord ExpectOneEventOnThePath()
    {
        const auto rows = db_->Storage().GetAll<MeteorRecord>();
        EXPECT_EQ(rows.size(), 1u);
        // EXPECT_EQ does not leave the function, and the ASSERT macros cannot be used in one that
        // returns a value, so this check keeps rows[0] from being read when nothing was saved.
        if (rows.size() != 1)
            return {};
        const MeteorRecord& row = rows[0];
        EXPECT_EQ(row.camid, kCamera);
        EXPECT_TRUE(fs::is_regular_file(row.picture)) << row.picture;
        // The sidecar shares the picture's name up to its four-character suffix: "a.jpg" goes with
        // "a.json".
        EXPECT_TRUE(fs::is_regular_file(row.picture.substr(0, row.picture.size() - 4) + ".json"));
        // The bounds are the scripted 0.4 s and 1.0 s with 0.1 s of slack on either side.
        EXPECT_GT(row.eventTime, kStartTime + 0.3);
        EXPECT_LT(row.eventTime, kStartTime + 1.1);
        for (const auto& [x, y, what] : {std::tuple{row.beginX, row.beginY, "begin"}, {row.endX, row.endY, "end"}}) {
            const OnSegment at = Locate(x, y, begin_, end_);
            EXPECT_LT(at.distance, 3.0) << what << " (" << x << ", " << y << ")";
            // Each end may overshoot the scripted path by 2 % of its length.
            EXPECT_GT(at.along, -0.02) << what;
            EXPECT_LT(at.along, 1.02) << what;
        }
        // The checks above would also pass with begin and end swapped; this one pins the direction
        // of flight.
        EXPECT_LT(Locate(row.beginX, row.beginY, begin_, end_).along, Locate(row.endX, row.endY, begin_, end_).along);
        return row;
    }

    static test::TempDir* dir_;
    static PluginManager* manager_;
    static test::SkyPoint begin_, end_;
    test::LogCapture quiet_;
    std::unique_ptr<test::TempDir> out_;
    // Declared after out_, so the database is destroyed before the directory object its file lives
    // under.
    std::unique_ptr<DataBase> db_;
    VideoExporter exporter_;
    Classifier classifier_;
    Config config_;
    DetectContext ctx_;
};
test::TempDir* FileScanEvent::dir_ = nullptr;
PluginManager* FileScanEvent::manager_ = nullptr;
test::SkyPoint FileScanEvent::begin_;
test::SkyPoint FileScanEvent::end_;

TEST_F(FileScanEvent, OneScriptedMeteorGivesOneSavedEvent)
{
    ScanAndDrain();
    const MeteorRecord row = ExpectOneEventOnThePath();
    const auto extras = db_->Storage().GetAll<MeteorExtra>();
    ASSERT_EQ(extras.size(), 1u);
    // No classifier was put in the context, and the label is then stored as -1.
    EXPECT_EQ(extras[0].yolo_label, -1);
}

TEST_F(FileScanEvent, ConfirmingClassifierKeepsTheEvent)
{
    classifier_.SetBackend(*manager_->classifiers.Get("SCRIPTED"));
    ASSERT_TRUE(classifier_.LoadModel("/m/meteor.onnx", R"({"boxes":[[0,0.9,0,0,128,128]]})"));
    ctx_.classifier = &classifier_;
    // The scripted box scores 0.9, above this threshold, so the event is kept and the score
    // reappears in yolo_conf.
    config_.detConf = 0.55f;
    ScanAndDrain();
    ExpectOneEventOnThePath();
    const auto extras = db_->Storage().GetAll<MeteorExtra>();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras[0].yolo_label, 1);
    EXPECT_FLOAT_EQ(extras[0].yolo_conf, 0.9f);
}

}  // namespace
}  // namespace ov
