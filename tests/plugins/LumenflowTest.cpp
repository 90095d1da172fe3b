// The FFmpeg camera plug-in loaded through the plug-in manager: its common
// runtime (descriptor, getter, error texts, logging) and live capture from
// video files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <atomic>
#include <thread>

#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

// A created context, destroyed with the test.
class CamContext {
public:
    // The table is kept by reference, so it must outlive this object. ASSERT macros cannot be used
    // in a constructor, so a failed create is recorded and construction goes on.
    explicit CamContext(const CamPluginApiV1& api) : api_(api) { EXPECT_EQ(api_.create(&ctx_), PluginStatus::Ok); }
    // Destroy runs in whatever state the test left the context, open or not, and also when an
    // assertion returns early.
    ~CamContext() { api_.destroy(ctx_); }
    CamPluginCtx* get() const { return ctx_; }
    // Copies the text into a string, so a result taken here keeps its value when a later call
    // changes the plug-in's text.
    std::string Error() const { return api_.get_last_error(ctx_); }

private:
    const CamPluginApiV1& api_;
    CamPluginCtx* ctx_ = nullptr;
};

// The suite shares one encoded clip, while the plug-ins are loaded afresh for each test because
// plugins_ is an ordinary member.
class Lumenflow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come first: Clip() and File() dereference dir_, which is null until here.
        dir_ = new TempDir();
        SkyOptions options;
        options.width = 96;
        options.height = 64;
        options.starCount = 10;
        SyntheticSky sky(options);
        // The tests below rely on these numbers: 96x64 pixels, 50 frames, and a rate of 25 a
        // second, so the clip lasts about two seconds.
        WriteSkyVideo(sky, Clip(), 50);
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path Clip() { return *dir_ / "sky50.mp4"; }
    static fs::path File(const std::string& name) { return *dir_ / name; }

    // Opens `source`, captures until the file ends and returns the frames.
    std::vector<CapturedFrame> CaptureFile(const fs::path& source, size_t expected)
    {
        CamContext ctx(cam_);
        FrameSink sink;
        EXPECT_EQ(cam_.open(ctx.get(), source.c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << ctx.Error();
        EXPECT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Ok) << ctx.Error();
        // An expectation, not an assertion: after a timeout the stop still runs and the caller
        // gets the frames that did arrive. The pause that follows lets surplus frames show up in
        // the caller's size check.
        EXPECT_TRUE(sink.WaitFor(expected, 20));
        // Let a file run to its end before stopping.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Must precede the return. The sink is declared after ctx and so is destroyed before it,
        // and a capture still running at that moment would call into a dead sink.
        cam_.stop(ctx.get());
        return sink.Frames();
    }

    // Declared before cam_, which is initialised from it and refers to a table obtained through
    // it; members are initialised in declaration order.
    ShippedPlugins plugins_;
    const CamPluginApiV1& cam_ = plugins_.Camera("LIBAV");
    static TempDir* dir_;
};

TempDir* Lumenflow::dir_ = nullptr;

TEST_F(Lumenflow, DescriptorAndTableAsLoaded)
{
    const auto* entry = plugins_.manager.cameras.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->descriptor.category, "camera");
    EXPECT_EQ(entry->descriptor.name, "FFmpeg/libav Camera");
    EXPECT_EQ(entry->descriptor.pluginVersion, "1.0.0");
    EXPECT_EQ(entry->descriptor.apiMinor, 2u);
    EXPECT_EQ(entry->descriptor.minHostMinor, 0u);
    // The table's size in bytes is part of the binary interface, so a field added or removed shows
    // up here.
    EXPECT_EQ(cam_.struct_size, 136u);
    EXPECT_NE(cam_.start_timed, nullptr);
    // These slots are null in this plug-in, so a caller has to test them before calling through
    // them.
    EXPECT_EQ(cam_.list_devices, nullptr);
    EXPECT_EQ(cam_.free_string, nullptr);
    EXPECT_EQ(cam_.get_options, nullptr);

    // Loads the library directly to compare its own JSON with the fields the manager parsed above.
    // The comparison is on the exact text, so the order of the keys counts too.
    const auto library = DynLib::Load(entry->descriptor.path);
    const auto info = reinterpret_cast<const char* (*)()>(library.Symbol("plugin_info"));
    EXPECT_STREQ(info(), R"({"category":"camera","type":"LIBAV","name":"FFmpeg/libav Camera",)"
                         R"("plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})");
}

