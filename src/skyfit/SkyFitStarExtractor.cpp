/*
 * Turns a gray image into a list of measured stars in two stages. First, under a process-wide
 * lock, the pixels are copied to floats and run through the astrometry.net detector, which gives
 * rough positions ranked by brightness. Then, outside the lock, each position is refined on the
 * original pixels by RefineStarCentroid and dropped if it is too near the border, too faint or a
 * repeat of a star already accepted. The ranking matters beyond the cut-offs: of two detections of
 * one star, the earlier one stays.
 */
#include "skyfit/SkyFitStarExtractor.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <astrometry/errors.h>
#include <astrometry/image2xy.h>
#include <astrometry/log.h>
#include <astrometry/permutedsort.h>
#include <astrometry/simplexy.h>
}

namespace ov {
namespace {

constexpr const char* kDetectionFailed = "simplexy star detection failed";
// The image kit's decoder limit; the library counts pixels in int.
constexpr uint64_t kMaxPixels = uint64_t{1} << 27;

// The library keeps global state and is not reentrant.
std::mutex& LibraryMutex()
{
    static std::mutex mutex;
    return mutex;
}

extern "C" void DiscardLibraryError(void*, err_t*, const char*, int, const char*, const char*, va_list) {}

// Silences the library's log and error reports; called under the mutex.
void QuietLibrary()
{
    // A plain bool is enough because the caller holds the mutex; the settings are global to the
    // library and are made once per process.
    static bool quiet = false;
    if (quiet)
        return;
    log_init(LOG_NONE);
    errors_use_function(&DiscardLibraryError, nullptr);
    quiet = true;
}

struct Detection {
    double x;
    double y;
};

// Owns the library's parameter record with its image and outputs; the
// library's release frees the image too, so that is malloc'd.
class Extraction {
public:
    // The destructor runs even when LoadImage fails, so the pointers it frees must start as null.
    Extraction() { std::memset(&params_, 0, sizeof(params_)); }
    ~Extraction() { simplexy_free_contents(&params_); }
    Extraction(const Extraction&) = delete;
    Extraction& operator=(const Extraction&) = delete;

    bool LoadImage(const GrayImage& image)
    {
        const std::size_t width = image.width, height = image.height;
        auto* buffer = static_cast<float*>(std::malloc(width * height * sizeof(float)));
        if (buffer == nullptr)
            return false;
        // The bounds start crossed, so the first pixel sets both; they end equal exactly when all
        // pixels share one value.
        uint8_t low = 255, high = 0;
        for (std::size_t y = 0; y < height; ++y) {
            // Rows are stepped by stride, which may differ from the width; the copy in the buffer
            // is packed without gaps.
            const uint8_t* row = image.data + static_cast<ptrdiff_t>(y) * image.stride;
            float* out = buffer + y * width;
            for (std::size_t x = 0; x < width; ++x) {
                out[x] = row[x];
                low = std::min(low, row[x]);
                high = std::max(high, row[x]);
            }
        }
        simplexy_fill_in_defaults(&params_);
        // From here the parameter record owns the buffer and the destructor frees it. No return
        // may be placed between the allocation check and this line, or the buffer would leak.
        params_.image = buffer;
        params_.nx = static_cast<int>(width);
        params_.ny = static_cast<int>(height);
        featureless_ = low == high;
        return true;
    }

    // The library leaks a little on every pass that finds nothing; a
    // constant image, where every pass finds nothing, is not handed to it.
    bool Featureless() const { return featureless_; }

    // Runs detection and returns the candidates in brightness order.
    bool Detect(int maxCandidates, std::vector<Detection>& candidates)
    {
        if (image2xy_run(&params_, 2, 3) != 0 || params_.npeaks <= 0)
            return false;
        const int n = params_.npeaks;
        std::vector<int> order;
        order.reserve(static_cast<std::size_t>(n));
        if (n == 1) {
            order.push_back(0);
        } else {
            // The second ranking is by flux plus local background, so a star on a bright patch of
            // sky can rank high in it though its flux alone would place it lower.
            std::vector<float> total(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i)
                total[static_cast<std::size_t>(i)] = params_.flux[i] + params_.background[i];
            // Given a null permutation, the sort allocates one and returns it, leaving the values
            // in place. The result lists indices, brightest first, and is released with free
            // below.
            int* byFlux = permuted_sort(params_.flux, sizeof(float), compare_floats_desc, nullptr, n);
            int* byTotal = permuted_sort(total.data(), sizeof(float), compare_floats_desc, nullptr, n);
            if (byFlux != nullptr && byTotal != nullptr) {
                std::vector<char> taken(static_cast<std::size_t>(n), 0);
                for (int i = 0; i < n; ++i) {
                    // The two rankings are merged alternately and repeats skipped. With byFlux 2,
                    // 0, 1 and byTotal 1, 2, 0 the order becomes 2, 1, 0, so a detection near the
                    // top of either list survives the cut to maxCandidates.
                    for (const int index : {byFlux[i], byTotal[i]}) {
                        if (!taken[static_cast<std::size_t>(index)]) {
                            taken[static_cast<std::size_t>(index)] = 1;
                            order.push_back(index);
                        }
                    }
                }
            }
            std::free(byFlux);
            std::free(byTotal);
            // If either sort returned null, nothing was merged, and the detection counts as
            // failed.
            if (order.empty())
                return false;
        }
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(std::max(maxCandidates, 0)), order.size());
        candidates.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const int index = order[i];
            // Positions are copied out because the library's arrays are freed together with the
            // Extraction.
            candidates.push_back({params_.x[index], params_.y[index]});
        }
        return true;
    }

private:
    simplexy_t params_;
    bool featureless_ = false;
};

