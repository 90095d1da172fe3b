// The FFmpeg camera plug-in's file scan through its table, as the host's
// file-scan mode calls it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "plugins/PluginTestKit.h"
#include "support/LogCapture.h"
#include "support/SkyVideo.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

// What one scan handed over, and the outputs as they stood at the first
// picture.
struct ScanRecord {
    // Fractions in the order they were reported, so the tests can check the first, the last and
    // the steps between.
    std::vector<float> progress;
    // Counts pictures even when `keep` is off, so long clips can be scanned without holding their
    // pixels in memory.
    size_t frames = 0;
    std::vector<CapturedFrame> kept;
    bool keep = false;
    // The three outputs start at -1, a value the tests use to tell "never written" from a written
    // 0: a Matroska scan ends with a count of 0, while a scan that fails to open its file leaves
    // all three at -1.
    double fps = -1;
    int64_t count = -1;
    int64_t birth = -1;
    // Copies taken in the first picture callback. Checking only the final values could not show
    // that the outputs were filled in before the first picture.
    double fpsAtFirst = -1;
    int64_t countAtFirst = -1;
    int64_t birthAtFirst = -1;
    std::atomic<int32_t> cancel{0};
    // Hooks that let a test act in the middle of a scan, for example to set `cancel`. Both run on
    // the thread that makes the callback, after the record has been updated.
    std::function<void(ScanRecord&)> onFrame;
    std::function<void(ScanRecord&, float)> onProgress;

    static void Frame(void* user, const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                      FrameFormat format)
    {
        auto& r = *static_cast<ScanRecord*>(user);
        // The old value is tested and the new one kept, so the snapshot is taken once per record.
        // A second scan into the same record would not refresh it, which is why a test that checks
        // these fields again uses a new record.
        if (r.frames++ == 0) {
            r.fpsAtFirst = r.fps;
            r.countAtFirst = r.count;
            r.birthAtFirst = r.birth;
        }
        if (r.keep) {
            CapturedFrame f{stride, width, height, static_cast<int32_t>(format), {}};
            // Copies whole rows, `stride * height` bytes including any padding, so the pictures
            // can be compared after the scan. The cast widens the product before it is formed.
            f.bytes.assign(data, data + static_cast<size_t>(stride) * height);
            r.kept.push_back(std::move(f));
        }
        // Runs last, so the hook sees a count that includes this picture: in the tenth callback
        // `frames` is already 10.
        if (r.onFrame)
            r.onFrame(r);
    }
    static void Progress(void* user, float fraction)
    {
        auto& r = *static_cast<ScanRecord*>(user);
        r.progress.push_back(fraction);
        if (r.onProgress)
            r.onProgress(r, fraction);
    }
    // The plug-in takes a plain volatile integer, while the tests store through the atomic. This
    // relies on `std::atomic<int32_t>` being laid out as a bare `int32_t`. The pointer goes into
    // this record, so the record must outlive the scan.
    const volatile int32_t* CancelFlag() { return reinterpret_cast<const volatile int32_t*>(&cancel); }
};

// Each test gets its own plug-in table, but the clip directory belongs to the whole suite, so a
// clip is encoded by the first test that asks for it and reused by later ones.
class ScanFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new TempDir(); }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // A small testsrc clip of `frames` frames (made once per name).
    static fs::path Clip(int frames, const std::string& extension = ".mp4")
    {
        // Length and extension together make the key: `Clip(30)` is clip30.mp4 and `Clip(30,
        // ".mkv")` is clip30.mkv, so the two never stand in for each other.
        const fs::path path = *dir_ / ("clip" + std::to_string(frames) + extension);
        if (!fs::exists(path))
            RunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=25", "-frames:v", std::to_string(frames), "-c:v",
                       "libx264", "-preset", "ultrafast", path.string()});
        return path;
    }

    // The same record is the user pointer of both callbacks and the target of the outputs. That is
    // how a callback can read the rate, count and birth time while the scan is still running.
    PluginStatus Scan(CamPluginCtx* ctx, const fs::path& path, ScanRecord& r, bool withCancel = true)
    {
        return cam_.scan_file(ctx, path.c_str(), ScanRecord::Frame, &r, ScanRecord::Progress, &r,
                              withCancel ? r.CancelFlag() : nullptr, &r.fps, &r.count, &r.birth);
    }

    // Must stay above `cam_`, which is initialised from it: members are initialised in the order
    // they are declared.
    ShippedPlugins plugins_;
    const CamPluginApiV1& cam_ = plugins_.Camera("LIBAV");
    static TempDir* dir_;
};

