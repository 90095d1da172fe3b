#include "plugin_host/PluginDescriptor.h"

#include <string>

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(ParsePluginDescriptor, DefaultsAndFullDescriptor)
{
    PluginDescriptor d;
    d.path = "/old/path.so";
    d.options.resize(2);
    ASSERT_TRUE(ParsePluginDescriptor(R"({"category":"camera","type":"V4L2","extra":[1]})", &d));
    EXPECT_EQ(d.category, "camera");
    EXPECT_EQ(d.type, "V4L2");
    EXPECT_EQ(d.name, "V4L2");
    EXPECT_EQ(d.pluginVersion, "");
    EXPECT_EQ(d.apiMajor, 1u);
    EXPECT_EQ(d.apiMinor, 0u);
    EXPECT_EQ(d.minHostMinor, 0u);
    EXPECT_EQ(d.path, "");
    EXPECT_TRUE(d.options.empty());

    ASSERT_TRUE(ParsePluginDescriptor(R"({"category":"video_reader","type":"LIBAV","name":"libav Video Reader",)"
                                      R"("plugin_version":"1.0.0","api_major":1,"api_minor":2,)"
                                      R"("min_host_minor":4294967295})",
                                      &d));
    EXPECT_EQ(d.name, "libav Video Reader");
    EXPECT_EQ(d.pluginVersion, "1.0.0");
    EXPECT_EQ(d.apiMinor, 2u);
    EXPECT_EQ(d.minHostMinor, 4294967295u);
}

TEST(ParsePluginDescriptor, EachDefectHasItsText)
{
    struct Case {
        const char* text;
        std::string error;
    };
    const Case cases[] = {
        {nullptr, "plugin_info is null"},
        {"", "invalid plugin_info JSON"},
        {"[]", "invalid plugin_info JSON"},
        {"{\"category\":\"camera\",\"type\":\"X\"} trailing", "invalid plugin_info JSON"},
        {"{\"category\":\"camera\",", "invalid plugin_info JSON"},
        {R"({"type":"X"})", "plugin_info missing category/type"},
        {R"({"category":"camera","type":""})", "plugin_info missing category/type"},
        {R"({"category":5})", "plugin_info field 'category' must be a string"},
        {R"({"category":"camera","type":null})", "plugin_info field 'type' must be a string"},
        {R"({"category":"camera","type":"X","name":null})", "plugin_info field 'name' must be a string"},
        {R"({"category":"camera","type":"X","plugin_version":1})",
         "plugin_info field 'plugin_version' must be a string"},
        {R"({"category":"camera","type":"X","api_major":1.0})",
         "plugin_info field 'api_major' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","api_major":-1})",
         "plugin_info field 'api_major' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","api_major":-0})",
         "plugin_info field 'api_major' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","api_major":"1"})",
         "plugin_info field 'api_major' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","api_minor":1e0})",
         "plugin_info field 'api_minor' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","api_minor":true})",
         "plugin_info field 'api_minor' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","api_minor":18446744073709551616})",
         "plugin_info field 'api_minor' must be a non-negative integer"},
        {R"({"category":"camera","type":"X","min_host_minor":4294967296})",
         "plugin_info field 'min_host_minor' is out of range"},
        {R"({"category":"camera","type":"X","min_host_minor":18446744073709551615})",
         "plugin_info field 'min_host_minor' is out of range"},
    };
    for (const auto& c : cases) {
        PluginDescriptor d;
        d.type = "untouched";
        std::string error;
        EXPECT_FALSE(ParsePluginDescriptor(c.text, &d, &error)) << (c.text ? c.text : "null");
        EXPECT_EQ(error, c.error) << (c.text ? c.text : "null");
        EXPECT_EQ(d.type, "untouched");
    }
    EXPECT_FALSE(ParsePluginDescriptor("{}", nullptr));
}

// Option getters standing in for a plug-in's get_options slot.
const PluginOptionDescV1 kRecords[] = {
    {"gain", "Gain", PluginOptionType_Integer, 0, "5", 0, 10, 1, nullptr, PluginOptionFlag_Advanced, 0},
    {"mode", nullptr, PluginOptionType_Enum, 0, nullptr, 0, 0, 0, R"([{"value":"a","label":"A"}])", 0, 0},
    {nullptr, nullptr, 77, 0, "not json", 1, 2, 3, nullptr, 9, 0},
};

PluginStatus ThreeOptions(const PluginOptionDescV1** options, std::uint32_t* count)
{
    *options = kRecords;
    *count = 3;
    return PluginStatus::Ok;
}

PluginStatus FilledButFailed(const PluginOptionDescV1** options, std::uint32_t* count)
{
    *options = kRecords;
    *count = 3;
    return PluginStatus::Failed;
}

PluginStatus NoArray(const PluginOptionDescV1**, std::uint32_t* count)
{
    *count = 3;
    return PluginStatus::Ok;
}

PluginStatus ZeroCount(const PluginOptionDescV1** options, std::uint32_t*)
{
    *options = kRecords;
    return PluginStatus::Ok;
}

PluginStatus ImplausibleCount(const PluginOptionDescV1** options, std::uint32_t* count)
{
    *options = kRecords;
    *count = 0xFFFFFFFFu;
    return PluginStatus::Ok;
}

TEST(CopyPluginOptions, CopiesEveryRecordUnchecked)
{
    const auto options = CopyPluginOptions(ThreeOptions);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].key, "gain");
    EXPECT_EQ(options[0].label, "Gain");
    EXPECT_EQ(options[0].type, 1u);
    EXPECT_EQ(options[0].defaultJson, "5");
    EXPECT_EQ(options[0].max, 10);
    EXPECT_EQ(options[0].step, 1);
    EXPECT_EQ(options[0].valuesJson, "");
    EXPECT_EQ(options[0].flags, 1u);
    EXPECT_EQ(options[1].label, "mode");  // null label reads as the key
    EXPECT_EQ(options[1].defaultJson, "");
    EXPECT_EQ(options[1].valuesJson, R"([{"value":"a","label":"A"}])");
    EXPECT_EQ(options[2].key, "");  // null key and label read as ""
    EXPECT_EQ(options[2].label, "");
    EXPECT_EQ(options[2].type, 77u);
    EXPECT_EQ(options[2].flags, 9u);
    EXPECT_EQ(options[2].min, 1);
}

TEST(CopyPluginOptions, AnyProblemGivesAnEmptyList)
{
    EXPECT_TRUE(CopyPluginOptions(nullptr).empty());
    EXPECT_TRUE(CopyPluginOptions(FilledButFailed).empty());
    EXPECT_TRUE(CopyPluginOptions(NoArray).empty());
    EXPECT_TRUE(CopyPluginOptions(ZeroCount).empty());
    EXPECT_TRUE(CopyPluginOptions(ImplausibleCount).empty());
}

TEST(PluginRecords, DefaultValues)
{
    const PluginOption option;
    EXPECT_EQ(option.type, 3u);
    EXPECT_EQ(option.min, 0);
    EXPECT_EQ(option.flags, 0u);
    EXPECT_TRUE(option.key.empty());
    const PluginDescriptor descriptor;
    EXPECT_EQ(descriptor.apiMajor, 0u);
    EXPECT_TRUE(descriptor.options.empty());
}

}  // namespace
}  // namespace ov