TEST_F(Lumenflow, ExportsExactlyTheDescriptorAndTheGetter)
{
    auto names = ExportedSymbols(fs::path(ShippedPluginDir()) / "cam_lumenflow.so");
    // Sorted because the comparison below is by position. It is an equality, so one extra exported
    // symbol fails the test just as a missing one does.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cam_plugin_get_api_v1", "plugin_info"}));
}

TEST_F(Lumenflow, GetterHonoursTheDeclaredTableSize)
{
    const auto library = DynLib::Load(plugins_.manager.cameras.Get("LIBAV")->descriptor.path);
    const auto getter = reinterpret_cast<CamPluginGetApiV1Fn>(library.Symbol("cam_plugin_get_api_v1"));
    ASSERT_NE(getter, nullptr);

    // Larger than the 136-byte table and than the largest size declared below, so a write past
    // either end lands in the fill pattern and is noticed.
    unsigned char table[208];
    // Fills the buffer with a marker byte and then puts the declared size into its first four
    // bytes, where the getter reads how much room it has.
    auto declare = [&](uint32_t size) {
        std::memset(table, 0xA5, sizeof table);
        std::memcpy(table, &size, sizeof size);
        return reinterpret_cast<CamPluginApiV1*>(table);
    };
    // True when no byte from `offset` to the end of the buffer lost its marker value.
    auto untouchedFrom = [&](size_t offset) {
        return std::all_of(table + offset, table + sizeof table, [](unsigned char b) { return b == 0xA5; });
    };
    // A successful create empties this thread's error text, so the text checked next can only come
    // from the getter call.
    CamContext ctx(cam_);
    // Seven bytes is one short of the two 32-bit numbers at the head of the table. The call is
    // refused and leaves everything after the size field alone.
    EXPECT_EQ(getter(2, declare(7)), PluginStatus::InvalidArgument);
    // The error set through this getter is visible through cam_ because loading the same path
    // again yields the same library instance, with the same per-thread text.
    EXPECT_STREQ(cam_.get_last_error(nullptr), "invalid camera API output table");
    EXPECT_TRUE(untouchedFrom(4));
    EXPECT_EQ(getter(2, nullptr), PluginStatus::InvalidArgument);

    // Eight bytes hold just the header. The getter accepts that, writes no further, and reports
    // its full size of 136 instead of the 8 declared, which tells the caller how large the table
    // really is.
    EXPECT_EQ(getter(2, declare(8)), PluginStatus::Ok);
    EXPECT_STREQ(cam_.get_last_error(nullptr), "");
    uint32_t header[2];
    std::memcpy(header, table, sizeof header);
    EXPECT_EQ(header[0], 136u);
    EXPECT_EQ(header[1], 2u);
    EXPECT_TRUE(untouchedFrom(8));

    // With 200 bytes declared, the getter still writes only its own 136, so a host with a larger
    // table keeps its own values in the remainder.
    EXPECT_EQ(getter(2, declare(200)), PluginStatus::Ok);
    EXPECT_TRUE(untouchedFrom(136));
    CamPluginApiV1 copy;
    // Copied into a proper struct before fields are read, since a plain byte array does not
    // promise the struct's alignment.
    std::memcpy(&copy, table, sizeof copy);
    EXPECT_NE(copy.open, nullptr);
    EXPECT_EQ(copy.list_devices, nullptr);
}

