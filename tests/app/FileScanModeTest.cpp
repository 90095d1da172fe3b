#include "app/FileScanMode.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The files of one lower-case extension, in any case, as the standard
// recursive walk lists them.
Texts StandardWalk(const fs::path& dir, const std::string& extension)
{
    Texts files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && Lower(entry.path().extension().string()) == extension)
            files.push_back(entry.path().string());
    }
    return files;
}

class FileList : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"top.mp4", "top.avi", "a/one.mp4", "a/b/two.mp4", "a/b/two.avi", "a/b/c/three.mp4",
                                 "z/four.mp4", "clip.MP4", "clip.mp4.bak", ".mp4", "noext"})
            test::WriteFile(root / name, "x");
        fs::create_directories(outside);
        test::WriteFile(outside / "linked.mp4", "x");
        fs::create_directory_symlink(outside, root / "dirlink");
        fs::create_symlink(outside / "linked.mp4", root / "filelink.mp4");
    }

    test::TempDir tmp;
    fs::path root = tmp / "videos";
    fs::path outside = tmp / "elsewhere";
};

TEST_F(FileList, NestedFoldersAreListedPerExtensionInTheWalksOrder)
{
    CommandLine args;
    args.file = Texts{"given.mp4", "", "given.mp4"};
    args.dir = Texts{root.string()};
    args.ext = Texts{".mp4", ".avi"};
    const Texts files = ListScanFiles(args);

    Texts expected = {"given.mp4", "", "given.mp4"};
    for (const char* ext : {".mp4", ".avi"}) {
        const Texts walked = StandardWalk(root, ext);
        expected.insert(expected.end(), walked.begin(), walked.end());
    }
    EXPECT_EQ(files, expected);
    const std::set<std::string> mp4(expected.begin() + 3, expected.begin() + 3 + 7);
    EXPECT_EQ(mp4, (std::set<std::string>{(root / "top.mp4").string(), (root / "a/one.mp4").string(),
                                          (root / "a/b/two.mp4").string(), (root / "a/b/c/three.mp4").string(),
                                          (root / "z/four.mp4").string(), (root / "filelink.mp4").string(),
                                          (root / "clip.MP4").string()}));
    EXPECT_EQ(files.size(), 3u + 7u + 2u);
}

TEST_F(FileList, ExtensionsMatchInAnyCaseWithOrWithoutTheDotAndEachCountIsSaid)
{
    CommandLine args;
    args.dir = Texts{root.string(), (root / "top.mp4").string(), (tmp / "missing").string()};
    for (const Texts& ext : {Texts{}, Texts{".mp4"}, Texts{"mp4"}, Texts{".MP4"}}) {
        args.ext = ext;
        test::LogCapture log;
        const Texts files = ListScanFiles(args);  // ".mp4" when none is given
        EXPECT_EQ(files.size(), 7u);
        EXPECT_EQ(std::count(files.begin(), files.end(), (root / "clip.MP4").string()), 1);
        EXPECT_EQ(log.Texts(), Texts{"7 files with " + (ext.empty() ? ".mp4" : ScanExtension(ext[0])) + " below " +
                                     root.string()});
    }
    EXPECT_EQ(ScanExtension("avi"), ".avi");
    EXPECT_EQ(ScanExtension(".avi"), ".avi");
    args.ext = Texts{"bak"};
    EXPECT_EQ(ListScanFiles(args), Texts{(root / "clip.mp4.bak").string()});
}

TEST_F(FileList, FolderThatCannotBeScannedIsNamed)
{
    CommandLine args;
    EXPECT_EQ(ScanFolderProblem(args), "");
    args.dir = Texts{root.string(), (root / "a").string()};
    EXPECT_EQ(ScanFolderProblem(args), "");
    args.dir = Texts{root.string(), (tmp / "missing").string(), (root / "top.mp4").string()};
    EXPECT_EQ(ScanFolderProblem(args), "Folder " + (tmp / "missing").string() + " does not exist");
    args.dir = Texts{(root / "top.mp4").string()};
    EXPECT_EQ(ScanFolderProblem(args), (root / "top.mp4").string() + " is not a folder (a single video is given with -f)");
}