TempDir* ScanFile::dir_ = nullptr;

// A created context for the test's length.
struct Ctx {
    explicit Ctx(const CamPluginApiV1& api) : api(api) { api.create(&ctx); }
    // Runs at the end of the scope. Records and sinks declared after the context are gone by then,
    // so a live capture has to be stopped before its test returns.
    ~Ctx() { api.destroy(ctx); }
    const CamPluginApiV1& api;
    CamPluginCtx* ctx = nullptr;
};

// A synthetic-sky clip "sky.mp4" in `dir`.
fs::path SkyClip(const TempDir& dir, int width, int height, int stars, int frames)
{
    SkyOptions options;
    options.width = width;
    options.height = height;
    options.starCount = stars;
    SyntheticSky sky(options);
    // The name is fixed, so a directory holds one such clip and a second call would write to the
    // same path. The callers pass a directory of their own.
    const fs::path clip = dir / "sky.mp4";
    WriteSkyVideo(sky, clip, frames);
    return clip;
}

int64_t StatxBirth(const fs::path& path)
{
    struct statx info = {};
    // statx can succeed on a file system that keeps no birth time, so the mask has to be checked
    // as well. Both cases give 0, and the scan is expected to report the same 0 there.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || (info.stx_mask & STATX_BTIME) == 0)
        return 0;
    // Whole seconds only; the nanosecond part is dropped to match the scan's integer output.
    return info.stx_btime.tv_sec;
}

TEST_F(ScanFile, OutputsComeFirstAndEveryPictureArrivesInOrder)
{
    TempDir local;
    const fs::path clip = SkyClip(local, 64, 48, 6, 60);
    const DecodedVideo reference = DecodeVideoFile(clip, 3);

    Ctx c(cam_);
    ScanRecord r;
    r.keep = true;
    ASSERT_EQ(Scan(c.ctx, clip, r), PluginStatus::Ok) << cam_.get_last_error(c.ctx);
    EXPECT_STREQ(cam_.get_last_error(c.ctx), "");
    EXPECT_DOUBLE_EQ(r.fpsAtFirst, 25.0);
    EXPECT_EQ(r.countAtFirst, 60);
    EXPECT_EQ(r.birthAtFirst, StatxBirth(clip));
    // Asserted rather than expected, because the loop below uses the same index into the reference
    // pictures.
    ASSERT_EQ(r.kept.size(), 60u);
    for (size_t i = 0; i < r.kept.size(); ++i) {
        // 3 * 64 = 192 bytes a row means no padding, so byte k is the same spot in both buffers.
        // Pairing the pictures by index is what tests their order.
        ASSERT_EQ(r.kept[i].stride, 3 * 64);
        ASSERT_EQ(r.kept[i].format, 0);
        int worst = 0;
        for (size_t k = 0; k < r.kept[i].bytes.size(); ++k)
            worst = std::max(worst, std::abs(int(r.kept[i].bytes[k]) - int(reference.frames[i].bytes[k])));
        // The reference is decoded by a separate route, so a difference of up to 2 in a byte is
        // tolerated.
        EXPECT_LE(worst, 2) << "picture " << i;
    }
}

// A clip remuxed into AVI declares an average rate of 50 and a base rate of
// 25 for its 25 pictures a second: the scan reports the rate its timestamps
// show, says once that the declared ones disagree, and hands over every
// picture from the first, as for the clip it came from.
TEST_F(ScanFile, RatesThatDisagreeGiveWayToTheTimestamps)
{
    TempDir local;
    const fs::path mp4 = SkyClip(local, 64, 48, 6, 60);
    const fs::path avi = local / "sky.avi";
    // The stream is copied, not encoded again, so the MP4's decoded pictures remain a valid
    // reference for the AVI.
    RunFfmpeg({"-i", mp4.string(), "-c", "copy", avi.string()});
    const DecodedVideo reference = DecodeVideoFile(mp4, 3);

    LogCapture log;
    Ctx c(cam_);
    ScanRecord r;
    r.keep = true;
    ASSERT_EQ(Scan(c.ctx, avi, r), PluginStatus::Ok) << cam_.get_last_error(c.ctx);
    // A rate worked out from timestamps is allowed a small error, unlike the declared rate, which
    // is compared as an exact double.
    EXPECT_NEAR(r.fpsAtFirst, 25.0, 0.01);
    const auto warnings = log.Texts(spdlog::level::warn);
    // Exactly one warning for the whole scan, not one per picture; the assertion also guards the
    // index below.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[cam_lumenflow] " + avi.string() +
                               ": the container's frame rates disagree (average 50, base 25); frame times follow its "
                               "timestamps, 25 frames a second");
    ASSERT_EQ(r.kept.size(), 60u);
    for (size_t i = 0; i < r.kept.size(); ++i) {
        int worst = 0;
        for (size_t k = 0; k < r.kept[i].bytes.size(); ++k)
            worst = std::max(worst, std::abs(int(r.kept[i].bytes[k]) - int(reference.frames[i].bytes[k])));
        EXPECT_LE(worst, 2) << "picture " << i;
    }

    // Rates that agree are taken as declared, in silence.
    LogCapture quiet;
    ScanRecord m;
    ASSERT_EQ(Scan(c.ctx, mp4, m), PluginStatus::Ok);
    EXPECT_DOUBLE_EQ(m.fpsAtFirst, 25.0);
    EXPECT_TRUE(quiet.Texts(spdlog::level::warn).empty());
}

