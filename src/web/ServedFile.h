// ServedFile: a file of a folder that the web server serves, opened beneath
// the folder so that neither ".." nor a link leads out of it, not even one
// put in place of a subfolder while the file is being opened; sized from the
// file system and read by position, a piece at a time, so that no reply
// needs the whole file in memory.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

// Opens for reading (not waiting, closed on exec) what `name` names beneath
// `folder`, a path relative to it whatever slashes it begins with: -1 when
// it lies outside the folder or cannot be opened. Every part of the path is
// resolved inside the folder: ".." never goes above it, and a link is
// followed only when it is relative and what it leads to lies inside the
// folder too (an absolute link is not followed, even to a file inside).
// With the kernel's openat2 (Linux 5.6 on) when there is one, else part by
// part with OpenBeneathStepwise.
int OpenBeneath(const std::string& folder, std::string_view name);

// OpenBeneath's walk for kernels without openat2, beneath the folder open as
// `root`: each part opened without following a link, under the folder
// opened before it; a link is read and its parts walked in its place.
int OpenBeneathStepwise(int root, std::string_view name);

class ServedFile {
public:
    // Opens the regular file that `name` names beneath `folder` (see
    // OpenBeneath); not IsOpen when it lies outside the folder, is not a
    // regular file, or cannot be opened.
    ServedFile(const std::string& folder, const std::string& name);
    ~ServedFile();
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Its size when it was opened.
    size_t Size() const { return size_; }
    // Its media type by the extension of the name it was asked by, as the
    // HTTP library names them; nullptr for an extension it does not know.
    const char* ContentType() const;

    // Reads up to `length` bytes from `offset` into `out`; false when the
    // read fails or the file ends before `offset`.
    bool Read(size_t offset, size_t length, std::string& out) const;
    // Writes up to `length` bytes from `offset` to `sink`; false when the
    // read fails or the file has become shorter. One reply reads at a time,
    // so its buffer is kept from call to call.
    bool Write(size_t offset, size_t length, httplib::DataSink& sink);

private:
    int fd_ = -1;
    size_t size_ = 0;
    std::string name_;  // as asked for
    std::string piece_;
};

}  // namespace ov
