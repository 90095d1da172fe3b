// The live, state, camera and meteor routes over real HTTP, on a real
// database file with the events' files in a temporary tree and real cameras.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "WebTestKit.h"
#include "camera/CamPlugin.h"
#include "plugin_host/PluginManager.h"
#include "simd/SimdBase64.h"
#include "simd/SimdLib.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class WebRoutesTest : public WebFixture, public ::testing::Test {
protected:
    void SetUp() override
    {
        server = nullptr;
        StartServer();
        ASSERT_GT(port, 0);
    }

    int32_t AddMeteor(double time, const std::string& picture = "", std::vector<uint8_t> thumb = {},
                      const std::string& video = "")
    {
        MeteorRecord m;
        m.eventTime = time;
        m.picture = picture;
        m.thumbnail = std::move(thumb);
        m.video = video;
        m.showerCode = "PER";
        return static_cast<int32_t>(db.Storage().Insert(m));
    }

    json GetJson(const std::string& path)
    {
        auto res = Client().Get(path);
        EXPECT_TRUE(res);
        if (!res) {
            return {};
        }
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return json::parse(res->body);
    }

    LogCapture quiet;
};

TEST_F(WebRoutesTest, StateHasSevenKeysAndBucketsOfTheWindow)
{
    const struct {
        int64_t now;
        size_t hours, weekDays, monthDays;
    } cases[] = {
        {1750000000, 25, 8, 31},          // inside an hour and a day
        {1749945600 + 86400, 24, 7, 30},  // exactly on midnight UTC
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        server->SetClock([&] { return c.now; });
        const json state = GetJson("/state");
        std::vector<std::string> keys;
        for (auto it = state.begin(); it != state.end(); ++it) {
            keys.push_back(it.key());
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"camnum", "day", "day_hourly", "month", "month_daily", "week",
                                                  "week_daily"}));
        EXPECT_EQ(state["day_hourly"][0].size(), c.hours);
        EXPECT_EQ(state["day_hourly"][1].size(), c.hours);
        EXPECT_EQ(state["week_daily"][0].size(), c.weekDays);
        EXPECT_EQ(state["month_daily"][0].size(), c.monthDays);
        EXPECT_EQ(state["day_hourly"][0][0], (c.now - 86400) - (c.now - 86400) % 3600);
    }
}

TEST_F(WebRoutesTest, StateCountsMeteorsOfTheLastDayWeekMonth)
{
    const int64_t now = 1750000000;
    server->SetClock([&] { return now; });
    AddMeteor(now - 10);
    AddMeteor(now - 3 * 86400);
    AddMeteor(now - 20 * 86400);
    AddMeteor(now - 40 * 86400);
    const json state = GetJson("/state");
    EXPECT_EQ(state["camnum"], 0);
    EXPECT_EQ(state["day"], 1);
    EXPECT_EQ(state["week"], 2);
    EXPECT_EQ(state["month"], 3);
    EXPECT_EQ(state["day_hourly"][1].back(), 1);
    int64_t sum = 0;
    for (const auto& n : state["month_daily"][1]) {
        sum += n.get<int64_t>();
    }
    EXPECT_EQ(sum, 3);
}

