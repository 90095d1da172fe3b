#pragma once
// Camera sources may carry a login ("rtsp://user:secret@host/...") or a
// token in their query. Everything that logs or reports a source passes it
// through here first.

#include <string>
#include <string_view>

namespace ov {

// The source with the password of its login replaced by "***" and the value
// of every query parameter named like a password, token, key or secret
// replaced by "***". Anything that is not a URL comes back unchanged.
std::string RedactSourceSecrets(std::string_view source);

}  // namespace ov
