#include "base/ReadBinaryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include <fmt/format.h>

namespace ov {
namespace {

std::vector<uint8_t> Refuse(std::string* refusal, std::string reason)
{
    if (refusal != nullptr)
        *refusal = std::move(reason);
    return {};
}

std::string AboveLimit(std::uintmax_t size, std::uintmax_t maxBytes)
{
    return fmt::format("{} bytes, above the limit of {}", size, maxBytes);
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes, std::string* refusal)
{
    if (refusal != nullptr)
        refusal->clear();
    // Non-blocking, so that a pipe without a writer cannot stall the open;
    // the type test then turns it away with devices and directories.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        Refuse(refusal, "not a regular file");
        return;
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > maxBytes) {
        ::close(fd);
        Refuse(refusal, AboveLimit(size, maxBytes));
        return;
    }
    fd_ = fd;
    size_ = size;
}

RegularFile::~RegularFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RegularFile::ReadAt(std::uintmax_t offset, std::size_t size, void* out) const
{
    auto* bytes = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd_, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<uint8_t> ReadBinaryFile(const std::filesystem::path& path, std::uintmax_t maxBytes, std::string* refusal)
{
    const RegularFile file(path, maxBytes, refusal);
    if (!file.IsOpen())
        return {};
    const std::uintmax_t size = file.Size();
    std::vector<uint8_t> bytes;
    try {
        // The size is only a hint: the file may change while it is read.
        // One byte more than the limit shows a file that grew past it.
        bytes.resize(static_cast<std::size_t>(size) + 1);
        std::size_t got = 0;
        while (true) {
            if (got == bytes.size()) {
                if (got > maxBytes)
                    return Refuse(refusal, AboveLimit(got, maxBytes));
                bytes.resize(got + (std::size_t{1} << 16));
            }
            const ssize_t n = ::read(file.Fd(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return {};
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got > maxBytes)
            return Refuse(refusal, AboveLimit(got, maxBytes));
        bytes.resize(got);
    } catch (const std::exception&) {
        return {};  // no memory for the file
    }
    return bytes;
}

}  // namespace ov
