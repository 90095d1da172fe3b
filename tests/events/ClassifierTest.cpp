/*
 * Drives the classifier against scripted test plug-ins and checks what reaches them and what comes
 * back. The plug-ins log their load and detect calls, so many checks read the captured log, where
 * the load line carries the JSON options the host built. A test sets a backend, loads a model and
 * may then detect; detecting without a loaded model is expected to fail. The plug-in manager is
 * shared by the fixture's tests, while the log capture and directories are fresh for each. The
 * geometry tests need no plug-in and call the crop and mapping code directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstring>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ModelFileKit.h"
#include "events/Classifier.h"
#include "plugin_host/PluginManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ov::Classifier;
using Image = Classifier::Image;
using Rect = Classifier::Rect;

// The rest of such a line is the JSON document as the plug-in received it, so Documents() can cut
// this prefix off and parse what remains.
constexpr const char* kLoadLine = "cls_scripted load_model: ";
// The size and stride of the network image follow, but DetectCalls() counts lines by this prefix
// alone.
constexpr const char* kDetectLine = "cls_scripted detect: ";

// Goes row by row because the stride can be wider than the pixels of a row. The value lands in
// every byte, so the channels are equal and scaling or a change of format leaves it as it is; the
// letterbox test relies on that to compare exact bytes.
Image Filled(size_t width, size_t height, Image::Format format, uint8_t value = 60)
{
    Image image(width, height, format);
    for (size_t y = 0; y < height; ++y) {
        std::memset(image.Row(y), value, image.RowBytes());
    }
    return image;
}

class ClassifierTest : public ::testing::Test {
protected:
    // Loads the plug-ins once for the suite. The tests use entries obtained from this manager, so
    // it has to live until the last of them has finished.
    static void SetUpTestSuite()
    {
        manager = new ov::PluginManager();
        manager->LoadDir(OV_TEST_CLS_PLUGIN_DIR);
    }
    static void TearDownTestSuite()
    {
        delete manager;
        manager = nullptr;
    }

    // Points TMPDIR into the test's own directory, so deciphered models land where a test can
    // inspect them and see what is left behind. The old value is read first because setenv
    // overwrites it.
    void SetUp() override
    {
        if (const char* old = std::getenv("TMPDIR")) {
            oldTmp = old;
        }
        systemTmp = dir / "systmp";
        fs::create_directories(systemTmp);
        ::setenv("TMPDIR", systemTmp.c_str(), 1);
    }
    void TearDown() override
    {
        // An empty oldTmp stands for a variable that was not set, which is restored by removing it
        // rather than by setting it to an empty string.
        if (oldTmp.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", oldTmp.c_str(), 1);
        }
    }

    static const ov::ClassifierRegistry::Entry& Entry(const std::string& type)
    {
        const auto* entry = manager->classifiers.Get(type);
        EXPECT_NE(entry, nullptr) << type;
        return *entry;
    }

    // The documents the plug-in received, oldest first.
    std::vector<json> Documents() const
    {
        std::vector<json> docs;
        for (const std::string& text : logs.Texts()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (text.rfind(kLoadLine, 0) == 0) {
                // A payload that is not valid JSON makes parse throw, which fails the calling
                // test.
                docs.push_back(json::parse(text.substr(std::strlen(kLoadLine))));
            }
        }
        return docs;
    }
    int DetectCalls() const
    {
        int calls = 0;
        for (const std::string& text : logs.Texts()) {
            calls += text.rfind(kDetectLine, 0) == 0 ? 1 : 0;
        }
        return calls;
    }

    static ov::PluginManager* manager;
    ov::test::LogCapture logs;
    ov::test::TempDir dir;
    fs::path systemTmp;
    std::string oldTmp;
};

ov::PluginManager* ClassifierTest::manager = nullptr;

// Options that are not a JSON object count as empty, the caller's model path overrides one in the
// options, and net_size is filled in as 128. For NCNN, a .bin, .param or extensionless path yields
// both file names, so /m/meteor.bin gives /m/meteor.param, unless the options already name them.
// An OPENCV_DNN model with param_path given, or with .BIN in capitals, is passed on under its own
// path.
TEST_F(ClassifierTest, OptionsDocumentPerModelAndPluginType)
{
    // The five types are the ones this suite asks Entry() for: OPENCV_DNN, NCNN, SCRIPTED,
    // REJECTING and NOCREATE.
    ASSERT_EQ(manager->classifiers.size(), 5u) << "test plug-ins missing";
    const struct {
        const char* type;
        const char* model;
        const char* options;
        const char* document;
    } cases[] = {
        {"OPENCV_DNN", "/m/meteor.onnx", "{}", R"({"model_path":"/m/meteor.onnx","net_size":128})"},
        {"OPENCV_DNN", "/m/meteor.BIN", "{}", R"({"model_path":"/m/meteor.BIN","net_size":128})"},
        {"OPENCV_DNN", "/m/meteor.bin", R"({"param_path":"p"})",
         R"({"model_path":"/m/meteor.bin","net_size":128,"param_path":"p"})"},
        {"OPENCV_DNN", "/m/meteor.onnx", "not json", R"({"model_path":"/m/meteor.onnx","net_size":128})"},
        {"OPENCV_DNN", "/m/meteor.onnx", "[1,2]", R"({"model_path":"/m/meteor.onnx","net_size":128})"},
        {"OPENCV_DNN", "/m/meteor.onnx", R"({"model_path":"/elsewhere","threads":4})",
         R"({"model_path":"/m/meteor.onnx","net_size":128,"threads":4})"},
        {"NCNN", "/m/meteor.bin", "{}",
         R"({"bin_path":"/m/meteor.bin","model_path":"/m/meteor.bin","net_size":128,"param_path":"/m/meteor.param"})"},
        {"NCNN", "/m/meteor.param", "{}",
         R"({"bin_path":"/m/meteor.bin","model_path":"/m/meteor.param","net_size":128,"param_path":"/m/meteor.param"})"},
        {"NCNN", "/m.d/meteor", R"({"bin_path":"b"})",
         R"({"bin_path":"b","model_path":"/m.d/meteor","net_size":128,"param_path":"/m.d/meteor.param"})"},
        {"NCNN", "/m/meteor.param.enc", "{}", R"({"model_path":"/m/meteor.param.enc","net_size":128})"},
        {"SCRIPTED", "/m/meteor.weights", "{}", R"({"model_path":"/m/meteor.weights","net_size":128})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.model + " " + c.options);
        // One fixture serves the whole table, so without clearing, the second case would find two
        // documents where one is expected.
        logs.Clear();
        Classifier classifier;
        classifier.SetBackend(Entry(c.type));
        ASSERT_TRUE(classifier.LoadModel(c.model, c.options));
        EXPECT_TRUE(classifier.IsLoaded());
        const auto docs = Documents();
        ASSERT_EQ(docs.size(), 1u);
        // JSON objects compare by content whatever the key order, so the order needs the text
        // comparison below.
        EXPECT_EQ(docs[0], json::parse(c.document));
        // Compact, keys in ascending order.
        EXPECT_TRUE(logs.Contains(kLoadLine + json::parse(c.document).dump()));
    }
}

// The extension decides: a .param file is not for OPENCV_DNN and an .onnx file is not for NCNN.
// The missing load line shows that the plug-in was not asked to load the model.
TEST_F(ClassifierTest, ModelsTheTypeDoesNotTakeAreRefusedBeforeAnyPluginCall)
{
    for (const auto& [type, model] : {std::pair{"OPENCV_DNN", "/m/meteor.param"}, {"NCNN", "/m/meteor.onnx"}}) {
        logs.Clear();
        Classifier classifier;
        classifier.SetBackend(Entry(type));
        EXPECT_FALSE(classifier.LoadModel(model, "{}"));
        EXPECT_TRUE(logs.Contains(fmt::format("Classifier: backend '{}' does not support model '{}'", type, model)));
        EXPECT_TRUE(Documents().empty());
    }
}

// A rejected net_size leaves the host's side at 128, yet the plug-in still gets the value from the
// options unchanged. The exception in the table is 4294967296, which does not fit in 32 bits and
// is replaced by 128 in the document as well.
TEST_F(ClassifierTest, NetSizeIsAdoptedOnlyFromAPositiveInteger)
{
    const struct {
        const char* value;
        int32_t netSize;
        const char* document = nullptr;  // when not the value itself
    } cases[] = {{"320", 320},   {"0", 128},         {"-5", 128},
                 {"320.5", 128}, {"\"320\"", 128}, {"4294967296", 128, "128"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        logs.Clear();
        Classifier classifier;
        classifier.SetBackend(Entry("SCRIPTED"));
        // The value is pasted in as raw JSON, so the quoted 320 arrives as a string and not as a
        // number.
        ASSERT_TRUE(classifier.LoadModel("/m/meteor.onnx", std::string(R"({"net_size":)") + c.value + "}"));
        EXPECT_EQ(classifier.NetSize(), c.netSize);
        ASSERT_EQ(Documents().size(), 1u);
        EXPECT_EQ(Documents()[0]["net_size"], json::parse(c.document != nullptr ? c.document : c.value));
    }
}

// A side above the limit would ask for a huge network input per meteor: it
// is refused with a warning, and the plug-in gets the side the host keeps.
TEST_F(ClassifierTest, NetSizeAboveTheLimitIsRefusedAndTheCurrentSideKept)
{
    // The limit itself is still accepted, and one more is the smallest value refused.
    const struct {
        int64_t value;
        bool refused;
    } cases[] = {{Classifier::kMaxNetSize, false}, {Classifier::kMaxNetSize + 1, true}, {100000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        logs.Clear();
        Classifier classifier;
        classifier.SetBackend(Entry("SCRIPTED"));
        // Doubled braces are fmt's escape for literal ones.
        ASSERT_TRUE(classifier.LoadModel("/m/meteor.onnx", fmt::format(R"({{"net_size":{}}})", c.value)));
        const int64_t kept = c.refused ? 128 : c.value;
        EXPECT_EQ(classifier.NetSize(), kept);
        ASSERT_EQ(Documents().size(), 1u);
        EXPECT_EQ(Documents()[0]["net_size"], kept);
        const auto warnings = logs.Texts(spdlog::level::warn);
        if (c.refused) {
            // Comparing the whole list also demands that this is the only warning.
            EXPECT_EQ(warnings, std::vector<std::string>{fmt::format(
                                    "Classifier: net_size {} is above the limit of {}; keeping {}", c.value,
                                    Classifier::kMaxNetSize, 128)});
        } else {
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST_F(ClassifierTest, EncipheredBinIsDecipheredIntoAPrivateFileThatGoesWithTheClassifier)
{
    const fs::path model = dir / "meteor.bin";
    ov::test::WriteModelFile(model, "ONNX plaintext bytes");
    fs::path first;
    {
        // The enclosing block ends the classifier's life before the checks that look for
        // leftovers.
        Classifier classifier;
        classifier.SetBackend(Entry("OPENCV_DNN"));
        ASSERT_TRUE(classifier.LoadModel(model.string(), "{}"));
        const auto docs = Documents();
        ASSERT_EQ(docs.size(), 1u);
        // The two keys are model_path and net_size, so the document says nothing of the enciphered
        // original.
        ASSERT_EQ(docs[0].size(), 2u) << docs[0].dump();
        EXPECT_EQ(docs[0]["net_size"], 128);
        first = docs[0]["model_path"].get<std::string>();
        EXPECT_TRUE(std::regex_match(first.string(),
                                     std::regex(systemTmp.string() + "/ov_cls_[^/]+/ov_cls_model_[0-9]+\\.onnx")))
            << first;
        EXPECT_EQ(ov::test::ReadFile(first), "ONNX plaintext bytes");
        struct stat info {};
        // lstat describes a link itself and not its target, so a symbolic link would fail the
        // regular-file check.
        ASSERT_EQ(::lstat(first.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The mask drops the file type and keeps the permission, set-id and sticky bits; 0600 lets
        // the owner alone read and write.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(first.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);

        // A second deciphering load replaces file and directory.
        ASSERT_TRUE(classifier.LoadModel(model.string(), "{}"));
        // Documents come oldest first, so the last one belongs to the second load.
        const fs::path second = Documents().back()["model_path"].get<std::string>();
        EXPECT_NE(second.parent_path(), first.parent_path());
        EXPECT_FALSE(fs::exists(first.parent_path()));
        EXPECT_EQ(ov::test::ReadFile(second), "ONNX plaintext bytes");
        // The checks after the block then concern the file the classifier still held when it was
        // destroyed.
        first = second;
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(first.parent_path()));
    // Also catches a stray entry that the checks on single paths would miss.
    EXPECT_TRUE(fs::is_empty(systemTmp));
}

TEST_F(ClassifierTest, ALinkPlantedAtThePredictableNameIsLeftAlone)
{
    const fs::path model = dir / "meteor.bin";
    ov::test::WriteModelFile(model, "ONNX plaintext bytes");
    const fs::path victim = dir / "victim";
    ov::test::WriteFile(victim, "keep me");
    // Has the form of a deciphered file's name, with a hash of the model path as its digits, but
    // sits directly in the temporary root. A load puts its file one directory deeper, so the two
    // paths do not meet and the link's target keeps its content.
    const fs::path planted =
        systemTmp / ("ov_cls_model_" + std::to_string(std::hash<std::string>{}(model.string())) + ".onnx");
    fs::create_symlink(victim, planted);

    Classifier classifier;
    classifier.SetBackend(Entry("OPENCV_DNN"));
    ASSERT_TRUE(classifier.LoadModel(model.string(), "{}"));
    EXPECT_NE(Documents()[0]["model_path"].get<std::string>(), planted.string());
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(ov::test::ReadFile(victim), "keep me");
}

// Deciphering comes before the plug-in's load, so when it fails no document is logged.
TEST_F(ClassifierTest, ADecipheringFailureEndsTheLoadWithItsMessage)
{
    const fs::path missing = dir / "missing.bin";
    Classifier classifier;
    classifier.SetBackend(Entry("OPENCV_DNN"));
    EXPECT_FALSE(classifier.LoadModel(missing.string(), "{}"));
    EXPECT_FALSE(classifier.IsLoaded());
    EXPECT_TRUE(logs.Contains("Classifier: decrypt failed: Model binary file does not exist: " + missing.string()));
    EXPECT_TRUE(Documents().empty());

    // An unusable temporary directory fails the same way, leaving nothing.
    ov::test::WriteModelFile(dir / "meteor.bin", "plain");
    ::setenv("TMPDIR", (dir / "no such dir").c_str(), 1);
    // Removes the first failure's line, which would otherwise satisfy the fragment check below.
    // TearDown() puts TMPDIR back.
    logs.Clear();
    EXPECT_FALSE(classifier.LoadModel((dir / "meteor.bin").string(), "{}"));
    EXPECT_TRUE(logs.ContainsFragment("Classifier: decrypt failed: "));
    EXPECT_TRUE(Documents().empty());
}

TEST_F(ClassifierTest, AModelPathThatIsNotUtf8FailsTheLoadWithoutThrowing)
{
    Classifier classifier;
    classifier.SetBackend(Entry("SCRIPTED"));
    // The bytes FF and FE cannot occur in UTF-8, and nlohmann's dump() throws on such a string by
    // default. The load has to turn that into a log line and a false result.
    EXPECT_FALSE(classifier.LoadModel("/m/\xff\xfe.onnx", "{}"));
    EXPECT_TRUE(logs.ContainsFragment("Classifier: model path for backend 'SCRIPTED' cannot be passed as JSON"));
    EXPECT_TRUE(Documents().empty());
}

// Follows the stages of a load in order: no backend, a context that cannot be created, then a
// model the plug-in refuses.
TEST_F(ClassifierTest, PluginFailuresAreLoggedWithStatusAndErrorText)
{
    Classifier none;
    EXPECT_FALSE(none.LoadModel("/m/meteor.onnx", "{}"));
    EXPECT_TRUE(logs.Contains("Classifier: no backend set"));

    Classifier noCreate;
    noCreate.SetBackend(Entry("NOCREATE"));
    EXPECT_FALSE(noCreate.LoadModel("/m/meteor.onnx", "{}"));
    EXPECT_TRUE(logs.Contains("Classifier: create failed for backend 'NOCREATE' (status=4, error=no accelerator)"));

    Classifier failing;
    failing.SetBackend(Entry("SCRIPTED"));
    EXPECT_FALSE(failing.LoadModel("/m/meteor.onnx", R"({"fail_load":true})"));
    EXPECT_TRUE(
        logs.Contains("Classifier: load_model failed for backend 'SCRIPTED' model '/m/meteor.onnx' (status=4, "
                      "error=cannot read model)"));
    // The context survives and serves the next load.
    EXPECT_TRUE(failing.LoadModel("/m/meteor.onnx", "{}"));
}

TEST_F(ClassifierTest, LoadAnyTriesTypesInOrderAndReportsTheOneThatLoaded)
{
    ov::ClassifierRegistry registry;
    // The types are registered in reverse alphabetical order, while the attempts are expected as
    // OPENCV_DNN, REJECTING, SCRIPTED. Trying them in registration order would load SCRIPTED at
    // once and log neither of the lines looked for below.
    registry.Register("SCRIPTED", Entry("SCRIPTED"));
    registry.Register("REJECTING", Entry("REJECTING"));
    registry.Register("OPENCV_DNN", Entry("OPENCV_DNN"));
    Classifier classifier;
    std::string type = "stale";
    ASSERT_TRUE(classifier.LoadAny(registry, "/m/meteor.weights", "{}", &type));
    EXPECT_EQ(type, "SCRIPTED");
    EXPECT_TRUE(classifier.IsLoaded());
    const auto texts = logs.Texts();
    // Gives the index of the first exact match, or texts.size() when the line is missing. Both
    // indexes are therefore checked against the size before they are compared.
    const auto at = [&texts](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) - texts.begin();
    };
    const auto skipped = at("Classifier: backend OPENCV_DNN skipped for model /m/meteor.weights");
    const auto rejected = at("Classifier: backend REJECTING rejected model /m/meteor.weights");
    ASSERT_LT(skipped, static_cast<long>(texts.size()));
    ASSERT_LT(rejected, static_cast<long>(texts.size()));
    EXPECT_LT(skipped, rejected);
    // OPENCV_DNN was skipped for the model's extension and so got no document.
    EXPECT_EQ(Documents().size(), 2u);  // REJECTING's, then SCRIPTED's

    ov::ClassifierRegistry refusing;
    refusing.Register("OPENCV_DNN", Entry("OPENCV_DNN"));
    // The variable still holds SCRIPTED from the load above; a failed LoadAny() has to empty it,
    // or the caller would read a stale name.
    EXPECT_FALSE(classifier.LoadAny(refusing, "/m/meteor.param", "{}", &type));
    EXPECT_EQ(type, "");
}

TEST_F(ClassifierTest, DetectBeforeALoadNeverCallsThePlugin)
{
    Classifier classifier;
    classifier.SetBackend(Entry("SCRIPTED"));
    const Image frame = Filled(640, 480, Image::Gray8);
    // Starting with one element shows whether a refused Detect() touches the caller's list.
    std::vector<ov::Output> outputs(1);
    Image roi, net;
    EXPECT_FALSE(classifier.Detect(frame, Rect(300, 200, 340, 220), outputs, roi, net));
    EXPECT_EQ(DetectCalls(), 0);
    EXPECT_EQ(roi.data, nullptr);
    EXPECT_EQ(outputs.size(), 1u);

    // This script would yield a box if the plug-in were asked, so the false result below comes
    // from DestroyContext() having undone the load.
    ASSERT_TRUE(classifier.LoadModel("/m/meteor.onnx", R"({"boxes":[[1,0.5,0,0,4,4]]})"));
    classifier.DestroyContext();
    EXPECT_FALSE(classifier.Detect(frame, Rect(300, 200, 340, 220), outputs, roi, net));
    EXPECT_EQ(DetectCalls(), 0);
}

// Loads the scripted plug-in with `script` and classifies `box` in `frame`.
struct ClassifyRun {
    bool found = false;
    std::vector<ov::Output> outputs;
    Image roi, net;
};

// The classifier is destroyed on return, while the outputs and images live on in the result. The
// load is checked with EXPECT because gtest's ASSERT macros work only in functions returning void.
ClassifyRun Classify(const ov::ClassifierRegistry::Entry& entry, const std::string& script, const Image& frame,
                     const Rect& box)
{
    Classifier classifier;
    classifier.SetBackend(entry);
    EXPECT_TRUE(classifier.LoadModel("/m/meteor.onnx", script));
    ClassifyRun run;
    run.found = classifier.Detect(frame, box, run.outputs, run.roi, run.net);
    return run;
}

TEST_F(ClassifierTest, DetectionsAreMappedFromNetworkToFramePixels)
{
    const Image frame = Filled(640, 480, Image::Gray8);
    // Crop (256, 146, 384, 274) at scale 1: a corner at 12.9 counts as 12.
    ClassifyRun run = Classify(Entry("SCRIPTED"), R"({"boxes":[[1,0.75,10,20,30,40],[0,0.25,12.9,0,127,127]]})", frame,
                               Rect(300, 200, 340, 220));
    ASSERT_TRUE(run.found);
    // The stride logged by the plug-in matches that of the returned network image.
    EXPECT_TRUE(logs.Contains("cls_scripted detect: 128x128 stride=" + std::to_string(run.net.stride)));
    ASSERT_EQ(run.outputs.size(), 2u);
    EXPECT_EQ(run.outputs[0].label, 1);
    EXPECT_FLOAT_EQ(run.outputs[0].confidence, 0.75f);
    // Without scaling or padding, mapping adds the crop's corner: (10, 20, 30, 40) plus (256, 146)
    // gives (266, 166, 286, 186).
    EXPECT_EQ(run.outputs[0].box, Rect(266, 166, 286, 186));
    EXPECT_EQ(run.outputs[1].box, Rect(268, 146, 383, 273));

    // 100 x 80 frame: scale 1.28, padY 13. A corner in the margin maps to the
    // crop's first row, one beyond the scaled crop to its last.
    const Image small = Filled(100, 80, Image::Bgr24);
    run = Classify(Entry("SCRIPTED"), R"({"boxes":[[1,0.9,64,5,128,127]]})", small, Rect(40, 30, 50, 40));
    ASSERT_TRUE(run.found);
    // On x, 64 / 1.28 is 50, and 128 / 1.28 is 100, limited to the last column 99. On y, 5 lies
    // above the 13 rows of margin and becomes 0, while (127 - 13) / 1.28 is about 89, limited to
    // the last row 79.
    EXPECT_EQ(run.outputs[0].box, Rect(50, 0, 99, 79));
}

TEST_F(ClassifierTest, HostileAnswersAreBoundedAndFiltered)
{
    const Image frame = Filled(640, 480, Image::Gray8);
    const Rect box(300, 200, 340, 220);

    ClassifyRun run =
        Classify(Entry("SCRIPTED"), R"({"boxes":[[1,0.5,-1e30,1e30,3e38,4]],"nonfinite":true})", frame, box);
    ASSERT_TRUE(run.found);
    ASSERT_EQ(run.outputs.size(), 1u);  // the NaN and infinite items are dropped
    // Each coordinate is limited to the crop by itself: -1e30 becomes 256, 1e30 becomes 273, 3e38
    // becomes 383, and 4 maps normally to 150. The corners are not reordered, so top stays greater
    // than bottom.
    EXPECT_EQ(run.outputs[0].box, Rect(256, 273, 383, 150));

    run = Classify(Entry("SCRIPTED"), R"({"boxes":[[1,0.5,1,1,2,2]],"repeat":5000})", frame, box);
    ASSERT_TRUE(run.found);
    // The 5000 copies are cut to 1024, which bounds the work one answer can cause.
    EXPECT_EQ(run.outputs.size(), 1024u);

    // Null items, an empty list and purely non-finite items each count as nothing found.
    for (const char* script : {R"({"null_items":3})", R"({"boxes":[]})", R"({"nonfinite":true})"}) {
        SCOPED_TRACE(script);
        run = Classify(Entry("SCRIPTED"), script, frame, box);
        EXPECT_FALSE(run.found);
        EXPECT_TRUE(run.outputs.empty());
        EXPECT_NE(run.net.data, nullptr);  // the images stay for the event files
    }

    run = Classify(Entry("SCRIPTED"), R"({"fail_detect":true})", frame, box);
    EXPECT_FALSE(run.found);
    EXPECT_TRUE(logs.Contains("Classifier: detect failed for backend 'SCRIPTED' (status=4, error=network exploded)"));
}

// The crop is in frame pixels, the scale is network pixels per frame pixel, and the padding is in
// network pixels.
struct CropCase {
    const char* name;
    size_t width, height;
    Rect box;
    Rect crop;
    float scale;
    int32_t padX, padY;
};

TEST(ClassifierGeometry, CropsAreCentredShiftedIntoTheFrameAndLetterboxed)
{
    // The crop is a square around the box centre with a side of 128, or the longer box side if
    // that is greater. It is shifted when it leaves the frame and cut when the frame is smaller.
    // For "top left" the centre (5, 5) gives -59 to 69, shifted to 0 to 128. For "large box" the
    // side is 300 around (950, 500), hence rows 350 to 650 and scale 128 / 300.
    const CropCase cases[] = {
        {"centre", 640, 480, Rect(300, 200, 340, 220), Rect(256, 146, 384, 274), 1.0f, 0, 0},
        {"top left", 640, 480, Rect(0, 0, 10, 10), Rect(0, 0, 128, 128), 1.0f, 0, 0},
        {"bottom right", 640, 480, Rect(600, 440, 640, 480), Rect(512, 352, 640, 480), 1.0f, 0, 0},
        {"large box", 1920, 1080, Rect(800, 400, 1100, 600), Rect(800, 350, 1100, 650), 128.0f / 300.0f, 0, 0},
        {"small frame", 100, 80, Rect(10, 10, 20, 20), Rect(0, 0, 100, 80), 1.28f, 0, 13},
        {"degenerate box", 640, 480, Rect(300, 200, 300, 200), Rect(236, 136, 364, 264), 1.0f, 0, 0},
    };
    // Needs no backend, since the geometry depends on the network side, 128 by default.
    const Classifier classifier;
    for (const CropCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image frame = Filled(c.width, c.height, Image::Gray8, 60);
        Image roi, net;
        const auto prepared = classifier.PrepareROI(frame, c.box, roi, net);
        EXPECT_EQ(Rect(prepared.left, prepared.top, prepared.right, prepared.bottom), c.crop);
        EXPECT_FLOAT_EQ(prepared.scale, c.scale);
        EXPECT_EQ(prepared.padX, c.padX);
        // In the small frame, 80 rows at scale 1.28 become 102, and the 26 rows left over are
        // split into 13 above and 13 below.
        EXPECT_EQ(prepared.padY, c.padY);
        EXPECT_EQ(roi.width, static_cast<size_t>(c.crop.Width()));
        EXPECT_EQ(roi.format, Image::Gray8);
        ASSERT_NE(net.data, nullptr);
        EXPECT_EQ(net.width, 128u);
        EXPECT_EQ(net.height, 128u);
        EXPECT_EQ(net.format, Image::Bgr24);
        EXPECT_TRUE(classifier.Prepare(frame, c.box, roi, net));
    }
}

TEST(ClassifierGeometry, TheLetterboxMarginKeepsItsFill)
{
    const Classifier classifier;
    const Image frame = Filled(100, 80, Image::Bgra32, 60);
    Image roi, net;
    ASSERT_TRUE(classifier.Prepare(frame, Rect(10, 10, 20, 20), roi, net));
    EXPECT_EQ(roi.format, Image::Bgra32);
    for (size_t y = 0; y < 128; ++y) {
        // The picture fills rows 13 to 114, which leaves 0 to 12 and 115 to 127 as margin.
        const bool margin = y <= 12 || y >= 115;
        // Counts bytes and not pixels, three to a Bgr24 pixel.
        for (size_t x = 0; x < 128 * 3; ++x) {
            ASSERT_EQ(net.At(x, y), margin ? 114 : 60) << x << "," << y;
        }
    }
}

TEST(ClassifierGeometry, NothingIsPreparedFromAFrameWithoutPixels)
{
    const Classifier classifier;
    // Both images start with pixels, so the null pointers below show that old content is dropped
    // and cannot pass for a result.
    Image roi = Filled(4, 4, Image::Gray8);
    Image net = Filled(4, 4, Image::Gray8);
    const auto prepared = classifier.PrepareROI(Image(), Rect(0, 0, 4, 4), roi, net);
    EXPECT_EQ(prepared.right, 0);
    EXPECT_FLOAT_EQ(prepared.scale, 1.0f);
    EXPECT_EQ(roi.data, nullptr);
    EXPECT_EQ(net.data, nullptr);
    EXPECT_FALSE(classifier.Prepare(Image(), Rect(0, 0, 4, 4), roi, net));
}

TEST(ClassifierGeometry, MapToOriginalLeavesBoxesAloneWithoutAScale)
{
    std::vector<ov::Output> outputs{{1, 0.5f, Rect(5, 6, 7, 8)}};
    Classifier::PreparedROI prepared;
    // Mapping back divides by the scale, so zero needs its own case, in which the boxes keep their
    // coordinates.
    prepared.scale = 0.0f;
    Classifier::MapToOriginal(outputs, prepared, 640, 480);
    EXPECT_EQ(outputs[0].box, Rect(5, 6, 7, 8));
}

}  // namespace
