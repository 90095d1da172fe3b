// The astrometry report's raster routines, with golden pixels on a small
// black 128 x 64 image.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "catalog/SkyFitCatalog.h"
#include "skyfit/AstrometryReportDetail.h"
#include "support/StarField.h"

namespace ov::report_detail {
namespace {

// The drawing tests call a raster routine on a zeroed Canvas and, where the shape is known
// exactly, compare the whole set of lit pixels with a set built by hand, so a stray pixel fails
// just as a missing one does. Canvas turns the image bytes into Rgb values and LitPixels lists
// those that are not black, while separate colour checks pin the blend's rounding and the alphas.
// Other tests check sizes and grid steps by value, feed a polyline point by point, or run
// DrawReport on a single matched star.
constexpr int kW = 128;
constexpr int kH = 64;
constexpr Color kRed{255, 0, 0};
constexpr Color kWhite{255, 255, 255};

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

class Canvas {
public:
    Canvas(int w = kW, int h = kH) : view(w, h, ReportImage::Bgr24)
    {
        // Clears the visible bytes row by row through the stride, because a row may be longer than
        // w * 3. Lit depends on this black start.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w * 3; ++x)
                view.data[y * view.stride + x] = 0;
    }
    Rgb At(int x, int y) const
    {
        const uint8_t* p = view.data + y * view.stride + x * 3;
        // The bytes are stored blue, green, red, so they are read backwards to fill r, g, b.
        return {p[2], p[1], p[0]};
    }
    // A pixel drawn in black or with alpha 0 does not count as lit, so a shape needs another
    // colour to be seen.
    bool Lit(int x, int y) const { return !(At(x, y) == Rgb{0, 0, 0}); }
    std::set<std::pair<int, int>> LitPixels() const
    {
        std::set<std::pair<int, int>> lit;
        for (int y = 0; y < static_cast<int>(view.height); ++y)
            for (int x = 0; x < static_cast<int>(view.width); ++x)
                if (Lit(x, y))
                    lit.insert({x, y});
        return lit;
    }
    ReportImage view;
};

TEST(ReportDrawTest, BlendPixelRoundsAndSkipsPixelsOffTheImage)
{
    Canvas c;
    c.view.data[0] = 100;  // blue of pixel (0, 0)
    c.view.data[1] = 100;
    c.view.data[2] = 100;
    BlendPixel(c.view, 0, 0, Color{200, 0, 255}, 55);
    // (c * a + p * (255 - a) + 127) / 255, truncating.
    EXPECT_EQ(c.At(0, 0), (Rgb{(200 * 55 + 100 * 200 + 127) / 255, (0 + 100 * 200 + 127) / 255,
                               (255 * 55 + 100 * 200 + 127) / 255}));
    EXPECT_EQ(c.At(0, 0), (Rgb{122, 78, 133}));
    BlendPixel(c.view, 1, 0, Color{7, 8, 9}, 255);
    EXPECT_EQ(c.At(1, 0), (Rgb{7, 8, 9}));
    BlendPixel(c.view, 2, 0, Color{7, 8, 9}, 0);
    EXPECT_EQ(c.At(2, 0), (Rgb{0, 0, 0}));
    // One step beyond each of the four edges. Without a bounds check, x = -1 or x = kW could land
    // in a neighbouring row or in padding.
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {kW, 0}, {0, kH}})
        BlendPixel(c.view, x, y, kRed, 255);
    // Only (0, 0) and (1, 0) are lit: alpha 0 left (2, 0) black and the four outside calls added
    // nothing.
    EXPECT_EQ(c.LitPixels().size(), 2u);
}

