#pragma once
// The secrets a configuration and a command line hand the station, for the
// log to mask by value (base/KnownSecrets.h).

#include <string>
#include <string_view>
#include <vector>

#include "config/Config.h"

namespace ov {

// The secrets of a plug-in option text: the value of every key named like a
// credential (base/UrlRedaction.h IsSecretName), at any depth, and those of
// every URL among its texts. Nothing for a text that does not parse.
std::vector<std::string> OptionTextSecrets(std::string_view text);

// The secrets of a configuration: the camera devices' passwords and
// credential query values, those of every plug-in option text, and the
// web token.
std::vector<std::string> ConfigSecrets(const Config& config);

}  // namespace ov