TEST_F(Lumenflow, CreateErrorsStayOnTheirThreadAndClearOnSuccess)
{
    EXPECT_EQ(cam_.create(nullptr), PluginStatus::InvalidArgument);
    EXPECT_STREQ(cam_.get_last_error(nullptr), "create output is null");
    // The starting value differs from the expected empty text, so the check below also proves that
    // the other thread really made its call.
    std::string other = "unset";
    std::thread([&] { other = cam_.get_last_error(nullptr); }).join();
    EXPECT_EQ(other, "");
    // Without a context there is nowhere else to keep the reason, so it goes to the calling
    // thread's text, the same one a failed create uses.
    EXPECT_EQ(cam_.open(nullptr, "x", 0, 0, 0, ""), PluginStatus::InvalidArgument);
    EXPECT_STREQ(cam_.get_last_error(nullptr), "invalid open arguments");
    // This successful create is what empties the text left by the failed open above.
    CamContext ctx(cam_);
    EXPECT_STREQ(cam_.get_last_error(nullptr), "");
}

TEST_F(Lumenflow, SuccessAfterFailureClearsTheContextText)
{
    CamContext ctx(cam_);
    FrameSink sink;
    // A negative width is refused as an argument error, while zero is accepted in the last open of
    // this test.
    EXPECT_EQ(cam_.open(ctx.get(), Clip().c_str(), -1, 0, 0, ""), PluginStatus::InvalidArgument);
    EXPECT_EQ(ctx.Error(), "invalid open arguments");
    // Nothing is open yet, so the arguments pass and the start itself fails.
    EXPECT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Failed);
    EXPECT_EQ(ctx.Error(), "failed to start video capture");
    // The context is still without a source, yet the answer is InvalidArgument and not Failed: the
    // callback is checked before the state.
    EXPECT_EQ(cam_.start(ctx.get(), nullptr, &sink), PluginStatus::InvalidArgument);
    EXPECT_EQ(ctx.Error(), "invalid start arguments");
    EXPECT_EQ(cam_.open(ctx.get(), File("missing.mp4").c_str(), 0, 0, 0, ""), PluginStatus::Failed);
    EXPECT_EQ(ctx.Error(), "failed to open video source");
    // Null options are accepted just like an empty string, and the success wipes the text of the
    // four failures before it.
    EXPECT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, nullptr), PluginStatus::Ok);
    EXPECT_EQ(ctx.Error(), "");
}

TEST_F(Lumenflow, NullContextsAreHarmless)
{
    // These three return nothing, so the check is simply that the process survives them.
    cam_.destroy(nullptr);
    cam_.close(nullptr);
    cam_.stop(nullptr);
    EXPECT_EQ(cam_.start(nullptr, FrameSink::OnFrame, nullptr), PluginStatus::InvalidArgument);
    EXPECT_STREQ(cam_.get_last_error(nullptr), "invalid start arguments");
}

// The log callback of a private copy of the library, so that set_log can be
// observed from the start.
struct LogLines {
    // The message is copied, so it need not outlive the call. No lock guards the two vectors; the
    // test that uses them makes failing opens and never starts a capture.
    static void Callback(void* user, int32_t level, const char* message)
    {
        auto* self = static_cast<LogLines*>(user);
        self->levels.push_back(level);
        self->texts.emplace_back(message);
    }
    std::vector<int32_t> levels;
    std::vector<std::string> texts;
};

TEST_F(Lumenflow, LogsNothingBeforeSetLogThenCutsLinesTo511)
{
    // Loading the shipped path again would give back the instance the fixture already holds, whose
    // log callback may be set. A copied file is loaded as a library with its own state.
    TempDir copyDir;
    const fs::path copy = copyDir / "cam_lumenflow.so";
    fs::copy_file(fs::path(ShippedPluginDir()) / "cam_lumenflow.so", copy);
    const auto library = DynLib::Load(copy.string());
    const auto getter = reinterpret_cast<CamPluginGetApiV1Fn>(library.Symbol("cam_plugin_get_api_v1"));
    CamPluginApiV1 api{};
    // Must be filled in before the getter runs, as it tells the getter how many bytes it may
    // write.
    api.struct_size = sizeof api;
    ASSERT_EQ(getter(2, &api), PluginStatus::Ok);

    LogLines lines;
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(api.create(&ctx), PluginStatus::Ok);
    // This failure happens with no callback set. Its line must be dropped, not held back and
    // delivered once set_log is called.
    EXPECT_EQ(api.open(ctx, File("missing.mp4").c_str(), 0, 0, 0, ""), PluginStatus::Failed);
    api.set_log(LogLines::Callback, &lines);
    EXPECT_TRUE(lines.texts.empty());

    // A 600-character file name is over the usual limit of 255, so the open fails, and the path
    // alone exceeds the log line's limit.
    const std::string longPath = (*dir_ / std::string(600, 'x')).string();
    EXPECT_EQ(api.open(ctx, longPath.c_str(), 0, 0, 0, ""), PluginStatus::Failed);
    ASSERT_EQ(lines.texts.size(), 1u);
    EXPECT_EQ(lines.levels[0], 2);
    EXPECT_EQ(lines.texts[0].size(), 511u);
    // The prefix up to the bracket takes 27 characters, so 484 characters of the path survive the
    // cut and nothing marks it.
    EXPECT_EQ(lines.texts[0], ("[cam_lumenflow] open_input(" + longPath).substr(0, 511));
    api.destroy(ctx);
}

