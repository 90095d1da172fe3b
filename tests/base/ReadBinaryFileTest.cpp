#include "base/ReadBinaryFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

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
    for (size_t size : {size_t{1}, size_t{65536}, size_t{300001}}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(random());
        }
        test::WriteFile(dir / "data.bin", bytes);
        const std::vector<uint8_t> read = ReadBinaryFile(dir / "data.bin");
        ASSERT_EQ(read.size(), size);
        EXPECT_TRUE(std::equal(read.begin(), read.end(), reinterpret_cast<const uint8_t*>(bytes.data())));
    }
}

// What is not a regular file, or is larger than the caller's limit, is
// refused before a byte is read, with the reason.
TEST(ReadBinaryFileTest, DevicesPipesAndFilesAboveTheLimitAreRefused)
{
    test::TempDir dir;
    test::WriteFile(dir / "small.bin", std::string(100, 'x'));
    // 100 GB of nothing: no disk space, but a size no reader may trust.
    {
        std::filesystem::path sparse = dir / "sparse.bin";
        test::WriteFile(sparse, "");
        std::filesystem::resize_file(sparse, 100'000'000'000ull);
    }
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path path;
        std::uintmax_t limit;
        std::string reason;  // empty: read
    };
    const Case cases[] = {
        {"/dev/zero", kMaxImageFileBytes, "not a regular file"},
        {dir / "pipe", kMaxImageFileBytes, "not a regular file"},
        {dir.Path(), kMaxImageFileBytes, "not a regular file"},
        {dir / "sparse.bin", kMaxWholeFileBytes, "100000000000 bytes, above the limit of 268435456"},
        {dir / "small.bin", 99, "100 bytes, above the limit of 99"},
        {dir / "small.bin", 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::string refusal = "stale";
        const std::vector<uint8_t> bytes = ReadBinaryFile(c.path, c.limit, &refusal);
        if (c.reason.empty()) {
            EXPECT_EQ(bytes.size(), 100u);
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_TRUE(bytes.empty());
            EXPECT_EQ(refusal.rfind(c.reason, 0), 0u) << refusal;
        }
    }
    // A missing file is no refusal: callers treat it as no data, silently.
    std::string refusal = "stale";
    EXPECT_TRUE(ReadBinaryFile(dir / "missing.bin", kMaxImageFileBytes, &refusal).empty());
    EXPECT_EQ(refusal, "");
}

}  // namespace
}  // namespace ov
