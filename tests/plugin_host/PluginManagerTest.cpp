/*
 * Runs a real PluginManager over directories of shared libraries and checks what ends up in its
 * registries, handles, error list and log. Several tests scan one shared set of prepared
 * libraries, while others build a temporary directory of their own. Loading goes through the files
 * in path order, and one bad file does not stop the rest: a library is either registered under its
 * category and type, or refused with a text that goes to Errors() and, behind a fixed prefix, to
 * the log. A LogCapture has to exist before the load whose lines it is meant to hold.
 */
#include "plugin_host/PluginManager.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestPlugins.h"
#include "plugin_host/PluginTables.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// The result has to match the path the manager builds while scanning, character for character,
// since it is compared with descriptor paths and log texts.
std::string Scan(const std::string& file)
{
    return test::ScanDir() + "/" + file;
}

// Builds the whole log line for a refused file. Errors() holds the same text without the leading
// "Plugin load rejected: ".
std::string Rejected(const std::string& file, const std::string& reason)
{
    return "Plugin load rejected: " + Scan(file) + ": " + reason;
}

// Every line at info level or above, in order.
std::vector<std::string> VisibleLines(const test::LogCapture& log)
{
    std::vector<std::string> texts;
    for (const auto& line : log.Lines()) {
        // spdlog levels grow with severity, so trace and debug lines are dropped here and extra
        // diagnostics at those levels cannot upset the exact list comparisons.
        if (line.level >= spdlog::level::info)
            texts.push_back(line.text);
    }
    return texts;
}

// Works for each registry kind because iteration yields type and entry pairs. The types come out
// in the registry's own order, so comparing the result with a literal list checks order as well as
// content.
template <class Registry>
std::vector<std::string> Types(const Registry& registry)
{
    std::vector<std::string> types;
    for (const auto& [type, entry] : registry)
        types.push_back(type);
    return types;
}

