// The V4L2 camera plug-in: the shipped library on this machine (no video
// device), and the same sources on the fake kernel as a test library loaded
// through the plug-in manager.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <thread>

#include "plugins/PluginTestKit.h"
#include "plugins/fake_v4l2/FakeV4l2.h"
#include "support/LogCapture.h"

namespace ov::test {
namespace {

using fakev4l2::Fake;

// Looks for names in /dev that begin with "video", whatever follows, so even an odd name makes the
// caller skip its test.
bool MachineHasVideoNodes()
{
    for (const auto& entry : std::filesystem::directory_iterator("/dev"))
        if (entry.path().filename().string().rfind("video", 0) == 0)
            return true;
    return false;
}

TEST(LumengrabShipped, LoadsListsNothingAndFailsToOpenWithoutADevice)
{
    // With real nodes present, the empty listing and the failed open expected below would depend
    // on the machine.
    if (MachineHasVideoNodes())
        GTEST_SKIP() << "this machine has video nodes";
    ShippedPlugins plugins;
    const CamPluginApiV1& cam = plugins.Camera("V4L2");
    auto names = ExportedSymbols(plugins.manager.cameras.Get("V4L2")->descriptor.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cam_plugin_get_api_v1", "plugin_info"}));
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(cam.create(&ctx), PluginStatus::Ok);
    // The listing is allocated by the plug-in and must go back through its own free_string, not
    // through the host's free or delete.
    char* text = nullptr;
    ASSERT_EQ(cam.list_devices(ctx, &text), PluginStatus::Ok);
    EXPECT_STREQ(text, "[]");
    cam.free_string(text);
    // The id is a bare number, and the error text shows the node path the plug-in made of it.
    EXPECT_EQ(cam.open(ctx, "0", 640, 480, 30, "{}"), PluginStatus::Failed);
    EXPECT_STREQ(cam.get_last_error(ctx), "failed to open camera device /dev/video0");
    cam.destroy(ctx);
}

// A station stopping while a camera opens calls stop beside the open: every
// failed open still tells the host why (and, under ThreadSanitizer, stop
// and open share no unguarded data).
TEST(LumengrabShipped, StopsBesideAFailingOpenKeepEveryErrorText)
{
    ShippedPlugins plugins;
    EXPECT_EQ(OpensLeftWithoutReason(plugins.Camera("V4L2"), "/dev/video-orvanta-none", 3000), 0);
}

// The test library on the fake kernel, loaded through the plug-in manager.
class Lumengrab : public ::testing::Test {
protected:
    // Loads the plug-in as the host would, then reaches into the same library for the fake behind
    // it. A missing plug-in throws, because a constructor cannot use ASSERT and the later lines
    // need the entry.
    Lumengrab()
    {
        manager_.LoadDir(OV_FAKE_V4L2_DIR);
        const auto* entry = manager_.cameras.Get("V4L2");
        if (entry == nullptr)
            throw std::runtime_error("fake V4L2 plug-in not loaded");
        cam_ = entry->api;
        // A second load of the same path shares the instance the manager loaded, so the fake
        // fetched here is the one the plug-in's calls reach.
        library_ = DynLib::Load(entry->descriptor.path);
        fake_ = reinterpret_cast<Fake* (*)()>(library_.Symbol("fake_v4l2"))();
        // The fake lives in the library and not in this fixture, so it is put back to its starting
        // state before the test changes it.
        fake_->Reset();
    }
    // Done here and not in the constructor because ASSERT works in SetUp, and a failure here keeps
    // the test body from running without a context.
    void SetUp() override { ASSERT_EQ(cam_.create(&ctx_), PluginStatus::Ok); }
    void TearDown() override { cam_.destroy(ctx_); }

    // Returns a reference without taking the lock. While a capture is running, the caller has to
    // hold fake_->mutex around its use.
    fakev4l2::Node& Node0() { return fake_->nodes[0]; }
    std::string Error() { return cam_.get_last_error(ctx_); }
    // Control writes as pairs of id and value, in the order they were made, copied under the lock
    // so the caller can compare them freely.
    std::vector<std::pair<uint32_t, int32_t>> Writes()
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        return Node0().writes;
    }
    // Sum of the waits the fake has recorded, in milliseconds. The 64-bit start value also sets
    // the type of the sum.
    int64_t SleptMs()
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        return std::accumulate(fake_->sleeps.begin(), fake_->sleeps.end(), int64_t{0});
    }

