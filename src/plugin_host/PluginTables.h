#pragma once
// What the host needs to hold a plug-in's function table safely: the slot
// rule, the table checks, and bounded copies of what a plug-in hands back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "plugin_api/plugin_api.h"

namespace ov {

// Interface version the host implements.
inline constexpr std::uint32_t kHostApiMajor = OV_PLUGIN_API_MAJOR;
inline constexpr std::uint32_t kHostApiMinor = OV_PLUGIN_API_MINOR;

// Longest plug-in error text the host keeps; a longer one is cut.
inline constexpr std::size_t kPluginErrorTextLimit = 4096;

// True when the table has the slot: its struct_size covers the slot's
// 8 bytes and the pointer there is not null. Call slots only after this.
template <class Api, class Fn>
bool HasSlot(const Api& api, Fn Api::*slot)
{
    const auto* base = reinterpret_cast<const unsigned char*>(&api);
    const auto* field = reinterpret_cast<const unsigned char*>(&(api.*slot));
    const auto end = static_cast<std::size_t>(field - base) + sizeof(Fn);
    return api.struct_size >= end && api.*slot != nullptr;
}

// Table checks: "" when the table is valid, else its first problem
// ("invalid header struct_size", "missing required function: <slot>", or for
// cameras "missing required function: free_string (required by list_*)").
// Optional slots are never reported.
std::string ValidateApiV1(const CamPluginApiV1& api);
std::string ValidateApiV1(const ClsPluginApiV1& api);
std::string ValidateApiV1(const DetPluginApiV1& api);
std::string ValidateApiV1(const VexpPluginApiV1& api);
std::string ValidateApiV1(const VReaderPluginApiV1& api);
std::string ValidateApiV1(const SfsolvePluginApiV1& api);

// True when a solver offers fixed-scale pointing: api_minor at least 2,
// struct_size at least 96 and the slot set.
bool SupportsFixedScalePointing(const SfsolvePluginApiV1& api);

// Copies a text a plug-in returned (an error text, a result path): null reads
// as "", and at most `limit` bytes are read, so a missing terminator or a
// runaway text cannot take the host with it. A cut never splits a UTF-8
// character.
std::string CopyPluginText(const char* text, std::size_t limit = kPluginErrorTextLimit);

// The cancel flag of a file scan. The host stores it with release order from
// its own thread; the plug-in reads it through PluginCancelRequested().
using PluginCancelFlag = std::atomic<std::int32_t>;
static_assert(PluginCancelFlag::is_always_lock_free && sizeof(PluginCancelFlag) == sizeof(std::int32_t),
              "the cancel flag crosses the interface as a plain 32-bit value");

// The address to pass as `scan_file`'s cancel argument.
inline const volatile std::int32_t* CancelFlagAddress(const PluginCancelFlag& flag)
{
    // A lock-free std::atomic<int32_t> is the bare 32-bit value; the plug-in
    // side reads it with an atomic acquire load.
    return reinterpret_cast<const volatile std::int32_t*>(&flag);
}

}  // namespace ov
