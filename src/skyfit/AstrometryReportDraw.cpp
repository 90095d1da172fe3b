// The astrometry report's picture: small raster routines on 24-bit BGR
// pixels, a built-in 5x7 bitmap font, and the composition of grid, matches,
// stars, residuals, centre, north and summary.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include "simd/SimdGeometry.h"
#include "skyfit/AstrometryReportDetail.h"
#include "skyfit/SkyFitAstrometry.h"

namespace ov::report_detail {

namespace {

// Alphas are weights out of 255. The grid's 55 keeps it faint over the stars: on a black pixel,
// 180 becomes (180 * 55 + 127) / 255 = 39.
constexpr Color kGridColor{180, 180, 180};
constexpr uint8_t kGridAlpha = 55;
constexpr Color kMatchColor{100, 220, 100};
constexpr uint8_t kMatchAlpha = 220;
constexpr Color kMatchRingColor{120, 255, 120};
constexpr Color kCatalogColor{200, 64, 64};
constexpr uint8_t kRingAlpha = 180;
constexpr Color kObservationColor{64, 220, 255};
constexpr Color kResidualColor{255, 0, 0};
constexpr Color kWhite{255, 255, 255};
// Stretches residuals so that small ones can be seen: a 0.5 pixel residual is drawn 10 pixels
// long.
constexpr double kResidualMagnification = 20.0;

// Glyphs for the codes '-' (45) to 'X' (88), seven rows of five columns, bit
// 4 the leftmost column. All-zero rows are blank glyphs.
constexpr char kFirstGlyph = '-';
constexpr char kLastGlyph = 'X';
// Indexed by character code minus kFirstGlyph, so rows must stay in code order without gaps; 'A'
// (65) is row 20 of 44. A character with a blank glyph draws nothing but still takes up its cell.
constexpr uint8_t kFont[kLastGlyph - kFirstGlyph + 1][7] = {
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C},  // .
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x00, 0x00},  // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E},  // 5
    {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00},  // :
    {},                                          // ;
    {},                                          // <
    {},                                          // =
    {},                                          // >
    {},                                          // ?
    {},                                          // @
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // A
    {},                                          // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},  // C
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {},                                          // F
    {},                                          // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},  // I
    {},                                          // J
    {},                                          // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},  // M
    {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11},  // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // P
    {},                                          // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},  // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // T
    {},                                          // U
    {},                                          // V
    {},                                          // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // X
};

int32_t Width(const ReportImage& image)
{
    return static_cast<int32_t>(image.width);
}
int32_t Height(const ReportImage& image)
{
    return static_cast<int32_t>(image.height);
}

