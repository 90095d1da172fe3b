#include "base/KnownSecrets.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <mutex>

namespace ov {
namespace {

constexpr std::string_view kMask = "***";

// One published set of secret forms, longest first; never changed and
// never freed once published, so that a reader needs no lock.
struct SecretSet {
    std::vector<std::string> forms;
};

std::atomic<const SecretSet*> current{nullptr};

// Every set published, kept for the readers that may still hold one.
std::mutex& PublishMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::unique_ptr<SecretSet>>& Published()
{
    static auto* sets = new std::vector<std::unique_ptr<SecretSet>>;  // lives to the process end
    return *sets;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every byte but the unreserved ones of a URL as "%XX".
std::string PercentEncoded(std::string_view text, const char* digits)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// The text as it stands between the quotes of a JSON string.
std::string JsonEscaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

void AddForms(std::string_view secret, std::vector<std::string>& forms)
{
    const std::string decoded = PercentDecoded(secret);
    for (const std::string& form :
         {std::string(secret), decoded, PercentEncoded(decoded, "0123456789ABCDEF"),
          PercentEncoded(decoded, "0123456789abcdef"), JsonEscaped(secret), JsonEscaped(decoded)}) {
        if (form.size() >= kMinMaskedSecretLength)
            forms.push_back(form);
    }
}

void Publish(std::vector<std::string> forms)
{
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    auto set = std::make_unique<SecretSet>();
    set->forms = std::move(forms);
    current.store(set.get(), std::memory_order_release);
    Published().push_back(std::move(set));
}

bool IsWordChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// A secret that reads as an ordinary word or number: only letters, or only
// digits (a PIN, "camera").
bool IsPlainWord(std::string_view form)
{
    const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    return std::all_of(form.begin(), form.end(), letter) || std::all_of(form.begin(), form.end(), digit);
}

bool EndsWithWord(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    const std::string_view tail = text.substr(text.size() - word.size());
    return std::equal(tail.begin(), tail.end(), word.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// True when `text` shows a secret of the form [at, at + size) as a value,
// as a URL, an option or a header holds it: after '=' or a quote, between
// the ':' or "//" of a login and its '@', or after "Bearer " or "Basic ".
bool StandsAsValue(std::string_view text, size_t at, size_t size)
{
    const char before = at > 0 ? text[at - 1] : '\0';
    const char after = at + size < text.size() ? text[at + size] : '\0';
    if (before == '=' || before == '"' || before == '\'')
        return true;
    if ((before == ':' || before == '/') && after == '@')
        return true;
    return before == ' ' && (EndsWithWord(text.substr(0, at - 1), "Bearer") ||
                             EndsWithWord(text.substr(0, at - 1), "Basic"));
}

// Where the form `form` stands in `text` from `from` on, masked: never
// inside another word or number (a secret repeated right after itself is
// one value), and for a plain word or number only where it stands as a
// value, so that "HTTP error 404" and "timeout=5000000" stay as they are
// with the password "error" or "0000". npos when nowhere.
size_t FindMasked(std::string_view text, std::string_view form, size_t from)
{
    const bool plain = IsPlainWord(form);
    for (size_t at = text.find(form, from); at != std::string_view::npos; at = text.find(form, at + 1)) {
        const bool repeatBefore = at >= form.size() && text.substr(at - form.size(), form.size()) == form;
        const bool repeatAfter = text.substr(at + form.size(), form.size()) == form;
        const bool leftOpen = at == 0 || !IsWordChar(form.front()) || !IsWordChar(text[at - 1]) || repeatBefore;
        const size_t end = at + form.size();
        const bool rightOpen = end == text.size() || !IsWordChar(form.back()) || !IsWordChar(text[end]) || repeatAfter;
        if (!leftOpen || !rightOpen)
            continue;
        if (!plain || StandsAsValue(text, at, form.size()) ||
            (repeatBefore && StandsAsValue(text, at - form.size(), form.size())))
            return at;
    }
    return std::string_view::npos;
}

}  // namespace

void RememberSecrets(const std::vector<std::string>& secrets)
{
    std::lock_guard lock(PublishMutex());
    const SecretSet* now = current.load(std::memory_order_acquire);
    std::vector<std::string> forms = now != nullptr ? now->forms : std::vector<std::string>{};
    const size_t before = forms.size();
    for (const std::string& secret : secrets)
        AddForms(secret, forms);
    if (forms.size() != before)
        Publish(std::move(forms));
}

bool KnownSecretIn(std::string_view text)
{
    const SecretSet* set = current.load(std::memory_order_acquire);
    if (set == nullptr)
        return false;
    return std::any_of(set->forms.begin(), set->forms.end(),
                       [&](const std::string& form) { return FindMasked(text, form, 0) != std::string_view::npos; });
}

std::string MaskKnownSecrets(std::string_view text)
{
    std::string out(text);
    const SecretSet* set = current.load(std::memory_order_acquire);
    if (set == nullptr)
        return out;
    for (const std::string& form : set->forms) {
        // Where each stands is judged on the text before any of them is
        // replaced, so a repeated secret stays one value.
        std::string masked;
        size_t done = 0;
        for (size_t at = FindMasked(out, form, 0); at != std::string::npos; at = FindMasked(out, form, at + form.size())) {
            masked.append(out, done, at - done).append(kMask);
            done = at + form.size();
        }
        out = masked.append(out, done, std::string::npos);
    }
    return out;
}

void ForgetKnownSecrets()
{
    std::lock_guard lock(PublishMutex());
    if (current.load(std::memory_order_acquire) != nullptr)
        Publish({});
}

}  // namespace ov
