// The first requests for a bundle's planes race from several threads, as the
// capture thread, the detect thread and a web worker do; run under
// ThreadSanitizer this shows the planes are made once and published safely.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "CameraTestFrames.h"
#include "frames/FrameBundle.h"

namespace ov {
namespace {

namespace ff = frame_format;

struct Seen {
    const uint8_t* gray = nullptr;
    const uint8_t* bgr = nullptr;
    uint8_t grayPixel = 0;
    uint8_t bgrPixel = 0;
    uint64_t bytes = 0;
};

// Every thread asks for both planes (in its own order) and the memory stats
// at the same moment; all must see the same planes with the same content.
void RaceOnBundle(const std::shared_ptr<FrameBundle>& bundle)
{
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::vector<Seen> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            Seen& s = seen[static_cast<size_t>(t)];
            s.bytes = bundle->GetMemoryStats().grayCacheBytes;  // may overlap a conversion
            if (t % 2 == 0) {
                s.gray = bundle->Gray8().data;
                s.bgr = bundle->BGR24().data;
            } else {
                bundle->EnsureFormat(1);
                s.bgr = bundle->BGR24().data;
                s.gray = bundle->Gray8().data;
            }
            s.grayPixel = s.gray ? s.gray[0] : 0;
            s.bgrPixel = s.bgr ? s.bgr[0] : 0;
            s.bytes += bundle->GetMemoryStats().bgrCacheBytes;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const Seen& s : seen) {
        ASSERT_NE(s.gray, nullptr);
        ASSERT_NE(s.bgr, nullptr);
        EXPECT_EQ(s.gray, seen[0].gray);
        EXPECT_EQ(s.bgr, seen[0].bgr);
        EXPECT_EQ(s.grayPixel, seen[0].grayPixel);
        EXPECT_EQ(s.bgrPixel, seen[0].bgrPixel);
    }
}

TEST(FrameBundleConcurrencyTest, PlanesAreMadeOnceWhenManyThreadsAskFirst)
{
    const test::SkyFrame gray = test::GraySky(64, 32);
    const test::SkyFrame bgr = test::BgrSky(64, 32);
    const std::vector<uint8_t> uyvy = test::PackYuv422(gray, true, 128);
    const std::vector<uint8_t> yuyv = test::PackYuv422(gray, false, 128);
    const std::vector<uint8_t> jpeg = test::EncodeJpeg(bgr);
    for (int round = 0; round < 20; ++round) {
        RaceOnBundle(std::make_shared<FrameBundle>(uyvy.data(), 128, 64, 32, ff::kUyvy));
        RaceOnBundle(std::make_shared<FrameBundle>(yuyv.data(), 128, 64, 32, ff::kYuyv));
        RaceOnBundle(std::make_shared<FrameBundle>(bgr.bytes.data(), 192, 64, 32, ff::kBgr24));
        RaceOnBundle(std::make_shared<FrameBundle>(gray.bytes.data(), 64, 64, 32, ff::kGray8));
        RaceOnBundle(std::make_shared<FrameBundle>(jpeg.data(), static_cast<int32_t>(jpeg.size()), 64, 32, ff::kMjpeg));
    }
}

}  // namespace
}  // namespace ov
