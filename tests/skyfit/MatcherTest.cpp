// Catalogue matching: the scoring rules on small tables, and extracted stars
// paired with catalogue predictions on generated star fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <utility>
#include <vector>

#include "catalog/SkyFitCatalog.h"
#include "skyfit/SkyFitMatcher.h"
#include "skyfit/SkyFitStarExtractor.h"
#include "support/StarField.h"

namespace ov {
namespace {

// Upper end of the radius window when a test doesn't care about it: the window is half-open, and
// each finite normalised radius lies below infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The id is unrelated to the position in the vector. Matches come back with obs_index, the
// position, while existing matches name the id. An SNR of 0 earns no signal bonus, so the score
// stays plain distance.
ImageStarObs Obs(int32_t id, double x, double y, double snr = 0.0)
{
    ImageStarObs obs;
    obs.id = id;
    obs.x = x;
    obs.y = y;
    obs.snr = snr;
    return obs;
}

// V 8 is where the brightness bonus reaches zero, so a star built from the id alone adds nothing
// to a score. Right ascension and declination matter to the FindCandidates tests;
// BuildUniqueMatches works here from the predicted pixels.
CatalogStar Cat(int32_t id, float vmag = 8.0f, double ra = 0.0, double dec = 0.0)
{
    CatalogStar star;
    star.id = id;
    star.vmag = vmag;
    star.ra_rad = ra;
    star.dec_rad = dec;
    return star;
}

// The index is the star's position in the catalogue vector, not its id: Prediction(0, ...) refers
// to Cat(100) when that star comes first.
PredictedCatalogStar Prediction(int32_t index, double x, double y, double normRadius = 0.0)
{
    return {index, x, y, normRadius};
}

// Puts the arguments most tests vary first and fixes the cap at 1000, far above these tables, so a
// missing pair is never the cap's doing. Tests of the cap call BuildUniqueMatches directly.
std::vector<CandidateMatch> Match(const std::vector<ImageStarObs>& obs, const std::vector<CatalogStar>& catalog,
                                  const std::vector<PredictedCatalogStar>& predictions, double radius,
                                  const std::vector<StarMatch>& existing = {}, double lower = 0.0, double upper = kInf)
{
    return BuildUniqueMatches(obs, catalog, predictions, existing, lower, upper, radius, 1000);
}

TEST(BuildUniqueMatches, RadiusAndDistance)
{
    const std::vector<CatalogStar> catalog = {Cat(100)};
    // A radius of zero or less gives no pairs even at distance 0, where d / radius would be 0 / 0.
    EXPECT_TRUE(Match({Obs(1, 10, 10)}, catalog, {Prediction(0, 10, 10)}, 0.0).empty());
    EXPECT_TRUE(Match({Obs(1, 10, 10)}, catalog, {Prediction(0, 10, 10)}, -1.0).empty());
    // d equal to the radius takes part, with d / radius = 1.
    const auto atRadius = Match({Obs(1, 13, 14)}, catalog, {Prediction(0, 10, 10)}, 5.0);
    ASSERT_EQ(atRadius.size(), 1u);
    // The offsets 3 and 4 give a distance of exactly 5, so plain equality holds. At 14.01 below,
    // the distance is about 5.008 and the pair drops out.
    EXPECT_EQ(atRadius[0].distance_px, 5.0);
    EXPECT_DOUBLE_EQ(atRadius[0].score, 1.0);
    EXPECT_TRUE(Match({Obs(1, 13, 14.01)}, catalog, {Prediction(0, 10, 10)}, 5.0).empty());
}

TEST(BuildUniqueMatches, OnlyMutualBestPairsAndNoSecondPass)
{
    // Two observations 1 and 2 px from one prediction: only the nearer.
    const auto pairs = Match({Obs(1, 12, 10), Obs(2, 11, 10)}, {Cat(100)}, {Prediction(0, 10, 10)}, 5.0);
    ASSERT_EQ(pairs.size(), 1u);
    // Index 1 is the observation with id 2, at x = 11.
    EXPECT_EQ(pairs[0].obs_index, 1);
    EXPECT_EQ(pairs[0].catalog_index, 0);

    // Observation 0's best star (A) prefers observation 1; its second-best
    // star B stays free, and it stays unmatched all the same.
    const std::vector<CatalogStar> catalog = {Cat(100), Cat(200)};
    // Observation 0 at x = 11 is 1 px from A and 3 px from B; observation 1 sits on A and is 4 px
    // from B. All four distances are inside the radius of 5, so a greedy second round would pair
    // observation 0 with B. Mutual preference leaves it out.
    const auto noSecond =
        Match({Obs(1, 11, 10), Obs(2, 10, 10)}, catalog, {Prediction(0, 10, 10), Prediction(1, 14, 10)}, 5.0);
    ASSERT_EQ(noSecond.size(), 1u);
    EXPECT_EQ(noSecond[0].obs_index, 1);
}

TEST(BuildUniqueMatches, NormalisedRadiusBounds)
{
    const std::vector<CatalogStar> catalog = {Cat(100)};
    struct Case {
        double normRadius, lower, upper;
        bool used;
    };
    // The lower bound is included and the upper one is not: 0.2 passes in [0.2, 0.5) and 0.5
    // fails. Adjacent rings therefore share no star. The observation sits on the prediction, so
    // the window alone decides.
    for (const Case c : {Case{0.5, 0.2, 0.5, false}, Case{0.2, 0.2, 0.5, true}, Case{0.9, 0.0, kInf, true},
                         Case{0.0, 0.0, kInf, true}, Case{0.1, 0.2, 0.5, false}}) {
        const auto pairs =
            Match({Obs(1, 10, 10)}, catalog, {Prediction(0, 10, 10, c.normRadius)}, 5.0, {}, c.lower, c.upper);
        EXPECT_EQ(pairs.size(), c.used ? 1u : 0u) << c.normRadius << " in [" << c.lower << ", " << c.upper << ")";
    }
}

TEST(BuildUniqueMatches, ScoreTerms)
{
    // A lower score is better. The expected values follow distance / radius, less up to 0.18 for
    // brightness, less up to 0.2 for signal, plus a term that grows with the distance from the
    // image centre. Brightness counts as (8 - V) / 8 and signal as SNR / 20, both held between 0
    // and 1.
    struct Case {
        float vmag;
        double snr;
        double normRadius;
        double score;  // distance 1 of radius 4: 0.25 from the distance
    };
    const Case cases[] = {
        {99.0f, 0.0, 0.0, 0.25},              // no magnitude: no bonus
        {-1.46f, 0.0, 0.0, 0.25 - 0.18},      // clamped to the full bonus
        {8.0f, 0.0, 0.0, 0.25},               // V 8: none
        {4.0f, 0.0, 0.0, 0.25 - 0.18 * 0.5},  // half
        {8.0f, 40.0, 0.0, 0.25 - 0.2},        // SNR 40 counts as 20
        {8.0f, 20.0, 0.0, 0.25 - 0.2},
        {8.0f, 10.0, 0.5, 0.25 - 0.1 + 0.04},  // half the signal bonus; radius term
    };
    // The last case traces as 1 / 4 = 0.25, less 0.2 x 10 / 20 = 0.1, plus 0.04 at normalised
    // radius 0.5, which makes 0.19.
    for (const Case& c : cases) {
        const auto pairs =
            Match({Obs(1, 11, 10, c.snr)}, {Cat(100, c.vmag)}, {Prediction(0, 10, 10, c.normRadius)}, 4.0);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_NEAR(pairs[0].score, c.score, 1e-12) << c.vmag << " " << c.snr << " " << c.normRadius;
    }
}

TEST(BuildUniqueMatches, ExistingMatchesExcludeTheirStarsAndOutOfRangeIndexesAreSkipped)
{
    const std::vector<CatalogStar> catalog = {Cat(100), Cat(200)};
    const std::vector<ImageStarObs> obs = {Obs(1, 10, 10), Obs(2, 50, 50)};
    // Indexes 2 and -1 lie outside the two-star catalogue. They share the positions of the valid
    // predictions, so they would compete for the same observations if they were not skipped.
    const std::vector<PredictedCatalogStar> predictions = {Prediction(0, 10, 10), Prediction(1, 50, 50),
                                                           Prediction(2, 10, 10), Prediction(-1, 50, 50)};
    EXPECT_EQ(Match(obs, catalog, predictions, 3.0).size(), 2u);
    // Existing matches exclude by id, each side on its own. Id 1 removes the first observation
    // although star 999 is not in the table, and 200 removes the second star although observation
    // 77 does not exist. What remains, observation 2 and star 100, is too far apart to pair.
    const auto pairs = Match(obs, catalog, predictions, 3.0, {MakeMatch(1, 999, 1.0), MakeMatch(77, 200, 1.0)});
    EXPECT_TRUE(pairs.empty());
    // With star 200 free again, observation 2 pairs with it; the result carries its index, 1.
    const auto one = Match(obs, catalog, predictions, 3.0, {MakeMatch(1, 999, 1.0)});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].obs_index, 1);
}

