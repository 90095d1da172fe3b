// The FFmpeg video reader loaded through the plug-in manager: descriptor and
// table, picture-by-picture reading with times, and its failures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plugins/PluginTestKit.h"
#include "support/BadInput.h"
#include "support/TempDir.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

// Tests the FFmpeg video reader through its C function table. SetUp gives each test a context of
// its own; the test opens a clip on it, calls read_frame until the status is no longer Ok and asks
// get_last_error of the same context for the reason. The clips are encoded by the ffmpeg program
// on first use and stay in a temporary directory that the whole suite shares, where tests also
// write hand-made and damaged files.
class Reelscan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new TempDir(); }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // A clip made once by the ffmpeg program from a lavfi source.
    static fs::path Make(const std::string& name, std::vector<std::string> args)
    {
        const fs::path path = *dir_ / name;
        // The file name alone decides whether a clip is reused, so different arguments need a
        // different name. The output path goes last, where ffmpeg expects it after the options
        // that apply to it.
        if (!fs::exists(path)) {
            args.push_back(path.string());
            RunFfmpeg(args);
        }
        return path;
    }
    static fs::path Clip25()
    {
        return Make("clip25.mp4",
                    {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", "20", "-c:v", "libx264"});
    }

    void SetUp() override { ASSERT_EQ(api_.create(&ctx_), PluginStatus::Ok); }
    void TearDown() override { api_.destroy(ctx_); }

    // Reads to the end; the frames' times and sizes.
    std::vector<VReaderFrame> ReadAll()
    {
        // Copies of the structs only, not of the pixels behind `data`, so callers look at times,
        // sizes and formats.
        std::vector<VReaderFrame> frames;
        VReaderFrame frame;
        PluginStatus status;
        while ((status = api_.read_frame(ctx_, &frame)) == PluginStatus::Ok)
            frames.push_back(frame);
        EXPECT_EQ(status, PluginStatus::EndOfStream) << api_.get_last_error(ctx_);
        return frames;
    }

    ShippedPlugins plugins_;
    // Initialised from plugins_, so it must stay declared after it: members are built in the order
    // of their declaration.
    const VReaderPluginApiV1& api_ = plugins_.Reader("LIBAV");
    VReaderPluginCtx* ctx_ = nullptr;
    static TempDir* dir_;
};

TempDir* Reelscan::dir_ = nullptr;

TEST_F(Reelscan, DescriptorTableAndGetterRules)
{
    const auto* entry = plugins_.manager.videoReaders.Get("LIBAV");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->descriptor.name, "libav Video Reader");
    EXPECT_EQ(api_.struct_size, 96u);
    EXPECT_EQ(api_.api_minor, 2u);
    EXPECT_EQ(api_.get_options, nullptr);

    auto names = ExportedSymbols(entry->descriptor.path);
    // The order in the symbol table is up to the linker, so the names are sorted before the
    // comparison. An exact match also shows that no helper or FFmpeg symbol is exported beside the
    // two entry points.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"plugin_info", "vreader_plugin_get_api_v1"}));

    const auto library = DynLib::Load(entry->descriptor.path);
    const auto info = reinterpret_cast<const char* (*)()>(library.Symbol("plugin_info"));
    EXPECT_STREQ(info(), R"({"category":"video_reader","type":"LIBAV","name":"libav Video Reader",)"
                         R"("plugin_version":"1.0.0","api_major":1,"api_minor":2,"min_host_minor":0})");
    const auto getter = reinterpret_cast<VReaderPluginGetApiV1Fn>(library.Symbol("vreader_plugin_get_api_v1"));
    // A raw buffer filled with 0xA5 reveals each byte the getter writes. Its first four bytes
    // carry the caller's table size: 4 is too small and refused, while 128 is more than the
    // reader's 96 and accepted, with the last 32 bytes left as they were.
    unsigned char table[128];
    std::memset(table, 0xA5, sizeof table);
    uint32_t size = 4;
    std::memcpy(table, &size, sizeof size);
    EXPECT_EQ(getter(2, reinterpret_cast<VReaderPluginApiV1*>(table)), PluginStatus::InvalidArgument);
    // With a null context the error text is that of the getter call; the successful call further
    // down must empty it again.
    EXPECT_STREQ(api_.get_last_error(nullptr), "invalid libav reader API output table");
    size = 128;
    std::memcpy(table, &size, sizeof size);
    EXPECT_EQ(getter(2, reinterpret_cast<VReaderPluginApiV1*>(table)), PluginStatus::Ok);
    EXPECT_STREQ(api_.get_last_error(nullptr), "");
    EXPECT_TRUE(std::all_of(table + 96, table + 128, [](unsigned char b) { return b == 0xA5; }));
}

