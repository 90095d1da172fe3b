#include "config/Config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <arpa/inet.h>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "base/RuntimePaths.h"
#include "base/StationCfg.h"
#include "plugin_host/PluginOptions.h"
#include "plugin_host/StrictJson.h"
#include "skyfit/SkyFitAstrometry.h"

namespace ov {

std::unordered_map<int32_t, CamStorageCfg> live_storage;
std::unordered_map<int32_t, CamStorageCfg> filedet_storage;
std::mutex storage_mtx;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

// A value the reader cannot take, with the key that holds it ("webport",
// "cameras[2].fps"); the load fails with both.
class KeyError : public std::runtime_error {
public:
    KeyError(std::string key, const std::string& message) : std::runtime_error(message), key_(std::move(key)) {}
    const std::string& Key() const { return key_; }

private:
    std::string key_;
};

// The JSON library's own conversions give the error texts the load failure
// reports ("type must be number, but is string", ...); ours add the
// refusal of numbers that do not fit the member, which the library would
// turn into undefined behaviour, and of fractions.

// A JSON number as a whole number, clamped to 64 bits (anything clamped here
// is out of every member's range anyway). A fraction fails the load: 8080.7
// for a port or 1.9 for a camera id is a mistake, and cutting it off would
// hide it.
int64_t WholeNumber(const json& value, const std::string& key)
{
    if (value.is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    if (value.is_number_integer())
        return value.get<int64_t>();
    const double v = value.get<double>();
    if (v != std::trunc(v))
        throw KeyError(key, fmt::format("{} is not a whole number", value.dump()));
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    if (v >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (v < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// The value when it is a JSON number. Anything else fails with the JSON
// library's type error ("type must be number, but is boolean"), a flag
// included: "fps": true would otherwise run the camera at one frame a
// second, while a double such as "exposureMs" refuses true.
const json& NumberValue(const json& value)
{
    if (!value.is_number())
        static_cast<void>(value.get<double>());  // throws the library's type error
    return value;
}

// The failure of a value outside [low, high]. Single-precision bounds are
// written as doubles, as the value itself is.
template <typename T>
KeyError OutsideRange(const json& value, const std::string& key, T low, T high)
{
    if constexpr (std::is_floating_point_v<T>)
        return KeyError(key, fmt::format("{} is outside the range {} to {}", value.dump(), static_cast<double>(low),
                                         static_cast<double>(high)));
    else
        return KeyError(key, fmt::format("{} is outside the range {} to {}", value.dump(), low, high));
}

// A number as a `T` in [low, high]; anything outside fails the load naming
// the key and the range, a number too large for the member as well: no
// value is cut down to fit ("width": 2^53 is a mistake, not the largest
// width).
template <typename T>
T NumberWithin(const json& value, const std::string& key, T low, T high)
{
    if constexpr (std::is_integral_v<T>) {
        const int64_t v = WholeNumber(NumberValue(value), key);
        if (v < static_cast<int64_t>(low) || v > static_cast<int64_t>(high))
            throw OutsideRange(value, key, low, high);
        return static_cast<T>(v);
    } else {
        const double v = NumberValue(value).get<double>();
        if (!(v >= static_cast<double>(low) && v <= static_cast<double>(high)))
            throw OutsideRange(value, key, low, high);
        return static_cast<T>(v);
    }
}

template <typename T>
T NumberOfType(const json& value, const std::string& key)
{
    return NumberWithin(value, key, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max());
}

// "a number", "an array", ...: the kind of a JSON value in messages.
std::string KindOf(const json& value)
{
    const std::string name = value.type_name();
    return (name == "array" || name == "object" ? "an " : "a ") + name;
}

// A key that one object of the file gives twice: the parser keeps the last
// value, which may not be the one meant. `where` names an option text.
void WarnRepeatedKey(const std::string& file, const std::string& path, const std::string& where = {})
{
    spdlog::warn("Config file '{}': key '{}' is given more than once{}; the last value is used", file, path, where);
}

// The keys of one JSON object, read by the rule "present: convert and assign;
// absent: leave the member as it is". A value that is not an object has no
// keys. `path` names the object in messages ("", "station.", "cameras[2].").
// Every key looked up is remembered, so that the keys nobody asked for can be
// reported as unknown once the object is read.
class KeyReader {
public:
    KeyReader(const json& object, std::string path, const std::string& file)
        : object_(object), path_(std::move(path)), file_(file)
    {
    }

    const json* Find(const char* key) const
    {
        if (!object_.is_object())
            return nullptr;
        asked_.insert(key);
        const auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }
    std::string Path(const char* key) const { return path_ + key; }
    // The reader of the object under `key` (already found).
    KeyReader Child(const json& object, const char* key) const { return KeyReader(object, Path(key) + ".", file_); }

    void Read(const char* key, std::string& member) const
    {
        Convert(key, [&](const json& v) { member = v.get<std::string>(); });
    }
    void Read(const char* key, bool& member) const
    {
        Convert(key, [&](const json& v) { member = v.get<bool>(); });
    }
    void Read(const char* key, int32_t& member) const
    {
        Convert(key, [&](const json& v) { member = NumberOfType<int32_t>(v, Path(key)); });
    }
    void Read(const char* key, uint32_t& member) const
    {
        // A negative count taken modulo 2^32 would mean one near 4294967295:
        // "skip": -1 would never detect.
        Convert(key, [&](const json& v) { member = NumberOfType<uint32_t>(v, Path(key)); });
    }
    void Read(const char* key, float& member) const
    {
        Convert(key, [&](const json& v) { member = NumberOfType<float>(v, Path(key)); });
    }
    void Read(const char* key, double& member) const
    {
        Convert(key, [&](const json& v) { member = v.get<double>(); });
    }
    void Read(const char* key, std::vector<double>& member) const
    {
        Convert(key, [&](const json& v) { member = v.get<std::vector<double>>(); });
    }

    // A number that means nothing outside [low, high]: any other value fails
    // the load, naming the key and the range.
    template <typename T>
    void ReadWithin(const char* key, T& member, T low, T high) const
    {
        Convert(key, [&](const json& v) { member = NumberWithin(v, Path(key), low, high); });
    }

    // A text whose empty value means its default, `fallback`, as when the key
    // is left out; `what` tells what it is, for the warning that names the key.
    void ReadNonEmpty(const char* key, std::string& member, const char* fallback, const char* what) const
    {
        const bool given = Find(key) != nullptr;
        Read(key, member);
        if (given && member.empty()) {
            member = fallback;
            spdlog::warn("Config file '{}': key '{}' is empty; {} \"{}\"", file_, Path(key), what, fallback);
        }
    }

    // The object under `key`, or null. A value of another kind is ignored, as
    // an absent key is, with one warning naming the key.
    const json* FindObject(const char* key) const
    {
        const json* value = Find(key);
        if (value == nullptr || value->is_object())
            return value;
        spdlog::warn("Config file '{}': key '{}' is {}, not an object; ignored", file_, Path(key), KindOf(*value));
        return nullptr;
    }

    // A plug-in option text: a string holding one JSON object, kept in its
    // compact form; an empty text means no options. Anything else fails the
    // load: the plug-in would otherwise run without the options asked for.
    void ReadOptions(const char* key, std::string& member) const
    {
        std::string text = member;
        Read(key, text);
        std::string error;
        std::vector<std::string> repeated;
        if (!NormalizePluginOptionsJson(text, member, error, &repeated)) {
            // The text is not quoted: it may hold a password or a token, and
            // one that does not parse cannot tell where they end. The
            // parser's message gives the line and column.
            throw KeyError(Path(key), fmt::format("the text is not a JSON object of options: {}", error));
        }
        for (const std::string& inner : repeated)
            WarnRepeatedKey(file_, inner, " in " + Path(key));
    }

    // A number that means nothing unless it is above `low`.
    template <typename T>
    void ReadAbove(const char* key, T& member, T low) const
    {
        T value = member;
        Read(key, value);
        if (!(value > low))
            throw KeyError(Path(key), fmt::format("{} is outside the range: above {}", Find(key)->dump(), low));
        member = value;
    }

    // A frame rate in whole frames a second, as the capture settings and the
    // detector's buffer count them: a fractional rate such as NTSC's 29.97
    // is taken as the nearest whole rate, with one warning. A rate below one
    // (0 in older configurations) asks the camera for none and leaves the
    // detector its own count; it is kept, with one warning saying so.
    void ReadFrameRate(const char* key, int32_t& member) const
    {
        Convert(key, [&](const json& v) {
            const double rate = NumberValue(v).get<double>();
            const double whole = std::round(rate);
            constexpr int32_t kLow = std::numeric_limits<int32_t>::min();
            constexpr int32_t kHigh = std::numeric_limits<int32_t>::max();
            if (!(whole >= kLow && whole <= kHigh))
                throw OutsideRange(v, Path(key), kLow, kHigh);
            member = static_cast<int32_t>(whole);
            if (member < 1)
                spdlog::warn("Config key '{}': {} is below one frame a second; the camera keeps its own rate and "
                             "the detector counts 30 frames a second (25 in a file scan)",
                             Path(key), v.dump());
            else if (whole != rate)
                spdlog::warn("Config key '{}': {} is not a whole number of frames a second; using {}", Path(key),
                             v.dump(), member);
        });
    }

    // One warning for each key of the object that was never looked up: a
    // misspelt or unsupported key would otherwise be dropped without a word.
    void WarnUnknownKeys() const
    {
        if (!object_.is_object())
            return;
        const std::string place =
            path_.empty() ? "at the top level" : "in " + path_.substr(0, path_.size() - 1);
        for (const auto& item : object_.items()) {
            if (asked_.count(item.key()) == 0)
                spdlog::warn("Config file '{}': unknown key '{}' {}; ignored", file_, item.key(), place);
        }
    }

private:
    // Runs `assign` on the key's value when it is present; a type error of
    // the JSON library is reported with the key's name.
    template <typename Assign>
    void Convert(const char* key, Assign assign) const
    {
        const json* value = Find(key);
        if (value == nullptr)
            return;
        try {
            assign(*value);
        } catch (const json::exception& e) {
            throw KeyError(Path(key), e.what());
        }
    }

    const json& object_;
    std::string path_;
    const std::string& file_;
    mutable std::set<std::string, std::less<>> asked_;
};

// The calibration summary's pointing: the seed of a file's "pointing" object
// and the whole pointing of a calibration derived from the summary.
PlatePointingModel PointingFromSummary(const CamCfg& cam)
{
    PlatePointingModel pointing;
    pointing.ra0_rad = cam.calibCenterRa;
    pointing.dec0_rad = cam.calibCenterDec;
    pointing.roll_rad = cam.calibRollDeg * kPi / 180.0;
    pointing.scale_x = cam.calibScaleX;
    pointing.scale_y = cam.calibScaleY;
    return pointing;
}

void ReadPointing(const KeyReader& r, PlatePointingModel& p)
{
    r.Read("ra0_rad", p.ra0_rad);
    r.Read("dec0_rad", p.dec0_rad);
    r.Read("roll_rad", p.roll_rad);
    r.Read("scale_x", p.scale_x);
    r.Read("scale_y", p.scale_y);
    r.Read("ref_time_unix", p.ref_time_unix);
    r.Read("pos_angle_ref_rad", p.pos_angle_ref_rad);
    r.Read("rotation_from_horiz_rad", p.rotation_from_horiz_rad);
    r.Read("az_center_rad", p.az_center_rad);
    r.Read("alt_center_rad", p.alt_center_rad);
    r.Read("hour_angle_ref_rad", p.hour_angle_ref_rad);
    r.Read("f_scale_px_per_deg", p.f_scale_px_per_deg);
}

void ReadDistortion(const KeyReader& r, DistortionModel& d)
{
    r.Read("type", d.type);
    r.Read("equal_aspect", d.equal_aspect);
    r.Read("force_distortion_centre", d.force_distortion_centre);
    r.Read("asymmetry_corr", d.asymmetry_corr);
    r.Read("params", d.params);
    r.Read("params_fwd_x", d.params_fwd_x);
    r.Read("params_fwd_y", d.params_fwd_y);
    r.Read("params_rev_x", d.params_rev_x);
    r.Read("params_rev_y", d.params_rev_y);
}

void ReadSolution(const KeyReader& r, CamCfg& cam)
{
    PlateCalibSolution& s = cam.calibration.solution;
    if (const json* pointing = r.FindObject("pointing")) {
        s.pointing = PointingFromSummary(cam);
        const KeyReader p = r.Child(*pointing, "pointing");
        ReadPointing(p, s.pointing);
        p.WarnUnknownKeys();
        NormalizePointingModel(s.pointing, nullptr, 0.0, 0.0, nullptr);
    }
    if (const json* distortion = r.FindObject("distortion")) {
        const KeyReader d = r.Child(*distortion, "distortion");
        ReadDistortion(d, s.distortion);
        d.WarnUnknownKeys();
        NormalizeDistortionModel(s.distortion, 0.0, 0.0);
    }
    s.rms_px = cam.calibRmsPx;
    r.Read("rms_px", s.rms_px);
    r.Read("rms_arcsec", s.rms_arcsec);
    r.Read("inliers", s.inliers);
    r.Read("total", s.total);
    s.converged = true;
    r.Read("converged", s.converged);
    r.Read("mag_lev", s.mag_lev);
    r.Read("vignetting_coeff", s.vignetting_coeff);
    r.Read("mag_lev_stddev", s.mag_lev_stddev);
    r.Read("gamma_est", s.gamma_est);
    r.Read("color_term", s.color_term);
    r.Read("photom_valid", s.photom_valid);
}

// The "calibration" object, or the calibration derived from the flat summary
// when the file gives no solution.
void ReadCalibration(const KeyReader& r, CamCfg& cam)
{
    CamCalibrationCfg& calib = cam.calibration;
    if (const json* object = r.FindObject("calibration")) {
        const KeyReader c = r.Child(*object, "calibration");
        c.Read("version", calib.version);
        calib.enabled = cam.calibEnabled;
        c.Read("enabled", calib.enabled);
        const json* solution = c.FindObject("solution");
        calib.hasSolution = solution != nullptr;
        if (calib.hasSolution) {
            const KeyReader s = c.Child(*solution, "solution");
            ReadSolution(s, cam);
            s.WarnUnknownKeys();
        }
        c.WarnUnknownKeys();
    }
    if (!calib.hasSolution) {
        calib.solution.pointing = PointingFromSummary(cam);
        NormalizePointingModel(calib.solution.pointing, nullptr, 0.0, 0.0, nullptr);
        calib.solution.rms_px = cam.calibRmsPx;
        calib.solution.converged = cam.calibEnabled;
        calib.enabled = cam.calibEnabled;
        calib.hasSolution = cam.calibEnabled;
    }
}

// Camera ids are unique after loading: an earlier camera keeps its id and a
// later negative or repeated one takes the next free id. A repeated id is
// warned about, naming both entries: events and rows of the later camera
// are filed under the new id.
class CameraIds {
public:
    explicit CameraIds(const std::string& file) : file_(file) {}

    // The id of the entry `place` ("cameras[2]"), which gave `id`.
    int32_t MakeUnique(int32_t id, const std::string& place)
    {
        const auto holder = owners_.find(id);
        if (id >= 0 && holder == owners_.end()) {
            next_ = std::max<int64_t>(next_, int64_t{id} + 1);
        } else {
            const int32_t given = id;
            while (next_ <= kMaxId && owners_.count(static_cast<int32_t>(next_)) != 0)
                ++next_;
            id = next_ <= kMaxId ? static_cast<int32_t>(next_++) : LowestFreeId();
            if (holder != owners_.end())
                spdlog::warn("Config file '{}': {} gives the id {}, which {} already holds; {} gets the id {}", file_,
                             place, given, holder->second, place, id);
        }
        owners_.emplace(id, place);
        return id;
    }

private:
    static constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();

    // Only reached when the counter has run past the largest id.
    int32_t LowestFreeId() const
    {
        int32_t id = 0;
        while (owners_.count(id) != 0)
            ++id;
        return id;
    }

    const std::string& file_;
    std::map<int32_t, std::string> owners_;  // id -> the entry that holds it
    int64_t next_ = 0;  // 64 bits: an id of INT32_MAX must not overflow it
};

void ReadRecalibrationSettings(const KeyReader& r, EventRecalibrationConfig& s)
{
    r.Read("autoRecalibrationEnabled", s.enabled);
    r.Read("autoRecalibrationMinStars", s.min_stars);
    r.Read("autoRecalibrationMinInliers", s.min_inliers);
    r.Read("autoRecalibrationMinInlierRatio", s.min_inlier_ratio);
    r.Read("autoRecalibrationMinGridCells", s.min_grid_cells);
    r.Read("autoRecalibrationInitialRadiusPx", s.initial_radius_px);
    r.Read("autoRecalibrationFinalRadiusPx", s.final_radius_px);
    r.Read("autoRecalibrationMinImprovement", s.min_improvement);
    r.Read("autoRecalibrationMaxCenterShiftPx", s.max_center_shift_px);
    r.Read("autoRecalibrationMaxEdgeShiftPx", s.max_edge_shift_px);
    r.Read("autoRecalibrationMaxMaskedFraction", s.max_masked_fraction);
    r.Read("autoRecalibrationMinCandidates", s.min_candidates);
    r.Read("autoRecalibrationMinSpanMinutes", s.min_span_minutes);
    r.Read("autoRecalibrationClusterRadiusPx", s.cluster_radius_px);
    r.Read("autoRecalibrationClusterMajority", s.cluster_majority);
    r.Read("autoRecalibrationQueueCapacity", s.queue_capacity);
}

// The camera keys before the calibration, the id aside.
void ReadCameraSource(const KeyReader& r, CamCfg& cam)
{
    r.Read("singleThd", cam.singleThd);
    r.Read("type", cam.type);
    r.Read("name", cam.name);
    r.Read("device", cam.device);
    r.Read("format", cam.format);
    r.Read("exposureAuto", cam.exposureAuto);
    r.ReadWithin("exposureMs", cam.exposureMs, 0.0, std::numeric_limits<double>::max());
    r.Read("gainAuto", cam.gainAuto);
    r.Read("gain", cam.gain);
    r.Read("detector_type", cam.detector_type);
    r.Read("mask", cam.mask);
    r.Read("dark", cam.dark);
    r.Read("flat", cam.flat);
    r.ReadOptions("camera_plugin_options", cam.camera_plugin_options);
    r.ReadOptions("detector_options", cam.detector_options);
    r.ReadOptions("video_exporter_options", cam.video_exporter_options);
    r.Read("builtinDebug", cam.builtinDebug);
    r.Read("builtinDebugDir", cam.builtinDebugDir);
    r.Read("calibEnabled", cam.calibEnabled);
    r.Read("activeCalibrationId", cam.activeCalibrationId);
    r.Read("calibModel", cam.calibModel);
    r.Read("calibRmsPx", cam.calibRmsPx);
    r.Read("calibCenterRa", cam.calibCenterRa);
    r.Read("calibCenterDec", cam.calibCenterDec);
    r.Read("calibRollDeg", cam.calibRollDeg);
    r.Read("calibScaleX", cam.calibScaleX);
    r.Read("calibScaleY", cam.calibScaleY);
    // Degrees of a full turn at most; 0 stands for not known.
    r.ReadWithin("fovHorizDeg", cam.fovHorizDeg, 0.0, 360.0);
    r.ReadWithin("fovVertDeg", cam.fovVertDeg, 0.0, 360.0);
    r.Read("azimuthDeg", cam.azimuthDeg);
    r.Read("elevationDeg", cam.elevationDeg);
}

// The camera keys after the calibration and the id: capture and detection.
void ReadCameraDetection(const KeyReader& r, CamCfg& cam)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // 0: the camera's own size.
    r.ReadWithin("width", cam.width, 0, kMax);
    r.ReadWithin("height", cam.height, 0, kMax);
    r.ReadFrameRate("fps", cam.fps);
    r.ReadWithin("denoise", cam.denoise, kMinDenoise, kMaxDenoise);
    r.Read("speedLimit", cam.speedLimit);
    r.Read("minLength", cam.minLength);
    // A meteor lasts some time: no track is ever shorter than 0 s.
    r.ReadAbove("timeLimit", cam.timeLimit, 0.0f);
    r.Read("linkAngleThresh", cam.linkAngleThresh);
    // 1 or less: no shrinking. Beyond 16 a frame keeps too few pixels to
    // show a meteor (1e9 would leave one pixel of any frame).
    r.ReadWithin("downscale", cam.downscale, 0.0f, kMaxDownscale);
    r.Read("timeDelay", cam.timeDelay);
    r.Read("maxDetectSize", cam.maxDetSize);
    r.Read("skip", cam.skip);
    // A gray level: the detector compares it with 8-bit pixel differences.
    r.ReadWithin("brightThreshold", cam.brightThreshold, 0, 255);
    // 0 or below keeps every region.
    r.Read("regionWidthThresh", cam.regionWidthThresh);
    r.Read("objectsLimit", cam.objectsLimit);
    r.Read("motionChainLimit", cam.motionChainLimit);
    r.Read("motionChainHeadingTol", cam.motionChainHeadingTol);
    r.Read("bufferTime", cam.bufferTime);
    r.Read("color", cam.color);
    r.Read("strictConnectivity", cam.strictConnectivity);
    r.Read("minAspectRatio", cam.minAspectRatio);
    // Below 2: each frame on its own, nothing accumulated.
    r.Read("accumFrames", cam.accumFrames);
    // 0 or below: the global threshold alone.
    r.Read("adaptiveThreshK", cam.adaptiveThreshK);
    r.Read("allowTooShortRescue", cam.allowTooShortRescue);
    r.Read("maxDeviationRatio", cam.maxDeviationRatio);
    r.Read("monotonicMaxBacktrack", cam.monotonicMaxBacktrack);
    r.Read("speedCVMax", cam.speedCVMax);
    r.Read("persistenceAngleTol", cam.persistenceAngleTol);
    r.Read("hitAccumIncrement", cam.hitAccumIncrement);
    r.Read("hitAccumDecay", cam.hitAccumDecay);
    r.Read("hitAccumDecayInterval", cam.hitAccumDecayInterval);
    r.Read("hitSuppressThreshold", cam.hitSuppressThreshold);
    r.Read("accumBeforeBinarize", cam.accumBeforeBinarize);
    r.Read("bboxDominance", cam.bboxDominance);
    r.Read("bboxMinRatio", cam.bboxMinRatio);
    r.Read("video_exporter_type", cam.video_exporter_type);
    r.Read("daytimeDetect", cam.daytimeDetect);
}

// One element of "cameras"; `place` names it ("cameras[2]").
CamCfg ReadCamera(const json& element, const std::string& place, const std::string& file, CameraIds& ids)
{
    if (!element.is_object())
        throw KeyError(place, fmt::format("{} must be a camera object, not {}", place, KindOf(element)));
    CamCfg cam;
    const KeyReader r(element, place + ".", file);
    // -1 (or no id) asks for the next free id; lower ids mean nothing.
    r.ReadWithin("id", cam.id, -1, std::numeric_limits<int32_t>::max());
    ReadCameraSource(r, cam);
    ReadCalibration(r, cam);
    cam.id = ids.MakeUnique(cam.id, place);
    ReadCameraDetection(r, cam);

    ReadRecalibrationSettings(r, cam.autoRecalibration);
    cam.autoRecalibration = NormalizeEventRecalibrationConfig(cam.autoRecalibration);
    r.WarnUnknownKeys();
    return cam;
}

// Elements of the "cameras" value in visiting order: a list in order, null
// none. An object whose members are all camera objects (an older form) is
// visited by ascending key, its keys otherwise ignored. Anything else, such
// as one camera's object written without the list around it, fails the load.
std::vector<const json*> CameraElements(const json& cameras)
{
    const bool keyedCameras = cameras.is_object() &&
                              std::all_of(cameras.begin(), cameras.end(), [](const json& c) { return c.is_object(); });
    if (!cameras.is_array() && !cameras.is_null() && !keyedCameras)
        throw KeyError("cameras", fmt::format("cameras must be a list of camera objects ([{{...}}, ...]), not {}",
                                              KindOf(cameras)));
    if (cameras.size() > kMaxCameras)
        throw KeyError("cameras", fmt::format("{} cameras are more than the {} a station may have", cameras.size(),
                                              kMaxCameras));
    std::vector<const json*> elements;
    for (const auto& element : cameras)
        elements.push_back(&element);
    return elements;
}

// True for what the web server can listen on: an IPv4 or IPv6 address as
// written without brackets or port, or a host name of letters, digits, '-'
// and '.' (that is not a malformed IPv4 address).
bool IsListenAddress(const std::string& address)
{
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v6) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return true;
    if (address.empty() || address.size() > 253 || address.front() == '.' || address.back() == '.' ||
        address.find("..") != std::string::npos)
        return false;
    const bool nameChars = std::all_of(address.begin(), address.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.';
    });
    const bool dottedNumbers = std::all_of(address.begin(), address.end(), [](unsigned char c) {
        return std::isdigit(c) || c == '.';
    });
    return nameChars && !dottedNumbers;
}

// No list of cameras at all ("cameras": null or {}) is read as no camera, as
// an empty list is; it is said, since a camera mode without cameras records
// nothing.
void WarnOfNoCameraList(const json& cameras, const std::string& file)
{
    if (cameras.is_null() || (cameras.is_object() && cameras.empty()))
        spdlog::warn("Config file '{}': key 'cameras' is {}, not a list of camera objects; no camera is read", file,
                     cameras.is_null() ? "a null" : "an empty object");
}

// The date-folder layout and its template: a known layout word, and a
// template that stays below the camera's folder (a web delete removes what
// an event's folder holds).
void CheckStorageLayout(const KeyReader& r, const Config& cfg)
{
    // The root keys win over those of "storage": name the one that was read.
    const std::string layoutKey = r.Find("storage_layout") != nullptr ? "storage_layout" : "storage.layout";
    if (std::find(std::begin(kStorageLayouts), std::end(kStorageLayouts), cfg.storage_layout) ==
        std::end(kStorageLayouts))
        throw KeyError(layoutKey, fmt::format("\"{}\" is not a storage layout; use \"{}\"", cfg.storage_layout,
                                              fmt::join(kStorageLayouts, "\", \"")));
    const std::string formatKey =
        r.Find("storage_subdir_format") != nullptr ? "storage_subdir_format" : "storage.subdir_format";
    if (cfg.storage_layout == "custom" && cfg.storage_subdir_format.empty())
        throw KeyError(formatKey, "the custom layout needs a folder template, such as \"YYYY/YYYYMM/YYYYMMDD\"");
    if (FolderTemplateLeavesRoot(cfg.storage_subdir_format))
        throw KeyError(formatKey, fmt::format("\"{}\" leaves the camera's folder; the template must name folders "
                                              "below it (no leading /, no ..)",
                                              cfg.storage_subdir_format));
}

void ReadRoot(const json& root, const std::string& file, Config& cfg)
{
    const KeyReader r(root, "", file);
    // An empty output root would file events in the working folder under
    // paths that name no file from another one; it means the default.
    r.ReadNonEmpty("data", cfg.data, kDefaultOutputRoot, "the output root is");
    r.Read("db", cfg.db);
    // SQLite would keep the rows of an empty path in a temporary database
    // deleted at exit: it means the default instead.
    if (cfg.db.empty()) {
        cfg.db = "ov.db";
        spdlog::warn("Config file '{}': key 'db' is empty; the database is \"ov.db\" beside the configuration file",
                     file);
    }
    r.Read("webroot", cfg.webroot);
    r.Read("filedet_mask", cfg.filedet_mask);
    r.Read("plugin_dir", cfg.plugin_dir);
    // An empty address would listen on the loopback of IPv6 alone.
    r.ReadNonEmpty("webaddr", cfg.webaddr, kDefaultListenAddress, "the web interface listens on");
    if (!IsListenAddress(cfg.webaddr))
        throw KeyError("webaddr", fmt::format("\"{}\" is no address to listen on: an IPv4 or IPv6 address without "
                                              "brackets or port, or a host name (the port is \"webport\")",
                                              cfg.webaddr));
    // 0 lets the system choose a free port.
    r.ReadWithin("webport", cfg.webport, 0, 65535);
    r.Read("webtoken", cfg.webtoken);
    r.Read("skyfit_solver_type", cfg.skyfit_solver_type);
    r.Read("classifier_type", cfg.classifier_type);
    r.ReadOptions("classifier_options", cfg.classifier_options);
    r.Read("video_reader_type", cfg.video_reader_type);
    r.ReadOptions("video_reader_options", cfg.video_reader_options);
    r.ReadOptions("skyfit_solver_options", cfg.skyfit_solver_options);

    if (const json* storage = r.FindObject("storage")) {
        const KeyReader s = r.Child(*storage, "storage");
        s.ReadNonEmpty("output_root", cfg.data, kDefaultOutputRoot, "the output root is");
        s.Read("layout", cfg.storage_layout);
        s.Read("subdir_format", cfg.storage_subdir_format);
        s.WarnUnknownKeys();
    }
    r.Read("storage_layout", cfg.storage_layout);
    r.Read("storage_subdir_format", cfg.storage_subdir_format);
    CheckStorageLayout(r, cfg);
    r.Read("confidence", cfg.detConf);
    r.Read("shower_max_radiant_sep_deg", cfg.showerMaxRadiantSepDeg);
    r.Read("overlay_watermark", cfg.overlayWatermark);
    r.Read("shower_score_height_weight", cfg.showerScoreHeightWeight);

    if (const json* monitor = r.FindObject("memory_monitor")) {
        const KeyReader m = r.Child(*monitor, "memory_monitor");
        MemoryMonitorCfg& mm = cfg.memory_monitor;
        m.Read("enabled", mm.enabled);
        // Times cannot be negative; a threshold of -1 is switched off (0
        // reports at every sample).
        constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
        m.ReadWithin("interval_ms", mm.interval_ms, 0, kMax);
        m.ReadWithin("rss_warn_mb", mm.rss_warn_mb, -1, kMax);
        m.ReadWithin("rss_critical_mb", mm.rss_critical_mb, -1, kMax);
        m.ReadWithin("swap_warn_mb", mm.swap_warn_mb, -1, kMax);
        m.ReadWithin("growth_warn_mb", mm.growth_warn_mb, -1, kMax);
        mm.rss_warn_given = m.Find("rss_warn_mb") != nullptr;
        mm.rss_critical_given = m.Find("rss_critical_mb") != nullptr;
        m.ReadWithin("growth_window_sec", mm.growth_window_sec, 0, kMax);
        m.ReadWithin("log_cooldown_sec", mm.log_cooldown_sec, 0, kMax);
        m.WarnUnknownKeys();
    }
    if (const json* station = r.Find("station"); station && !station->is_object()) {
        // Read as no station, which camera mode warns of; name the key too.
        spdlog::warn("Config file '{}': key 'station' is {}, not an object; its site keys are not read", file,
                     KindOf(*station));
    } else if (station) {
        cfg.stationGiven = true;
        const KeyReader s = r.Child(*station, "station");
        if (const json* id = s.Find("id")) {
            // However far below: the sentinel is what such an id misses.
            if (id->is_number() && id->get<double>() <= -2.0)
                throw KeyError("station.id", "station.id is below the supported legacy sentinel");
            s.Read("id", cfg.station.id);
        }
        s.Read("name", cfg.station.name);
        // Angles and an offset beyond these bounds name no place on Earth.
        s.ReadWithin("longitude", cfg.station.longitude, static_cast<float>(-kLongitudeLimitDeg),
                     static_cast<float>(kLongitudeLimitDeg));
        s.ReadWithin("latitude", cfg.station.latitude, -90.0f, 90.0f);
        s.Read("altitude", cfg.station.altitude);
        s.ReadWithin("utcoffset", cfg.station.utcoffset, -24.0f, 24.0f);
        cfg.stationSiteGiven = s.Find("latitude") != nullptr && s.Find("longitude") != nullptr;
        s.WarnUnknownKeys();
    }
    if (const json* cameras = r.Find("cameras")) {
        WarnOfNoCameraList(*cameras, file);
        CameraIds ids(file);
        const auto elements = CameraElements(*cameras);
        for (size_t i = 0; i < elements.size(); ++i)
            cfg.cameras.push_back(ReadCamera(*elements[i], fmt::format("cameras[{}]", i), file, ids));
    }
    r.WarnUnknownKeys();
}

// The station's paths, resolved where they always were (the five station
// paths against the file's directory, a camera's files against the working
// directory) and then made absolute, so that event rows, sidecars and save
// records name the same files whichever directory later reads them.
void ResolvePaths(const std::string& configPath, Config& cfg)
{
    for (std::string* member : {&cfg.data, &cfg.db, &cfg.webroot, &cfg.filedet_mask, &cfg.plugin_dir})
        *member = AbsoluteFromWorkingDirectory(ResolveConfigRelativePath(configPath, *member)).string();
    for (CamCfg& cam : cfg.cameras) {
        for (std::string* member : {&cam.mask, &cam.dark, &cam.flat, &cam.builtinDebugDir})
            *member = AbsoluteFromWorkingDirectory(*member).string();
    }
}

// Every plug-in option text becomes the compact text of its JSON object, or
// "{}" when it holds no object.
void NormalizeConfigPluginOptions(Config& cfg)
{
    for (std::string* text : {&cfg.classifier_options, &cfg.video_reader_options, &cfg.skyfit_solver_options})
        *text = NormalizePluginOptionsJson(*text);
    for (CamCfg& cam : cfg.cameras) {
        for (std::string* text : {&cam.camera_plugin_options, &cam.detector_options, &cam.video_exporter_options})
            *text = NormalizePluginOptionsJson(*text);
    }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Turns members into JSON values. The reader refuses null, so a number that
// is not finite is written as the member's default instead, with a warning
// naming the key.
class ValueWriter {
public:
    explicit ValueWriter(std::string path) : path_(std::move(path)) {}

    json Number(const char* key, double value, double fallback) const
    {
        if (std::isfinite(value))
            return value;
        spdlog::warn("Config key '{}{}' is not a finite number; writing {}", path_, key, fallback);
        return fallback;
    }
    // Single-precision members are written widened to double.
    json Number(const char* key, float value, float fallback) const
    {
        return Number(key, static_cast<double>(value), static_cast<double>(fallback));
    }
    json Numbers(const char* key, const std::vector<double>& values) const
    {
        json array = json::array();
        for (double v : values)
            array.push_back(Number(key, v, 0.0));
        return array;
    }

private:
    std::string path_;
};

json BuildPointingJson(const PlatePointingModel& p, const ValueWriter& w)
{
    const PlatePointingModel d;
    return {
        {"ra0_rad", w.Number("ra0_rad", p.ra0_rad, d.ra0_rad)},
        {"dec0_rad", w.Number("dec0_rad", p.dec0_rad, d.dec0_rad)},
        {"roll_rad", w.Number("roll_rad", p.roll_rad, d.roll_rad)},
        {"scale_x", w.Number("scale_x", p.scale_x, d.scale_x)},
        {"scale_y", w.Number("scale_y", p.scale_y, d.scale_y)},
        {"ref_time_unix", w.Number("ref_time_unix", p.ref_time_unix, d.ref_time_unix)},
        {"pos_angle_ref_rad", w.Number("pos_angle_ref_rad", p.pos_angle_ref_rad, d.pos_angle_ref_rad)},
        {"rotation_from_horiz_rad",
         w.Number("rotation_from_horiz_rad", p.rotation_from_horiz_rad, d.rotation_from_horiz_rad)},
        {"az_center_rad", w.Number("az_center_rad", p.az_center_rad, d.az_center_rad)},
        {"alt_center_rad", w.Number("alt_center_rad", p.alt_center_rad, d.alt_center_rad)},
        {"hour_angle_ref_rad", w.Number("hour_angle_ref_rad", p.hour_angle_ref_rad, d.hour_angle_ref_rad)},
        {"f_scale_px_per_deg", w.Number("f_scale_px_per_deg", p.f_scale_px_per_deg, d.f_scale_px_per_deg)},
    };
}

json BuildDistortionJson(const DistortionModel& m, const ValueWriter& w)
{
    return {
        {"type", m.type},
        {"params", w.Numbers("params", m.params)},
        {"params_fwd_x", w.Numbers("params_fwd_x", m.params_fwd_x)},
        {"params_fwd_y", w.Numbers("params_fwd_y", m.params_fwd_y)},
        {"params_rev_x", w.Numbers("params_rev_x", m.params_rev_x)},
        {"params_rev_y", w.Numbers("params_rev_y", m.params_rev_y)},
        {"equal_aspect", m.equal_aspect},
        {"force_distortion_centre", m.force_distortion_centre},
        {"asymmetry_corr", m.asymmetry_corr},
    };
}

// The camera's "calibration" object. The pointing and distortion models are
// written in canonical form; the camera record itself is left as it is.
json BuildCalibrationJson(const CamCfg& cam, const std::string& path)
{
    const PlateCalibSolution& s = cam.calibration.solution;
    const PlateCalibSolution d;
    const ValueWriter w(path + "calibration.solution.");

    PlatePointingModel pointing = s.pointing;
    NormalizePointingModel(pointing, nullptr, 0.0, 0.0, nullptr);
    DistortionModel distortion = s.distortion;
    NormalizeDistortionModel(distortion, 0.0, 0.0);

    json solution = {
        {"pointing", BuildPointingJson(pointing, ValueWriter(path + "calibration.solution.pointing."))},
        {"distortion", BuildDistortionJson(distortion, ValueWriter(path + "calibration.solution.distortion."))},
        {"rms_px", w.Number("rms_px", s.rms_px, d.rms_px)},
        {"rms_arcsec", w.Number("rms_arcsec", s.rms_arcsec, d.rms_arcsec)},
        {"inliers", s.inliers},
        {"total", s.total},
        {"converged", s.converged},
        {"mag_lev", w.Number("mag_lev", s.mag_lev, d.mag_lev)},
        {"vignetting_coeff", w.Number("vignetting_coeff", s.vignetting_coeff, d.vignetting_coeff)},
        {"mag_lev_stddev", w.Number("mag_lev_stddev", s.mag_lev_stddev, d.mag_lev_stddev)},
        {"gamma_est", w.Number("gamma_est", s.gamma_est, d.gamma_est)},
        {"color_term", w.Number("color_term", s.color_term, d.color_term)},
        {"photom_valid", s.photom_valid},
    };
    return {
        {"version", cam.calibration.version},
        {"enabled", cam.calibration.enabled},
        {"solution", std::move(solution)},
    };
}

json BuildCameraJson(const CamCfg& c, const std::string& path)
{
    const CamCfg d;
    const ValueWriter w(path);
    const EventRecalibrationConfig& a = c.autoRecalibration;
    const EventRecalibrationConfig& ad = d.autoRecalibration;
    json o = json::object();
    o["id"] = c.id;
    o["singleThd"] = c.singleThd;
    o["type"] = c.type;
    o["name"] = c.name;
    o["device"] = c.device;
    o["format"] = c.format;
    o["exposureAuto"] = c.exposureAuto;
    o["exposureMs"] = w.Number("exposureMs", c.exposureMs, d.exposureMs);
    o["gainAuto"] = c.gainAuto;
    o["gain"] = c.gain;
    o["detector_type"] = c.detector_type;
    o["mask"] = c.mask;
    o["dark"] = c.dark;
    o["flat"] = c.flat;
    o["camera_plugin_options"] = c.camera_plugin_options;
    o["detector_options"] = c.detector_options;
    o["video_exporter_options"] = c.video_exporter_options;
    o["builtinDebug"] = c.builtinDebug;
    o["builtinDebugDir"] = c.builtinDebugDir;
    o["calibEnabled"] = c.calibEnabled;
    o["activeCalibrationId"] = c.activeCalibrationId;
    o["calibModel"] = c.calibModel;
    o["calibRmsPx"] = w.Number("calibRmsPx", c.calibRmsPx, d.calibRmsPx);
    o["calibCenterRa"] = w.Number("calibCenterRa", c.calibCenterRa, d.calibCenterRa);
    o["calibCenterDec"] = w.Number("calibCenterDec", c.calibCenterDec, d.calibCenterDec);
    o["calibRollDeg"] = w.Number("calibRollDeg", c.calibRollDeg, d.calibRollDeg);
    o["calibScaleX"] = w.Number("calibScaleX", c.calibScaleX, d.calibScaleX);
    o["calibScaleY"] = w.Number("calibScaleY", c.calibScaleY, d.calibScaleY);
    o["fovHorizDeg"] = w.Number("fovHorizDeg", c.fovHorizDeg, d.fovHorizDeg);
    o["fovVertDeg"] = w.Number("fovVertDeg", c.fovVertDeg, d.fovVertDeg);
    o["azimuthDeg"] = w.Number("azimuthDeg", c.azimuthDeg, d.azimuthDeg);
    o["elevationDeg"] = w.Number("elevationDeg", c.elevationDeg, d.elevationDeg);
    o["calibration"] = BuildCalibrationJson(c, path);
    o["width"] = c.width;
    o["height"] = c.height;
    o["fps"] = c.fps;
    o["denoise"] = c.denoise;
    o["speedLimit"] = w.Number("speedLimit", c.speedLimit, d.speedLimit);
    o["minLength"] = w.Number("minLength", c.minLength, d.minLength);
    o["timeLimit"] = w.Number("timeLimit", c.timeLimit, d.timeLimit);
    o["linkAngleThresh"] = w.Number("linkAngleThresh", c.linkAngleThresh, d.linkAngleThresh);
    o["downscale"] = w.Number("downscale", c.downscale, d.downscale);
    o["timeDelay"] = w.Number("timeDelay", c.timeDelay, d.timeDelay);
    o["maxDetectSize"] = c.maxDetSize;
    o["skip"] = c.skip;
    o["brightThreshold"] = c.brightThreshold;
    o["regionWidthThresh"] = c.regionWidthThresh;
    o["objectsLimit"] = c.objectsLimit;
    o["motionChainLimit"] = c.motionChainLimit;
    o["motionChainHeadingTol"] = w.Number("motionChainHeadingTol", c.motionChainHeadingTol, d.motionChainHeadingTol);
    o["bufferTime"] = w.Number("bufferTime", c.bufferTime, d.bufferTime);
    o["color"] = c.color;
    o["strictConnectivity"] = c.strictConnectivity;
    o["minAspectRatio"] = w.Number("minAspectRatio", c.minAspectRatio, d.minAspectRatio);
    o["accumFrames"] = c.accumFrames;
    o["adaptiveThreshK"] = w.Number("adaptiveThreshK", c.adaptiveThreshK, d.adaptiveThreshK);
    o["allowTooShortRescue"] = c.allowTooShortRescue;
    o["maxDeviationRatio"] = w.Number("maxDeviationRatio", c.maxDeviationRatio, d.maxDeviationRatio);
    o["monotonicMaxBacktrack"] = w.Number("monotonicMaxBacktrack", c.monotonicMaxBacktrack, d.monotonicMaxBacktrack);
    o["speedCVMax"] = w.Number("speedCVMax", c.speedCVMax, d.speedCVMax);
    o["persistenceAngleTol"] = w.Number("persistenceAngleTol", c.persistenceAngleTol, d.persistenceAngleTol);
    o["hitAccumIncrement"] = c.hitAccumIncrement;
    o["hitAccumDecay"] = c.hitAccumDecay;
    o["hitAccumDecayInterval"] = c.hitAccumDecayInterval;
    o["hitSuppressThreshold"] = c.hitSuppressThreshold;
    o["accumBeforeBinarize"] = c.accumBeforeBinarize;
    o["bboxDominance"] = w.Number("bboxDominance", c.bboxDominance, d.bboxDominance);
    o["bboxMinRatio"] = w.Number("bboxMinRatio", c.bboxMinRatio, d.bboxMinRatio);
    o["video_exporter_type"] = c.video_exporter_type;
    o["daytimeDetect"] = c.daytimeDetect;
    o["autoRecalibrationEnabled"] = a.enabled;
    o["autoRecalibrationMinStars"] = a.min_stars;
    o["autoRecalibrationMinInliers"] = a.min_inliers;
    o["autoRecalibrationMinInlierRatio"] =
        w.Number("autoRecalibrationMinInlierRatio", a.min_inlier_ratio, ad.min_inlier_ratio);
    o["autoRecalibrationMinGridCells"] = a.min_grid_cells;
    o["autoRecalibrationInitialRadiusPx"] =
        w.Number("autoRecalibrationInitialRadiusPx", a.initial_radius_px, ad.initial_radius_px);
    o["autoRecalibrationFinalRadiusPx"] =
        w.Number("autoRecalibrationFinalRadiusPx", a.final_radius_px, ad.final_radius_px);
    o["autoRecalibrationMinImprovement"] =
        w.Number("autoRecalibrationMinImprovement", a.min_improvement, ad.min_improvement);
    o["autoRecalibrationMaxCenterShiftPx"] =
        w.Number("autoRecalibrationMaxCenterShiftPx", a.max_center_shift_px, ad.max_center_shift_px);
    o["autoRecalibrationMaxEdgeShiftPx"] =
        w.Number("autoRecalibrationMaxEdgeShiftPx", a.max_edge_shift_px, ad.max_edge_shift_px);
    o["autoRecalibrationMaxMaskedFraction"] =
        w.Number("autoRecalibrationMaxMaskedFraction", a.max_masked_fraction, ad.max_masked_fraction);
    o["autoRecalibrationMinCandidates"] = a.min_candidates;
    o["autoRecalibrationMinSpanMinutes"] = a.min_span_minutes;
    o["autoRecalibrationClusterRadiusPx"] =
        w.Number("autoRecalibrationClusterRadiusPx", a.cluster_radius_px, ad.cluster_radius_px);
    o["autoRecalibrationClusterMajority"] =
        w.Number("autoRecalibrationClusterMajority", a.cluster_majority, ad.cluster_majority);
    o["autoRecalibrationQueueCapacity"] = a.queue_capacity;
    return o;
}

json BuildConfigJson(const Config& cfg)
{
    const Config d;
    const ValueWriter w("");
    const ValueWriter ws("station.");
    const StationCfg sd;
    const MemoryMonitorCfg& mm = cfg.memory_monitor;

    json cameras = json::array();
    for (size_t i = 0; i < cfg.cameras.size(); ++i)
        cameras.push_back(BuildCameraJson(cfg.cameras[i], fmt::format("cameras[{}].", i)));

    json root = json::object();
    root["cameras"] = std::move(cameras);
    root["classifier_options"] = cfg.classifier_options;
    root["classifier_type"] = cfg.classifier_type;
    root["confidence"] = w.Number("confidence", cfg.detConf, d.detConf);
    // Written twice on purpose: the reader lets "storage"."output_root" win.
    root["data"] = cfg.data;
    root["db"] = cfg.db;
    root["memory_monitor"] = {
        {"enabled", mm.enabled},
        {"interval_ms", mm.interval_ms},
        {"rss_warn_mb", mm.rss_warn_mb},
        {"rss_critical_mb", mm.rss_critical_mb},
        {"swap_warn_mb", mm.swap_warn_mb},
        {"growth_warn_mb", mm.growth_warn_mb},
        {"growth_window_sec", mm.growth_window_sec},
        {"log_cooldown_sec", mm.log_cooldown_sec},
    };
    root["overlay_watermark"] = cfg.overlayWatermark;
    root["shower_max_radiant_sep_deg"] =
        w.Number("shower_max_radiant_sep_deg", cfg.showerMaxRadiantSepDeg, d.showerMaxRadiantSepDeg);
    root["shower_score_height_weight"] =
        w.Number("shower_score_height_weight", cfg.showerScoreHeightWeight, d.showerScoreHeightWeight);
    root["skyfit_solver_options"] = cfg.skyfit_solver_options;
    root["skyfit_solver_type"] = cfg.skyfit_solver_type;
    root["station"] = {
        {"id", cfg.station.id},
        {"name", cfg.station.name},
        {"longitude", ws.Number("longitude", cfg.station.longitude, sd.longitude)},
        {"latitude", ws.Number("latitude", cfg.station.latitude, sd.latitude)},
        {"altitude", ws.Number("altitude", cfg.station.altitude, sd.altitude)},
        {"utcoffset", ws.Number("utcoffset", cfg.station.utcoffset, sd.utcoffset)},
    };
    root["storage"] = {
        {"output_root", cfg.data},
        {"layout", cfg.storage_layout},
        {"subdir_format", cfg.storage_subdir_format},
    };
    root["video_reader_options"] = cfg.video_reader_options;
    root["video_reader_type"] = cfg.video_reader_type;
    root["webaddr"] = cfg.webaddr;
    root["webport"] = cfg.webport;
    root["webroot"] = cfg.webroot;
    // Only when set: files without a token stay as they were.
    if (!cfg.webtoken.empty()) {
        root["webtoken"] = cfg.webtoken;
    }
    return root;
}

// The configuration file's whole text. A path that names no readable regular
// file is logged at critical level, naming the path and the cause.
bool ReadConfigText(const std::string& path, std::string& text)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) {
        spdlog::critical("Fail to load config : file not exists: {}", path);
        return false;
    }
    if (error) {
        spdlog::critical("Fail to load config : cannot query '{}': {}", path, error.message());
        return false;
    }
    if (status.type() == fs::file_type::directory) {
        spdlog::critical("Fail to load config : '{}' is a directory", path);
        return false;
    }
    // A pipe or a device would block the read or never end it.
    if (status.type() != fs::file_type::regular) {
        spdlog::critical("Fail to load config : '{}' is not a regular file", path);
        return false;
    }
    if (const std::uintmax_t size = fs::file_size(path, error); !error && size > kMaxConfigFileBytes) {
        spdlog::critical("Fail to load config : '{}' holds {} bytes, more than the {} MiB a configuration may hold", path,
                         size, kMaxConfigFileBytes >> 20);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (in)
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        const int cause = errno;
        spdlog::critical("Fail to load config : cannot read '{}': {}", path, std::generic_category().message(cause));
        return false;
    }
    return true;
}

// "line 3, column 7" of the byte at `offset` of `text`.
std::string LineAndColumn(std::string_view text, size_t offset)
{
    const std::string_view before = text.substr(0, offset);
    const size_t lineStart = before.rfind('\n');
    const size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
    return fmt::format("line {}, column {}", std::count(before.begin(), before.end(), '\n') + 1, column);
}

}  // namespace