TEST(ReportDrawTest, LinesAreClippedToTheImage)
{
    Canvas across;
    DrawLine(across.view, {-10.0, 10.0}, {200.0, 10.0}, kRed, 255);
    std::set<std::pair<int, int>> row;
    for (int x = 0; x < kW; ++x)
        row.insert({x, 10});
    EXPECT_EQ(across.LitPixels(), row);

    Canvas diagonal;
    DrawLine(diagonal.view, {-10.0, -10.0}, {300.0, 300.0}, kRed, 255);
    std::set<std::pair<int, int>> steps;
    // The image is wider than high, so the diagonal leaves at the bottom after (63, 63), though x
    // could go on to 127.
    for (int k = 0; k < kH; ++k)
        steps.insert({k, k});
    EXPECT_EQ(diagonal.LitPixels(), steps);

    Canvas outside;
    // The first line keeps x below 0 and the second keeps x at 130 or more, beyond column 127. The
    // third has a NaN coordinate, and the thick one reaches only one pixel from y = -3.
    DrawLine(outside.view, {-5.0, -5.0}, {-1.0, 70.0}, kRed, 255);
    DrawLine(outside.view, {130.0, -20.0}, {200.0, 10.0}, kRed, 255);
    DrawLine(outside.view, {0.0, NAN}, {10.0, 10.0}, kRed, 255);
    DrawThickLine(outside.view, {-50.0, -3.0}, {200.0, -3.0}, 2.0f, kRed, 255);
    EXPECT_TRUE(outside.LitPixels().empty());

    Canvas point;
    // A line of no length still lights one pixel, the nearest: 5.4 goes to 5 and 6.6 to 7.
    DrawLine(point.view, {5.4, 6.6}, {5.4, 6.6}, kRed, 255);
    EXPECT_EQ(point.LitPixels(), (std::set<std::pair<int, int>>{{5, 7}}));
}

TEST(ReportDrawTest, ThickLinesHaveSquareEndsAtTheirEndPoints)
{
    Canvas c;
    DrawThickLine(c.view, {10.0, 20.0}, {30.0, 20.0}, 2.0f, kRed, 255);
    std::set<std::pair<int, int>> band;
    // Width 2 reaches 1.0 to either side of y = 20, edges included, hence three rows. The ends add
    // no columns before 10 or after 30.
    for (int x = 10; x <= 30; ++x)
        for (int y = 19; y <= 21; ++y)
            band.insert({x, y});
    EXPECT_EQ(c.LitPixels(), band);

    Canvas vertical;
    // Half of 1.5 is 0.75, so columns 49 and 51, at distance 1, stay dark.
    DrawThickLine(vertical.view, {50.0, 5.0}, {50.0, 9.0}, 1.5f, kRed, 255);
    std::set<std::pair<int, int>> column;
    for (int y = 5; y <= 9; ++y)
        column.insert({50, y});
    EXPECT_EQ(vertical.LitPixels(), column);

    Canvas nothing;
    DrawThickLine(nothing.view, {1.0, 1.0}, {9.0, 9.0}, 0.0f, kRed, 255);
    DrawThickLine(nothing.view, {1.0, 1.0}, {9.0, 9.0}, NAN, kRed, 255);
    EXPECT_TRUE(nothing.LitPixels().empty());
}

TEST(ReportDrawTest, TrianglesFillEdgesIncludedInEitherWinding)
{
    std::set<std::pair<int, int>> expected;
    // The long edge runs along x + y = 30 and belongs to the triangle: row 10 spans x = 10 to 20,
    // and row 20 holds x = 10 alone.
    for (int y = 10; y <= 20; ++y)
        for (int x = 10; x <= 30 - y; ++x)
            expected.insert({x, y});
    Canvas clockwise, counter;
    DrawFilledTriangle(clockwise.view, {10.0, 10.0}, {20.0, 10.0}, {10.0, 20.0}, kRed);
    DrawFilledTriangle(counter.view, {10.0, 10.0}, {10.0, 20.0}, {20.0, 10.0}, kRed);
    EXPECT_EQ(clockwise.LitPixels(), expected);
    EXPECT_EQ(counter.LitPixels(), expected);
    EXPECT_EQ(clockwise.At(10, 10), (Rgb{(255 * 220 + 127) / 255, 0, 0}));  // alpha 220
}

