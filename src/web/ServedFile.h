// ServedFile: a file of a folder that the web server serves, opened only
// when its resolved path lies inside the folder (neither ".." nor a link
// leads out of it), sized from the file system and read by position, a
// piece at a time, so that no reply needs the whole file in memory.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace ov {

class ServedFile {
public:
    // Opens the regular file that `name` names inside `folder`, a resolved
    // folder path; not IsOpen when it lies outside the folder, is not a
    // regular file, or cannot be opened.
    ServedFile(const std::string& folder, const std::string& name);
    ~ServedFile();
    ServedFile(const ServedFile&) = delete;
    ServedFile& operator=(const ServedFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // Its size when it was opened.
    size_t Size() const { return size_; }
    // Its media type by its extension, as the HTTP library names them;
    // nullptr for an extension it does not know.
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
    std::string path_;  // resolved
    std::string piece_;
};

}  // namespace ov
