/*
 * Picks one plate solution out of many by finding the largest group that agrees on where the
 * image's centre and corners point. Candidates are validated, cut down to one per event, corrected
 * to a common time and compared pair by pair in pixels; the distances are then clustered. The
 * largest cluster must hold a sufficient majority and span enough time before its best member is
 * chosen. The list of kept candidates ties the steps together: solutions, matrix rows and cluster
 * members all use its indices, so its order must not change once the corrected solutions are
 * built. It holds pointers into the caller's vector, which must outlive the selection.
 */
#include "recalibration/EventRecalibrationSelection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/StationCfg.h"
#include "recalibration/EventRecalibrationCandidate.h"
#include "recalibration/PlateSamples.h"
#include "skyfit/SkyFitAstrometry.h"
#include "skyfit/SkyFitProjection.h"

namespace ov {
namespace {

bool FinitePositive(double v)
{
    return std::isfinite(v) && v > 0.0;
}

// The selection's own rules for a stored candidate's solution, metrics and
// fixed members.
bool FiniteSolution(const PlateCalibSolution& s)
{
    return candidate_detail::SolutionInRange(s, true);
}

bool FiniteMetrics(const CandidateMetrics& m)
{
    return candidate_detail::MetricsInRange(m, false);
}

bool FixedFieldsEqual(const PlateCalibSolution& a, const PlateCalibSolution& b)
{
    return candidate_detail::SameLensAndPhotometry(a, b);
}

// The limits themselves are allowed. The longitude is wrapped later, before it is turned into
// radians.
bool ValidStation(const StationCfg& station)
{
    return std::isfinite(station.latitude) && std::isfinite(station.longitude) && std::isfinite(station.altitude) &&
           std::fabs(station.latitude) <= 90.0f && std::fabs(station.longitude) <= kLongitudeLimitDeg;
}

// The minimum of three candidates also protects later steps: once the count check has passed, the
// median time and the top cluster have at least one element to read. A majority of exactly 1.0 is
// allowed and demands that all kept candidates agree.
bool ValidConfig(const EventRecalibrationConfig& c)
{
    return c.min_candidates >= 3 && c.min_span_minutes >= 0 && FinitePositive(c.cluster_radius_px) &&
           FinitePositive(c.cluster_majority) && c.cluster_majority <= 1.0;
}

// Requiring a finite event time here gives the sort in MedianTime a proper order, which a NaN
// would break.
bool ValidCandidate(const SelectionCandidate& c)
{
    return c.candidate_id >= 0 && c.event_id >= 0 && FinitePositive(c.event_time) && c.solution.converged &&
           FiniteSolution(c.solution) && FiniteMetrics(c.metrics);
}

// Needs at least one candidate. An even count gives the midpoint of the middle two: for 100, 200,
// 400 and 1000, k is 2, a is 200, b is 400 and the result is 300.
double MedianTime(const std::vector<const SelectionCandidate*>& candidates)
{
    std::vector<double> times;
    times.reserve(candidates.size());
    for (const SelectionCandidate* c : candidates)
        times.push_back(c->event_time);
    std::sort(times.begin(), times.end());
    const size_t k = times.size() / 2;
    if (times.size() % 2 == 1)
        return times[k];
    const double a = times[k - 1], b = times[k];
    return a + (b - a) * 0.5;
}

// The five pixels two mappings are compared at: centre and corners.
struct SamplePixels {
    double x[5], y[5];
};

// The last pixel is at size minus one, while the centre is half the size. A 1920 x 1080 image
// gives the centre (960, 540) and corners at x 0 or 1919 and y 0 or 1079.
SamplePixels Samples(int32_t width, int32_t height)
{
    const double cx = width * 0.5, cy = height * 0.5;
    const double w1 = width - 1.0, h1 = height - 1.0;
    return {{cx, 0.0, w1, 0.0, w1}, {cy, 0.0, 0.0, h1, h1}};
}

// What a solution gives on its own for each sample: the seen sky position
// (refraction removed and added again, ready for another pointing) and the
// sample carried through the solution and back.
struct SampleTrace {
    // Stays false when a sample cannot be converted; the arrays are then partly unset and must not
    // be read.
    bool valid = false;
    double ra[5], dec[5];
    double px[5], py[5];
};

SampleTrace TraceSamples(const PlateCalibSolution& s, const ProjectionContext& context, const SamplePixels& samples,
                         double cx, double cy)
{
    SampleTrace t;
    for (int i = 0; i < 5; ++i) {
        double ra = 0.0, dec = 0.0;
        if (!PixelToTrueSky(s, context, samples.x[i], samples.y[i], cx, cy, ra, dec))
            return t;
        // Seen once here rather than once for every pointing it meets.
        SeenSky(context, ra, dec);
        // The way back goes through the same solution, so px and py carry its own round-trip
        // error. Comparing other solutions with these values, not with the original sample, keeps
        // that error from counting as disagreement.
        if (!SeenSkyToPixel(s, ra, dec, cx, cy, t.px[i], t.py[i]))
            return t;
        t.ra[i] = ra;
        t.dec[i] = dec;
    }
    t.valid = true;
    return t;
}

// Largest disagreement of `b` with the samples traced through `a`.
bool DirectionalDistance(const SampleTrace& a, const PlateCalibSolution& b, double cx, double cy, double& maximum)
{
    for (int i = 0; i < 5; ++i) {
        double bx = 0.0, by = 0.0;
        if (!SeenSkyToPixel(b, a.ra[i], a.dec[i], cx, cy, bx, by))
            return false;
        const double e = std::hypot(bx - a.px[i], by - a.py[i]);
        // Must come before the maximum: std::max(maximum, NaN) returns `maximum`, so an undefined
        // distance would otherwise pass unnoticed.
        if (!std::isfinite(e))
            return false;
        maximum = std::max(maximum, e);
    }
    return true;
}

// Indices into the kept candidates; members ascending.
using Cluster = std::vector<int32_t>;

// The cluster must not be empty, since its first member supplies the starting value.
double BestValidation(const Cluster& cluster, const std::vector<const SelectionCandidate*>& kept)
{
    double best = kept[cluster.front()]->metrics.validation_rms_px;
    for (int32_t i : cluster)
        best = std::min(best, kept[i]->metrics.validation_rms_px);
    return best;
}

// The member with the best coverage among those within 0.1 px of the
// cluster's best validation error.
const SelectionCandidate* SelectBestCandidate(const Cluster& cluster,
                                              const std::vector<const SelectionCandidate*>& kept)
{
    if (cluster.empty())
        return nullptr;
    // The limit is exclusive: with a best error of 0.40 px, a member at 0.45 competes and one at
    // 0.55 does not. This keeps wide coverage from winning with a clearly worse fit.
    const double bound = BestValidation(cluster, kept) + 0.1;
    const SelectionCandidate* chosen = nullptr;
    for (int32_t i : cluster) {
        const SelectionCandidate* c = kept[i];
        if (!(c->metrics.validation_rms_px < bound))
            continue;
        if (!chosen) {
            chosen = c;
            continue;
        }
        const CandidateMetrics& m = c->metrics;
        const CandidateMetrics& b = chosen->metrics;
        // Each later figure counts only when the earlier ones are equal: grid cells, then inliers,
        // then the 90th percentile error, then the smaller id. Thus 7 cells with 40 inliers beat 6
        // cells with 90. Ids are unique by now, so the choice does not depend on the order of the
        // members.
        bool better = false;
        if (m.grid_cell_count != b.grid_cell_count)
            better = m.grid_cell_count > b.grid_cell_count;
        else if (m.inlier_count != b.inlier_count)
            better = m.inlier_count > b.inlier_count;
        else if (m.validation_p90_px != b.validation_p90_px)
            better = m.validation_p90_px < b.validation_p90_px;
        else
            better = c->candidate_id < chosen->candidate_id;
        if (better)
            chosen = c;
    }
    return chosen;
}

// The word for the top cluster's size against the rest, or "" when it passes.
const char* MajorityFailure(const std::vector<Cluster>& clusters, size_t n, const EventRecalibrationConfig& config)
{
    const size_t top = clusters.front().size();
    const double share = static_cast<double>(top) / static_cast<double>(n);
    if (top < static_cast<size_t>(config.min_candidates))
        return "no_majority_cluster";
    if (clusters.size() >= 2) {
        const size_t second = clusters[1].size();
        const double secondShare = static_cast<double>(second) / static_cast<double>(n);
        // Tested before the plain majority check, which would catch the same case and hide that
        // two groups of nearly equal size disagree.
        if (top - second <= 1 && share < config.cluster_majority && secondShare < config.cluster_majority)
            return "conflicting_clusters";
    }
    if (share < config.cluster_majority)
        return "no_majority_cluster";
    return "";
}

// The result is in seconds; a cluster with a single member spans 0.
double TimeSpan(const Cluster& cluster, const std::vector<const SelectionCandidate*>& kept)
{
    double lo = kept[cluster.front()]->event_time, hi = lo;
    for (int32_t i : cluster) {
        lo = std::min(lo, kept[i]->event_time);
        hi = std::max(hi, kept[i]->event_time);
    }
    return hi - lo;
}

// Ordered by candidate id, equal ids by event id.
std::vector<const SelectionCandidate*> Ordered(const std::vector<SelectionCandidate>& candidates)
{
    std::vector<const SelectionCandidate*> ordered;
    ordered.reserve(candidates.size());
    for (const SelectionCandidate& c : candidates)
        ordered.push_back(&c);
    // Sorting makes the outcome independent of the order in which the caller lists the candidates,
    // and CandidateFailure relies on it to find repeated ids.
    std::sort(ordered.begin(), ordered.end(), [](const SelectionCandidate* a, const SelectionCandidate* b) {
        return a->candidate_id != b->candidate_id ? a->candidate_id < b->candidate_id : a->event_id < b->event_id;
    });
    return ordered;
}

// The word of the first check the ordered candidates fail, or "".
const char* CandidateFailure(const std::vector<const SelectionCandidate*>& ordered, const CalibrationSnapshot& base)
{
    for (size_t i = 0; i < ordered.size(); ++i) {
        // Ordered by id, so a repeated id sits next to its twin.
        if (!ValidCandidate(*ordered[i]) || (i > 0 && ordered[i - 1]->candidate_id == ordered[i]->candidate_id))
            return "invalid_candidate";
    }
    for (const SelectionCandidate* c : ordered) {
        if (c->image_width != base.image_width || c->image_height != base.image_height)
            return "resolution_mismatch";
    }
    for (const SelectionCandidate* c : ordered) {
        if (c->root_fingerprint != base.root_fingerprint)
            return "root_fingerprint_mismatch";
    }
    for (const SelectionCandidate* c : ordered) {
        if (!FixedFieldsEqual(base.solution, c->solution))
            return "fixed_solution_mismatch";
    }
    return "";
}

// The best candidate of each event (smallest validation error, then
// smallest id), ascending by candidate id.
std::vector<const SelectionCandidate*> OnePerEvent(const std::vector<const SelectionCandidate*>& ordered)
{
    std::unordered_map<int32_t, size_t> byEvent;
    std::vector<const SelectionCandidate*> kept;
    for (const SelectionCandidate* c : ordered) {
        // Maps an event to its slot in `kept`. For a known event, emplace leaves the stored slot
        // as it is and returns it.
        auto [it, added] = byEvent.emplace(c->event_id, kept.size());
        if (added) {
            kept.push_back(c);
            continue;
        }
        // A reference to the slot, so a better candidate replaces the held one in place and the
        // slots stored in the map stay right.
        const SelectionCandidate*& held = kept[it->second];
        const double v = c->metrics.validation_rms_px, h = held->metrics.validation_rms_px;
        if (v < h || (v == h && c->candidate_id < held->candidate_id))
            held = c;
    }
    // Replacing in place can break the order. If event 5 has ids 1 and 8, event 6 has id 3 and id
    // 8 is the better of its event, the slots read 8, 3 and must become 3, 8; later ties between
    // clusters are settled by index in place of id.
    std::sort(kept.begin(), kept.end(), [](const SelectionCandidate* a, const SelectionCandidate* b) {
        return a->candidate_id < b->candidate_id;
    });
    return kept;
}

}  // namespace

namespace selection_detail {

// The distance of a pair is the largest pixel error over five samples in both directions, since
// tracing through one solution and then the other need not give the same error as the reverse.
// Each solution is traced once and reused for its pairs. With two or more solutions, one that
// cannot be traced fails the whole matrix.
bool MappingDistanceMatrix(const std::vector<PlateCalibSolution>& solutions, const ProjectionContext& context,
                           int32_t width, int32_t height, PairMatrix& matrix)
{
    const size_t n = solutions.size();
    const double cx = width * 0.5, cy = height * 0.5;
    const SamplePixels samples = Samples(width, height);
    std::vector<SampleTrace> traces;
    traces.reserve(n);
    for (const PlateCalibSolution& s : solutions)
        traces.push_back(TraceSamples(s, context, samples, cx, cy));
    matrix = PairMatrix(n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            double d = 0.0;
            // `d` carries the maximum of the first direction into the second. The valid flags are
            // tested first because an invalid trace has unset samples.
            if (!traces[i].valid || !traces[j].valid || !DirectionalDistance(traces[i], solutions[j], cx, cy, d) ||
                !DirectionalDistance(traces[j], solutions[i], cx, cy, d))
                return false;
            matrix.Upper(i, j) = d;
        }
    }
    return true;
}

// Merges the closest two clusters until no pair lies within `radius`, which is inclusive. The
// linkage of two clusters is their largest member distance, so no two members of a cluster are
// further apart than the radius. For points at 0, 1 and 2.5 with radius 2, the first two merge at
// 1; the third is then 2.5 away from the pair and stays alone. The matrix is overwritten on the
// way.
std::vector<std::vector<int32_t>> BuildClusters(PairMatrix& linkage, double radius)
{
    // Each cluster is named by its first (smallest) index; `linkage` holds
    // the complete linkage between the clusters so named, kept up to date on
    // each merge. Clusters stay ordered by their first index, so the scan
    // visits pairs in increasing (lo, hi) and a near tie never displaces the
    // best pair: the scan keeps the first eligible pair and then each pair
    // lower than the best by more than 1e-9. `rowMin` (the least linkage to
    // any later cluster) lets it skip rows that cannot hold such a pair.
    const size_t size = linkage.Size();
    std::vector<std::vector<int32_t>> clusters(size);
    for (size_t i = 0; i < size; ++i)
        clusters[i] = {static_cast<int32_t>(i)};
    // Clusters stay ordered by first index, so pair (i, j) reads row i.
    auto g = [&](size_t i, size_t j) {
        return linkage.Upper(static_cast<size_t>(clusters[i].front()), static_cast<size_t>(clusters[j].front()));
    };
    std::vector<double> rowMin(size);
    auto refreshRow = [&](size_t i) {
        // The last row has no later cluster and keeps infinity, so the search skips it.
        double m = std::numeric_limits<double>::infinity();
        for (size_t j = i + 1; j < clusters.size(); ++j)
            m = std::min(m, g(i, j));
        rowMin[i] = m;
    };
    for (size_t i = 0; i < size; ++i)
        refreshRow(i);

    // The first pair from (i, j) on, in scan order, whose linkage passes.
    size_t foundI = 0, foundJ = 0;
    // The given j applies only to the first row searched; each following row starts just right of
    // the diagonal. A start beyond the last column simply moves on to the next row.
    auto next = [&](size_t i, size_t j, auto passes) -> bool {
        for (; i < clusters.size(); ++i, j = i + 1) {
            // Skipping is valid because both tests used here are upper limits: if the row's
            // minimum fails, so does each entry. A new kind of test would have to keep that
            // property.
            if (!passes(rowMin[i]))
                continue;
            for (; j < clusters.size(); ++j) {
                if (passes(g(i, j))) {
                    foundI = i;
                    foundJ = j;
                    return true;
                }
            }
        }
        return false;
    };
    std::vector<size_t> stale;
    for (;;) {
        if (!next(0, 1, [&](double v) { return v <= radius; }))
            break;
        size_t bestI = foundI, bestJ = foundJ;
        double bestG = g(bestI, bestJ);
        // The search goes on from just behind the current best, not from the start. With linkages
        // 0.5, 0.4999999999 and 0.3 in scan order, the second is within 1e-9 of the first and is
        // passed over, and the third is taken.
        while (next(bestI, bestJ + 1, [&](double v) { return v < bestG - 1e-9; })) {
            bestI = foundI;
            bestJ = foundJ;
            bestG = g(bestI, bestJ);
        }

        // Rows whose least linkage may have been to one of the merged pair.
        const size_t a = static_cast<size_t>(clusters[bestI].front());
        const size_t b = static_cast<size_t>(clusters[bestJ].front());
        stale.clear();
        // Rows after bestJ hold neither merged cluster. Rows before bestI hold both, and rows
        // between the two hold only b. Other minima stay right, because merging can only raise the
        // linkage to a and removes b. Exact comparison works since rowMin is a copy of a matrix
        // entry, but it must happen before the linkages are rewritten below.
        for (size_t i = 0; i < bestJ; ++i) {
            if (i == bestI)
                continue;
            const size_t k = static_cast<size_t>(clusters[i].front());
            if ((i < bestI && rowMin[i] == linkage.At(k, a)) || rowMin[i] == linkage.At(k, b))
                stale.push_back(i);
        }
        for (const auto& other : clusters) {
            const size_t k = static_cast<size_t>(other.front());
            // Linkages of 1.2 and 1.9 to the two parts become 1.9 to the merged cluster. The
            // entries of b stay behind, but no cluster bears that name any more.
            if (k != a && k != b)
                linkage.Set(a, k, std::max(linkage.At(a, k), linkage.At(b, k)));
        }
        clusters[bestI].insert(clusters[bestI].end(), clusters[bestJ].begin(), clusters[bestJ].end());
        // Since a is less than b, the merged cluster keeps the name a, and its place in the list
        // remains correct.
        std::sort(clusters[bestI].begin(), clusters[bestI].end());
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(bestJ));
        rowMin.erase(rowMin.begin() + static_cast<std::ptrdiff_t>(bestJ));
        refreshRow(bestI);
        // The indices in `stale` are all below bestJ, so the erase has not shifted them.
        for (size_t i : stale)
            refreshRow(i);
    }
    return clusters;
}

}  // namespace selection_detail