TEST_F(ScanFile, ProgressStepsFollowTheDeclaredCount)
{
    // The steps fit the count divided by 200 in whole numbers: 1000 gives 5, 400 gives 2, and 399
    // gives 1 because the fraction is dropped. The pair 399 and 400 sits on either side of that
    // change.
    const struct {
        int frames;
        int step;
    } cases[] = {{1000, 5}, {399, 1}, {400, 2}};
    for (const auto& c : cases) {
        Ctx ctx(cam_);
        ScanRecord r;
        ASSERT_EQ(Scan(ctx.ctx, Clip(c.frames), r), PluginStatus::Ok);
        EXPECT_EQ(r.count, c.frames);
        EXPECT_EQ(r.frames, size_t(c.frames));
        // Start, end and at least one report between them. For 1000 pictures report 3 must be 15 /
        // 1000 = 0.015, and at least 200 - 20 = 180 reports must lie between the two ends.
        ASSERT_GE(r.progress.size(), 3u);
        EXPECT_EQ(r.progress.front(), 0.0f);
        EXPECT_EQ(r.progress.back(), 1.0f);
        // In between: pictures step, 2 step, 3 step ... over the declared count.
        for (size_t i = 1; i + 1 < r.progress.size(); ++i)
            EXPECT_FLOAT_EQ(r.progress[i], float(i * c.step) / float(c.frames)) << c.frames << " report " << i;
        // The decoder's tail arrives without reports.
        EXPECT_GE(r.progress.size() - 2, size_t(c.frames / c.step) - 20);
    }
}

TEST_F(ScanFile, MatroskaDeclaresNoCountAndReportsOnlyStartAndEnd)
{
    Ctx c(cam_);
    ScanRecord r;
    ASSERT_EQ(Scan(c.ctx, Clip(30, ".mkv"), r), PluginStatus::Ok);
    // The count is written as 0, not left at -1. With no total to divide by, no fraction between 0
    // and 1 can be reported.
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.frames, 30u);
    EXPECT_EQ(r.progress, (std::vector<float>{0.0f, 1.0f}));
}

// A fragmented MP4 declares in its header only the frames before the second
// key frame; the rest follow in fragments.
TEST_F(ScanFile, MorePicturesThanDeclaredKeepProgressAtOne)
{
    TempDir local;
    SkyOptions options;
    options.width = 64;
    options.height = 48;
    options.starCount = 6;
    SyntheticSky sky(options);
    VideoWriteOptions writing;
    writing.gopSize = 10;
    writing.movflags = "frag_keyframe";
    const fs::path clip = local / "fragmented.mp4";
    WriteSkyVideo(sky, clip, 60, writing);

    Ctx c(cam_);
    ScanRecord r;
    std::vector<size_t> picturesAtProgress;
    // `Progress` stores the fraction and then calls this hook once, so entry i here belongs to
    // entry i of `r.progress`.
    r.onProgress = [&](ScanRecord& record, float) { picturesAtProgress.push_back(record.frames); };
    ASSERT_EQ(Scan(c.ctx, clip, r), PluginStatus::Ok) << cam_.get_last_error(c.ctx);
    // Both bounds are needed for the test to mean anything: a count of 0 would give no reports on
    // the way, and a count of 60 would leave no pictures beyond the declared ones.
    ASSERT_GT(r.count, 0);
    ASSERT_LT(r.count, 60);
    EXPECT_EQ(r.frames, 60u);
    ASSERT_GE(r.progress.size(), 2u);
    EXPECT_EQ(r.progress.front(), 0.0f);
    EXPECT_EQ(r.progress.back(), 1.0f);
    for (size_t i = 1; i < r.progress.size(); ++i) {
        EXPECT_GE(r.progress[i], r.progress[i - 1]) << i;
        EXPECT_LE(r.progress[i], 1.0f) << i;
        // Once the declared count is reached the fraction has to stay at 1. With 10 declared, for
        // instance, a report after 20 pictures must say 1 and not 2.
        if (picturesAtProgress[i] >= static_cast<size_t>(r.count)) {
            EXPECT_EQ(r.progress[i], 1.0f) << "after " << picturesAtProgress[i] << " pictures";
        }
    }
    // Progress went on past the declared count rather than stopping there.
    EXPECT_GT(picturesAtProgress[picturesAtProgress.size() - 2], static_cast<size_t>(r.count));
}