// Compares the complete visible log with a literal list, so an extra, missing or reordered line
// fails the test. The errors, registries and handles are then checked against the same run.
TEST(PluginManager, LoadDirRegistersExactlyTheGoodLibrariesInPathOrder)
{
    test::LogCapture log;
    PluginManager manager;
    manager.LoadDir(test::ScanDir());

    // A library whose schema is read gives two lines, its own "options requested" and then the
    // manager's "Loaded plugin". SHORT and the video_reader LIBAV give only the second, because
    // their options getter is not called. Ten of the files here are accepted and ten refused.
    const std::vector<std::string> expectedLog = {
        "ASDET: options requested",
        "Loaded plugin [detector]: ASDET",
        "V4L2: options requested",
        "Loaded plugin [camera]: V4L2",
        Rejected("cam_nogetter.so", "missing required symbol: cam_plugin_get_api_v1"),
        "Loaded plugin [camera]: SHORT",
        Rejected("cam_unknown.so", "unknown category 'telescope'"),
        "WIDE: options requested",
        "Loaded plugin [camera]: WIDE",
        // The schema is read before registration finds the duplicate.
        "V4L2: options requested",
        Rejected("cam_zdup.so", "duplicate type 'V4L2' already registered from " + Scan("cam_good.so")),
        Rejected("cls_badjson.so", "invalid plugin_info JSON"),
        "V4L2: options requested",
        "Loaded plugin [classifier]: V4L2",
        Rejected("cls_noinfo.so", "missing plugin_info symbol"),
        Rejected("cls_nullinfo.so", "plugin_info() returned null"),
        "MINOR2: options requested",
        "Loaded plugin [detector]: MINOR2",
        Rejected("det_hostminor3.so", "min_host_minor 3 above host api_minor 2"),
        Rejected("det_major2.so", "api_major 2 incompatible with host api_major 1"),
        "DEFAULT: options requested",
        "Loaded plugin [skyfit_solver]: DEFAULT",
        "SUBDET: options requested",
        "Loaded plugin [detector]: SUBDET",
        Rejected("vexp_getterfail.so", "api getter failed with status 6"),
        "LIBAV: options requested",
        "Loaded plugin [video_exporter]: LIBAV",
        "Loaded plugin [video_reader]: LIBAV",
        Rejected("vreader_nofps.so", "missing required function: fps"),
    };
    EXPECT_EQ(VisibleLines(log), expectedLog);

    std::vector<std::string> expectedErrors;
    for (const auto& line : expectedLog) {
        // rfind with position 0 can match only at index 0, which makes it a starts-with test. The
        // rest of the line, after the prefix, is what Errors() must hold, in the same order.
        if (line.rfind("Plugin load rejected: ", 0) == 0)
            expectedErrors.push_back(line.substr(std::string("Plugin load rejected: ").size()));
    }
    EXPECT_EQ(manager.Errors(), expectedErrors);
    // No other kind of warning may appear during the scan, so a new one in the loader has to be
    // reflected here.
    for (const auto& line : log.Texts(spdlog::level::warn))
        EXPECT_EQ(line.rfind("Plugin load rejected: ", 0), 0u) << line;

    EXPECT_EQ(Types(manager.cameras), (std::vector<std::string>{"SHORT", "V4L2", "WIDE"}));
    EXPECT_EQ(Types(manager.classifiers), (std::vector<std::string>{"V4L2"}));
    EXPECT_EQ(Types(manager.detectors), (std::vector<std::string>{"ASDET", "MINOR2", "SUBDET"}));
    EXPECT_EQ(Types(manager.videoExporters), (std::vector<std::string>{"LIBAV"}));
    EXPECT_EQ(Types(manager.videoReaders), (std::vector<std::string>{"LIBAV"}));
    EXPECT_EQ(Types(manager.skyFitSolvers), (std::vector<std::string>{"DEFAULT"}));

    // One handle is kept per accepted library, in load order and not grouped by category. The size
    // check is fatal because the lines below index up to 9.
    ASSERT_EQ(manager.Handles().size(), 10u);
    EXPECT_EQ(manager.Handles()[0].category, "detector");
    EXPECT_EQ(manager.Handles()[0].type, "ASDET");
    EXPECT_EQ(manager.Handles()[9].category, "video_reader");
}

