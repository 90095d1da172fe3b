/*
 * Opens a regular file by a name relative to one folder and reads pieces of it by offset. The
 * kernel resolves the name beneath the folder's descriptor, and a walk in user space takes over
 * where openat2 is not to be had. The constructor sets fd_ and size_ only once the opened file
 * proves regular, so fd_ tells whether there is a file to read and close. Writing to a sink goes
 * through the member buffer piece_, so two writes on one object must not overlap.
 */
#include "web/ServedFile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace ov {
namespace {

constexpr size_t kMaxLinks = 40;  // as the kernel's own bound of links in a path

// Drops empty parts and ".", but keeps ".." for the walk to resolve: "a//./b/../c" gives a, b,
// "..", c.
std::vector<std::string> PathParts(std::string_view path)
{
    std::vector<std::string> parts;
    while (!path.empty()) {
        const size_t slash = std::min(path.find('/'), path.size());
        if (slash > 0 && path.substr(0, slash) != ".") {
            parts.emplace_back(path.substr(0, slash));
        }
        path.remove_prefix(std::min(slash + 1, path.size()));
    }
    return parts;
}

// Opens `name` beneath folder `root` with openat2: -1 with errno ENOSYS when
// the kernel has no openat2 (before Linux 5.6) or a filter forbids it.
int OpenBeneathByKernel(int root, const std::string& name)
{
#ifdef SYS_openat2
    open_how how{};
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the constructor turns
    // such a file away afterwards.
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long fd = syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
        // EAGAIN: a rename meanwhile kept the kernel from making sure that
        // no ".." led out; EINTR: a signal.
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) {
            return static_cast<int>(fd);
        }
    }
    // errno is still EAGAIN or EINTR here, so OpenBeneath gives up rather than taking the stepwise
    // walk.
    return -1;
#else
    (void)root;
    (void)name;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

// Returns a descriptor that the caller closes, or -1. The caller keeps root: the walk works on a
// duplicate, so that its cleanup can close every entry of `folders` alike.
int OpenBeneathStepwise(int root, std::string_view name)
{
    // The folders walked so far, root first: ".." goes back one of them,
    // never above the root, whatever has been renamed since.
    const int top = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (top < 0) {
        return -1;
    }
    std::vector<int> folders{top};
    std::vector<std::string> left = PathParts(name);
    std::reverse(left.begin(), left.end());  // the next part last
    size_t links = 0;
    // Stays -1 unless a last part opens: an empty name, or "a/..", runs out of parts with no file.
    int file = -1;
    while (!left.empty()) {
        const std::string part = std::move(left.back());
        left.pop_back();
        if (part == "..") {
            if (folders.size() == 1) {
                break;  // above the root
            }
            ::close(folders.back());
            folders.pop_back();
            continue;
        }
        const bool last = left.empty();
        // Never through a link: one is read and walked here instead.
        const int fd = ::openat(folders.back(), part.c_str(),
                                (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && last) {
            file = fd;
            break;
        }
        if (fd >= 0) {
            folders.push_back(fd);
            continue;
        }
        // O_NOFOLLOW reports a link as ELOOP, or as ENOTDIR where a folder was asked for. A plain
        // file in a folder's place gives ENOTDIR too; readlinkat then fails on it and the walk
        // ends.
        if (errno != ELOOP && errno != ENOTDIR) {
            break;
        }
        // readlinkat cuts a long target without an error and adds no NUL, so a completely filled
        // buffer counts as a failure.
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(folders.back(), part.c_str(), target.data(), target.size());
        // An absolute link leads from the root of the file system.
        if (n <= 0 || static_cast<size_t>(n) == target.size() || target.front() == '/' || ++links > kMaxLinks) {
            break;
        }
        target.resize(static_cast<size_t>(n));
        std::vector<std::string> parts = PathParts(target);
        // The target's parts go in reversed, to be walked next from the folder that holds the
        // link: with c left, a link to "x/y" makes the list c, y, x.
        left.insert(left.end(), parts.rbegin(), parts.rend());
    }
    for (const int fd : folders) {
        ::close(fd);
    }
    return file;
}

int OpenBeneath(const std::string& folder, std::string_view name)
{
    // A name would end at a NUL and name another file.
    if (name.find('\0') != std::string_view::npos) {
        return -1;
    }
    // Inside the folder whatever slashes it begins with.
    const std::string relative(name.substr(std::min(name.find_first_not_of('/'), name.size())));
    const int root = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return -1;
    }
    int fd = OpenBeneathByKernel(root, relative);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        fd = OpenBeneathStepwise(root, relative);
    }
    ::close(root);
    return fd;
}

ServedFile::ServedFile(const std::string& folder, const std::string& name) : name_(name)
{
    const int fd = OpenBeneath(folder, name);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // The check is on the open descriptor, not the name, so a rename in between cannot swap the
    // file that was checked.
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
    // Only the last extension counts, with its dot: "a.tar.gz" gives ".gz", and ".css" alone gives
    // none.
    std::string extension = std::filesystem::path(name_).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [ext, type] : kTypes) {
        // The size test comes first, so an empty extension never reaches substr(1), which would
        // throw.
        if (extension.size() == ext.size() + 1 && std::string_view(extension).substr(1) == ext) {
            return type;
        }
    }
    return nullptr;
}

// A read across the end is shortened and still succeeds: of 10 bytes, offset 8 and length 5 give 2
// bytes. At offset 10 it returns false with `out` empty.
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
