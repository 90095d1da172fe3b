/*
 * Pairs stars detected in an image with predicted catalogue positions, and picks catalogue stars
 * near a point on the sky. Pairing scores the combinations within a pixel radius and keeps those
 * where the observation and the star are each other's best choice. Existing matches refer to stars
 * by id, while the returned pairs and candidates hold positions in the input vectors, so those
 * vectors must not be reordered before the results are used.
 */
#include "skyfit/SkyFitMatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

// A catalogue magnitude of 90 or more stands for none.
double BrightnessTerm(float vmag)
{
    // Written as a negated comparison so that a NaN magnitude also counts as none.
    if (!(vmag < 90.0f))
        return 0.0;
    // Falls linearly from 1 at magnitude 0 or brighter to 0 at magnitude 8 or fainter; magnitude 4
    // gives 0.5.
    return std::min(1.0, std::max(0.0, (8.0 - static_cast<double>(vmag)) * 0.125));
}

double SignalTerm(double snr)
{
    // Saturates at a ratio of 20: 5 gives 0.25. A negative ratio gives 0.
    return std::min(1.0, std::max(0.0, snr / 20.0));
}

// The member pointer selects which id is compared, so one body serves both removals. Every match
// with that id goes, and the rest keep their order.
template <typename Field>
void RemoveMatchesWhere(std::vector<StarMatch>& matches, Field field, int id)
{
    matches.erase(std::remove_if(matches.begin(), matches.end(), [&](const StarMatch& m) { return m.*field == id; }),
                  matches.end());
}

}  // namespace

StarMatch MakeMatch(int obsId, int catalogId, double weight)
{
    StarMatch match;
    match.obs_id = obsId;
    match.catalog_id = catalogId;
    match.weight = weight;
    return match;
}

void RemoveMatchesByObs(std::vector<StarMatch>& matches, int obsId)
{
    RemoveMatchesWhere(matches, &StarMatch::obs_id, obsId);
}

void RemoveMatchesByCat(std::vector<StarMatch>& matches, int catalogId)
{
    RemoveMatchesWhere(matches, &StarMatch::catalog_id, catalogId);
}

std::vector<int32_t> FindCandidates(const std::vector<CatalogStar>& catalog, double ra, double dec, double radius,
                                    uint64_t maxCount)
{
    struct Candidate {
        int32_t position;
        double separation;
    };
    std::vector<Candidate> kept;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const double separation = AngularSep(catalog[i].ra_rad, catalog[i].dec_rad, ra, dec);
        // The limit is inclusive, and a NaN separation fails the test, which keeps it out of the
        // sort.
        if (separation <= radius)
            kept.push_back({static_cast<int32_t>(i), separation});
    }
    std::sort(kept.begin(), kept.end(),
              [](const Candidate& a, const Candidate& b) { return a.separation < b.separation; });
    // The minimum is taken in 64 bits before narrowing, so a huge maxCount cannot be truncated to
    // a small one.
    const auto count = static_cast<std::size_t>(std::min<uint64_t>(maxCount, kept.size()));
    std::vector<int32_t> positions;
    positions.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        positions.push_back(kept[i].position);
    return positions;
}

std::vector<CandidateMatch> BuildUniqueMatches(const std::vector<ImageStarObs>& observations,
                                               const std::vector<CatalogStar>& catalog,
                                               const std::vector<PredictedCatalogStar>& predictions,
                                               const std::vector<StarMatch>& existing, double lowerBound,
                                               double upperBound, double radiusPx, uint64_t maxPairs)
{
    std::vector<CandidateMatch> result;
    // The negated test also rejects a NaN radius, and it protects the division by radiusPx in the
    // score.
    if (!(radiusPx > 0.0) || observations.empty() || catalog.empty() || predictions.empty())
        return result;

    // Observations and stars that are already matched take no part, so new pairs cannot conflict
    // with existing ones.
    std::unordered_set<int32_t> usedObs, usedCat;
    for (const StarMatch& match : existing) {
        usedObs.insert(match.obs_id);
        usedCat.insert(match.catalog_id);
    }

    // Infinity marks an entry without a pair: a finite score beats it, and the isfinite tests
    // below recognise it.
    constexpr double kNone = std::numeric_limits<double>::infinity();
    CandidateMatch unset;
    unset.score = kNone;
    std::vector<CandidateMatch> bestOfObs(observations.size(), unset);
    std::vector<CandidateMatch> bestOfCat(catalog.size(), unset);

    for (const PredictedCatalogStar& prediction : predictions) {
        if (prediction.catalog_index < 0 || static_cast<std::size_t>(prediction.catalog_index) >= catalog.size())
            continue;
        const auto k = static_cast<std::size_t>(prediction.catalog_index);
        // The half-open range puts a prediction on a shared bound into just one of two adjoining
        // bands.
        if (!(lowerBound <= prediction.norm_radius && prediction.norm_radius < upperBound))
            continue;
        const CatalogStar& star = catalog[k];
        if (usedCat.count(star.id) != 0)
            continue;
        const double brightness = BrightnessTerm(star.vmag);
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const ImageStarObs& obs = observations[i];
            if (usedObs.count(obs.id) != 0)
                continue;
            const double d = std::hypot(obs.x - prediction.x, obs.y - prediction.y);
            if (d > radiusPx)
                continue;
            // Lower is better: distance and plate radius add, signal and brightness subtract. With
            // norm_radius 0.5, d 2 of 10 pixels, snr 10 and magnitude 4, it is 0.04 + 0.2 - 0.1 -
            // 0.09 = 0.05.
            const double score =
                0.08 * prediction.norm_radius + d / radiusPx - 0.2 * SignalTerm(obs.snr) - 0.18 * brightness;
            const CandidateMatch pair{static_cast<int32_t>(i), static_cast<int32_t>(k), d, score};
            // The strict comparison keeps the first pair met when scores tie.
            if (score < bestOfObs[i].score)
                bestOfObs[i] = pair;
            if (score < bestOfCat[k].score)
                bestOfCat[k] = pair;
        }
    }

    result.reserve(std::min(observations.size(), catalog.size()));
    for (std::size_t j = 0; j < observations.size(); ++j) {
        const CandidateMatch& pair = bestOfObs[j];
        if (!std::isfinite(pair.score))
            continue;
        const auto k = static_cast<std::size_t>(pair.catalog_index);
        // Accepts a pair when the star's best observation is this one. If two observations both
        // prefer one star, the one that star prefers gets it; the other stays unpaired, even with
        // a second star in reach.
        if (k < catalog.size() && std::isfinite(bestOfCat[k].score) &&
            bestOfCat[k].obs_index == static_cast<int32_t>(j))
            result.push_back(pair);
    }
    // Equal scores are ordered by distance, and full ties keep the observation order.
    std::stable_sort(result.begin(), result.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.score != b.score)
            return a.score < b.score;
        return a.distance_px < b.distance_px;
    });
    // Cutting after the sort drops the worst-scoring pairs.
    if (result.size() > maxPairs)
        result.resize(static_cast<std::size_t>(maxPairs));
    return result;
}

}  // namespace ov
