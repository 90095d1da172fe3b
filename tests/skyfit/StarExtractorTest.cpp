// Star extraction through the astrometry.net extractor on drawn star fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "skyfit/SkyFitStarExtractor.h"
#include "support/StarField.h"

namespace ov {
namespace {

using test::FieldStar;
using test::StarField;
using test::StarFieldOptions;

// Stars at seeded random positions and magnitudes 1 to 7.
std::vector<FieldStar> RandomStars(int count, const StarFieldOptions& options, uint64_t seed)
{
    std::vector<FieldStar> stars;
    uint64_t state = seed;
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int i = 0; i < count; ++i) {
        FieldStar star;
        star.catalog_id = i;
        star.x = 2 + next() * (options.width - 5);
        star.y = 2 + next() * (options.height - 5);
        star.vmag = 1 + 6 * next();
        stars.push_back(star);
    }
    return stars;
}

// The truth stars every extraction must find: 10 sigma above the
// background, 12 px inside the border, and 5 px clear of any other star
// (the gap between the two spots, each 3 sigma in radius).
std::vector<FieldStar> FindableStars(const StarField& field, const StarFieldOptions& options)
{
    std::vector<FieldStar> findable;
    for (const FieldStar& star : field.truth) {
        if (star.peak < 10 * options.noiseSigma || star.x < 12 || star.y < 12 || star.x > options.width - 13 ||
            star.y > options.height - 13)
            continue;
        const bool crowded = std::any_of(field.truth.begin(), field.truth.end(), [&](const FieldStar& other) {
            return &other != &star && std::hypot(other.x - star.x, other.y - star.y) < 5 + 6 * options.psfSigma;
        });
        if (!crowded)
            findable.push_back(star);
    }
    return findable;
}

const ImageStarObs* Nearest(const std::vector<ImageStarObs>& stars, double x, double y)
{
    const ImageStarObs* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const ImageStarObs& star : stars) {
        const double d = std::hypot(star.x - x, star.y - y);
        if (d < bestDistance) {
            bestDistance = d;
            best = &star;
        }
    }
    return best;
}

// Extraction on one field: the findable stars found and measured, ids and
// order as promised.
void CheckExtraction(const StarField& field, const StarFieldOptions& options)
{
    const StarExtractionResult result = ExtractImageStars(field.image, StarExtractionOptions());
    ASSERT_EQ(result.error, "");
    const std::vector<FieldStar> findable = FindableStars(field, options);
    ASSERT_GE(findable.size(), 8u);

    std::size_t found = 0;
    for (const FieldStar& truth : findable) {
        const ImageStarObs* star = Nearest(result.stars, truth.x, truth.y);
        if (star == nullptr || std::hypot(star->x - truth.x, star->y - truth.y) > 0.3)
            continue;
        ++found;
        // The detector's position, in its own convention (first pixel at 1).
        EXPECT_NEAR(star->raw_x, truth.x + 1, 1.5);
        EXPECT_NEAR(star->raw_y, truth.y + 1, 1.5);
    }
    EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(findable.size()))
        << found << " of " << findable.size();

    // Ids 1..n in acceptance order; the list ordered by SNR, then flux.
    std::vector<int32_t> ids;
    for (std::size_t i = 0; i < result.stars.size(); ++i) {
        const ImageStarObs& star = result.stars[i];
        ids.push_back(star.id);
        EXPECT_FALSE(star.manual);
        EXPECT_EQ(star.magnitude, 99.0);
        if (i > 0) {
            const ImageStarObs& before = result.stars[i - 1];
            EXPECT_TRUE(before.snr > star.snr || (before.snr == star.snr && before.flux >= star.flux));
        }
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], static_cast<int32_t>(i + 1));
}

TEST(ExtractImageStars, FindsAndMeasuresTheStarsOfAField)
{
    // A field of random stars, and the catalogue through a wide (3'/px) and
    // a narrow (1'/px) plate.
    StarFieldOptions options;
    std::vector<StarField> fields;
    fields.push_back(test::DrawStarField(RandomStars(350, options, 7), options));
    for (const double scale : {180.0, 60.0}) {
        ProjectionContext context;
        fields.push_back(test::GenerateStarField(test::ExamplePlate(scale, options.width, options.height, context),
                                                 context, options));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        SCOPED_TRACE(i);
        CheckExtraction(fields[i], options);
    }
}

TEST(ExtractImageStars, ImagesItCannotTake)
{
    StarExtractionOptions options;
    const GrayImage none;
    EXPECT_EQ(ExtractImageStars(none, options).error, "invalid grayscale image");
    const GrayImage colour(64, 64, GrayImage::Bgr24);
    EXPECT_EQ(ExtractImageStars(colour, options).error, "invalid grayscale image");

    GrayImage flat(128, 96, GrayImage::Gray8);
    std::fill(flat.data, flat.data + flat.stride * 96, uint8_t{40});
    const StarExtractionResult featureless = ExtractImageStars(flat, options);
    EXPECT_EQ(featureless.error, "simplexy star detection failed");
    EXPECT_TRUE(featureless.stars.empty());

    // Sizes the library cannot take are refused before it sees them.
    uint8_t pixel = 0;
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{0, 10},
                               {10, 0},
                               {std::size_t{1} << 20, 256},
                               {(std::size_t{1} << 27) + 1, 1},
                               {std::size_t{1} << 40, std::size_t{1} << 40}}) {
        const GrayImage huge(w, h, static_cast<std::ptrdiff_t>(w), GrayImage::Gray8, &pixel);
        EXPECT_EQ(ExtractImageStars(huge, options).error, "simplexy star detection failed") << w << "x" << h;
    }
}