// Both ends are inclusive: with a width of 100 and a margin of 10, x may run from 10 to 89.
bool InsideMargin(double x, double y, double margin, const GrayImage& image)
{
    return !(x < margin || y < margin || x > static_cast<double>(image.width) - 1.0 - margin ||
             y > static_cast<double>(image.height) - 1.0 - margin);
}

}  // namespace

StarExtractionResult ExtractImageStars(const GrayImage& image, const StarExtractionOptions& options)
{
    StarExtractionResult result;
    if (image.data == nullptr || image.format != GrayImage::Gray8) {
        result.error = "invalid grayscale image";
        return result;
    }
    // Each side is bounded before the two are multiplied, which keeps the product at or below
    // 2^54, well within 64 bits.
    if (image.width == 0 || image.height == 0 || image.width > kMaxPixels || image.height > kMaxPixels ||
        image.width * image.height > kMaxPixels) {
        result.error = kDetectionFailed;
        return result;
    }

    std::vector<Detection> candidates;
    {
        // Declared before the Extraction, the lock is released after it is destroyed, so the
        // library's cleanup also runs under the mutex.
        std::lock_guard<std::mutex> lock(LibraryMutex());
        QuietLibrary();
        Extraction extraction;
        // The order counts: Featureless is meaningful once LoadImage has succeeded, and Detect
        // needs the loaded image.
        if (!extraction.LoadImage(image) || extraction.Featureless() ||
            !extraction.Detect(options.max_candidates, candidates)) {
            result.error = kDetectionFailed;
            return result;
        }
    }

    // Detections keep the library's convention (first pixel centred at
    // (1, 1)); the refinement re-centres on the star.
    const double margin = options.edge_margin_px;
    const auto maxStars = static_cast<std::size_t>(std::max(options.max_stars, 0));
    result.stars.reserve(std::min(maxStars, candidates.size()));
    for (const Detection& candidate : candidates) {
        if (result.stars.size() >= maxStars)
            break;
        // Tested before measuring to spare the work on border detections, and again afterwards
        // because refinement can move a position across the margin.
        if (!InsideMargin(candidate.x, candidate.y, margin, image))
            continue;
        ImageStarObs star;
        // A gamma of 1 leaves pixel values unchanged, so flux and SNR come from the image as
        // stored.
        if (!RefineStarCentroid(image, candidate.x, candidate.y, options.centroid_radius, star, 1.0f))
            continue;
        if (options.min_snr > star.snr || !InsideMargin(star.x, star.y, margin, image))
            continue;
        // Two positions at most 2 pixels apart count as one star: the squared distance is compared
        // with 4. The comparison uses refined positions, since separate detections can settle on
        // the same peak.
        const bool duplicate = std::any_of(result.stars.begin(), result.stars.end(), [&](const ImageStarObs& other) {
            const double dx = star.x - other.x, dy = star.y - other.y;
            return dx * dx + dy * dy <= 4.0;
        });
        if (duplicate)
            continue;
        // Numbered before the sort below, so an id does not tell a star's place in the returned
        // list.
        star.id = static_cast<int32_t>(result.stars.size()) + 1;
        star.manual = false;
        result.stars.push_back(star);
    }
    // Stable, so stars equal in both SNR and flux keep their order of acceptance.
    std::stable_sort(result.stars.begin(), result.stars.end(), [](const ImageStarObs& a, const ImageStarObs& b) {
        if (a.snr != b.snr)
            return a.snr > b.snr;
        return a.flux > b.flux;
    });
    return result;
}

bool SkyFitStarExtractorAvailable()
{
    return true;
}

}  // namespace ov
