#include "events/Classifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "events/ModelDecrypt.h"
#include "plugin_host/PluginTables.h"

namespace ov {
namespace {

using json = nlohmann::json;
using Image = Classifier::Image;

// Most detections read from one plug-in answer.
constexpr int32_t kMaxDetections = 1024;
// Grey level of the network input outside the scaled crop.
constexpr uint8_t kLetterboxFill = 114;

uint32_t Code(PluginStatus status)
{
    return static_cast<uint32_t>(status);
}

// The text from the file name's last dot, dot included; empty when the name
// has no dot or only a leading one.
std::string Extension(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) {
        return "";
    }
    return path.substr(dot);
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool BackendSupportsModelPath(const std::string& type, const std::string& modelPath)
{
    const std::string ext = LowerAscii(Extension(modelPath));
    if (type == "OPENCV_DNN") {
        return ext == ".bin" || ext == ".onnx";
    }
    if (type == "NCNN") {
        return ext == ".bin" || ext == ".enc" || ext == ".param" || ext.empty();
    }
    return true;
}

// The companion path with extension `want` ("param" or "bin") for a model
// path of an NCNN plug-in; empty when the path's extension gives none.
std::string CompanionPath(const std::string& modelPath, const std::string& want, const std::string& other)
{
    const std::string ext = Extension(modelPath);
    if (ext == want) {
        return modelPath;
    }
    if (ext == other) {
        return modelPath.substr(0, modelPath.size() - other.size()) + want;
    }
    if (ext.empty()) {
        return modelPath + want;
    }
    return "";
}

// ", error=" and the plug-in's error text, or nothing when it has none.
std::string ErrorSuffix(const ClassifierRegistry::Entry& entry, ClsPluginCtx* context)
{
    if (!HasSlot(entry.api, &ClsPluginApiV1::get_last_error)) {
        return "";
    }
    const std::string text = CopyPluginText(entry.api.get_last_error(context));
    return text.empty() ? "" : ", error=" + text;
}

// Writes all of `bytes` to `fd`; throws naming the failure.
void WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "cannot write the model file");
        }
        done += static_cast<size_t>(n);
    }
}

// Writes the plaintext model into a new private directory of the system
// temporary directory, created exclusively and without following links, so
// no other user can plant or read it. Answers the directory and file path.
std::pair<std::string, std::string> WritePrivateModel(const std::string& modelPath, const std::vector<uint8_t>& bytes)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ov_cls_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a private temporary directory");
    }
    const std::string dir = pattern;
    const std::string file = dir + "/ov_cls_model_" + std::to_string(std::hash<std::string>{}(modelPath)) + ".onnx";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        ::rmdir(dir.c_str());
        throw std::system_error(error, std::generic_category(), "cannot create the model file");
    }
    try {
        WriteAll(fd, bytes);
    } catch (...) {
        ::close(fd);
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
        throw std::system_error(error, std::generic_category(), "cannot close the model file");
    }
    return {dir, file};
}

// "net_size" as a positive side, or 0 when it is anything else: an
// integer that is not above 0, or no integer at all.
uint64_t PositiveNetSize(const json& value)
{
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        return v > 0 ? static_cast<uint64_t>(v) : 0;
    }
    return 0;
}

// The crop converted to BGR24; empty for a format without a conversion.
Image ToBgr(const Image& crop)
{
    Image bgr(crop.width, crop.height, Image::Bgr24);
    if (bgr.data == nullptr) {
        return Image();
    }
    const auto srcStride = static_cast<size_t>(crop.stride);
    const auto dstStride = static_cast<size_t>(bgr.stride);
    switch (crop.format) {
        case Image::Gray8:
            SimdGrayToBgr(crop.data, srcStride, crop.width, crop.height, bgr.data, dstStride);
            break;
        case Image::Bgr24:
            SimdCopy(crop.data, srcStride, crop.width, crop.height, 3, bgr.data, dstStride);
            break;
        case Image::Bgra32:
            SimdBgraToBgr(crop.data, srcStride, crop.width, crop.height, bgr.data, dstStride);
            break;
        case Image::Rgb24:
            SimdBgrToRgb(crop.data, srcStride, crop.width, crop.height, bgr.data, dstStride);
            break;
        case Image::Rgba32:
            SimdBgraToRgb(crop.data, srcStride, crop.width, crop.height, bgr.data, dstStride);
            break;
        default:
            return Image();
    }
    return bgr;
}