// Must pass before coordinates reach an integer conversion or a loop bound, because casting NaN or
// infinity to an integer is undefined.
bool Finite(Point p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// The nearest integer, halves away from zero; the caller keeps v in range.
int32_t Nearest(double v)
{
    return static_cast<int32_t>(std::lround(v));
}

// Overwrites the pixel without a bounds check, so callers must have clipped x and y to the image.
// The stride counts bytes per row and the channels are stored blue first.
void SetPixel(ReportImage& image, int32_t x, int32_t y, Color color)
{
    uint8_t* p = image.data + static_cast<std::ptrdiff_t>(y) * image.stride + static_cast<std::ptrdiff_t>(x) * 3;
    p[0] = color.b;
    p[1] = color.g;
    p[2] = color.r;
}

// Clips one axis: the segment v0 + t * d must stay within [0, limit].
bool ClipAxis(double v0, double d, double limit, double& t0, double& t1)
{
    // A segment parallel to this axis is wholly inside or wholly outside, so its start decides and
    // t0 and t1 stay as they are. This also keeps a near-zero d out of the parameter clipping.
    if (std::fabs(d) < 1e-12)
        return v0 >= 0.0 && v0 <= limit;
    // The two calls stand for the bounds -d * t <= v0 and d * t <= limit - v0. With v0 = -10 and d
    // = 40 the first one gives t >= 0.25.
    return Simd::ClipSegmentParameter(-d, v0, t0, t1) && Simd::ClipSegmentParameter(d, limit - v0, t0, t1);
}

// Where a sky position falls on the report image under the corrected
// pointing, distortion applied; false when it does not project.
bool ProjectSky(const AstrometryReportInput& input, const PlatePointingModel& corrected,
                const ProjectionContext& context, double ra, double dec, Point& out)
{
    const double cx = input.image_width * 0.5, cy = input.image_height * 0.5;
    double x = 0.0, y = 0.0;
    if (!SkyToPixelCorrected(corrected, context, ra, dec, cx, cy, x, y))
        return false;
    // Distortion works on offsets from the image centre, so the centre is taken off before the
    // call and added back afterwards.
    double ox = x - cx, oy = y - cy;
    ApplyDistortion(input.solution.distortion, cx, cy, ox, oy);
    out = {ox + cx, oy + cy};
    // `out` is already written when this returns false, so callers must test the result before
    // using the point.
    return Finite(out);
}

// A GridPolyline that projects sky positions given in degrees.
class SkyPolyline {
public:
    // Keeps references only, so every argument must outlive the polyline. DrawGrid makes a new one
    // per grid line, which keeps the end of one line from being joined to the start of the next.
    SkyPolyline(ReportImage& image, const AstrometryReportInput& input, const PlatePointingModel& corrected,
                const ProjectionContext& context)
        : line_(image), input_(input), corrected_(corrected), context_(context)
    {
    }

    void Add(double raDeg, double decDeg)
    {
        Point p;
        const bool projected = ProjectSky(input_, corrected_, context_, raDeg * kDegToRad, decDeg * kDegToRad, p);
        // A failed projection is passed on too, because the polyline needs to see it to break the
        // line there.
        line_.Add(projected, p);
    }

private:
    GridPolyline line_;
    const AstrometryReportInput& input_;
    const PlatePointingModel& corrected_;
    const ProjectionContext& context_;
};

void DrawGrid(ReportImage& image, const AstrometryReportInput& input, const PlatePointingModel& corrected,
              const ProjectionContext& context)
{
    // A field radius of 10 degrees gives a step of 5 and a sampling of min(10 / 200, 5 / 100) =
    // 0.05 degrees. Dense sampling lets short straight pieces follow the curved grid lines.
    const double radius = FieldRadiusDeg(input);
    const double step = GridStepDeg(radius);
    const double sampling = std::max(0.001, std::min(radius / 200.0, step / 100.0));
    const double ra0 = corrected.ra0_rad / kDegToRad;
    const double dec0 = corrected.dec0_rad / kDegToRad;
    const double decMin = std::max(dec0 - radius, -90.0);
    const double decMax = std::min(dec0 + radius, 90.0);

    // Counting from -90 fixes the parallels to the sky instead of the pointing. One step beyond
    // the field is kept on each side: with declinations 32 to 52 in view and a step of 5, the
    // lines run from 30 to 55.
    for (double dec = -90.0; dec < 90.0; dec += step) {
        if (dec < decMin - step || dec > decMax + step)
            continue;
        const double c = std::cos(dec * kDegToRad);
        // Degrees of right ascension shrink with cos(dec), so the span is widened to match: radius
        // 10 at declination 60 needs 20 degrees each way. Close to a pole the full circle is
        // taken, which also avoids dividing by almost zero.
        const double halfSpan = std::min(c > 0.01 ? radius / c : 180.0, 180.0);
        SkyPolyline line(image, input, corrected, context);
        for (double ra = ra0 - halfSpan; ra <= ra0 + halfSpan; ra += sampling)
            line.Add(ra, dec);
    }
    // Starts at the multiple of the step at or below the field's edge. With ra0 = 3, radius 10 and
    // step 5 it begins at -10, so values below 0 or above 360 can occur here.
    for (double ra = std::floor((ra0 - radius) / step) * step; ra <= ra0 + radius; ra += step) {
        SkyPolyline line(image, input, corrected, context);
        for (double dec = decMin; dec <= decMax; dec += sampling)
            line.Add(ra, dec);
    }
}

// Finds north on the image by projecting the field centre and a point slightly north of it, then
// keeps only the direction between the two. Draws nothing when that direction is undefined or
// either point does not project.
void DrawNorthMarker(ReportImage& image, const AstrometryReportInput& input, const PlatePointingModel& corrected,
                     const ProjectionContext& context)
{
    double ra = corrected.ra0_rad, dec = corrected.dec0_rad;
    if (context.refraction)
        RemoveRefractionRaDec(context.jd, context.lat_rad, context.lon_rad, ra, dec);
    // At a celestial pole the meridian direction is undefined, so no marker is drawn there.
    if (!std::isfinite(ra) || !std::isfinite(dec) || std::fabs(std::cos(dec)) < 1e-7)
        return;
    // The centre as a unit vector v. Working with vectors avoids special cases where a step in
    // declination would cross a pole or right ascension wraps.
    const double vx = std::cos(dec) * std::cos(ra), vy = std::cos(dec) * std::sin(ra), vz = std::sin(dec);
    // The pole's axis (0, 0, 1) minus its part along v leaves the tangent pointing north, with
    // length cos(dec). At declination 0 this is (0, 0, 1) itself.
    const double nx = -vz * vx, ny = -vz * vy, nz = 1.0 - vz * vz;
    const double nLength = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!std::isfinite(nLength) || nLength < 1e-10)
        return;
    // 0.2 degrees towards the north celestial pole along the meridian.
    constexpr double kCos = 0.9999939076577904, kSin = 0.003490651415223732;
    // Turns v towards the unit tangent; both are unit length and perpendicular, so the result is a
    // unit vector again.
    const double px = vx * kCos + nx / nLength * kSin;
    const double py = vy * kCos + ny / nLength * kSin;
    const double pz = vz * kCos + nz / nLength * kSin;
    // atan2 returns values down to -pi, so negative angles are moved up by a full turn.
    double northRa = std::atan2(py, px);
    if (northRa < 0.0)
        northRa += kTwoPi;
    // Adding a full turn to a tiny negative angle can round to exactly kTwoPi, which would fall
    // outside the half-open range from 0.
    if (northRa >= kTwoPi)
        northRa = 0.0;
    // Rounding can push pz slightly past 1, where asin would return NaN.
    const double northDec = std::asin(std::clamp(pz, -1.0, 1.0));

    Point centre, north;
    if (!ProjectSky(input, corrected, context, ra, dec, centre) ||
        !ProjectSky(input, corrected, context, northRa, northDec, north))
        return;
    const double dx = north.x - centre.x, dy = north.y - centre.y;
    const double length = std::hypot(dx, dy);
    // Two points that project onto almost the same spot give no usable direction, and the
    // divisions below need a nonzero length.
    if (!std::isfinite(length) || length < 1e-6)
        return;
    // The arrow starts at the geometric image centre, not at the projected one, and is 18 pixels
    // long whatever the image scale.
    const Point c{input.image_width * 0.5, input.image_height * 0.5};
    const Point tip{c.x + 18.0 * dx / length, c.y + 18.0 * dy / length};
    DrawLine(image, c, tip, kWhite, 255);
    DrawText(image, Nearest(tip.x + 2.0), Nearest(tip.y - 4.0), "N", kWhite);
}

