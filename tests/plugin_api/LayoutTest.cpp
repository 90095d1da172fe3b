#include <atomic>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "CLayout.h"
#include "LayoutList.h"
#include "plugin_api/plugin_api.h"

namespace {

TEST(PluginApiLayout, CAndCppAgreeOnEverySizeAndKeyOffset)
{
    // The headers pin each layout with static assertions in both languages;
    // this checks the two compilers also see the same numbers.
    const std::vector<std::size_t> expected = {
        8,  72, 136, 96, 40, 64, 16, 24, 96,  16,  120, 48, 40,  88,  48,
        24, 24, 96,  88, 40, 32, 32, 32, 992, 816, 112, 88, 112, 984, 120,
    };
    const std::vector<std::size_t> cpp = {OV_LAYOUT_LIST};
    std::vector<std::size_t> c(64);
    c.resize(OvCLayout(c.data(), c.size()));
    EXPECT_EQ(cpp, expected);
    EXPECT_EQ(c, expected);
}

TEST(PluginApiLayout, ATableWrittenInCWorksFromCpp)
{
    CamPluginApiV1 api{};
    const std::uint32_t status = OvCCameraTable(&api);
    EXPECT_EQ(status, static_cast<std::uint32_t>(PluginStatus::InvalidArgument));
    EXPECT_EQ(api.struct_size, 136u);
    EXPECT_EQ(api.api_minor, 2u);
    ASSERT_NE(api.create, nullptr);
    CamPluginCtx* ctx = reinterpret_cast<CamPluginCtx*>(&api);
    EXPECT_EQ(api.create(&ctx), PluginStatus::Failed);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(api.set_log, nullptr);
    EXPECT_EQ(OvCFormatCode(), static_cast<std::int32_t>(FrameFormat::GRAY8));
}

TEST(PluginApiLayout, CancelFlagIsReadThroughTheAtomicTheHostOwns)
{
    std::atomic<std::int32_t> flag{0};
    const auto* address = reinterpret_cast<const volatile std::int32_t*>(&flag);
    EXPECT_EQ(OvCCancelRequested(nullptr), 0);
    EXPECT_EQ(OvCCancelRequested(address), 0);
    EXPECT_FALSE(PluginCancelRequested(address));
    flag.store(1, std::memory_order_release);
    EXPECT_NE(OvCCancelRequested(address), 0);
    EXPECT_TRUE(PluginCancelRequested(address));
}

}  // namespace