TEST_F(WebRoutesTest, MeteorPagesAndImages)
{
    WriteFile(dir / "ev" / "pic.png", "PNGBYTES");
    for (int i = 0; i < 12; ++i) {
        AddMeteor(1000 + i);
    }
    const int32_t withThumb = AddMeteor(2000, "", {'T', 'H'});
    const int32_t withPicture = AddMeteor(2001, (dir / "ev" / "pic.png").string());
    const int32_t gone = AddMeteor(2002, (dir / "ev" / "gone.png").string());

    EXPECT_EQ(GetJson("/meteor/1/10/0/500"), json::parse(R"({"meteors":[],"total":0})"));
    const json p1 = GetJson("/meteor/1/10/1000/1011");
    EXPECT_EQ(p1["total"], 12);
    ASSERT_EQ(p1["meteors"].size(), 10u);
    EXPECT_EQ(p1["meteors"][0]["time"], 1000.0);
    EXPECT_EQ(GetJson("/meteor/0/10/1000/1011"), p1);
    const json p2 = GetJson("/meteor/2/10/1000/1011");
    ASSERT_EQ(p2["meteors"].size(), 2u);
    EXPECT_EQ(p2["meteors"][1]["time"], 1011.0);
    const json none = GetJson("/meteor/1/0/1000/1011");
    EXPECT_TRUE(none["meteors"].empty());
    EXPECT_EQ(none["total"], 12);

    const json images = GetJson("/meteor/1/10/2000/2002");
    ASSERT_EQ(images["meteors"].size(), 3u);
    EXPECT_EQ(images["meteors"][0]["id"], withThumb);
    EXPECT_EQ(images["meteors"][0]["image"], "data:image/png;base64,VEg=");
    EXPECT_EQ(images["meteors"][1]["id"], withPicture);
    EXPECT_EQ(images["meteors"][1]["image"], "data:image/png;base64,UE5HQllURVM=");
    EXPECT_EQ(images["meteors"][2]["id"], gone);
    EXPECT_EQ(images["meteors"][2]["image"], "");
    EXPECT_EQ(images["meteors"][0]["showerCode"], "PER");
    EXPECT_EQ(images["meteors"][0].size(), 18u);
}