TEST_F(FileList, ADirectoryOrExtensionGivenTwiceIsListedTwice)
{
    CommandLine args;
    args.dir = Texts{(root / "a/b").string(), (root / "a/b").string()};
    args.ext = Texts{".avi", ".avi"};
    EXPECT_EQ(ListScanFiles(args), Texts(4, (root / "a/b/two.avi").string()));
}

TEST_F(FileList, AnUnreadableFolderIsWarnedAboutAndSkipped)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    fs::permissions(root / "a/b", fs::perms::none);
    test::LogCapture log;
    Texts files;
    std::set<std::string> unreadable;
    ListVideoFiles(root.string(), ".mp4", files, &unreadable);
    ListVideoFiles(root.string(), ".avi", files, &unreadable);
    fs::permissions(root / "a/b", fs::perms::owner_all);
    EXPECT_EQ(files.size(), 5u + 1u);  // top.mp4, a/one.mp4, z/four.mp4, clip.MP4, filelink.mp4; top.avi
    EXPECT_EQ(unreadable, std::set<std::string>{(root / "a/b").string()});
    // Once, though two walks met it.
    EXPECT_EQ(log.Texts(), Texts{"Cannot read directory " + (root / "a/b").string() + ": Permission denied"});
}

TEST(FileCameraRecord, OverridesApplyOnlyWhenGiven)
{
    Config config;
    CamCfg cam;
    cam.id = 4;
    cam.name = "roof";
    cam.type = "V4L2";
    cam.speedLimit = 12.0f;
    cam.mask = "configured.png";
    cam.denoise = 1;
    cam.brightThreshold = 20;
    cam.adaptiveThreshK = 0.5f;
    cam.accumFrames = 3;
    cam.allowTooShortRescue = false;
    cam.regionWidthThresh = 6;
    cam.detector_type = "";
    cam.detector_options = "{\"k\":1}";
    cam.fovHorizDeg = 80.0;
    config.cameras = {cam, CamCfg()};

    const CamCfg kept = BuildFileCameraRecord(config, CommandLine());
    EXPECT_EQ(kept.id, 4);
    EXPECT_EQ(kept.name, "roof");
    EXPECT_EQ(kept.speedLimit, 12.0f);
    EXPECT_EQ(kept.mask, "configured.png");
    EXPECT_EQ(kept.detector_options, "{\"k\":1}");
    EXPECT_FALSE(kept.allowTooShortRescue);

    CommandLine args;
    args.speed = 40.0f;
    args.mask = "";
    args.denoise = 2;
    args.brightThresh = 9;
    args.adaptiveThreshK = 1.25f;
    args.accumFrames = 5;
    args.allowTooShortRescue = true;
    args.regionWidthThresh = 3;
    args.detector = "DETX";
    args.detectorOptions = " {\"fov_horiz_deg\": 95} ";
    const CamCfg record = BuildFileCameraRecord(config, args);
    EXPECT_EQ(record.speedLimit, 40.0f);
    EXPECT_EQ(record.mask, "");
    EXPECT_EQ(record.denoise, 2);
    EXPECT_EQ(record.brightThreshold, 9);
    EXPECT_EQ(record.adaptiveThreshK, 1.25f);
    EXPECT_EQ(record.accumFrames, 5);
    EXPECT_TRUE(record.allowTooShortRescue);
    EXPECT_EQ(record.regionWidthThresh, 3);
    EXPECT_EQ(record.detector_type, "DETX");
    EXPECT_EQ(record.detector_options, "{\"fov_horiz_deg\":95}");  // compact, as the file's
    EXPECT_EQ(record.fovHorizDeg, 95.0);
    EXPECT_EQ(record.type, "V4L2");
}

