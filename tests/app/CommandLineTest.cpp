#include "app/CommandLine.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ov {
namespace {

using Texts = std::vector<std::string>;

bool Parse(const Texts& words, CommandLine& out, std::string* error = nullptr)
{
    std::vector<const char*> argv{"orvanta"};
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    std::string reason;
    const bool ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, reason);
    if (error != nullptr)
        *error = reason;
    return ok;
}

// The help text with its line breaks and the indentation after them folded
// into single spaces, as the library wraps long help texts.
std::string OneLine(const std::string& text)
{
    std::string folded;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || folded.empty() || folded.back() != ' ')
            folded += blank ? ' ' : c;
    }
    return folded;
}

TEST(CommandLine, ListValuesCollectEveryEntryInOrder)
{
    CommandLine args;
    ASSERT_TRUE(Parse({"-f", "a.mp4,b.mp4", "--file", "c.mp4", "-d", "x", "--dir=y", "-e", ".avi,.mkv"}, args));
    EXPECT_EQ(args.file, (Texts{"a.mp4", "b.mp4", "c.mp4"}));
    EXPECT_EQ(args.dir, (Texts{"x", "y"}));
    EXPECT_EQ(args.ext, (Texts{".avi", ".mkv"}));
    ASSERT_TRUE(Parse({"--file="}, args));
    EXPECT_EQ(args.file, Texts{""});
}