Image Resize(const Image& src, size_t width, size_t height)
{
    Image dst(width, height, Image::Bgr24);
    if (dst.data == nullptr) {
        return Image();
    }
    void* resizer =
        SimdResizerInit(src.width, src.height, width, height, 3, SimdResizeChannelByte, SimdResizeMethodBilinear);
    if (resizer == nullptr) {
        return Image();
    }
    SimdResizerRun(resizer, src.data, static_cast<size_t>(src.stride), dst.data, static_cast<size_t>(dst.stride));
    SimdRelease(resizer);
    return dst;
}

// A corner in network pixels, clamped into the input before truncation so a
// hostile value cannot overflow.
int64_t NetCorner(float v, int32_t netSize)
{
    return static_cast<int64_t>(std::clamp(v, 0.0f, static_cast<float>(netSize)));
}

}  // namespace

Classifier::~Classifier()
{
    std::lock_guard lock(mutex_);
    ReleaseContextLocked();
    RemoveTempModelLocked();
}

void Classifier::ReleaseContextLocked()
{
    if (context_ != nullptr && entry_ != nullptr && HasSlot(entry_->api, &ClsPluginApiV1::destroy)) {
        entry_->api.destroy(context_);
    }
    context_ = nullptr;
}

void Classifier::RemoveTempModelLocked()
{
    if (!tempModelPath_.empty()) {
        ::unlink(tempModelPath_.c_str());
        tempModelPath_.clear();
    }
    if (!tempModelDir_.empty()) {
        ::rmdir(tempModelDir_.c_str());
        tempModelDir_.clear();
    }
}

void Classifier::DestroyContext()
{
    ReleaseContextLocked();
}

void Classifier::SetBackend(const ClassifierRegistry::Entry& entry)
{
    std::lock_guard lock(mutex_);
    ReleaseContextLocked();
    loaded_ = false;
    entry_ = &entry;
}

bool Classifier::IsLoaded() const
{
    std::lock_guard lock(mutex_);
    return loaded_;
}

int32_t Classifier::NetSize() const
{
    std::lock_guard lock(mutex_);
    return netSize_;
}

bool Classifier::DecipherLocked(const std::string& modelPath, std::string& plainPath)
{
    try {
        const std::vector<uint8_t> plain = DecryptModelFile(modelPath);
        auto [dir, file] = WritePrivateModel(modelPath, plain);
        RemoveTempModelLocked();  // the new file replaces the last one
        tempModelDir_ = std::move(dir);
        tempModelPath_ = std::move(file);
        plainPath = tempModelPath_;
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Classifier: decrypt failed: {}", e.what());
        return false;
    }
}

bool Classifier::LoadModel(const std::string& modelPath, const std::string& options)
{
    std::lock_guard lock(mutex_);
    loaded_ = false;
    if (entry_ == nullptr || !HasSlot(entry_->api, &ClsPluginApiV1::create) ||
        !HasSlot(entry_->api, &ClsPluginApiV1::load_model)) {
        spdlog::error("Classifier: no backend set");
        return false;
    }
    const ClsPluginApiV1& api = entry_->api;
    const std::string& type = entry_->type;
    if (!BackendSupportsModelPath(type, modelPath)) {
        spdlog::debug("Classifier: backend '{}' does not support model '{}'", type, modelPath);
        return false;
    }
    if (context_ == nullptr) {
        ClsPluginCtx* created = nullptr;
        const PluginStatus status = api.create(&created);
        if (status != PluginStatus::Ok || created == nullptr) {
            const std::string suffix = ErrorSuffix(*entry_, nullptr);
            spdlog::error("Classifier: create failed for backend '{}' (status={}{})", type, Code(status), suffix);
            if (created != nullptr && HasSlot(api, &ClsPluginApiV1::destroy)) {
                api.destroy(created);
            }
            context_ = nullptr;
            return false;
        }
        context_ = created;
    }

    std::string document;
    try {
        json doc = json::parse(options, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            doc = json::object();
        }
        std::string documentPath = modelPath;
        if (Extension(modelPath) == ".bin" && type != "NCNN" && !doc.contains("param_path") &&
            !doc.contains("bin_path")) {
            if (!DecipherLocked(modelPath, documentPath)) {
                return false;
            }
        }
        doc["model_path"] = documentPath;
        if (type == "NCNN") {
            for (const auto& [key, want, other] :
                 {std::tuple{"param_path", ".param", ".bin"}, std::tuple{"bin_path", ".bin", ".param"}}) {
                if (!doc.contains(key)) {
                    const std::string companion = CompanionPath(documentPath, want, other);
                    if (!companion.empty()) {
                        doc[key] = companion;
                    }
                }
            }
        }
        const auto netSize = doc.find("net_size");
        if (netSize == doc.end()) {
            doc["net_size"] = netSize_;
        } else if (const uint64_t side = PositiveNetSize(*netSize); side > Classifier::kMaxNetSize) {
            spdlog::warn("Classifier: net_size {} is above the limit of {}; keeping {}", side,
                         Classifier::kMaxNetSize, netSize_);
            // The plug-in sizes its input the same as the host does.
            *netSize = netSize_;
        } else if (side > 0) {
            netSize_ = static_cast<int32_t>(side);
        }
        document = doc.dump();
    } catch (const std::exception& e) {
        // Only a model path that is not valid UTF-8 gets here.
        spdlog::error("Classifier: model path for backend '{}' cannot be passed as JSON: {}", type, e.what());
        return false;
    }

    const PluginStatus status = api.load_model(context_, document.c_str());
    if (status == PluginStatus::Ok) {
        loaded_ = true;
        return true;
    }
    spdlog::error("Classifier: load_model failed for backend '{}' model '{}' (status={}{})", type, modelPath,
                  Code(status), ErrorSuffix(*entry_, context_));
    return false;
}