TEST(BuildUniqueMatches, EqualScoresComeOutNearerFirstAndTheCountIsCut)
{
    // 4/10 - 0.2 x 1 and 2/10 - 0: both exactly 0.2.
    const std::vector<ImageStarObs> obs = {Obs(1, 14, 10, 20.0), Obs(2, 102, 10, 0.0)};
    const std::vector<CatalogStar> catalog = {Cat(100), Cat(200)};
    const std::vector<PredictedCatalogStar> predictions = {Prediction(0, 10, 10), Prediction(1, 100, 10)};
    const auto pairs = Match(obs, catalog, predictions, 10.0);
    ASSERT_EQ(pairs.size(), 2u);
    // Exact equality matters, since a difference in the last bit would decide the order before the
    // tie-break could. It holds because the double for 0.4 is twice the one for 0.2, so the
    // subtraction is exact.
    EXPECT_EQ(pairs[0].score, pairs[1].score);
    // The tie goes to the pair 2 px apart over the one 4 px apart, although its observation comes
    // later in the input.
    EXPECT_EQ(pairs[0].obs_index, 1);
    EXPECT_EQ(pairs[1].obs_index, 0);
    // The cap is applied after the ordering: one allowed pair is the first of the sorted list, not
    // the first observation.
    const auto first = BuildUniqueMatches(obs, catalog, predictions, {}, 0.0, kInf, 10.0, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].obs_index, 1);
    EXPECT_TRUE(BuildUniqueMatches(obs, catalog, predictions, {}, 0.0, kInf, 10.0, 0).empty());
    EXPECT_TRUE(Match({}, catalog, predictions, 10.0).empty());
    EXPECT_TRUE(Match(obs, {}, predictions, 10.0).empty());
    EXPECT_TRUE(Match(obs, catalog, {}, 10.0).empty());
}

