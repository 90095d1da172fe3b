/*
 * Checks that reading a file returns its exact bytes, and that a path with nothing to read gives
 * an empty result instead of an error.
 */
#include "camera/ReadBinaryFile.h"

#include <gtest/gtest.h>

#include <random>

#include "support/TempDir.h"

namespace ov {
namespace {

TEST(ReadBinaryFileTest, MissingEmptyAndDirectoryGiveNoBytes)
{
    test::TempDir dir;
    test::WriteFile(dir / "empty.bin", "");
    EXPECT_TRUE(ReadBinaryFile(dir / "missing.bin").empty());
    EXPECT_TRUE(ReadBinaryFile(dir / "empty.bin").empty());
    EXPECT_TRUE(ReadBinaryFile(dir.Path()).empty());
    // A path that runs through a regular file cannot be opened, even as root.
    EXPECT_TRUE(ReadBinaryFile(dir / "empty.bin" / "child").empty());
}

TEST(ReadBinaryFileTest, AnyOtherFileComesBackByteForByte)
{
    test::TempDir dir;
    std::mt19937 random(11);
    // From a single byte up to a large odd size, so a reader working in blocks also meets a
    // partial last one.
    for (size_t size : {size_t{1}, size_t{65536}, size_t{300001}}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random());
        }
        test::WriteFile(dir / "data.bin", bytes);
        const std::vector<uint8_t> read = ReadBinaryFile(dir / "data.bin");
        // Must stop the test on a mismatch, because the comparison below reads as many bytes from
        // the original as came back.
        ASSERT_EQ(read.size(), size);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
    }
}

}  // namespace
}  // namespace ov
