#pragma once

// The astrometry report's own pieces, shared by its two source files and
// visible to its tests: the raster routines with their 5x7 font, the input
// checks, path normalisation and a seam inside the publication.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "simd/SimdView.h"
#include "skyfit/AstrometryReport.h"

namespace ov::report_detail {

// The 24-bit BGR image drawn on; a non-owning view over pixels owned by the
// caller.
using ReportImage = Simd::View<Simd::MiAllocator>;

// A pixel position; the centre of pixel (i, j) is at (i, j).
struct Point {
    double x = 0.0;
    double y = 0.0;
};

// A colour given as red, green, blue; written into BGR pixels.
struct Color {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// The two residual figures, recomputed from the report's residuals.
struct ReportMetrics {
    double rms_px = 0.0;
    double rms_arcsec = 0.0;
};

using ObservationIndex = std::unordered_map<int32_t, const ImageStarObs*>;
using ProjectedPositions = std::unordered_map<int32_t, Point>;

// ---- Raster routines: draw in place, never fail; what cannot be drawn is
// skipped.
void BlendPixel(ReportImage& image, int32_t x, int32_t y, Color color, uint8_t alpha);
bool ClipLine(double width, double height, double& x0, double& y0, double& x1, double& y1);
bool ClipRasterBounds(const ReportImage& image, double minX, double minY, double maxX, double maxY, int32_t& c0,
                      int32_t& r0, int32_t& c1, int32_t& r1);
void DrawLine(ReportImage& image, Point a, Point b, Color color, uint8_t alpha);
void DrawThickLine(ReportImage& image, Point a, Point b, float width, Color color, uint8_t alpha);
void DrawFilledTriangle(ReportImage& image, Point v1, Point v2, Point v3, Color color);
void DrawThickCircle(ReportImage& image, Point centre, float radius, Color color);
void DrawThickRectangleOutline(ReportImage& image, Point centre, float halfSize, Color color);
void DrawFilledSquare(ReportImage& image, Point centre, Color color);
void DrawText(ReportImage& image, int32_t left, int32_t top, const std::string& text, Color color);

// One grid line drawn through its points in order: a point that did not
// project or lies off the image breaks the line, and so does a jump of 0.08
// image widths or more between neighbours.
class GridPolyline {
public:
    explicit GridPolyline(ReportImage& image);
    void Add(bool projected, Point p);

private:
    ReportImage& image_;
    const double maxJump_;
    Point last_;
    bool haveLast_ = false;
};

// Grid spacing in degrees for a field of `radiusDeg`, and the field radius of
// the input's image under its solution's scale.
double GridStepDeg(double radiusDeg);
double FieldRadiusDeg(const AstrometryReportInput& input);
// Ring radius of a projected catalogue star and half-size of a measured
// star's square.
float CatalogRingRadius(double faintestVmag, double vmag);
float ObservationHalfSize(double fwhm);

// Everything the report draws, in its order, on the decoded event image.
void DrawReport(ReportImage& image, const AstrometryReportInput& input, const PlatePointingModel& corrected,
                const ProjectionContext& context, const ObservationIndex& observations,
                const ProjectedPositions& projected, const ReportMetrics& metrics);

// ---- Input checks.
// 0 fits, 1 header invalid, 2 size mismatch, 3 too large.
int PreflightPng(const std::vector<uint8_t>& bytes, int32_t width, int32_t height);
bool ValidDistortionStorage(const DistortionModel& model);
bool ValidateResidualSemantics(const AstrometryReportInput& input, const ObservationIndex& observations,
                               const ProjectedPositions& projected, ReportMetrics& metrics);

// Lexically normalised weakly canonical form of `path` made absolute (links
// of its existing leading part resolved, the working directory's included),
// falling back to the normalised absolute form and then to the normalised
// path itself. Never fails and touches no file.
std::filesystem::path NormalizedAbsolutePath(const std::filesystem::path& path);

// Called, when set, once both temporaries are written (before they are read
// back) and again between the two hard links; lets a test act as a
// competing writer. Set it only while no report runs.
enum class PublicationStage { TemporariesWritten, ImageLinked };
using PublicationSeam = void (*)(PublicationStage stage, void* context);
void SetPublicationSeam(PublicationSeam seam, void* context);

}  // namespace ov::report_detail
