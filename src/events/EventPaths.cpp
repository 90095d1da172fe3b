// Event directories and path sanitising.
#include "events/EventPaths.h"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace fs = std::filesystem;

namespace ov {

namespace {

// Per camera, the event directory its configuration snapshot was last copied
// into. Main thread only.
std::unordered_map<int32_t, std::string> g_snapshot_dir;

bool IsContinuation(uint8_t b)
{
    return b >= 0x80 && b <= 0xBF;
}

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte of
// 0x80 or more), or 0 when it is not well-formed or not complete.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<uint8_t>(text[i + k]); };
    const uint8_t lead = at(0);
    std::size_t length = 0;
    // The second byte has a narrower range after four of the leads. E0 needs at least A0 and F0 at
    // least 90, since lower values are overlong forms; ED stops at 9F to keep surrogates out, and
    // F4 at 8F to stay within U+10FFFF.
    uint8_t secondLow = 0x80, secondHigh = 0xBF;
    // C0 and C1 could only start overlong ASCII, and leads above F4 would pass U+10FFFF, so they
    // end in the last branch together with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            secondLow = 0xA0;
        else if (lead == 0xED)
            secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            secondLow = 0x90;
        else if (lead == 0xF4)
            secondHigh = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first so that at(1) is not read past the end; the subtraction cannot
    // wrap because the caller keeps i inside the text.
    if (text.size() - i < length || at(1) < secondLow || at(1) > secondHigh)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!IsContinuation(at(k)))
            return 0;
    }
    return length;
}

bool IsForbiddenAscii(uint8_t b)
{
    if (b < 0x20)
        return true;
    switch (b) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// Local calendar date of an event time, truncated to whole seconds.
std::tm LocalDate(double eventTime)
{
    const std::time_t seconds = static_cast<std::time_t>(std::trunc(eventTime));
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

fs::path EventDirectory(const OutputPath& path, const fs::path& root, double eventTime)
{
    // For 5 March 2024 the parts are 2024, 202403 and 20240305. The tree layout gives
    // root/2024/202403/20240305 and "flat" the root itself; an unknown layout word, or "custom"
    // with an empty template, falls through to root/20240305.
    const std::tm local = LocalDate(eventTime);
    const std::string year = fmt::format("{:04d}", local.tm_year + 1900);
    const std::string month = fmt::format("{}{:02d}", year, local.tm_mon + 1);
    const std::string day = fmt::format("{}{:02d}", month, local.tm_mday);
    if (path.layout == "yyyymmdd_tree")
        return root / year / month / day;
    if (path.layout == "flat")
        return root;
    if (path.layout == "custom" && !path.subdirFormat.empty()) {
        // The configuration loader refuses such a template; one set otherwise
        // must not file events (which a delete later removes) outside the
        // camera's folder.
        if (FolderTemplateLeavesRoot(path.subdirFormat)) {
            spdlog::error("Folder template \"{}\" leaves the camera's folder {}; filing the event in {}",
                          path.subdirFormat, root.string(), (root / day).string());
            return root / day;
        }
        // The longest token is replaced first: starting with YYYY would turn YYYYMMDD into
        // 2024MMDD, which the longer searches no longer match. On 5 March 2024 the template
        // YYYY/YYYYMMDD becomes 2024/20240305.
        std::string folder = ReplaceAll(path.subdirFormat, "YYYYMMDD", day);
        folder = ReplaceAll(std::move(folder), "YYYYMM", month);
        return root / ReplaceAll(std::move(folder), "YYYY", year);
    }
    return root / day;
}

}  // namespace

std::string SanitizePathComponent(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const uint8_t b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            out.push_back(IsForbiddenAscii(b) ? '_' : static_cast<char>(b));
            ++i;
        } else if (const std::size_t n = Utf8SequenceLength(text, i); n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // A bad byte costs one underscore and the scan resumes at the very next byte, so a
            // three-byte character cut off after two bytes gives two underscores.
            out.push_back('_');
            ++i;
        }
    }
    // Trimming comes before the two tests below. It reduces "." and ".." to nothing, so neither
    // survives as a path step, and it uncovers a reserved name such as "NUL" followed by a blank.
    while (!out.empty() && (out.back() == '.' || out.back() == ' '))
        out.pop_back();
    if (out.empty())
        return "camera";
    if (path_detail::IsReservedWindowsName(out))
        out.insert(out.begin(), '_');
    return out;
}

