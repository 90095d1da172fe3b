/*
 * Loads fixture files for the parser tests and measures what a piece of work costs in memory and
 * processor time. The memory figures come from Linux's /proc: the peak is reset, the work runs,
 * and the new peak is set against the size before it.
 */
#include "support/BadInput.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>

namespace ov::test {
namespace {

// VmHWM or VmRSS of /proc/self/status, in bytes; -1 when missing.
int64_t StatusBytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon keeps a key from matching a longer field name that begins with it.
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoll(line.substr(key.size() + 1)) * 1024;  // the kernel reports kB
        }
    }
    return -1;
}

}  // namespace

std::vector<InputFile> InputFiles(const std::string& dir)
{
    std::vector<InputFile> files;
    const std::filesystem::path root = std::filesystem::path(OV_TEST_DATA_DIR) / dir;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.txt") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        files.push_back({entry.path().filename().string(),
                         std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    // A directory is listed in no particular order; sorting makes each run alike.
    std::sort(files.begin(), files.end(), [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
    return files;
}

std::vector<InputFile> BadInputFiles(const std::string& prefix)
{
    std::vector<InputFile> files = InputFiles("bad-input");
    // An empty prefix matches at position 0 of each name, so it keeps them all.
    std::erase_if(files, [&](const InputFile& f) { return f.name.rfind(prefix, 0) != 0; });
    return files;
}

int64_t PeakResidentGrowth(const std::function<void()>& work)
{
    {
        // "5" resets the peak resident size to the current one.
        std::ofstream clear("/proc/self/clear_refs");
        // The flush makes the write happen here, so a refusal shows before any work is run.
        if (!(clear << "5" << std::flush)) {
            return -1;
        }
    }
    const int64_t before = StatusBytes("VmRSS");
    work();
    const int64_t peak = StatusBytes("VmHWM");
    if (before < 0 || peak < 0) {
        return -1;
    }
    // A peak below the starting size counts as 0, which leaves -1 to mean that nothing could be
    // measured.
    return std::max<int64_t>(peak - before, 0);
}

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace ov::test