// One JSON object and nothing after it. A value of the wrong type or outside
// what its setting can mean fails the load naming the file and the key; a
// key nobody reads gets one warning; the station's paths come back absolute.
Config::Config(const std::string& path, bool* loaded)
    : data(kDefaultOutputRoot), db("ov.db"), webroot("/"), webaddr(kDefaultListenAddress), webport(8080)
{
    if (loaded != nullptr)
        *loaded = false;
    std::string text;
    if (!ReadConfigText(path, text))
        return;
    try {
        // The parser would take a NUL byte for the end of the text.
        if (const size_t nul = text.find('\0'); nul != std::string::npos)
            throw std::runtime_error("a NUL byte at " + LineAndColumn(text, nul));
        // The whole file is one JSON value: text after it is refused too.
        std::vector<std::string> repeated;
        const json root = ParseJsonNamingRepeatedKeys(text, repeated);
        for (const std::string& key : repeated)
            WarnRepeatedKey(path, key);
        if (!root.is_object())
            throw std::runtime_error(fmt::format("the configuration is {} {}, not a JSON object",
                                                 root.is_array() ? "an" : "a", root.type_name()));
        ReadRoot(root, path, *this);  // option texts come out normalised
        ResolvePaths(path, *this);
        if (loaded != nullptr)
            *loaded = true;
    } catch (const KeyError& e) {
        spdlog::critical("Fail to load config : {} (key '{}' in '{}')", e.what(), e.Key(), path);
    } catch (const json::exception& e) {
        // By line and column alone: the text around the fault may be a
        // piece of a password.
        spdlog::critical("Fail to load config : {} (file '{}')", WithoutParserEcho(e.what()), path);
    } catch (const std::exception& e) {
        spdlog::critical("Fail to load config : {} (file '{}')", e.what(), path);
    }
}

bool ApplyCameraSettings(const json& settings, CamCfg& cam, std::string& key, std::string& problem)
{
    const std::string source = "the command line";
    try {
        const KeyReader r(settings, "", source);
        ReadCameraSource(r, cam);
        ReadCameraDetection(r, cam);
    } catch (const KeyError& e) {
        key = e.Key();
        problem = e.what();
        return false;
    }
    return true;
}

bool FolderTemplateLeavesRoot(const std::string& subdirFormat)
{
    const fs::path folder = fs::path(subdirFormat).lexically_normal();
    return folder.has_root_path() || (!folder.empty() && *folder.begin() == "..");
}

void Config::Save(std::string path)
{
    NormalizeConfigPluginOptions(*this);
    std::string text;
    try {
        text = BuildConfigJson(*this).dump(4) + "\n";
    } catch (const std::exception& e) {
        // Text that is not valid UTF-8 cannot be written as JSON.
        spdlog::error("Fail to save config '{}': {}", path, e.what());
        return;
    }
    std::string error;
    if (!ReplaceFileContents(path, text, &error))
        spdlog::error("Fail to save config '{}': {}", path, error);
}

}  // namespace ov
