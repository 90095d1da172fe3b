#include "web/ServedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

namespace ov {
namespace {

// Whether the resolved `path` lies inside the resolved folder `folder`.
bool LiesInside(std::string_view path, std::string_view folder)
{
    if (folder == "/") {
        return path.size() > 1;
    }
    return path.size() > folder.size() + 1 && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

}  // namespace

ServedFile::ServedFile(const std::string& folder, const std::string& name)
{
    // A name would end at a NUL and name another file.
    if (name.find('\0') != std::string::npos) {
        return;
    }
    std::error_code error;
    path_ = std::filesystem::canonical(folder + "/" + name, error).string();
    if (error || !LiesInside(path_, folder)) {
        return;
    }
    // Resolved already: a link put in its place since is not followed.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0) {
        return;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    size_ = static_cast<size_t>(st.st_size);
}

ServedFile::~ServedFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

const char* ServedFile::ContentType() const
{
    static const std::pair<std::string_view, const char*> kTypes[] = {
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"txt", "text/plain"},
        {"vtt", "text/vtt"},
        {"html", "text/html"},
        {"htm", "text/html"},
        {"apng", "image/apng"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"mp4", "video/mp4"},
        {"mpeg", "video/mpeg"},
        {"webm", "video/webm"},
        {"mp3", "audio/mp3"},
        {"mpga", "audio/mpeg"},
        {"weba", "audio/webm"},
        {"wav", "audio/wave"},
        {"otf", "font/otf"},
        {"ttf", "font/ttf"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"7z", "application/x-7z-compressed"},
        {"atom", "application/atom+xml"},
        {"pdf", "application/pdf"},
        {"js", "application/javascript"},
        {"mjs", "application/javascript"},
        {"json", "application/json"},
        {"rss", "application/rss+xml"},
        {"tar", "application/x-tar"},
        {"xht", "application/xhtml+xml"},
        {"xhtml", "application/xhtml+xml"},
        {"xslt", "application/xslt+xml"},
        {"xml", "application/xml"},
        {"gz", "application/gzip"},
        {"zip", "application/zip"},
        {"wasm", "application/wasm"},
    };
    std::string extension = std::filesystem::path(path_).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes) {
        if (extension.size() == ext.size() + 1 && std::string_view(extension).substr(1) == ext) {
            return type;
        }
    }
    return nullptr;
}

bool ServedFile::Read(size_t offset, size_t length, std::string& out) const
{
    out.resize(length);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return got > 0 || length == 0;
}

bool ServedFile::Write(size_t offset, size_t length, httplib::DataSink& sink)
{
    return Read(offset, length, piece_) && sink.write(piece_.data(), piece_.size());
}

}  // namespace ov