// A URL's password or credential value may hold a comma: -f splits its
// value at the commas between entries, never inside a URL's secrets.
TEST(CommandLine, FileEntriesKeepTheCommasOfAUrlsSecrets)
{
    const struct {
        Texts words;
        Texts entries;
    } cases[] = {
        {{"-f", "rtsp://admin:CmA1,CmB1@cam/s"}, {"rtsp://admin:CmA1,CmB1@cam/s"}},
        {{"-f", "a.mp4,rtsp://u:p,q,r@cam:554/s,b.mp4"}, {"a.mp4", "rtsp://u:p,q,r@cam:554/s", "b.mp4"}},
        {{"-f", "rtsp://u:x,y@h1/a,rtsp://v:z,w@h2/b"}, {"rtsp://u:x,y@h1/a", "rtsp://v:z,w@h2/b"}},
        {{"-f", "srt://h:9?passphrase=Srt,Ph1,x&latency=20,c.mp4"},
         {"srt://h:9?passphrase=Srt,Ph1,x&latency=20", "c.mp4"}},
        {{"-f", "rtsp://cam/a,rtsp://cam/b"}, {"rtsp://cam/a", "rtsp://cam/b"}},
        {{"-f", "rtsp://u@cam/a,b.mp4", "-f", "c.mp4"}, {"rtsp://u@cam/a", "b.mp4", "c.mp4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[1]);
        CommandLine args;
        ASSERT_TRUE(Parse(c.words, args));
        EXPECT_EQ(args.file, c.entries);
    }
}

// The rescue switch reads the value written after it: "=false" and "=0"
// leave the rescue off, as leaving the switch out does in the camera's own
// setting; a value that is no truth value is refused naming the option.
TEST(CommandLine, TheRescueSwitchIsReadAsWritten)
{
    const struct {
        const char* word;
        std::optional<bool> rescue;
    } cases[] = {
        {"--allowTooShortRescue", true},        {"--allowTooShortRescue=true", true},
        {"--allowTooShortRescue=1", true},      {"--allowTooShortRescue=Yes", true},
        {"--allowTooShortRescue=false", false}, {"--allowTooShortRescue=0", false},
        {"--allowTooShortRescue=off", false},   {"--allowTooShortRescue=FALSE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        CommandLine args;
        ASSERT_TRUE(Parse({c.word}, args));
        EXPECT_EQ(args.allowTooShortRescue, c.rescue);
        EXPECT_EQ(ScanCameraSettings(args)["allowTooShortRescue"], *c.rescue);
        CamCfg camera;
        camera.allowTooShortRescue = !*c.rescue;
        std::string key, problem;
        ASSERT_TRUE(ApplyCameraSettings(ScanCameraSettings(args), camera, key, problem)) << problem;
        EXPECT_EQ(camera.allowTooShortRescue, *c.rescue);
    }
    CommandLine args;
    std::string error;
    EXPECT_FALSE(Parse({"--allowTooShortRescue=maybe"}, args, &error));
    EXPECT_EQ(error,
              "--allowTooShortRescue (the camera key allowTooShortRescue): 'maybe' is neither true nor false "
              "(true, false, 1, 0, yes, no, on, off)");
    // The value goes after '=': a next word is no value of the switch.
    ASSERT_TRUE(Parse({"--allowTooShortRescue", "false"}, args));
    EXPECT_EQ(args.allowTooShortRescue, true);
    EXPECT_EQ(args.unexpected, Texts{"false"});
}

// "--version=false" asks for no version, and "--help=0" for no help.
TEST(CommandLine, HelpAndVersionAreReadAsWritten)
{
    const struct {
        const char* word;
        bool help, version;
    } cases[] = {
        {"--version", false, true},      {"--version=true", false, true}, {"--version=1", false, true},
        {"--version=false", false, false}, {"--version=0", false, false},  {"--help", true, false},
        {"-h", true, false},             {"--help=false", false, false},  {"--help=0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        CommandLine args;
        ASSERT_TRUE(Parse({c.word}, args));
        EXPECT_EQ(args.help, c.help);
        EXPECT_EQ(args.version, c.version);
    }
}

// A value that cannot be read as its option's kind is refused naming the
// option and the camera key it sets.
TEST(CommandLine, AValueThatCannotBeReadNamesItsOptionAndKey)
{
    const struct {
        Texts words;
        const char* error;
    } cases[] = {
        {{"--brightThresh", "15.5"}, "--brightThresh (the camera key brightThreshold): '15.5' is not a whole number"},
        {{"--speed", "nan"}, "--speed (the camera key speedLimit): 'nan' is not a finite number"},
        {{"-s", "-inf"}, "--speed (the camera key speedLimit): '-inf' is not a finite number"},
        {{"-s", "abc"}, "--speed (the camera key speedLimit): 'abc' is not a finite number"},
        {{"-v", "2.5"}, "--verbose: '2.5' is not a whole number"},
        {{"-n", "1e0"}, "--denoise (the camera key denoise): '1e0' is not a whole number"},
        {{"--accumFrames=4x"}, "--accumFrames (the camera key accumFrames): '4x' is not a whole number"},
        {{"--adaptiveThreshK", "+-1"},
         "--adaptiveThreshK (the camera key adaptiveThreshK): '+-1' is not a finite number"},
        {{"--regionWidthThresh", "99999999999"},
         "--regionWidthThresh (the camera key regionWidthThresh): 99999999999 is outside -2147483648..2147483647"},
        {{"--brightThresh="}, "--brightThresh (the camera key brightThreshold): '' is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        CommandLine args;
        std::string error;
        EXPECT_FALSE(Parse(c.words, args, &error));
        EXPECT_EQ(error, c.error);
    }
    // Signs are read as written.
    CommandLine args;
    ASSERT_TRUE(Parse({"-s", "+2.5", "--brightThresh=+12", "-v", "-1", "--adaptiveThreshK", "-0.5"}, args));
    EXPECT_EQ(args.speed, 2.5f);
    EXPECT_EQ(args.brightThresh, 12);
    EXPECT_EQ(args.verbose, -1);
    EXPECT_EQ(args.adaptiveThreshK, -0.5f);
}

TEST(CommandLine, OptionsNotGivenHaveNoValueWhateverTheirDefault)
{
    CommandLine args;
    ASSERT_TRUE(Parse({"stray", "words"}, args));
    EXPECT_EQ(args.unexpected, (Texts{"stray", "words"}));
    EXPECT_FALSE(args.help || args.version || args.allowTooShortRescue);
    EXPECT_FALSE(args.file || args.dir || args.ext || args.config || args.speed || args.mask || args.denoise);
    EXPECT_FALSE(args.outdir || args.net || args.detector || args.detectorOptions || args.verbose);
    EXPECT_FALSE(args.brightThresh || args.adaptiveThreshK || args.accumFrames || args.regionWidthThresh);
    EXPECT_TRUE(args.helpText.empty());
}

TEST(CommandLine, GivenValuesConvertToTheirTypes)
{
    CommandLine args;
    ASSERT_TRUE(Parse({"-s",
                       "40",
                       "-m",
                       "",
                       "-n",
                       "2",
                       "-o",
                       "",
                       "--net",
                       "m.onnx",
                       "--detector",
                       "DET",
                       "-v",
                       "-3",
                       "--brightThresh",
                       "12",
                       "--adaptiveThreshK=1.5",
                       "--accumFrames",
                       "4",
                       "--allowTooShortRescue",
                       "--regionWidthThresh",
                       "7",
                       "-c",
                       "my.json",
                       "--detectorOptions",
                       "{\"a\":1}"},
                      args));
    EXPECT_EQ(args.speed, 40.0f);
    EXPECT_EQ(args.mask, "");
    EXPECT_EQ(args.denoise, 2);
    EXPECT_EQ(args.outdir, "");
    EXPECT_EQ(args.net, "m.onnx");
    EXPECT_EQ(args.detector, "DET");
    EXPECT_EQ(args.verbose, -3);
    EXPECT_EQ(args.brightThresh, 12);
    EXPECT_EQ(args.adaptiveThreshK, 1.5f);
    EXPECT_EQ(args.accumFrames, 4);
    EXPECT_EQ(args.allowTooShortRescue, true);
    EXPECT_EQ(args.regionWidthThresh, 7);
    EXPECT_EQ(args.config, "my.json");
    EXPECT_EQ(args.detectorOptions, "{\"a\":1}");
}

TEST(CommandLine, HelpTextListsEveryOptionWithItsDefault)
{
    CommandLine args;
    ASSERT_TRUE(Parse({"--help", "--version"}, args));
    EXPECT_TRUE(args.help);
    EXPECT_EQ(args.helpText.rfind("Orvanta v2.5.3\nDetect meteors in real time camera feed or video files\n", 0), 0u);
    for (const char* text : {"Usage:",
                             "Orvanta [OPTION...]",
                             "-h, --help",
                             "--version",
                             "-f, --file",
                             "-d, --dir",
                             "-c, --config",
                             "(default: config.json here, else /etc/Orvanta/config.json)",
                             "-s, --speed",
                             "(default: the camera's speedLimit)",
                             "-e, --ext",
                             "(default: .mp4)",
                             "-m, --mask",
                             "-n, --denoise",
                             "-o, --outdir",
                             "--net",
                             "--detector ",
                             "--detectorOptions",
                             "-v, --verbose",
                             "--brightThresh",
                             "--adaptiveThreshK",
                             "--accumFrames",
                             "--allowTooShortRescue",
                             "--regionWidthThresh"})
        EXPECT_NE(OneLine(args.helpText).find(text), std::string::npos) << text;
    // No default that the program does not use, and no "Detector meteor".
    for (const char* text : {"(default: 80.0)", "(default: 0)", "(default: config.json)", "Detector meteor"})
        EXPECT_EQ(OneLine(args.helpText).find(text), std::string::npos) << text;
    EXPECT_NE(OneLine(args.helpText).find("Folder whose videos, at any depth, are scanned for meteors"),
              std::string::npos);
}

TEST(CommandLine, MalformedArgumentsFailWithTheParsersReason)
{
    const std::vector<Texts> cases = {
        {"--nosuch"}, {"-v"}, {"-f", "a", "--verbose"}, {"-s", "abc"}, {"-n", "1.5"}, {"--denoise=2x"}, {"-3"},
    };
    for (const Texts& words : cases) {
        SCOPED_TRACE(words.front());
        CommandLine args;
        std::string error;
        EXPECT_FALSE(Parse(words, args, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(CommandLine, ProblemNamesTheWordOrOptionAtFault)
{
    struct Case {
        Texts words;
        std::string problem;
    };
    const Case cases[] = {
        {{"-f", "a.mp4", "-n", "2", "-s", "-5"}, ""},
        {{"-n", "0"}, ""},
        {{"-c", "c.json", "sky.mp4"}, "Unexpected argument 'sky.mp4' (videos to scan are given with -f or -d)"},
        {{"x", "-f", "a", "y"}, "Unexpected arguments 'x' 'y' (videos to scan are given with -f or -d)"},
        {{"rtsp://viewer:hunter2@cam/live"},
         "Unexpected argument 'rtsp://viewer:***@cam/live' (videos to scan are given with -f or -d)"},
        {{"-n", "3"}, "--denoise 3 is outside 0..2"},
        {{"-n", "-1"}, "--denoise -1 is outside 0..2"},
        // An empty value would scan nothing or file events in the working folder.
        {{"-d", "videos", "-e", ""}, "--ext needs a value; it was given an empty one"},
        {{"-d", "videos", "-e", ".mp4,,.avi"}, "--ext needs a value; it was given an empty one"},
        {{"-f", "a.mp4", "-o", ""}, "--outdir needs a value; it was given an empty one"},
        {{"-f", ""}, "--file needs a value; it was given an empty one"},
        {{"-d", "x", "--dir="}, "--dir needs a value; it was given an empty one"},
        {{"-c", ""}, "--config needs a value; it was given an empty one"},
        {{"-m", ""}, ""},  // the scan then runs without a mask
        // A level outside 0..6 is refused, not clamped.
        {{"-v", "9"}, "--verbose 9 is outside 0..6 (0 everything ... 6 nothing)"},
        {{"-v", "-1"}, "--verbose -1 is outside 0..6 (0 everything ... 6 nothing)"},
        {{"-v", "0"}, ""},
        {{"-v", "6"}, ""},
        // The scan options meet the checks of the camera keys they override.
        {{"--brightThresh", "-5"},
         "--brightThresh: -5 is outside the range 0 to 255 (as the camera key brightThreshold)"},
        {{"--brightThresh", "300"},
         "--brightThresh: 300 is outside the range 0 to 255 (as the camera key brightThreshold)"},
        {{"--detectorOptions", R"({"fov_horiz_deg": -400})"},
         "--detectorOptions: -400 is outside the range 0 to 360 (as the camera key fovHorizDeg)"},
        {{"--detectorOptions", R"({"fovVertDeg": 400})"},
         "--detectorOptions: 400 is outside the range 0 to 360 (as the camera key fovVertDeg)"},
        {{"--detectorOptions", R"({"fov_horiz_deg": "wide"})"},
         "--detectorOptions: [json.exception.type_error.302] type must be number, but is string (as the camera key "
         "fovHorizDeg)"},
        {{"--detectorOptions", "{bad"},
         R"(--detectorOptions: the text is not a JSON object of options: [json.exception.parse_error.101] parse error )"
         "at line 1, column 2: syntax error while parsing object key - invalid literal; expected string literal (as "
         "the camera key detector_options)"},
        // Low values that switch a step off are taken, as the file takes them.
        {{"--brightThresh", "0", "--accumFrames", "0", "--regionWidthThresh", "-1", "--adaptiveThreshK", "-5",
          "--detectorOptions", R"({"fov_horiz_deg": 360})"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        CommandLine args;
        ASSERT_TRUE(Parse(c.words, args));
        EXPECT_EQ(CommandLineProblem(args), c.problem);
    }
    // The parser turns no text into an infinite speed; the check stands anyway.
    CommandLine args;
    args.speed = std::numeric_limits<float>::infinity();
    EXPECT_EQ(CommandLineProblem(args), "--speed inf is not a finite number");
}

}  // namespace
}  // namespace ov
