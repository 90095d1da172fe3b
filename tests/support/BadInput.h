#pragma once

// The hostile input files kept with the tests, and the resident memory and
// processor time a piece of work costs, for the tests that feed untrusted bytes to a parser.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ov::test {

// One file of a fixture directory: its name and its bytes.
struct InputFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// Every file of tests/data/<dir> except README.txt, in name order.
std::vector<InputFile> InputFiles(const std::string& dir);

// Every file of tests/data/bad-input whose name starts with `prefix`.
std::vector<InputFile> BadInputFiles(const std::string& prefix = "");

// Peak resident memory growth of `work` in bytes: the kernel's peak figure
// is reset to the current resident size first. -1 when the kernel does not
// allow the reset (the caller skips).
int64_t PeakResidentGrowth(const std::function<void()>& work);

// The processor time the calling thread has used, in seconds: the work a
// piece of code costs, which a loaded machine does not lengthen.
double ThreadCpuSeconds();

}  // namespace ov::test