namespace path_detail {

bool IsReservedWindowsName(const std::string& name)
{
    // Without a dot, find gives npos and substr takes the whole name; "nul.txt" is judged as NUL.
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    // The size test guards stem[3] and also lets COM10 through, while COM0 fails the digit range.
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace path_detail

std::string ReplaceAll(std::string text, std::string_view search, std::string_view replacement)
{
    if (search.empty())
        return text;
    std::size_t pos = 0;
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Stepping over the inserted text keeps a replacement that contains the search text from
        // being matched again without end.
        pos += replacement.size();
    }
    return text;
}

namespace {

// The camera's names and root from its storage record and the output root.
OutputPath CameraPaths(const Config& config, int32_t camid)
{
    OutputPath path;
    {
        // The strings are copied out under the lock, so the rest of the function works without it.
        std::lock_guard lock(storage_mtx);
        // The maps are read in turn, so a camera found in both takes its values from
        // filedet_storage.
        for (const auto* storage : {&live_storage, &filedet_storage}) {
            if (const auto it = storage->find(camid); it != storage->end()) {
                path.storageOutputDir = it->second.outputDir;
                path.storageName = it->second.cameraLabel;
                path.configSnapshotPath = it->second.configSnapshotPath;
            }
        }
    }
    path.cameraName = path.storageName.empty() ? fmt::format("cam{}", camid) : path.storageName;
    path.cameraPart = SanitizePathComponent(path.cameraName);

    fs::path root;
    if (path.storageOutputDir.empty()) {
        root = fs::path(config.data) / path.cameraPart;
    } else {
        const fs::path dir(path.storageOutputDir);
        // An output directory that starts at a root is used as it stands, and a relative one goes
        // under config.data: "cams/a" with data "/srv/ov" gives "/srv/ov/cams/a".
        root = dir.has_root_directory() ? dir : fs::path(config.data) / dir;
    }
    path.cameraRoot = root.lexically_normal().string();
    return path;
}

}  // namespace

std::string CameraRootDirectory(const Config& config, int32_t camid)
{
    return CameraPaths(config, camid).cameraRoot;
}

OutputPath MakeOutputPath(const Config& config, int32_t camid, double eventTime)
{
    OutputPath path = CameraPaths(config, camid);
    // The layout and template must be set before EventDirectory is called, because it reads both
    // from `path`.
    path.layout = config.storage_layout.empty() ? "yyyymmdd" : config.storage_layout;
    path.subdirFormat = config.storage_subdir_format;
    path.eventDir = EventDirectory(path, path.cameraRoot, eventTime).lexically_normal().string();
    return path;
}

bool PrepareEventDir(OutputPath& path, int32_t camid)
{
    const fs::path dir(path.eventDir);
    // Whatever already stands at the path skips the creation, be it a directory or not; the
    // is_directory test below decides whether it can be used.
    if (!fs::exists(fs::status(dir)))
        fs::create_directories(dir);
    // Anything else standing at the path would make every event file fail.
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        spdlog::error("Fail to create dir : {}", path.eventDir);
        path.eventDir.clear();
        return false;
    }
    if (!path.configSnapshotPath.empty()) {
        const auto it = g_snapshot_dir.find(camid);
        // Only the latest directory per camera is remembered. Events that go from one day to the
        // next and back copy the snapshot again, which is why the copy may overwrite. A copy error
        // stays in `ec` and does not fail the call.
        if (it == g_snapshot_dir.end() || it->second != path.eventDir) {
            fs::copy_file(path.configSnapshotPath, dir / (path.cameraPart + ".config"),
                          fs::copy_options::overwrite_existing, ec);
            g_snapshot_dir[camid] = path.eventDir;
        }
    }
    return true;
}

}  // namespace ov
