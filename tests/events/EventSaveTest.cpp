/*
 * Runs ov::SaveMeteorEvent and the start-up sweep ov::RecoverInterruptedSaves for real, on an
 * SQLite file, a temporary folder and a scripted clip exporter, and checks which files and rows
 * remain. The fixture fills one meteor event with frames, a composite and crops; Save passes them
 * on, and ExpectConsistent then compares the event folder with the database in both directions.
 * Faults come from SQL triggers, exporter settings, a file-size limit, files in the way and
 * hand-made leftovers of a killed save. Table tests run SetUp again for each case, so a case has
 * to close the database and empty the folder before the next one starts. The step observer, the
 * rename switch, the file-size limit and the announcement counter belong to the whole process, so
 * a test that sets one has to put it back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/Config.h"
#include "database/DataBase.h"
#include "events/EventSave.h"
#include "base/AtomicFile.h"
#include "base/ProcessOwner.h"
#include "base/StepObserver.h"
#include "events/SaveSweep.h"
#include "events/TextOverlay.h"
#include "events/VideoExporter.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ov::EventImage;
using Rect = Simd::Rectangle<int64_t>;

// File names carry whole seconds (221405), while watermarks and log lines show the .042 as well,
// so the fraction tells the two forms apart.
constexpr double kEventTime = 1723500845.042;  // 2024-08-12 22:14:05.042 UTC
// The composite and the frames share this size and the crops have others (40 x 30, 32 x 32), so
// the size of a decoded PNG tells which image was written.
constexpr size_t kWidth = 96;
constexpr size_t kHeight = 64;

// Makes a repeatable image whose bytes stay in 0..199. Byte x=10, y=5 with seed 2 is 70 + 65 + 62
// = 197, and its right neighbour wraps from 204 to 4. Seeds less than 200 apart differ in every
// byte, because 31 and 200 share no factor.
EventImage Pattern(size_t width, size_t height, EventImage::Format format, int seed)
{
    EventImage image(width, height, format);
    for (size_t y = 0; y < height; ++y) {
        // x counts bytes, not pixels, so the three channels of a Bgr24 pixel get different values.
        for (size_t x = 0; x < image.RowBytes(); ++x) {
            image.Row(y)[x] = static_cast<uint8_t>((x * 7 + y * 13 + static_cast<size_t>(seed) * 31) % 200);
        }
    }
    return image;
}

// Sets or clears the immutable flag of `path`, which stops even root from
// changing the entries of a folder; false where the file system or the
// process's rights do not allow it.
bool SetImmutable(const std::string& path, bool on)
{
    // A folder cannot be opened for writing, and the flag calls need no more than a read
    // descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // The current flags are read first so that the file's other flags survive the change.
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // After a failed read, flags holds no real state, so the short circuit keeps it from being
    // written back.
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
}

// Decoded size of a PNG, or (0, 0).
std::pair<size_t, size_t> PngSize(const std::string& bytes)
{
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatNone;
    uint8_t* pixels = SimdImageLoadFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &stride,
                                              &width, &height, &format);
    SimdFree(pixels);
    // A null result means the bytes did not decode. Callers compare against real sizes, so (0, 0)
    // fails their check without a separate error path.
    return pixels != nullptr ? std::pair{width, height} : std::pair<size_t, size_t>{0, 0};
}

// Runs SQL on the database file through a second connection.
void Sql(const fs::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    // ASSERT leaves only this helper when the file cannot be opened; the calling test goes on with
    // the failure recorded.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // One call may hold several statements separated by semicolons. Triggers made here are stored
    // in the database file, so they also act on the connection the save uses.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message is allocated by SQLite and has to go back through its own free, which accepts
    // null when there was no error.
    sqlite3_free(error);
    sqlite3_close(db);
}

// The clip file of the test exporter: its request line, frame times and
// frame pixels (rows packed).
struct Clip {
    // The first line of the file as JSON; its width, height and color give the size of each frame
    // record that follows.
    json request;
    std::vector<double> times;
    std::vector<std::vector<char>> frames;
};

// Reads one JSON line, then records of a raw double and the packed pixels until the file ends. A
// 96 x 64 gray frame takes 8 + 6144 bytes, a colour one 8 + 18432.
Clip ReadClip(const fs::path& file)
{
    Clip clip;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::getline(in, line);
    // A missing or empty clip gives an empty line, on which parse throws, so the test fails here
    // and does not go on with an empty clip.
    clip.request = json::parse(line);
    const size_t frameBytes = clip.request["width"].get<size_t>() * clip.request["height"].get<size_t>() *
                              (clip.request["color"].get<int>() ? 3 : 1);
    double time = 0;
    std::vector<char> pixels(frameBytes);
    // Both reads have to succeed, so a record cut off at the end of the file is not counted as a
    // frame.
    while (in.read(reinterpret_cast<char*>(&time), sizeof time) && in.read(pixels.data(), frameBytes)) {
        clip.times.push_back(time);
        clip.frames.push_back(pixels);
    }
    return clip;
}

// The rows of an image packed one after the other.
std::vector<char> Packed(const EventImage& image)
{
    std::vector<char> bytes;
    // Rows are copied one by one because the stride may be longer than the pixels of a row; the
    // clip file has no such padding, so the two can be compared byte for byte.
    for (size_t y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const char*>(image.Row(y));
        bytes.insert(bytes.end(), row, row + image.RowBytes());
    }
    return bytes;
}

class EventSave : public ::testing::Test {
public:  // the failure tables reach the fixture from their lambdas and helpers
    // The time zone is fixed before the first save, because file names and watermarks are expected
    // to show 22:14:05 whatever zone the machine runs in.
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The plugins are loaded once for the suite, and each SetUp takes the exporter backend
        // from here.
        manager = new ov::PluginManager();
        manager->LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
    }
    static void TearDownTestSuite()
    {
        // Runs after the last fixture is destroyed, so no exporter still holds a backend that came
        // from this manager.
        delete manager;
        manager = nullptr;
    }

    // Called by the framework and again by table tests for each case. In the first case it
    // therefore runs twice and opens the same, still unused database a second time; later cases
    // need the folder emptied before the call, or old rows and files would change the ids.
    void SetUp() override
    {
        // A fresh record drops the frames and the thumbnail of an earlier case; without this
        // AddFrames would append to the old frames.
        meteor = ov::MeteorRecord();
        dbFile = dir / "events.db";
        database = std::make_unique<ov::DataBase>(dbFile.string());
        exporter.SetBackend(*manager->videoExporters.Get("OPENCV"));
        // An empty configuration asks for no failure. Cases that want one call Configure again
        // after SetUp, as a call before it would be overwritten here.
        ASSERT_TRUE(exporter.Configure("{}"));
        // The context holds plain pointers into the fixture. After database.reset() this one is
        // stale until SetUp runs again, so nothing may be saved in between.
        ctx.db = database.get();
        ctx.videoExporter = &exporter;
        ctx.config = &config;
        ctx.dbMutex = &dbMutex;

        // The three parts have to agree: the event folder is the camera root plus the day written
        // in the form that layout names.
        path.cameraRoot = (dir / "out" / "cam1").string();
        path.eventDir = (dir / "out" / "cam1" / "20240812").string();
        path.cameraName = "cam1";
        path.cameraPart = "cam1";
        path.layout = "yyyymmdd";
        // Files() iterates this folder and would throw if it were missing, even in tests where the
        // save writes nothing.
        fs::create_directories(path.eventDir);

        meteor.camid = 1;
        meteor.eventTime = kEventTime;
        meteor.duration = 0.5;
        meteor.speed = 12.25;
        meteor.pixelSpeed = 80.5;
        meteor.magnitude = -1.5;
        meteor.fps = 25.0f;
        // The order is left, top, right, bottom, so the box is 60 - 20 = 40 wide and 40 - 10 = 30
        // high, the size of the roi crop below.
        meteor.bbox = Rect(20, 10, 60, 40);
        AddFrames(4, false);

        composite = Pattern(kWidth, kHeight, EventImage::Gray8, 1);
        classification.label = 1;
        classification.confidence = 0.55f;
        classification.box = Rect(22, 12, 58, 38);
        // The classifier's box differs from the meteor's, so a test can tell which of the two
        // reached the extras row (left 22, not 20).
        classification.hasBox = true;
        classification.roiImage = Pattern(40, 30, EventImage::Gray8, 2);
        // The two crops differ in size and format, which lets the thumbnail tests see which one
        // was chosen.
        classification.netImage = Pattern(32, 32, EventImage::Bgr24, 3);
    }

    // Appends to the frames already there; a test that wants only its own frames clears the list
    // first.
    void AddFrames(int count, bool color)
    {
        for (int i = 0; i < count; ++i) {
            auto frame = std::make_shared<Simd::Motion::ovFrame>(kWidth, kHeight, EventImage::Gray8);
            frame->gray = Pattern(kWidth, kHeight, EventImage::Gray8, 10 + i);
            // Steps of 0.04 s match the fixture's 25 frames per second: the fractions run .042,
            // .082, .122, .162.
            frame->time = kEventTime + 0.04 * i;
            if (color) {
                // The gray image is kept beside the colour one and uses other seeds (10 + i
                // against 20 + i), so a mix-up of the two shows in the pixels.
                frame->color = std::make_shared<EventImage>(Pattern(kWidth, kHeight, EventImage::Bgr24, 20 + i));
            }
            meteor.frames.push_back(frame);
        }
    }

    // The common start of an event's file names, without a suffix; tests add .png, .json, .vraw,
    // .roi.png or .net.png. The id comes last, so a changed id changes every name.
    std::string Base(int id) const { return path.eventDir + "/20240812_221405_cam1_" + std::to_string(id); }

    // A save also writes into the fixture: the thumbnail lands in meteor and the watermark in
    // composite. Tests that save several times and care about these pixels set them anew.
    ov::SaveMeteorResult Save(int32_t& lastId)
    {
        return ov::SaveMeteorEvent(meteor, ctx, composite, classification, path, lastId);
    }

    // Reads through the connection the save used, and also returns rows that a trigger or the
    // second connection put in.
    std::vector<ov::MeteorRecord> Rows() { return database->Storage().GetAll<ov::MeteorRecord>(); }
    std::vector<ov::MeteorExtra> Extras() { return database->Storage().GetAll<ov::MeteorExtra>(); }

    // Files of the event directory.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        // The iterator also yields names that begin with a dot, so temporaries left by a save are
        // seen as well.
        for (const auto& entry : fs::directory_iterator(path.eventDir)) {
            names.push_back(entry.path().filename().string());
        }
        // The folder's order is unspecified, so the names are sorted before they are compared with
        // a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // What every outcome must hold: no temporary files, no row naming a
    // missing picture or clip, and `saved` only for a complete event.
    void ExpectConsistent(const ov::SaveMeteorResult& result)
    {
        for (const std::string& name : Files()) {
            // Temporaries carry .tmp within the name, as in .20240812_221405_cam1_1.tmp-1-0.png,
            // so the search covers the whole name, not just its end.
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        bool rowConsistent = false;
        for (const auto& row : Rows()) {
            if (row.picture.empty()) {
                continue;  // a row the test inserted through its second connection
            }
            EXPECT_TRUE(fs::is_regular_file(row.picture)) << row.picture;
            EXPECT_TRUE(row.video.empty() || fs::is_regular_file(row.video)) << row.video;
            // Id and picture have to match in the same row; a row with the right id that still
            // names another path does not count.
            rowConsistent = rowConsistent || (row.id == result.eventId && row.picture == result.imagePath);
        }
        // The comparison with saved works both ways: a save that reports success must have its
        // picture, row and sidecar, and one that reports failure must not have them all.
        const bool complete = fs::is_regular_file(result.imagePath) && rowConsistent &&
                              fs::is_regular_file(Base(result.eventId) + ".json");
        EXPECT_EQ(result.saved, complete);
        ExpectOnlyWholeEvents();
    }

    // Every file of the event directory belongs to a stored event that has
    // its picture, sidecar and classifier row; nothing else is left.
    void ExpectOnlyWholeEvents()
    {
        // The first loop goes from the rows to their files and fills this map; the second goes
        // from the files back to the rows and finds strays.
        std::map<std::string, int32_t> owners;  // base path -> event id
        std::set<int32_t> extras;
        for (const auto& extra : Extras()) {
            extras.insert(extra.meteor_id);
        }
        for (const auto& row : Rows()) {
            if (row.picture.empty()) {
                continue;  // a row the test inserted through its second connection
            }
            // Cuts the four characters of ".png", so a picture ending in cam1_1.png gives a base
            // ending in cam1_1.
            const std::string base = row.picture.substr(0, row.picture.size() - 4);
            owners[base] = row.id;
            EXPECT_TRUE(fs::is_regular_file(row.picture)) << row.picture;
            EXPECT_TRUE(fs::is_regular_file(base + ".json")) << base;
            EXPECT_TRUE(row.video.empty() || fs::is_regular_file(row.video)) << row.video;
            EXPECT_EQ(extras.count(row.id), 1u) << "no classifier row for event " << row.id;
            // With exceptions off, broken JSON comes back as a discarded value, which the next
            // check reports together with the file's base name.
            const json sidecar = json::parse(ov::test::ReadFile(base + ".json"), nullptr, false);
            EXPECT_TRUE(sidecar.is_object() && sidecar.value("event_id", -1) == row.id) << base;
        }
        for (const std::string& name : Files()) {
            const std::string file = path.eventDir + "/" + name;
            // The dot belongs to the prefix: without it event 1 would also claim the files of
            // event 10, since cam1_10.png begins with cam1_1.
            const auto owner = std::find_if(owners.begin(), owners.end(),
                                            [&](const auto& entry) { return file.rfind(entry.first + ".", 0) == 0; });
            EXPECT_NE(owner, owners.end()) << "no event owns " << name;
        }
    }

    static ov::PluginManager* manager;
    ov::test::LogCapture logs;
    // Declared before the database and so destroyed after it: the database file is closed while
    // its folder still stands.
    ov::test::TempDir dir;
    fs::path dbFile;
    std::unique_ptr<ov::DataBase> database;
    ov::VideoExporter exporter;
    std::mutex dbMutex;
    ov::Config config;
    ov::DetectContext ctx;
    ov::OutputPath path;
    ov::MeteorRecord meteor;
    EventImage composite;
    ov::ClassifyResult classification;
    std::string immutable;  // a folder made immutable for a case, cleared after it
};

ov::PluginManager* EventSave::manager = nullptr;

// First in the file: the announcement counter is process-wide.
TEST_F(EventSave, OnlyTheFirstFiveExtrasRowsAreAnnounced)
{
    int32_t lastId = 0;
    // Seven saves go two past the limit, so the test sees that announcements stop at five while
    // all seven rows are still stored.
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(Save(lastId).saved);
    }
    size_t announced = 0;
    for (const std::string& text : logs.Texts(spdlog::level::warn)) {
        // rfind at position 0 tests whether the text starts with the phrase, so a line that merely
        // quotes it is not counted.
        announced += text.rfind("meteorExtra write: meteor_id=", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(announced, 5u);
    EXPECT_TRUE(logs.Contains("meteorExtra write: meteor_id=1 yolo_label=1 yolo_conf=0.55"));
    EXPECT_EQ(Extras().size(), 7u);
}

TEST_F(EventSave, OneEventLeavesEveryFileAndRow)
{
    int32_t lastId = 0;
    const ov::SaveMeteorResult result = Save(lastId);
    ASSERT_TRUE(result.saved);
    EXPECT_EQ(result.eventId, 1);
    EXPECT_EQ(result.eventId, 1);
    EXPECT_EQ(lastId, 0) << "the counter serves saves without a database only";
    const std::string base = Base(1);
    EXPECT_EQ(result.imagePath, base + ".png");
    // In sorted order .net.png comes before .png because n sorts before p at the first differing
    // letter.
    EXPECT_EQ(Files(), (std::vector<std::string>{"20240812_221405_cam1_1.json", "20240812_221405_cam1_1.net.png",
                                                 "20240812_221405_cam1_1.png", "20240812_221405_cam1_1.roi.png",
                                                 "20240812_221405_cam1_1.vraw"}));
    EXPECT_EQ(PngSize(ov::test::ReadFile(base + ".png")), (std::pair<size_t, size_t>{kWidth, kHeight}));
    EXPECT_EQ(PngSize(ov::test::ReadFile(base + ".roi.png")), (std::pair<size_t, size_t>{40, 30}));
    EXPECT_EQ(PngSize(ov::test::ReadFile(base + ".net.png")), (std::pair<size_t, size_t>{32, 32}));

    const Clip clip = ReadClip(base + ".vraw");
    EXPECT_EQ(clip.request["color"], 0);
    EXPECT_EQ(clip.request["event_id"], 1);
    EXPECT_EQ(clip.request["camera_id"], 1);
    EXPECT_EQ(clip.request["fps"], 25.0);
    // The clip carries the event's time with each frame, not the frames' own times, which are 0.04
    // s apart.
    EXPECT_EQ(clip.times, std::vector<double>(4, kEventTime));

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].picture, base + ".png");
    EXPECT_EQ(rows[0].video, base + ".vraw");
    // The stored thumbnail has the size of the roi crop: at 40 pixels it is below the 256 limit
    // and is not scaled.
    EXPECT_EQ(PngSize(std::string(rows[0].thumbnail.begin(), rows[0].thumbnail.end())),
              (std::pair<size_t, size_t>{40, 30}));
    const auto extras = Extras();
    ASSERT_EQ(extras.size(), 1u);
    EXPECT_EQ(extras[0].meteor_id, 1);
    EXPECT_EQ(extras[0].rect_left, 22);
    EXPECT_EQ(extras[0].rect_bottom, 38);
    EXPECT_EQ(extras[0].yolo_label, 1);
    EXPECT_FLOAT_EQ(extras[0].yolo_conf, 0.55f);
    EXPECT_DOUBLE_EQ(extras[0].yolo_time, kEventTime);

    // The sidecar against the golden file, with the test's directory masked.
    std::string sidecar = ov::test::ReadFile(base + ".json");
    // The folder differs from run to run, so each occurrence becomes a fixed word. The loop ends
    // because the replacement does not contain the path.
    for (size_t at; (at = sidecar.find(dir.Path().string())) != std::string::npos;) {
        sidecar.replace(at, dir.Path().string().size(), "<ROOT>");
    }
    EXPECT_EQ(sidecar, ov::test::ReadFile(fs::path(OV_EVENTS_GOLDEN_DIR) / "event_sidecar.json"));
    EXPECT_TRUE(logs.Contains("Meteor Save !!"));
    ExpectConsistent(result);
}

TEST_F(EventSave, TheDatabaseIdDecidesTheEventId)
{
    // The counter is set apart from the database on purpose. With lastId 10 and an empty table the
    // event still gets id 1; with rows 1 to 5 present it gets 6.
    const struct {
        const char* name;
        int32_t lastId;
        int32_t otherRows;  // rows a second connection inserts first
        int32_t eventId;
    } cases[] = {
        {"predicted", 0, 0, 1},
        {"smaller", 10, 0, 1},
        {"larger", 0, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (int32_t id = 1; id <= c.otherRows; ++id) {
            // Only the id is given, so these rows have no picture, which is how the consistency
            // checks recognise and skip them.
            Sql(dbFile, "INSERT INTO meteor (id) VALUES (" + std::to_string(id) + ")");
        }
        int32_t lastId = c.lastId;
        const ov::SaveMeteorResult result = Save(lastId);
        EXPECT_TRUE(result.saved);
        EXPECT_EQ(result.eventId, c.eventId);
        EXPECT_EQ(lastId, c.lastId) << "the counter serves saves without a database only";
        EXPECT_TRUE(fs::is_regular_file(Base(c.eventId) + ".png"));
        EXPECT_TRUE(fs::is_regular_file(Base(c.eventId) + ".json"));
        EXPECT_EQ(database->Storage().Get<ov::MeteorRecord>(c.eventId).picture, Base(c.eventId) + ".png");
        ExpectConsistent(result);
        // The database is closed before its file is removed, and the folder is made again because
        // SetUp opens the new database inside it.
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

TEST_F(EventSave, WithoutADatabaseFilesCarryThePredictedIdAndTheEventIsNotSaved)
{
    // Only the context loses the database; the fixture's own connection stays open, so the test
    // can still look for rows at the end.
    ctx.db = nullptr;
    int32_t lastId = 41;
    const ov::SaveMeteorResult result = Save(lastId);
    EXPECT_FALSE(result.saved);
    // Without a database the id is the counter plus one, 41 + 1 = 42, and the counter moves along
    // so that the next event gets a new name.
    EXPECT_EQ(result.eventId, 42);
    EXPECT_EQ(lastId, 42);
    EXPECT_TRUE(fs::is_regular_file(Base(42) + ".png"));
    EXPECT_TRUE(fs::is_regular_file(Base(42) + ".json"));
    EXPECT_TRUE(meteor.thumbnail.empty());
    EXPECT_TRUE(Rows().empty());
}

TEST_F(EventSave, ThumbnailsAreAtMost256PixelsOnTheLongerSide)
{
    // The longer side becomes 256 and the other follows: 500 * 256 / 1000 = 128. For 300 x 2 the
    // short side comes to 1.7 and is expected as 2. At exactly 256 the image keeps its size.
    const struct {
        size_t width, height;
        size_t thumbWidth, thumbHeight;
    } cases[] = {{1000, 500, 256, 128}, {300, 2, 256, 2}, {256, 40, 256, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        classification.roiImage = Pattern(c.width, c.height, EventImage::Gray8, 4);
        // The start value has no effect here, since the context has a database and that gives the
        // ids.
        int32_t lastId = 100 + static_cast<int32_t>(c.width);
        Save(lastId);
        EXPECT_EQ(PngSize(std::string(meteor.thumbnail.begin(), meteor.thumbnail.end())),
                  (std::pair{c.thumbWidth, c.thumbHeight}));
    }
    // Without crops, a box outside the composite gives the whole composite.
    classification.roiImage = EventImage();
    classification.netImage = EventImage();
    // The frame is 96 x 64, so a box that starts at 500 shares no pixel with it and there is
    // nothing to cut out.
    meteor.bbox = Rect(500, 500, 600, 600);
    int32_t lastId = 500;
    Save(lastId);
    EXPECT_EQ(PngSize(std::string(meteor.thumbnail.begin(), meteor.thumbnail.end())),
              (std::pair<size_t, size_t>{kWidth, kHeight}));
    // A negative threshold takes the network input first.
    config.detConf = -1.0f;
    // Both crops are set again so that there is a real choice: 32 x 32 shows that the network
    // input won over the 40 x 30 roi.
    classification.netImage = Pattern(32, 32, EventImage::Bgr24, 3);
    classification.roiImage = Pattern(40, 30, EventImage::Gray8, 2);
    Save(lastId);
    EXPECT_EQ(PngSize(std::string(meteor.thumbnail.begin(), meteor.thumbnail.end())),
              (std::pair<size_t, size_t>{32, 32}));
}

TEST_F(EventSave, WatermarkTextRoundsMillisecondsAndLeavesOutEmptyNames)
{
    EXPECT_EQ(ov::BuildWatermarkText(config, "cam1", kEventTime), "MySite cam1 2024-08-12 22:14:05.042");
    // .9996 s rounds to 1000 ms, which has to carry into the seconds: 05 becomes 06.000, not
    // 05.1000.
    EXPECT_EQ(ov::BuildWatermarkText(config, "cam1", 1723500845.9996), "MySite cam1 2024-08-12 22:14:06.000");
    // With an empty camera name its separating space goes too, so there is one space between the
    // site and the time.
    EXPECT_EQ(ov::BuildWatermarkText(config, "", 1723500845.5), "MySite 2024-08-12 22:14:05.500");
    config.station.name.clear();
    EXPECT_EQ(ov::BuildWatermarkText(config, "", 1723500845.0), "2024-08-12 22:14:05.000");
    EXPECT_EQ(ov::BuildWatermarkText(config, "cam1", 1723500845.0), "cam1 2024-08-12 22:14:05.000");
}

TEST_F(EventSave, ClipsLeaveOutFramesOfAnotherSizeAndDefaultTo25Fps)
{
    // A rate of zero gives no usable frame duration; the clip request is expected to say 25
    // instead.
    meteor.fps = 0.0f;
    auto odd = std::make_shared<Simd::Motion::ovFrame>(kWidth / 2, kHeight, EventImage::Gray8);
    // The odd frame goes in second place, so the first frame still has the common size and the
    // misfit sits in the middle of the clip.
    meteor.frames.insert(meteor.frames.begin() + 1, odd);
    // A null entry has to be skipped like the odd frame: of six entries, four reach the clip.
    meteor.frames.push_back(nullptr);
    int32_t lastId = 0;
    ASSERT_TRUE(Save(lastId).saved);
    const Clip clip = ReadClip(Base(1) + ".vraw");
    EXPECT_EQ(clip.request["fps"], 25.0);
    EXPECT_EQ(clip.times.size(), 4u);
}

TEST_F(EventSave, WatermarksGoOnPrivateCopiesOfTheDetectorImages)
{
    for (const bool color : {false, true}) {
        SCOPED_TRACE(color);
        meteor.frames.clear();
        AddFrames(3, color);
        std::vector<EventImage> before;
        for (const auto& frame : meteor.frames) {
            // Clone copies the pixels. Keeping the shared pointer would compare the image with
            // itself and prove nothing.
            before.push_back(frame->gray.Clone());
            if (color) {
                before.push_back(frame->color->Clone());
            }
        }
        const EventImage compositeBefore = composite.Clone();
        int32_t lastId = 0;
        const ov::SaveMeteorResult result = Save(lastId);
        ASSERT_TRUE(result.saved);
        size_t i = 0;
        for (const auto& frame : meteor.frames) {
            // i runs over the copies in the order they were taken, gray then colour for each
            // frame, so both loops need the same structure.
            EXPECT_EQ(std::memcmp(frame->gray.data, before[i++].data, frame->gray.stride * kHeight), 0);
            if (color) {
                EXPECT_EQ(std::memcmp(frame->color->data, before[i++].data, frame->color->stride * kHeight), 0);
            }
        }
        // The composite is the exception: it is marked in place, so its pixels do differ after the
        // save.
        EXPECT_NE(std::memcmp(composite.data, compositeBefore.data, composite.stride * kHeight), 0);
        EXPECT_EQ(ReadClip(Base(result.eventId) + ".vraw").request["color"], color ? 1 : 0);
        // The composite is made anew so that the next round starts without the watermark of this
        // one.
        composite = Pattern(kWidth, kHeight, EventImage::Gray8, 1);
    }
}

// The private images outlive a clip; each clip still carries exactly its own
// frames, watermarked, whatever the clips before it were.
TEST_F(EventSave, ClipsInARowCarryTheirOwnWatermarkedFrames)
{
    struct Case {
        size_t width, height;
        bool color;
    };
    // The order changes one thing after another: colour to gray at the same size, then a smaller
    // colour clip, back to the first shape, and last both sides halved. Pixels left from an
    // earlier clip would show in one of these changes.
    const Case cases[] = {{kWidth, kHeight, true},
                          {kWidth, kHeight, false},
                          {kWidth / 2, kHeight, true},
                          {kWidth, kHeight, true},
                          {kWidth / 2, kHeight / 2, false}};
    int32_t lastId = 0;
    int seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " color " << c.color);
        meteor.frames.clear();
        std::vector<std::vector<char>> expected;
        for (int i = 0; i < 3; ++i) {
            auto frame = std::make_shared<Simd::Motion::ovFrame>();
            // The seed rises with each image, so no frame repeats the pixels of another frame or
            // clip.
            frame->gray = Pattern(c.width, c.height, EventImage::Gray8, ++seed);
            frame->time = kEventTime + 0.04 * i;
            // The expected frame is built here from the same inputs: the colour image when there
            // is one, otherwise the gray one.
            EventImage shown = frame->gray.Clone();
            if (c.color) {
                frame->color = std::make_shared<EventImage>(Pattern(c.width, c.height, EventImage::Bgr24, ++seed));
                shown = frame->color->Clone();
            }
            // The text uses the frame's own time, so it moves from .042 to .082 and .122 within a
            // clip although the clip stores the event's time for each frame.
            const std::string text = ov::BuildWatermarkText(config, path.cameraName, frame->time);
            ov::OverlayTextBottomLeft(shown.data, static_cast<int32_t>(shown.stride), static_cast<int32_t>(c.width),
                                      static_cast<int32_t>(c.height), static_cast<int32_t>(shown.PixelSize()),
                                      text.c_str());
            // The clip file has no row padding, so the expected image has to lose its own before
            // the comparison.
            expected.push_back(Packed(shown));
            meteor.frames.push_back(frame);
        }
        // Made at the size of this case's frames, as in the fixture, where composite and frames
        // also agree.
        composite = Pattern(c.width, c.height, EventImage::Gray8, 1);
        const ov::SaveMeteorResult result = Save(lastId);
        ASSERT_TRUE(result.saved);
        const Clip clip = ReadClip(Base(result.eventId) + ".vraw");
        EXPECT_EQ(clip.request["color"], c.color ? 1 : 0);
        // Compares the number of frames and each byte, so a frame of the previous clip, a missing
        // watermark or a doubled one fails here.
        EXPECT_EQ(clip.frames, expected);
    }
}

TEST_F(EventSave, WithoutFramesOrExporterThereIsNoClip)
{
    meteor.frames.clear();
    int32_t lastId = 0;
    ASSERT_TRUE(Save(lastId).saved);
    EXPECT_TRUE(logs.Contains("Meteor video export skipped or failed for event_id=1 cam=1"));
    // The second half turns the reason round: now there are frames but no exporter. Both give the
    // same log line, and the event is still saved.
    ctx.videoExporter = nullptr;
    AddFrames(2, false);
    ASSERT_TRUE(Save(lastId).saved);
    EXPECT_TRUE(logs.Contains("Meteor video export skipped or failed for event_id=2 cam=1"));
    const json sidecar = json::parse(ov::test::ReadFile(Base(2) + ".json"));
    EXPECT_EQ(sidecar["files"]["video"], "");
}

TEST_F(EventSave, AnEmptyCompositeGivesNoFileAndNoRow)
{
    composite = EventImage();
    int32_t lastId = 0;
    const ov::SaveMeteorResult result = Save(lastId);
    EXPECT_FALSE(result.saved);
    EXPECT_TRUE(logs.Contains("Meteor image empty"));
    // The clip step would log this line when skipped, so its absence shows that the save stopped
    // at the image.
    EXPECT_FALSE(logs.ContainsFragment("Meteor video export skipped"));
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(Files().empty());
    ExpectConsistent(result);
}

// One failure injected for real at each step. An event that cannot be
// stored whole leaves no file and no row; one without its clip is whole.
TEST_F(EventSave, EveryFailingStepLeavesAWholeEventOrNothing)
{
    const struct {
        const char* step;
        // Triggers refuse one kind of statement, exporter settings fail one call, and the sidecar
        // case puts a byte that is not valid UTF-8 into the camera name, on which writing JSON
        // throws. The camera part used in file names is untouched.
        std::function<void(EventSave&)> inject;
        const char* logLine;  // a fragment of the step's log line
        // Database, extras and sidecar failures undo the event; failures of the exporter only cost
        // it the clip.
        bool saved;
    } cases[] = {
        {"insert",
         [](EventSave& t) {
             Sql(t.dbFile, "CREATE TRIGGER refuse BEFORE INSERT ON meteor BEGIN SELECT RAISE(ABORT, 'no'); END");
         },
         "DB AddMeteor failed: ", false},
        {"re-point",
         [](EventSave& t) {
             // Another writer takes the id first; the row may not follow it.
             Sql(t.dbFile,
                 "CREATE TRIGGER other BEFORE INSERT ON meteor WHEN NEW.camid <> 99 "
                 "BEGIN INSERT INTO meteor (camid) VALUES (99); END;"
                 "CREATE TRIGGER refuse BEFORE UPDATE ON meteor WHEN NEW.picture <> OLD.picture "
                 "BEGIN SELECT RAISE(ABORT, 'no'); END");
         },
         "DB UpdateMeteor path failed: ", false},
        {"begin", [](EventSave& t) { ASSERT_TRUE(t.exporter.Configure(R"({"fail":["begin"]})")); },
         "Open video exporter failed: cannot open clip", true},
        {"frame", [](EventSave& t) { ASSERT_TRUE(t.exporter.Configure(R"({"fail_frame_at":2})")); },
         "Write video frame failed", true},
        {"end", [](EventSave& t) { ASSERT_TRUE(t.exporter.Configure(R"({"fail":["end"]})")); },
         "Finalize video export failed: cannot finish clip", true},
        {"clip path", [](EventSave& t) { ASSERT_TRUE(t.exporter.Configure(R"({"report_path":"/etc/passwd"})")); },
         "Finalize video export failed: clip path '/etc/passwd' is not a file of the event", true},
        {"sidecar", [](EventSave& t) { t.path.cameraName = "cam\xff"; }, "Write json failed: ", false},
        {"extras",
         [](EventSave& t) {
             // The meteor row itself is accepted here, so this case shows that a later refusal
             // also takes back what was stored before it.
             Sql(t.dbFile, "CREATE TRIGGER refuse BEFORE INSERT ON meteorExtra BEGIN SELECT RAISE(ABORT, 'no'); END");
         },
         "UpsertMeteorExtra failed for meteor_id=1", false},
        {"commit",
         [](EventSave& t) {
             // Only updates are refused, so a row can still be inserted into ov_event_save and the
             // failure comes later than in the first case, though the log line begins the same.
             Sql(t.dbFile, "CREATE TRIGGER refuse BEFORE UPDATE ON ov_event_save BEGIN SELECT RAISE(ABORT, 'no'); END");
         },
         "DB AddMeteor failed: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        SetUp();
        // The log is cleared for each case because two of them expect the same text; a line from
        // an earlier case would satisfy the later one.
        logs.Clear();
        // The fault goes in after SetUp, because triggers need the tables and SetUp would
        // overwrite the exporter's settings and the path.
        c.inject(*this);
        int32_t lastId = 0;
        const ov::SaveMeteorResult result = Save(lastId);
        EXPECT_EQ(result.saved, c.saved);
        EXPECT_TRUE(logs.ContainsFragment(c.logLine));
        EXPECT_EQ(logs.Contains("Meteor Save !!"), c.saved);
        ExpectConsistent(result);
        // The event is whole without its clip: a warning is logged, no .vraw remains and the row's
        // video field is empty.
        if (c.saved) {
            EXPECT_TRUE(logs.Contains("Meteor video export skipped or failed for event_id=1 cam=1"));
            EXPECT_FALSE(fs::exists(Base(1) + ".vraw"));
            EXPECT_EQ(Rows().at(0).video, "");
        } else {
            EXPECT_TRUE(logs.ContainsFragment("Meteor not saved (cam=1 event_time=1723500845.042"));
            EXPECT_TRUE(Files().empty()) << testing::PrintToString(Files());
            EXPECT_TRUE(Extras().empty());
        }
        database.reset();
        exporter.SetBackend(*manager->videoExporters.Get("OPENCV"));
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// Another writer takes the id between the guess and the insert: the files,
// the clip and the sidecar follow the id the database gives.
TEST_F(EventSave, TheEventFollowsAnIdTakenByAnotherWriter)
{
    // The trigger fires on the save's insert and first adds a row for camera 99, which takes id 1;
    // the save's own row then gets 2. The WHEN clause leaves out rows of camera 99, so the trigger
    // does not answer its own insert.
    Sql(dbFile,
        "CREATE TRIGGER other BEFORE INSERT ON meteor WHEN NEW.camid <> 99 "
        "BEGIN INSERT INTO meteor (camid) VALUES (99); END");
    int32_t lastId = 0;
    const ov::SaveMeteorResult result = Save(lastId);
    ASSERT_TRUE(result.saved);
    EXPECT_EQ(result.eventId, 2);
    EXPECT_EQ(lastId, 0) << "the counter serves saves without a database only";
    const ov::MeteorRecord row = database->Storage().Get<ov::MeteorRecord>(2);
    EXPECT_EQ(row.picture, Base(2) + ".png");
    EXPECT_EQ(row.video, Base(2) + ".vraw");
    const json sidecar = json::parse(ov::test::ReadFile(Base(2) + ".json"));
    EXPECT_EQ(sidecar["event_id"], 2);
    EXPECT_EQ(sidecar["files"]["image"], Base(2) + ".png");
    EXPECT_EQ(sidecar["files"]["video"], Base(2) + ".vraw");
    // All five names carry id 2 and none with id 1 is left, so nothing written under the guessed
    // id stays behind.
    EXPECT_EQ(Files(), (std::vector<std::string>{"20240812_221405_cam1_2.json", "20240812_221405_cam1_2.net.png",
                                                 "20240812_221405_cam1_2.png", "20240812_221405_cam1_2.roi.png",
                                                 "20240812_221405_cam1_2.vraw"}));
    ExpectConsistent(result);
}

// Files no row names stand where the event's files would go (left by an
// older database): they stay as they are and the event takes the next id.
TEST_F(EventSave, FilesInTheWayAreNeverReplaced)
{
    // Each suffix is tried alone, since one occupied name is enough to make the id unusable: the
    // event moves to id 2 as a whole.
    for (const char* suffix : {".png", ".json", ".vraw"}) {
        SCOPED_TRACE(suffix);
        SetUp();
        ov::test::WriteFile(Base(1) + suffix, "older file");
        int32_t lastId = 0;
        const ov::SaveMeteorResult result = Save(lastId);
        ASSERT_TRUE(result.saved);
        EXPECT_EQ(result.eventId, 2);
        EXPECT_EQ(ov::test::ReadFile(Base(1) + suffix), "older file");
        EXPECT_TRUE(fs::is_regular_file(Base(2) + ".png"));
        EXPECT_EQ(Rows().at(0).id, 2);
        // No row owns this file, so it has to go before the consistency check, which reports files
        // without an event.
        fs::remove(Base(1) + suffix);
        ExpectConsistent(result);
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// Noise compresses badly: its PNG is about as large as its pixels.
EventImage Noise(size_t width, size_t height, unsigned seed)
{
    // The generator is standard and the seed fixed, so the image, and with it the size of its PNG,
    // is the same in each run.
    EventImage image(width, height, EventImage::Gray8);
    std::mt19937 random(seed);
    for (size_t y = 0; y < height; ++y) {
        for (size_t x = 0; x < width; ++x) {
            image.Row(y)[x] = static_cast<uint8_t>(random());
        }
    }
    return image;
}

// A file-size limit stands in for a full disk: a 2000 x 1000 noise image
// does not fit, the database and the small images do.
ov::SaveMeteorResult SaveUnderFileSizeLimit(EventSave& t, int32_t& lastId)
{
    rlimit before{};
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limit = before;
    // Only the soft limit is lowered, to 1048576 bytes, so the process may raise it again. The
    // image has 2000000 random bytes and stays well above that as a PNG.
    limit.rlim_cur = 1 << 20;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // By default this signal ends the process; ignored, it lets the write fail with an error that
    // the save can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const ov::SaveMeteorResult result = t.Save(lastId);
    // The limit holds for the whole process, so it is lifted at once, before the signal gets its
    // old handler back and before the test writes anything more.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    return result;
}

TEST_F(EventSave, AnImageThatCannotBeWrittenLeavesNoFileAndNoRow)
{
    composite = Noise(2000, 1000, 7);
    int32_t lastId = 0;
    const ov::SaveMeteorResult failed = SaveUnderFileSizeLimit(*this, lastId);
    EXPECT_FALSE(failed.saved);
    EXPECT_TRUE(logs.ContainsFragment("Write meteor image failed: "));
    EXPECT_FALSE(logs.Contains("Meteor Save !!"));
    EXPECT_TRUE(Files().empty()) << "left: " << testing::PrintToString(Files());
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(Extras().empty());

    // The next event gets the id that was not used, and its files alone name it.
    composite = Pattern(kWidth, kHeight, EventImage::Gray8, 1);
    const ov::SaveMeteorResult next = Save(lastId);
    ASSERT_TRUE(next.saved);
    // Id 1 is free again because the failed save left no row.
    EXPECT_EQ(next.eventId, 1);
    ExpectConsistent(next);
}

// However the exporter spells the path of the clip it wrote for the event,
// the clip is the event's; a path elsewhere is refused and nothing the
// exporter left for the event stays behind.
TEST_F(EventSave, ClipPathsAreJudgedByWhereTheyResolve)
{
    const fs::path out = dir / "out";
    const fs::path elsewhere = dir / "elsewhere.vraw";
    const struct {
        const char* name;
        // Returns the exporter's settings. report_replace gives a part of the reported path and
        // its new spelling; report_path gives another path altogether.
        std::function<json(EventSave&)> script;
        bool accepted;
    } cases[] = {
        {"absolute", [](EventSave&) { return json::object(); }, true},
        {"relative",
         [&](EventSave&) {
             return json{{"report_replace", {out.string(), fs::relative(out, fs::current_path()).string()}}};
         },
         true},
        {"dot-dot",
         [](EventSave& t) {
             // Steps out of the event folder and back in: the text differs, but the path resolves
             // to the same folder.
             return json{{"report_replace", {t.path.eventDir, t.path.eventDir + "/../20240812"}}};
         },
         true},
        {"symlinked folder",
         [&](EventSave&) {
             // The link has to exist before the save, so it is made when the script is built,
             // which happens after SetUp.
             fs::create_directory_symlink(out, dir / "link");
             return json{{"report_replace", {out.string(), (dir / "link").string()}}};
         },
         true},
        {"outside the event directory",
         [&](EventSave&) {
             // The file really exists, so it has to be refused for where it lies and not because
             // it is missing.
             ov::test::WriteFile(elsewhere, "not a clip of the event");
             return json{{"report_path", elsewhere.string()}};
         },
         false},
        {"another event's file",
         [](EventSave& t) {
             // This one lies in the right folder but under the name of event 7, so the folder
             // alone does not make a file the event's.
             ov::test::WriteFile(t.Base(7) + ".png", "another event's picture");
             return json{{"report_path", t.Base(7) + ".png"}};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        logs.Clear();
        ASSERT_TRUE(exporter.Configure(c.script(*this).dump()));
        int32_t lastId = 0;
        const ov::SaveMeteorResult result = Save(lastId);
        ASSERT_TRUE(result.saved);
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), 1u);
        if (c.accepted) {
            // The row gets the usual path however the exporter spelled it, so later readers need
            // not resolve links or relative names.
            EXPECT_EQ(rows[0].video, Base(1) + ".vraw");
            EXPECT_EQ(ReadClip(rows[0].video).frames.size(), 4u);
        } else {
            EXPECT_EQ(rows[0].video, "");
            EXPECT_TRUE(logs.ContainsFragment("is not a file of the event"));
        }
        const json sidecar = json::parse(ov::test::ReadFile(Base(1) + ".json"));
        EXPECT_EQ(sidecar["files"]["video"], rows[0].video);
        if (fs::exists(Base(7) + ".png")) {
            // A refused path must not be touched: neither this file nor the one outside may be
            // moved, deleted or overwritten.
            EXPECT_EQ(ov::test::ReadFile(Base(7) + ".png"), "another event's picture");
            // Event 7 has no row, so its picture would count as a stray in the consistency check
            // below.
            fs::remove(Base(7) + ".png");
        }
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(ov::test::ReadFile(elsewhere), "not a clip of the event");
        }
        ExpectConsistent(result);
        database.reset();
        exporter.SetBackend(*manager->videoExporters.Get("OPENCV"));
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// The start-up sweep leaves the saves of a station still running on the
// same database (here: this process) and undoes those of a process gone.
TEST_F(EventSave, TheStartUpSweepLeavesTheSavesOfARunningStation)
{
    // The second owner's process id lies above the largest one Linux hands out, so no such process
    // can be running. Neither record has an event id or renames, so there is nothing to finish,
    // only to keep or undo.
    const struct {
        std::string owner;
        std::string prefix;
        bool kept;
    } saves[] = {{ov::CurrentOwner(), ".20240812_221405_cam1_1.tmp-1-0", true},
                 {"999999999:1", ".20240812_221405_cam1_2.tmp-2-0", false}};
    for (const auto& save : saves) {
        ov::SaveRecord record;
        record.key = save.owner + "/" + save.prefix;
        record.owner = save.owner;
        record.dir = path.eventDir;
        record.prefix = save.prefix;
        database->AddSaveRecord(record);
        // The file name starts with the record's prefix, which is how the record and its
        // temporaries belong together.
        ov::test::WriteFile(path.eventDir + "/" + save.prefix + ".png", "staged");
    }
    ov::RecoverInterruptedSaves(*database, dir.Path().string());
    for (const auto& save : saves) {
        SCOPED_TRACE(save.owner);
        EXPECT_EQ(fs::exists(path.eventDir + "/" + save.prefix + ".png"), save.kept);
    }
    // The record of the undone save goes with its file; the one left must belong to this process.
    ASSERT_EQ(database->SaveRecords().size(), 1u);
    EXPECT_EQ(database->SaveRecords()[0].owner, ov::CurrentOwner());
}

// A crop that does not encode, or cannot be written, is left out: no file
// (no empty one either), a warning, and the sidecar does not name it.
TEST_F(EventSave, ACropThatIsNotWrittenIsLeftOutOfTheSidecar)
{
    const struct {
        const char* name;
        std::function<void(EventSave&)> spoil;
        const char* lost;  // the crop left out
        const char* kept;  // the other one
        // Runs the save under the 1 MiB limit, which the noise crop exceeds while the composite
        // and the other crop fit.
        bool underLimit;
    } cases[] = {
        {"full disk", [](EventSave& t) { t.classification.roiImage = Noise(2000, 1000, 8); }, "roi", "net", true},
        // Pixels in a form the encoder does not take: its answer is empty.
        {"no encoding", [](EventSave& t) { t.classification.netImage.format = EventImage::None; }, "net", "roi",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.spoil(*this);
        int32_t lastId = 0;
        const ov::SaveMeteorResult result = c.underLimit ? SaveUnderFileSizeLimit(*this, lastId) : Save(lastId);
        // A crop is optional, unlike the composite: its loss is logged and the event still counts
        // as saved.
        ASSERT_TRUE(result.saved);
        const std::string lost = std::string(".") + c.lost + ".png";
        const std::string kept = std::string(".") + c.kept + ".png";
        EXPECT_FALSE(ov::EntryExists(Base(1) + lost));
        EXPECT_TRUE(fs::is_regular_file(Base(1) + kept));
        EXPECT_TRUE(logs.ContainsFragment("Crop " + lost + " of event 1 not written: "));
        const json sidecar = json::parse(ov::test::ReadFile(Base(1) + ".json"));
        // The sidecar keeps the key with an empty value, so a reader finds the same fields whether
        // or not the crop was written.
        EXPECT_EQ(sidecar["files"][c.lost], "");
        EXPECT_EQ(sidecar["files"][c.kept], Base(1) + kept);
        ExpectConsistent(result);
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// Runs `action` as the save step `step` completes (once).
std::function<void()> g_at_step_action;
// Keeps its value after the action has run; later steps stay quiet because the action is then
// empty.
std::string g_at_step;

void RunAtStep(const char* step)
{
    if (g_at_step == step && g_at_step_action) {
        // The action is moved out and the global cleared before the call, so reaching the step
        // again, even from within the action, does not run it twice.
        auto action = std::move(g_at_step_action);
        g_at_step_action = nullptr;
        action();
    }
}

// Another station writes a file under the event's final picture name after
// the rows are stored: it is never replaced, on file systems with and
// without RENAME_NOREPLACE, and the event is taken back whole (files first,
// then rows).
TEST_F(EventSave, AFileWrittenUnderAFinalNameMeanwhileIsNeverReplaced)
{
    // Both ways of placing a file are tried: the rename that refuses an existing target, and the
    // link followed by an unlink for file systems without it.
    for (const bool withoutFlag : {false, true}) {
        SCOPED_TRACE(withoutFlag ? "link and unlink" : "RENAME_NOREPLACE");
        SetUp();
        ov::RenameAsWithoutNoReplace(withoutFlag);
        ov::SetStepObserver(RunAtStep);
        g_at_step = "committed";
        // The file appears once the rows are stored but before the picture has its final name, so
        // a check made earlier in the save cannot have seen it.
        g_at_step_action = [&] { ov::test::WriteFile(Base(1) + ".png", "another station's"); };
        int32_t lastId = 0;
        const ov::SaveMeteorResult result = Save(lastId);
        // Observer and rename switch are global, so both are reset before the first check that
        // could end the test.
        ov::SetStepObserver(nullptr);
        ov::RenameAsWithoutNoReplace(false);
        EXPECT_FALSE(result.saved);
        EXPECT_EQ(ov::test::ReadFile(Base(1) + ".png"), "another station's");
        EXPECT_TRUE(Rows().empty());
        EXPECT_TRUE(Extras().empty());
        EXPECT_TRUE(database->SaveRecords().empty());
        // Only the other station's file remains; the event's own temporaries and finished files
        // are gone.
        EXPECT_EQ(Files(), std::vector<std::string>{"20240812_221405_cam1_1.png"});

        // Without the intruder the same path saves whole.
        fs::remove(Base(1) + ".png");
        ov::RenameAsWithoutNoReplace(withoutFlag);
        const ov::SaveMeteorResult next = Save(lastId);
        ov::RenameAsWithoutNoReplace(false);
        ASSERT_TRUE(next.saved);
        EXPECT_TRUE(database->SaveRecords().empty());
        ExpectConsistent(next);
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// What a save killed after its rows were stored leaves: the rows, the save
// record with the renames it owes, and its files under temporary names.
struct Interrupted {
    // A copy of what the database holds, so tests can build file names from the prefix without
    // reading the record back.
    ov::SaveRecord record;
    // Pairs of temporary and final name, without the folder, which is record.dir. The picture is
    // the last pair, and tests reach it through back().
    ov::SaveRenames renames;
};

Interrupted StageInterruptedSave(EventSave& t, const std::string& owner)
{
    Interrupted save;
    // The row is a copy, so clearing its frames leaves the fixture's meteor as it was.
    ov::MeteorRecord row = t.meteor;
    row.frames.clear();
    // The row already names the final picture although only the temporary exists, which is the
    // state between storing the rows and renaming the files.
    row.picture = t.Base(1) + ".png";
    const auto id = static_cast<int32_t>(t.database->Storage().Insert(row));
    // The file names below have id 1 written out, so the database has to be empty when this is
    // called.
    EXPECT_EQ(id, 1);
    ov::MeteorExtra extra{};
    extra.meteor_id = id;
    EXPECT_TRUE(t.database->UpsertMeteorExtra(extra));
    const std::string prefix = ".20240812_221405_cam1_1.tmp-7-0";
    // The order matters to the callers: .png has to come last, because they take renames.back()
    // for the picture.
    for (const char* suffix : {".json", ".png"}) {
        json sidecar = {{"event_id", id}};
        // The sidecar is real JSON with the event id, while the picture is just the three bytes
        // "png", which a later test matches with other bytes of the same length.
        ov::test::WriteFile(t.path.eventDir + "/" + prefix + suffix, std::string(suffix) == ".json" ? sidecar.dump() : "png");
        save.renames.emplace_back(prefix + suffix, "20240812_221405_cam1_1" + std::string(suffix));
    }
    save.record.key = owner + "/" + prefix;
    save.record.owner = owner;
    save.record.dir = t.path.eventDir;
    save.record.prefix = prefix;
    t.database->AddSaveRecord(save.record);
    // Adds the event id and the renames to the record. With these the sweep can finish the save; a
    // record without them, as in the sweep test above, is undone.
    t.database->RecordStoredEvent(save.record.key, id, ov::EncodeRenames(save.renames));
    save.record.eventId = id;
    save.record.renames = ov::EncodeRenames(save.renames);
    return save;
}

// An owner that has certainly ended: this process's place, a process id
// that does not run.
std::string GoneOwner()
{
    // Only the part before the first space, process id and start, is replaced. The rest stays this
    // process's own, so the sweep can judge the owner. A space has to be present, or substr would
    // throw.
    std::string owner = ov::CurrentOwner();
    return "999999999:1" + owner.substr(owner.find(' '));
}

// The event folder cannot be seen (a disk not mounted yet, another working
// folder): the sweep touches nothing, keeps the save record and warns once;
// when the folder is back the event is finished whole.
TEST_F(EventSave, TheSweepLeavesASaveWhoseFolderCannotBeSeen)
{
    StageInterruptedSave(*this, GoneOwner());
    const fs::path away = dir / "away";
    // Only the out folder moves; the database lies beside it and stays usable, so the sweep sees
    // the record but not the event's folder.
    fs::rename(dir / "out", away);
    ov::RecoverInterruptedSaves(*database, dir.Path().string());
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Extras().size(), 1u);
    EXPECT_EQ(database->SaveRecords().size(), 1u);
    EXPECT_TRUE(logs.ContainsFragment("left for the next start: its folder cannot be seen"));
    EXPECT_FALSE(logs.ContainsFragment("the event is removed"));

    fs::rename(away, dir / "out");
    // The same record now succeeds, which shows that the first sweep kept all it takes to finish
    // the event.
    ov::RecoverInterruptedSaves(*database, dir.Path().string());
    EXPECT_TRUE(database->SaveRecords().empty());
    EXPECT_TRUE(logs.Contains("Interrupted save of event 1 finished"));
    EXPECT_EQ(Files(), (std::vector<std::string>{"20240812_221405_cam1_1.json", "20240812_221405_cam1_1.png"}));
    EXPECT_EQ(Rows().size(), 1u);
}

// The sweep's outcomes on what it finds in the folder: renames it cannot
// make and temporaries it cannot remove keep the save record; an event
// whose picture is gone under both names is taken back whole.
TEST_F(EventSave, TheSweepKeepsTheSaveRecordUntilItsWorkIsDone)
{
    const struct {
        const char* name;
        std::function<void(EventSave&, const Interrupted&)> disturb;
        bool recordKept;
        bool rowsKept;
        const char* logged;
    } cases[] = {
        {"final name taken",
         [](EventSave& t, const Interrupted&) { ov::test::WriteFile(t.Base(1) + ".png", "another station's"); }, true,
         true, "Interrupted save of event 1 left for the next start: cannot rename"},
        {"temporary cannot be removed",
         [](EventSave& t, const Interrupted& s) {
             // A folder stands where a temporary file is expected, and the file inside its
             // subfolder cannot be deleted once that subfolder is immutable, so removing the whole
             // tree fails.
             fs::create_directories(t.path.eventDir + "/" + s.record.prefix + ".vraw/part");
             ov::test::WriteFile(t.path.eventDir + "/" + s.record.prefix + ".vraw/part/x", "x");
             // Root may remove anything: an immutable folder stops even it.
             t.immutable = t.path.eventDir + "/" + s.record.prefix + ".vraw/part";
         },
         true, true, "left for the next start: a temporary cannot be removed"},
        {"picture lost",
         [](EventSave& t, const Interrupted& s) { fs::remove(t.path.eventDir + "/" + s.renames.back().first); },
         false, false, "Interrupted save of event 1 could not be finished; the event is removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Interrupted save = StageInterruptedSave(*this, GoneOwner());
        c.disturb(*this, save);
        // The flag is set after the files are in place, since nothing could be added afterwards.
        // Where it cannot be set, the test ends as skipped and the remaining case does not run.
        if (!immutable.empty() && !SetImmutable(immutable, true)) {
            immutable.clear();
            GTEST_SKIP() << "no immutable files here";
        }
        ov::RecoverInterruptedSaves(*database, dir.Path().string());
        if (!immutable.empty()) {
            // The flag has to go before the cleanup below, because remove_all would fail on the
            // immutable folder as well.
            SetImmutable(immutable, false);
            immutable.clear();
        }
        EXPECT_EQ(database->SaveRecords().size(), c.recordKept ? 1u : 0u);
        EXPECT_EQ(Rows().size(), c.rowsKept ? 1u : 0u);
        EXPECT_EQ(Extras().size(), c.rowsKept ? 1u : 0u);
        EXPECT_TRUE(logs.ContainsFragment(c.logged));
        // Without its picture the event cannot be whole, so the staged sidecar and both rows go
        // too.
        if (!c.rowsKept) {
            EXPECT_TRUE(Files().empty()) << testing::PrintToString(Files());
        }
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// A save killed between the link that places a file and the removal of its
// old name, on a file system that shows the two names as two inodes (sshfs):
// the final name holding the temporary's bytes is that file, so the sweep
// removes the temporary and finishes the save; a final name of the same
// size holding other bytes is another file and keeps the save record.
TEST_F(EventSave, TheSweepFinishesAPlacementWhoseLinkShowsASecondInode)
{
    const struct {
        const char* name;
        const char* finalBytes;  // at the final picture name; nullptr for a copy of the temporary
        bool finished;
    } cases[] = {
        {"same bytes", nullptr, true},
        {"same size, other bytes", "PNG", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Interrupted save = StageInterruptedSave(*this, GoneOwner());
        // The last rename pair is the picture, so staged is its temporary path and placed its
        // final one.
        const std::string staged = path.eventDir + "/" + save.renames.back().first;
        const std::string placed = path.eventDir + "/" + save.renames.back().second;
        if (c.finalBytes == nullptr) {
            // A copy has the same bytes in another inode, which is how a hard link looks on such a
            // file system.
            fs::copy_file(staged, placed);
        } else {
            ov::test::WriteFile(placed, c.finalBytes);
        }
        ov::RenameAsWithoutNoReplace(true);
        ov::RecoverInterruptedSaves(*database, dir.Path().string());
        ov::RenameAsWithoutNoReplace(false);
        EXPECT_EQ(database->SaveRecords().empty(), c.finished);
        // The row stays in both cases: a finished event keeps it, and an unfinished one waits for
        // the next start.
        EXPECT_EQ(Rows().size(), 1u);
        if (c.finished) {
            EXPECT_TRUE(logs.Contains("Interrupted save of event 1 finished")) << testing::PrintToString(logs.Texts());
            EXPECT_EQ(Files(), (std::vector<std::string>{"20240812_221405_cam1_1.json", "20240812_221405_cam1_1.png"}));
        } else {
            EXPECT_TRUE(logs.ContainsFragment("Interrupted save of event 1 left for the next start: cannot rename"));
            // "PNG" is as long as the staged "png", so only a comparison of the bytes can tell the
            // two apart; both files have to survive.
            EXPECT_EQ(ov::test::ReadFile(placed), "PNG");
            EXPECT_TRUE(fs::exists(staged));
        }
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// Owners that hold a lock file beside the database: a save of one whose
// lock is held is left alone; one whose file stands unlocked (a station
// killed) or is gone is finished, and the file removed; one whose file
// cannot be opened is left alone with one warning.
TEST_F(EventSave, TheSweepJudgesOwnersByTheirLock)
{
    const std::string killed = ".orvanta-owner-00000000000000aa";
    const struct {
        const char* name;
        bool held;
        std::string lockFile;
        bool kept;
        // Null means the case expects no particular log line.
        const char* logged;
    } cases[] = {
        {"held", true, "", true, nullptr},
        {"killed", false, killed, false, "Interrupted save of event 1 finished"},
        {"removed", false, ".orvanta-owner-00000000000000bb", false, "Interrupted save of event 1 finished"},
        {"cannot be opened", false, ".orvanta-owner-00000000000000cc", true, "cannot be opened: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Lives across the sweep when the case needs a held lock; for the other cases it stays
        // empty.
        std::optional<ov::OwnerLock> held;
        // Process 1 runs on a Linux system and the host is another one, so neither could lead to
        // the expected results; only the lock file can decide.
        std::string owner = "lock=" + c.lockFile + " pid=1 host=elsewhere";
        if (c.held) {
            held.emplace(dir.Path().string());
            ASSERT_EQ(held->Error(), "");
            // Taken after the lock, so that the staged save belongs to the owner whose lock is
            // held.
            owner = ov::CurrentOwner();
        } else if (c.lockFile == killed) {
            ov::test::WriteFile(dir / killed, "");
        } else if (c.kept) {
            // A folder under the lock's name exists but cannot be opened as a lock file, so the
            // sweep cannot tell whether the owner lives and keeps the save.
            fs::create_directories(dir / c.lockFile);
        }
        StageInterruptedSave(*this, owner);
        ov::RecoverInterruptedSaves(*database, dir.Path().string());
        EXPECT_EQ(database->SaveRecords().size(), c.kept ? 1u : 0u);
        // Holds for each case: the row is there from staging, and finishing the save does not
        // remove it.
        EXPECT_EQ(Rows().size(), 1u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.ContainsFragment(c.logged));
        }
        EXPECT_FALSE(fs::exists(dir / killed));
        // The final picture name appears only when the sweep finished the save; a kept save still
        // has its temporary name.
        EXPECT_EQ(fs::exists(path.eventDir + "/20240812_221405_cam1_1.png"), !c.kept);
        // The lock is released before the folder that holds its file is removed.
        held.reset();
        database.reset();
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
    }
}

// An owner in another PID namespace or on another host cannot be judged by
// this station's process table: its saves are left alone, with one warning
// naming it.
TEST_F(EventSave, TheSweepLeavesSavesOfOwnersItCannotJudge)
{
    // The host and the PID namespace are not this station's, so process 57 here, running or not,
    // says nothing about the owner.
    const std::string owner = "57:1234 boot=x pidns=pid:[1] host=container-7";
    StageInterruptedSave(*this, owner);
    ov::RecoverInterruptedSaves(*database, dir.Path().string());
    // The record and the row both stay, so a station that can judge the owner may still finish the
    // save.
    EXPECT_EQ(database->SaveRecords().size(), 1u);
    EXPECT_EQ(Rows().size(), 1u);
    EXPECT_TRUE(logs.ContainsFragment("its owner '" + owner + "' cannot be judged (another host or PID namespace)"));
}

}  // namespace