// Follows single entries from the library to the registry: the parsed description, the option
// schema, and the function table in the host's own layout. The libraries differ in table size and
// api_minor to show how older and newer plugins are adapted.
TEST(PluginManager, EntriesCarryDescriptorSchemaAndTheHostsTableCopy)
{
    PluginManager manager;
    manager.LoadDir(test::ScanDir());

    const auto* camera = manager.cameras.Get("V4L2");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->type, "V4L2");
    EXPECT_EQ(camera->descriptor.category, "camera");
    EXPECT_EQ(camera->descriptor.name, "Test V4L2");
    EXPECT_EQ(camera->descriptor.pluginVersion, "0.1");
    EXPECT_EQ(camera->descriptor.apiMinor, 2u);
    EXPECT_EQ(camera->descriptor.path, Scan("cam_good.so"));
    ASSERT_EQ(camera->descriptor.options.size(), 2u);
    EXPECT_EQ(camera->descriptor.options[0].key, "gain");
    EXPECT_EQ(camera->descriptor.options[1].label, "mode");
    // 136 bytes is the full size of the host's table, so even a late slot such as scan_file counts
    // as present. SHORT below stops at 112 bytes and loses its later slots.
    EXPECT_EQ(camera->api.struct_size, 136u);
    EXPECT_TRUE(HasSlot(camera->api, &CamPluginApiV1::scan_file));

    // The table works through the real library.
    CamPluginCtx* ctx = nullptr;
    // The function pointers lead into the loaded library, so calls through them are valid only
    // while the manager lives. A context made by create goes back through destroy of the same
    // table.
    ASSERT_EQ(camera->api.create(&ctx), PluginStatus::Ok);
    EXPECT_EQ(camera->api.open(ctx, "/dev/video9", 640, 480, 25, "{}"), PluginStatus::Failed);
    // The error text belongs to the context, so it is copied out before destroy.
    EXPECT_EQ(CopyPluginText(camera->api.get_last_error(ctx)), "cannot open /dev/video9");
    camera->api.destroy(ctx);
    // With no place to store a context there is nothing to ask for the error, so a null context
    // passed to get_last_error gives the text of the failed create.
    EXPECT_EQ(camera->api.create(nullptr), PluginStatus::InvalidArgument);
    EXPECT_EQ(CopyPluginText(camera->api.get_last_error(nullptr)), "null context pointer");

    // A 112-byte table: accepted, no schema, the options slot reads as absent.
    const auto* shortTable = manager.cameras.Get("SHORT");
    ASSERT_NE(shortTable, nullptr);
    EXPECT_EQ(shortTable->api.struct_size, 112u);
    EXPECT_EQ(shortTable->api.get_options, nullptr);
    EXPECT_TRUE(shortTable->descriptor.options.empty());
    // HasSlot depends on the table size: free_string still lies within the 112 bytes, start_timed
    // does not. Callers have to ask before using a slot that was added later.
    EXPECT_TRUE(HasSlot(shortTable->api, &CamPluginApiV1::free_string));
    EXPECT_FALSE(HasSlot(shortTable->api, &CamPluginApiV1::start_timed));

    // A table claiming 200 bytes: the host's 136 are used.
    const auto* wide = manager.cameras.Get("WIDE");
    ASSERT_NE(wide, nullptr);
    // Two options prove that the getter was really called, even though the table claims to be
    // larger than the host's.
    EXPECT_EQ(wide->descriptor.options.size(), 2u);
    EXPECT_TRUE(HasSlot(wide->api, &CamPluginApiV1::get_options));

    // api_minor 0: the options getter is dropped and never called.
    const auto* reader = manager.videoReaders.Get("LIBAV");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->api.api_minor, 0u);
    EXPECT_EQ(reader->api.get_options, nullptr);
    EXPECT_TRUE(reader->descriptor.options.empty());

    const auto* solver = manager.skyFitSolvers.Get("DEFAULT");
    ASSERT_NE(solver, nullptr);
    EXPECT_TRUE(SupportsFixedScalePointing(solver->api));
    EXPECT_EQ(solver->descriptor.options.size(), 2u);

    // The same type under two categories lands once in each registry.
    ASSERT_NE(manager.classifiers.Get("V4L2"), nullptr);
    // The path shows that the classifier entry comes from its own library and not from the camera
    // that also calls itself V4L2.
    EXPECT_EQ(manager.classifiers.Get("V4L2")->descriptor.path, Scan("cls_good.so"));
}

// Checks the library lifetime from outside, by asking whether each file is mapped into the
// process. The inner scope matters: its end destroys the manager, and only then must the accepted
// files be gone.
TEST(PluginManager, RejectedLibrariesAreClosedAndAcceptedOnesStayOpenUntilDestruction)
{
    const std::vector<std::string> accepted = {"cam_asdet.so",    "cam_good.so",    "cam_short.so",     "cls_good.so",
                                               "sfsolve_good.so", "sub/det_sub.so", "vreader_minor0.so"};
    // sub/deeper/det_deep.so lies two levels down and has no line in the expected log of the first
    // test. It is listed here to show that it is not left open either.
    const std::vector<std::string> rejected = {"cam_nogetter.so",   "cam_unknown.so",        "cam_zdup.so",
                                               "cls_badjson.so",    "cls_noinfo.so",         "cls_nullinfo.so",
                                               "det_hostminor3.so", "det_major2.so",         "vexp_getterfail.so",
                                               "vreader_nofps.so",  "sub/deeper/det_deep.so"};
    {
        PluginManager manager;
        manager.LoadDir(test::ScanDir());
        for (const auto& file : accepted)
            EXPECT_TRUE(test::IsLoaded(Scan(file))) << file;
        for (const auto& file : rejected)
            EXPECT_FALSE(test::IsLoaded(Scan(file))) << file;
    }
    for (const auto& file : accepted)
        EXPECT_FALSE(test::IsLoaded(Scan(file))) << file;
}

