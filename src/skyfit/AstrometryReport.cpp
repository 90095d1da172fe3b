// The astrometry report: input checks, the JSON document, and exclusive
// publication of the drawn image and the document.
#include "skyfit/AstrometryReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/StationCfg.h"
#include "simd/SimdLib.h"
#include "skyfit/AstrometryReportDetail.h"
#include "skyfit/SkyFitAstrometry.h"

namespace ov {

namespace fs = std::filesystem;
using namespace report_detail;

namespace {

constexpr std::size_t kMaxFileBytes = 536870912;  // event image, PNG and document each
// Applies to the observation, catalog, match and residual lists, and in WithinLimits also to each
// coefficient vector of the distortion model.
constexpr std::size_t kMaxRecords = 100000;       // per list
constexpr int32_t kMinWidth = 128;
constexpr int32_t kMinHeight = 64;
constexpr int32_t kMaxSide = 16384;
constexpr uint64_t kMaxPixels = 67108864;
// Exclusive upper bound for right ascensions in radians: 0 is accepted and this value itself is
// refused, so each direction has one representation.
constexpr double kTwoPiLimit = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;
constexpr int kPngQuality = 7;

// Optional callback run between the publication steps, with its context pointer. Null means no
// call is made.
PublicationSeam gSeam = nullptr;
void* gSeamContext = nullptr;

// Stores the failure text for the caller, who may pass null to ignore it. The assignment can
// itself run out of memory, and this function is called from the catch handlers of
// GenerateAstrometryReport, where a second exception would escape. It is therefore swallowed and
// the message left empty; the false return still tells of the failure.
void Fail(std::string* error, const char* message)
{
    if (!error)
        return;
    try {
        *error = message;
    } catch (...) {
        error->clear();
    }
}

// ---- File identity -------------------------------------------------------

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// True when `path` itself (links not followed) is the file `id`.
bool PathNames(const fs::path& path, const FileId& id)
{
    // lstat looks at the directory entry itself, so a symbolic link that leads to our file does
    // not count as our file. A path that cannot be examined gives false.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

// Writes all of `data` through the descriptor.
bool WriteAll(int fd, const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A write interrupted by a signal before any byte moved is repeated. A short write is not
        // an error: the pointer and the remaining size advance and the loop goes on with the rest.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise a descriptor that accepts nothing would keep the
        // loop running forever.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the whole file behind a descriptor from its start: 0 read, 1 failed,
// 2 too large. A file that grows while it is read fails.
int ReadAll(int fd, std::vector<uint8_t>& out)
{
    struct stat st {};
    // Checked on the descriptor, so the answer concerns the file that is really open, whatever its
    // path names by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 1;
    // Tested before the resize, so the size of an oversized file never becomes an allocation.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return 2;
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        // pread takes an explicit offset and ignores the descriptor's own position. That matters
        // for ReadBack, where the preceding writes have left the position at the end of the file.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        done += static_cast<std::size_t>(n);
    }
    // One more byte is requested past the size fstat gave. End of file (0) proves that the buffer
    // holds the whole file; a byte read means the file has grown, and that is reported as a
    // failure, as is a read error.
    uint8_t extra = 0;
    ssize_t n;
    do {
        n = ::pread(fd, &extra, 1, static_cast<off_t>(done));
    } while (n < 0 && errno == EINTR);
    return n == 0 ? 0 : 1;
}

// A descriptor closed on destruction.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Takes ownership of the new descriptor after closing the one held before.
    void Reset(int fd)
    {
        Close();
        fd_ = fd;
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // Marks the object as empty, so that a Close() followed by the destructor does not close a
        // number the system may have given to another file meanwhile.
        fd_ = -1;
    }

private:
    int fd_;
};

// ---- Temporaries and finals ------------------------------------------------

// A fresh, exclusively created sibling of a final path. The file is written
// and read only through the descriptor of its creation, and removed on
// destruction while this object still owns it.
class TemporarySibling {
public:
    TemporarySibling() = default;
    ~TemporarySibling() { Remove(); }
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    // Creates the temporary in the directory of the final path, because a hard link cannot cross
    // file systems. For e1.astrometry.png the name is e1.astrometry.png.tmp. followed by a number.
    // Returns false, with an empty path, after 100 unsuccessful attempts. Meant to be called once
    // per object: a second call would forget the first file.
    bool Reserve(const fs::path& finalPath)
    {
        // Shared by all objects of the process, so that two threads reserving at the same moment
        // draw different counter values. The clock and thread hash in the seed make clashes with
        // other processes unlikely; O_EXCL settles those that remain.
        static std::atomic<uint64_t> sequence{0};
        const uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        const fs::path parent = finalPath.parent_path();
        const std::string name = finalPath.filename().string() + ".tmp.";
        for (uint64_t attempt = 0; attempt < 100; ++attempt) {
            const uint64_t k = sequence.fetch_add(1);
            path_ = parent / (name + std::to_string(k ^ (attempt << 32) ^ seed));
            // O_EXCL makes the call fail if the name exists, even as a dangling link, so a success
            // means the file is new and ours. The mode gives access to the owner alone, and since
            // the final name is a hard link to this same file, the published file starts with that
            // mode too.
            const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            fd_.Reset(fd);
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                // Unknown identity: the file cannot be published or safely
                // removed later, so it goes at once.
                ::unlink(path_.c_str());
                fd_.Close();
                continue;
            }
            // Device and inode identify the file from here on, whatever happens to its name. The
            // descriptor stays open as long as this object lives, so the system cannot reuse the
            // inode number for another file and make the comparison succeed by accident.
            id_ = {st.st_dev, st.st_ino};
            created_ = true;
            return true;
        }
        path_.clear();
        return false;
    }