    PluginManager manager_;
    CamPluginApiV1 cam_{};
    DynLib library_;
    Fake* fake_ = nullptr;
    CamPluginCtx* ctx_ = nullptr;
};

TEST_F(Lumengrab, TableAndStatuses)
{
    EXPECT_EQ(cam_.struct_size, 136u);
    EXPECT_EQ(cam_.api_minor, 2u);
    EXPECT_EQ(cam_.scan_file, nullptr);
    EXPECT_EQ(cam_.get_options, nullptr);
    EXPECT_NE(cam_.free_string, nullptr);
    EXPECT_EQ(manager_.cameras.Get("V4L2")->descriptor.name, "V4L2 Camera");

    FrameSink sink(false);
    EXPECT_EQ(cam_.open(ctx_, nullptr, 0, 0, 0, ""), PluginStatus::InvalidArgument);
    EXPECT_EQ(Error(), "invalid open arguments");
    // A rate of -1 is an argument error, while 0 leaves the choice to the plug-in, as the
    // successful open below shows.
    EXPECT_EQ(cam_.open(ctx_, "0", 0, 0, -1, ""), PluginStatus::InvalidArgument);
    EXPECT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Failed);
    EXPECT_EQ(Error(), "failed to start camera capture");
    EXPECT_EQ(cam_.start(ctx_, nullptr, &sink), PluginStatus::InvalidArgument);
    EXPECT_EQ(Error(), "invalid start arguments");
    EXPECT_EQ(cam_.open(ctx_, "/dev/video5", 0, 0, 0, ""), PluginStatus::Failed);
    EXPECT_EQ(Error(), "failed to open camera device /dev/video5");
    // An empty id does not fall back to a first device; it fails with a text of its own, since
    // there is no path to name.
    EXPECT_EQ(cam_.open(ctx_, "", 0, 0, 0, ""), PluginStatus::Failed);
    EXPECT_EQ(Error(), "failed to open camera device: no device given");
    ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, nullptr), PluginStatus::Ok);
    EXPECT_EQ(Error(), "");
    // No rate was asked for, and the device was set to 30 pictures a second.
    EXPECT_EQ(Node0().rateDenominator, 30u);
    ASSERT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Ok);
    EXPECT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::AlreadyRunning);
    EXPECT_EQ(cam_.open(ctx_, "0", 0, 0, 0, ""), PluginStatus::AlreadyRunning);
    EXPECT_EQ(Error(), "camera is already running");
    EXPECT_TRUE(sink.WaitFor(3, 10));
    cam_.stop(ctx_);
    EXPECT_EQ(Error(), "camera is already running");  // a stop leaves the last failure's text
    // Stop ends the capture but keeps the device open, so a new start needs no open. Only the
    // close below gives the device up, after which start fails.
    ASSERT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Ok);  // the same open device again
    cam_.close(ctx_);
    EXPECT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Failed);
    // No descriptor is left after the failed opens, the two starts and the close.
    EXPECT_EQ(fake_->openDescriptors, 0);
}

TEST_F(Lumengrab, DeviceIdAndFormatChoice)
{
    // The second node sits at index 1 but is called /dev/video2, so mistaking the number in the id
    // for a position in the list would fail.
    fake_->nodes.push_back(fakev4l2::Node{});
    fake_->nodes.back().path = "/dev/video2";
    ASSERT_EQ(cam_.open(ctx_, "2", 0, 0, 15, R"({"format":"MJPEG"})"), PluginStatus::Ok);
    EXPECT_EQ(fake_->nodes[1].format, unsigned(V4L2_PIX_FMT_MJPEG));
    EXPECT_EQ(fake_->nodes[1].rateDenominator, 15u);
    // The word MJPEG inside the value of another key is enough to choose that format. This open
    // also replaces the one on node 2 without a close in between.
    ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, R"({"note":"not MJPEG really"})"), PluginStatus::Ok);
    EXPECT_EQ(Node0().format, unsigned(V4L2_PIX_FMT_MJPEG));
    // Without the word in the options the choice returns to UYVY, so nothing carries over from the
    // previous open.
    ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, ""), PluginStatus::Ok);
    EXPECT_EQ(Node0().format, unsigned(V4L2_PIX_FMT_UYVY));
}

