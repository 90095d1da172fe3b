#include "web/Base64Reply.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "simd/SimdLib.h"
#include "web/GuardedHttpServer.h"

namespace ov {

void Base64Reply::AddText(std::string text)
{
    size_ += text.size();
    parts_.push_back(Part{std::move(text), nullptr, {}, 0});
    parts_.back().size = parts_.back().text.size();
}

void Base64Reply::AddFile(std::shared_ptr<const RegularFile> file, std::string name)
{
    const size_t size = SimdBase64EncodedSize(static_cast<size_t>(file->Size()));
    size_ += size;
    parts_.push_back(Part{{}, std::move(file), std::move(name), size});
}

bool Base64Reply::Write(size_t offset, size_t length, httplib::DataSink& sink)
{
    for (const Part& part : parts_) {
        if (length == 0) {
            break;
        }
        if (offset >= part.size) {
            offset -= part.size;
            continue;
        }
        const size_t n = std::min(length, part.size - offset);
        const bool written =
            part.file ? WriteFile(part, offset, n, sink) : sink.write(part.text.data() + offset, n);
        if (!written) {
            return false;
        }
        offset = 0;
        length -= n;
    }
    return length == 0;
}

bool Base64Reply::WriteFile(const Part& part, size_t offset, size_t length, httplib::DataSink& sink)
{
    // Each 4 characters of Base64 are made from 3 bytes of the file: the
    // groups that hold the characters asked for are encoded, and those
    // characters are cut from them.
    const size_t firstGroup = offset / 4;
    const size_t endGroup = (offset + length + 3) / 4;
    const size_t fileSize = static_cast<size_t>(part.file->Size());
    const size_t first = firstGroup * 3;
    const size_t end = std::min(fileSize, endGroup * 3);
    bytes_.resize(end - first);
    if (!part.file->ReadAt(first, bytes_.size(), bytes_.data())) {
        spdlog::error("web: {} changed while it was being sent; its reply was cut short", part.name);
        return false;
    }
    base64_.resize(SimdBase64EncodedSize(bytes_.size()));
    SimdBase64Encode(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(),
                     reinterpret_cast<uint8_t*>(base64_.data()));
    return sink.write(base64_.data() + (offset - firstGroup * 4), length);
}

void Base64Reply::Send(std::shared_ptr<Base64Reply> body, const char* contentType, httplib::Response& res)
{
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
    const size_t size = body->Size();
    res.set_content_provider(size, contentType,
                             [body = std::move(body)](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return body->Write(offset, length, sink);
                             });
}

}  // namespace ov