std::string Fixed(double value, int decimals)
{
    std::ostringstream out;
    // The classic locale guarantees '.' as the decimal mark and no digit grouping. Another global
    // locale could produce a comma, for which the font has no glyph.
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(decimals) << value;
    return out.str();
}

void DrawSummary(ReportImage& image, const AstrometryReportInput& input, const ReportMetrics& metrics)
{
    // Shows the solution's own pointing, not the corrected one used for projecting. Labels may
    // only use letters that have a glyph in kFont; a 'B' or 'G' would come out blank.
    const PlatePointingModel& p = input.solution.pointing;
    const std::string lines[] = {
        "TIME " + Fixed(input.event_time, 3),
        "RA " + Fixed(p.ra0_rad * 180.0 / kPi, 4),
        "DEC " + Fixed(p.dec0_rad * 180.0 / kPi, 4),
        "ROLL " + Fixed(p.roll_rad * 180.0 / kPi, 4),
        "MATCH " + std::to_string(input.matches.size()),
        "RMS PX " + Fixed(metrics.rms_px, 3),
        "RMS AS " + Fixed(metrics.rms_arcsec, 3),
    };
    int32_t top = 2;
    for (const std::string& line : lines) {
        DrawText(image, 2, top, line, kWhite);
        // Seven glyph rows plus one empty row between lines.
        top += 8;
    }
}

