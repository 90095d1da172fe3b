// Base64 text of a byte buffer as a std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "simd/SimdLib.h"

namespace Simd {

// RFC 4648 Base64 with "=" padding, no line breaks.
inline std::string Base64Encode(const void* data, size_t size)
{
    std::string text(SimdBase64EncodedSize(size), '\0');
    SimdBase64Encode(static_cast<const uint8_t*>(data), size, reinterpret_cast<uint8_t*>(text.data()));
    return text;
}

inline std::string Base64Encode(const std::vector<uint8_t>& bytes)
{
    return Base64Encode(bytes.data(), bytes.size());
}

inline std::string Base64Encode(std::string_view bytes)
{
    return Base64Encode(bytes.data(), bytes.size());
}

}  // namespace Simd
