// Draining the meteor queue: a real database file, the test classifier and
// video-exporter plug-ins, a real mask store and a double of the
// recalibration service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/Config.h"
#include "database/DataBase.h"
#include "events/Classifier.h"
#include "events/Detect.h"
#include "events/RecalibrationDouble.h"
#include "events/VideoExporter.h"
#include "frames/CameraMaskSnapshotStore.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Simd::Motion::ovFrame;
using Simd::Motion::ovFramePtr;
using MeteorPtr = Simd::Motion::DetectorRecords::MeteorPtr;

constexpr double kEventTime = 1723500845.042;  // 2024-08-12 22:14:05.042 UTC
constexpr size_t kWidth = 96;
constexpr size_t kHeight = 64;
constexpr int32_t kCamera = 3;

// Pixel (x, y, channel) of frame `seed`: each frame is brightest somewhere
// else, so the maximum differs from every single frame.
uint8_t Level(size_t x, size_t y, size_t c, int seed)
{
    return static_cast<uint8_t>((x * 5 + y * 3 + c * 40 + static_cast<size_t>(seed) * 70) % 180 + 20);
}

ovFramePtr Frame(int seed, bool color)
{
    auto frame = std::make_shared<ovFrame>(kWidth, kHeight, EventImage::Gray8);
    for (size_t y = 0; y < kHeight; ++y)
        for (size_t x = 0; x < kWidth; ++x)
            frame->gray.data[y * frame->gray.stride + x] = Level(x, y, 0, seed);
    if (color) {
        frame->color = std::make_shared<EventImage>(kWidth, kHeight, EventImage::Bgr24);
        for (size_t y = 0; y < kHeight; ++y)
            for (size_t x = 0; x < kWidth; ++x)
                for (size_t c = 0; c < 3; ++c)
                    frame->color->data[y * frame->color->stride + 3 * x + c] = Level(x, y, c, seed);
    }
    frame->time = kEventTime + 0.04 * seed;
    return frame;
}

// The gray per-pixel maximum of `count` frames as the stack must hold it.
EventImage ExpectedStack(int count, bool color)
{
    EventImage max(kWidth, kHeight, color ? EventImage::Bgr24 : EventImage::Gray8);
    const size_t channels = color ? 3 : 1;
    for (size_t y = 0; y < kHeight; ++y)
        for (size_t x = 0; x < kWidth; ++x)
            for (size_t c = 0; c < channels; ++c) {
                uint8_t m = 0;
                for (int i = 0; i < count; ++i)
                    m = std::max(m, Level(x, y, c, i));
                max.data[y * max.stride + x * channels + c] = m;
            }
    if (!color)
        return max;
    EventImage gray(kWidth, kHeight, EventImage::Gray8);
    SimdBgrToGray(max.data, max.stride, kWidth, kHeight, gray.data, gray.stride);
    return gray;
}

bool SamePixels(const EventImage& a, const EventImage& b)
{
    if (a.width != b.width || a.height != b.height || a.format != b.format || a.data == nullptr)
        return false;
    for (size_t y = 0; y < a.height; ++y)
        for (size_t x = 0; x < a.RowBytes(); ++x)
            if (a.data[y * a.stride + x] != b.data[y * b.stride + x]) {
                ADD_FAILURE() << "first difference at (" << x << ", " << y << "): " << int(a.data[y * a.stride + x])
                              << " vs " << int(b.data[y * b.stride + x]);
                return false;
            }
    return true;
}