    // Continues at the descriptor's current position, so one call after Reserve() writes the file
    // from its start. Fails when nothing has been reserved.
    bool Write(const uint8_t* data, std::size_t size) const
    {
        return fd_.Get() >= 0 && WriteAll(fd_.Get(), data, size);
    }
    // Returns the codes of ReadAll, and 1 when nothing has been reserved. It reads by descriptor,
    // so it sees the file written here even if the path has been replaced.
    int ReadBack(std::vector<uint8_t>& out) const { return fd_.Get() >= 0 ? ReadAll(fd_.Get(), out) : 1; }

    // The path still names the file this object created.
    bool Intact() const { return created_ && PathNames(path_, id_); }

    // Deletes the temporary name and returns true when nothing of ours is left under it. Repeated
    // calls are harmless. After a failed unlink created_ stays set, so the destructor tries once
    // more. A final name already linked to the same file is unaffected, since unlink takes away
    // one name and not the contents.
    bool Remove()
    {
        if (!created_)
            return true;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0 || st.st_dev != id_.dev || st.st_ino != id_.ino) {
            // Gone, or someone else's file now: nothing of ours to remove.
            created_ = false;
            return true;
        }
        if (::unlink(path_.c_str()) == 0 || errno == ENOENT) {
            created_ = false;
            return true;
        }
        return false;
    }

    const fs::path& Path() const { return path_; }
    const FileId& Id() const { return id_; }

private:
    fs::path path_;
    Descriptor fd_;
    FileId id_;
    bool created_ = false;
};

// The finals one call has linked; those still flagged are removed on
// destruction, each only while its path still names the file linked.
class PublishedFinals {
public:
    // Keeps references to both paths, so the caller's path objects must outlive this one.
    PublishedFinals(const fs::path& image, const fs::path& document) : image_(image), document_(document) {}
    ~PublishedFinals()
    {
        // Withdrawn in the reverse order of linking: the document goes before the image it
        // accompanies.
        RemoveIfOurs(document_, documentId_, documentPublished_);
        RemoveIfOurs(image_, imageId_, imagePublished_);
    }
    PublishedFinals(const PublishedFinals&) = delete;
    PublishedFinals& operator=(const PublishedFinals&) = delete;

    // To be called right after the link succeeds, with the identity of the temporary. A hard link
    // shares device and inode with its source, so that identity also describes the final file.
    void ImagePublished(const FileId& id)
    {
        imageId_ = id;
        imagePublished_ = true;
    }
    void DocumentPublished(const FileId& id)
    {
        documentId_ = id;
        documentPublished_ = true;
    }
    // Commits the report: with both flags cleared the destructor leaves the finals in place.
    void Keep() { imagePublished_ = documentPublished_ = false; }

private:
    static void RemoveIfOurs(const fs::path& path, const FileId& id, bool published)
    {
        if (published && PathNames(path, id))
            ::unlink(path.c_str());
    }

    const fs::path& image_;
    const fs::path& document_;
    FileId imageId_, documentId_;
    bool imagePublished_ = false;
    bool documentPublished_ = false;
};

// ---- Paths and files -------------------------------------------------------

