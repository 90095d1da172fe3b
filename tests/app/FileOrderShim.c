// Preloaded into the station program by the tests of the order of database
// commits and file work: with OV_FILE_ORDER_TRACE naming a file, each
// folder flush, file creation, removal, rename and hard link the program
// makes through the C library is appended to that file as one line, "flush",
// "create", "unlink", "rename" or "link" and the absolute path (the new name
// of a rename or link). SQLite's commit in its rollback-journal mode is the
// removal of the "-journal" file beside the database. Every call is passed
// on to the kernel unchanged.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The absolute form of `path`, taken relative to the folder `dirfd`.
static void Resolve(int dirfd, const char* path, char* out, size_t size)
{
    char base[PATH_MAX] = "";
    if (path[0] != '/') {
        char link[64];
        if (dirfd == AT_FDCWD)
            snprintf(link, sizeof link, "/proc/self/cwd");
        else
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        const ssize_t n = readlink(link, base, sizeof base - 1);
        base[n > 0 ? n : 0] = '\0';
    }
    snprintf(out, size, "%s%s%s", base, base[0] != '\0' ? "/" : "", path);
}

// Appends "what path" to the trace, written with one call so that lines of
// threads do not mix.
static void Trace(const char* what, int dirfd, const char* path)
{
    const char* file = getenv("OV_FILE_ORDER_TRACE");
    if (file == NULL || path == NULL)
        return;
    const int saved = errno;
    char resolved[PATH_MAX];
    Resolve(dirfd, path, resolved, sizeof resolved);
    char line[PATH_MAX + 16];
    const int length = snprintf(line, sizeof line, "%s %s\n", what, resolved);
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, (size_t)length) != length) {
            // A trace line lost shows as a test failure, not here.
        }
        close(fd);
    }
    errno = saved;
}

static int OpenTraced(int dirfd, const char* path, int flags, mode_t mode)
{
    const int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
    if (fd >= 0 && (flags & O_CREAT) != 0)
        Trace("create", dirfd, path);
    return fd;
}

// The mode argument, present only with O_CREAT or O_TMPFILE.
#define MODE_ARGUMENT(flags, last)                                  \
    mode_t mode = 0;                                                \
    if (((flags) & (O_CREAT | __O_TMPFILE)) != 0) {                 \
        va_list args;                                               \
        va_start(args, last);                                       \
        mode = (mode_t)va_arg(args, int);                           \
        va_end(args);                                               \
    }

int open(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, flags);
    return OpenTraced(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, flags);
    return OpenTraced(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, flags);
    return OpenTraced(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    MODE_ARGUMENT(flags, flags);
    return OpenTraced(dirfd, path, flags, mode);
}

int unlink(const char* path)
{
    const int rc = (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (rc == 0)
        Trace("unlink", AT_FDCWD, path);
    return rc;
}

int unlinkat(int dirfd, const char* path, int flags)
{
    const int rc = (int)syscall(SYS_unlinkat, dirfd, path, flags);
    if (rc == 0)
        Trace("unlink", dirfd, path);
    return rc;
}

int remove(const char* path)
{
    int rc = (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (rc != 0 && errno == EISDIR)
        rc = (int)syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
    if (rc == 0)
        Trace("unlink", AT_FDCWD, path);
    return rc;
}

int rename(const char* from, const char* to)
{
    const int rc = (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
    if (rc == 0)
        Trace("rename", AT_FDCWD, to);
    return rc;
}

int renameat(int fromfd, const char* from, int tofd, const char* to)
{
    const int rc = (int)syscall(SYS_renameat2, fromfd, from, tofd, to, 0);
    if (rc == 0)
        Trace("rename", tofd, to);
    return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags)
{
    const int rc = (int)syscall(SYS_renameat2, fromfd, from, tofd, to, flags);
    if (rc == 0)
        Trace("rename", tofd, to);
    return rc;
}

int link(const char* from, const char* to)
{
    const int rc = (int)syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0);
    if (rc == 0)
        Trace("link", AT_FDCWD, to);
    return rc;
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags)
{
    const int rc = (int)syscall(SYS_linkat, fromfd, from, tofd, to, flags);
    if (rc == 0)
        Trace("link", tofd, to);
    return rc;
}

// Flushes `fd` with the system call `call`; a folder flushed is traced.
static int FlushTraced(int fd, long call)
{
    const int rc = (int)syscall(call, fd);
    struct stat st;
    if (rc == 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        char link[64];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        Trace("flush", AT_FDCWD, target);
    }
    return rc;
}

int fsync(int fd)
{
    return FlushTraced(fd, SYS_fsync);
}

int fdatasync(int fd)
{
    return FlushTraced(fd, SYS_fdatasync);
}