// Every match must have its observation and its catalogue star in the two maps, since at() throws
// for a missing id.
void DrawMatches(ReportImage& image, const AstrometryReportInput& input, const ObservationIndex& observations,
                 const ProjectedPositions& projected)
{
    for (const StarMatch& m : input.matches) {
        const ImageStarObs& o = *observations.at(m.obs_id);
        const Point from{o.x, o.y};
        const Point to = projected.at(m.catalog_id);
        DrawThickLine(image, from, to, 1.5f, kMatchColor, kMatchAlpha);
        const double d = std::hypot(to.x - from.x, to.y - from.y);
        // The arrowhead is 9 pixels long, so shorter matches get the line alone. The test also
        // keeps a zero distance out of the division below.
        if (d > 12.0) {
            const double ux = (to.x - from.x) / d, uy = (to.y - from.y) / d;
            // For a match from (0, 0) to (20, 0), q is (11, 0) and the base corners are (11, 5)
            // and (11, -5), with the tip on the catalogue star.
            const Point q{to.x - 9.0 * ux, to.y - 9.0 * uy};
            DrawFilledTriangle(image, to, {q.x - 5.0 * uy, q.y + 5.0 * ux}, {q.x + 5.0 * uy, q.y - 5.0 * ux},
                               kMatchColor);
        }
        DrawThickCircle(image, to, 5.0f, kMatchRingColor);
    }
}

void DrawCatalogStars(ReportImage& image, const AstrometryReportInput& input, const ProjectedPositions& projected)
{
    // Only stars that will be drawn count towards the faintest magnitude. If all of those have NaN
    // magnitudes this stays at minus infinity, and CatalogRingRadius then returns its minimum.
    double faintest = -std::numeric_limits<double>::infinity();
    for (const CatalogStar& s : input.catalog_stars)
        if (projected.count(s.id) && !std::isnan(s.vmag))
            faintest = std::max(faintest, static_cast<double>(s.vmag));
    for (const CatalogStar& s : input.catalog_stars) {
        const auto found = projected.find(s.id);
        if (found == projected.end())
            continue;
        const Point p = found->second;
        const float r = CatalogRingRadius(faintest, s.vmag);
        // The four ticks stop at 35 percent of the radius, which leaves the star itself uncovered:
        // with r = 8 they run from 8 to 2.8 pixels from the centre.
        const double g = 0.35 * r;
        DrawThickCircle(image, p, r, kCatalogColor);
        DrawThickLine(image, {p.x - r, p.y}, {p.x - g, p.y}, 1.5f, kCatalogColor, kRingAlpha);
        DrawThickLine(image, {p.x + g, p.y}, {p.x + r, p.y}, 1.5f, kCatalogColor, kRingAlpha);
        DrawThickLine(image, {p.x, p.y - r}, {p.x, p.y - g}, 1.5f, kCatalogColor, kRingAlpha);
        DrawThickLine(image, {p.x, p.y + g}, {p.x, p.y + r}, 1.5f, kCatalogColor, kRingAlpha);
    }
}

void DrawObservations(ReportImage& image, const AstrometryReportInput& input)
{
    for (const ImageStarObs& o : input.observations) {
        const float s = ObservationHalfSize(o.fwhm);
        DrawThickRectangleOutline(image, {o.x, o.y}, s, kObservationColor);
        DrawFilledSquare(image, {o.x, o.y}, kObservationColor);
        // The label begins 2 pixels right of the square and its seven rows end above the star's
        // centre row. For x = 100 and a half-size of 6 it starts at column 108.
        DrawText(image, Nearest(o.x + s + 2.0), Nearest(o.y - 8.0), std::to_string(o.id), kObservationColor);
    }
}

void DrawResiduals(ReportImage& image, const AstrometryReportInput& input, const ObservationIndex& observations)
{
    for (std::size_t i = 0; i < input.matches.size(); ++i) {
        const ImageStarObs& o = *observations.at(input.matches[i].obs_id);
        // Residuals have no id of their own and belong to a match by index alone, so the vector
        // must be at least as long as the matches and in the same order.
        const ResidualSample& r = input.residuals[i];
        DrawLine(image, {o.x, o.y}, {o.x + kResidualMagnification * r.dx, o.y + kResidualMagnification * r.dy},
                 kResidualColor, 255);
    }
}

}  // namespace

// Pixels outside the image are ignored, so callers need not clip exactly.
void BlendPixel(ReportImage& image, int32_t x, int32_t y, Color color, uint8_t alpha)
{
    if (x < 0 || y < 0 || x >= Width(image) || y >= Height(image))
        return;
    uint8_t* p = image.data + static_cast<std::ptrdiff_t>(y) * image.stride + static_cast<std::ptrdiff_t>(x) * 3;
    const uint32_t a = alpha;
    const uint8_t c[3] = {color.b, color.g, color.r};
    for (int i = 0; i < 3; ++i)
        p[i] = static_cast<uint8_t>((c[i] * a + p[i] * (255u - a) + 127u) / 255u);
}

