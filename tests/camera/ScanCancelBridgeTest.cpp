// The cancel bridge of a file scan: the caller's flag reaches the plug-in's
// flag through the watcher thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "camera/ScanCancelBridge.h"
#include "plugin_api/plugin_api.h"

namespace ov {
namespace {

TEST(ScanCancelBridge, NoSourceGivesNoFlag)
{
    ScanCancelBridge bridge(nullptr);
    EXPECT_EQ(bridge.PluginFlag(), nullptr);
    EXPECT_FALSE(bridge.HasWatcher());
    EXPECT_FALSE(PluginCancelRequested(bridge.PluginFlag()));
}

TEST(ScanCancelBridge, SourceAlreadySetStartsNoWatcher)
{
    const std::atomic<bool> cancel{true};
    ScanCancelBridge bridge(&cancel);
    EXPECT_FALSE(bridge.HasWatcher());
    ASSERT_NE(bridge.PluginFlag(), nullptr);
    EXPECT_TRUE(PluginCancelRequested(bridge.PluginFlag()));
}

TEST(ScanCancelBridge, CancelDuringTheScanReachesThePlugin)
{
    std::atomic<bool> cancel{false};
    ScanCancelBridge bridge(&cancel);
    EXPECT_TRUE(bridge.HasWatcher());
    EXPECT_FALSE(PluginCancelRequested(bridge.PluginFlag()));
    // The "plug-in" polls on this thread while another thread cancels.
    std::thread canceller([&] { cancel.store(true); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!PluginCancelRequested(bridge.PluginFlag()) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    canceller.join();
    EXPECT_TRUE(PluginCancelRequested(bridge.PluginFlag()));
    bridge.Finish();
    EXPECT_FALSE(bridge.HasWatcher());
}

TEST(ScanCancelBridge, FinishedScanEndsTheWatcherWithoutCancelling)
{
    std::atomic<bool> cancel{false};
    {
        ScanCancelBridge bridge(&cancel);
        bridge.Finish();
        bridge.Finish();
        EXPECT_FALSE(PluginCancelRequested(bridge.PluginFlag()));
    }
    cancel.store(true);  // after the scan: nothing reads it any more
}

}  // namespace
}  // namespace ov
