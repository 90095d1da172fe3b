// Preloaded into the station program by the tests of disks without atomic
// no-replace renames: with OV_SHIM_RENAME_FLAGS set, renameat2 with any flag
// fails with EINVAL, as FAT and exFAT through FUSE answer. OV_SHIM_LINK tells
// what link() does: "EPERM" fails it, as on a file system without hard
// links; "COPY" makes the new name a copy of the file, a second inode, as
// sshfs shows a hard link; unset, it links. With OV_SHIM_KILL_AT_LINK=n the
// process kills itself with SIGKILL right after its n-th link, before the
// old name can be removed.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int g_links = 0;

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags)
{
    if (flags != 0 && getenv("OV_SHIM_RENAME_FLAGS") != NULL) {
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags);
}

// Writes a copy of the file `from` under the new name `to`, which must not
// exist; 0, or -1 with errno.
static int CopyAsNewInode(int olddirfd, const char* from, int newdirfd, const char* to)
{
    const int in = openat(olddirfd, from, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return -1;
    }
    const int out = openat(newdirfd, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int saved = errno;
        close(in);
        errno = saved;
        return -1;
    }
    char buffer[65536];
    ssize_t n;
    int rc = 0;
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)n) != n) {
            rc = -1;
            break;
        }
    }
    if (n < 0)
        rc = -1;
    close(in);
    close(out);
    return rc;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags)
{
    const char* mode = getenv("OV_SHIM_LINK");
    int rc;
    if (mode != NULL && strcmp(mode, "EPERM") == 0) {
        errno = EPERM;
        return -1;
    }
    if (mode != NULL && strcmp(mode, "COPY") == 0)
        rc = CopyAsNewInode(olddirfd, oldpath, newdirfd, newpath);
    else
        rc = (int)syscall(SYS_linkat, olddirfd, oldpath, newdirfd, newpath, flags);
    const char* killAt = getenv("OV_SHIM_KILL_AT_LINK");
    if (rc == 0 && killAt != NULL && ++g_links == atoi(killAt))
        kill(getpid(), SIGKILL);
    return rc;
}

int link(const char* oldpath, const char* newpath)
{
    return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}
