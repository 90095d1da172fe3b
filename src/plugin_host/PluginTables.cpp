#include "plugin_host/PluginTables.h"

#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace ov {
namespace {

// A required slot: its name in messages and whether the table has it.
struct Required {
    const char* name;
    bool present;
};

// The first problem of a table: a header too small, or the first required
// slot (in offset order) that does not exist.
template <class Api>
std::string FirstProblem(const Api& api, std::initializer_list<Required> required)
{
    if (api.struct_size < sizeof(PluginApiHeader))
        return "invalid header struct_size";
    for (const auto& slot : required) {
        if (!slot.present)
            return std::string("missing required function: ") + slot.name;
    }
    return {};
}

// The length of text[0, n) without a trailing UTF-8 sequence that a cut at n
// split in two, so that shortening a valid text keeps it valid (JSON writers
// refuse broken UTF-8). Reads only inside text[0, n).
std::size_t WithoutSplitCharacter(const char* text, std::size_t n)
{
    std::size_t start = n;
    while (start > 0 && n - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start == 0)
        return n;
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start - 1 + length > n ? start - 1 : n;
}

}  // namespace

// A required slot of `api` by member name; the name doubles as the message text.
#define OV_REQUIRED(api, slot)                                          \
    Required                                                            \
    {                                                                   \
#slot, HasSlot(api, &std::remove_cvref_t <decltype(api)>::slot) \
    }

std::string ValidateApiV1(const CamPluginApiV1& api)
{
    auto problem = FirstProblem(api, {OV_REQUIRED(api, set_log), OV_REQUIRED(api, create), OV_REQUIRED(api, destroy),
                                      OV_REQUIRED(api, get_last_error), OV_REQUIRED(api, open), OV_REQUIRED(api, close),
                                      OV_REQUIRED(api, start), OV_REQUIRED(api, stop)});
    if (!problem.empty())
        return problem;
    // Texts from the list_* slots can only be given back through free_string.
    const bool lists = HasSlot(api, &CamPluginApiV1::list_devices) || HasSlot(api, &CamPluginApiV1::list_formats) ||
                       HasSlot(api, &CamPluginApiV1::list_controls);
    if (lists && !HasSlot(api, &CamPluginApiV1::free_string))
        return "missing required function: free_string (required by list_*)";
    return {};
}

std::string ValidateApiV1(const ClsPluginApiV1& api)
{
    return FirstProblem(api,
                        {OV_REQUIRED(api, set_log), OV_REQUIRED(api, create), OV_REQUIRED(api, destroy),
                         OV_REQUIRED(api, get_last_error), OV_REQUIRED(api, load_model), OV_REQUIRED(api, detect)});
}

std::string ValidateApiV1(const DetPluginApiV1& api)
{
    return FirstProblem(api,
                        {OV_REQUIRED(api, set_log), OV_REQUIRED(api, create), OV_REQUIRED(api, destroy),
                         OV_REQUIRED(api, get_last_error), OV_REQUIRED(api, configure), OV_REQUIRED(api, set_option),
                         OV_REQUIRED(api, next_frame), OV_REQUIRED(api, finish), OV_REQUIRED(api, clear)});
}

std::string ValidateApiV1(const VexpPluginApiV1& api)
{
    return FirstProblem(api,
                        {OV_REQUIRED(api, set_log), OV_REQUIRED(api, create), OV_REQUIRED(api, destroy),
                         OV_REQUIRED(api, get_last_error), OV_REQUIRED(api, configure), OV_REQUIRED(api, begin_event),
                         OV_REQUIRED(api, write_frame), OV_REQUIRED(api, end_event), OV_REQUIRED(api, abort_event)});
}

std::string ValidateApiV1(const VReaderPluginApiV1& api)
{
    return FirstProblem(
        api, {OV_REQUIRED(api, set_log), OV_REQUIRED(api, create), OV_REQUIRED(api, destroy),
              OV_REQUIRED(api, get_last_error), OV_REQUIRED(api, open), OV_REQUIRED(api, close),
              OV_REQUIRED(api, read_frame), OV_REQUIRED(api, width), OV_REQUIRED(api, height), OV_REQUIRED(api, fps)});
}

std::string ValidateApiV1(const SfsolvePluginApiV1& api)
{
    return FirstProblem(api, {OV_REQUIRED(api, set_log), OV_REQUIRED(api, create), OV_REQUIRED(api, destroy),
                              OV_REQUIRED(api, get_last_error), OV_REQUIRED(api, configure),
                              OV_REQUIRED(api, solve_pointing), OV_REQUIRED(api, solve_distortion),
                              OV_REQUIRED(api, compute_residuals), OV_REQUIRED(api, solve_photometry)});
}

#undef OV_REQUIRED

bool SupportsFixedScalePointing(const SfsolvePluginApiV1& api)
{
    return api.api_minor >= 2 && HasSlot(api, &SfsolvePluginApiV1::solve_pointing_fixed_scale);
}

std::string CopyPluginText(const char* text, std::size_t limit)
{
    if (text == nullptr)
        return {};
    std::size_t length = strnlen(text, limit);
    if (length == limit)
        length = WithoutSplitCharacter(text, length);
    return std::string(text, length);
}

}  // namespace ov