// Runs SQL on the database file through a second connection.
void Sql(const fs::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Every regular file under `dir`, recursively.
std::vector<fs::path> FilesUnder(const fs::path& dir)
{
    std::vector<fs::path> files;
    if (!fs::exists(dir))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    return files;
}

class DetectPipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        manager_ = new PluginManager();
        manager_->LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
        manager_->LoadDir(OV_TEST_CLS_PLUGIN_DIR);
    }
    static void TearDownTestSuite()
    {
        delete manager_;
        manager_ = nullptr;
    }

    void SetUp() override
    {
        dbFile_ = dir_ / "events.db";
        db_ = std::make_unique<DataBase>(dbFile_.string());
        exporter_.SetBackend(*manager_->videoExporters.Get("OPENCV"));
        ASSERT_TRUE(exporter_.Configure("{}"));
        config_.data = (dir_ / "out").string();
        config_.detConf = -1.0f;
        CamCfg cam;
        cam.id = kCamera;
        cam.builtinDebug = true;
        cam.builtinDebugDir = (dir_ / "debug").string();
        config_.cameras = {cam};
        ctx_.db = db_.get();
        ctx_.videoExporter = &exporter_;
        ctx_.config = &config_;
        ctx_.recalibration = &service_;
        ctx_.maskStore = &masks_;
        ctx_.dbMutex = &dbMutex_;
        ctx_.savedMeteors = &saved_;
        ctx_.savedMeteorsMutex = &savedMutex_;
    }

    // A meteor of `frames` frames crossing the middle of the picture.
    static MeteorPtr Meteor(int frames, bool color = false)
    {
        auto meteor = std::make_shared<MeteorRecord>();
        meteor->camid = kCamera;
        meteor->eventTime = kEventTime;
        meteor->duration = 0.04 * frames;
        meteor->fps = 25.0f;
        meteor->bbox = {30, 20, 60, 40};
        for (int i = 0; i < frames; ++i) {
            meteor->frames.push_back(Frame(i, color));
            Simd::Motion::DetectorRecords::MeteorRegion region;
            region.index = i;
            region.point = {30 + 10 * i, 20 + 6 * i};
            meteor->track.push_back(region);
        }
        meteor->beginX = 30;
        meteor->beginY = 20;
        meteor->endX = 30 + 10 * (frames - 1);
        meteor->endY = 20 + 6 * (frames - 1);
        meteor->thumbnail = {1, 2, 3};
        return meteor;
    }

    void Drain(std::initializer_list<MeteorPtr> meteors)
    {
        for (const auto& meteor : meteors)
            queue_.enqueue(meteor);
        DrainMeteorQueue(queue_, ctx_, lastId_);
    }

    void LoadClassifier(const std::string& script)
    {
        classifier_.SetBackend(*manager_->classifiers.Get("SCRIPTED"));
        ASSERT_TRUE(classifier_.LoadModel("/m/meteor.onnx", script));
        ctx_.classifier = &classifier_;
        config_.detConf = 0.55f;
    }

    void PublishMask(size_t width, size_t height)
    {
        EventImage mask(width, height, EventImage::Gray8);
        for (size_t y = 0; y < height; ++y)
            std::fill_n(mask.data + y * mask.stride, width, uint8_t(y < height / 2 ? 255 : 0));
        ASSERT_TRUE(masks_.PublishValid(kCamera, mask, width));
    }

    std::vector<MeteorRecord> Rows() { return db_->Storage().GetAll<MeteorRecord>(); }
    std::vector<MeteorExtra> Extras() { return db_->Storage().GetAll<MeteorExtra>(); }
    std::string DebugTable() const
    {
        std::ifstream in(dir_ / "debug" / "builtin_classifier.tsv");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static PluginManager* manager_;
    test::TempDir dir_;
    fs::path dbFile_;
    std::unique_ptr<DataBase> db_;
    VideoExporter exporter_;
    Classifier classifier_;
    Config config_;
    test::RecalibrationDouble service_;
    CameraMaskSnapshotStore masks_;
    std::mutex dbMutex_, savedMutex_;
    std::vector<MeteorPtr> saved_;
    DetectContext ctx_;
    MeteorQueue queue_;
    int32_t lastId_ = 0;
};
PluginManager* DetectPipeline::manager_ = nullptr;

