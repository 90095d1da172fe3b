/*
 * Checks how image arguments become a list of files and what the station program does with that
 * list. The first tests call the path functions directly: dropping repeats, expanding wildcards
 * and naming the region image. The others start the real program in a temporary folder, with a
 * classifier whose answers are written into config.json beforehand, and judge it by exit status,
 * log lines and the files it leaves. Each of them therefore calls Script and writes its images
 * before Run.
 */
#include "app/ImageClassifyMode.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRunner.h"
#include "simd/SimdLib.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Writes a picture of one even level, three bytes a pixel with no row padding: 40 by 30 takes 3600
// bytes at a stride of 120. A failed ASSERT leaves only this helper, so the calling test goes on.
void WritePng(const fs::path& path, int width, int height, uint8_t level)
{
    std::vector<uint8_t> pixels(static_cast<std::size_t>(width * height * 3), level);
    ASSERT_TRUE(SimdImageSaveToFile(pixels.data(), static_cast<std::size_t>(width * 3), width, height,
                                    SimdPixelFormatBgr24, SimdImageFilePng, 6, path.c_str()));
}

// Of six values three stay: the empty one and both repeats are dropped. "./a.png" stays beside
// "a.png" although both name the same file, because paths are not normalised.
TEST(ImageInputs, AddUniquePathComparesTextsByteForByte)
{
    Texts list;
    for (const char* path : {"a.png", "", "./a.png", "a.png", "b.png", "./a.png"})
        AddUniquePath(list, path);
    EXPECT_EQ(list, (Texts{"a.png", "./a.png", "b.png"}));
}

// Byte order puts "B" before "a", and after a shared "a" it puts "." before "1" before "[". The
// folder dir.png is skipped silently when a wildcard matches it but warned about when named
// outright. The plain b.png and the pattern a[1].png, which matches a1.png, add nothing new, the
// empty value gives no warning, and "~" is not expanded.
TEST(ImageInputs, WildcardsExpandInByteOrderAndPlainValuesMustBeFiles)
{
    test::TempDir tmp;
    for (const char* name : {"b.png", "B.png", "a.png", "a1.png", "a[1].png"})
        test::WriteFile(tmp / name, "x");
    fs::create_directory(tmp / "dir.png");
    const std::string d = tmp.Path().string() + "/";
    test::LogCapture log;
    const Texts images = CollectImageInputs({d + "*.png", d + "b.png", "", d + "a[1].png", d + "dir.png",
                                             d + "none*.jpg", "~/surely-not-here.png", d + "missing.png"});
    EXPECT_EQ(images, (Texts{d + "B.png", d + "a.png", d + "a1.png", d + "a[1].png", d + "b.png"}));
    EXPECT_EQ(log.Texts(spdlog::level::warn), (Texts{"Image input '" + d + "dir.png' is not a regular file",
                                                     "Wildcard image input '" + d + "none*.jpg' matched no files",
                                                     "Image input '~/surely-not-here.png' is not a regular file",
                                                     "Image input '" + d + "missing.png' is not a regular file"}));
    // A name holding "[" is a pattern: given alone it does not match itself.
    EXPECT_EQ(CollectImageInputs({d + "a[1].png"}), Texts{d + "a1.png"});
}

// Only the last extension of the file name is replaced, so "frame.v2.png" keeps ".v2". A dot in a
// folder name, as in "sky.old/frame", must not be taken for the start of an extension.
TEST(ImageInputs, RegionImageNameIsCutInsideTheFileName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"photo.jpg", "photo-roi.png"},
        {"/data/sky.old/frame", "/data/sky.old/frame-roi.png"},
        {"sky.old/frame.v2.png", "sky.old/frame.v2-roi.png"},
        {"plain", "plain-roi.png"},
        {"./a.png", "./a-roi.png"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(RegionImagePath(path), expected) << path;
}

// The program copied into a folder of its own with a scripted classifier
// plug-in beside it: this mode loads plug-ins only from there.
class ImageClassification : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bin);
        std::error_code ec;
        // A hard link puts the program in `bin` without copying it. It cannot cross file systems,
        // so any error falls back to a copy instead of throwing.
        fs::create_hard_link(test::StationProgram(), program, ec);
        if (ec)
            fs::copy_file(test::StationProgram(), program);
        fs::create_symlink(fs::path(OV_TEST_CLS_PLUGIN_DIR) / "cls_any.so", bin / "cls_any.so");
        // Placeholder text is enough for the model, since the scripted classifier takes its boxes
        // from the configuration.
        test::WriteFile(work / "model.onnx", "weights");
    }

    // The classifier answers `boxes` for every image.
    void Script(const std::string& boxes)
    {
        // The options are JSON held in a JSON string, so every quote needs a backslash: {"boxes":
        // []} is stored as "{\"boxes\": []}". Nothing else is escaped, so `boxes` must hold no
        // backslashes or control characters.
        const std::string options = R"({"boxes": )" + boxes + "}";
        std::string quoted;
        for (char c : options)
            quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        test::WriteFile(work / "config.json", R"({"plugin_dir": "nowhere", "classifier_options": ")" + quoted + "\"}");
    }

    test::ProgramResult Run(const Texts& args) { return test::RunProgram(program, args, work); }

    // A plain substring search; a text ending in a newline also pins the end of the line, so
    // "0->0.01\n" does not match "0->0.012".
    static bool Has(const test::ProgramResult& r, const std::string& text)
    {
        return r.output.find(text) != std::string::npos;
    }

    test::TempDir tmp;
    // These initialisers build on one another in declaration order: `tmp`, then `bin`, then
    // `program`. Reordering them would use a member before it is constructed.
    fs::path bin = tmp / "bin";
    fs::path program = bin / "orvanta";
    fs::path work = tmp / "work";
};

