/*
 * Writes model files with the test kit, some sound and some damaged, and checks what
 * DecryptModelFile returns or throws for them. DecryptModelFile takes only a path: the key is
 * process-wide state that LoadModelKeyFromEnvironment sets from an environment variable, so a
 * change to the variable counts only after another load. A file is a 24-byte header followed by
 * ciphertext in 16-byte blocks, which holds a zstd frame. The damaged files fail at different
 * stages, from the look at the file itself through the header and the frame's claims to the
 * decompression, and the expected message tells which stage refused.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelFileKit.h"
#include "events/ModelDecrypt.h"
#include "support/BadInput.h"
#include "support/TempDir.h"

namespace {

using ov::test::Bytes;
using ov::test::ModelFileOptions;
using ov::test::WriteModelFile;

// The message DecryptModelFile throws for `path`, or "" when it succeeds.
std::string FailureOf(const std::string& path)
{
    // Only std::runtime_error is turned into text; an exception of another type escapes and fails
    // the test.
    try {
        ov::DecryptModelFile(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class ModelDecrypt : public ::testing::Test {
protected:
    // The loaded key outlives the test, so unsetting the variable is not enough: the second load
    // is what brings the built-in key back for the next test.
    void TearDown() override
    {
        ::unsetenv(ov::kModelKeyVariable);
        std::string error;
        ASSERT_TRUE(ov::LoadModelKeyFromEnvironment(error));
    }
    // Each test gets its own directory, so names such as "builtin.bin" can recur between tests.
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
    // "s3cret" has six characters, so index 5 holds its last one and index 6 the first padding
    // byte.
    EXPECT_EQ(key[5], 't');
    EXPECT_EQ(key[6], 0);  // zero-padded to 16
    ModelFileOptions options;
    options.key = key;
    WriteModelFile(dir / "own.bin", "own network", options);
    WriteModelFile(dir / "builtin.bin", "station network");

    ::setenv(ov::kModelKeyVariable, "s3cret", 1);
    ASSERT_TRUE(ov::LoadModelKeyFromEnvironment(error));
    EXPECT_EQ(ov::DecryptModelFile((dir / "own.bin").string()), Bytes("own network"));
    // The loaded key replaces the built-in one and is not tried beside it. Any failure text will
    // do here.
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
    // The message must not repeat the key material, since it may end up in a log.
    EXPECT_EQ(error.find("seventeen"), std::string::npos);
    // The refused load left the earlier key in force, so a file under the built-in key still
    // opens.
    EXPECT_EQ(ov::DecryptModelFile((dir / "builtin.bin").string()), Bytes("station network"));
    ::setenv(ov::kModelKeyVariable, "exactly 16 bytes", 1);
    // Sixteen bytes is the longest key accepted; the text above is one byte over.
    EXPECT_TRUE(ov::LoadModelKeyFromEnvironment(error));
}

TEST_F(ModelDecrypt, TrailingPartialBlockIsCutOffWithTheFiller)
{
    ModelFileOptions options;
    options.extraBytes = 5;
    const auto frame = ov::test::ZstdFrame(Bytes("a small model"), true);
    auto file = ov::test::EncipherModel(frame, options);
    // Checks the input itself: past the 24-byte header there must be five bytes left over after
    // the whole blocks, or the test would not reach the partial-block case.
    ASSERT_EQ((file.size() - 24) % 16, 5u);
    ov::test::WriteBytes(dir / "m.bin", file);
    EXPECT_EQ(ov::DecryptModelFile((dir / "m.bin").string()), Bytes("a small model"));
}

TEST_F(ModelDecrypt, EmptyContentGivesNoBytes)
{
    // The file is not empty, as it holds a header and a frame with no content. A file of zero
    // bytes is an error instead, as the next test shows.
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
    // One byte short of the 24-byte header. The file above has the full header, so it passes this
    // length check and fails only at the missing frame.
    ov::test::WriteBytes(shortFile, std::vector<uint8_t>(23, 1));
    const std::string noSize = (dir / "nosize.bin").string();
    ModelFileOptions withoutSize;
    // The frame is otherwise sound, but without a recorded content size it is refused before
    // decompression.
    withoutSize.contentSize = false;
    WriteModelFile(noSize, "model without size", withoutSize);
    const std::string truncated = (dir / "truncated.bin").string();
    ModelFileOptions cut;
    // The stated length drops the frame's last three bytes, so the header still reads well and the
    // decompressor is what fails.
    cut.payloadDelta = -3;
    WriteModelFile(truncated, std::string(5000, 'x') + "end", cut);
    const std::string longer = (dir / "longer.bin").string();
    ModelFileOptions beyond;
    // More than two 16-byte blocks, so the filler of the last block cannot cover the excess.
    beyond.payloadDelta = 40;  // past the ciphertext
    WriteModelFile(longer, "model", beyond);
    const std::string huge = (dir / "huge.bin").string();
    ModelFileOptions hostile;
    hostile.payloadDelta = INT64_MIN + 1;  // a length near 2^64
    WriteModelFile(huge, "model", hostile);

    // Not a file the station may read whole: it is refused before a read.
    const std::string pipe = (dir / "pipe.bin").string();
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so
    // the file type has to be checked before the open or the test would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string sparse = (dir / "sparse.bin").string();
    ov::test::WriteBytes(sparse, {});
    // Sets the length without writing data, so on a file system with sparse files it takes hardly
    // any disk space.
    std::filesystem::resize_file(sparse, 100'000'000'000ull);

    // A frame header that claims 2 GiB of content.
    std::vector<uint8_t> claim = {0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0};
    const std::string bomb = (dir / "bomb.bin").string();
    // The hand-made frame goes through EncipherModel alone, since WriteModelFile would compress it
    // as content and its claimed size would be lost.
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
        {"/dev/zero", "Model binary file is not a regular file: /dev/zero"},
        {pipe, "Model binary file is not a regular file: " + pipe},
        {sparse, "Model binary file is too large: " + sparse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FailureOf(c.path), c.message);
    }
}

// A 40-byte file whose frame claims 1 GiB of content but holds 3 bytes: no
// memory is committed to the claim, so it is refused at once and cheaply.
TEST_F(ModelDecrypt, AContentSizeTheFrameDoesNotHoldCostsNothing)
{
    const auto kept = ov::test::InputFiles("fuzz/fuzz_model");
    const auto file = std::find_if(kept.begin(), kept.end(),
                                   [](const auto& f) { return f.name == "frame-claims-1gib-content"; });
    // Must be fatal, because the next line dereferences the iterator.
    ASSERT_NE(file, kept.end());
    ASSERT_EQ(file->bytes.size(), 40u);
    const std::string path = (dir / "claim.bin").string();
    ov::test::WriteBytes(path, file->bytes);

    std::string failure;
    double seconds = 0.0;
    // The call returns only the memory growth, so the message and the time leave the lambda
    // through captured variables.
    const int64_t growth = ov::test::PeakResidentGrowth([&] {
        const double start = ov::test::ThreadCpuSeconds();
        failure = FailureOf(path);
        seconds = ov::test::ThreadCpuSeconds() - start;
    });
    // The claim of 1 GiB gets past the frame check that refuses the 2 GiB one above, so the
    // failure comes from the decompressor.
    EXPECT_EQ(failure, "ZSTD decompress failed: Data corruption detected");
    // The bounds the station promises for such a file, in the work it does
    // (the processor time of its thread, which a loaded machine does not
    // lengthen as it does the wall clock's).
    EXPECT_LT(seconds, 0.1);
    // A negative growth is taken as no measurement, and the memory bound is then skipped. The
    // bound is 16 MiB, a 64th of the claimed size.
    if (growth >= 0) {
        EXPECT_LT(growth, 16 << 20);
    }
}

// Content that the frame does hold comes out whole however far it expands,
// also across the growth steps of the output.
TEST_F(ModelDecrypt, HighlyCompressedContentComesOutWhole)
{
    std::string plain(5'000'000, 'm');
    // The new text is nine characters long like the run it replaces, so the length stays
    // 5,000,000, and 5,000,003 with the end mark. Without the marks, a piece put in the wrong
    // place would go unnoticed among equal letters.
    plain.replace(2'500'000, 9, "middle of");
    plain += "end";
    const std::string path = (dir / "ratio.bin").string();
    WriteModelFile(path, plain);
    const std::vector<uint8_t> model = ov::DecryptModelFile(path);
    // Must be fatal and come first: the three-iterator std::equal reads as many bytes from plain
    // as model holds, and would run past its end if model were longer.
    ASSERT_EQ(model.size(), plain.size());
    EXPECT_TRUE(std::equal(model.begin(), model.end(), plain.begin()));
}

}  // namespace