TEST_F(Lumengrab, TheNumberTheNodeNameAndThePathOpenTheSameNode)
{
    LogCapture log;
    for (const char* id : {"0", "video0", "/dev/video0"}) {
        SCOPED_TRACE(id);
        const int before = Node0().opens;
        ASSERT_EQ(cam_.open(ctx_, id, 0, 0, 0, ""), PluginStatus::Ok) << Error();
        // Exactly one more open of the node: the three spellings lead to it directly, with no
        // trial opens.
        EXPECT_EQ(Node0().opens, before + 1);
        cam_.close(ctx_);
    }
    // A node that is not there: the error and the log line name the node tried.
    for (const char* id : {"7", "video7", "/dev/video7"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(cam_.open(ctx_, id, 0, 0, 0, ""), PluginStatus::Failed);
        EXPECT_EQ(Error(), "failed to open camera device /dev/video7");
    }
    // These fragments would appear if the prefix were put in front of an id that already contains
    // all or part of the path.
    EXPECT_FALSE(log.ContainsFragment("/dev/video/dev/"));
    EXPECT_FALSE(log.ContainsFragment("/dev/videovideo"));
    EXPECT_TRUE(log.Contains("[cam_lumengrab] Failed to open /dev/video7"));
}

TEST_F(Lumengrab, FramesAreTheMappedBuffersAsNegotiated)
{
    // Makes a row longer than its pixels, so a stride worked out from the width alone would be
    // wrong.
    Node0().rowPadding = 16;
    struct Seen {
        std::mutex mutex;
        std::vector<const uint8_t*> data;
        std::vector<CapturedFrame> frames;
        // Keeps the address of the picture and no pixels. The address is what shows, further down,
        // that the plug-in hands out the mapped buffer itself and not a copy.
        static void On(void* user, const uint8_t* data, int32_t stride, int32_t w, int32_t h, FrameFormat f)
        {
            auto* s = static_cast<Seen*>(user);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->data.push_back(data);
            s->frames.push_back({stride, w, h, static_cast<int32_t>(f), {}});
        }
    } seen;
    ASSERT_EQ(cam_.open(ctx_, "0", 320, 200, 30, "{}"), PluginStatus::Ok);
    std::vector<void*> mapped;
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        // Taken after the open, which maps the buffers, and before the start, so the list is
        // complete by the time frames arrive.
        mapped = fake_->mapped;
    }
    ASSERT_EQ(cam_.start(ctx_, Seen::On, &seen), PluginStatus::Ok);
    auto count = [&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return seen.frames.size();
    };
    // Waits at most 400 x 5 ms = 2 seconds; a slower run fails at the count check after the stop.
    for (int i = 0; i < 400 && count() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // After the stop no more callbacks are expected, so the vectors are read below without the
    // lock.
    cam_.stop(ctx_);
    ASSERT_GE(seen.frames.size(), 8u);
    for (size_t i = 0; i < seen.frames.size(); ++i) {
        EXPECT_NE(std::find(mapped.begin(), mapped.end(), static_cast<const void*>(seen.data[i])), mapped.end());
        // UYVY takes two bytes per pixel, so a row is 640 bytes of picture plus 16 of padding, 656
        // in all.
        EXPECT_EQ(seen.frames[i].stride, 320 * 2 + 16);
        EXPECT_EQ(seen.frames[i].width, 320);
        EXPECT_EQ(seen.frames[i].height, 200);
        EXPECT_EQ(seen.frames[i].format, 1);
    }
}

TEST_F(Lumengrab, ShortBuffersAreNotHandedOverAndReconnect)
{
    LogCapture log;
    // A 64x48 UYVY picture needs 64 x 2 x 48 = 6144 bytes. Passing on a buffer with only 100 valid
    // ones would show stale or unset memory as a picture.
    Node0().bytesUsed = 100;  // far less than a UYVY picture
    FrameSink sink(false);
    ASSERT_EQ(cam_.open(ctx_, "0", 64, 48, 30, ""), PluginStatus::Ok);
    ASSERT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Ok);
    // Waits for the reconnect line, which shows that the short buffers were treated as a lost
    // device and that the reopen after it succeeded.
    for (int i = 0; i < 400 && !log.ContainsFragment("reconnected /dev/video0"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cam_.stop(ctx_);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_TRUE(log.Contains("[cam_lumengrab] capture lost for /dev/video0; reconnecting in 2s"));
}

TEST_F(Lumengrab, ControlsSnapToTheirRangeAndStep)
{
    // One set of options, the exposure range the device offers, and the exact control writes
    // expected, order included.
    struct Case {
        const char* options;
        fakev4l2::Control exposure;
        std::vector<std::pair<uint32_t, int32_t>> writes;
    };
    // The numbers are minimum, maximum, step, default and current value. Exposure counts in tenths
    // of a millisecond.
    fakev4l2::Control step1{1, 10000, 1, 100, 100};
    fakev4l2::Control step10{1, 5000, 10, 100, 100};
    // 33.3 ms is 333 units. With step 1 that is kept; with step 10 counted from the minimum of 1
    // the allowed values are 1, 11, ... 331, 341, and 331 is nearest. The switch to manual is
    // written before the value. A quoted "true" is not a boolean and writes nothing, nor does an
    // exposure time without the automatic switched off. A gain of 7.6 rounds to 8.
    const std::vector<Case> cases = {
        {R"({"exposure_auto":false,"exposure_ms":33.3})",
         step1,
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, {V4L2_CID_EXPOSURE_ABSOLUTE, 333}}},
        {R"({"exposure_auto":false,"exposure_ms":33.3})",
         step10,
         {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, {V4L2_CID_EXPOSURE_ABSOLUTE, 331}}},
        {R"({"exposure_auto":"true"})", step1, {}},
        {R"({"exposure_ms":20})", step1, {}},
        {R"({"exposure_auto":true})", step1, {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}}},
        {R"({"gain_auto":false,"gain":7.6})", step1, {{V4L2_CID_AUTOGAIN, 0}, {V4L2_CID_GAIN, 8}}},
    };
    for (const auto& c : cases) {
        // Clears the writes and controls of the previous case, so the controls have to be set up
        // again before the open.
        fake_->Reset();
        auto& n = Node0();
        n.controls[V4L2_CID_EXPOSURE_ABSOLUTE] = c.exposure;
        fakev4l2::Control menu{0, 3, 1, 3, 3, V4L2_CTRL_TYPE_MENU};
        menu.menu = {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY};  // only aperture priority is automatic
        n.controls[V4L2_CID_EXPOSURE_AUTO] = menu;
        n.controls[V4L2_CID_AUTOGAIN] = fakev4l2::Control{0, 1, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN};
        n.controls[V4L2_CID_GAIN] = fakev4l2::Control{0, 255, 1, 0, 0};
        // The controls must be in place by now: the options are applied during the open, and the
        // writes are checked with no capture started.
        ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, c.options), PluginStatus::Ok) << c.options;
        EXPECT_EQ(Writes(), c.writes) << c.options;
        cam_.close(ctx_);
    }
}