TEST_F(DetectPipeline, EmptyQueueWritesNothingAndASaveTakesTheIdAfterTheDatabasesLargest)
{
    Drain({});
    EXPECT_EQ(lastId_, 0);
    Sql(dbFile_, "INSERT INTO meteor (id, camid) VALUES (41, 3)");
    Sql(dbFile_, "INSERT INTO meteor (id, camid) VALUES (90, 3)");
    // The counter is not read from the database: the save takes its id
    // there, inside the transaction that stores the rows.
    Drain({});
    EXPECT_EQ(lastId_, 0);
    EXPECT_FALSE(fs::exists(dir_ / "out"));  // the empty calls wrote nothing
    Drain({Meteor(3)});
    ASSERT_EQ(Rows().size(), 3u);
    EXPECT_EQ(Rows().back().id, 91);
    EXPECT_EQ(lastId_, 0) << "the counter serves saves without a database only";
}

TEST_F(DetectPipeline, FramesWithoutPixelsLeaveNothing)
{
    auto meteor = Meteor(0);
    meteor->frames = {nullptr, std::make_shared<ovFrame>()};
    auto frameless = Meteor(0);
    test::LogCapture log;
    Drain({meteor, frameless, nullptr});
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(FilesUnder(dir_.Path() / "out").empty());
    EXPECT_TRUE(DebugTable().empty());
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(service_.reserveCalls.empty());
    EXPECT_TRUE(saved_.empty());
}

TEST_F(DetectPipeline, StackIsTheGrayOfThePerChannelMaximum)
{
    for (const bool color : {false, true}) {
        service_.submitted.clear();
        Drain({Meteor(4, color)});
        ASSERT_EQ(service_.submitted.size(), 1u) << color;
        const EventImage& stack = service_.submitted[0].stack_image;
        const EventImage expected = ExpectedStack(4, color);
        EXPECT_TRUE(SamePixels(stack, expected)) << (color ? "colour" : "gray");
    }
}

TEST_F(DetectPipeline, PreviewOnlyWithoutClassifierSavesWith128PixelCrops)
{
    Drain({Meteor(3)});
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string base = rows[0].picture.substr(0, rows[0].picture.size() - 4);
    EXPECT_TRUE(fs::is_regular_file(rows[0].picture));
    EXPECT_TRUE(fs::is_regular_file(base + ".json"));
    EXPECT_TRUE(fs::is_regular_file(base + ".roi.png"));
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatNone;
    uint8_t* net = SimdImageLoadFromFile((base + ".net.png").c_str(), &stride, &width, &height, &format);
    ASSERT_NE(net, nullptr);
    SimdFree(net);
    EXPECT_EQ(width, 128u);
    EXPECT_EQ(height, 128u);
    const auto extras = Extras();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras[0].yolo_label, -1);
    EXPECT_FLOAT_EQ(extras[0].yolo_conf, -1.0f);
    EXPECT_NE(DebugTable().find("\tpreview_only\t-1\t-1\t"), std::string::npos);
}

TEST_F(DetectPipeline, RejectionLeavesOnlyTheDebugRow)
{
    for (const char* script : {R"({"boxes":[]})", R"({"fail_detect":true})"}) {
        LoadClassifier(script);
        Drain({Meteor(3)});
        EXPECT_TRUE(Rows().empty()) << script;
        EXPECT_TRUE(FilesUnder(dir_.Path() / "out").empty()) << script;
        EXPECT_TRUE(service_.reserveCalls.empty()) << script;
        EXPECT_TRUE(saved_.empty()) << script;
    }
    const std::string table = DebugTable();
    size_t rejects = 0;
    for (size_t at = table.find("\treject\t"); at != std::string::npos; at = table.find("\treject\t", at + 1))
        ++rejects;
    EXPECT_EQ(rejects, 2u);
}

