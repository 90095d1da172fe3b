#include "base/AtomicFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ProcessOwner.h"

namespace ov {
namespace {

namespace fs = std::filesystem;

// Set by the test seams: RenameNoReplace acts as on a file system without
// RENAME_NOREPLACE, and without hard links.
std::atomic<bool> g_without_noreplace{false};
std::atomic<bool> g_without_hard_links{false};

std::string ErrnoText(const char* what, const fs::path& path)
{
    return fmt::format("{} '{}': {}", what, path.string(), std::strerror(errno));
}

// Follows a symbolic link so that the link itself survives the rename.
fs::path ReplacementTarget(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec)
        return path;
    return target.is_absolute() ? target : path.parent_path() / target;
}

// A name in the target's directory that no other writer uses at the same
// time, in any PID namespace or on any host sharing the folder.
fs::path TemporaryName(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    const fs::path dir = target.parent_path();
    const std::string name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), ProcessToken(), counter++);
    return dir.empty() ? fs::path(name) : dir / name;
}

bool WriteAll(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Creates `path`, which must not exist yet, with `bytes` (and `mode` when
// given), flushed to the disk. Answers why not, leaving no file; empty when
// it is written.
std::string CreateWithContents(const fs::path& path, std::string_view bytes, const mode_t* mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return ErrnoText("cannot create", path);
    std::string reason;
    if (mode != nullptr)
        (void)fchmod(fd, *mode & 07777);
    if (!WriteAll(fd, bytes))
        reason = ErrnoText("cannot write", path);
    else if (fsync(fd) != 0)
        reason = ErrnoText("cannot flush", path);
    if (close(fd) != 0 && reason.empty())
        reason = ErrnoText("cannot close", path);
    if (!reason.empty())
        unlink(path.c_str());
    return reason;
}

// Opens `path` for reading (with `flags` added) and flushes it to the disk;
// the error number of the step that failed, with the reason, or 0.
int Flush(const std::string& path, int flags, std::string* error)
{
    std::string reason;
    int failure = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        failure = errno;
        reason = ErrnoText("cannot open", path);
    } else {
        if (fsync(fd) != 0) {
            failure = errno;
            reason = ErrnoText("cannot flush", path);
        }
        close(fd);
    }
    if (error)
        *error = reason;
    return failure;
}

// The one list of the error numbers a folder flush passes over: those of a
// folder that cannot be opened (EACCES, EPERM: a folder this user may only
// pass through) or whose file system does not flush folders (EINVAL, EBADF,
// ENOTSUP, EOPNOTSUPP: some network and FUSE ones). Nothing written there
// can be made more durable by this process, so they are no write failure.
bool FolderCannotBeFlushed(int failure)
{
    return failure == EINVAL || failure == EBADF || failure == ENOTSUP || failure == EOPNOTSUPP ||
           failure == EACCES || failure == EPERM;
}

// Warns once per folder and run that `dir` is passed over.
void WarnFolderPassedOver(const std::string& dir, const std::string& reason)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard lock(mutex);
    if (warned.insert(dir).second)
        spdlog::warn("Folder '{}' is not flushed to the disk ({}); writes go on without it", dir, reason);
}

// Logs once per folder and run that names are placed in the folder of `to`
// by `way`.
void NoteWayOfPlacing(const std::string& to, const char* way)
{
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> noted;
    const std::string folder = fs::path(to).parent_path().string();
    std::lock_guard lock(mutex);
    if (noted.emplace(folder, way).second)
        spdlog::info("Names in '{}' are placed by {}", folder.empty() ? "." : folder, way);
}

// True for the errors of link() on a file system without hard links (and
// for a folder, which no file system links).
bool NoHardLinks(int failure)
{
    return failure == EPERM || failure == ENOTSUP || failure == EOPNOTSUPP || failure == ENOSYS;
}

