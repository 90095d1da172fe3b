// Where an event is filed: the camera's directory under the output root and
// its date folder by the configured layout, with names made safe as single
// path components.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/Config.h"

namespace ov {

// Where one event is filed and the names derived on the way. Lives for one
// meteor.
struct OutputPath {
    std::string eventDir;    // camera root plus date folders; emptied when it cannot be made
    std::string cameraRoot;  // the camera's root directory
    std::string cameraName;  // the camera's directory name before sanitising
    std::string cameraPart;  // SanitizePathComponent(cameraName)
    std::string layout;      // storage layout word, "yyyymmdd" when unset
    std::string subdirFormat;
    std::string storageOutputDir;    // from the camera's storage record, else empty
    std::string storageName;         // from the camera's storage record, else empty
    std::string configSnapshotPath;  // from the camera's storage record, else empty
};

// `text` as one safe file or directory name: control characters, the
// characters " * / : < > ? \ | and bytes that do not start a well-formed,
// complete UTF-8 sequence become "_"; trailing dots and blanks go; nothing
// left gives "camera"; a reserved device name gets a "_" in front.
std::string SanitizePathComponent(std::string_view text);

namespace path_detail {
// True for CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9 in any ASCII case,
// judged on the part before the first dot.
bool IsReservedWindowsName(const std::string& name);
}  // namespace path_detail

// `text` with every occurrence of `search` replaced, scanning on after each
// inserted replacement; an empty `search` changes nothing.
std::string ReplaceAll(std::string text, std::string_view search, std::string_view replacement);

// The event's paths for camera `camid` and an event at `eventTime` (Unix
// seconds), dated in the process's local time zone. Reads the storage maps
// under storage_mtx. Touches no file.
OutputPath MakeOutputPath(const Config& config, int32_t camid, double eventTime);

// The root directory of camera `camid`'s events, as MakeOutputPath gives it.
// Reads the storage maps under storage_mtx. Touches no file.
std::string CameraRootDirectory(const Config& config, int32_t camid);

// Makes `path.eventDir` with its missing parents and copies the camera's
// configuration snapshot into it once per directory. False, with "Fail to
// create dir : {}" logged and `eventDir` emptied, when no directory stands
// at the path afterwards. A failing status query or directory creation
// throws std::filesystem::filesystem_error. Main thread only.
bool PrepareEventDir(OutputPath& path, int32_t camid);

}  // namespace ov