TEST(FindCandidates, NearestFirstWithinTheRadius)
{
    const double deg = std::numbers::pi / 180;
    const std::vector<CatalogStar> catalog = {Cat(1, 5, 10 * deg, 0), Cat(2, 5, 10.5 * deg, 0),
                                              Cat(3, 5, 10.2 * deg, 0), Cat(4, 5, 30 * deg, 0)};
    // Results are positions in the catalogue, not ids. The separations are 0, 0.5, 0.2 and 20
    // degrees, so the order is 0, 2, 1 and the last star is outside. A limit of 2 then keeps the
    // two nearest.
    EXPECT_EQ(FindCandidates(catalog, 10 * deg, 0, 1 * deg, 10), (std::vector<int32_t>{0, 2, 1}));
    EXPECT_EQ(FindCandidates(catalog, 10 * deg, 0, 1 * deg, 2), (std::vector<int32_t>{0, 2}));
    EXPECT_TRUE(FindCandidates(catalog, 10 * deg, 0, 1 * deg, 0).empty());
    EXPECT_EQ(FindCandidates(catalog, 10 * deg, 0, 0.0, 10), (std::vector<int32_t>{0}));
}

TEST(FindCandidates, ZeroRadiusFindsEveryCatalogueStarAtItsOwnPosition)
{
    // The inverse cosine behind the separation leaves up to some 1e-8 rad
    // between a position and itself; a radius of 0 must still find the star.
    std::vector<CatalogStar> catalog;
    ASSERT_TRUE(LoadBsc5Catalog(catalog));
    // Keys compare the exact doubles, and the lookup below uses the same stored values, so at()
    // finds an entry for each star. Indexes are appended in rising order, which leaves each list
    // sorted.
    std::map<std::pair<double, double>, std::vector<int32_t>> atPosition;
    for (std::size_t i = 0; i < catalog.size(); ++i)
        atPosition[{catalog[i].ra_rad, catalog[i].dec_rad}].push_back(static_cast<int32_t>(i));
    // Each star, searched at its own position, comes back with exactly the
    // stars that share that position (the components of a few doubles).
    std::size_t missed = 0;
    for (const CatalogStar& star : catalog) {
        // The limit is the whole catalogue, so it cannot cut off a star that shares the position.
        // The sort that follows removes the nearest-first order, which means nothing among stars
        // at one place, to compare with the rising lists.
        std::vector<int32_t> found = FindCandidates(catalog, star.ra_rad, star.dec_rad, 0.0, catalog.size());
        std::sort(found.begin(), found.end());
        if (found != atPosition.at({star.ra_rad, star.dec_rad}))
            ++missed;
    }
    EXPECT_EQ(missed, 0u) << "of " << catalog.size() << " stars";
}