// Duplicates are judged by type within a category, not by file, so even the very same path is
// refused the second time and the first registration stays in use.
TEST(PluginManager, SecondLoadOfTheSameDirectoryRejectsEveryTypeAsDuplicate)
{
    PluginManager manager;
    manager.LoadDir(test::ScanDir());
    const auto firstErrors = manager.Errors().size();
    // Created after the first load, so the log holds lines of the second load only and the search
    // for "Loaded plugin" below is meaningful.
    test::LogCapture log;
    manager.LoadDir(test::ScanDir());
    EXPECT_EQ(manager.Handles().size(), 10u);
    // The first scan refuses 10 files. The second refuses those 10 again and also the 10 that are
    // now duplicates, which gives 10 * 2 + 10 = 30.
    EXPECT_EQ(manager.Errors().size(), firstErrors * 2 + 10);
    EXPECT_TRUE(
        log.Contains(Rejected("cam_good.so", "duplicate type 'V4L2' already registered from " + Scan("cam_good.so"))));
    EXPECT_FALSE(log.ContainsFragment("Loaded plugin")) << "no type is registered twice";
}

// Fills a directory with near misses and a few real candidates. The near misses are copies of a
// working library that registers KIT, so one picked up by mistake would either take KIT under the
// wrong path or add a duplicate error.
TEST(PluginManager, CandidatesAreRegularSoFilesWithKnownPrefixesOneLevelDeep)
{
    test::TempDir dir;
    test::TempDir elsewhere;
    const fs::path kit = test::KitPath("cam_kit.so");
    // Each name breaks one rule: text after .so, prefix in the wrong case, prefix not at the
    // start, suffix in the wrong case, no suffix, no prefix, and a file two levels down.
    for (const char* name : {"cam_a.so.1", "CAM_a.so", "a_cam.so", "cam_a.SO", "cam_a", ".so", "sub/deeper/cam_x.so"}) {
        fs::create_directories((dir / name).parent_path());
        fs::copy_file(kit, dir / name);
    }
    fs::copy_file(kit, elsewhere / "cam_k.so");
    // A linked directory is entered like a real one and counts as the one permitted level. The
    // reported path goes through the link and does not name the target.
    fs::create_directory_symlink(elsewhere.Path(), dir / "linked");
    fs::create_symlink(test::KitPath("cls_kit.so"), dir / "cls_y.so");
    // A link without a target is passed over silently: it adds neither an error nor a visible log
    // line.
    fs::create_symlink(dir / "missing.so", dir / "cls_dangling.so");
    fs::create_directory(dir / "det_dir.so");  // a directory, not a candidate
    // This name and file type qualify, so the file reaches dlopen and fails there, giving the
    // single expected error.
    test::WriteFile(dir / "vexp_text.so", "not a library\n");

    test::LogCapture log;
    PluginManager manager;
    manager.LoadDir(dir.Path().string());

    EXPECT_EQ(Types(manager.cameras), (std::vector<std::string>{"KIT"}));
    EXPECT_EQ(manager.cameras.Get("KIT")->descriptor.path, (dir / "linked" / "cam_k.so").string());
    EXPECT_EQ(Types(manager.classifiers), (std::vector<std::string>{"KITCLS"}));
    EXPECT_EQ(manager.classifiers.Get("KITCLS")->descriptor.path, (dir / "cls_y.so").string());
    ASSERT_EQ(manager.Errors().size(), 1u);
    const std::string textPrefix = (dir / "vexp_text.so").string() + ": dlopen failed: ";
    // Only the start is compared, since the rest of the message is written by the system's dynamic
    // loader and can differ between systems.
    EXPECT_EQ(manager.Errors()[0].rfind(textPrefix, 0), 0u) << manager.Errors()[0];
    // Path order across levels: cls_y.so, then linked/cam_k.so, then vexp_text.so. The
    // subdirectory's files are sorted in with the top level and not appended after it.
    EXPECT_EQ(VisibleLines(log),
              (std::vector<std::string>{"KITCLS: options requested", "Loaded plugin [classifier]: KITCLS",
                                        "KIT: options requested", "Loaded plugin [camera]: KIT",
                                        "Plugin load rejected: " + manager.Errors()[0]}));
}