TEST(ReportDrawTest, RingsAndTheDiscOfRadiusZero)
{
    Canvas ring;
    DrawThickCircle(ring.view, {60.0, 30.0}, 5.0f, kRed);
    // This loop only rules out pixels too far from the circle and would pass on an empty canvas,
    // so the spot checks below prove that the ring is there.
    for (const auto& [x, y] : ring.LitPixels()) {
        const double d = std::hypot(x - 60.0, y - 30.0);
        EXPECT_LE(std::fabs(d - 5.0), 0.75) << x << "," << y;
    }
    EXPECT_TRUE(ring.Lit(65, 30));
    EXPECT_TRUE(ring.Lit(60, 25));
    EXPECT_TRUE(ring.Lit(64, 33));  // at 5.0
    EXPECT_FALSE(ring.Lit(60, 30));
    EXPECT_FALSE(ring.Lit(66, 30));
    EXPECT_EQ(ring.At(65, 30), (Rgb{(255 * 180 + 127) / 255, 0, 0}));  // alpha 180

    Canvas disc;
    // The four surrounding pixel centres lie 0.71 from (20.5, 20.5), within the ring's 0.75 half
    // width, so radius 0 gives a small disc instead of nothing.
    DrawThickCircle(disc.view, {20.5, 20.5}, 0.0f, kRed);
    EXPECT_EQ(disc.LitPixels(), (std::set<std::pair<int, int>>{{20, 20}, {21, 20}, {20, 21}, {21, 21}}));

    Canvas none;
    DrawThickCircle(none.view, {20.0, 20.0}, -1.0f, kRed);
    DrawThickCircle(none.view, {NAN, 20.0}, 3.0f, kRed);
    EXPECT_TRUE(none.LitPixels().empty());
}

