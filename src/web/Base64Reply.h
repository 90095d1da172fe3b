// Base64Reply: a reply body of literal texts and the Base64 text of open
// files, of files opened when the client reaches them and of bytes kept in
// memory, made a piece at a time as the client takes it. Its length is
// known before any of it is made, and no reply holds a file or the Base64
// text of anything whole.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/ReadBinaryFile.h"

namespace ov {

class GuardedHttpServer;

class Base64Reply {
public:
    Base64Reply() = default;
    // Gives back the bytes counted by HoldWithin.
    ~Base64Reply();
    Base64Reply(const Base64Reply&) = delete;
    Base64Reply& operator=(const Base64Reply&) = delete;

    void AddText(std::string text);
    // The Base64 text of the file as it was when opened (its first
    // `Size()` bytes); `name` names it in the log.
    void AddFile(std::shared_ptr<const RegularFile> file, std::string name);
    // The Base64 text of `bytes`, kept until the reply is done.
    void AddBytes(std::vector<uint8_t> bytes);
    // A JSON string: `prefix` (from the opening quote) and the Base64 text
    // of the regular file at `path`, then the closing quote. The file had
    // `size` bytes (at most `maxBytes`) when this was called and is opened
    // only when the client reaches it, so that a reply of many files keeps
    // one open at a time. A file then gone or of another size gives the
    // empty string instead, followed by blanks up to the same length (which
    // JSON allows), with a warning naming it.
    void AddLateFileString(std::string prefix, std::filesystem::path path, std::uintmax_t size,
                           std::uintmax_t maxBytes);

    // The body's length in bytes.
    size_t Size() const { return size_; }
    // Writes `length` bytes of the body from `offset` to `sink`; false (and
    // a log line) when an open file can no longer give the bytes it had
    // when opened, so that the reply is cut rather than sent wrong. The
    // body is written in order, once.
    bool Write(size_t offset, size_t length, httplib::DataSink& sink);

    // The bytes the body keeps in memory until it is done.
    size_t KeptBytes() const { return kept_; }
    // Counts the bytes the body keeps in memory (texts and bytes) among the
    // reply bytes `server` holds for clients, for as long as the body
    // lives, beyond those counted ahead; false, counting nothing more, when
    // they would pass its bound.
    bool HoldWithin(GuardedHttpServer& server);
    // Counts `size` bytes that are yet to be added to the body (and loaded)
    // in the same way, so that what would pass the bound is never loaded;
    // false, counting nothing, when they would pass it.
    bool HoldAhead(GuardedHttpServer& server, size_t size);

    // Sets the body as the reply of `res`: held whole when it is small
    // (so that it may be compressed), otherwise made as the client takes it.
    static void Send(std::shared_ptr<Base64Reply> body, const char* contentType, httplib::Response& res);

private:
    enum class Kind { Text, File, Bytes, LateFileString };
    struct Part {
        Kind kind = Kind::Text;
        std::string text;                          // Text; the prefix of a LateFileString
        std::shared_ptr<const RegularFile> file;  // File; a LateFileString's while it is sent
        std::vector<uint8_t> bytes;                // Bytes
        std::filesystem::path path;                // names the file (in the log)
        std::uintmax_t fileSize = 0;               // of a LateFileString's file when listed
        std::uintmax_t maxBytes = 0;
        bool gone = false;  // a LateFileString's file is no longer as it was
        size_t size = 0;    // of the part in the body
    };
    void Append(Part part);
    // Writes `length` bytes from `offset` of `part`.
    bool WritePart(Part& part, size_t offset, size_t length, httplib::DataSink& sink);
    bool WriteLateFileString(Part& part, size_t offset, size_t length, httplib::DataSink& sink);
    // `count` bytes from `first` of the open file of `part`; null (and a
    // log line) when it can no longer give them.
    const uint8_t* ReadFile(const Part& part, size_t first, size_t count);
    // Writes `length` characters from `offset` of the Base64 text of a
    // source of `sourceSize` bytes, read through `read(first, count)` (a
    // pointer to the bytes, null when they cannot be had).
    template <class Read>
    bool WriteBase64(size_t sourceSize, size_t offset, size_t length, Read&& read, httplib::DataSink& sink);

    std::vector<Part> parts_;
    size_t size_ = 0;
    size_t kept_ = 0;  // bytes kept in memory: the parts, their texts and bytes
    // The part the last write ended in, and its offset in the body: the
    // body is written in order, so the next write starts there.
    size_t cursorPart_ = 0;
    size_t cursorOffset_ = 0;
    bool goneWarned_ = false;
    GuardedHttpServer* holder_ = nullptr;  // counts `held_` bytes of this body
    size_t held_ = 0;
    std::string bytes_;   // file bytes of one piece
    std::string base64_;  // their Base64 text
};

}  // namespace ov
