// The camera's memory report.
#include "../frames/CameraTestFrames.h"
#include "CamTestKit.h"
#include "detector/BuiltinDetectorBackend.h"
#include "simd/SimdBytes.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace ov::test {
namespace {

// The unit is chosen before the number is rounded, so 1048575, one byte short of a MiB, stays in
// KiB and prints as 1024.0KiB. TiB is the largest unit: UINT64_MAX, about 2^64, divided by 2^40
// gives 16777216.0TiB.
TEST(CamMemory, FormatBytesUnits)
{
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.0KiB"},
        {1536, "1.5KiB"},
        {1048575, "1024.0KiB"},
        {1048576, "1.0MiB"},
        {1099511627776ull, "1.0TiB"},
        {1125899906842624ull, "1024.0TiB"},
        {UINT64_MAX, "16777216.0TiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Simd::FormatBytes(c.bytes), c.text) << c.bytes;
}

// The report is built twice around one GetFrame call, to show the preview's bytes both held and
// released. The 64 × 48 picture takes 3072 bytes, 3.0KiB, for each of its two planes, hence the
// total of 6.0KiB.
TEST(CamMemory, DefaultCameraLines)
{
    LogCapture quiet;
    MeteorQueue queue(20);
    TestCam cam(CamCfg(), &queue, StationCfg(), nullptr);
    cam.SetLatestFrame(BundleOf(GraySky(64, 48), ov::frame_format::kGray8));
    auto lines = cam.BuildMemoryDetailLines();
    ASSERT_EQ(lines.size(), 9u);  // three of the camera's, six of the built-in back-end
    EXPECT_EQ(lines[0], "cam mem cfg mask=0B frame_buffer=30 tracking_traj_max=90 pending_cap=4 color=0");
    // A gray frame of 64 × 48: its raw copy and the gray plane made from it.
    EXPECT_EQ(lines[1],
              "cam mem preview=1 preview_total=6.0KiB raw=3.0KiB gray_owned=0B bgr_owned=0B gray_cache=3.0KiB "
              "bgr_cache=0B frame_q_count=0/28 frame_q_bytes~=0B frame_q_drops=0 meteor_q_drops=0");
    // rfind with position 0 matches only at the start of the line, so the values after the prefix
    // are left open.
    EXPECT_EQ(lines[3].rfind("detector builtin cfg save_color=", 0), 0u);

    // Taking the frame empties the preview, so the next report must show zero for it.
    ASSERT_NE(cam.GetFrame(), nullptr);
    lines = cam.BuildMemoryDetailLines();
    EXPECT_EQ(lines[1],
              "cam mem preview=0 preview_total=0B raw=0B gray_owned=0B bgr_owned=0B gray_cache=0B bgr_cache=0B "
              "frame_q_count=0/28 frame_q_bytes~=0B frame_q_drops=0 meteor_q_drops=0");
    EXPECT_EQ(lines[2],
              "cam mem pending meteors=0/4 frame_refs=0 frame_entries=0 frame_bytes=0B traj_points=0 thumbnail=0B");
}

// Each frame counts its gray plane and, in color mode, its color plane, which makes 10 or 20
// entries for ten frames. The bundle behind each frame adds nothing to the expected sum.
TEST(CamMemory, PendingMeteorFramesAreCountedOnce)
{
    LogCapture quiet;
    for (bool color : {true, false}) {
        SCOPED_TRACE(color);
        MeteorQueue queue(20);
        auto script = std::make_shared<BackendScript>();
        CamCfg cfg;
        cfg.color = color;
        TestCam cam(cfg, &queue, StationCfg(), std::make_unique<ScriptedBackend>(script));
        // Ten frames of one meteor, still inside their BGR bundles.
        auto m = MakeMeteor(10.0, 0.4, 0, 0, 20, 0);
        for (int i = 0; i < 10; ++i) {
            // Static, so the picture outlives the bundles made from it and serves both passes.
            static const SkyFrame sky = BgrSky(32, 24);
            auto bundle = BundleOf(sky, ov::frame_format::kBgr24);
            auto frame = std::make_shared<Simd::Motion::ovFrame>();
            frame->gray = bundle->Gray8();
            frame->source = bundle;
            m->frames.push_back(frame);
        }
        m->track.resize(5);
        m->thumbnail.resize(2048);
        // The back-end returns this meteor from the Det call below, after which the camera reports
        // it as pending.
        script->frames.push_back({m});
        cam.Det(BundleOf(GraySky(32, 24), ov::frame_format::kGray8), 10.0);

        const auto lines = cam.BuildMemoryDetailLines();
        // Rows are counted by stride, not width, as they may be padded. The color plane is read
        // only in color mode and after Det, since the loop above sets none.
        const size_t perFrame = 24 * static_cast<size_t>(m->frames[0]->gray.stride) +
                                (color ? 24 * static_cast<size_t>(m->frames[0]->color->stride) : 0);
        EXPECT_EQ(lines[0].substr(lines[0].size() - 7), color ? "color=1" : "color=0");
        EXPECT_EQ(lines[2], fmt::format("cam mem pending meteors=1/4 frame_refs=10 frame_entries={} frame_bytes={} "
                                        "traj_points=5 thumbnail=2.0KiB",
                                        color ? 20 : 10, Simd::FormatBytes(10 * perFrame)));
        EXPECT_EQ(lines[3], "scripted backend");
    }
}

// At one byte a pixel, 1024 × 1024 is 1048576 bytes, exactly 1.0MiB.
TEST(CamMemory, MaskBytesAreReported)
{
    LogCapture quiet;
    MeteorQueue queue(20);
    CamCfg cfg;
    TestCam cam(cfg, &queue, StationCfg(), nullptr);
    cam.mask.Recreate(1024, 1024, Cam::Image::Gray8);
    EXPECT_EQ(cam.BuildMemoryDetailLines()[0].rfind("cam mem cfg mask=1.0MiB ", 0), 0u);
}

}  // namespace
}  // namespace ov::test