TEST_F(ScanFile, CancelBeforeTheCallDoesNothing)
{
    Ctx c(cam_);
    ScanRecord r;
    // Set before the call, so the scan must return without even the opening 0 report and without
    // touching its outputs. A cancel during the scan differs: it still ends with a report of 1.
    r.cancel = 1;
    EXPECT_EQ(Scan(c.ctx, Clip(30), r), PluginStatus::Cancelled);
    EXPECT_STREQ(cam_.get_last_error(c.ctx), "file scan cancelled");
    EXPECT_EQ(r.frames, 0u);
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(r.fps, -1);
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.birth, -1);
}

TEST_F(ScanFile, CancelFromAnotherThreadEndsAfterTheCurrentPacket)
{
    Ctx c(cam_);
    ScanRecord r;
    // The store comes from another thread, but the join makes it complete before the callback
    // returns, so the flag is certain to be set when the tenth picture is done.
    r.onFrame = [](ScanRecord& s) {
        if (s.frames == 10)
            std::thread([&] { s.cancel.store(1); }).join();
    };
    EXPECT_EQ(Scan(c.ctx, Clip(400), r), PluginStatus::Cancelled);
    // The upper bound leaves room for a few pictures already under way, yet lies far below the
    // clip's 400.
    EXPECT_GE(r.frames, 10u);
    EXPECT_LT(r.frames, 40u);  // no draining after a cancel
    EXPECT_EQ(r.progress.back(), 1.0f);
}

TEST_F(ScanFile, CancelFromAPictureCallbackHoldsBackEveryLaterPicture)
{
    // Early in the file, and among the pictures the decoder gives back at
    // its end.
    const struct {
        // In the second case the cancel comes at picture 29 of 30, so exactly one picture is left
        // that must be held back.
        int clipFrames;
        size_t cancelAt;
    } cases[] = {{400, 10}, {30, 29}};
    for (const auto& c : cases) {
        Ctx ctx(cam_);
        ScanRecord r;
        const size_t cancelAt = c.cancelAt;
        r.onFrame = [cancelAt](ScanRecord& s) {
            if (s.frames == cancelAt)
                s.cancel.store(1);
        };
        EXPECT_EQ(Scan(ctx.ctx, Clip(c.clipFrames), r), PluginStatus::Cancelled);
        // An exact count: the picture whose callback set the flag is the last one delivered.
        EXPECT_EQ(r.frames, cancelAt) << c.clipFrames << " frames";
        EXPECT_EQ(r.progress.back(), 1.0f);
    }
}

TEST_F(ScanFile, PicturesMatchLiveCaptureByteForByte)
{
    // Wide enough for the converter's vector paths.
    TempDir local;
    const fs::path clip = SkyClip(local, 352, 198, 40, 30);

    Ctx c(cam_);
    ScanRecord r;
    r.keep = true;
    ASSERT_EQ(Scan(c.ctx, clip, r), PluginStatus::Ok);
    // The live capture runs on the context that has just finished the scan, so this also shows
    // that a scan leaves it fit to be opened.
    FrameSink live;
    ASSERT_EQ(cam_.open(c.ctx, clip.c_str(), 0, 0, 0, ""), PluginStatus::Ok);
    ASSERT_EQ(cam_.start(c.ctx, FrameSink::OnFrame, &live), PluginStatus::Ok);
    // Expected rather than asserted, so that `stop` is still reached when the wait fails and the
    // sink does not go out of scope under a running capture.
    EXPECT_TRUE(live.WaitFor(30, 30));
    cam_.stop(c.ctx);
    const std::vector<CapturedFrame> captured = live.Frames();
    ASSERT_EQ(r.kept.size(), 30u);
    ASSERT_EQ(captured.size(), 30u);
    for (size_t i = 0; i < captured.size(); ++i) {
        EXPECT_EQ(r.kept[i].width, captured[i].width);
        EXPECT_EQ(r.kept[i].stride, captured[i].stride);
        // No tolerance here, unlike the comparison with the reference decoder: both sets of
        // pictures come from the plug-in and must be identical.
        EXPECT_TRUE(r.kept[i].bytes == captured[i].bytes) << "picture " << i;
    }
}

