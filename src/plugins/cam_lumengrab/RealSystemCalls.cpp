// The V4L2 plug-in's system calls on the real kernel.

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "plugins/cam_lumengrab/SystemCalls.h"

namespace lumengrab {
namespace {

// The C library's open is variadic and cannot be stored in the table's fixed-argument pointer,
// hence this wrapper.
int Open(const char* path, int flags, mode_t mode)
{
    return ::open(path, flags, mode);
}

int Ioctl(int fd, unsigned long request, void* argument)
{
    // A signal may interrupt a blocking request such as a dequeue; repeating it here spares the
    // callers a check for EINTR.
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Appends to the vector without clearing it and includes "." and "..", so callers filter the
// names.
bool ListDirectory(const char* path, std::vector<std::string>* names)
{
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return false;
    while (const dirent* entry = ::readdir(dir))
        names->emplace_back(entry->d_name);
    ::closedir(dir);
    return true;
}

void SleepMs(int64_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));  // resumes after EINTR
}

// Filled by position, so the order must match the fields of SystemCalls.
const SystemCalls kReal = {Open,   ::close, Ioctl,  ::mmap,        ::munmap, ::poll,
                           ::read, ::write, ::stat, ListDirectory, SleepMs};

}  // namespace

const SystemCalls& Sys()
{
    return kReal;
}

}  // namespace lumengrab