// Cuts the segment to the rectangle of pixel centres, 0 to width - 1 and 0 to height - 1. The
// endpoints change only on success. In an image 100 wide, a level segment from x = -10 to 30 keeps
// t from 0.25 to 1 and starts at x = 0.
bool ClipLine(double width, double height, double& x0, double& y0, double& x1, double& y1)
{
    const double dx = x1 - x0, dy = y1 - y0;
    double t0 = 0.0, t1 = 1.0;
    if (!ClipAxis(x0, dx, width - 1.0, t0, t1) || !ClipAxis(y0, dy, height - 1.0, t0, t1))
        return false;
    // A zero-length segment inside the image still has t from 0 to 1 and passes, which lets the
    // drawing routines turn it into a dot.
    if (!(t0 < t1))
        return false;  // nothing left, or a single touching point
    // All four values are computed from the old endpoints before any is overwritten. Extreme
    // coordinates can overflow here, hence the finite check.
    const double nx0 = x0 + t0 * dx, ny0 = y0 + t0 * dy, nx1 = x0 + t1 * dx, ny1 = y0 + t1 * dy;
    if (!std::isfinite(nx0) || !std::isfinite(ny0) || !std::isfinite(nx1) || !std::isfinite(ny1))
        return false;
    x0 = nx0;
    y0 = ny0;
    x1 = nx1;
    y1 = ny1;
    return true;
}

// Turns a box in pixel coordinates into the inclusive range of pixels whose centres lie inside it
// and inside the image. The range 2.3 to 5.8 gives 3 to 5; 2.3 to 2.8 holds no centre and returns
// false.
bool ClipRasterBounds(const ReportImage& image, double minX, double minY, double maxX, double maxY, int32_t& c0,
                      int32_t& r0, int32_t& c1, int32_t& r1)
{
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) || !std::isfinite(maxY))
        return false;
    if (minX > maxX || minY > maxY)
        return false;
    constexpr std::size_t kMaxSide = 2147483647;
    // Must come before the subtraction below, since width - 1 would wrap around for an empty
    // image. The upper limit keeps the results within int32_t.
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide)
        return false;
    const double lastX = static_cast<double>(image.width - 1), lastY = static_cast<double>(image.height - 1);
    if (maxX < 0.0 || maxY < 0.0 || minX > lastX || minY > lastY)
        return false;
    c0 = static_cast<int32_t>(std::ceil(std::max(minX, 0.0)));
    r0 = static_cast<int32_t>(std::ceil(std::max(minY, 0.0)));
    c1 = static_cast<int32_t>(std::floor(std::min(maxX, lastX)));
    r1 = static_cast<int32_t>(std::floor(std::min(maxY, lastY)));
    return c0 <= c1 && r0 <= r1;
}

void DrawLine(ReportImage& image, Point a, Point b, Color color, uint8_t alpha)
{
    if (!Finite(a) || !Finite(b))
        return;
    // Clipping first bounds the number of steps by the image size and keeps the rounded
    // coordinates in range.
    if (!ClipLine(static_cast<double>(image.width), static_cast<double>(image.height), a.x, a.y, b.x, b.y))
        return;
    const int32_t x0 = Nearest(a.x), y0 = Nearest(a.y), x1 = Nearest(b.x), y1 = Nearest(b.y);
    const int32_t n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    // A line within one pixel would make the loop below divide zero by zero.
    if (n == 0) {
        BlendPixel(image, x0, y0, color, alpha);
        return;
    }
    // Each step moves exactly one pixel along the longer axis, so no pixel of the line is blended
    // twice and a translucent line keeps an even tone.
    for (int32_t k = 0; k <= n; ++k) {
        const double t = static_cast<double>(k) / n;
        BlendPixel(image, Nearest(x0 + (x1 - x0) * t), Nearest(y0 + (y1 - y0) * t), color, alpha);
    }
}