bool PathsAlias(const fs::path& a, const fs::path& b)
{
    // Comparing the spelled-out paths also works for outputs that do not exist yet, for which
    // equivalent() below has nothing to examine.
    if (NormalizedAbsolutePath(a) == NormalizedAbsolutePath(b))
        return true;
    std::error_code ec;
    // Finds what spelling cannot show, such as two hard links to one file. An error, usual when
    // the files are missing, counts as not the same.
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

bool ExistingDirectory(const fs::path& p)
{
    // A bare file name has an empty parent, which stands for the current directory.
    fs::path parent = p.parent_path();
    if (parent.empty())
        parent = ".";
    std::error_code ec;
    const fs::file_status st = fs::status(parent, ec);
    return !ec && fs::is_directory(st);
}

bool PathOccupied(const fs::path& p)
{
    std::error_code ec;
    // Links are not followed, so a dangling symbolic link counts as occupied; link() would refuse
    // that name as well.
    const fs::file_status st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// Fills in both output paths, either as given or derived from the event image. Setting just one of
// the two is an error. Without explicit paths, night/e1.png gives night/e1.astrometry.png and
// night/e1.astrometry.json. It then requires the three paths to differ from one another.
bool ResolveOutputPaths(const AstrometryReportInput& input, fs::path& image, fs::path& document, std::string* error)
{
    if (input.output_image_path.empty() != input.output_json_path.empty()) {
        Fail(error, "output image and JSON paths must both be set");
        return false;
    }
    if (!input.output_image_path.empty()) {
        image = input.output_image_path;
        document = input.output_json_path;
    } else {
        const fs::path event(input.event_image_path);
        const std::string stem = event.stem().string();
        // The stem is empty when the path has no file name, for example when it ends in a slash.
        if (stem.empty()) {
            Fail(error, "invalid event image path");
            return false;
        }
        image = event.parent_path() / (stem + ".astrometry.png");
        document = event.parent_path() / (stem + ".astrometry.json");
    }
    const fs::path event(input.event_image_path);
    if (PathsAlias(event, image) || PathsAlias(event, document) || PathsAlias(image, document)) {
        Fail(error, "source and report paths must be distinct");
        return false;
    }
    return true;
}

// 0 read, 1 failed, 2 too large. Only a regular file is opened, and without
// blocking, so a FIFO put in its place cannot stall the call.
int ReadSourceFile(const fs::path& path, std::vector<uint8_t>& out)
{
    struct stat st {};
    // stat follows links, so a symbolic link to a regular file is accepted as a source. ReadAll
    // repeats the regular-file test on the opened descriptor, which covers a path that changes
    // between this call and the open.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 1;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.Get() < 0)
        return 1;
    return ReadAll(fd.Get(), out);
}

// ---- Value checks ----------------------------------------------------------

bool FiniteVector(const std::vector<double>& values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

bool FinitePositive(double v)
{
    return std::isfinite(v) && v > 0.0;
}

// Accepts a converged solution whose numbers are finite and in range. Right ascension must lie in
// [0, 2 pi) and declination in [-pi/2, pi/2]; roll may be any finite angle. Scales and reference
// time must be above zero.
bool FiniteSolution(const PlateCalibSolution& s)
{
    const PlatePointingModel& p = s.pointing;
    if (!s.converged)
        return false;
    if (!std::isfinite(p.ra0_rad) || p.ra0_rad < 0.0 || p.ra0_rad >= kTwoPiLimit)
        return false;
    if (!std::isfinite(p.dec0_rad) || std::fabs(p.dec0_rad) > kHalfPi || !std::isfinite(p.roll_rad))
        return false;
    if (!FinitePositive(p.scale_x) || !FinitePositive(p.scale_y) || !FinitePositive(p.ref_time_unix))
        return false;
    for (double v : {p.pos_angle_ref_rad, p.rotation_from_horiz_rad, p.az_center_rad, p.alt_center_rad,
                     p.hour_angle_ref_rad, p.f_scale_px_per_deg})
        if (!std::isfinite(v))
            return false;
    const DistortionModel& d = s.distortion;
    // The cast turns a negative type into a large number, so one comparison refuses codes on both
    // sides of 0 to 5.
    if (static_cast<uint32_t>(d.type) > 5u)
        return false;
    for (const std::vector<double>* v : {&d.params, &d.params_fwd_x, &d.params_fwd_y, &d.params_rev_x, &d.params_rev_y})
        if (!FiniteVector(*v))
            return false;
    // Comes after the finiteness loop because ValidDistortionStorage compares coefficient vectors
    // with ==, and a NaN would never equal its own copy.
    if (!ValidDistortionStorage(d))
        return false;
    if (!std::isfinite(s.rms_px) || s.rms_px < 0.0 || !std::isfinite(s.rms_arcsec) || s.rms_arcsec < 0.0)
        return false;
    // Together the two tests also force total to be zero or more.
    if (s.inliers < 0 || s.inliers > s.total)
        return false;
    for (double v : {s.mag_lev, s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term})
        if (!std::isfinite(v))
            return false;
    return true;
}

bool FiniteObservation(const ImageStarObs& o, int32_t width, int32_t height)
{
    if (o.id < 0)
        return false;
    for (double v :
         {o.x, o.y, o.raw_x, o.raw_y, o.flux, o.peak, o.fwhm, o.snr, static_cast<double>(o.quality), o.magnitude})
        if (!std::isfinite(v))
            return false;
    return o.x >= 0.0 && o.x < width && o.y >= 0.0 && o.y < height;
}

bool FiniteCatalogStar(const CatalogStar& s)
{
    return s.id >= 0 && std::isfinite(s.ra_rad) && s.ra_rad >= 0.0 && s.ra_rad < kTwoPiLimit &&
           std::isfinite(s.dec_rad) && std::fabs(s.dec_rad) <= kHalfPi && std::isfinite(s.vmag) && std::isfinite(s.bv);
}

// Checks ids and finiteness. Negative weights and residuals pass here and are refused later by
// ValidateResidualSemantics.
bool FiniteMatch(const StarMatch& m)
{
    return m.obs_id >= 0 && m.catalog_id >= 0 && std::isfinite(m.weight) && std::isfinite(m.residual_px) &&
           std::isfinite(m.residual_arcsec);
}

bool FiniteResidual(const ResidualSample& r)
{
    return std::isfinite(r.dx) && std::isfinite(r.dy) && std::isfinite(r.radial_error_px) &&
           std::isfinite(r.angular_error_arcsec);
}

// Projects one star to pixel coordinates through the corrected pointing and then the distortion.
// On false, `out` is left as it was. The centre must be the one used to build `corrected`, or the
// two steps would refer to different origins.
bool ProjectCatalogStar(const CatalogStar& star, const PlateCalibSolution& solution,
                        const PlatePointingModel& corrected, const ProjectionContext& context, double cx, double cy,
                        Point& out)
{
    double x = 0.0, y = 0.0;
    if (!SkyToPixelCorrected(corrected, context, star.ra_rad, star.dec_rad, cx, cy, x, y))
        return false;
    // The distortion works on offsets from the image centre, changed in place, so the centre is
    // taken off before the call and added again after it.
    double ox = x - cx, oy = y - cy;
    ApplyDistortion(solution.distortion, cx, cy, ox, oy);
    const Point p{ox + cx, oy + cy};
    if (!std::isfinite(p.x) || !std::isfinite(p.y))
        return false;
    out = p;
    return true;
}

// Runs before any file is read or index built, so oversized input is turned away cheaply. The
// lower size bound also keeps the division below away from zero.
bool WithinLimits(const AstrometryReportInput& input)
{
    const int32_t w = input.image_width, h = input.image_height;
    if (w < kMinWidth || w > kMaxSide || h < kMinHeight || h > kMaxSide)
        return false;
    // Dividing the limit gives the same answer as multiplying the sides, without a product that
    // could overflow. For h = 4096 the quotient is 16384, so a width of 16384 just fits; for h =
    // 4097 it is 16379 and that width is refused.
    if (static_cast<uint64_t>(w) > kMaxPixels / static_cast<uint64_t>(h))
        return false;
    if (input.observations.size() > kMaxRecords || input.catalog_stars.size() > kMaxRecords ||
        input.matches.size() > kMaxRecords || input.residuals.size() > kMaxRecords)
        return false;
    const DistortionModel& d = input.solution.distortion;
    for (const std::vector<double>* v : {&d.params, &d.params_fwd_x, &d.params_fwd_y, &d.params_rev_x, &d.params_rev_y})
        if (v->size() > kMaxRecords)
            return false;
    return true;
}

bool ValidScalars(const AstrometryReportInput& input)
{
    const double lat = input.station.latitude, lon = input.station.longitude, alt = input.station.altitude;
    if (!FinitePositive(input.event_time))
        return false;
    if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(alt))
        return false;
    if (std::fabs(lat) > 90.0 || std::fabs(lon) > kLongitudeLimitDeg)
        return false;
    return FiniteSolution(input.solution);
}

// ---- The document ------------------------------------------------------------

nlohmann::json BuildMetadata(const AstrometryReportInput& input, const ProjectedPositions& projected,
                             const ReportMetrics& metrics)
{
    const PlatePointingModel& p = input.solution.pointing;
    nlohmann::json doc = nlohmann::json::object();
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    // The same form is used for the records and rms entries below.
    doc["center"] = {{"dec_rad", p.dec0_rad}, {"ra_rad", p.ra0_rad}};
    doc["event_image_path"] = NormalizedAbsolutePath(input.event_image_path).string();
    doc["event_time"] = input.event_time;
    doc["image_height"] = input.image_height;
    doc["image_width"] = input.image_width;
    doc["match_count"] = input.matches.size();
    nlohmann::json matches = nlohmann::json::array();
    nlohmann::json residuals = nlohmann::json::array();
    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        const StarMatch& m = input.matches[i];
        const ResidualSample& r = input.residuals[i];
        // at() throws for a star without a position instead of adding a zero one.
        // GenerateAstrometryReportImpl has already refused matches to such stars.
        const Point c = projected.at(m.catalog_id);
        matches.push_back({{"catalog_id", m.catalog_id},
                           {"catalog_x", c.x},
                           {"catalog_y", c.y},
                           {"dx", r.dx},
                           {"dy", r.dy},
                           {"observation_id", m.obs_id},
                           {"residual_arcsec", m.residual_arcsec},
                           {"residual_px", m.residual_px},
                           {"weight", m.weight}});
        residuals.push_back({{"angular_error_arcsec", r.angular_error_arcsec},
                             {"dx", r.dx},
                             {"dy", r.dy},
                             {"radial_error_px", r.radial_error_px}});
    }
    doc["matches"] = std::move(matches);
    doc["report_identity"] = input.report_identity;
    doc["residuals"] = std::move(residuals);
    doc["rms"] = {{"arcsec", metrics.rms_arcsec}, {"px", metrics.rms_px}};
    doc["roll_rad"] = p.roll_rad;
    doc["solution_rms"] = {{"arcsec", input.solution.rms_arcsec}, {"px", input.solution.rms_px}};
    return doc;
}

bool DocumentReadsBack(const std::string& text, const nlohmann::json& doc)
{
    // The arguments ask for exceptions on bad syntax and for comments to be refused. The caller
    // catches the exception and treats it as a failed check.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, true, false);
    // Numbers compare by value, so a signed 1920 in `doc` equals the unsigned 1920 the parser
    // yields. A non-finite number is dumped as null and would therefore fail here.
    if (parsed != doc || !parsed.is_object())
        return false;
    for (const char* key : {"report_identity", "event_time", "event_image_path", "center", "roll_rad", "match_count",
                            "rms", "residuals", "matches"})
        if (!parsed.contains(key))
            return false;
    return true;
}

// ---- The image ----------------------------------------------------------------

// Pixels made by the image kit, released with its own free function.
struct KitDeleter {
    void operator()(uint8_t* p) const { SimdFree(p); }
};
using KitPixels = std::unique_ptr<uint8_t, KitDeleter>;

// Decodes PNG bytes to 24-bit BGR; false when the kit cannot.
bool DecodeBgr(const std::vector<uint8_t>& bytes, KitPixels& pixels, ReportImage& view)
{
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatBgr24;
    // The view made below does not own these pixels: `pixels` must stay alive as long as the view
    // is used. The format is passed by address and tested afterwards, since the kit can change it.
    pixels.reset(SimdImageLoadFromMemory(bytes.data(), bytes.size(), &stride, &width, &height, &format));
    if (!pixels || format != SimdPixelFormatBgr24)
        return false;
    view = ReportImage(width, height, static_cast<ptrdiff_t>(stride), ReportImage::Bgr24, pixels.get());
    return true;
}

// Returns the PNG bytes, or an empty vector when encoding fails or the result is over the size
// limit. The bytes are copied out so that the kit's buffer is released here by its own function.
std::vector<uint8_t> EncodePng(const ReportImage& image)
{
    size_t size = 0;
    const KitPixels buffer(SimdImageSaveToMemory(image.data, static_cast<size_t>(image.stride), image.width,
                                                 image.height, SimdPixelFormatBgr24, SimdImageFilePng, kPngQuality,
                                                 &size));
    if (!buffer || size == 0 || size > kMaxFileBytes)
        return {};
    return std::vector<uint8_t>(buffer.get(), buffer.get() + size);
}

// Reads both temporaries back through their descriptors and compares them with the bytes in
// memory. The image must also decode to the expected size, and the text must parse to a document
// equal to `doc`. Any exception, running out of memory included, becomes false and so a validation
// failure.
bool ValidateTemporaryOutputs(const TemporarySibling& imageTemp, const TemporarySibling& documentTemp,
                              const std::vector<uint8_t>& png, const std::string& text, const nlohmann::json& doc,
                              int32_t width, int32_t height)
{
    try {
        std::vector<uint8_t> bytes;
        if (imageTemp.ReadBack(bytes) != 0 || bytes != png)
            return false;
        KitPixels pixels;
        ReportImage decoded;
        if (!DecodeBgr(bytes, pixels, decoded) || decoded.width != static_cast<size_t>(width) ||
            decoded.height != static_cast<size_t>(height))
            return false;
        if (documentTemp.ReadBack(bytes) != 0 || bytes.size() != text.size() ||
            std::memcmp(bytes.data(), text.data(), text.size()) != 0)
            return false;
        return DocumentReadsBack(text, doc);
    } catch (...) {
        return false;
    }
}

// Links a temporary to its final name after checking that the temporary's
// path is still the file we wrote.
bool LinkFinal(const TemporarySibling& temp, const fs::path& final, std::string* error)
{
    // link() fails if the final name exists, where rename() would replace it. This makes
    // publication exclusive even when another process takes the name after the earlier
    // PathOccupied checks.
    if (temp.Intact() && ::link(temp.Path().c_str(), final.c_str()) == 0)
        return true;
    // The name is examined after the failure to choose the message: an existing file is told apart
    // from other causes, such as a temporary that has been replaced.
    Fail(error, PathOccupied(final) ? "report output already exists" : "report publish failed");
    return false;
}

// Runs the whole report in order: limits and paths, source image, value checks, projection,
// residual checks, drawing, temporaries, publication. Nothing is created on disk until the picture
// and text are complete in memory. From then on each early return relies on the destructors of the
// temporaries and finals to clean up.
bool GenerateAstrometryReportImpl(const AstrometryReportInput& input, std::string* error)
{
    if (error)
        error->clear();
    if (input.event_image_path.empty()) {
        Fail(error, "invalid event image path");
        return false;
    }
    if (!WithinLimits(input)) {
        Fail(error, "astrometry report resource limit exceeded");
        return false;
    }
    fs::path imagePath, documentPath;
    if (!ResolveOutputPaths(input, imagePath, documentPath, error))
        return false;
    if (!ExistingDirectory(imagePath) || !ExistingDirectory(documentPath)) {
        Fail(error, "report output directory does not exist");
        return false;
    }
    if (PathOccupied(imagePath) || PathOccupied(documentPath)) {
        Fail(error, "report output already exists");
        return false;
    }

    std::vector<uint8_t> source;
    switch (ReadSourceFile(input.event_image_path, source)) {
        case 0:
            break;
        case 2:
            Fail(error, "astrometry report resource limit exceeded");
            return false;
        default:
            Fail(error, "event image load failed");
            return false;
    }
    // The header is examined before decoding, so the kit is not asked to allocate pixels for a
    // picture of excessive or unexpected size.
    switch (PreflightPng(source, input.image_width, input.image_height)) {
        case 0:
            break;
        case 2:
            Fail(error, "event image dimensions do not match");
            return false;
        case 3:
            Fail(error, "astrometry report resource limit exceeded");
            return false;
        default:
            Fail(error, "event image header invalid");
            return false;
    }
    KitPixels pixels;
    ReportImage image;
    if (!DecodeBgr(source, pixels, image)) {
        Fail(error, "event image load failed");
        return false;
    }
    source = {};
    if (image.width != static_cast<size_t>(input.image_width) ||
        image.height != static_cast<size_t>(input.image_height)) {
        Fail(error, "event image dimensions do not match");
        return false;
    }

    if (!ValidScalars(input)) {
        Fail(error, "invalid astrometry report values");
        return false;
    }
    // The two lists are paired by index from here on, so a difference in length would leave
    // records without a partner.
    if (input.matches.size() != input.residuals.size()) {
        Fail(error, "match and residual counts differ");
        return false;
    }
    ObservationIndex observations;
    observations.reserve(input.observations.size());
    for (const ImageStarObs& o : input.observations) {
        // emplace reports false for an id already present, so duplicate ids are refused along with
        // bad values. The index holds pointers into input.observations, which must stay unchanged
        // during the call.
        if (!FiniteObservation(o, input.image_width, input.image_height) || !observations.emplace(o.id, &o).second) {
            Fail(error, "invalid astrometry report values");
            return false;
        }
    }
    std::unordered_map<int32_t, const CatalogStar*> catalog;
    catalog.reserve(input.catalog_stars.size());
    for (const CatalogStar& s : input.catalog_stars) {
        if (!FiniteCatalogStar(s) || !catalog.emplace(s.id, &s).second) {
            Fail(error, "invalid astrometry report values");
            return false;
        }
    }
    for (const ResidualSample& r : input.residuals) {
        if (!FiniteResidual(r)) {
            Fail(error, "invalid astrometry report values");
            return false;
        }
    }
    for (const StarMatch& m : input.matches) {
        if (!FiniteMatch(m)) {
            Fail(error, "invalid astrometry report values");
            return false;
        }
        // Each match must point to a known observation and a known catalog star. Later code looks
        // both up by id.
        if (!observations.count(m.obs_id) || !catalog.count(m.catalog_id)) {
            Fail(error, "invalid match reference");
            return false;
        }
    }

    ProjectionContext context;
    context.lat_rad = static_cast<double>(input.station.latitude) * 3.141592653589793 / 180.0;
    context.lon_rad = WrapLongitudeDeg(input.station.longitude) * 3.141592653589793 / 180.0;
    context.jd = UnixToJD(input.event_time);
    context.refraction = true;
    if (!FinitePositive(context.jd)) {
        Fail(error, "invalid astrometry report values");
        return false;
    }
    // For a 1920 by 1080 image the centre is (960, 540). The same pair goes into the pointing
    // correction and into each projection.
    const double cx = input.image_width * 0.5, cy = input.image_height * 0.5;
    PlatePointingModel corrected;
    CorrectedPointingModel(input.solution.pointing, context, cx, cy, corrected, &input.solution.distortion);
    if (!std::isfinite(corrected.ra0_rad) || !std::isfinite(corrected.dec0_rad) || !std::isfinite(corrected.roll_rad)) {
        Fail(error, "invalid projected coordinates");
        return false;
    }
    ProjectedPositions projected;
    projected.reserve(input.catalog_stars.size());
    for (const CatalogStar& s : input.catalog_stars) {
        Point p;
        // A catalog star that cannot be projected is simply left out of the map. It becomes an
        // error in the next loop if a match refers to it.
        if (ProjectCatalogStar(s, input.solution, corrected, context, cx, cy, p))
            projected.emplace(s.id, p);
    }
    for (const StarMatch& m : input.matches) {
        if (!projected.count(m.catalog_id)) {
            Fail(error, "invalid projected coordinates");
            return false;
        }
    }
    ReportMetrics metrics;
    // Must follow the projection, because it compares the supplied residuals with the positions
    // just computed. It also fills in the rms values that the drawing and the document show.
    if (!ValidateResidualSemantics(input, observations, projected, metrics)) {
        Fail(error, "inconsistent astrometry residuals");
        return false;
    }

    // Draws straight into the decoded source pixels held by `pixels`, so the input picture becomes
    // the report picture.
    DrawReport(image, input, corrected, context, observations, projected, metrics);
    const nlohmann::json doc = BuildMetadata(input, projected, metrics);
    const std::vector<uint8_t> png = EncodePng(image);
    if (png.empty()) {
        Fail(error, "report image write failed");
        return false;
    }
    // Object keys come out in sorted order whatever the order of assignment above. dump() throws
    // if a string, such as a path, is not valid UTF-8, and the report then ends with the general
    // failure message.
    const std::string text = doc.dump(2) + "\n";
    if (text.size() > kMaxFileBytes) {
        Fail(error, "astrometry report resource limit exceeded");
        return false;
    }
    // `image` points into this buffer and must not be used after this line.
    pixels.reset();

    // Both names are reserved before either file is written, so a directory that refuses the
    // second file is noticed early.
    TemporarySibling imageTemp;
    if (!imageTemp.Reserve(imagePath)) {
        Fail(error, "report image write failed");
        return false;
    }
    TemporarySibling documentTemp;
    if (!documentTemp.Reserve(documentPath)) {
        Fail(error, "report JSON write failed");
        return false;
    }
    if (!imageTemp.Write(png.data(), png.size())) {
        Fail(error, "report image write failed");
        return false;
    }
    if (!documentTemp.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
        Fail(error, "report JSON write failed");
        return false;
    }
    if (gSeam)
        gSeam(PublicationStage::TemporariesWritten, gSeamContext);
    if (!ValidateTemporaryOutputs(imageTemp, documentTemp, png, text, doc, input.image_width, input.image_height)) {
        Fail(error, "temporary report validation failed");
        return false;
    }
    // Checked again for both names before the first link, since time has passed since the first
    // check. An existing document is thus usually found before the image has been published.
    if (PathOccupied(imagePath) || PathOccupied(documentPath)) {
        Fail(error, "report output already exists");
        return false;
    }

    // Declared after the temporaries and the paths, so it is destroyed before them: on failure the
    // finals are withdrawn first, and the path references are still valid at that time.
    PublishedFinals finals(imagePath, documentPath);
    if (!LinkFinal(imageTemp, imagePath, error))
        return false;
    finals.ImagePublished(imageTemp.Id());
    if (gSeam)
        gSeam(PublicationStage::ImageLinked, gSeamContext);
    if (!LinkFinal(documentTemp, documentPath, error))
        return false;
    finals.DocumentPublished(documentTemp.Id());
    // The finals can still be withdrawn at this point, so a temporary that cannot be deleted fails
    // the whole report and takes both finals with it. If the first removal fails the second is not
    // tried here; the destructors make the further attempts.
    if (!imageTemp.Remove() || !documentTemp.Remove()) {
        Fail(error, "report publish failed");
        return false;
    }
    // From here on the report counts as published. Nothing that can fail may be added after this
    // line, or a failed call would leave its files behind.
    finals.Keep();
    return true;
}

}  // namespace

