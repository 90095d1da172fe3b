#pragma once

// Pairing measured stars with catalogue stars: the pair record, predicted
// catalogue positions, mutual-best matching within a pixel radius, and a
// sky-radius search of the catalogue.

#include <cstdint>
#include <vector>

#include "base/CatalogStar.h"
#include "skyfit/SkyFitStarMeasure.h"

namespace ov {

// A measured star paired with a catalogue star, both named by their ids.
struct StarMatch {
    int32_t obs_id = -1;
    int32_t catalog_id = -1;
    double weight = 1.0;
    double residual_px = 0.0;  // after a fit; 0 until attached
    double residual_arcsec = 0.0;
};

// Where a catalogue star falls on the image, distortion applied.
struct PredictedCatalogStar {
    int32_t catalog_index = -1;  // position in the accompanying catalogue list
    double x = 0.0;
    double y = 0.0;
    double norm_radius = 0.0;  // distance from the centre over the half diagonal
};

// One scored pair proposed by the matcher; lower scores are better.
struct CandidateMatch {
    int32_t obs_index = -1;
    int32_t catalog_index = -1;
    double distance_px = 0.0;
    double score = 0.0;
};

StarMatch MakeMatch(int obsId, int catalogId, double weight);
// Remove every pair naming the id; the others keep their order.
void RemoveMatchesByObs(std::vector<StarMatch>& matches, int obsId);
void RemoveMatchesByCat(std::vector<StarMatch>& matches, int catalogId);

// Positions of the catalogue stars within `radius` (radians) of (ra, dec),
// nearest first, at most `maxCount`. A star exactly at (ra, dec) is 0 away,
// so a radius of 0 finds it.
std::vector<int32_t> FindCandidates(const std::vector<CatalogStar>& catalog, double ra, double dec, double radius,
                                    uint64_t maxCount);

// Mutual best pairs of observations and predicted catalogue stars within
// `radiusPx`, predictions with lowerBound <= norm_radius < upperBound only,
// ids named by `existing` left out; one to one, best first, at most
// `maxPairs`. There is no second pass for stars whose best partner
// preferred another.
std::vector<CandidateMatch> BuildUniqueMatches(const std::vector<ImageStarObs>& observations,
                                               const std::vector<CatalogStar>& catalog,
                                               const std::vector<PredictedCatalogStar>& predictions,
                                               const std::vector<StarMatch>& existing, double lowerBound,
                                               double upperBound, double radiusPx, uint64_t maxPairs);

}  // namespace ov