// Renames `from` to `to` once nothing is seen standing at `to`. Not atomic:
// an entry made at `to` between the look and the rename would be replaced.
// Sound only for names no other writer takes, as an event's are.
int RenameToFreeName(const std::string& from, const std::string& to)
{
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT)
        return -1;
    NoteWayOfPlacing(to, "a rename once the name is seen free (no rename without replacing, no hard links)");
    return rename(from.c_str(), to.c_str());
}

// The way of RenameNoReplace without RENAME_NOREPLACE: link() refuses an
// existing name in one step, so no check can race another station's write;
// without hard links, a rename to a name seen free.
int LinkThenUnlink(const std::string& from, const std::string& to)
{
    int rc = -1;
    if (g_without_hard_links)
        errno = EPERM;
    else
        rc = link(from.c_str(), to.c_str());
    if (rc != 0)
        return NoHardLinks(errno) ? RenameToFreeName(from, to) : rc;
    NoteWayOfPlacing(to, "a hard link and the removal of the old name (no rename without replacing)");
    if (unlink(from.c_str()) != 0) {
        const int saved = errno;
        unlink(to.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

}  // namespace

bool SyncDirectory(const std::string& dir, std::string* error)
{
    const std::string folder = dir.empty() ? "." : dir;
    std::string reason;
    const int failure = Flush(folder, O_DIRECTORY, &reason);
    if (failure != 0 && FolderCannotBeFlushed(failure)) {
        WarnFolderPassedOver(folder, reason);
        reason.clear();
    }
    if (error)
        *error = reason;
    return reason.empty();
}

bool SyncTree(const std::string& path, std::string* error)
{
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            if (!SyncTree(it->path().string(), error))
                return false;
        }
        if (ec) {
            if (error)
                *error = fmt::format("cannot list '{}': {}", path, ec.message());
            return false;
        }
        return SyncDirectory(path, error);
    }
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        if (error)
            error->clear();
        return true;  // the entry itself is made durable with its folder
    }
    return Flush(path, 0, error) == 0;
}

bool SyncFolderChain(const std::string& dir, std::string* error)
{
    fs::path folder = fs::absolute(dir.empty() ? fs::path(".") : fs::path(dir)).lexically_normal();
    if (!folder.has_filename())
        folder = folder.parent_path();  // a trailing separator
    for (;;) {
        const fs::path parent = folder.parent_path();
        if (parent == folder || parent.empty())
            break;
        if (!SyncDirectory(parent.string(), error))
            return false;
        folder = parent;
    }
    if (error)
        error->clear();
    return true;
}

bool WriteNewFile(const std::string& path, std::string_view bytes, std::string* error)
{
    const std::string reason = CreateWithContents(path, bytes, nullptr);
    if (error)
        *error = reason;
    return reason.empty();
}

bool EntryExists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void RenameAsWithoutNoReplace(bool on)
{
    g_without_noreplace = on;
}

void RenameAsWithoutHardLinks(bool on)
{
    g_without_hard_links = on;
}

bool SameEntry(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error)
{
    int rc = -1;
    if (g_without_noreplace)
        errno = EINVAL;
    else
        rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS))
        rc = LinkThenUnlink(from, to);
    if (rc != 0 && errno == EEXIST && SameEntry(from, to)) {
        // An earlier link-and-unlink was cut short after the link.
        rc = unlink(from.c_str());
    }
    if (error)
        *error = rc == 0 ? std::string() : ErrnoText("cannot rename", from) + " to '" + to + "'";
    return rc == 0;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes, std::string* error)
{
    const fs::path target = ReplacementTarget(path);
    const fs::path temp = TemporaryName(target);
    struct stat old {};
    const bool keepMode = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    std::string reason = CreateWithContents(temp, bytes, keepMode ? &old.st_mode : nullptr);
    if (reason.empty() && rename(temp.c_str(), target.c_str()) != 0) {
        reason = ErrnoText("cannot replace", target);
        unlink(temp.c_str());
    }
    if (!reason.empty()) {
        if (error)
            *error = reason;
        return false;
    }
    // The new contents stand; a failed flush of the folder is still
    // reported, since a power cut may bring the old ones back.
    return SyncDirectory(target.parent_path().string(), error);
}

}  // namespace ov