bool Classifier::LoadAny(const ClassifierRegistry& registry, const std::string& modelPath, const std::string& options,
                         std::string* type)
{
    if (type != nullptr) {
        type->clear();
    }
    for (const auto& [name, entry] : registry) {
        if (!BackendSupportsModelPath(name, modelPath)) {
            spdlog::debug("Classifier: backend {} skipped for model {}", name, modelPath);
            continue;
        }
        SetBackend(entry);
        if (LoadModel(modelPath, options)) {
            if (type != nullptr) {
                *type = name;
            }
            return true;
        }
        spdlog::debug("Classifier: backend {} rejected model {}", name, modelPath);
    }
    return false;
}

Classifier::PreparedROI Classifier::PrepareROI(const Image& frame, const Rect& box, Image& roi, Image& net) const
{
    const PreparedROI empty;
    if (frame.data == nullptr || frame.width == 0 || frame.height == 0) {
        roi.Clear();
        net.Clear();
        return empty;
    }
    const auto W = static_cast<int64_t>(frame.width);
    const auto H = static_cast<int64_t>(frame.height);
    int64_t bw = box.right - box.left;
    int64_t bh = box.bottom - box.top;
    bw = bw < 2 ? 1 : bw;
    bh = bh < 2 ? 1 : bh;
    const int64_t side = std::max({bw, bh, static_cast<int64_t>(netSize_)});
    const int64_t half = side / 2;
    const int64_t x0 = (box.left + box.right) / 2 - half;
    const int64_t y0 = (box.top + box.bottom) / 2 - half;
    const int64_t cropW = std::min(W, side);
    const int64_t cropH = std::min(H, side);
    const int64_t left = std::clamp<int64_t>(x0, 0, W - cropW);
    const int64_t top = std::clamp<int64_t>(y0, 0, H - cropH);

    roi = frame.Region(left, top, left + cropW, top + cropH).Clone();
    if (roi.data == nullptr) {
        net.Clear();
        return empty;
    }
    const Image bgr = ToBgr(roi);
    if (bgr.data == nullptr) {
        roi.Clear();
        net.Clear();
        return empty;
    }

    const int32_t n = netSize_;
    const float nf = static_cast<float>(n);
    const float cw = static_cast<float>(cropW);
    const float ch = static_cast<float>(cropH);
    const float s = std::min(nf / cw, nf / ch);
    const auto nw = static_cast<int64_t>(std::max(1.0f, std::round(s * cw)));
    const auto nh = static_cast<int64_t>(std::max(1.0f, std::round(s * ch)));
    // The -0.1 rounds an odd margin down on the top and left.
    const auto padX = static_cast<int32_t>(std::round((nf - static_cast<float>(nw)) * 0.5f - 0.1f));
    const auto padY = static_cast<int32_t>(std::round((nf - static_cast<float>(nh)) * 0.5f - 0.1f));

    const bool sameSize = nw == cropW && nh == cropH;
    const Image resized = sameSize ? Image() : Resize(bgr, static_cast<size_t>(nw), static_cast<size_t>(nh));
    const Image& scaled = sameSize ? bgr : resized;
    net.Recreate(static_cast<size_t>(n), static_cast<size_t>(n), Image::Bgr24);
    if (scaled.data == nullptr || net.data == nullptr) {
        net.Clear();
    } else {
        const auto stride = static_cast<size_t>(net.stride);
        SimdFill(net.data, stride, net.width, net.height, 3, kLetterboxFill);
        const int64_t px = std::clamp<int64_t>(padX, 0, n);
        const int64_t py = std::clamp<int64_t>(padY, 0, n);
        const auto copyW = static_cast<size_t>(std::min<int64_t>(nw, n - px));
        const auto copyH = static_cast<size_t>(std::min<int64_t>(nh, n - py));
        SimdCopy(scaled.data, static_cast<size_t>(scaled.stride), copyW, copyH, 3, net.data + py * net.stride + px * 3,
                 stride);
    }
    return PreparedROI{left, top, left + cropW, top + cropH, s, padX, padY};
}

