#pragma once
// The secrets the station was given (camera passwords, credential query
// values and options, the web token), hidden by value in every log line
// once the configuration and the command line are read. Masking a URL by
// its shape cannot tell where a password ends once other code has cut,
// quoted or re-encoded it; its value can still be found.
//
// Secrets of fewer than kMinMaskedSecretLength characters are not masked
// by value: replacing "ab" or "1" in every line would make the log
// unreadable and tell where the secret stands. Such short secrets are
// masked by shape alone (UrlRedaction.h).

#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::size_t kMinMaskedSecretLength = 4;

// Adds `secrets` to those masked: each as given, percent-decoded,
// percent-encoded (either letter case of the hex digits) and as it shows
// inside a JSON string; forms shorter than kMinMaskedSecretLength are left
// out. Safe to call from any thread; lines being logged meanwhile see
// either the old or the new set.
void RememberSecrets(const std::vector<std::string>& secrets);

// True when `text` holds a secret that RememberSecrets was given. Cheap
// and lock-free: every log line passes here.
bool KnownSecretIn(std::string_view text);

// `text` with every known secret replaced by "***", longest first.
std::string MaskKnownSecrets(std::string_view text);

// Forgets every secret (for tests that start over).
void ForgetKnownSecrets();

}  // namespace ov
