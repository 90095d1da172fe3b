#include <string>

#include <gtest/gtest.h>

#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"

namespace ov {
namespace {

TEST(HostLog, WritesTheTextUnchangedAtThePluginsLevel)
{
    test::LogCapture log;
    for (int level = 0; level <= 6; ++level)
        HostLog(nullptr, level, ("level " + std::to_string(level)).c_str());
    HostLog(reinterpret_cast<void*>(0x1), 2, "braces {} and {:x} stay as written");
    HostLog(nullptr, -1, "below trace");
    HostLog(nullptr, 99, "above off");
    HostLog(nullptr, 2, nullptr);  // ignored, not a crash

    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 10u);
    for (int level = 0; level <= 6; ++level) {
        EXPECT_EQ(lines[level].level, static_cast<spdlog::level::level_enum>(level));
        EXPECT_EQ(lines[level].text, "level " + std::to_string(level));
    }
    EXPECT_EQ(lines[7].text, "braces {} and {:x} stay as written");
    EXPECT_EQ(lines[8].level, spdlog::level::info);
    EXPECT_EQ(lines[9].level, spdlog::level::info);
    EXPECT_EQ(lines[9].text, "above off");
}

}  // namespace
}  // namespace ov
