#include "plugin_host/DynLib.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TestPlugins.h"
#include "plugin_api/plugin_api.h"

namespace ov {
namespace {

TEST(DynLib, LoadLooksUpItsOwnSymbolsAndClosesOnDestruction)
{
    const std::string path = test::KitPath("cam_kit.so");
    ASSERT_FALSE(test::IsLoaded(path));
    {
        DynLib lib = DynLib::Load(path);
        EXPECT_TRUE(lib.IsOpen());
        EXPECT_TRUE(test::IsLoaded(path));
        EXPECT_NE(lib.Symbol("plugin_info"), nullptr);
        EXPECT_NE(lib.Symbol("cam_plugin_get_api_v1"), nullptr);
        EXPECT_EQ(lib.Symbol("cls_plugin_get_api_v1"), nullptr);
        EXPECT_EQ(lib.Symbol("Create"), nullptr) << "hidden symbols stay hidden";
    }
    EXPECT_FALSE(test::IsLoaded(path));
}

TEST(DynLib, LoadFailureNamesTheLoader)
{
    try {
        DynLib::Load("/nonexistent/cam_none.so");
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("dlopen failed: ", 0), 0u) << what;
        EXPECT_NE(what.find("cam_none.so"), std::string::npos) << what;
    }
}

TEST(DynLib, EmptyAndMovedFromHoldNothing)
{
    DynLib empty;
    EXPECT_FALSE(empty.IsOpen());
    EXPECT_EQ(empty.Symbol("plugin_info"), nullptr);

    const std::string path = test::KitPath("cls_kit.so");
    DynLib first = DynLib::Load(path);
    DynLib second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(first.Symbol("plugin_info"), nullptr);
    EXPECT_NE(second.Symbol("plugin_info"), nullptr);

    DynLib& alias = second;
    second = std::move(alias);  // self-assignment keeps the library
    EXPECT_NE(second.Symbol("plugin_info"), nullptr);
    EXPECT_TRUE(test::IsLoaded(path));

    DynLib other = DynLib::Load(test::KitPath("cam_kit.so"));
    other = std::move(second);  // closes cam_kit, takes over cls_kit
    EXPECT_FALSE(test::IsLoaded(test::KitPath("cam_kit.so")));
    EXPECT_NE(other.Symbol("cls_plugin_get_api_v1"), nullptr);
    other = DynLib();
    EXPECT_FALSE(test::IsLoaded(path));
}

// The leak checker of the sanitized builds used to crash at exit ("Tracer
// caught signal 11") in now and then one run of a station or test program:
// it read a thread's block of a loaded library's thread storage, whenever
// that block began 16 bytes into a page, as if a header of an old C
// library stood before it, and scanned from an address that header never
// gave. Every program that ran plug-ins was exposed; the tests' environment
// (tests/CMakeLists.txt) turns that reading off. Sixty-four threads make
// such a block certain. Without sanitizers this only runs the program.
TEST(DynLib, ThreadsHoldingAPlugInsThreadStorageLeaveTheProgramCleanly)
{
    const std::string path = test::KitPath("vexp_threadstore.so");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DynLib lib = DynLib::Load(path);
        const auto getter =
            reinterpret_cast<PluginStatus (*)(uint32_t, VexpPluginApiV1*)>(lib.Symbol("vexp_plugin_get_api_v1"));
        if (getter == nullptr)
            std::_Exit(3);
        constexpr int kThreads = 64;
        std::mutex mutex;
        std::condition_variable called;
        int calls = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                getter(1, nullptr);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++calls;
                }
                called.notify_all();
                for (;;)
                    pause();  // alive, holding its block, when the program ends
            });
        std::unique_lock<std::mutex> lock(mutex);
        called.wait(lock, [&] { return calls == kThreads; });
        std::exit(0);  // runs the leak check with every thread still there
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the program's exit failed (see its output above)";
}

}  // namespace
}  // namespace ov