void DrawThickLine(ReportImage& image, Point a, Point b, float width, Color color, uint8_t alpha)
{
    if (!Finite(a) || !Finite(b) || !std::isfinite(width) || !(width > 0.0f))
        return;
    // Clips the centre line, not its full width, so a line whose centre runs outside the image is
    // not drawn even if its edge would reach in.
    if (!ClipLine(static_cast<double>(image.width), static_cast<double>(image.height), a.x, a.y, b.x, b.y))
        return;
    const double h = static_cast<double>(width) * 0.5;
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    const int32_t lastX = Width(image) - 1, lastY = Height(image) - 1;
    // Without a direction there is no band to walk, and the divisions by length2 and du would
    // fail; a disc of the line's width is drawn instead.
    if (length2 == 0.0) {
        int32_t c0, r0, c1, r1;
        if (!ClipRasterBounds(image, a.x - h, a.y - h, a.x + h, a.y + h, c0, r0, c1, r1))
            return;
        for (int32_t y = r0; y <= r1; ++y)
            for (int32_t x = c0; x <= c1; ++x)
                if ((x - a.x) * (x - a.x) + (y - a.y) * (y - a.y) <= h * h)
                    BlendPixel(image, x, y, color, alpha);
        return;
    }
    const double length = std::sqrt(length2);
    // A pixel counts when its foot on the line lies between the endpoints and its distance from
    // the line is at most half the width. The ends are therefore cut off square.
    auto covered = [&](int32_t x, int32_t y) {
        const double t = ((x - a.x) * dx + (y - a.y) * dy) / length2;
        if (t < 0.0 || t > 1.0)
            return false;
        const double ex = x - (a.x + t * dx), ey = y - (a.y + t * dy);
        return ex * ex + ey * ey <= h * h;
    };
    // Walk the long axis; on each step only the band around the line can be
    // covered.
    const bool alongX = std::fabs(dx) >= std::fabs(dy);
    // From here u runs along the longer axis and v along the shorter one, so one loop serves steep
    // and flat lines alike.
    const double u0 = alongX ? a.x : a.y, du = alongX ? dx : dy;
    const double v0 = alongX ? a.y : a.x, dv = alongX ? dy : dx;
    const int32_t lastU = alongX ? lastX : lastY, lastV = alongX ? lastY : lastX;
    // Half the width measured along the short axis instead of across the line. A 45 degree line of
    // width 2 gives 1 * sqrt(2) = 1.41. du cannot be zero, as it is the larger part of a nonzero
    // length.
    const double band = h * length / std::fabs(du);
    // The square-cut corners can reach up to h beyond the endpoints, so the walk starts and ends
    // that much further out and `covered` rejects the excess.
    const int32_t first = static_cast<int32_t>(std::ceil(std::max(std::min(u0, u0 + du) - h, 0.0)));
    const int32_t last = static_cast<int32_t>(std::floor(std::min(std::max(u0, u0 + du) + h, double(lastU))));
    for (int32_t u = first; u <= last; ++u) {
        const double v = v0 + (u - u0) * dv / du;
        const int32_t from = static_cast<int32_t>(std::ceil(std::max(v - band, 0.0)));
        const int32_t to = static_cast<int32_t>(std::floor(std::min(v + band, double(lastV))));
        for (int32_t w = from; w <= to; ++w) {
            const int32_t x = alongX ? u : w, y = alongX ? w : u;
            if (covered(x, y))
                BlendPixel(image, x, y, color, alpha);
        }
    }
}

void DrawFilledTriangle(ReportImage& image, Point v1, Point v2, Point v3, Color color)
{
    if (!Finite(v1) || !Finite(v2) || !Finite(v3))
        return;
    int32_t c0, r0, c1, r1;
    if (!ClipRasterBounds(image, std::min({v1.x, v2.x, v3.x}), std::min({v1.y, v2.y, v3.y}),
                          std::max({v1.x, v2.x, v3.x}), std::max({v1.y, v2.y, v3.y}), c0, r0, c1, r1))
        return;
    // The sign tells on which side of the edge from a to b the pixel lies; zero means on the edge.
    auto cross = [](Point a, Point b, double px, double py) {
        return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
    };
    for (int32_t y = r0; y <= r1; ++y) {
        for (int32_t x = c0; x <= c1; ++x) {
            const double e1 = cross(v1, v2, x, y), e2 = cross(v2, v3, x, y), e3 = cross(v3, v1, x, y);
            // Accepting all signs positive or all negative makes the order of the corners
            // irrelevant. Pixels on an edge belong to the triangle.
            if ((e1 >= 0 && e2 >= 0 && e3 >= 0) || (e1 <= 0 && e2 <= 0 && e3 <= 0))
                BlendPixel(image, x, y, color, kMatchAlpha);
        }
    }
}

