/*
 * Assembles a reply body from parts whose lengths are fixed as they are added, then makes whatever
 * stretch of it is asked for. Two tallies run alongside: size_ is the length of the body, kept_
 * the memory it occupies, and the hold methods count the latter with the server. Send either makes
 * the body whole or hands Write to the library as a provider; Write finds the parts that a stretch
 * covers and WritePart makes each one's share. The buffers, cursor and open file are shared
 * between writes, so writes to one body must not overlap.
 */
#include "web/Base64Reply.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "simd/SimdLib.h"
#include "web/GuardedHttpServer.h"

namespace ov {

Base64Reply::~Base64Reply()
{
    // Set only after the server has agreed to a hold, so held_ is just what it counted. The server
    // must outlive the body.
    if (holder_ != nullptr) {
        holder_->ReleaseHeldBytes(held_);
    }
}

void Base64Reply::AddText(std::string text)
{
    size_ += text.size();
    kept_ += text.size();
    // Texts side by side are one part: a list of many rows stays a short
    // list of parts.
    if (!parts_.empty() && parts_.back().kind == Kind::Text) {
        parts_.back().text += text;
        parts_.back().size = parts_.back().text.size();
        return;
    }
    Part part;
    // Taken before the move, which leaves the text's size unspecified.
    part.size = text.size();
    part.text = std::move(text);
    Append(std::move(part));
}

void Base64Reply::AddFile(std::shared_ptr<const RegularFile> file, std::string name)
{
    Part part;
    part.kind = Kind::File;
    // Base64 turns each started group of 3 bytes into 4 characters, so 10 bytes take 16. The
    // file's bytes are not added to kept_, as they stay on disk.
    part.size = SimdBase64EncodedSize(static_cast<size_t>(file->Size()));
    part.file = std::move(file);
    part.path = std::move(name);
    size_ += part.size;
    Append(std::move(part));
}

void Base64Reply::AddBytes(std::vector<uint8_t> bytes)
{
    Part part;
    part.kind = Kind::Bytes;
    part.size = SimdBase64EncodedSize(bytes.size());
    part.bytes = std::move(bytes);
    size_ += part.size;
    kept_ += part.bytes.size();
    Append(std::move(part));
}

void Base64Reply::AddLateFileString(std::string prefix, std::filesystem::path path, std::uintmax_t size,
                                    std::uintmax_t maxBytes)
{
    Part part;
    part.kind = Kind::LateFileString;
    // The last byte is the closing quote: a prefix of 23 characters and a file of 10 bytes make 23
    // + 16 + 1 = 40.
    part.size = prefix.size() + SimdBase64EncodedSize(static_cast<size_t>(size)) + 1;
    part.text = std::move(prefix);
    part.path = std::move(path);
    part.fileSize = size;
    part.maxBytes = maxBytes;
    size_ += part.size;
    kept_ += part.text.size() + part.path.native().size();
    Append(std::move(part));
}

void Base64Reply::Append(Part part)
{
    // The part itself counts too, so a long list of small parts weighs what it occupies.
    kept_ += sizeof(Part);
    parts_.push_back(std::move(part));
}

bool Base64Reply::Write(size_t offset, size_t length, httplib::DataSink& sink)
{
    // An offset before the cursor's part restarts the search at the first part; otherwise earlier
    // parts need not be walked again.
    if (offset < cursorOffset_) {
        cursorPart_ = 0;
        cursorOffset_ = 0;
    }
    size_t partOffset = cursorOffset_;
    for (size_t i = cursorPart_; i < parts_.size() && length > 0; ++i) {
        Part& part = parts_[i];
        cursorPart_ = i;
        cursorOffset_ = partOffset;
        // Passes parts that end at or before the offset, and empty parts too, as their end is
        // their start.
        if (offset >= partOffset + part.size) {
            partOffset += part.size;
            continue;
        }
        // With parts of 10 and 30 bytes, offset 25 and length 8, the first is passed and the
        // second gives 8 bytes from its own position 15.
        const size_t from = offset - partOffset;
        const size_t n = std::min(length, part.size - from);
        if (!WritePart(part, from, n, sink)) {
            return false;
        }
        offset += n;
        length -= n;
        partOffset += part.size;
    }
    // Bytes left over mean the stretch ran past the end of the body.
    return length == 0;
}

bool Base64Reply::WritePart(Part& part, size_t offset, size_t length, httplib::DataSink& sink)
{
    switch (part.kind) {
    case Kind::Text:
        return sink.write(part.text.data() + offset, length);
    case Kind::File:
        return WriteBase64(
            static_cast<size_t>(part.file->Size()), offset, length,
            [&](size_t first, size_t count) { return ReadFile(part, first, count); }, sink);
    case Kind::Bytes:
        // The encoder reads straight from the part's memory, without a copy through bytes_.
        return WriteBase64(
            part.bytes.size(), offset, length,
            [&](size_t first, size_t) { return part.bytes.data() + first; }, sink);
    case Kind::LateFileString:
        return WriteLateFileString(part, offset, length, sink);
    }
    return false;
}

bool Base64Reply::WriteLateFileString(Part& part, size_t offset, size_t length, httplib::DataSink& sink)
{
    // The file is opened when the client reaches its string, which is
    // made in order from its start.
    if (!part.file && !part.gone && offset == 0) {
        auto file = std::make_shared<const RegularFile>(part.path, part.maxBytes);
        // The length of this part is already counted in the body's, so only a file of exactly the
        // listed size can fill it.
        if (file->IsOpen() && file->Size() == part.fileSize) {
            part.file = std::move(file);
        } else {
            part.gone = true;
            // One line a reply: a folder removed under a long list would
            // otherwise give one for each of its events.
            if (!goneWarned_) {
                spdlog::warn("web: {} was removed or changed before it was sent; sent as no image",
                             part.path.string());
                goneWarned_ = true;
            }
        }
    }
    const bool last = offset + length == part.size;
    if (part.gone || !part.file) {
        // The empty string, then blanks.
        std::string text(length, ' ');
        // The quotes belong at positions 0 and 1 of the part, wherever the piece starts: from
        // offset 1, only the second is set, at text[0].
        for (size_t i = offset; i < std::min<size_t>(offset + length, 2); ++i) {
            text[i - offset] = '"';
        }
        return sink.write(text.data(), text.size());
    }
    // Three stretches follow each other, and a piece may start or end in any of them. With a
    // prefix of 23 and a size of 40, the Base64 text is at 23 to 38 and the quote at 39.
    const size_t prefix = part.text.size();
    const size_t base64 = part.size - prefix - 1;
    if (offset < prefix) {
        const size_t n = std::min(length, prefix - offset);
        if (!sink.write(part.text.data() + offset, n)) {
            return false;
        }
        offset += n;
        length -= n;
    }
    if (length > 0 && offset < prefix + base64) {
        const size_t n = std::min(length, prefix + base64 - offset);
        const bool written = WriteBase64(
            static_cast<size_t>(part.fileSize), offset - prefix, n,
            [&](size_t first, size_t count) { return ReadFile(part, first, count); }, sink);
        if (!written) {
            return false;
        }
        offset += n;
        length -= n;
    }
    // Write never asks beyond the part's size, so what is left here is exactly the closing quote.
    if (length > 0 && !sink.write("\"", 1)) {
        return false;
    }
    // Closes the file once its last byte is written, before the next part opens its own.
    if (last) {
        part.file.reset();
    }
    return true;
}

const uint8_t* Base64Reply::ReadFile(const Part& part, size_t first, size_t count)
{
    bytes_.resize(count);
    if (!part.file->ReadAt(first, count, bytes_.data())) {
        spdlog::error("web: {} changed while it was being sent; its reply was cut short", part.path.string());
        return nullptr;
    }
    // Points into the shared buffer, so it holds only until the next read.
    return reinterpret_cast<const uint8_t*>(bytes_.data());
}

template <class Read>
bool Base64Reply::WriteBase64(size_t sourceSize, size_t offset, size_t length, Read&& read,
                              httplib::DataSink& sink)
{
    // Each 4 characters of Base64 are made from 3 bytes of the source: the
    // groups that hold the characters asked for are encoded, and those
    // characters are cut from them.
    const size_t firstGroup = offset / 4;
    const size_t endGroup = (offset + length + 3) / 4;
    const size_t first = firstGroup * 3;
    // Only the last group can be short, so padding appears only at the true end of the text.
    const size_t end = std::min(sourceSize, endGroup * 3);
    const uint8_t* bytes = read(first, end - first);
    if (bytes == nullptr) {
        return false;
    }
    base64_.resize(SimdBase64EncodedSize(end - first));
    SimdBase64Encode(bytes, end - first, reinterpret_cast<uint8_t*>(base64_.data()));
    return sink.write(base64_.data() + (offset - firstGroup * 4), length);
}

bool Base64Reply::HoldWithin(GuardedHttpServer& server)
{
    // Only what exceeds the bytes already held is asked for, so bytes counted ahead are not
    // counted twice.
    return kept_ <= held_ || HoldAhead(server, kept_ - held_);
}

bool Base64Reply::HoldAhead(GuardedHttpServer& server, size_t size)
{
    // The destructor gives everything back to one server, so a second one is refused.
    if (holder_ != nullptr && holder_ != &server) {
        return false;
    }
    if (!server.HoldReplyBytes(size)) {
        return false;
    }
    holder_ = &server;
    held_ += size;
    return true;
}

void Base64Reply::Send(std::shared_ptr<Base64Reply> body, const char* contentType, httplib::Response& res)
{
    // Nothing has been sent yet at this point, so a failure can still become a 500. A body made as
    // the client takes it can only be cut short.
    if (body->Size() <= GuardedHttpServer::kBodyPieceBytes) {
        std::string text;
        httplib::DataSink sink;
        sink.write = [&text](const char* data, size_t size) {
            text.append(data, size);
            return true;
        };
        if (!body->Write(0, body->Size(), sink)) {
            res.status = 500;
            return;
        }
        res.set_content(std::move(text), contentType);
        return;
    }
    // Read before the call below, whose arguments may be evaluated in any order and one of which
    // moves `body` away. The lambda then keeps the body alive for as long as the provider exists.
    const size_t size = body->Size();
    res.set_content_provider(size, contentType,
                             [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return body->Write(offset, length, sink);
                             });
}

}  // namespace ov
