// Opening a file beneath a served folder: neither ".." nor a link leads out
// of it, with the kernel's openat2 and with the part-by-part walk alike,
// also while a subfolder is swapped for a link out.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "WebTestKit.h"
#include "web/ServedFile.h"

namespace ov::test {
namespace {

namespace fs = std::filesystem;

// What the descriptor `fd` reads, closing it; "(none)" for -1.
std::string ReadAndClose(int fd)
{
    if (fd < 0)
        return "(none)";
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// An opener of a name beneath the folder.
using Opener = std::function<int(const std::string& folder, const std::string& name)>;

int OpenStepwise(const std::string& folder, const std::string& name)
{
    const int root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = OpenBeneathStepwise(root, name);
    ::close(root);
    return fd;
}

const struct {
    const char* name;
    Opener open;
} kOpeners[] = {
    {"openat2 where the kernel has it", [](const std::string& f, const std::string& n) { return OpenBeneath(f, n); }},
    {"part by part", OpenStepwise},
};

class OpenBeneathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(root / "index.html", "front");
        WriteFile(root / "pages" / "about.html", "about");
        WriteFile(dir / "secret.txt", "secret");
        WriteFile(dir / "outside" / "notes.txt", "secret");
        fs::create_symlink("index.html", root / "home.html");
        fs::create_directory_symlink("pages", root / "more");
        fs::create_symlink("../index.html", root / "pages" / "up.html");
        fs::create_symlink("more/up.html", root / "chain");
        fs::create_symlink(dir / "secret.txt", root / "leak.txt");
        fs::create_symlink("../secret.txt", root / "relative.txt");
        fs::create_directory_symlink(dir / "outside", root / "out");
        fs::create_directory_symlink("../../outside", root / "pages" / "deep");
        fs::create_symlink(root / "index.html", root / "absolute.html");
        fs::create_symlink("loop", root / "loop");
    }

    TempDir dir;
    fs::path root = dir / "www";
};

// Relative links that stay inside are followed, as are ".." parts that stay
// inside; nothing outside is opened, and an absolute link is not followed
// even when it names a file inside (it names the file by a path that the
// folder's own position decides).
TEST_F(OpenBeneathTest, NeitherDotDotNorALinkLeadsOut)
{
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"index.html", "front"},
        {"/index.html", "front"},
        {"//index.html", "front"},
        {"./pages/./about.html", "about"},
        {"pages/../index.html", "front"},
        {"home.html", "front"},
        {"more/about.html", "about"},
        {"pages/up.html", "front"},
        {"chain", "front"},
        {"../secret.txt", "(none)"},
        {"pages/../../secret.txt", "(none)"},
        {"leak.txt", "(none)"},
        {"relative.txt", "(none)"},
        {"out/notes.txt", "(none)"},
        {"pages/deep/notes.txt", "(none)"},
        {"absolute.html", "(none)"},
        {"loop", "(none)"},
        {"missing.html", "(none)"},
        {"index.html/x", "(none)"},
    };
    for (const auto& opener : kOpeners) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(opener.name) + ": " + c.name);
            EXPECT_EQ(ReadAndClose(opener.open(root.string(), c.name)), c.content);
        }
    }
}

// A folder swapped for a link out, back and forth, while its file is opened
// again and again: each open finds the file inside, or none.
TEST_F(OpenBeneathTest, FolderSwappedForALinkOutOpensNothingOutside)
{
    WriteFile(root / "d" / "f.txt", "inside");
    WriteFile(dir / "outside" / "f.txt", "secret");
    for (const auto& opener : kOpeners) {
        SCOPED_TRACE(opener.name);
        std::atomic<bool> stop{false};
        size_t swaps = 0;
        std::thread swapper([&] { swaps = SwapFolderAndLink(root / "d", dir / "outside", stop); });
        size_t inside = 0;
        size_t none = 0;
        size_t outside = 0;
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
             std::chrono::steady_clock::now() < end;) {
            const std::string text = ReadAndClose(opener.open(root.string(), "d/f.txt"));
            (text == "inside" ? inside : text == "(none)" ? none : outside) += 1;
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(outside, 0u) << inside << " inside, " << none << " none, " << swaps << " swaps";
        EXPECT_GT(inside, 0u);
        EXPECT_GT(swaps, 0u);
    }
}

}  // namespace
}  // namespace ov::test