void DrawThickCircle(ReportImage& image, Point centre, float radius, Color color)
{
    if (!std::isfinite(radius) || radius < 0.0f || !Finite(centre))
        return;
    constexpr double kHalfWidth = 0.75;
    const double r = radius;
    int32_t c0, r0, c1, r1;
    if (!ClipRasterBounds(image, centre.x - r - kHalfWidth, centre.y - r - kHalfWidth, centre.x + r + kHalfWidth,
                          centre.y + r + kHalfWidth, c0, r0, c1, r1))
        return;
    for (int32_t y = r0; y <= r1; ++y)
        for (int32_t x = c0; x <= c1; ++x)
            if (std::fabs(std::hypot(x - centre.x, y - centre.y) - r) <= kHalfWidth)
                BlendPixel(image, x, y, color, kRingAlpha);
}

// The sides share some pixels at the corners. They are drawn at alpha 255, so the overlap does not
// show; a lower alpha would make the corners darker or brighter.
void DrawThickRectangleOutline(ReportImage& image, Point centre, float halfSize, Color color)
{
    const double s = halfSize;
    const Point tl{centre.x - s, centre.y - s}, tr{centre.x + s, centre.y - s};
    const Point br{centre.x + s, centre.y + s}, bl{centre.x - s, centre.y + s};
    DrawThickLine(image, tl, tr, 2.0f, color, 255);
    DrawThickLine(image, tr, br, 2.0f, color, 255);
    DrawThickLine(image, br, bl, 2.0f, color, 255);
    DrawThickLine(image, bl, tl, 2.0f, color, 255);
}

void DrawFilledSquare(ReportImage& image, Point centre, Color color)
{
    if (!Finite(centre))
        return;
    const double lastX = static_cast<double>(Width(image) - 1), lastY = static_cast<double>(Height(image) - 1);
    const double x0 = centre.x - 2.5, x1 = centre.x + 2.5, y0 = centre.y - 2.5, y1 = centre.y + 2.5;
    if (x1 < 0.0 || y1 < 0.0 || x0 > lastX || y0 > lastY)
        return;
    // The clamping here is what keeps SetPixel inside the image. A centre at 10 covers 8 to 12,
    // five pixels; one at 10.5 covers 8 to 13, six pixels.
    const int32_t c0 = static_cast<int32_t>(std::ceil(std::max(x0, 0.0)));
    const int32_t c1 = static_cast<int32_t>(std::floor(std::min(x1, lastX)));
    const int32_t r0 = static_cast<int32_t>(std::ceil(std::max(y0, 0.0)));
    const int32_t r1 = static_cast<int32_t>(std::floor(std::min(y1, lastY)));
    for (int32_t y = r0; y <= r1; ++y)
        for (int32_t x = c0; x <= c1; ++x)
            SetPixel(image, x, y, color);
}

// Draws opaque pixels with (left, top) as the first glyph's upper left corner; the text may start
// or run outside the image. "RA 5" at left 2 puts R at 2, A at 8 and 5 at 18.
void DrawText(ReportImage& image, int32_t left, int32_t top, const std::string& text, Color color)
{
    const int64_t width = Width(image), height = Height(image);
    // 64 bits, so that advancing from a start near the int32_t limit cannot overflow.
    int64_t pen = left;
    for (char raw : text) {
        char c = raw;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c == ' ') {
            pen += 4;
            continue;
        }
        // Keeps the table index in range. Characters outside the font are skipped but still
        // advance the pen by a full cell.
        if (c >= kFirstGlyph && c <= kLastGlyph) {
            const uint8_t* rows = kFont[c - kFirstGlyph];
            for (int64_t r = 0; r < 7; ++r) {
                for (int64_t k = 0; k < 5; ++k) {
                    if (!(rows[r] & (0x10 >> k)))
                        continue;
                    const int64_t x = pen + k, y = int64_t{top} + r;
                    if (x >= 0 && y >= 0 && x < width && y < height)
                        SetPixel(image, static_cast<int32_t>(x), static_cast<int32_t>(y), color);
                }
            }
        }
        pen += 6;
        // The pen only moves right, so nothing after this point could be visible.
        if (pen >= width)
            return;
    }
}

