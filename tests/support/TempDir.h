#pragma once

#include <filesystem>
#include <string>

namespace ov::test {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // Path of `name` inside the directory.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent directories.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
// Reads the whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace ov::test