// As a configuration of one camera without keys: its events go to "cam0",
// not to "cam-1".
TEST(FileCameraRecord, WithoutCamerasTheDefaultsServe)
{
    const CamCfg record = BuildFileCameraRecord(Config(), CommandLine());
    const CamCfg defaults;
    EXPECT_EQ(record.id, 0);
    EXPECT_EQ(record.type, "");
    EXPECT_EQ(record.speedLimit, defaults.speedLimit);
    EXPECT_EQ(record.fovHorizDeg, defaults.fovHorizDeg);
}

// --detectorOptions gives the scan its field of view; a text or value the
// configuration would refuse is refused on the command line too, where it
// used to be warned about and the scan run without it.
TEST(FileCameraRecord, FieldOfViewPrecedence)
{
    struct Case {
        const char* text;
        double horiz;
        double vert;
        bool refused;
    };
    const Case cases[] = {
        {R"({"fov_horiz_deg": 90, "fovHorizDeg": 60})", 90, 10, false},
        {R"({"fovHorizDeg": 60})", 60, 10, false},
        {R"({"fovVertDeg": 45})", 70, 45, false},
        {R"({"fov_vert_deg": 30, "fovVertDeg": 45})", 70, 30, false},
        {R"({"k": 1})", 70, 10, false},
        {R"([1, 2])", 70, 10, true},
        {R"("text")", 70, 10, true},
        {"not json", 70, 10, true},
        {R"({"a": 1} // comment)", 70, 10, true},
        {R"({"fov_horiz_deg": 70.5, "fov_vert_deg": "wide"})", 70, 10, true},
        {R"({"fov_horiz_deg": true})", 70, 10, true},
        {R"({"fov_horiz_deg": null})", 70, 10, true},
        {R"({"fov_horiz_deg": 361})", 70, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CommandLine args;
        args.detectorOptions = c.text;
        const std::string problem = CommandLineProblem(args);
        if (c.refused) {
            EXPECT_EQ(problem.rfind("--detectorOptions: ", 0), 0u) << problem;
            continue;
        }
        EXPECT_EQ(problem, "");
        Config config;
        config.cameras.emplace_back();
        config.cameras[0].fovHorizDeg = 70;
        config.cameras[0].fovVertDeg = 10;
        const CamCfg record = BuildFileCameraRecord(config, args);
        EXPECT_EQ(record.fovHorizDeg, c.horiz);
        EXPECT_EQ(record.fovVertDeg, c.vert);
    }
}

TEST(FileCameraMask, PublishedErasedOrWarnedAbout)
{
    CamCfg record;
    record.id = 7;
    record.name = "roof";
    CameraMaskSnapshotStore store;
    test::LogCapture log;

    Cam::Image mask(16, 8, Cam::Image::Gray8);
    std::fill(mask.data, mask.data + mask.stride * 8, uint8_t{255});
    PublishFileCameraMask(store, record, mask);
    ASSERT_TRUE(store.Get(7));
    EXPECT_EQ(store.Get(7)->width, 16u);
    EXPECT_TRUE(log.Texts().empty());

    PublishFileCameraMask(store, record, Cam::Image());
    EXPECT_FALSE(store.Get(7));
    EXPECT_TRUE(log.Texts().empty());

    PublishFileCameraMask(store, record, mask);
    const Cam::Image color(16, 8, Cam::Image::Bgr24);
    PublishFileCameraMask(store, record, color);
    EXPECT_FALSE(store.Get(7));
    const Cam::Image narrowStride(16, 8, 8, Cam::Image::Gray8, mask.data);
    PublishFileCameraMask(store, record, narrowStride);
    const Cam::Image sizedWithoutPixels(16, 8, 16, Cam::Image::Gray8, nullptr);
    PublishFileCameraMask(store, record, sizedWithoutPixels);
    EXPECT_EQ(log.Texts(spdlog::level::warn), Texts(3, "File camera 'roof' mask is invalid"));
}

}  // namespace
}  // namespace ov
