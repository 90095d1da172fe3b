// Concurrent first use of the overlay font, alone so that the
// ThreadSanitizer build stays small.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "events/TextOverlay.h"

namespace ov {
namespace {

// Six threads draw the same text into images of their own and note the font's address. One shared
// address and equal pixels show that they all used one finished font.
TEST(TextOverlayConcurrency, ConcurrentFirstCallsExpandTheFontOnce)
{
    constexpr int kThreads = 6;
    const int32_t w = 160, h = 48;
    std::vector<std::vector<uint8_t>> images(kThreads, std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 3, 50));
    std::vector<const OverlayFont*> fonts(kThreads, nullptr);
    // Char rather than bool, because vector<bool> packs its elements into shared bytes and the
    // threads' writes would race.
    std::vector<char> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            results[i] = OverlayTextBottomLeft(images[i].data(), w * 3, w, h, 3, "Orvanta 42");
            fonts[i] = &GetOverlayFont();
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(results[i]);
        EXPECT_EQ(fonts[i], fonts[0]);
        EXPECT_EQ(images[i], images[0]);
    }
    EXPECT_TRUE(fonts[0]->ready);
    // Rules out that the images are equal because nothing was drawn.
    EXPECT_NE(images[0], std::vector<uint8_t>(images[0].size(), 50));
}

}  // namespace
}  // namespace ov
