/*
 * Drives the exporter through scripted plug-ins and checks what reaches them and what comes back.
 * A backend entry is set first, Configure then creates or reuses its context, and clips run from
 * BeginEvent through WriteFrame to EndEvent or AbortEvent. JSON options make chosen steps fail,
 * and the plug-ins' log lines show which calls arrived. The plug-in manager is shared by the
 * fixture's tests, while log capture and directory are new for each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "events/VideoExporter.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using ov::VideoExporter;

// These structs cross the plug-in boundary, so a moved field would make host and plug-in read
// different memory. The numbers assume 8-byte pointers.
static_assert(sizeof(VexpBeginRequest) == 48 && offsetof(VexpBeginRequest, event_time) == 40);
static_assert(sizeof(VexpFrame) == 24 && offsetof(VexpFrame, time) == 16);
static_assert(sizeof(VexpResult) == 24 && offsetof(VexpResult, detail) == 8 && offsetof(VexpResult, error) == 16);

class VideoExporterTest : public ::testing::Test {
protected:
    // The plug-ins are loaded once for the whole suite, and the tests look up their entries in
    // this one manager.
    static void SetUpTestSuite()
    {
        manager = new ov::PluginManager();
        manager->LoadDir(OV_TEST_VEXP_PLUGIN_DIR);
    }
    static void TearDownTestSuite()
    {
        // Runs after the last test, when the exporters, which are locals of the tests, are already
        // gone.
        delete manager;
        manager = nullptr;
    }
    static const ov::VideoExporterRegistry::Entry& Entry(const std::string& type)
    {
        const auto* entry = manager->videoExporters.Get(type);
        EXPECT_NE(entry, nullptr) << type;
        return *entry;
    }
    // Counts whole lines that match exactly. The capture belongs to the test's own fixture object,
    // so the counts do not include earlier tests.
    int Calls(const std::string& line) const
    {
        const auto texts = logs.Texts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), line));
    }
    VideoExporter::BeginRequest Request(int eventId) const
    {
        VideoExporter::BeginRequest request;
        // The path has no extension; the plug-in adds its own, so clip7 ends up as clip7.vraw.
        request.path = (dir / ("clip" + std::to_string(eventId))).string();
        request.fps = 25.0;
        request.width = 4;
        request.height = 2;
        request.eventId = eventId;
        return request;
    }

    static ov::PluginManager* manager;
    ov::test::LogCapture logs;
    ov::test::TempDir dir;
};

ov::PluginManager* VideoExporterTest::manager = nullptr;

TEST_F(VideoExporterTest, ConfigureNeedsABackendAndACreatedContext)
{
    // Stops early if the plug-ins were not built or found, before an entry is looked up.
    ASSERT_EQ(manager->videoExporters.size(), 3u) << "test plug-ins missing";
    VideoExporter none;
    EXPECT_FALSE(none.Configure("{}"));
    EXPECT_FALSE(none.Ready());
    EXPECT_TRUE(logs.Contains("VideoExporter: no backend set"));

    VideoExporter nullContext;
    nullContext.SetBackend(Entry("CREATENULL"));
    EXPECT_FALSE(nullContext.Configure("{}"));
    EXPECT_TRUE(logs.Contains("VideoExporter: create failed: no encoder available"));
    // With no context created, Configure must stop before it calls the plug-in's configure.
    EXPECT_EQ(Calls("vexp_scripted[CREATENULL] configure: {}"), 0);
}

// A failed Configure keeps its context, and the next attempt configures that one: two attempts,
// one create. The inner block ends the exporter's life, so that the single destroy can be counted
// after it.
TEST_F(VideoExporterTest, ReconfiguringUsesTheSameContext)
{
    {
        VideoExporter exporter;
        exporter.SetBackend(Entry("OPENCV"));
        EXPECT_FALSE(exporter.Configure(R"({"fail":["configure"]})"));
        EXPECT_FALSE(exporter.Ready());
        EXPECT_TRUE(logs.Contains("VideoExporter: configure failed: bad exporter options"));
        EXPECT_TRUE(exporter.Configure("{}"));
        EXPECT_TRUE(exporter.Ready());
        EXPECT_EQ(Calls("vexp_scripted[OPENCV] create"), 1);
        EXPECT_EQ(Calls("vexp_scripted[OPENCV] destroy"), 0);
    }
    EXPECT_EQ(Calls("vexp_scripted[OPENCV] destroy"), 1);
}

// The context must be destroyed by the plug-in that made it, and this happens as soon as the entry
// changes. The new entry has no context until Configure runs, so the exporter is not ready in
// between.
TEST_F(VideoExporterTest, ANewEntryReleasesTheOldContextThroughTheOldEntry)
{
    VideoExporter exporter;
    exporter.SetBackend(Entry("OPENCV"));
    ASSERT_TRUE(exporter.Configure("{}"));
    exporter.SetBackend(Entry("LIBAV"));
    EXPECT_EQ(Calls("vexp_scripted[OPENCV] destroy"), 1);
    EXPECT_FALSE(exporter.Ready());
    VideoExporter::Result result;
    EXPECT_FALSE(exporter.BeginEvent(Request(1), &result));
    EXPECT_EQ(result.error, "video exporter not ready");
    ASSERT_TRUE(exporter.Configure("{}"));
    EXPECT_EQ(Calls("vexp_scripted[LIBAV] create"), 1);
}

TEST_F(VideoExporterTest, AClipRunsThroughBeginFramesAndEnd)
{
    VideoExporter exporter;
    exporter.SetBackend(Entry("OPENCV"));
    ASSERT_TRUE(exporter.Configure("{}"));
    // Stale texts show that a successful begin clears the result rather than leaving old contents
    // in it.
    VideoExporter::Result result{"stale", "stale", "stale"};
    ASSERT_TRUE(exporter.BeginEvent(Request(7), &result));
    EXPECT_EQ(result.path, "");
    EXPECT_EQ(result.error, "");
    const std::vector<uint8_t> pixels(16, 9);
    // Two rows of 8 bytes make up the 16 bytes of the buffer.
    EXPECT_TRUE(exporter.WriteFrame({pixels.data(), 8, 12.5}));
    ASSERT_TRUE(exporter.EndEvent(&result));
    EXPECT_EQ(result.path, (dir / "clip7.vraw").string());
    EXPECT_EQ(result.info, "vraw");
    EXPECT_TRUE(std::filesystem::exists(result.path));

    // Null result pointers are allowed.
    ASSERT_TRUE(exporter.BeginEvent(Request(8), nullptr));
    EXPECT_TRUE(exporter.EndEvent(nullptr));
}

// The text in the call's own result comes first. If the plug-in leaves it out, as with
// result_error false, the plug-in's last error takes its place.
TEST_F(VideoExporterTest, FailuresReportThePluginsOwnTextFirst)
{
    VideoExporter exporter;
    exporter.SetBackend(Entry("OPENCV"));
    ASSERT_TRUE(exporter.Configure(R"({"fail":["begin"]})"));
    VideoExporter::Result result;
    EXPECT_FALSE(exporter.BeginEvent(Request(1), &result));
    EXPECT_EQ(result.error, "cannot open clip");
    EXPECT_EQ(exporter.LastError(), "last error: cannot open clip");

    ASSERT_TRUE(exporter.Configure(R"({"fail":["begin"],"result_error":false})"));
    EXPECT_FALSE(exporter.BeginEvent(Request(1), &result));
    EXPECT_EQ(result.error, "last error: cannot open clip");
    EXPECT_TRUE(exporter.Ready());  // a failed clip leaves the exporter ready

    ASSERT_TRUE(exporter.Configure(R"({"fail":["end"]})"));
    ASSERT_TRUE(exporter.BeginEvent(Request(2), &result));
    const std::vector<uint8_t> pixels(16, 9);
    EXPECT_TRUE(exporter.WriteFrame({pixels.data(), 8, 1.0}));
    EXPECT_FALSE(exporter.EndEvent(&result));
    EXPECT_EQ(result.error, "cannot finish clip");
    // A failed end still leaves the clip to be aborted, after which its file must be gone.
    exporter.AbortEvent();
    EXPECT_FALSE(std::filesystem::exists(dir / "clip2.vraw"));

    // Frame 0 is the first one, so the very first write fails.
    ASSERT_TRUE(exporter.Configure(R"({"fail_frame_at":0})"));
    ASSERT_TRUE(exporter.BeginEvent(Request(3), &result));
    EXPECT_FALSE(exporter.WriteFrame({pixels.data(), 8, 1.0}));
    exporter.AbortEvent();
}

// A failed Configure leaves a context that is not ready. BeginEvent fails and WriteFrame does not
// reach the plug-in, but AbortEvent must, so that the plug-in can clean up.
TEST_F(VideoExporterTest, AbortReachesAContextThatIsNotReady)
{
    VideoExporter exporter;
    exporter.AbortEvent();  // nothing bound: nothing happens
    exporter.SetBackend(Entry("OPENCV"));
    ASSERT_FALSE(exporter.Configure(R"({"fail":["configure"]})"));
    EXPECT_FALSE(exporter.BeginEvent(Request(1), nullptr));
    const std::vector<uint8_t> pixels(16, 9);
    EXPECT_FALSE(exporter.WriteFrame({pixels.data(), 8, 1.0}));
    EXPECT_EQ(Calls("vexp_scripted[OPENCV] write_frame"), 0);
    exporter.AbortEvent();
    EXPECT_EQ(Calls("vexp_scripted[OPENCV] abort_event"), 1);
}

// A null source empties all three texts, a null field reads as empty, and a null target is
// accepted. The plug-in's `detail` becomes `info`.
TEST(VideoExporterResult, FillResultCopiesTextsAndReadsNullAsEmpty)
{
    VideoExporter::Result result{"a", "b", "c"};
    VideoExporter::FillResult(nullptr, &result);
    EXPECT_EQ(result.path + result.info + result.error, "");
    const VexpResult vexp{"/x/clip.mp4", nullptr, "oops"};
    VideoExporter::FillResult(&vexp, &result);
    EXPECT_EQ(result.path, "/x/clip.mp4");
    EXPECT_EQ(result.info, "");
    EXPECT_EQ(result.error, "oops");
    VideoExporter::FillResult(&vexp, nullptr);
}

}  // namespace
