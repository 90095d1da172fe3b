// Camera URLs without their secrets, for log lines and debug files.
// Header-only and free of dependencies, so that camera plug-ins can use the
// same rule as the host.
#pragma once

#include <string>

namespace ov {

// A camera URL may carry a login ("rtsp://user:secret@host/...") or a
// password in its query: both are cut away. Text without "://" (a device
// path, a file name) comes back unchanged.
inline std::string StripUrlSecrets(const std::string& text)
{
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos)
        return text;
    std::string rest = text.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    const size_t at = rest.rfind('@', slash);
    if (at != std::string::npos)
        rest.erase(0, at + 1);
    return text.substr(0, scheme + 3) + rest;
}

}  // namespace ov
