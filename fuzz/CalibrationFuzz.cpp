// Fuzz entry of stored calibration rows: snapshot loading, the usable-solution
// check, the fingerprint, re-encoding and meteor astrometry.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "database/DataBase.h"
#include "fuzz/FuzzTargets.h"
#include "recalibration/CalibrationRowCodec.h"
#include "recalibration/CalibrationSnapshotLoading.h"
#include "recalibration/EventRecalibrationRepository.h"
#include "skyfit/CalibrationStore.h"
#include "skyfit_meteor/MeteorAstrometry.h"

namespace ov::fuzz {

namespace {

using Meteor = Simd::Motion::DetectorRecords::Meteor;
using MeteorRegion = Simd::Motion::DetectorRecords::MeteorRegion;
using Image = Simd::View<Simd::MiAllocator>;

constexpr int32_t kCamera = 1;
constexpr int32_t kCalibration = 1;

// Reads the input front to back; past its end every read answers zero.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t Short() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    int32_t Int() { return static_cast<int32_t>(Short() | uint32_t(Short()) << 16); }

    // A number chosen by one byte: a small whole number, a value the
    // calibration code treats specially, or (255) the next eight bytes as
    // they stand.
    double Number()
    {
        static const double kSpecial[] = {0.0,
                                          -0.0,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::max(),
                                          std::numeric_limits<double>::min(),
                                          std::numeric_limits<double>::denorm_min(),
                                          1e-300,
                                          1e300,
                                          0.001,
                                          3.141592653589793,
                                          6.283185307179586,
                                          1.5707963267948966,
                                          1700000000.0,
                                          1718916660.0,
                                          -1700000000.0,
                                          180.0,
                                          360.0,
                                          0.5};
        const uint8_t tag = Byte();
        if (tag < 200) {
            return tag - 100.0;
        }
        if (tag < 255) {
            return kSpecial[(tag - 200) % std::size(kSpecial)];
        }
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            bits |= uint64_t(Byte()) << (8 * i);
        }
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::string Rest()
    {
        std::string rest(reinterpret_cast<const char*>(data_ + at_), size_ - std::min(at_, size_));
        at_ = size_;
        return rest;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// One database for the whole run: each input replaces the one calibration
// row. The file is this process's own scratch; nothing needs to survive a
// crash, so SQLite is told not to wait for the disk.
struct CalibrationDatabase {
    CalibrationDatabase()
    {
        spdlog::set_level(spdlog::level::off);
        db.Storage().Conn().Exec("PRAGMA synchronous=OFF");
        db.Storage().Conn().Exec("PRAGMA journal_mode=MEMORY");
    }
    ~CalibrationDatabase() { std::filesystem::remove(path); }

    static std::string ScratchPath()
    {
        const std::string path =
            (std::filesystem::temp_directory_path() / ("ov_fuzz_" + std::to_string(::getpid()) + "_calibration.db"))
                .string();
        std::filesystem::remove(path);
        return path;
    }

    std::string path = ScratchPath();
    DataBase db{path};
    EventRecalibrationRepository repository{db, nullptr};
};

// Loads the camera's calibration row into `out`.
bool Load(CalibrationDatabase& store, const CamCfg& camera, const StationCfg& station, CalibrationSnapshot& out)
{
    std::string error;
    return LoadCalibrationSnapshot(store.repository, camera, station, &out, &error);
}

// The meteor of the input (flag set), else one plain track across the
// middle of a small frame.
Meteor ReadMeteor(Reader& in, bool given)
{
    Meteor meteor;
    meteor.camid = kCamera;
    meteor.beginX = 100;
    meteor.beginY = 100;
    meteor.endX = 200;
    meteor.endY = 150;
    meteor.duration = 0.5;
    meteor.eventTime = 1718916660.0;
    if (!given) {
        return meteor;
    }
    meteor.beginX = static_cast<int16_t>(in.Short());
    meteor.beginY = static_cast<int16_t>(in.Short());
    meteor.endX = static_cast<int16_t>(in.Short());
    meteor.endY = static_cast<int16_t>(in.Short());
    meteor.duration = in.Number();
    meteor.eventTime = in.Number();
    for (int regions = in.Byte() % 4; regions > 0; --regions) {
        MeteorRegion region;
        region.point = {static_cast<int16_t>(in.Short()), static_cast<int16_t>(in.Short())};
        region.bsum = in.Int();
        meteor.track.push_back(region);
    }
    return meteor;
}

// Places the meteor on the sky with the snapshot as its camera's active
// calibration.
void Astrometry(Meteor& meteor, const CalibrationSnapshot& snapshot, const Config& config)
{
    CalibrationStore calibrations;
    calibrations.Seed(snapshot);
    // The computation only asks whether the event image has pixels and how
    // large it is: a view of the calibration's size over one byte.
    uint8_t pixel = 0;
    const Image image(static_cast<size_t>(std::max(snapshot.image_width, 0)),
                      static_cast<size_t>(std::max(snapshot.image_height, 0)), 0, Image::Gray8, &pixel);
    ComputeMeteorAstrometry(meteor, &calibrations, config, image);
}

}  // namespace

int CalibrationRow(const uint8_t* data, size_t size)
{
    static CalibrationDatabase store;
    Reader in(data, size);
    const uint8_t flags = in.Byte();

    CameraCalibration row;
    row.id = kCalibration;
    row.camera_id = (flags & 0x01) != 0 ? kCamera + 1 : kCamera;
    row.image_width = in.Short();
    row.image_height = in.Short();
    row.center_ra = in.Number();
    row.center_dec = in.Number();
    row.roll_deg = in.Number();
    row.scale_x = in.Number();
    row.scale_y = in.Number();
    row.ref_time = in.Number();
    row.rms_px = in.Number();
    row.rms_arcsec = in.Number();
    row.inliers = in.Byte();
    row.total = in.Byte();
    row.mag_lev = in.Number();
    row.vignetting_coeff = in.Number();
    row.mag_lev_stddev = in.Number();
    row.gamma_est = in.Number();
    row.color_term = in.Number();
    row.photom_valid = (flags & 0x02) != 0;
    row.auto_generated = (flags & 0x04) != 0;
    row.root_fingerprint = (flags & 0x08) != 0 ? "0123456789abcdef" : "";

    CamCfg camera;
    camera.id = kCamera;
    camera.activeCalibrationId = kCalibration;
    camera.calibEnabled = true;
    // A camera configured with a size, or with none (it then takes the row's).
    camera.width = (flags & 0x10) != 0 ? in.Short() : 0;
    camera.height = (flags & 0x10) != 0 ? in.Short() : 0;
    Config config;
    config.station.latitude = static_cast<float>(in.Number());
    config.station.longitude = static_cast<float>(in.Number());

    Meteor meteor = ReadMeteor(in, (flags & 0x20) != 0);
    row.params_json = in.Rest();  // the document takes the rest

    try {
        store.db.Storage().Replace(row);
    } catch (const std::invalid_argument&) {
        return 0;  // a value the database layer never stores (NaN, infinity)
    }
    CalibrationSnapshot first;
    if (!Load(store, camera, config.station, first)) {
        return 0;  // refused with a reason: what a damaged row should get
    }
    if (!IsUsableSolution(first.solution)) {
        __builtin_trap();  // a loaded snapshot must be usable
    }
    // Decode, re-store, decode: the lineage key stays the same.
    const std::string fingerprint = BuildRootCalibrationFingerprint(first);
    CameraCalibration again = row;
    ApplySnapshotToCalibration(first, again);
    store.db.Storage().Replace(again);
    CalibrationSnapshot second;
    if (!Load(store, camera, config.station, second)) {
        __builtin_trap();  // the station's own encoding of a usable snapshot was refused
    }
    if (BuildRootCalibrationFingerprint(second) != fingerprint) {
        __builtin_trap();  // the round trip changed the lineage key
    }
    Astrometry(meteor, second, config);
    return 0;
}

}  // namespace ov::fuzz