// The selected id is set only when the reason is "selected". Cluster numbers are filled in as soon
// as clustering is done, so they are also present when the majority or time span then fails.
CandidateSelectionResult SelectConsistentCandidate(const std::vector<SelectionCandidate>& candidates,
                                                   const CalibrationSnapshot& base, const StationCfg& station,
                                                   const EventRecalibrationConfig& config)
{
    CandidateSelectionResult result;
    if (base.image_width <= 0 || base.image_height <= 0 || base.root_fingerprint.empty() || !base.solution.converged ||
        !FiniteSolution(base.solution)) {
        result.reason = "invalid_base";
        return result;
    }
    if (!ValidStation(station)) {
        result.reason = "invalid_station";
        return result;
    }
    if (!ValidConfig(config)) {
        result.reason = "invalid_config";
        return result;
    }

    const std::vector<const SelectionCandidate*> ordered = Ordered(candidates);
    if (const char* failure = CandidateFailure(ordered, base); *failure) {
        result.reason = failure;
        return result;
    }
    const std::vector<const SelectionCandidate*> kept = OnePerEvent(ordered);
    // This counts events, not candidates: five candidates from two events count as two.
    if (kept.size() < static_cast<size_t>(config.min_candidates)) {
        result.reason = "insufficient_candidates";
        return result;
    }
    const double epoch = MedianTime(kept);
    if (!FinitePositive(epoch)) {
        result.reason = "invalid_candidate";
        return result;
    }

    ProjectionContext context;
    context.lat_rad = static_cast<double>(station.latitude) * kPi / 180.0;
    context.lon_rad = WrapLongitudeDeg(station.longitude) * kPi / 180.0;
    // All solutions are compared at one moment, the median event time, so the pixel distances show
    // differences between the solutions and not between their event times.
    context.jd = UnixToJD(epoch);
    context.refraction = true;
    const double cx = base.image_width * 0.5, cy = base.image_height * 0.5;
    std::vector<PlateCalibSolution> corrected;
    corrected.reserve(kept.size());
    for (const SelectionCandidate* c : kept) {
        // The correction is written to a copy and the candidate's own solution stays untouched.
        // One entry is added per kept candidate, so index i means the same candidate in both
        // lists. The range is checked again because the correction changes the pointing.
        corrected.push_back(c->solution);
        CorrectedPointingModel(c->solution.pointing, context, cx, cy, corrected.back().pointing,
                               &c->solution.distortion);
        if (!FiniteSolution(corrected.back())) {
            result.reason = "invalid_candidate";
            return result;
        }
    }

    selection_detail::PairMatrix matrix;
    if (!selection_detail::MappingDistanceMatrix(corrected, context, base.image_width, base.image_height, matrix)) {
        result.reason = "invalid_candidate";
        return result;
    }
    corrected = {};  // the matrix is all the clustering needs
    std::vector<Cluster> clusters = selection_detail::BuildClusters(matrix, config.cluster_radius_px);
    matrix = {};
    // First indices differ between clusters, so ties are always settled and the numbering is
    // repeatable. Number 0 is the cluster the selection is made from.
    std::sort(clusters.begin(), clusters.end(), [&](const Cluster& a, const Cluster& b) {
        if (a.size() != b.size())
            return a.size() > b.size();
        const double va = BestValidation(a, kept), vb = BestValidation(b, kept);
        if (va != vb)
            return va < vb;
        return a.front() < b.front();  // indices ascend with candidate ids
    });
    // Candidates dropped in favour of a better one of the same event get no entry.
    for (size_t number = 0; number < clusters.size(); ++number) {
        for (int32_t i : clusters[number])
            result.cluster_ids[kept[i]->candidate_id] = static_cast<int32_t>(number);
    }

    const Cluster& top = clusters.front();
    if (const char* failure = MajorityFailure(clusters, kept.size(), config); *failure) {
        result.reason = failure;
        return result;
    }
    // Only the top cluster's times count, so a disagreeing event hours away does not help. A
    // minimum of 30 minutes asks for 1800 seconds, and exactly 1800 is enough.
    if (TimeSpan(top, kept) < config.min_span_minutes * 60.0) {
        result.reason = "insufficient_time_span";
        return result;
    }
    const SelectionCandidate* best = SelectBestCandidate(top, kept);
    if (!best) {
        result.reason = "invalid_candidate";
        return result;
    }
    result.selected_candidate_id = best->candidate_id;
    result.reason = "selected";
    return result;
}

}  // namespace ov