// Each box starts with its label and score, logged as "0->0.01". Label 0 makes the image positive
// even at that low score.
TEST_F(ImageClassification, OneImageGetsItsRegionImageAndCountsWhenLabelZero)
{
    Script("[[1, 0.9, 0, 0, 8, 8], [0, 0.01, 2, 2, 6, 6]]");
    WritePng(work / "photo.png", 40, 30, 90);
    const auto r = Run({"--net", "model.onnx", "-f", "photo.png"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[info] Classifier backend: SCRIPTED\n")) << r.output;
    EXPECT_TRUE(Has(r, "[info] Begin Yolo detection: photo.png\n"));
    EXPECT_TRUE(Has(r, "[info] photo.png 0->0.01\n")) << r.output;
    EXPECT_FALSE(Has(r, "photo.png 1->0.9")) << "label 1 is logged at debug only";
    EXPECT_TRUE(Has(r, "[info] Finished image: photo.png\n"));
    EXPECT_TRUE(Has(r, "[info] Processed 1 image(s), meteor-positive 1 image(s)\n")) << r.output;
    size_t w = 0, h = 0, stride = 0;
    SimdPixelFormatType format = SimdPixelFormatNone;
    // The loader allocates the pixels, so they are released with SimdFree once the size is
    // checked.
    uint8_t* roi = SimdImageLoadFromFile((work / "photo-roi.png").c_str(), &stride, &w, &h, &format);
    ASSERT_NE(roi, nullptr);
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(h, 30u);
    SimdFree(roi);
}

TEST_F(ImageClassification, SeveralImagesDedupeAndWriteNoRegionImage)
{
    Script("[[1, 0.9, 0, 0, 8, 8]]");
    WritePng(work / "a.png", 20, 20, 10);
    WritePng(work / "b.png", 20, 20, 20);
    test::WriteFile(work / "broken.png", "not a picture");
    // The comma splits the first value, giving "a.png" and "./a.png"; the second "a.png" is a
    // repeat. With broken.png that makes 3 processed: an image that fails to load still counts and
    // leaves the status at 0.
    const auto r = Run({"--net", "model.onnx", "-f", "a.png,./a.png", "-f", "a.png", "-f", "broken.png", "-v", "1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Has(r, "[debug] a.png 1->0.9\n")) << r.output;
    EXPECT_TRUE(Has(r, "[error] Failed to load image broken.png\n")) << r.output;
    EXPECT_FALSE(Has(r, "Finished image: broken.png"));
    EXPECT_TRUE(Has(r, "[info] Processed 3 image(s), meteor-positive 0 image(s)\n")) << r.output;
    EXPECT_FALSE(fs::exists(work / "a-roi.png"));
    EXPECT_FALSE(fs::exists(work / "b-roi.png"));
}

// A single image gets its region image even when the classifier returns no boxes, and finding
// nothing is not an error.
TEST_F(ImageClassification, NothingFoundIsNotPositive)
{
    Script("[]");
    WritePng(work / "dark.png", 16, 16, 0);
    const auto r = Run({"--net", "model.onnx", "-f", "dark.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r, "[info] Yolo detected fail: dark.png\n")) << r.output;
    EXPECT_TRUE(Has(r, "meteor-positive 0 image(s)"));
    EXPECT_TRUE(fs::exists(work / "dark-roi.png"));
}

TEST_F(ImageClassification, CriticalErrorsEndWithStatus255)
{
    Script("[]");
    fs::create_directory(work / "model-dir");
    WritePng(work / "a.png", 8, 8, 1);
    struct Case {
        Texts args;
        std::string message;
    };
    // In the first case none.png is missing too, yet the message names the model, so the model is
    // checked before the images.
    const Case cases[] = {
        {{"--net", "model-dir", "-f", "none.png"}, "[critical] Model file model-dir is not a regular file\n"},
        {{"--net", "model.onnx", "-f", "*.jpg"}, "[critical] No valid image file found in inputs\n"},
        {{"--net", "model.onnx", "-f", ""}, "[critical] --file needs a value; it was given an empty one (see --help)\n"},
    };
    for (const Case& c : cases) {
        const auto r = Run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(Has(r, c.message)) << r.output;
    }
    // A plug-in folder in the configuration does not count here.
    fs::remove(bin / "cls_any.so");
    // The remove took away only the symbolic link, not the plug-in it points to. Model and image
    // are both valid here, which leaves the classifier as the one thing lacking.
    const auto r = Run({"--net", "model.onnx", "-f", "a.png"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r, "[critical] No classifier plugin loaded\n")) << r.output;
}

}  // namespace
}  // namespace ov