TEST_F(Lumenflow, FileDeliversEveryFrameInOrderFromTheFirst)
{
    const DecodedVideo reference = DecodeVideoFile(Clip(), 3);
    ASSERT_EQ(reference.frameCount, 50);
    const auto frames = CaptureFile(Clip(), 50);
    ASSERT_EQ(frames.size(), 50u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const CapturedFrame& f = frames[i];
        ASSERT_EQ(f.width, 96);
        ASSERT_EQ(f.height, 64);
        // Three bytes per pixel and no padding at the end of a row: 288 bytes.
        ASSERT_EQ(f.stride, 3 * 96);
        ASSERT_EQ(f.format, 0);
        const SkyFrame& expected = reference.frames[i];
        // Tracks the largest byte difference of a picture so that a mismatch gives one message per
        // frame. The tolerance of 2 allows for rounding between two colour conversions, while a
        // skipped or swapped frame would exceed it where the pictures differ.
        int worst = 0;
        for (size_t k = 0; k < f.bytes.size(); ++k)
            worst = std::max(worst, std::abs(int(f.bytes[k]) - int(expected.bytes[k])));
        EXPECT_LE(worst, 2) << "frame " << i;
    }
}

// A recorded file as a camera delivers its pictures at the rate it was
// recorded (25 a second here), as the camera did, and says once that it
// ended.
TEST_F(Lumenflow, RecordedFileIsDeliveredAtItsOwnRateAndItsEndSaidOnce)
{
    LogCapture log;
    CamContext ctx(cam_);
    FrameSink sink(false);
    ASSERT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << ctx.Error();
    // Taken before the start, so the measured time covers the whole delivery. The lower bound
    // below works out as 49 / 25 - 0.05 = 1.91 seconds.
    const double start = NowSeconds();
    ASSERT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Ok);
    ASSERT_TRUE(sink.WaitFor(50, 20));
    // 49 frame periods from the first picture to the last; read as fast
    // as it decodes, the clip took a tenth of that.
    EXPECT_GT(NowSeconds() - start, 49 / 25.0 - 0.05);
    const std::string end = "[cam_lumenflow] end of " + Clip().string() + " after 50 frames; capture ends";
    // The end line may come after the last frame has reached the sink, so this polls for it for up
    // to 200 x 10 ms = 2 seconds.
    for (int i = 0; i < 200 && !log.Contains(end); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cam_.stop(ctx.get());
    // Read after the stop, so a second end line written while stopping would be counted as well.
    const auto texts = log.Texts(spdlog::level::info);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), end), 1) << end;
    EXPECT_EQ(sink.Count(), 50u);
}