TEST_F(Lumengrab, SilentOrUnpluggedDevicesAreReopenedWithGrowingDelays)
{
    LogCapture log;
    // Returns what follows the prefix in the matching log lines, in log order, so the reconnect
    // lines shrink to their delays, such as "2s".
    auto linesStarting = [&](const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& text : log.Texts())
            if (text.rfind(prefix, 0) == 0)
                found.push_back(text.substr(prefix.size()));
        return found;
    };
    const std::string lost = "[cam_lumengrab] capture lost for /dev/video0; reconnecting in ";
    // Polls for up to 3000 x 2 ms = 6 seconds and then asks once more. The delays in this test add
    // up to minutes; it can finish because the fake records them without really sleeping.
    auto waitUntil = [&](auto done) {
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    FrameSink sink(false);
    // Opened while the device still works, so the losses below come from a running capture and not
    // from a failed open.
    ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, ""), PluginStatus::Ok);
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        Node0().silent = true;  // three timed-out waits, then a reopen that works
    }
    ASSERT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Ok);
    // After a good reopen the next loss starts at 2 s again.
    EXPECT_TRUE(waitUntil([&] { return linesStarting(lost).size() >= 2; }));
    EXPECT_TRUE(log.Contains("[cam_lumengrab] reconnected /dev/video0"));
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        Node0().present = false;  // unplugged: reopening fails until it returns
    }
    // Counted after the device is gone, so the seven further lines are long enough to hold the
    // whole climb of the delays.
    const size_t before = linesStarting(lost).size();
    EXPECT_TRUE(waitUntil([&] { return linesStarting(lost).size() >= before + 7; }));
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        // Both have to be undone: a node that is present but still silent would reopen and then be
        // lost again without a frame.
        Node0().present = true;
        Node0().silent = false;
    }
    // Frames arriving now show that the same start survives all the losses; the host did not have
    // to call open or start again.
    EXPECT_TRUE(sink.WaitFor(3, 10));
    cam_.stop(ctx_);

    const auto delays = linesStarting(lost);
    ASSERT_GE(delays.size(), before + 7);
    EXPECT_EQ(delays[0], "2s");
    EXPECT_EQ(delays[1], "2s");
    // The delay climbs on failed reopens and stays at 60 s. The sequence is searched for, not
    // expected at a fixed place, because the number of 2 s losses before the unplugging depends on
    // timing. The total checked below is 171 seconds; it leaves out the last 60, whose line is
    // logged before its wait is over.
    const std::vector<std::string> growing = {"2s", "5s", "10s", "30s", "60s", "60s", "60s"};
    EXPECT_NE(std::search(delays.begin() + 1, delays.end(), growing.begin(), growing.end()), delays.end());
    // The slices the seam slept add up to the delays.
    EXPECT_GE(SleptMs(), (2 + 2 + 2 + 5 + 10 + 30 + 60 + 60) * 1000);
    EXPECT_TRUE(log.Contains("[cam_lumengrab] Failed to open /dev/video0"));
}