TEST_F(Reelscan, ReadsEveryPictureWithTimesThenEndsForGood)
{
    ASSERT_EQ(api_.open(ctx_, Clip25().c_str(), ""), PluginStatus::Ok) << api_.get_last_error(ctx_);
    EXPECT_EQ(api_.width(ctx_), 64);
    EXPECT_EQ(api_.height(ctx_), 48);
    EXPECT_DOUBLE_EQ(api_.fps(ctx_), 25.0);
    const auto frames = ReadAll();
    ASSERT_EQ(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
        // At 25 pictures a second picture i is due at i × 0.04 s, so the last one, number 19,
        // comes at 0.76 s. The stride is 64 pixels × 3 bytes = 192.
        EXPECT_NEAR(frames[i].timestamp, 0.04 * double(i), 1e-9);
        EXPECT_EQ(frames[i].stride, 192);
        EXPECT_EQ(frames[i].format, FrameFormat::BGR24);
    }
    // Asked twice because the end has to last. The 0x5A filling proves that the reader zeroes the
    // whole struct itself, and the empty text shows that the end is no error.
    for (int i = 0; i < 2; ++i) {
        VReaderFrame frame;
        std::memset(static_cast<void*>(&frame), 0x5A, sizeof frame);
        EXPECT_EQ(api_.read_frame(ctx_, &frame), PluginStatus::EndOfStream);
        const VReaderFrame zero{};
        EXPECT_EQ(std::memcmp(&frame, &zero, sizeof frame), 0);
        EXPECT_STREQ(api_.get_last_error(ctx_), "");
    }
}

// At 30 pictures a second and 90000 ticks a second each picture lasts 3000 ticks, so the second is
// due at 3000 / 90000 s. `-bf 0` turns B-frames off, which keeps decoding and display order the
// same.
TEST_F(Reelscan, TimesFollowTheStreamTimeBase)
{
    const auto clip = Make("tb90k.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-frames:v", "3", "-c:v",
                                         "libx264", "-bf", "0", "-video_track_timescale", "90000"});
    ASSERT_EQ(api_.open(ctx_, clip.c_str(), nullptr), PluginStatus::Ok);
    const auto frames = ReadAll();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_DOUBLE_EQ(frames[0].timestamp, 0.0);
    EXPECT_DOUBLE_EQ(frames[1].timestamp, 3000.0 / 90000.0);
    EXPECT_DOUBLE_EQ(frames[2].timestamp, 6000.0 / 90000.0);
}

TEST_F(Reelscan, PixelsComeInBlueGreenRedOrder)
{
    const auto clip =
        Make("red.mp4", {"-f", "lavfi", "-i", "color=c=red:size=32x32:rate=25", "-frames:v", "2", "-c:v", "libx264"});
    ASSERT_EQ(api_.open(ctx_, clip.c_str(), ""), PluginStatus::Ok);
    VReaderFrame frame;
    ASSERT_EQ(api_.read_frame(ctx_, &frame), PluginStatus::Ok);
    // Row 16 and column 16 of a 32 × 32 picture: 16 strides down and 48 bytes in. Red must be the
    // third byte; the margin of 4 allows for the loss in colour conversion and coding.
    const uint8_t* centre = frame.data + 16 * frame.stride + 16 * 3;
    EXPECT_NEAR(centre[0], 0, 4);
    EXPECT_NEAR(centre[1], 0, 4);
    EXPECT_NEAR(centre[2], 255, 4);
}

