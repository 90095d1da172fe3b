// The built-in back-end fed with synthetic-sky frame bundles: frame views,
// options, configuration and the memory report.
#include "DetectorTestPeer.h"
#include "detector/BuiltinDetectorBackend.h"
#include "detector/ImageOps.h"
#include "frames/FrameBundle.h"
#include "simd/SimdBytes.h"
#include "support/SkyBundle.h"
#include "support/SyntheticSky.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Simd::Motion {
namespace {

using Image = View<MiAllocator>;
using Peer = DetectorTestPeer;

// Adds up the raw, owned and cached bytes a bundle reports for itself, so the expected report
// texts below follow the bundle's own accounting instead of a fixed number.
uint64_t BundleBytes(const FrameBundle& bundle)
{
    const auto stats = bundle.GetMemoryStats();
    return stats.rawBytes + stats.grayOwnedBytes + stats.bgrOwnedBytes + stats.grayCacheBytes + stats.bgrCacheBytes;
}

// Feeds `count` frames of a 320 x 240 star field.
void Feed(BuiltinDetectorBackend& backend, int count, int64_t first = 0)
{
    ov::test::SkyOptions options;
    options.width = 320;
    options.height = 240;
    const ov::test::SyntheticSky sky(options);
    ov::test::SkyFrame frame;
    for (int64_t i = first; i < first + count; ++i) {
        sky.Render(i, frame);
        // Rendering by frame index makes a frame depend on its number, so a caller can continue a
        // stream by passing `first`; the added 100.0 keeps the timestamps away from zero.
        backend.NextFrame(ov::test::BundleOf(frame, ov::frame_format::kGray8), 100.0 + sky.FrameTime(i));
    }
}

// Pins the exact wording and the order of the six lines. The order matters to the other tests,
// which pick lines by index: 0 for the configuration, 2 for buffers, 4 for pending, 5 for the
// scene.
TEST(BuiltinBackend, FreshMemoryReport)
{
    BuiltinDetectorBackend backend;
    const std::vector<std::string> expected = {
        "detector builtin cfg save_color=1 frame_buffer_limit=20 tracking_traj_max=300 accum_frames=2 "
        "objects_limit=32",
        "detector builtin objects total=0 static=0 moving=0 confirmed=0 deleted=0 object_cap_hits=0 "
        "region_cap_hits=0 recently_terminated=0 traj_regions=0 backbuf_refs=0 obj_frame_refs=0 "
        "obj_frame_entries=0 obj_frame_bytes=0B",
        "detector builtin buffers buffered_refs=0/20 buffered_entries=0 buffered_bytes=0B moving_regions=0 "
        "region_rects=0 region_img_bytes=0B",
        "detector builtin motion_chains chains=0/0 points=0/0 fragment_capacity=0 terminated_records=0 "
        "estimated_non_frame_bytes=0B",
        "detector builtin pending chains=0/32 meteors=0/64 frame_refs=0 unique_entries=0/80 "
        "estimated_frame_bytes=0B dropped=0",
        "detector builtin scene current_frame=0B last_frame=0B diff=0B accum=0B scaled=0B work_buffer=0B "
        "difference=0B seg_mask=0B roi_mask=0B texture=0B",
    };
    EXPECT_EQ(backend.DescribeMemory(), expected);
}

// Feeding 25 frames into a buffer limited to 20 shows that the buffer stays at its limit and that
// its bytes are counted per bundle held.
TEST(BuiltinBackend, MemoryReportAfterAStreamOfFrames)
{
    BuiltinDetectorBackend backend;
    backend.Configure(Options(), Image());
    Feed(backend, 25);
    const auto lines = backend.DescribeMemory();
    ASSERT_EQ(lines.size(), 6u);
    // Each buffered frame is a view into its own 320 x 240 bundle.
    const auto& buffer = Peer::Scene(Peer::Engine(backend)).frameBuffer;
    // All the frames have one size and format, so the first bundle stands for the other 19 in the
    // expected total.
    const uint64_t bundleBytes = BundleBytes(*buffer.front()->source);
    EXPECT_GE(bundleBytes, 320u * 240u);
    EXPECT_EQ(lines[2], "detector builtin buffers buffered_refs=20/20 buffered_entries=20 buffered_bytes=" +
                            FormatBytes(20 * bundleBytes) + " moving_regions=0 region_rects=0 region_img_bytes=0B");
    // One 8-bit image of 320 x 240 is 76800 bytes, and 76800 / 1024 gives the 75.0KiB. Images not
    // allocated for this run stay at 0B.
    EXPECT_EQ(lines[5],
              "detector builtin scene current_frame=75.0KiB last_frame=75.0KiB diff=75.0KiB "
              "accum=75.0KiB scaled=0B work_buffer=0B difference=0B seg_mask=75.0KiB roi_mask=75.0KiB "
              "texture=0B");
}

// Three separate frame objects point at one bundle, so the report must tell references (3) from
// distinct bundles (1) and add the bundle's bytes once, not three times.
TEST(BuiltinBackend, PendingBundleSharedByThreeFramesCountsOnce)
{
    BuiltinDetectorBackend backend;
    Detector& detector = Peer::Engine(backend);
    ov::test::SkyFrame sky;
    sky.Resize(64, 48, 1);
    auto bundle = ov::test::BundleOf(sky, ov::frame_format::kGray8);
    auto meteor = std::make_shared<Detector::Meteor>();
    for (int i = 0; i < 3; ++i) {
        auto frame = std::make_shared<ovFrame>();
        frame->source = bundle;
        meteor->frames.push_back(frame);
    }
    const int chain = Peer::AddChain(detector).id;
    // The meteor is put straight on a chain through the peer, so no detection has to run to fill
    // the pending line.
    Peer::HoldPending(detector, chain, meteor);
    const auto lines = backend.DescribeMemory();
    EXPECT_EQ(lines[4],
              "detector builtin pending chains=1/32 meteors=1/64 frame_refs=3 unique_entries=1/80 "
              "estimated_frame_bytes=" +
                  FormatBytes(BundleBytes(*bundle)) + " dropped=0");
}

TEST(BuiltinBackend, ClearResetsTheDroppedTotal)
{
    BuiltinDetectorBackend backend;
    // Setting the counter directly spares staging enough candidates to overflow. The check before
    // Clear proves that the report reads this counter, so the zero afterwards means something.
    Peer::Tracking(Peer::Engine(backend)).pendingDroppedTotal = 3;
    ASSERT_TRUE(backend.DescribeMemory()[4].ends_with(" dropped=3"));
    backend.Clear();
    EXPECT_TRUE(backend.DescribeMemory()[4].ends_with(" dropped=0"));
}

// Colour saving is on by default, as the fresh report shows, so no option is set here.
TEST(BuiltinBackend, SavedColourKeepsTheBundleAndViewsItsPlane)
{
    BuiltinDetectorBackend backend;
    ov::test::SkyFrame sky;
    sky.Resize(64, 48, 1);
    auto bundle = ov::test::BundleOf(sky, ov::frame_format::kGray8);
    // The address is taken before the frame goes in; finding the same address in the scene's frame
    // proves that the pixels were not copied.
    const uint8_t* plane = bundle->Gray8().data;
    backend.NextFrame(bundle, 1.0);
    const auto& frame = Peer::Scene(Peer::Engine(backend)).frame;
    EXPECT_EQ(frame->gray.data, plane);
    EXPECT_EQ(frame->source, bundle);
    // A view that does not own its pixels relies on the `source` reference checked above to keep
    // them alive.
    EXPECT_FALSE(frame->gray.Owner());
}

TEST(BuiltinBackend, WithoutColourTheFrameOwnsACopy)
{
    BuiltinDetectorBackend backend;
    backend.SetOption("SaveColor", "0");
    ov::test::SkyFrame sky;
    sky.Resize(64, 48, 1);
    std::fill(sky.bytes.begin(), sky.bytes.end(), uint8_t(77));
    auto bundle = ov::test::BundleOf(sky, ov::frame_format::kGray8);
    // A weak pointer sees whether the bundle is still held without holding it itself.
    std::weak_ptr<FrameBundle> watch = bundle;
    // The bundle must be moved in: a reference left in this test would keep it alive and the weak
    // pointer could not expire.
    backend.NextFrame(std::move(bundle), 1.0);
    EXPECT_TRUE(watch.expired());
    const auto& frame = Peer::Scene(Peer::Engine(backend)).frame;
    EXPECT_EQ(frame->source, nullptr);
    EXPECT_TRUE(frame->gray.Owner());
    // Reading the last pixel of the 64 x 48 frame after the bundle is gone shows that the copy
    // reaches the far corner.
    EXPECT_EQ(frame->gray.At(63, 47), 77);
}

TEST(BuiltinBackend, SetOptionKeys)
{
    BuiltinDetectorBackend backend;
    // Builds the report anew at each call, so it shows the setting as it is after the latest
    // SetOption.
    const auto cfgLine = [&] { return backend.DescribeMemory()[0]; };
    struct Case {
        const char* value;
        bool saveColor;
    };
    // Only "1", "true" and "on" switch colour on, and case counts. Since the option starts at 1,
    // "TRUE" giving 0 shows that an unrecognised value switches it off and is not simply ignored.
    for (const Case c : {Case{"TRUE", false}, Case{"on", true}, Case{"0", false}, Case{"1", true}, Case{"true", true},
                         Case{"yes", false}}) {
        backend.SetOption("SaveColor", c.value);
        EXPECT_NE(cfgLine().find(c.saveColor ? "save_color=1" : "save_color=0"), std::string::npos) << c.value;
    }
    // Leading blanks are skipped and reading stops at the first non-digit, so this gives 24.
    backend.SetOption("FrameBufferCount", "  24abc");
    EXPECT_EQ(Peer::Engine(backend).GetOptions().FrameBufferCount, 24);
    // Unknown keys are passed over without an exception, and this spelling is no alias: the count
    // stays 24, not 50.
    backend.SetOption("frame_buffer_count", "50");
    backend.SetOption("plugin_config", "{}");
    EXPECT_EQ(Peer::Engine(backend).GetOptions().FrameBufferCount, 24);
    // Text without a leading number and a number too large for the type raise different
    // exceptions, and neither disturbs the value set before.
    EXPECT_THROW(backend.SetOption("FrameBufferCount", "abc"), std::invalid_argument);
    EXPECT_THROW(backend.SetOption("FrameBufferCount", "99999999999"), std::out_of_range);
    EXPECT_EQ(Peer::Engine(backend).GetOptions().FrameBufferCount, 24);
}

TEST(BuiltinBackend, ConfigureTakesOnlyAUsableGreyMask)
{
    Image grey(32, 24, Image::Gray8);
    FillPixels(grey, 255);
    struct Case {
        Image mask;
        bool hasMask;
    };
    // One usable mask, one with the wrong pixel format and one with no width.
    Case cases[] = {{grey.Clone(), true}, {Image(32, 24, Image::Bgr24), false}, {Image(0, 24, Image::Gray8), false}};
    for (auto& c : cases) {
        // A new backend for each case keeps the mask of one from showing up in the next.
        BuiltinDetectorBackend backend;
        backend.Configure(Options(), c.mask);
        const Model& model = Peer::PublicModel(Peer::Engine(backend));
        EXPECT_EQ(model.mask.data != nullptr, c.hasMask);
        EXPECT_EQ(model.size, Model::Size(0.005, 0.005));
        // With the mask refused, the model falls back to the polygon around the whole frame; the
        // size limits are the same either way.
        if (!c.hasMask) {
            EXPECT_EQ(model.roi, Model::WholeFrame());
        }
    }
}

// The published counts are compared with the live ones rather than with fixed numbers, so the test
// holds whatever the detector finds in the star field.
TEST(BuiltinBackend, CountsArePublishedAfterEachCall)
{
    BuiltinDetectorBackend backend;
    Feed(backend, 3);
    EXPECT_EQ(backend.LastTrackingObjectCount(), backend.TrackingObjectCount());
    EXPECT_EQ(backend.LastMovingRegionCount(), backend.MovingRegionCount());
    EXPECT_EQ(backend.PreferredFormat(), 0);
}

// A plain star field yields no meteor, and a second Finish must cope with the state the first one
// left. Clear then empties the frame buffer.
TEST(BuiltinBackend, FinishTwiceAndClear)
{
    BuiltinDetectorBackend backend;
    Feed(backend, 5);
    EXPECT_TRUE(backend.Finish().empty());
    EXPECT_TRUE(backend.Finish().empty());
    backend.Clear();
    EXPECT_TRUE(Peer::Scene(Peer::Engine(backend)).frameBuffer.empty());
}

TEST(FormatBytes, Units)
{
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // Below 1024 the bytes are printed whole; above, with one decimal, as 1536 / 1024 = 1.5. TiB
    // is the largest unit, so 2^50 bytes come out as 1024.0TiB and not in a further unit.
    for (const Case c :
         {Case{0, "0B"}, Case{512, "512B"}, Case{1023, "1023B"}, Case{1024, "1.0KiB"}, Case{1536, "1.5KiB"},
          Case{1048576, "1.0MiB"}, Case{uint64_t{1} << 40, "1.0TiB"}, Case{uint64_t{1} << 50, "1024.0TiB"}})
        EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace Simd::Motion