TEST_F(Lumengrab, StopDuringARealBackoffWaitIsPrompt)
{
    ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, ""), PluginStatus::Ok);
    FrameSink sink(false);
    {
        std::lock_guard<std::recursive_mutex> lock(fake_->mutex);
        // Makes the backoff take real time, since a wait that is only recorded would be over
        // before the stop could interrupt it.
        fake_->realSleep = true;
        Node0().present = false;
    }
    ASSERT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Ok);
    // Waits for the first recorded sleep, which shows that the capture has noticed the loss and is
    // now backing off.
    for (int i = 0; i < 500 && SleptMs() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Moves the stop well into the first delay of 2 seconds. About 1.7 seconds are then left, so a
    // stop that sat them out would miss the limit of 1 second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double start = NowSeconds();
    cam_.stop(ctx_);
    EXPECT_LT(NowSeconds() - start, 1.0);
    // Stopped while reconnecting: no capture object until the next open.
    EXPECT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Failed);
}

TEST_F(Lumengrab, StartStopCloseRaceTheCaptureThread)
{
    // The remainders mix the cases: round 0 waits for a frame and stops, round 1 does neither,
    // round 2 only waits, round 3 only stops. Without the stop, close meets a running capture.
    for (int round = 0; round < 20; ++round) {
        FrameSink sink(false);
        ASSERT_EQ(cam_.open(ctx_, "0", 0, 0, 0, ""), PluginStatus::Ok);
        ASSERT_EQ(cam_.start(ctx_, FrameSink::OnFrame, &sink), PluginStatus::Ok);
        if (round % 2 == 0)
            sink.WaitFor(1, 5);
        if (round % 3 == 0)
            cam_.stop(ctx_);
        // Close has to end the capture thread before it returns, because the sink it delivers to
        // is destroyed at the end of the round.
        cam_.close(ctx_);
    }
}

// Listings on the fake.
class LumengrabListings : public Lumengrab {
protected:
    // Runs one listing slot; its status and text (released again).
    template <class Call>
    std::pair<PluginStatus, std::string> Listed(Call&& call)
    {
        // Starts as null so that a call which sets no text is told apart, as "(null)", from one
        // that returns an empty string.
        char* text = nullptr;
        const PluginStatus status = call(&text);
        std::string out = text != nullptr ? text : "(null)";
        // Released only after the copy above. The pointer can still be null here if the call
        // failed, so free_string has to accept that.
        cam_.free_string(text);
        return {status, out};
    }
    std::pair<PluginStatus, std::string> Devices()
    {
        return Listed([&](char** out) { return cam_.list_devices(ctx_, out); });
    }
    std::pair<PluginStatus, std::string> Formats(const char* id)
    {
        return Listed([&](char** out) { return cam_.list_formats(ctx_, id, out); });
    }
    std::pair<PluginStatus, std::string> Controls(const char* id)
    {
        return Listed([&](char** out) { return cam_.list_controls(ctx_, id, out); });
    }
};