// Runs one context through several failures in a row, so each text has to replace the one before
// it, and ends with an open that works and must clear the text.
TEST_F(Reelscan, OpenFailuresAndQueries)
{
    const auto audio = Make("sine.m4a", {"-f", "lavfi", "-i", "sine=duration=0.5"});
    EXPECT_EQ(api_.open(ctx_, audio.c_str(), ""), PluginStatus::Unsupported);
    EXPECT_STREQ(api_.get_last_error(ctx_), "no supported video stream found");
    EXPECT_EQ(api_.open(ctx_, "", ""), PluginStatus::InvalidArgument);
    EXPECT_STREQ(api_.get_last_error(ctx_), "invalid video path");
    EXPECT_EQ(api_.open(ctx_, (*dir_ / "missing.mp4").c_str(), ""), PluginStatus::Failed);
    EXPECT_STREQ(api_.get_last_error(ctx_), "avformat_open_input failed: No such file or directory");
    EXPECT_EQ(api_.open(nullptr, "x", ""), PluginStatus::InvalidArgument);

    VReaderFrame frame;
    // The failed opens left nothing open, so a valid frame pointer does not help; the null frame
    // pointer below is reported with a text of its own.
    EXPECT_EQ(api_.read_frame(ctx_, &frame), PluginStatus::InvalidArgument);
    EXPECT_STREQ(api_.get_last_error(ctx_), "reader is not open");
    EXPECT_EQ(api_.read_frame(ctx_, nullptr), PluginStatus::InvalidArgument);
    EXPECT_STREQ(api_.get_last_error(ctx_), "invalid reader read_frame arguments");
    EXPECT_EQ(api_.read_frame(nullptr, &frame), PluginStatus::InvalidArgument);

    EXPECT_EQ(api_.width(nullptr), 0);
    EXPECT_EQ(api_.height(nullptr), 0);
    EXPECT_EQ(api_.fps(nullptr), 0.0);
    ASSERT_EQ(api_.open(ctx_, Clip25().c_str(), ""), PluginStatus::Ok);
    EXPECT_STREQ(api_.get_last_error(ctx_), "");
    api_.close(ctx_);
    EXPECT_EQ(api_.width(ctx_), 0);
    EXPECT_EQ(api_.height(ctx_), 0);
    // Closing resets the size to zero but leaves the last clip's rate readable.
    EXPECT_EQ(api_.fps(ctx_), 25.0);
    // These have no result to compare; they only have to return.
    api_.close(nullptr);
    api_.destroy(nullptr);
}

TEST_F(Reelscan, SecondOpenReplacesTheFirstAndSizeChangesAreReported)
{
    const auto large = Make("large.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-frames:v", "10", "-c:v",
                                         "mpeg2video", "-f", "mpegts"});
    const auto small = Make("small.ts", {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=25", "-frames:v", "10", "-c:v",
                                         "mpeg2video", "-f", "mpegts"});
    const fs::path joined = *dir_ / "joined.ts";
    // An MPEG transport stream has no file header or index, so two files joined byte by byte are
    // one stream whose picture size changes in the middle.
    WriteFile(joined, ReadFile(large) + ReadFile(small));

    ASSERT_EQ(api_.open(ctx_, Clip25().c_str(), ""), PluginStatus::Ok);
    VReaderFrame frame;
    ASSERT_EQ(api_.read_frame(ctx_, &frame), PluginStatus::Ok);
    // Opened without a close in between: the first clip still has pictures left and must give way.
    ASSERT_EQ(api_.open(ctx_, joined.c_str(), ""), PluginStatus::Ok);
    EXPECT_EQ(api_.width(ctx_), 160);
    const auto frames = ReadAll();
    // Ten pictures from each part; the bound of 15 leaves room for a few lost at the join.
    ASSERT_GE(frames.size(), 15u);
    EXPECT_EQ(frames.front().width, 160);
    // After the read the reported size is that of the second part, no longer the 160 × 120 seen at
    // the open.
    EXPECT_EQ(api_.width(ctx_), 96);
    EXPECT_EQ(api_.height(ctx_), 64);
}

