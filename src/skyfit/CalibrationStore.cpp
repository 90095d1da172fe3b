/*
 * Checks plate solutions, derives a fingerprint for a root calibration and holds one immutable
 * snapshot per camera. A snapshot that passes the checks is written out as canonical text, and a
 * 64-bit hash of that text becomes the hex key. The store neither computes nor verifies that key:
 * it compares the root_fingerprint strings that snapshots already carry, so they must be filled in
 * before Seed or Activate. One mutex guards the map, while readers use their snapshots without it.
 */
#include "skyfit/CalibrationStore.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

namespace ov {
namespace {

bool AllFinite(const std::vector<double>& values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

bool PointingFinite(const PlatePointingModel& p)
{
    const double values[] = {p.ra0_rad,       p.dec0_rad,       p.roll_rad,           p.scale_x,
                             p.scale_y,       p.ref_time_unix,  p.pos_angle_ref_rad,  p.rotation_from_horiz_rad,
                             p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg};
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// The canonical text is built with std::to_chars, which never consults a
// locale, so the fingerprint is the same whatever the process locale is.
void AppendInt(std::string& out, long long value)
{
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room. to_chars writes no terminator, hence the append up to res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// 17 significant digits in the %g style; negative zero is written as 0.
void AppendDouble(std::string& out, double value)
{
    // -0.0 compares equal to 0.0 but would print as "-0", giving equal calibrations different
    // fingerprints.
    if (value == 0.0) {
        out += '0';
        return;
    }
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
    out.append(buf, res.ptr);
}

void AppendVector(std::string& out, const std::vector<double>& values)
{
    // The count marks where each list ends: {1} then {} gives "1:1;0:", while {} then {1} gives
    // "0:1:1;". Without it both would read "1;".
    AppendInt(out, static_cast<long long>(values.size()));
    out += ':';
    for (double v : values) {
        AppendDouble(out, v);
        out += ';';
    }
}

uint64_t Fnv1a64(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

bool IsUsableSolution(const PlateCalibSolution& s)
{
    if (!PointingFinite(s.pointing) || !(s.pointing.scale_x > 0.0) || !(s.pointing.scale_y > 0.0))
        return false;
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, and 6 is also
    // above 5.
    if (static_cast<uint32_t>(s.distortion.type) > 5u)
        return false;
    const DistortionModel& d = s.distortion;
    if (!AllFinite(d.params) || !AllFinite(d.params_fwd_x) || !AllFinite(d.params_fwd_y) ||
        !AllFinite(d.params_rev_x) || !AllFinite(d.params_rev_y))
        return false;
    // The photometric terms must be finite even when photom_valid is false, because they go into
    // the fingerprint text regardless.
    const double stats[] = {s.rms_px,         s.rms_arcsec, s.mag_lev,   s.vignetting_coeff,
                            s.mag_lev_stddev, s.gamma_est,  s.color_term};
    for (double v : stats)
        if (!std::isfinite(v))
            return false;
    return s.converged;
}

std::string RootCalibrationFingerprintText(const CalibrationSnapshot& snapshot)
{
    // A default-constructed snapshot fails here on its -1 ids and zero size. camera_id is checked
    // but not written to the text.
    if (snapshot.camera_id < 0 || snapshot.calibration_id < 0 || snapshot.image_width <= 0 ||
        snapshot.image_height <= 0 || !IsUsableSolution(snapshot.solution))
        return {};
    const PlateCalibSolution& s = snapshot.solution;
    const DistortionModel& d = s.distortion;
    std::string text;
    text.reserve(256);
    text += "calibration_id:";
    AppendInt(text, snapshot.calibration_id);
    text += ";width:";
    AppendInt(text, snapshot.image_width);
    text += ";height:";
    AppendInt(text, snapshot.image_height);
    text += ';';
    // Of the pointing, only the scales are written, so a change in direction, roll or reference
    // time keeps the fingerprint. Field order and separators count too: altering either changes
    // the hash, and new keys stop matching those already carried by snapshots.
    for (double v : {s.pointing.scale_x, s.pointing.scale_y}) {
        AppendDouble(text, v);
        text += ';';
    }
    for (int v :
         {static_cast<int>(d.type), int{d.equal_aspect}, int{d.force_distortion_centre}, int{d.asymmetry_corr}}) {
        AppendInt(text, v);
        text += ';';
    }
    // Pointers keep the initializer list from copying the vectors.
    for (const auto* v : {&d.params, &d.params_fwd_x, &d.params_fwd_y, &d.params_rev_x, &d.params_rev_y})
        AppendVector(text, *v);
    for (double v : {s.mag_lev, s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term}) {
        AppendDouble(text, v);
        text += ';';
    }
    text += s.photom_valid ? "1;" : "0;";
    return text;
}

std::string BuildRootCalibrationFingerprint(const CalibrationSnapshot& snapshot)
{
    const std::string text = RootCalibrationFingerprintText(snapshot);
    if (text.empty())
        return {};
    static const char kHex[] = "0123456789abcdef";
    uint64_t hash = Fnv1a64(text);
    std::string out(16, '0');
    // Fills from the right, lowest four bits first, and runs all 16 places so leading zeros stay:
    // 0x2a ends as "000000000000002a".
    for (int i = 15; i >= 0; --i, hash >>= 4)
        out[static_cast<std::size_t>(i)] = kHex[hash & 0xf];
    return out;
}

CalibrationStore::SnapshotPtr CalibrationStore::Get(int32_t cameraId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = snapshots_.find(cameraId);
    return it == snapshots_.end() ? SnapshotPtr{} : it->second;
}

void CalibrationStore::Seed(CalibrationSnapshot snapshot)
{
    // Allocated before the lock: the lock covers only the map update.
    auto shared = std::make_shared<const CalibrationSnapshot>(std::move(snapshot));
    const int32_t cameraId = shared->camera_id;
    SnapshotPtr replaced;  // released after the lock
    // Declared after the pointer above, so it is destroyed first and the old snapshot is freed
    // with the mutex unlocked.
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(snapshots_[cameraId], std::move(shared));
}

bool CalibrationStore::Activate(CalibrationSnapshot snapshot, const std::string& expectedRootFingerprint)
{
    auto shared = std::make_shared<const CalibrationSnapshot>(std::move(snapshot));
    SnapshotPtr replaced;  // released after the lock
    {
        // Lookup, comparison and swap share one lock, so no Seed or Remove can slip in between.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = snapshots_.find(shared->camera_id);
        // Without the empty test, two snapshots lacking a fingerprint would count as the same
        // lineage.
        if (it == snapshots_.end() || expectedRootFingerprint.empty())
            return false;
        if (it->second->root_fingerprint != expectedRootFingerprint ||
            shared->root_fingerprint != expectedRootFingerprint)
            return false;
        replaced = std::exchange(it->second, std::move(shared));
    }
    return true;
}

void CalibrationStore::Remove(int32_t cameraId)
{
    SnapshotPtr removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = snapshots_.find(cameraId);
    if (it == snapshots_.end())
        return;
    // Erasing the entry directly could free the snapshot while the mutex is held.
    removed = std::move(it->second);
    snapshots_.erase(it);
}

}  // namespace ov