// A noise-free symmetric spot centred on (x, y) on a 300 x 200 image whose
// right part carries noise, so that the extractor can estimate it.
GrayImage SingleSpot(double x, double y)
{
    GrayImage image(300, 200, GrayImage::Gray8);
    uint64_t state = 3;
    for (std::size_t j = 0; j < 200; ++j) {
        for (std::size_t i = 0; i < 300; ++i) {
            double v = 20;
            if (i >= 150) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                v += static_cast<double>(state >> 61) - 3.5;
            }
            const double dx = static_cast<double>(i) - x, dy = static_cast<double>(j) - y;
            v += 180 * std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5));
            image.data[static_cast<std::ptrdiff_t>(j) * image.stride + static_cast<std::ptrdiff_t>(i)] =
                static_cast<uint8_t>(std::lround(v));
        }
    }
    return image;
}

TEST(ExtractImageStars, Limits)
{
    StarFieldOptions fieldOptions;
    fieldOptions.width = 640;
    fieldOptions.height = 480;
    const StarField field = test::DrawStarField(RandomStars(60, fieldOptions, 11), fieldOptions);
    const StarExtractionResult all = ExtractImageStars(field.image, StarExtractionOptions());
    ASSERT_EQ(all.error, "");
    ASSERT_GT(all.stars.size(), 10u);

    StarExtractionOptions none;
    none.max_stars = 0;
    for (const int candidates : {0, -1}) {
        StarExtractionOptions noCandidates;
        noCandidates.max_candidates = candidates;
        const StarExtractionResult result = ExtractImageStars(field.image, noCandidates);
        EXPECT_TRUE(result.stars.empty());
        EXPECT_EQ(result.error, "");
    }
    const StarExtractionResult noStars = ExtractImageStars(field.image, none);
    EXPECT_TRUE(noStars.stars.empty());
    EXPECT_EQ(noStars.error, "");

    // Examination stops at the fifth accepted star: the same five stars.
    StarExtractionOptions five;
    five.max_stars = 5;
    const StarExtractionResult first = ExtractImageStars(field.image, five);
    ASSERT_EQ(first.stars.size(), 5u);
    for (const ImageStarObs& star : first.stars) {
        const auto same =
            std::find_if(all.stars.begin(), all.stars.end(), [&](const ImageStarObs& s) { return s.id == star.id; });
        ASSERT_NE(same, all.stars.end());
        EXPECT_EQ(same->x, star.x);
        EXPECT_LE(star.id, 5);
    }

    // An SNR equal to the minimum passes; just above it, the star is gone.
    const ImageStarObs& weakest = all.stars.back();
    StarExtractionOptions equal;
    equal.min_snr = weakest.snr;
    const auto hasWeakest = [&](const StarExtractionResult& r) {
        return std::any_of(r.stars.begin(), r.stars.end(), [&](const ImageStarObs& s) { return s.x == weakest.x; });
    };
    EXPECT_TRUE(hasWeakest(ExtractImageStars(field.image, equal)));
    equal.min_snr = std::nextafter(weakest.snr, 1e9);
    EXPECT_FALSE(hasWeakest(ExtractImageStars(field.image, equal)));
}

// The star of `result` near the spot at row 100 left of the noise, if any.
const ImageStarObs* SpotStar(const StarExtractionResult& result)
{
    for (const ImageStarObs& star : result.stars) {
        if (star.x < 100 && std::fabs(star.y - 100) < 2)
            return &star;
    }
    return nullptr;
}

TEST(ExtractImageStars, MarginTestsTheRefinedPositionToo)
{
    StarExtractionOptions options;
    options.edge_margin_px = 10;
    // Centred on the margin: kept.
    const StarExtractionResult on = ExtractImageStars(SingleSpot(10, 100), options);
    ASSERT_EQ(on.error, "");
    ASSERT_NE(SpotStar(on), nullptr);
    EXPECT_EQ(SpotStar(on)->x, 10.0);
    // Half a pixel outside: the detector's position (one more) passes, the
    // refined one does not.
    const StarExtractionResult off = ExtractImageStars(SingleSpot(9.5, 100), options);
    EXPECT_EQ(off.error, "");
    EXPECT_EQ(SpotStar(off), nullptr);
    options.edge_margin_px = 9;
    EXPECT_NE(SpotStar(ExtractImageStars(SingleSpot(9.5, 100), options)), nullptr);
}

}  // namespace
}  // namespace ov