TEST(ReportDrawTest, SquaresAndOutlines)
{
    Canvas square;
    DrawFilledSquare(square.view, {50.0, 30.0}, kRed);
    std::set<std::pair<int, int>> box;
    for (int x = 48; x <= 52; ++x)
        for (int y = 28; y <= 32; ++y)
            box.insert({x, y});
    EXPECT_EQ(square.LitPixels(), box);

    Canvas corner;
    // The square spans -3 to 1 on both axes, and clipping leaves columns and rows 0 and 1.
    DrawFilledSquare(corner.view, {-1.0, -1.0}, kRed);
    EXPECT_EQ(corner.LitPixels(), (std::set<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
    DrawFilledSquare(corner.view, {-3.0, 10.0}, kRed);  // wholly outside
    EXPECT_EQ(corner.LitPixels().size(), 4u);

    Canvas outline;
    DrawThickRectangleOutline(outline.view, {64.0, 32.0}, 6.0f, kRed);
    std::set<std::pair<int, int>> frame;
    // The sides run at x = 58 and 70 and y = 26 and 38, six pixels from the centre, and each is
    // three pixels thick, so the frame spans 57 to 71 by 25 to 39.
    for (int x = 57; x <= 71; ++x)
        for (int y = 25; y <= 39; ++y)
            if (x <= 59 || x >= 69 || y <= 27 || y >= 37)
                frame.insert({x, y});
    // Square ends: the corners outside the end points stay dark.
    for (auto corner : {std::pair{57, 25}, {71, 25}, {57, 39}, {71, 39}})
        frame.erase(corner);
    EXPECT_EQ(outline.LitPixels(), frame);
}

// Pixels a glyph of the font sets, relative to its top-left corner.
std::set<std::pair<int, int>> GlyphPixels(const std::vector<uint8_t>& rows, int left, int top)
{
    // Needs at least seven rows. Bit 0x10 is the leftmost of five columns, so 0x11 lights the two
    // outer columns and 0x0E the three between.
    std::set<std::pair<int, int>> pixels;
    for (int r = 0; r < 7; ++r)
        for (int k = 0; k < 5; ++k)
            if (rows[r] & (0x10 >> k))
                pixels.insert({left + k, top + r});
    return pixels;
}

TEST(ReportDrawTest, TextDrawsCapitalsTheNewOAndClipsAtTheEdges)
{
    Canvas o;
    DrawText(o.view, 10, 5, "O", kWhite);
    EXPECT_EQ(o.LitPixels(), GlyphPixels({0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, 10, 5));
    EXPECT_EQ(o.At(10, 6), (Rgb{255, 255, 255}));

    Canvas lower, upper;
    DrawText(lower.view, 3, 3, "roll n.5", kWhite);
    DrawText(upper.view, 3, 3, "ROLL N.5", kWhite);
    EXPECT_EQ(lower.LitPixels(), upper.LitPixels());
    // "R" then "O": the space moves the pen four columns.
    Canvas spaced;
    // A dash moves the pen six columns, from 0 to 6, and the space moves it on to 10, where the
    // second dash starts.
    DrawText(spaced.view, 0, 0, "- -", kWhite);
    EXPECT_EQ(spaced.LitPixels(),
              (std::set<std::pair<int, int>>{
                  {0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}, {10, 3}, {11, 3}, {12, 3}, {13, 3}, {14, 3}}));

    // Pen 120 draws, 126 draws its two visible columns, then 132 ends it.
    Canvas right;
    DrawText(right.view, 120, 10, "---------", kWhite);
    std::set<std::pair<int, int>> dashes;
    for (int x = 120; x <= 124; ++x)
        dashes.insert({x, 13});
    dashes.insert({126, 13});
    dashes.insert({127, 13});
    EXPECT_EQ(right.LitPixels(), dashes);

    Canvas bottom;
    // Only rows 61 to 63 are on the image, so the expected glyph keeps its top three rows and has
    // zeros for the four cut off.
    DrawText(bottom.view, 0, kH - 3, "8", kWhite);
    EXPECT_EQ(bottom.LitPixels(), GlyphPixels({0x0E, 0x11, 0x11, 0, 0, 0, 0}, 0, kH - 3));

    Canvas blank;
    // Characters without a glyph leave no pixels, and neither does text placed wholly beyond the
    // top left corner.
    DrawText(blank.view, 0, 0, "BQW;@Z~", kWhite);
    DrawText(blank.view, -100, -100, "88", kWhite);
    EXPECT_TRUE(blank.LitPixels().empty());
}

TEST(ReportDrawTest, RingRadiiAndSquareSizesFollowBrightnessAndWidth)
{
    // Equal arguments give the smallest radius here, 3. It grows as the second falls, until -1.0
    // and -3.0 both stop at 24.
    EXPECT_EQ(CatalogRingRadius(5.0, 5.0), 3.0f);
    EXPECT_NEAR(CatalogRingRadius(5.0, 1.0), 16.3, 0.05);
    EXPECT_EQ(CatalogRingRadius(5.0, -1.0), 24.0f);
    EXPECT_EQ(CatalogRingRadius(5.0, -3.0), 24.0f);
    // A width of 30 gives its half, 15. Half of 8 would be 4 but is raised to 5, and 100 is held
    // at 25. The tiny width 0.4 gets 6, not the minimum of 5.
    EXPECT_EQ(ObservationHalfSize(0.4), 6.0f);
    EXPECT_EQ(ObservationHalfSize(8.0), 5.0f);
    EXPECT_EQ(ObservationHalfSize(30.0), 15.0f);
    EXPECT_EQ(ObservationHalfSize(100.0), 25.0f);
}

TEST(ReportDrawTest, GridStepFollowsTheFieldRadius)
{
    // Steps run from 0.1 for the smallest radii to 15, where 60 and 180 degrees meet.
    const std::pair<double, double> cases[] = {{0.05, 0.1},   {1.0, 0.5}, {30.0, 10.0}, {60.0, 15.0},
                                               {180.0, 15.0}, {0.3, 0.1}, {2.5, 1.0},   {12.0, 5.0}};
    for (const auto& [radius, step] : cases)
        EXPECT_DOUBLE_EQ(GridStepDeg(radius), step) << radius;
}

TEST(ReportDrawTest, GridPolylinesBreakAtPointsOffTheImageAndAtLongJumps)
{
    Canvas c;
    {
        GridPolyline line(c.view);
        line.Add(true, {10.0, 10.0});
        line.Add(true, {-0.5, 10.0});  // off the image: no segment to it
        line.Add(true, {5.0, 10.0});   // nor from it
        line.Add(true, {9.0, 10.0});
        line.Add(false, {12.0, 10.0});  // did not project
        line.Add(true, {15.0, 10.0});
        // The jump draws nothing, but its end point starts a new run, so the next segment goes
        // from (40, 20) to (45, 20).
        line.Add(true, {40.0, 20.0});  // 26.9 px > 0.08 x 128
        line.Add(true, {45.0, 20.0});
    }
    std::set<std::pair<int, int>> expected;
    for (int x = 5; x <= 9; ++x)
        expected.insert({x, 10});
    for (int x = 40; x <= 45; ++x)
        expected.insert({x, 20});
    EXPECT_EQ(c.LitPixels(), expected);
    // Gray 180 at alpha 55 over black: (9900 + 127) / 255 gives 39 in each channel.
    EXPECT_EQ(c.At(5, 10), (Rgb{(180 * 55 + 127) / 255, (180 * 55 + 127) / 255, (180 * 55 + 127) / 255}));
}

// A report input over the example plate for a small image.
AstrometryReportInput PlateInput(int w, int h, ProjectionContext& context)
{
    AstrometryReportInput input;
    input.image_width = w;
    input.image_height = h;
    input.solution = test::ExamplePlate(200.0, w, h, context);
    // Comes after the ExamplePlate call because it reads context.jd. 2440587.5 is the Julian date
    // of the Unix epoch, so one day later gives 86400 seconds.
    input.event_time = (context.jd - 2440587.5) * 86400.0;
    context.refraction = true;
    return input;
}

TEST(ReportDrawTest, ArrowheadAppearsOnlyBeyondTwelvePixels)
{
    const auto arrowGreen = [](double distance) {
        Canvas c;
        ProjectionContext context;
        AstrometryReportInput input = PlateInput(kW, kH, context);
        ImageStarObs o;
        o.id = 1;
        o.x = 40.0;
        o.y = 32.0;
        o.fwhm = 20.0;  // its square's right edge at x = 50
        input.observations = {o};
        // Observation 1 and star 7 are the keys of the two maps below, and the distance must agree
        // in the match, the residual and the projected point.
        input.matches = {StarMatch{1, 7, 1.0, distance, distance}};
        input.residuals = {ResidualSample{distance, 0.0, distance, distance}};
        // The index points into input.observations, so that vector must not change before
        // DrawReport returns.
        const ObservationIndex observations{{1, &input.observations[0]}};
        const ProjectedPositions projected{{7, Point{40.0 + distance, 32.0}}};
        PlatePointingModel corrected;
        corrected.scale_x = corrected.scale_y = 1.0;  // projects nothing onto the image: no grid
        corrected.ra0_rad = NAN;
        DrawReport(c.view, input, corrected, context, observations, projected, ReportMetrics{});
        // Inside the head's triangle, off the line, the ring and the square.
        const Rgb p = c.At(45, 33);
        // Gray and white have equal green and red and cancel out, which leaves only a green tint
        // to measure.
        return p.g - p.r;
    };
    // At exactly 12 pixels there is still no head; half a pixel more brings it.
    EXPECT_LT(arrowGreen(12.0), 50);
    EXPECT_GT(arrowGreen(12.5), 50);
}

}  // namespace
}  // namespace ov::report_detail