TEST_F(ScanFile, CancelAfterTheLastPictureStillCancels)
{
    Ctx c(cam_);
    ScanRecord r;
    r.onProgress = [](ScanRecord& s, float fraction) {
        if (fraction == 1.0f)
            s.cancel.store(1);
    };
    // Cancelled although all 30 pictures arrived: the flag is still read after the closing report
    // of 1, and it decides the status.
    EXPECT_EQ(Scan(c.ctx, Clip(30), r), PluginStatus::Cancelled);
    EXPECT_EQ(r.frames, 30u);
}

TEST_F(ScanFile, ArgumentAndOpenFailures)
{
    Ctx c(cam_);
    ScanRecord r;
    EXPECT_EQ(Scan(c.ctx, *dir_ / "missing.mp4", r), PluginStatus::Failed);
    EXPECT_STREQ(cam_.get_last_error(c.ctx), "failed to scan video file: No such file or directory");
    // A file that cannot be opened gives no opening report either, and the outputs keep their
    // starting values.
    EXPECT_TRUE(r.progress.empty());
    EXPECT_EQ(r.fps, -1);
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.birth, -1);

    const std::string clip = Clip(30).string();
    EXPECT_EQ(cam_.scan_file(nullptr, clip.c_str(), ScanRecord::Frame, &r, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              PluginStatus::InvalidArgument);
    // With no context to hold it, the error text is fetched by passing null here too.
    EXPECT_STREQ(cam_.get_last_error(nullptr), "invalid scan_file arguments");
    EXPECT_EQ(
        cam_.scan_file(c.ctx, nullptr, ScanRecord::Frame, &r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        PluginStatus::InvalidArgument);
    EXPECT_EQ(cam_.scan_file(c.ctx, clip.c_str(), nullptr, &r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              PluginStatus::InvalidArgument);
    EXPECT_STREQ(cam_.get_last_error(c.ctx), "invalid scan_file arguments");
    // Null progress, cancel and outputs are allowed.
    EXPECT_EQ(cam_.scan_file(c.ctx, clip.c_str(), ScanRecord::Frame, &r, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              PluginStatus::Ok);
    // The record has been through each call above, so a total of 30 also shows that the failed and
    // refused calls delivered no pictures.
    EXPECT_EQ(r.frames, 30u);
}

TEST_F(ScanFile, RunsBesideALiveCaptureOnTheSameContext)
{
    Ctx c(cam_);
    FrameSink live(false);
    ASSERT_EQ(cam_.open(c.ctx, Clip(400).c_str(), 0, 0, 0, ""), PluginStatus::Ok);
    ASSERT_EQ(cam_.start(c.ctx, FrameSink::OnFrame, &live), PluginStatus::Ok);
    ScanRecord r;
    // The two clips differ by one picture, so the counts 399 and 400 would reveal pictures
    // delivered to the wrong receiver.
    EXPECT_EQ(Scan(c.ctx, Clip(399), r), PluginStatus::Ok);
    EXPECT_EQ(r.frames, 399u);
    EXPECT_TRUE(live.WaitFor(400, 30));
    cam_.stop(c.ctx);
    // Read after `stop` and compared exactly, so surplus pictures would fail the test as well as
    // lost ones.
    EXPECT_EQ(live.Count(), 400u);
}

TEST_F(ScanFile, BadFilesGiveAClearStatusOrFewerPictures)
{
    const std::string clip = ReadFile(Clip(60));
    const auto files = BrokenCopies(clip);
    LogCapture log;
    for (const auto& [name, bytes] : files) {
        WriteFile(*dir_ / name, bytes);
        // A new context for each damaged copy, so that no state left by one file can affect the
        // next.
        Ctx c(cam_);
        ScanRecord r;
        const PluginStatus status = Scan(c.ctx, *dir_ / name, r);
        // A damaged file may still be scanned in part, but never yields more than the 60 pictures
        // of the clip it was made from. Any status other than Ok or Failed fails the test.
        if (status == PluginStatus::Ok)
            EXPECT_LE(r.frames, 60u) << name;
        else
            EXPECT_EQ(status, PluginStatus::Failed) << name;
    }
}

}  // namespace
}  // namespace ov::test
