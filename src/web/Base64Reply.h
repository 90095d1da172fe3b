// Base64Reply: a reply body of literal texts and the Base64 text of open
// files, made a piece at a time as the client takes it. Its length is known
// from the files' sizes before any of it is made, and no reply holds a
// whole file or its Base64 text.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/ReadBinaryFile.h"

namespace ov {

class Base64Reply {
public:
    void AddText(std::string text);
    // The Base64 text of the file as it was when opened (its first
    // `Size()` bytes); `name` names it in the log.
    void AddFile(std::shared_ptr<const RegularFile> file, std::string name);

    // The body's length in bytes.
    size_t Size() const { return size_; }
    // Writes `length` bytes of the body from `offset` to `sink`; false (and
    // a log line) when a file can no longer give the bytes it had when
    // opened, so that the reply is cut rather than sent wrong.
    bool Write(size_t offset, size_t length, httplib::DataSink& sink);

    // Sets the body as the reply of `res`: held whole when it is small
    // (so that it may be compressed), otherwise made as the client takes it.
    static void Send(std::shared_ptr<Base64Reply> body, const char* contentType, httplib::Response& res);

private:
    struct Part {
        std::string text;                          // a literal text, or
        std::shared_ptr<const RegularFile> file;  // a file sent as Base64
        std::string name;
        size_t size = 0;  // of the part in the body
    };
    // Writes `length` bytes from `offset` of the Base64 text of `part`.
    bool WriteFile(const Part& part, size_t offset, size_t length, httplib::DataSink& sink);

    std::vector<Part> parts_;
    size_t size_ = 0;
    std::string bytes_;   // file bytes of one piece
    std::string base64_;  // their Base64 text
};

}  // namespace ov