// Started through start_timed, a file's frames carry their stamps, 1/25 s
// apart as recorded, and the host is told once that the file ended.
TEST_F(Lumenflow, TimedStartStampsEveryFrameAndTellsTheEnd)
{
    ASSERT_NE(cam_.start_timed, nullptr);
    // The capture side writes here while the test thread polls. The counter is atomic so the
    // polling loop needs no lock, and the vector is guarded by the mutex.
    struct Timed {
        std::mutex mutex;
        std::vector<int64_t> stamps;
        std::atomic<int> lost{0};
    } timed;
    // Captures nothing, so it converts to the plain function pointer the table expects; its state
    // arrives through `user`.
    const auto onFrame = [](void* user, const uint8_t*, int32_t, int32_t, int32_t, FrameFormat, int64_t stamp) {
        auto& t = *static_cast<Timed*>(user);
        std::lock_guard lock(t.mutex);
        t.stamps.push_back(stamp);
    };
    const auto onEvent = [](void* user, int32_t event) {
        if (event == CamStreamEvent_Lost)
            static_cast<Timed*>(user)->lost.fetch_add(1);
    };
    CamContext ctx(cam_);
    ASSERT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << ctx.Error();
    ASSERT_EQ(cam_.start_timed(ctx.get(), onFrame, onEvent, &timed), PluginStatus::Ok) << ctx.Error();
    // Waits for the end event instead of a frame count, for at most 20 seconds, so the stop below
    // cannot cut the file short on a normal run.
    for (int i = 0; i < 2000 && timed.lost.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cam_.stop(ctx.get());
    EXPECT_EQ(timed.lost.load(), 1);
    std::lock_guard lock(timed.mutex);
    ASSERT_EQ(timed.stamps.size(), 50u);
    // Stamps are compared with the first one, so its absolute value does not matter. They count
    // microseconds: 1/25 s is 40,000, and frame 10 must lie 400,000 after frame 0, give or take 1.
    for (size_t i = 0; i < timed.stamps.size(); ++i)
        EXPECT_NEAR(static_cast<double>(timed.stamps[i] - timed.stamps[0]), 40'000.0 * static_cast<double>(i), 1.0)
            << i;
}

// A stop while a recorded file waits for its next picture's time returns
// at once.
TEST_F(Lumenflow, StopDoesNotWaitForTheNextPictureOfAFile)
{
    CamContext ctx(cam_);
    FrameSink sink(false);
    ASSERT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, "{}"), PluginStatus::Ok) << ctx.Error();
    ASSERT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Ok);
    ASSERT_TRUE(sink.WaitFor(3, 20));
    const double stopStart = NowSeconds();
    cam_.stop(ctx.get());
    EXPECT_LT(NowSeconds() - stopStart, 0.5);
    // Fewer than 50 frames shows that the stop interrupted the file and did not merely meet its
    // end.
    EXPECT_LT(sink.Count(), 50u);
}

TEST_F(Lumenflow, EndedFileThreadBlocksOpenAndStartUntilStop)
{
    CamContext ctx(cam_);
    FrameSink sink(false);
    // The requested size and rate need not match the file: 640x480 is asked for, the clip is
    // 96x64, and the open still succeeds.
    ASSERT_EQ(cam_.open(ctx.get(), Clip().c_str(), 640, 480, 25, "{}"), PluginStatus::Ok);
    ASSERT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Ok);
    EXPECT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::AlreadyRunning);
    EXPECT_EQ(ctx.Error(), "camera is already running");
    ASSERT_TRUE(sink.WaitFor(50, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still 50 after the pause, so the file is not started over when it ends.
    EXPECT_EQ(sink.Count(), 50u);
    // The file has ended, but until stop is called the context counts as running, and both open
    // and start are refused.
    EXPECT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, ""), PluginStatus::AlreadyRunning);
    EXPECT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::AlreadyRunning);
    cam_.stop(ctx.get());
    EXPECT_EQ(ctx.Error(), "camera is already running");  // a stop leaves the last failure's text
    EXPECT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, ""), PluginStatus::Ok);
    EXPECT_EQ(ctx.Error(), "");
    // Close drops the source that the open above set up, so the start after it fails as on a
    // context that was never opened.
    cam_.close(ctx.get());
    EXPECT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Failed);
    EXPECT_EQ(ctx.Error(), "failed to start video capture");
}