namespace report_detail {

// Checks the PNG signature and header without decoding. Returns 0 when they fit, 1 for an invalid
// header, 2 when the size differs from the expected one and 3 when it is over the limits.
int PreflightPng(const std::vector<uint8_t>& bytes, int32_t width, int32_t height)
{
    static constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr uint8_t kHeaderChunk[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // Signature 8, chunk length 4, chunk name 4, header data 13 and checksum 4 make 33 bytes. The
    // fixed offsets up to 28 used below are then inside the buffer.
    if (bytes.size() < 33)
        return 1;
    if (std::memcmp(bytes.data(), kSignature, 8) != 0 || std::memcmp(bytes.data() + 8, kHeaderChunk, 8) != 0)
        return 1;
    // Reads four bytes with the most significant first: 0, 0, 7, 128 gives 7 x 256 + 128 = 1920.
    // Each byte is widened to unsigned before shifting, as a shift by 24 in int could reach the
    // sign bit.
    auto be32 = [&](std::size_t at) {
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               uint32_t{bytes[at + 3]};
    };
    const uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0)
        return 1;
    const uint8_t depth = bytes[24], type = bytes[25];
    bool allowed = false;
    // The permitted bit depths depend on the colour type; an unknown type leaves `allowed` false.
    switch (type) {
        case 0:
            allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            break;
        case 3:
            allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
            break;
        case 2:
        case 4:
        case 6:
            allowed = depth == 8 || depth == 16;
            break;
        default:
            break;
    }
    if (!allowed || bytes[26] != 0 || bytes[27] != 0 || bytes[28] > 1)
        return 1;
    // Tested before the comparison with the expected size, so an enormous picture is reported as
    // over the limit and not as a mismatch.
    if (w > static_cast<uint32_t>(kMaxSide) || h > static_cast<uint32_t>(kMaxSide) ||
        uint64_t{w} * uint64_t{h} > kMaxPixels)
        return 3;
    if (w != static_cast<uint32_t>(width) || h != static_cast<uint32_t>(height))
        return 2;
    return 0;
}

// Checks that the coefficient vectors have one of the layouts accepted for the distortion type,
// where n is the count DistortionParamCount gives. Only sizes and agreement between copies are
// checked; FiniteSolution looks at the values.
bool ValidDistortionStorage(const DistortionModel& d)
{
    const std::size_t n = DistortionParamCount(d);
    switch (d.type) {
        case kDistortionPointingOnly:
            // Coefficients are not examined for this type, whatever the vectors hold.
            return true;
        case kDistortionRadial3:
        case kDistortionRadial5: {
            // Radial types keep one set of coefficients per direction, in the x vectors, so
            // anything in the y vectors is refused.
            if (!d.params_fwd_y.empty() || !d.params_rev_y.empty())
                return false;
            if (d.params_fwd_x.empty() && d.params_rev_x.empty()) {
                // With `params` alone, either a short form of one or two coefficients or the full
                // n is accepted.
                const std::size_t compact = d.type == kDistortionRadial3 ? 1 : 2;
                return d.params.size() == compact || d.params.size() == n;
            }
            // Otherwise the reverse set is required and the forward set optional. If `params` is
            // filled as well, it must repeat the reverse set exactly.
            return d.params_rev_x.size() == n && (d.params_fwd_x.empty() || d.params_fwd_x.size() == n) &&
                   (d.params.empty() || d.params == d.params_rev_x);
        }
        case kDistortionPoly3Radial:
        case kDistortionPoly3Radial3:
        case kDistortionPoly3Radial5: {
            // Packed form: `params` alone holds the x and y sets, so 2n values. With n = 10 that
            // is 20.
            if (d.params.size() == 2 * n && d.params_fwd_x.empty() && d.params_fwd_y.empty() &&
                d.params_rev_x.empty() && d.params_rev_y.empty())
                return true;
            if (d.params_rev_x.size() != n || d.params_rev_y.size() != n)
                return false;
            // The forward sets are both absent or both complete; one axis without the other is
            // refused.
            const bool forwardEmpty = d.params_fwd_x.empty() && d.params_fwd_y.empty();
            const bool forwardFull = d.params_fwd_x.size() == n && d.params_fwd_y.size() == n;
            if (!forwardEmpty && !forwardFull)
                return false;
            if (d.params.empty())
                return true;
            // When `params` accompanies the separate vectors it must equal the reverse x set
            // followed by the reverse y set, in that order.
            std::vector<double> reverse = d.params_rev_x;
            reverse.insert(reverse.end(), d.params_rev_y.begin(), d.params_rev_y.end());
            return d.params == reverse;
        }
        default:
            return false;
    }
}

// Recomputes each residual from the observed and projected positions and demands agreement with
// the supplied figures, then derives the rms values. With no matches it returns true and leaves
// `metrics` as passed in.
bool ValidateResidualSemantics(const AstrometryReportInput& input, const ObservationIndex& observations,
                               const ProjectedPositions& projected, ReportMetrics& metrics)
{
    auto close = [](double a, double b) {
        // The tolerance is relative for large values and absolute below 1: at 2000 it is 0.0002,
        // at 0.5 it is 0.0000001. A NaN on either side makes the comparison false, so it is
        // refused.
        return std::fabs(a - b) <= 1e-7 * std::max({std::fabs(a), std::fabs(b), 1.0});
    };
    // Mean of the two axis scales, used as arcseconds per pixel. With scales 60 and 62 it is 61,
    // so a 5 px error must be given as 305 arcsec.
    const double scale = (input.solution.pointing.scale_x + input.solution.pointing.scale_y) * 0.5;
    std::unordered_set<int32_t> seenObservations, seenStars;
    seenObservations.reserve(input.matches.size());
    seenStars.reserve(input.matches.size());
    long double sumPx = 0.0L, sumArcsec = 0.0L;
    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        const StarMatch& m = input.matches[i];
        const ResidualSample& r = input.residuals[i];
        if (m.weight < 0.0 || m.residual_px < 0.0 || m.residual_arcsec < 0.0 || r.radial_error_px < 0.0 ||
            r.angular_error_arcsec < 0.0)
            return false;
        // Matching is one to one: an observation or a star that appears in a second match is
        // refused.
        if (!seenObservations.insert(m.obs_id).second || !seenStars.insert(m.catalog_id).second)
            return false;
        const auto o = observations.find(m.obs_id);
        const auto p = projected.find(m.catalog_id);
        if (o == observations.end() || p == projected.end())
            return false;
        // The sign is projected star minus observation. A star at (103, 54) and an observation at
        // (100, 50) need dx = 3, dy = 4 and a radial error of 5. The match's own residuals must
        // agree with the sample's.
        if (!close(r.dx, p->second.x - o->second->x) || !close(r.dy, p->second.y - o->second->y) ||
            !close(r.radial_error_px, std::hypot(r.dx, r.dy)) ||
            !close(r.angular_error_arcsec, scale * r.radial_error_px) || !close(m.residual_px, r.radial_error_px) ||
            !close(m.residual_arcsec, r.angular_error_arcsec))
            return false;
        sumPx += static_cast<long double>(r.radial_error_px) * r.radial_error_px;
        sumArcsec += static_cast<long double>(r.angular_error_arcsec) * r.angular_error_arcsec;
    }
    // Returns before the division by the number of matches.
    if (input.matches.empty())
        return true;
    const long double n = static_cast<long double>(input.matches.size());
    // Root of the mean square: errors of 3 and 4 px give sqrt((9 + 16) / 2), about 3.54 px.
    metrics.rms_px = std::sqrt(static_cast<double>(sumPx / n));
    metrics.rms_arcsec = std::sqrt(static_cast<double>(sumArcsec / n));
    // Guards against very large but finite residuals whose squares leave the range of double.
    return std::isfinite(metrics.rms_px) && std::isfinite(metrics.rms_arcsec);
}

