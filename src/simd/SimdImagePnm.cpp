// Binary PGM ("P5") and PPM ("P6") images.
#include <algorithm>
#include <string>

#include "simd/SimdImageInternal.h"

namespace Simd::Image {

namespace {

// Reads the header's numbers: whitespace and "#" comments to the end of a
// line separate them.
class HeaderReader {
public:
    HeaderReader(const uint8_t* data, size_t size) : data_(data), size_(size), pos_(2) {}

    // A decimal number of at most 9 digits; false when there is none.
    bool Number(size_t& value)
    {
        SkipSpaceAndComments();
        size_t digits = 0;
        value = 0;
        while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
            if (++digits > 9) {
                return false;
            }
            value = value * 10 + (data_[pos_++] - '0');
        }
        return digits > 0;
    }

    // Exactly one whitespace byte ends the header; the pixels follow.
    bool EndOfHeader()
    {
        if (pos_ >= size_ || !IsSpace(data_[pos_])) {
            return false;
        }
        ++pos_;
        return true;
    }

    size_t Position() const { return pos_; }

private:
    static bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

    void SkipSpaceAndComments()
    {
        while (pos_ < size_) {
            if (IsSpace(data_[pos_])) {
                ++pos_;
            } else if (data_[pos_] == '#') {
                while (pos_ < size_ && data_[pos_] != '\n') {
                    ++pos_;
                }
            } else {
                break;
            }
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_;
};

}  // namespace

namespace {

// What a PGM or PPM header states.
struct PnmHeader {
    bool color = false;
    size_t width = 0, height = 0, maxValue = 0;
    size_t start = 0;  // offset of the first pixel
};

// Reads and checks the header: a size the codecs accept, a sample range,
// and all the pixel bytes present.
bool ParsePnmHeader(const uint8_t* data, size_t size, PnmHeader& h)
{
    h.color = data[1] == '6';
    HeaderReader header(data, size);
    if (!header.Number(h.width) || !header.Number(h.height) || !header.Number(h.maxValue) || !header.EndOfHeader()) {
        return false;
    }
    if (!SizeAccepted(h.width, h.height) || h.maxValue == 0 || h.maxValue > 65535) {
        return false;
    }
    h.start = header.Position();
    const size_t rowBytes = h.width * (h.color ? 3 : 1) * (h.maxValue > 255 ? 2 : 1);
    return size - h.start >= rowBytes * h.height;  // else truncated
}

}  // namespace

bool ReadPnmSize(const uint8_t* data, size_t size, size_t& width, size_t& height)
{
    PnmHeader h;
    if (!ParsePnmHeader(data, size, h)) {
        return false;
    }
    width = h.width;
    height = h.height;
    return true;
}

bool LoadPnm(const uint8_t* data, size_t size, SimdPixelFormatType request, Buffer& out)
{
    PnmHeader h;
    if (!ParsePnmHeader(data, size, h)) {
        return false;
    }
    const size_t width = h.width, height = h.height, maxValue = h.maxValue;
    const size_t channels = h.color ? 3 : 1;
    const size_t sampleBytes = maxValue > 255 ? 2 : 1;
    const size_t rowBytes = width * channels * sampleBytes;
    const SimdPixelFormatType natural = h.color ? SimdPixelFormatRgb24 : SimdPixelFormatGray8;
    const SimdPixelFormatType result = request == SimdPixelFormatNone ? natural : request;
    if (!out.Allocate(width, height, result)) {
        return false;
    }
    const uint8_t* pixels = data + h.start;
    if (sampleBytes == 1 && maxValue == 255) {
        ConvertPixels(pixels, rowBytes, natural, width, height, out.data(), out.stride(), result);
        return true;
    }
    // Other sample ranges are scaled to 0..255, one row at a time.
    std::vector<uint8_t> row(width * channels);
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* s = pixels + y * rowBytes;
        for (size_t i = 0; i < width * channels; ++i) {
            const size_t v = sampleBytes == 2 ? (size_t(s[2 * i]) << 8 | s[2 * i + 1]) : s[i];
            row[i] = static_cast<uint8_t>((std::min(v, maxValue) * 255 + maxValue / 2) / maxValue);
        }
        ConvertPixels(row.data(), row.size(), natural, width, 1, out.data() + y * out.stride(), out.stride(), result);
    }
    return true;
}

bool SavePnm(const uint8_t* src, size_t stride, size_t width, size_t height, SimdPixelFormatType format, bool color,
             std::vector<uint8_t>& out)
{
    const std::string header =
        std::string(color ? "P6" : "P5") + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const SimdPixelFormatType stored = color ? SimdPixelFormatRgb24 : SimdPixelFormatGray8;
    const size_t rowBytes = width * SimdPixelFormatSize(stored);
    out.resize(header.size() + rowBytes * height);
    std::copy(header.begin(), header.end(), out.begin());
    ConvertPixels(src, stride, format, width, height, out.data() + header.size(), rowBytes, stored);
    return true;
}

}  // namespace Simd::Image