TEST_F(Lumenflow, PictureSizeChangeMidStreamReachesTheCallback)
{
    const fs::path large = File("large.ts"), small = File("small.ts"), joined = File("joined.ts");
    RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "10", "-c:v", "mpeg2video", "-f",
               "mpegts", large.string()});
    RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-frames:v", "10", "-c:v", "mpeg2video", "-f",
               "mpegts", small.string()});
    // An MPEG transport stream is a run of packets with no file-wide header, so two files appended
    // byte by byte play as one stream whose picture size changes halfway.
    WriteFile(joined, ReadFile(large) + ReadFile(small));

    // The join of the two streams costs two pictures: the first stream's
    // last one, cut short, and the one before it, which the demuxer's
    // damage flag (the continuity count restarts) also marks as suspect.
    const auto frames = CaptureFile(joined, 18);
    ASSERT_EQ(frames.size(), 18u);
    EXPECT_EQ(frames.front().width, 160);
    // The stride follows the new size: 3 x 160 = 480 bytes before the change and 3 x 96 = 288
    // after it.
    EXPECT_EQ(frames.front().stride, 480);
    EXPECT_EQ(frames.back().width, 96);
    EXPECT_EQ(frames.back().height, 64);
    EXPECT_EQ(frames.back().stride, 288);
    EXPECT_EQ(frames.back().bytes.size(), 288u * 64u);
}

TEST_F(Lumenflow, FullAndLimitedRangeGrayGiveTheSameBgr)
{
    const fs::path full = File("full.mp4"), limited = File("limited.mp4");
    // In FFmpeg yuvj420p is the full-range form of yuv420p, so the two files hold the same gray on
    // different sample scales, and the conversion has to take the range from the stream.
    for (const auto& [path, format] : {std::pair{full, "yuvj420p"}, std::pair{limited, "yuv420p"}})
        RunFfmpeg({"-f", "lavfi", "-i", "color=c=0x707070:size=64x48:rate=25", "-frames:v", "5", "-c:v", "libx264",
                   "-pix_fmt", format, path.string()});
    const auto a = CaptureFile(full, 5);
    const auto b = CaptureFile(limited, 5);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(a[0].bytes.size(), b[0].bytes.size());
    for (size_t k = 0; k < a[0].bytes.size(); ++k)
        ASSERT_NEAR(a[0].bytes[k], b[0].bytes[k], 2) << k;
    // Comparing the files with each other would miss an error common to both, so one byte is also
    // held against the source colour: 0x70 is 112, so 109 to 115 passes.
    EXPECT_NEAR(a[0].bytes[0], 0x70, 3);
}

TEST_F(Lumenflow, BadFilesFailOrEndEarlyWithoutHarm)
{
    const std::string clip = ReadFile(Clip());
    const auto files = BrokenCopies(clip);
    for (const auto& [name, bytes] : files) {
        WriteFile(File(name), bytes);
        CamContext ctx(cam_);
        FrameSink sink(false);
        // A damaged file may be refused here or may open and end early; both are accepted. A
        // refusal must be Failed, because the arguments themselves are valid.
        const PluginStatus opened = cam_.open(ctx.get(), File(name).c_str(), 0, 0, 0, "");
        if (opened != PluginStatus::Ok) {
            EXPECT_EQ(opened, PluginStatus::Failed) << name;
            continue;
        }
        ASSERT_EQ(cam_.start(ctx.get(), FrameSink::OnFrame, &sink), PluginStatus::Ok) << name;
        // Asks for one frame more than the intact clip has, which gives the capture time to run
        // through what is readable. The result is not checked, since running out of time is the
        // expected outcome.
        sink.WaitFor(51, 1.0);
        cam_.stop(ctx.get());
        EXPECT_LE(sink.Count(), 50u) << name;
    }
}

TEST_F(Lumenflow, OpenCloseCyclesReleaseEverything)
{
    CamContext ctx(cam_);
    // Rounds 0 and 2 close the source, rounds 1 and 3 do not. So round 2 opens over a source that
    // is still open, and the one from round 3 is left for destroy.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(cam_.open(ctx.get(), Clip().c_str(), 0, 0, 0, ""), PluginStatus::Ok);
        if (i % 2 == 0)
            cam_.close(ctx.get());
    }
    // Destroy of an open context releases it too (checked by the leak sanitizer).
}

}  // namespace
}  // namespace ov::test
