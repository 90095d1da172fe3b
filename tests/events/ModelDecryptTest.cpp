#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelFileKit.h"
#include "events/ModelDecrypt.h"
#include "support/TempDir.h"

namespace {

using ov::test::Bytes;
using ov::test::ModelFileOptions;
using ov::test::WriteModelFile;

// The message DecryptModelFile throws for `path`, or "" when it succeeds.
std::string FailureOf(const std::string& path)
{
    try {
        ov::DecryptModelFile(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class ModelDecrypt : public ::testing::Test {
protected:
    void TearDown() override
    {
        ::unsetenv(ov::kModelKeyVariable);
        std::string error;
        ASSERT_TRUE(ov::LoadModelKeyFromEnvironment(error));
    }
    ov::test::TempDir dir;
};

TEST_F(ModelDecrypt, DeciphersAndDecompressesUnderTheBuiltinKey)
{
    const std::string plain(100000, 'm');
    WriteModelFile(dir / "meteor.bin", plain + "tail");
    EXPECT_EQ(ov::DecryptModelFile((dir / "meteor.bin").string()), Bytes(plain + "tail"));
}

TEST_F(ModelDecrypt, TheKeyComesFromTheEnvironmentWhenSet)
{
    ov::ModelKey key{};
    std::string error;
    ASSERT_TRUE(ov::ModelKeyFromMaterial("s3cret", key, error));
    EXPECT_EQ(key[5], 't');
    EXPECT_EQ(key[6], 0);  // zero-padded to 16
    ModelFileOptions options;
    options.key = key;
    WriteModelFile(dir / "own.bin", "own network", options);
    WriteModelFile(dir / "builtin.bin", "station network");

    ::setenv(ov::kModelKeyVariable, "s3cret", 1);
    ASSERT_TRUE(ov::LoadModelKeyFromEnvironment(error));
    EXPECT_EQ(ov::DecryptModelFile((dir / "own.bin").string()), Bytes("own network"));
    EXPECT_NE(FailureOf((dir / "builtin.bin").string()), "");

    ::unsetenv(ov::kModelKeyVariable);
    ASSERT_TRUE(ov::LoadModelKeyFromEnvironment(error));
    EXPECT_EQ(ov::DecryptModelFile((dir / "builtin.bin").string()), Bytes("station network"));
}

TEST_F(ModelDecrypt, AKeyLongerThanSixteenBytesIsAStartUpErrorThatKeepsTheKey)
{
    WriteModelFile(dir / "builtin.bin", "station network");
    ::setenv(ov::kModelKeyVariable, "seventeen bytes!!", 1);
    std::string error;
    EXPECT_FALSE(ov::LoadModelKeyFromEnvironment(error));
    EXPECT_EQ(error, "ORVANTA_MODEL_KEY: the model key holds more than 16 bytes");
    EXPECT_EQ(error.find("seventeen"), std::string::npos);
    EXPECT_EQ(ov::DecryptModelFile((dir / "builtin.bin").string()), Bytes("station network"));
    ::setenv(ov::kModelKeyVariable, "exactly 16 bytes", 1);
    EXPECT_TRUE(ov::LoadModelKeyFromEnvironment(error));
}

TEST_F(ModelDecrypt, TrailingPartialBlockIsCutOffWithTheFiller)
{
    ModelFileOptions options;
    options.extraBytes = 5;
    const auto frame = ov::test::ZstdFrame(Bytes("a small model"), true);
    auto file = ov::test::EncipherModel(frame, options);
    ASSERT_EQ((file.size() - 24) % 16, 5u);
    ov::test::WriteBytes(dir / "m.bin", file);
    EXPECT_EQ(ov::DecryptModelFile((dir / "m.bin").string()), Bytes("a small model"));
}

TEST_F(ModelDecrypt, EmptyContentGivesNoBytes)
{
    WriteModelFile(dir / "empty.bin", "");
    EXPECT_TRUE(ov::DecryptModelFile((dir / "empty.bin").string()).empty());
}

TEST_F(ModelDecrypt, FailuresCarryTheirTexts)
{
    const std::string missing = (dir / "missing.bin").string();
    const std::string empty = (dir / "empty.bin").string();
    ov::test::WriteBytes(empty, {});
    const std::string header = (dir / "header.bin").string();
    ov::test::WriteBytes(header, std::vector<uint8_t>(24, 0));  // payload length 0, no ciphertext
    const std::string shortFile = (dir / "short.bin").string();
    ov::test::WriteBytes(shortFile, std::vector<uint8_t>(23, 1));
    const std::string noSize = (dir / "nosize.bin").string();
    ModelFileOptions withoutSize;
    withoutSize.contentSize = false;
    WriteModelFile(noSize, "model without size", withoutSize);
    const std::string truncated = (dir / "truncated.bin").string();
    ModelFileOptions cut;
    cut.payloadDelta = -3;
    WriteModelFile(truncated, std::string(5000, 'x') + "end", cut);
    const std::string longer = (dir / "longer.bin").string();
    ModelFileOptions beyond;
    beyond.payloadDelta = 40;  // past the ciphertext
    WriteModelFile(longer, "model", beyond);
    const std::string huge = (dir / "huge.bin").string();
    ModelFileOptions hostile;
    hostile.payloadDelta = INT64_MIN + 1;  // a length near 2^64
    WriteModelFile(huge, "model", hostile);

    // A frame header that claims 2 GiB of content.
    std::vector<uint8_t> claim = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0};
    const std::string bomb = (dir / "bomb.bin").string();
    ov::test::WriteBytes(bomb, ov::test::EncipherModel(claim));

    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "Model binary file does not exist: " + missing},
        {empty, "Model binary file is empty: " + empty},
        {shortFile, "Model binary data too short"},
        {header, "Invalid ZSTD data in model binary"},
        {noSize, "Invalid ZSTD data in model binary"},
        {truncated, "ZSTD decompress failed: Src size is incorrect"},
        {longer, "Model binary data too short"},
        {huge, "Model binary data too short"},
        {bomb, "Invalid ZSTD data in model binary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FailureOf(c.path), c.message);
    }
}

}  // namespace