TEST(StarMatches, MakeAndRemove)
{
    const StarMatch m = MakeMatch(3, 4, 0.5);
    EXPECT_EQ(m.obs_id, 3);
    EXPECT_EQ(m.catalog_id, 4);
    EXPECT_EQ(m.weight, 0.5);
    EXPECT_EQ(m.residual_px, 0.0);
    EXPECT_EQ(m.residual_arcsec, 0.0);
    std::vector<StarMatch> matches = {MakeMatch(1, 10, 1), MakeMatch(2, 20, 1), MakeMatch(1, 30, 1),
                                      MakeMatch(3, 10, 1)};
    // Observation 1 appears twice, with stars 10 and 30, and both entries go while the others keep
    // their order. Removing star 10 next takes the entry of observation 3 and leaves 2 with 20.
    RemoveMatchesByObs(matches, 1);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].obs_id, 2);
    EXPECT_EQ(matches[1].obs_id, 3);
    RemoveMatchesByCat(matches, 10);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].catalog_id, 20);
}

// The catalogue stars of a field and their predictions: the drawn truth,
// moved by `transform`.
template <typename Transform>
void Predictions(const test::StarField& field, int width, int height, Transform transform,
                 std::vector<CatalogStar>& catalog, std::vector<PredictedCatalogStar>& predictions)
{
    // Holds pointers into the catalogue view for the length of this call; the output vectors
    // receive copies.
    std::map<int32_t, const CatalogStar*> byId;
    const CatalogView all = GetBsc5Catalog();
    for (uint64_t i = 0; i < all.count; ++i)
        byId[all.stars[i].id] = &all.stars[i];
    // Normalises the distance from the centre so that an image corner has radius 1. The moved
    // position is what gets measured, since the transform runs first.
    const double halfDiagonal = std::hypot(width / 2.0, height / 2.0);
    for (const test::FieldStar& star : field.truth) {
        double x = star.x, y = star.y;
        transform(x, y);
        // The index is the size of the catalogue before the star is appended, so this push must
        // come before the one below; swapped, each prediction would point one star too far.
        predictions.push_back(
            {static_cast<int32_t>(catalog.size()), x, y, std::hypot(x - width / 2.0, y - height / 2.0) / halfDiagonal});
        catalog.push_back(*byId.at(star.catalog_id));
    }
}