TEST_F(LumengrabListings, DevicesAreCaptureNodesSortedByNumber)
{
    // The device as a whole can capture video, but this node's own capabilities name only
    // metadata. With V4L2_CAP_DEVICE_CAPS set the node's own ones count, so video1 is left out.
    fakev4l2::Node meta;
    meta.path = "/dev/video1";
    meta.capabilities = V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE;
    meta.deviceCaps = V4L2_CAP_META_CAPTURE;
    fakev4l2::Node second;
    // Number 10 tells sorting by number from sorting by text, which would put it before 2.
    second.path = "/dev/video10";
    // The quotes and the control character must come out escaped, or the listing would not be
    // valid JSON. With no bus text, the name gets no brackets after it.
    second.card = "Odd \"Cam\"\x01";
    second.bus = "";
    // With neither a card nor a bus text, the node's path serves as its name.
    fakev4l2::Node nameless;
    nameless.path = "/dev/video2";
    nameless.card = "";
    nameless.bus = "";
    fake_->nodes.push_back(meta);
    fake_->nodes.push_back(second);
    fake_->nodes.push_back(nameless);
    // Out of order on purpose, with three names that are not "video" followed by digits alone;
    // none of those three may be listed.
    fake_->devEntries = {"video10", "video", "video0a", "video1", "video2", "video0", "null"};
    EXPECT_EQ(Devices(),
              std::make_pair(PluginStatus::Ok, std::string(R"x([{"id":"0","name":"Fake Camera (usb-0000:00:14.0-1)"},)x"
                                                           R"x({"id":"2","name":"/dev/video2"},)x"
                                                           R"x({"id":"10","name":"Odd \"Cam\"\u0001"}])x")));
    // A device directory that cannot be read counts as having no cameras: the status stays Ok and
    // the list is empty.
    fake_->devReadable = false;
    EXPECT_EQ(Devices(), std::make_pair(PluginStatus::Ok, std::string("[]")));
    char* text = nullptr;
    // With no context to hold it, the reason goes to the text read with a null context.
    EXPECT_EQ(cam_.list_devices(nullptr, &text), PluginStatus::InvalidArgument);
    EXPECT_STREQ(cam_.get_last_error(nullptr), "invalid list_devices arguments");
}