TEST_F(Reelscan, BadFilesGiveAClearStatusOrAShorterRead)
{
    const std::string clip = ReadFile(Clip25());
    const auto files = BrokenCopies(clip);
    for (const auto& [name, bytes] : files) {
        WriteFile(*dir_ / name, bytes);
        // Damage may be noticed here or only while reading. Both are accepted, provided a failure
        // has a text; a clip that was merely shortened may also end normally.
        const PluginStatus opened = api_.open(ctx_, (*dir_ / name).c_str(), "");
        if (opened != PluginStatus::Ok) {
            EXPECT_TRUE(opened == PluginStatus::Failed || opened == PluginStatus::Unsupported) << name;
            EXPECT_STRNE(api_.get_last_error(ctx_), "") << name;
            continue;
        }
        VReaderFrame frame;
        int read = 0;
        PluginStatus status;
        // The limit of 100 ends the loop if a damaged clip keeps giving pictures. The good clip
        // has 20, so a longer read would mean pictures that were never in it.
        while ((status = api_.read_frame(ctx_, &frame)) == PluginStatus::Ok && read < 100)
            ++read;
        EXPECT_LE(read, 20) << name;
        if (status != PluginStatus::EndOfStream) {
            EXPECT_STRNE(api_.get_last_error(ctx_), "") << name;
        }
    }
}

// A header may claim any picture size: nothing is sized by the claim, only
// by pictures that decode, and a picture too large to hold is refused.
TEST_F(Reelscan, PictureSizesAreTakenFromPicturesNotClaimsAndBounded)
{
    // 16000 x 16000 claimed (768 MB in BGR); the one frame is cut short.
    const fs::path claim = *dir_ / "claim.y4m";
    // A whole 4:2:0 picture of this size takes 16000 × 16000 × 1.5 = 384,000,000 bytes, and only
    // 200,000 follow the frame mark.
    WriteFile(claim, "YUV4MPEG2 W16000 H16000 F25:1 Ip A1:1 C420jpeg\nFRAME\n" + std::string(200000, '\x10'));
    PluginStatus opened = PluginStatus::Failed;
    PluginStatus read = PluginStatus::Ok;
    const int64_t growth = PeakResidentGrowth([&] {
        opened = api_.open(ctx_, claim.c_str(), "");
        VReaderFrame frame;
        while (opened == PluginStatus::Ok && read == PluginStatus::Ok)
            read = api_.read_frame(ctx_, &frame);
    });
    ASSERT_EQ(opened, PluginStatus::Ok) << api_.get_last_error(ctx_);
    EXPECT_EQ(api_.width(ctx_), 16000);
    EXPECT_NE(read, PluginStatus::Ok);
    // The limit is 64 MiB, far below what a buffer sized by the claim would take. A negative
    // growth is not judged.
    if (growth >= 0) {
        EXPECT_LT(growth, 64 << 20);
    }

    // A real picture whose BGR form passes the reader's bound.
    const auto huge = Make("huge.mp4", {"-f", "lavfi", "-i", "color=black:size=9472x9472:rate=25", "-frames:v", "1",
                                        "-c:v", "libx264", "-preset", "ultrafast"});
    ASSERT_EQ(api_.open(ctx_, huge.c_str(), ""), PluginStatus::Ok) << api_.get_last_error(ctx_);
    VReaderFrame frame;
    // In BGR the picture takes 9472 × 9472 × 3 = 269,156,352 bytes, a little over 256 MiB. The
    // open still succeeds; the refusal comes with the picture.
    EXPECT_EQ(api_.read_frame(ctx_, &frame), PluginStatus::Failed);
    EXPECT_STREQ(api_.get_last_error(ctx_), "invalid frame dimensions");
    EXPECT_EQ(frame.data, nullptr);
}

}  // namespace
}  // namespace ov::test