// Gives one spelling for a path whether or not the file exists: links in the existing leading part
// are resolved and the rest is tidied as text. File system errors do not fail the call; it falls
// back to the best form reached so far.
fs::path NormalizedAbsolutePath(const fs::path& path)
{
    // Made absolute first: a relative path whose first component does not
    // exist has no existing leading part to resolve, and its weakly canonical
    // form would stay relative.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return path.lexically_normal();
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    return (ec ? absolute : canonical).lexically_normal();
}

// Installs the callback, or removes it when `seam` is null. Both values are plain globals read
// while a report is made, so change them when no report is running.
void SetPublicationSeam(PublicationSeam seam, void* context)
{
    gSeam = seam;
    gSeamContext = context;
}

}  // namespace report_detail

// Turns exceptions into a message and false. By the time a handler runs, unwinding has destroyed
// the temporaries and finals of the inner call, so their cleanup has already taken place. Failed
// allocations and impossible container sizes are both reported as the resource limit.
bool GenerateAstrometryReport(const AstrometryReportInput& input, std::string* error)
{
    try {
        return GenerateAstrometryReportImpl(input, error);
    } catch (const std::bad_alloc&) {
        Fail(error, "astrometry report resource limit exceeded");
    } catch (const std::length_error&) {
        Fail(error, "astrometry report resource limit exceeded");
    } catch (...) {
        Fail(error, "astrometry report failed");
    }
    return false;
}

}  // namespace ov
