/*
 * Checks the registry that keeps plugin entries by type, without loading any library. The first
 * entry for a type stays, lookup is exact, iteration follows byte order, and each plugin kind has
 * its own separate registry.
 */
#include "plugin_host/PluginRegistry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ov {
namespace {

// Makes an entry without function pointers, enough for storing and looking up; the path tells two
// entries of one type apart.
CameraRegistry::Entry CameraEntry(const std::string& type, const std::string& path)
{
    CameraRegistry::Entry entry;
    entry.type = type;
    entry.descriptor.type = type;
    entry.descriptor.path = path;
    entry.api.struct_size = sizeof(CamPluginApiV1);
    return entry;
}

TEST(PluginRegistry, FirstRegistrationWinsAndLookupIsExact)
{
    CameraRegistry registry;
    EXPECT_EQ(registry.Get("V4L2"), nullptr);
    EXPECT_FALSE(registry.Has("V4L2"));
    EXPECT_TRUE(registry.empty());

    EXPECT_TRUE(registry.Register("V4L2", CameraEntry("V4L2", "/a/cam_a.so")));
    // A refused registration returns false and leaves the stored entry alone, as the path check
    // below shows.
    EXPECT_FALSE(registry.Register("V4L2", CameraEntry("V4L2", "/a/cam_b.so")));
    const auto* entry = registry.Get("V4L2");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->descriptor.path, "/a/cam_a.so");
    EXPECT_EQ(entry->api.struct_size, 136u);
    EXPECT_TRUE(registry.Has("V4L2"));
    EXPECT_EQ(registry.Get("v4l2"), nullptr);
    EXPECT_FALSE(registry.Has("v4l2"));
    EXPECT_EQ(registry.size(), 1u);
}

TEST(PluginRegistry, IteratesInByteOrderOfType)
{
    CameraRegistry registry;
    // std::string compares bytes as unsigned values, so the UTF-8 lead byte 0xc3 sorts after "a"
    // (0x61).
    for (const char* type : {"V4L2", "alpha", "LIBAV", "Alpha", "\xc3\xa9t\xc3\xa9", "_x"})
        registry.Register(type, CameraEntry(type, ""));
    std::vector<std::string> order;
    for (const auto& [type, entry] : registry) {
        EXPECT_EQ(type, entry.type);
        order.push_back(type);
    }
    // Upper case before "_" before lower case; bytes above 0x7f last.
    const std::vector<std::string> expected = {"Alpha", "LIBAV", "V4L2", "_x", "alpha", "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(order, expected);
}

TEST(PluginRegistry, KindsAreSeparate)
{
    CameraRegistry cameras;
    DetectorRegistry detectors;
    EXPECT_TRUE(cameras.Register("X", CameraEntry("X", "")));
    DetectorRegistry::Entry detector;
    detector.type = "X";
    EXPECT_TRUE(detectors.Register("X", detector));
    // The size 0 comes from the detector's untouched entry, not from the camera's 136.
    EXPECT_EQ(detectors.Get("X")->api.struct_size, 0u);
}

}  // namespace
}  // namespace ov
