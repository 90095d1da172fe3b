// Every input a fuzzer found (tests/data/fuzz/<program>), and the hostile
// image files, run through the same entries the fuzz programs drive. A
// regression shows as a sanitizer report or a crash of this test.
#include <gtest/gtest.h>

#include "fuzz/FuzzTargets.h"
#include "support/BadInput.h"

namespace ov {
namespace {

struct Entry {
    const char* program;
    int (*run)(const uint8_t*, size_t);
    bool imageFiles;  // also replay the hostile image files
};

class FuzzReplay : public testing::TestWithParam<Entry> {};

TEST_P(FuzzReplay, KeptInputsRunClean)
{
    const Entry& entry = GetParam();
    std::vector<test::InputFile> inputs = test::InputFiles(std::string("fuzz/") + entry.program);
    EXPECT_FALSE(inputs.empty()) << "no kept inputs for " << entry.program;
    if (entry.imageFiles) {
        for (test::InputFile& file : test::BadInputFiles()) {
            // The frame entry reads an announced size from the first two
            // bytes; 0, 0 asks for 1x1.
            if (entry.run == fuzz::MjpegBundle) {
                file.bytes.insert(file.bytes.begin(), {0, 0});
            }
            inputs.push_back(std::move(file));
        }
    }
    for (const test::InputFile& input : inputs) {
        SCOPED_TRACE(input.name);
        EXPECT_EQ(entry.run(input.bytes.data(), input.bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Parsers, FuzzReplay,
                         testing::Values(Entry{"fuzz_image", fuzz::ImageDecode, true},
                                         Entry{"fuzz_mjpeg", fuzz::MjpegBundle, true},
                                         Entry{"fuzz_config", fuzz::ConfigFile, false},
                                         Entry{"fuzz_plugin_options", fuzz::PluginOptions, false},
                                         Entry{"fuzz_database", fuzz::DatabaseOpen, false},
                                         Entry{"fuzz_web", fuzz::WebRequest, false},
                                         Entry{"fuzz_video", fuzz::VideoFile, false},
                                         Entry{"fuzz_model", fuzz::ModelFile, false},
                                         Entry{"fuzz_calibration", fuzz::CalibrationRow, false}),
                         [](const testing::TestParamInfo<Entry>& info) { return std::string(info.param.program); });

}  // namespace
}  // namespace ov
