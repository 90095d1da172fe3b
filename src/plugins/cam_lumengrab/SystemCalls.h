#pragma once
// Every system call of the V4L2 plug-in goes through this table, so that the
// same sources run on the kernel (RealSystemCalls.cpp, the shipped library)
// or on a fake device (the tests' library).

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumengrab {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* address, size_t length);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    ssize_t (*read)(int fd, void* buffer, size_t size);
    ssize_t (*write)(int fd, const void* buffer, size_t size);
    int (*stat)(const char* path, struct stat* info);
    // Entry names of a directory in directory order; false when it cannot
    // be opened.
    bool (*listDirectory)(const char* path, std::vector<std::string>* names);
    // One slice of a back-off wait; resumes after a signal.
    void (*sleepMs)(int64_t milliseconds);
};

// The table this library was built with.
const SystemCalls& Sys();

}  // namespace lumengrab