bool Classifier::Prepare(const Image& frame, const Rect& box, Image& roi, Image& net) const
{
    std::lock_guard lock(mutex_);
    const PreparedROI prepared = PrepareROI(frame, box, roi, net);
    return prepared.right > prepared.left && prepared.bottom > prepared.top && net.data != nullptr;
}

bool Classifier::Detect(const Image& frame, const Rect& box, std::vector<Output>& outputs, Image& roi, Image& net)
{
    std::lock_guard lock(mutex_);
    if (!loaded_ || entry_ == nullptr || !HasSlot(entry_->api, &ClsPluginApiV1::detect) || context_ == nullptr) {
        return false;
    }
    const PreparedROI prepared = PrepareROI(frame, box, roi, net);
    if (net.data == nullptr) {
        return false;
    }
    ClsResult result{};
    const PluginStatus status =
        entry_->api.detect(context_, net.data, static_cast<int32_t>(net.width), static_cast<int32_t>(net.height),
                           static_cast<int32_t>(net.stride), &result);
    if (status != PluginStatus::Ok) {
        spdlog::error("Classifier: detect failed for backend '{}' (status={}{})", entry_->type, Code(status),
                      ErrorSuffix(*entry_, context_));
        return false;
    }
    if (result.items == nullptr || result.count <= 0) {
        return false;
    }
    const int32_t count = std::min(result.count, kMaxDetections);
    std::vector<Output> found;
    found.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const ClsItem& item = result.items[i];
        if (!std::isfinite(item.confidence) || !std::isfinite(item.x0) || !std::isfinite(item.y0) ||
            !std::isfinite(item.x1) || !std::isfinite(item.y1)) {
            continue;
        }
        found.push_back(Output{item.label, item.confidence,
                               Rect(NetCorner(item.x0, netSize_), NetCorner(item.y0, netSize_),
                                    NetCorner(item.x1, netSize_), NetCorner(item.y1, netSize_))});
    }
    MapToOriginal(found, prepared, static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height));
    if (found.empty()) {
        return false;
    }
    outputs = std::move(found);
    return true;
}

void Classifier::MapToOriginal(std::vector<Output>& outputs, const PreparedROI& roi, int32_t width, int32_t height)
{
    if (outputs.empty() || !(roi.scale > 0.0f)) {
        return;
    }
    const auto map = [&roi](int64_t v, int32_t pad, int64_t start, int64_t end, int32_t size) {
        float m = (static_cast<float>(v) - static_cast<float>(pad)) / roi.scale + static_cast<float>(start);
        m = std::max(std::min(m, static_cast<float>(end - 1)), static_cast<float>(start));
        m = std::max(std::min(m, static_cast<float>(size - 1)), 0.0f);
        return static_cast<int64_t>(m);
    };
    for (Output& output : outputs) {
        Rect& b = output.box;
        b.left = map(b.left, roi.padX, roi.left, roi.right, width);
        b.right = map(b.right, roi.padX, roi.left, roi.right, width);
        b.top = map(b.top, roi.padY, roi.top, roi.bottom, height);
        b.bottom = map(b.bottom, roi.padY, roi.top, roi.bottom, height);
    }
}

}  // namespace ov