TEST_F(LumengrabListings, FormatsOfOneDevice)
{
    auto& n = Node0();
    // The interval 1/30 is given twice and must appear once in the listing.
    fakev4l2::FrameSize vga{V4L2_FRMSIZE_TYPE_DISCRETE, 640, 480, 0, 0, {{1, 30}, {1, 15}, {1, 30}}};
    // 30000 / 1001 is about 29.97 pictures a second, listed as 30.
    fakev4l2::FrameSize hd{V4L2_FRMSIZE_TYPE_DISCRETE, 1280, 720, 0, 0, {{1001, 30000}}};
    // A size without any intervals is not dropped; it is listed at 30 pictures a second.
    fakev4l2::FrameSize noIntervals{V4L2_FRMSIZE_TYPE_DISCRETE, 320, 240, 0, 0, {}};
    // A stepwise range becomes two entries, its smallest and its largest size, and nothing in
    // between: 160x120 and 1920x1080, both at 5.
    fakev4l2::FrameSize range{V4L2_FRMSIZE_TYPE_STEPWISE, 160, 120, 1920, 1080, {{1, 5}}};
    n.sizes[V4L2_PIX_FMT_UYVY] = {vga, noIntervals};
    n.sizes[V4L2_PIX_FMT_MJPEG] = {vga, hd, range};
    // Larger pictures come first, then higher rates, then the format by name, so 640x480 at 30
    // lists MJPEG before UYVY and both before the rate of 15.
    const std::string expected = R"([{"width":1920,"height":1080,"fps":5,"format":"MJPEG"},)"
                                 R"({"width":1280,"height":720,"fps":30,"format":"MJPEG"},)"
                                 R"({"width":640,"height":480,"fps":30,"format":"MJPEG"},)"
                                 R"({"width":640,"height":480,"fps":30,"format":"UYVY"},)"
                                 R"({"width":640,"height":480,"fps":15,"format":"MJPEG"},)"
                                 R"({"width":640,"height":480,"fps":15,"format":"UYVY"},)"
                                 R"({"width":320,"height":240,"fps":30,"format":"UYVY"},)"
                                 R"({"width":160,"height":120,"fps":5,"format":"MJPEG"}])";
    for (const char* id : {"0", "video0", "/dev/video0"})
        EXPECT_EQ(Formats(id), std::make_pair(PluginStatus::Ok, expected)) << id;
    // A device offering just a format the plug-in does not list gives an empty list with Ok,
    // unlike the empty id below, which fails.
    n.formats = {V4L2_PIX_FMT_YUYV};
    EXPECT_EQ(Formats("0"), std::make_pair(PluginStatus::Ok, std::string("[]")));
    EXPECT_EQ(Formats("").first, PluginStatus::Failed);
    EXPECT_EQ(Error(), "failed to enumerate camera formats");
    EXPECT_EQ(Formats(nullptr).first, PluginStatus::InvalidArgument);
    EXPECT_EQ(Error(), "invalid list_formats arguments");
}

TEST_F(LumengrabListings, ControlsOfOneDevice)
{
    auto& n = Node0();
    // A device without these controls still gets the full object, with a step of 1 and zeros
    // elsewhere, so a reader need not cope with absent keys.
    EXPECT_EQ(Controls("0").second, R"({"exposure":{"supported":false,"min":0,"max":0,"step":1,"default":0,"value":0,)"
                                    R"("auto_supported":false,"manual_supported":false,"auto":false,"unit":"ms"},)"
                                    R"("gain":{"supported":false,"min":0,"max":0,"step":1,"default":0,"value":0,)"
                                    R"("auto_supported":false,"manual_supported":false,"auto":false,"unit":"raw"}})");
    // Automatic exposure alone is not enough.
    n.controls[V4L2_CID_EXPOSURE_AUTO] = fakev4l2::Control{0, 3, 1, 3, 3};
    EXPECT_NE(Controls("0").second.find(R"("exposure":{"supported":false)"), std::string::npos);

    // The device's tenths of a millisecond are turned into milliseconds: 5000 becomes 500, the
    // default 156 becomes 15.6 and the value 333 becomes 33.3. Gain is passed on as it is.
    n.controls[V4L2_CID_EXPOSURE_ABSOLUTE] = fakev4l2::Control{1, 5000, 1, 156, 333};
    n.controls[V4L2_CID_GAIN] = fakev4l2::Control{0, 255, 1, 32, 64};
    // The current value of the automatic control decides "auto": 0 here gives false for gain,
    // while the 3 set above for exposure is aperture priority and gives true.
    n.controls[V4L2_CID_AUTOGAIN] = fakev4l2::Control{0, 1, 1, 1, 0};
    EXPECT_EQ(Controls("video0").second,
              R"({"exposure":{"supported":true,"min":0.1,"max":500,"step":0.1,"default":15.6,"value":33.3,)"
              R"("auto_supported":true,"manual_supported":true,"auto":true,"unit":"ms"},)"
              R"("gain":{"supported":true,"min":0,"max":255,"step":1,"default":32,"value":64,)"
              R"("auto_supported":true,"manual_supported":true,"auto":false,"unit":"raw"}})");
    // The step is converted like the other exposure values, so 5 units read as 0.5 ms.
    n.controls[V4L2_CID_EXPOSURE_ABSOLUTE].step = 5;
    EXPECT_NE(Controls("0").second.find(R"("step":0.5)"), std::string::npos);
    // A node that is not there is an error, not a device with unsupported controls.
    EXPECT_EQ(Controls("/dev/video9").first, PluginStatus::Failed);
    EXPECT_EQ(Error(), "failed to enumerate camera controls");
}

}  // namespace
}  // namespace ov::test
