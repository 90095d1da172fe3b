// Preloaded into the station program by the folder-flush tests: fsync and
// fdatasync on a folder fail with the error number named by
// OV_FOLDER_FSYNC_ERRNO (EINVAL, as some network and FUSE file systems
// answer, or EIO), on every folder or, when OV_FOLDER_FSYNC_ONLY names one,
// on that folder alone; files are flushed as usual.
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The error number a flush of `fd` fails with; 0 when it is made.
static int Failure(int fd)
{
    const char* name = getenv("OV_FOLDER_FSYNC_ERRNO");
    const char* only = getenv("OV_FOLDER_FSYNC_ONLY");
    struct stat st;
    if (name == NULL || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    if (only != NULL) {
        char link[64];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n < 0)
            return 0;
        target[n] = '\0';
        if (strcmp(target, only) != 0)
            return 0;
    }
    return strcmp(name, "EIO") == 0 ? EIO : EINVAL;
}

// Flushes `fd` with the system call `call` unless it is to fail.
static int FlushUnlessFailing(int fd, long call)
{
    const int failure = Failure(fd);
    if (failure != 0) {
        errno = failure;
        return -1;
    }
    return (int)syscall(call, fd);
}

int fsync(int fd)
{
    return FlushUnlessFailing(fd, SYS_fsync);
}

int fdatasync(int fd)
{
    return FlushUnlessFailing(fd, SYS_fdatasync);
}