TEST(BuildUniqueMatches, ExtractedStarsPairWithTheirCatalogueStars)
{
    for (const double scale : {180.0, 60.0}) {
        SCOPED_TRACE(scale);
        test::StarFieldOptions options;
        ProjectionContext context;
        const PlateCalibSolution solution = test::ExamplePlate(scale, options.width, options.height, context);
        const test::StarField field = test::GenerateStarField(solution, context, options);
        const StarExtractionResult extracted = ExtractImageStars(field.image, StarExtractionOptions());
        ASSERT_EQ(extracted.error, "");

        // The truth star each observation shows: one within a pixel with no
        // other truth star within 5 px (close pairs are one blend on the image).
        std::map<int32_t, int32_t> shows;  // observation id -> catalogue id
        for (const ImageStarObs& obs : extracted.stars) {
            // A truth star within 1 px also counts as one within 5 px, so near == 1 with an id set
            // means that the same star did both. Truth stars at 0.4 and 3 px give near = 2, and
            // the observation is not judged.
            int near = 0;
            int32_t id = -1;
            for (const test::FieldStar& star : field.truth) {
                const double d = std::hypot(star.x - obs.x, star.y - obs.y);
                if (d < 5.0)
                    ++near;
                if (d < 1.0)
                    id = star.catalog_id;
            }
            if (near == 1 && id >= 0)
                shows[obs.id] = id;
        }

        std::vector<CatalogStar> catalog;
        std::vector<PredictedCatalogStar> predictions;
        // The empty transform leaves predictions on the drawn positions, so the 4 px radius has to
        // absorb little more than the extractor's centring error.
        Predictions(
            field, options.width, options.height, [](double&, double&) {}, catalog, predictions);
        const auto pairs = BuildUniqueMatches(extracted.stars, catalog, predictions, {}, 0.0, kInf, 4.0, 10000);
        std::size_t judged = 0, wrong = 0;
        for (const CandidateMatch& pair : pairs) {
            const auto seen = shows.find(extracted.stars[static_cast<std::size_t>(pair.obs_index)].id);
            if (seen == shows.end())
                continue;
            ++judged;
            if (seen->second != catalog[static_cast<std::size_t>(pair.catalog_index)].id)
                ++wrong;
        }
        // The first bound is on completeness, the second on correctness. With 200 identified
        // observations, at least 180 must be paired and, at 180 judged, no more than 3 may be
        // wrong. Pairs of blended or unidentified observations count in neither.
        EXPECT_GE(static_cast<double>(judged), 0.9 * static_cast<double>(shows.size()));
        EXPECT_LE(static_cast<double>(wrong), 0.02 * static_cast<double>(judged));

        // Through a plate shifted 5 px and turned 0.2 degrees, at radius 12,
        // the bright stars keep their own partners.
        const double turn = 0.2 * std::numbers::pi / 180;
        const double cx = options.width / 2.0, cy = options.height / 2.0;
        std::vector<CatalogStar> movedCatalog;
        std::vector<PredictedCatalogStar> moved;
        Predictions(
            field, options.width, options.height,
            [&](double& x, double& y) {
                // x and y are references and x is overwritten first, so both offsets are taken
                // beforehand; the new y needs the old dx. The shift (3, 4) is 5 px long, and the
                // turn adds about 3.5 px at 1000 px from the centre, which stays within the radius
                // of 12.
                const double dx = x - cx, dy = y - cy;
                x = cx + dx * std::cos(turn) - dy * std::sin(turn) + 3.0;
                y = cy + dx * std::sin(turn) + dy * std::cos(turn) + 4.0;
            },
            movedCatalog, moved);
        const auto shifted = BuildUniqueMatches(extracted.stars, movedCatalog, moved, {}, 0.0, kInf, 12.0, 10000);
        std::size_t bright = 0;
        for (const CandidateMatch& pair : shifted) {
            const CatalogStar& star = movedCatalog[static_cast<std::size_t>(pair.catalog_index)];
            // Smaller magnitudes are brighter. Fainter stars are passed over because a neighbour
            // can lie nearer to the moved prediction than the star itself.
            if (star.vmag > 4.0f)
                continue;
            const auto seen = shows.find(extracted.stars[static_cast<std::size_t>(pair.obs_index)].id);
            if (seen == shows.end())
                continue;
            ++bright;
            EXPECT_EQ(seen->second, star.id);
        }
        // Guards against an empty check: without it the loop would pass even if no bright star had
        // been paired.
        EXPECT_GT(bright, 3u);
    }
}

}  // namespace
}  // namespace ov