GridPolyline::GridPolyline(ReportImage& image) : image_(image), maxJump_(0.08 * static_cast<double>(image.width)) {}

void GridPolyline::Add(bool projected, Point p)
{
    const bool valid = projected && Finite(p) && p.x >= 0.0 && p.x < static_cast<double>(image_.width) && p.y >= 0.0 &&
                       p.y < static_cast<double>(image_.height);
    // A jump this large means that the projection wrapped or tore between two samples; joining
    // them would draw a false line across the picture. In an image 1000 pixels wide the limit is
    // 80.
    if (valid && haveLast_ && std::hypot(p.x - last_.x, p.y - last_.y) < maxJump_)
        DrawLine(image_, last_, p, kGridColor, kGridAlpha);
    // A point that was valid but too far away starts a new stretch, while an invalid one makes the
    // next valid point start it.
    haveLast_ = valid;
    last_ = p;
}

// About half or a whole power of ten for the field's diameter. Radius 10 gives diameter 20, m = 2
// and step 5; radius 30 gives 60, m = 6 and step 10. The radius must be positive for the
// logarithm.
double GridStepDeg(double radiusDeg)
{
    const double span = std::log10(2.0 * radiusDeg);
    const double p = std::floor(span);
    const double m = std::pow(10.0, span - p);
    const double step = m < 4.0 ? 0.5 * std::pow(10.0, p) : std::pow(10.0, p);
    // The lower limit also guarantees that DrawGrid's loops advance; the upper one turns the 50
    // degrees found for a radius of 90 into 15.
    return std::clamp(step, 0.1, 15.0);
}

double FieldRadiusDeg(const AstrometryReportInput& input)
{
    const PlatePointingModel& p = input.solution.pointing;
    // Half the image diagonal times the mean of both scales, with 3600 turning arcseconds into
    // degrees. An image of 1920 by 1080 at 120 per pixel gives 1101.5 * 120 / 3600 = 36.7 degrees.
    const double radius =
        std::hypot(input.image_width * 0.5, input.image_height * 0.5) * (p.scale_x + p.scale_y) / 2.0 / 3600.0;
    return std::clamp(radius, 0.05, 180.0);
}

// Brighter stars, with smaller magnitudes, get larger rings. With the faintest at 6, a star of 6
// has base 2 and lands on the minimum of 3, one of 4 gets about 7.9, and one of 0 is capped at 24.
float CatalogRingRadius(double faintestVmag, double vmag)
{
    const float base = static_cast<float>((faintestVmag - vmag + 4.0) * 0.5);
    const float r = 0.5f * std::pow(base, 2.512f);
    // A NaN magnitude or a negative base raised to a fractional power ends up here. It must be
    // caught first, since clamp would let NaN through.
    if (std::isnan(r))
        return 3.0f;
    return std::clamp(r, 3.0f, 24.0f);
}

float ObservationHalfSize(double fwhm)
{
    // Widths this small, zero and negative values included, get a fixed size instead of the lower
    // limit. Otherwise half the width is used: 20 gives 10, and 8 is raised from 4 to 5.
    if (fwhm <= 0.5)
        return 6.0f;
    return std::clamp(static_cast<float>(fwhm * 0.5), 5.0f, 25.0f);
}

// The order sets what lies on top: the grid goes underneath, and the centre cross, north marker
// and summary are drawn last so that stars cannot hide them.
void DrawReport(ReportImage& image, const AstrometryReportInput& input, const PlatePointingModel& corrected,
                const ProjectionContext& context, const ObservationIndex& observations,
                const ProjectedPositions& projected, const ReportMetrics& metrics)
{
    DrawGrid(image, input, corrected, context);
    DrawMatches(image, input, observations, projected);
    DrawCatalogStars(image, input, projected);
    DrawObservations(image, input);
    DrawResiduals(image, input, observations);
    const double cx = input.image_width * 0.5, cy = input.image_height * 0.5;
    DrawLine(image, {cx - 7.0, cy}, {cx + 7.0, cy}, kWhite, 255);
    DrawLine(image, {cx, cy - 7.0}, {cx, cy + 7.0}, kWhite, 255);
    DrawNorthMarker(image, input, corrected, context);
    DrawSummary(image, input, metrics);
}

}  // namespace ov::report_detail
