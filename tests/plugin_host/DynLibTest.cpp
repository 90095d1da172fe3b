#include "plugin_host/DynLib.h"

#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "TestPlugins.h"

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

}  // namespace
}  // namespace ov