// Times are 64-bit, as the database keeps them: lists reach past 19 January
// 2038 (2^31 s), the only limit being what 64 bits hold.
TEST_F(WebRoutesTest, ListsReachPast2038)
{
    const int64_t y2038 = int64_t{1} << 31;
    AddMeteor(static_cast<double>(y2038 - 100));
    AddMeteor(static_cast<double>(y2038 + 100));
    AddMeteor(4102444800.0);  // 1 January 2100
    const struct {
        std::string from, to;
        std::vector<double> times;
    } cases[] = {
        {"0", std::to_string(y2038 + 1000), {y2038 - 100.0, y2038 + 100.0}},
        {std::to_string(y2038), "9223372036854775807", {y2038 + 100.0, 4102444800.0}},
        {"4102444800", "4102444800", {4102444800.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " to " + c.to);
        const json page = GetJson("/meteor/1/10/" + c.from + "/" + c.to);
        EXPECT_EQ(page["total"], c.times.size());
        ASSERT_EQ(page["meteors"].size(), c.times.size());
        for (size_t i = 0; i < c.times.size(); ++i)
            EXPECT_EQ(page["meteors"][i]["time"], c.times[i]);
    }
    // Past what 64 bits hold: not a time.
    const auto res = Client().Get("/meteor/1/10/0/9223372036854775808");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

TEST_F(WebRoutesTest, FullRecordLabelsGifAndMp4Clips)
{
    WriteFile(dir / "ev" / "a.png", "IMG");
    WriteFile(dir / "ev" / "a.gif", "GIF89");
    WriteFile(dir / "ev" / "b.png", "IMG");
    WriteFile(dir / "ev" / "b.gif", "GIF");
    WriteFile(dir / "ev" / "c.png", "IMG");
    const int32_t gif = AddMeteor(1, (dir / "ev" / "a.png").string(), {}, (dir / "ev" / "a.gif").string());
    const int32_t shortGif = AddMeteor(2, (dir / "ev" / "b.png").string(), {}, (dir / "ev" / "b.gif").string());
    const int32_t noClip = AddMeteor(3, (dir / "ev" / "c.png").string());
    const int32_t noImage = AddMeteor(4, (dir / "ev" / "missing.png").string());

    const json a = GetJson("/meteor/full/" + std::to_string(gif));
    EXPECT_EQ(a["full"], "data:image/png;base64,SU1H");
    EXPECT_EQ(a["video"], "data:image/gif;base64,R0lGODk=");
    EXPECT_EQ(GetJson("/meteor/full/" + std::to_string(shortGif))["video"], "data:video/mp4;base64,R0lG");
    EXPECT_FALSE(GetJson("/meteor/full/" + std::to_string(noClip)).contains("video"));
    auto res = Client().Get("/meteor/full/" + std::to_string(noImage));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
}

// The full record's files are read without the database lock: while its
// clip is slow to open (held here by a permission watch on the file), the
// lock stays free for every other request and for event processing.
TEST_F(WebRoutesTest, FullRecordReadsItsFilesWithoutTheDatabaseLock)
{
    const fs::path image = dir / "ev" / "f.png";
    const fs::path clip = dir / "ev" / "f.mp4";
    WriteFile(image, "IMG");
    WriteFile(clip, "CLIP");
    const int32_t id = AddMeteor(1, image.string(), {}, clip.string());
    const int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (watch < 0)
        GTEST_SKIP() << "no permission watch on files here (" << std::strerror(errno) << "): it needs CAP_SYS_ADMIN";
    if (fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, clip.c_str()) != 0) {
        close(watch);
        GTEST_SKIP() << "no permission watch on " << clip << ": " << std::strerror(errno);
    }
    std::optional<json> reply;
    std::thread client([&] { reply = GetJson("/meteor/full/" + std::to_string(id)); });
    bool opened = false;
    bool lockFree = false;
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) {
        opened = true;
        lockFree = dbMutex.try_lock();
        if (lockFree)
            dbMutex.unlock();
    }
    // Every open waiting on the watch is let through, whatever was seen.
    fanotify_event_metadata events[8];
    for (ssize_t n = read(watch, events, sizeof events); n > 0; n = 0) {
        for (auto* e = events; FAN_EVENT_OK(e, n); e = FAN_EVENT_NEXT(e, n)) {
            const fanotify_response allow{e->fd, FAN_ALLOW};
            EXPECT_EQ(write(watch, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
            close(e->fd);
        }
    }
    fanotify_mark(watch, FAN_MARK_REMOVE, FAN_OPEN_PERM, AT_FDCWD, clip.c_str());
    client.join();
    close(watch);
    ASSERT_TRUE(opened) << "the clip was never opened";
    EXPECT_TRUE(lockFree) << "the database lock was held while the clip was read";
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["video"], "data:video/mp4;base64,Q0xJUA==");
}

// The full record is read from its files as the client takes it. An event
// deleted meanwhile is still sent whole, from the files as they were when
// the request came; a clip cut short meanwhile cuts the reply short of its
// Content-Length, with a line in the log, rather than sending something else.
TEST_F(WebRoutesTest, FullRecordIsSentWholeOrCutShortWhenItsFilesChange)
{
    std::string clip(20 << 20, '\0');
    for (size_t i = 0; i < clip.size(); ++i)
        clip[i] = static_cast<char>(i * 7919 % 251);
    const std::string expected = json{{"full", "data:image/png;base64," + Simd::Base64Encode(std::string("IMG"))},
                                      {"video", "data:video/mp4;base64," + Simd::Base64Encode(clip)}}
                                     .dump();
    const struct {
        const char* name;
        bool deleteEvent;  // else the clip is cut short
    } cases[] = {{"event deleted", true}, {"clip cut short", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const fs::path image = dir / "ev" / (std::string(c.name) + ".png");
        const fs::path video = dir / "ev" / (std::string(c.name) + ".mp4");
        WriteFile(image, "IMG");
        WriteFile(video, clip);
        const int32_t id = AddMeteor(1, image.string(), {}, video.string());
        // A client with a small buffer, so that most of the reply is still
        // to be made when the files change.
        RawConnection client(port, 16 * 1024);
        ASSERT_TRUE(client.Send("GET /meteor/full/" + std::to_string(id) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        std::string reply = client.ReceiveUntil("\r\n\r\n", 10);
        ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (c.deleteEvent) {
            fs::remove(image);
            fs::remove(video);
            std::lock_guard lock(dbMutex);
            db.Storage().Remove<MeteorRecord>(id);
        } else {
            fs::resize_file(video, 1000);
        }
        bool closed = false;
        reply += client.ReceiveUntilClosed(30, closed);
        EXPECT_TRUE(closed);
        const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        EXPECT_NE(reply.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos);
        if (c.deleteEvent) {
            EXPECT_TRUE(body == expected) << body.size() << " bytes of " << expected.size();
        } else {
            EXPECT_LT(body.size(), expected.size());
            EXPECT_EQ(body, expected.substr(0, body.size()));
            EXPECT_TRUE(log.ContainsFragment("changed while it was being sent"));
        }
    }
}

// A long event list is made as the client takes it, each picture read
// when the client reaches it. A picture removed or replaced by one of
// another size meanwhile is given as no image, padded with blanks so that
// the reply keeps its Content-Length and stays valid JSON; the others come
// whole.
TEST_F(WebRoutesTest, ListPictureRemovedWhileTheListIsSentIsGivenAsNoImage)
{
    // 9 MB of Base64 pictures, the last ones far beyond what the sockets
    // between server and client hold.
    constexpr int kRows = 100;
    std::string picture(64 * 1024, '\0');
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<char>(i * 7919 % 251);
    std::vector<int32_t> ids;
    db.Storage().RunTransaction([&] {
        for (int i = 0; i < kRows; ++i) {
            const fs::path file = dir / "ev" / (std::to_string(i) + ".png");
            WriteFile(file, picture);
            ids.push_back(AddMeteor(1000 + i, file.string()));
        }
        return true;
    });
    LogCapture log;
    // A client with a small buffer, which has read little more than the
    // head when the files change.
    RawConnection client(port, 16 * 1024);
    ASSERT_TRUE(client.Send("GET /meteor/1/" + std::to_string(kRows) + "/0/5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: close\r\n\r\n"));
    std::string reply = client.ReceiveUntil("\r\n\r\n", 10);
    ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
    fs::remove(dir / "ev" / (std::to_string(kRows - 1) + ".png"));
    WriteFile(dir / "ev" / (std::to_string(kRows - 2) + ".png"), "a picture of another size");
    bool closed = false;
    reply += client.ReceiveUntilClosed(30, closed);
    EXPECT_TRUE(closed);
    const size_t headEnd = reply.find("\r\n\r\n") + 4;
    const std::string body = reply.substr(headEnd);
    EXPECT_NE(reply.substr(0, headEnd).find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    const json list = json::parse(body);
    ASSERT_EQ(list["meteors"].size(), static_cast<size_t>(kRows));
    EXPECT_EQ(list["total"], kRows);
    const std::string whole = "data:image/png;base64," + Simd::Base64Encode(picture);
    for (int i = 0; i < kRows; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list["meteors"][i]["id"], ids[static_cast<size_t>(i)]);
        EXPECT_EQ(list["meteors"][i]["image"], i < kRows - 2 ? whole : "");
    }
    EXPECT_TRUE(log.ContainsFragment("was removed or changed before it was sent"));
}

TEST_F(WebRoutesTest, DeleteRemovesFilesAndRowsAnswers404ForUnknown)
{
    cfg.data = dir.Path().string();
    server = nullptr;
    StartServer();
    const fs::path day = dir / "cam0" / "20260101";
    WriteFile(day / "d.png", "IMG");
    WriteFile(day / "d.mp4", "CLIP");
    const int32_t id = AddMeteor(5, (day / "d.png").string(), {}, (day / "d.mp4").string());
    auto res = Client().Delete("/meteor/del/" + std::to_string(id));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_FALSE(fs::exists(day / "d.png"));
    EXPECT_FALSE(fs::exists(day / "d.mp4"));
    EXPECT_EQ(db.CountMeteors(0, 10), 0);
    EXPECT_EQ(Client().Delete("/meteor/del/" + std::to_string(id))->status, 404);
}

// A file of the event that cannot be removed keeps the event and answers
// 500; once it can go, deleting again completes the job.
TEST_F(WebRoutesTest, DeleteThatLeavesAFileAnswers500AndCanBeRepeated)
{
    const fs::path day = dir / "ev";
    WriteFile(day / "d.png", "IMG");
    WriteFile(day / "d.json/keep", "a non-empty directory cannot be removed");
    const int32_t id = AddMeteor(5, (day / "d.png").string());
    const std::string path = "/meteor/del/" + std::to_string(id);
    EXPECT_EQ(Client().Delete(path)->status, 500);
    EXPECT_EQ(db.CountMeteors(0, 10), 1);
    EXPECT_TRUE(fs::exists(day / "d.png"));
    fs::remove_all(day / "d.json");
    EXPECT_EQ(Client().Delete(path)->status, 200);
    EXPECT_EQ(db.CountMeteors(0, 10), 0);
    EXPECT_FALSE(fs::exists(day / "d.png"));
}

// An event whose day folder was removed by hand is deleted while the
// camera's output root can be seen; while the root itself is away (a disk
// not mounted yet) the event is kept and the delete answers 500.
TEST_F(WebRoutesTest, DeleteOfAnEventWhoseFolderIsGoneFollowsTheOutputRoot)
{
    cfg.data = dir.Path().string();
    server = nullptr;
    StartServer();
    const fs::path root = dir / "cam0";
    WriteFile(root / "20260101" / "k.png", "IMG");
    WriteFile(root / "20260102" / "g.png", "IMG");
    const int32_t kept = AddMeteor(5, (root / "20260101" / "k.png").string());
    const int32_t gone = AddMeteor(6, (root / "20260102" / "g.png").string());
    fs::remove_all(root / "20260102");
    EXPECT_EQ(Client().Delete("/meteor/del/" + std::to_string(gone))->status, 200);
    EXPECT_EQ(db.CountMeteors(0, 10), 1);

    fs::rename(root, dir / "unmounted");
    EXPECT_EQ(Client().Delete("/meteor/del/" + std::to_string(kept))->status, 500);
    EXPECT_EQ(db.CountMeteors(0, 10), 1);
    fs::rename(dir / "unmounted", root);
    EXPECT_EQ(Client().Delete("/meteor/del/" + std::to_string(kept))->status, 200);
    EXPECT_EQ(db.CountMeteors(0, 10), 0);
    EXPECT_FALSE(fs::exists(root / "20260101" / "k.png"));
}

TEST_F(WebRoutesTest, DeleteWithATokenNeedsTheBearer)
{
    cfg.webtoken = "s3cret";
    server = nullptr;
    StartServer();
    const int32_t id = AddMeteor(5);
    LogCapture log;
    const std::string path = "/meteor/del/" + std::to_string(id);
    EXPECT_EQ(Client().Delete(path)->status, 403);
    EXPECT_EQ(Client().Delete(path, {{"Authorization", "Bearer wrong"}})->status, 403);
    EXPECT_EQ(db.CountMeteors(0, 10), 1);
    EXPECT_EQ(Client().Delete(path, {{"Authorization", "Bearer s3cret"}})->status, 200);
    EXPECT_EQ(db.CountMeteors(0, 10), 0);
    // The scheme's name is case-insensitive; the token is not.
    const std::string other = "/meteor/del/" + std::to_string(AddMeteor(6));
    EXPECT_EQ(Client().Delete(other, {{"Authorization", "bearer S3CRET"}})->status, 403);
    EXPECT_EQ(Client().Delete(other, {{"Authorization", "bearer s3cret"}})->status, 200);
    EXPECT_EQ(db.CountMeteors(0, 10), 0);
    EXPECT_FALSE(log.ContainsFragment("s3cret"));
}

std::string DeleteRequest(int32_t id, const std::string& host)
{
    return "DELETE /meteor/del/" + std::to_string(id) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// Without a token a delete may come from a browser on this machine only
// when it names the station as this machine reaches it: a page of another
// site whose name was rebound to 127.0.0.1 sends its own name as the Host.
TEST_F(WebRoutesTest, TokenlessDeleteNeedsTheStationAsItsHost)
{
    const std::string p = std::to_string(port);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"attacker.example:" + p, 403},
        {"attacker.example", 403},
        {"127.0.0.1.attacker.example:" + p, 403},
        {"localhost.attacker.example:" + p, 403},
        {"127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1), 403},
        {"127.0.0.1", 403},
        {"localhost", 403},
        // The library would decode it to the station's name and port.
        {"127.0.0.1%3A" + p, 403},
        {"localhost%3a" + p, 403},
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const int32_t id = AddMeteor(5);
        EXPECT_EQ(RawRequest(port, DeleteRequest(id, c.host)), c.status);
        EXPECT_EQ(db.Storage().GetOptional<MeteorRecord>(id).has_value(), c.status != 200);
    }
}

// A client that keeps sending refused deletes writes one warning, then one
// a minute with the count of those refused meanwhile: it cannot push the
// older lines out of the rotating log.
TEST_F(WebRoutesTest, RefusedDeletesAreLoggedOnceAMinuteWithTheirCount)
{
    std::atomic<int64_t> now{1'800'000'000};
    server->SetClock([&now] { return now.load(); });
    const int32_t id = AddMeteor(5);
    LogCapture log;
    const auto refusals = [&log] {
        std::vector<std::string> lines;
        for (const std::string& text : log.Texts(spdlog::level::warn))
            if (text.find("delete refused") != std::string::npos)
                lines.push_back(text);
        return lines;
    };
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(RawRequest(port, DeleteRequest(id, "attacker.example")), 403);
        now += 1;
    }
    EXPECT_EQ(refusals().size(), 2u);  // at 0 s and at 60 s
    now += 60;
    EXPECT_EQ(RawRequest(port, DeleteRequest(id, "attacker.example")), 403);
    const std::vector<std::string> lines = refusals();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("59 more"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("39 more"), std::string::npos) << lines[2];
    // A wall clock set back starts a new minute.
    now -= 3600;
    EXPECT_EQ(RawRequest(port, DeleteRequest(id, "attacker.example")), 403);
    EXPECT_EQ(refusals().size(), 4u);
}

// A camera of the shared test plug-in, fed frames directly.
class WebLiveTest : public WebRoutesTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(camera.cam, nullptr);
        cameras.push_back(camera.cam);
        WebRoutesTest::SetUp();
    }

    // The camera uses the plug-in manager's entry: it goes first.
    void TearDown() override
    {
        server.reset();
        cameras.clear();
        camera.cam.reset();
    }

    void Feed(int width, int height)
    {
        camera.Feed(std::vector<uint8_t>(static_cast<size_t>(width) * height * 3, 90), width, height);
    }

    FedCamera camera;
};

TEST_F(WebLiveTest, PreviewIsBase64OfAHalfSizePngServedOnce)
{
    for (auto [w, h] : {std::pair{128, 72}, std::pair{129, 73}}) {
        Feed(w, h);
        auto res = Client().Get("/live/0");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
        const auto png = Base64Decode(res->body);
        size_t stride = 0, width = 0, height = 0;
        SimdPixelFormatType format = SimdPixelFormatBgr24;
        uint8_t* pixels = SimdImageLoadFromMemory(png.data(), png.size(), &stride, &width, &height, &format);
        ASSERT_NE(pixels, nullptr);
        SimdFree(pixels);
        EXPECT_EQ(width, 64u);
        EXPECT_EQ(height, 36u);
        auto again = Client().Get("/live/0");
        EXPECT_EQ(again->status, 200);
        EXPECT_EQ(again->body, "Fail to get frame");
    }
    EXPECT_EQ(Client().Get("/live/1")->status, 404);
    Feed(3, 1);
    EXPECT_EQ(Client().Get("/live/0")->body, "Fail to get frame");
}

// A station with one camera, for its controls.
class WebCameraTest : public WebRoutesTest {
protected:
    void SetUp() override
    {
        WebRoutesTest::SetUp();
        RestartWithACamera();
        ASSERT_GT(port, 0);
    }
};

// The camera controls follow the delete's rule: a page of another site (a
// form, a fetch without CORS, a rebound name) cannot reach them.
TEST_F(WebCameraTest, CameraControlsNeedTheStationAsTheirHostOrTheToken)
{
    const std::string p = std::to_string(port);
    const auto post = [this](const std::string& path, const std::string& fields) {
        return RawRequest(port, "POST " + path + " HTTP/1.1\r\n" + fields + "Connection: close\r\n\r\n");
    };
    LogCapture log;
    for (const char* path : {"/cam/0/exp/100", "/cam/0/gain/3"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(post(path, "Host: attacker.example:" + p + "\r\n"), 403);
        EXPECT_EQ(post(path, "Host: attacker.example\r\nOrigin: http://attacker.example\r\n"), 403);
        EXPECT_EQ(post(path, "Host: 127.0.0.1%3A" + p + "\r\n"), 403);
        EXPECT_EQ(post(path, "Host: 127.0.0.1:" + p + "\r\n"), 200);
        EXPECT_EQ(post(path, "Host: localhost:" + p + "\r\n"), 200);
    }
    EXPECT_TRUE(log.ContainsFragment("camera control refused for peer 127.0.0.1"));

    cfg.webtoken = "s3cret";
    server = nullptr;
    StartServer();
    const std::string q = std::to_string(port);
    EXPECT_EQ(post("/cam/0/exp/100", "Host: 127.0.0.1:" + q + "\r\n"), 403);
    EXPECT_EQ(post("/cam/0/exp/100", "Host: 127.0.0.1:" + q + "\r\nAuthorization: Bearer wrong\r\n"), 403);
    EXPECT_EQ(post("/cam/0/exp/100", "Host: x\r\nAuthorization: Bearer s3cret\r\n"), 200);
}

// A control of the camera answers an empty 200; one of a camera the station
// does not have answers 404, as its live preview does.
TEST_F(WebCameraTest, CameraControlsAnswerEmpty200Or404ForACameraNotThere)
{
    const struct {
        const char* cam;
        const char* control;
        int status;
    } cases[] = {
        {"0", "/exp/100", 200},
        {"0", "/gain/3", 200},
        {"1", "/exp/100", 404},
        {"7", "/gain/3", 404},
    };
    for (const auto& c : cases) {
        const std::string path = std::string("/cam/") + c.cam + c.control;
        SCOPED_TRACE(path);
        auto res = Client().Post(path, "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 200) {
            EXPECT_TRUE(res->body.empty());
        } else {
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
        }
        EXPECT_EQ(Client().Get(std::string("/live/") + c.cam)->status == 404, c.status == 404);
    }
}

// A request that carries a field a proxy adds did not start on this
// machine, whatever its peer and Host say: without a token it may neither
// delete nor reach a camera, with the token it may. A request from this
// machine without such a field still may.
TEST_F(WebCameraTest, ForwardedRequestsNeedTheTokenToDeleteOrReachACamera)
{
    const struct {
        std::string field;
        std::string name;  // as the log names it
    } fields[] = {
        {"Forwarded: for=192.0.2.60;proto=http;by=127.0.0.1", "Forwarded"},
        {"X-Forwarded-For: 192.0.2.60", "X-Forwarded-For"},
        {"X-Real-IP: 192.0.2.60", "X-Real-IP"},
        {"Via: 1.1 front", "Via"},
        {"x-forwarded-for: 192.0.2.60", "X-Forwarded-For"},
    };
    const auto request = [this](const std::string& method, const std::string& path, const std::string& fields) {
        return RawRequest(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\n" + fields + "Connection: close\r\n\r\n");
    };
    // Each case a minute after the last, so that each refusal has its line.
    std::atomic<int64_t> now{1'800'000'000};
    for (const std::string token : {"", "s3cret"}) {
        cfg.webtoken = token;
        server = nullptr;
        StartServer();
        server->SetClock([&now] { return now.load(); });
        const std::string bearer = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
        for (const auto& [field, name] : fields) {
            SCOPED_TRACE("token '" + token + "', " + field);
            now += 120;
            LogCapture log;
            const int32_t id = AddMeteor(5);
            const std::string del = "/meteor/del/" + std::to_string(id);
            EXPECT_EQ(request("DELETE", del, field + "\r\n"), 403);
            EXPECT_TRUE(db.Storage().GetOptional<MeteorRecord>(id).has_value());
            EXPECT_EQ(request("POST", "/cam/0/exp/100", field + "\r\n"), 403);
            if (token.empty()) {
                EXPECT_TRUE(log.ContainsFragment("delete refused for peer 127.0.0.1: it came through a proxy (" +
                                                 name + ")"));
            } else {
                EXPECT_TRUE(log.ContainsFragment("delete refused for peer 127.0.0.1: it does not carry the webtoken"));
                EXPECT_EQ(request("DELETE", del, field + "\r\n" + bearer), 200);
                EXPECT_FALSE(db.Storage().GetOptional<MeteorRecord>(id).has_value());
                EXPECT_EQ(request("POST", "/cam/0/exp/100", field + "\r\n" + bearer), 200);
            }
            EXPECT_FALSE(log.ContainsFragment("s3cret"));
        }
    }
    // Straight from this machine, naming the station, no token is needed.
    cfg.webtoken.clear();
    server = nullptr;
    StartServer();
    const int32_t id = AddMeteor(5);
    EXPECT_EQ(request("DELETE", "/meteor/del/" + std::to_string(id), ""), 200);
    EXPECT_FALSE(db.Storage().GetOptional<MeteorRecord>(id).has_value());
    EXPECT_EQ(request("POST", "/cam/0/gain/3", ""), 200);
}

TEST_F(WebRoutesTest, LiveWithoutCamerasIs404)
{
    auto res = Client().Get("/live/0");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
}

}  // namespace
}  // namespace ov::test