TEST_F(DetectPipeline, ConfirmedMeteorIsSavedAccepted)
{
    LoadClassifier(R"({"boxes":[[0,0.9,0,0,128,128]]})");
    Drain({Meteor(3)});
    ASSERT_EQ(Rows().size(), 1u);
    ASSERT_EQ(Extras().size(), 1u);
    EXPECT_EQ(Extras()[0].yolo_label, 1);
    EXPECT_NE(DebugTable().find("\taccept\t1\t"), std::string::npos);
}

TEST_F(DetectPipeline, OperatingSystemErrorMakingTheDirectoryIsAFailedSave)
{
    test::WriteFile(dir_ / "blocker", "a file where a directory must go");
    config_.data = (dir_ / "blocker" / "out").string();
    test::LogCapture log;
    Drain({Meteor(3), Meteor(2)});
    const auto errors = log.Texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& text : errors)
        EXPECT_EQ(text.rfind("Fail to save meteor: ", 0), 0u) << text;
    EXPECT_FALSE(log.ContainsFragment("Fail to create dir"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(service_.reserveCalls.empty());
}

TEST_F(DetectPipeline, FileScanModeSavesWithoutReserving)
{
    ctx_.recalibration = nullptr;
    ctx_.dbMutex = nullptr;
    ctx_.savedMeteorsMutex = nullptr;
    Drain({Meteor(3), Meteor(2)});
    EXPECT_EQ(Rows().size(), 2u);
    EXPECT_EQ(saved_.size(), 2u);
    EXPECT_TRUE(service_.reserveCalls.empty());
    EXPECT_EQ(Rows().back().id, 2);
}

TEST_F(DetectPipeline, TaskCarriesTheEventAndMaskOfTheCompositeSize)
{
    PublishMask(kWidth, kHeight);
    Drain({Meteor(3)});
    ASSERT_EQ(service_.submitted.size(), 1u);
    const EventRecalibrationTask& task = service_.submitted[0];
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(task.camera_id, kCamera);
    EXPECT_EQ(task.event_id, rows[0].id);
    EXPECT_EQ(task.event_time, kEventTime);
    EXPECT_EQ(task.image_path, rows[0].picture);
    EXPECT_EQ(task.base_calibration_id, -1);
    ASSERT_NE(task.mask_image.data, nullptr);
    EXPECT_EQ(task.mask_image.data[0], 255);
    EXPECT_EQ(task.mask_image.data[(kHeight - 1) * task.mask_image.stride], 0);
    EXPECT_EQ(task.geometry.bounding_box, (Simd::Rectangle<int64_t>{30, 20, 60, 40}));
    EXPECT_EQ(task.geometry.track_points, (std::vector<Simd::Point<int64_t>>{{30, 20}, {40, 26}, {50, 32}}));
    EXPECT_TRUE(service_.state->returned.empty());
}

TEST_F(DetectPipeline, MaskOfAnotherSizeSavesTheEventAndReturnsTheSlot)
{
    PublishMask(kWidth / 2, kHeight / 2);
    Drain({Meteor(3)});
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(service_.submitted.empty());
    EXPECT_EQ(service_.state->returned, std::vector<int32_t>{kCamera});
}

TEST_F(DetectPipeline, WithoutMaskTheTaskGoesWithoutOne)
{
    Drain({Meteor(3)});
    ASSERT_EQ(service_.submitted.size(), 1u);
    EXPECT_EQ(service_.submitted[0].mask_image.data, nullptr);
    EXPECT_NE(service_.submitted[0].stack_image.data, nullptr);
}

TEST_F(DetectPipeline, RefusedReservationStillSaves)
{
    service_.grant = false;
    Drain({Meteor(3)});
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(service_.reserveCalls, std::vector<int32_t>{kCamera});
    EXPECT_TRUE(service_.submitted.empty());
}

TEST_F(DetectPipeline, RefusedSubmitLogsOneWarning)
{
    service_.accept = false;
    test::LogCapture log;
    Drain({Meteor(3)});
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> refusals;
    for (const auto& text : log.Texts(spdlog::level::warn))
        if (text.rfind("Event recalibration", 0) == 0)
            refusals.push_back(text);
    EXPECT_EQ(refusals, std::vector<std::string>{"Event recalibration submit failed for event_id=" +
                                                 std::to_string(rows[0].id) + " camera_id=3"});
    EXPECT_TRUE(fs::is_regular_file(rows[0].picture));
    EXPECT_EQ(service_.state->returned, std::vector<int32_t>{kCamera});
}

TEST_F(DetectPipeline, BulkDataIsReleasedAfterTheSave)
{
    auto meteor = Meteor(3);
    const std::weak_ptr<ovFrame> frame = meteor->frames[0];
    Drain({meteor});
    meteor.reset();
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_TRUE(saved_[0]->frames.empty());
    EXPECT_TRUE(saved_[0]->track.empty());
    EXPECT_TRUE(saved_[0]->thumbnail.empty());
    EXPECT_TRUE(frame.expired());
    EXPECT_EQ(saved_[0]->id, 1);  // the row fields stay
    EXPECT_EQ(saved_[0]->camid, kCamera);
}

// A service whose Submit throws before it takes the reservation.
class ThrowingSubmit : public test::RecalibrationDouble {
public:
    bool Submit(QueueReservation&&, EventRecalibrationTask&&) override { throw std::runtime_error("queue broke"); }
};

TEST_F(DetectPipeline, ThrowingStepLeavesTheNextMeteorHandled)
{
    ThrowingSubmit throwing;
    ctx_.recalibration = &throwing;
    test::LogCapture log;
    Drain({Meteor(3), Meteor(2)});
    EXPECT_EQ(log.Texts(spdlog::level::err),
              (std::vector<std::string>{"Fail to save meteor: queue broke", "Fail to save meteor: queue broke"}));
    EXPECT_EQ(Rows().size(), 2u);  // what was written stays
    EXPECT_EQ(throwing.state->returned, (std::vector<int32_t>{kCamera, kCamera}));
    EXPECT_TRUE(saved_.empty());
}

// Bytes of every file under `dir`, by path.
std::map<fs::path, std::string> Contents(const fs::path& dir)
{
    std::map<fs::path, std::string> contents;
    for (const fs::path& file : FilesUnder(dir))
        contents[file] = test::ReadFile(file);
    return contents;
}

// Another process holds the database through the saves: nothing is written
// under an id the database did not give, no stored event's file changes,
// and the meteors count as failed. A station started afresh (its counter at
// 0) takes its ids after the stored ones once the database is free.
TEST_F(DetectPipeline, BusyDatabaseSavesNothingAndTouchesNoStoredEvent)
{
    Drain({Meteor(3), Meteor(2)});
    ASSERT_EQ(Rows().size(), 2u);
    const auto stored = Contents(dir_ / "out");
    ASSERT_FALSE(stored.empty());

    db_->Storage().Conn().SetBusyTimeout(200);
    lastId_ = 0;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dbFile_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    test::LogCapture log;
    for (const auto& meteor : {Meteor(3), Meteor(4)})
        queue_.enqueue(meteor);
    const DrainTotals totals = DrainMeteorQueue(queue_, ctx_, lastId_);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ(totals.taken, 2u);
    EXPECT_EQ(totals.saved, 0u);
    EXPECT_EQ(totals.failed, 2u);
    EXPECT_TRUE(Contents(dir_ / "out") == stored) << "a stored event's file changed, or a file was added";
    EXPECT_FALSE(log.Contains("Meteor Save !!"));
    size_t notSaved = 0;
    for (const auto& text : log.Texts(spdlog::level::err))
        notSaved += text.find("Meteor not saved") != std::string::npos ? 1 : 0;
    EXPECT_EQ(notSaved, 2u) << testing::PrintToString(log.Texts(spdlog::level::err));

    Drain({Meteor(3)});
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.back().id, 3);
    for (const auto& [file, bytes] : stored)
        EXPECT_TRUE(test::ReadFile(file) == bytes) << file;
}

}  // namespace
}  // namespace ov