// An exception thrown by the library's getter must not escape LoadFile. Its message becomes the
// reject reason, nothing is registered, and the file is closed while the manager is still alive.
TEST(PluginManager, ExceptionFromPluginCodeRejectsTheFileWithItsMessage)
{
    const std::string path = test::KitPath("vexp_throws.so");
    test::LogCapture log;
    PluginManager manager;
    manager.LoadFile(path);
    EXPECT_EQ(manager.Errors(), (std::vector<std::string>{path + ": getter exploded in vexp_throws"}));
    EXPECT_TRUE(log.Contains("Plugin load rejected: " + path + ": getter exploded in vexp_throws"));
    EXPECT_TRUE(manager.videoExporters.empty());
    EXPECT_FALSE(test::IsLoaded(path));
}

TEST(PluginManager, DefaultDirectoryIsTheExecutables)
{
    // On Linux /proc/self/exe links to the running binary, so the expected directory does not
    // depend on the working directory.
    EXPECT_EQ(PluginManager::DefaultPluginDir(), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(PluginManager, EmptyOrMissingDirectoriesLoadNothing)
{
    test::TempDir dir;
    {
        test::LogCapture log;
        PluginManager manager;
        manager.LoadDir(dir.Path().string());
        // An existing but empty directory is an ordinary case and leaves no line at any captured
        // level, not even debug.
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_TRUE(manager.Errors().empty());
        EXPECT_TRUE(manager.Handles().empty());
    }
    test::WriteFile(dir / "file", "x");
    // A regular file given as the directory is treated just like a path that does not exist: one
    // debug line and no error.
    for (const fs::path& missing : {dir / "absent", dir / "file"}) {
        // A fresh capture for each path keeps the count of exactly one line valid in both rounds.
        test::LogCapture log;
        PluginManager manager;
        manager.LoadDir(missing.string());
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, spdlog::level::debug);
        EXPECT_EQ(log.Lines()[0].text, "Plugin dir not found: " + missing.string());
        EXPECT_TRUE(manager.Errors().empty());
    }
}

// Problems met while listing differ from refused libraries: they are logged but not added to
// Errors(), and the remaining files still load.
TEST(PluginManager, ListingProblemsAreLoggedAndLoadingGoesOn)
{
    test::TempDir dir;
    // Querying the link fails with an error instead of reporting a missing file, which is why it
    // is logged while a dangling link is not. It sorts before cam_z.so, so loading has to continue
    // past it.
    fs::create_symlink(dir / "cam_loop.so", dir / "cam_loop.so");  // a link to itself cannot be resolved
    fs::copy_file(test::KitPath("cam_kit.so"), dir / "cam_z.so");
    // Root can read a directory whatever its permission bits say, so the locked directory would
    // cause no failure there and that part is skipped.
    const bool root = geteuid() == 0;
    if (!root) {
        fs::create_directory(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::none);
    }

    test::LogCapture log;
    PluginManager manager;
    manager.LoadDir(dir.Path().string());
    if (!root)
        fs::permissions(dir / "locked", fs::perms::owner_all);

    EXPECT_NE(manager.cameras.Get("KIT"), nullptr);
    EXPECT_TRUE(manager.Errors().empty());
    EXPECT_TRUE(log.ContainsFragment("Cannot query plugin candidate " + (dir / "cam_loop.so").string()));
    if (!root) {
        EXPECT_TRUE(log.ContainsFragment("Cannot list plugin directory " + (dir / "locked").string()));
    }
}

}  // namespace
}  // namespace ov
