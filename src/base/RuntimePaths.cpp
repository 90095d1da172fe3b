#include "base/RuntimePaths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

namespace ov {
namespace {

namespace fs = std::filesystem;

// Model file names in the order the classifier loader tries them.
constexpr const char* kModelFileNames[] = {
    "meteor.param.enc", "meteor.bin.enc", "meteor.param", "meteor.bin", "meteor.onnx", "data.bin",
};
constexpr const char* kModelSubdir = "models";
constexpr const char* kGuiLogFileName = "ov_log.txt";

bool IsRegularFile(const fs::path& path)
{
    std::error_code ec;
    return fs::status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

fs::path ExecutableDirectory()
{
    // One byte stays free so that a target of the buffer's full size is cut
    // rather than left unterminated.
    std::array<char, 4096> buffer{};
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return ".";
    return fs::path(std::string(buffer.data(), static_cast<size_t>(length))).parent_path();
}

fs::path ResolveConfigRelativePath(const fs::path& configPath, const fs::path& configValue)
{
    if (configValue.empty())
        return {};
    if (configValue.has_root_directory())
        return configValue;
    return (configPath.parent_path() / configValue).lexically_normal();
}

fs::path AbsoluteFromWorkingDirectory(const fs::path& path)
{
    if (path.empty() || path.has_root_directory())
        return path;
    std::error_code error;
    const fs::path workingDirectory = fs::current_path(error);
    if (error)
        return path;
    return (workingDirectory / path).lexically_normal();
}

std::string FolderOfFile(const std::string& path)
{
    std::error_code ec;
    const fs::path absolute = AbsoluteFromWorkingDirectory(path.empty() ? fs::path(".") : fs::path(path));
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : resolved).parent_path().string();
}

std::vector<std::string> ClassifierModelCandidates(const fs::path& modelDir, const fs::path& baseDir)
{
    const fs::path searchDirs[] = {modelDir, baseDir.empty() ? fs::path() : baseDir / kModelSubdir};
    std::vector<std::string> found;
    for (const auto& dir : searchDirs) {
        if (dir.empty())
            continue;
        for (const char* name : kModelFileNames) {
            const fs::path candidate = dir / name;
            if (!IsRegularFile(candidate))
                continue;
            std::string text = candidate.string();
            if (std::find(found.begin(), found.end(), text) == found.end())
                found.push_back(std::move(text));
        }
    }
    return found;
}

fs::path GuiLogPath(const fs::path& logDir)
{
    return logDir / kGuiLogFileName;
}

}  // namespace ov
