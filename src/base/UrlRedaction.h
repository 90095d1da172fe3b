#pragma once
// Camera sources may carry a login ("rtsp://user:secret@host/...") or a
// token in their query. Everything that logs, reports or names a file after
// a source passes it through here first. Plug-ins and the host share this
// one URL rule (the library links into both).

#include <string>
#include <string_view>

namespace ov {

// The source with the password of its login replaced by "***" and the value
// of every query parameter named like a password, token, key or secret
// replaced by "***". A password may hold any character ('#', '?', '/', a
// quote, a blank): the login runs to the URL's last '@'. Anything that is
// not a URL comes back unchanged. The form for every log line, of the host
// and of the plug-ins, that names a device or a scanned source.
std::string RedactSourceSecrets(std::string_view source);

// A free text, such as a library's log line, with every URL in it passed
// through RedactSourceSecrets. A URL runs from its scheme to the next blank,
// control character, quote or angle bracket; one with a ':' after its "://"
// runs on past them to the last '@' that a host follows on the same line
// (before any next URL), since its password may hold them.
std::string RedactSecretsInText(std::string_view text);

// The source with its whole login, query and fragment removed
// ("rtsp://user:pw@cam:554/live?token=t" gives "rtsp://cam:554/live"): the
// form for debug file names and debug table columns. Anything that is not a
// URL comes back unchanged.
std::string StripSourceSecrets(std::string_view source);

}  // namespace ov
