// Detector construction, options, the public records and small shared helpers.
#include "detector/Detector.h"
#include "detector/ImageOps.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Simd::Motion {

namespace {

// A byte threshold read from the configuration must not wrap through its low
// 8 bits when it is later stored in a pixel.
int ClampToByte(int value)
{
    return std::clamp(value, 0, 255);
}

}  // namespace

Model::Model() : size(0.1, 0.1), roi(WholeFrame()) {}

Model::Model(const Size& size_, const Polygon& roi_) : size(size_), roi(roi_)
{
    // Fewer than three corners enclose no area, so an empty or degenerate polygon means the whole
    // frame.
    if (roi.size() < 3)
        roi = WholeFrame();
}

Model::Model(const Size& size_, const View<MiAllocator>& image) : size(size_)
{
    // With a usable mask, roi stays empty; a null image or one in another format falls back to the
    // whole frame.
    if (image.format == View<MiAllocator>::Gray8 && image.data != nullptr) {
        mask.Recreate(image.width, image.height, View<MiAllocator>::Gray8);
        CopyPixels(image, mask);
    } else {
        roi = WholeFrame();
    }
}

Model::Model(const Model& other) : size(other.size), roi(other.roi)
{
    // The pixels are copied into a newly created mask, so the two models can change independently.
    if (other.mask.format == View<MiAllocator>::Gray8 && other.mask.data != nullptr) {
        mask.Recreate(other.mask.width, other.mask.height, View<MiAllocator>::Gray8);
        CopyPixels(other.mask, mask);
    }
}

Model& Model::operator=(const Model& other)
{
    // Without this test, self-assignment would recreate the mask before its own pixels were read.
    if (this == &other)
        return *this;
    size = other.size;
    roi = other.roi;
    if (other.mask.format == View<MiAllocator>::Gray8 && other.mask.data != nullptr) {
        mask.Recreate(other.mask.width, other.mask.height, View<MiAllocator>::Gray8);
        CopyPixels(other.mask, mask);
    } else {
        // Drops a mask left from the earlier value, which would otherwise stay in force beside the
        // new roi.
        mask.Clear();
    }
    return *this;
}

Model::Polygon Model::WholeFrame()
{
    return {{-1.0, 1.0}, {1.0, 1.0}, {1.0, -1.0}, {-1.0, -1.0}};
}

int32_t TakeNextId(int32_t& counter)
{
    if (counter < 0)
        counter = 0;
    const int32_t id = counter;
    // The maximum is tested before adding because signed overflow is undefined.
    counter = id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
    return id;
}

DetectorRecords::Point RectCenter(const DetectorRecords::Rect& rect)
{
    // Dividing as double keeps the half for rounding: edges 3 and 6 give 4.5, then 5, and -3 and
    // -6 give -5.
    const double cx = (static_cast<double>(rect.left) + static_cast<double>(rect.right)) / 2.0;
    const double cy = (static_cast<double>(rect.top) + static_cast<double>(rect.bottom)) / 2.0;
    return {static_cast<int64_t>(static_cast<int32_t>(std::lround(cx))),
            static_cast<int64_t>(static_cast<int32_t>(std::lround(cy)))};
}

Detector::Detector()
{
    // The default public model: minimum size 0.1 x 0.1, whole frame, no mask.
    model = Motion::Model();
}

Detector::~Detector() = default;

bool Detector::SetOptions(const Motion::Options& source)
{
    // Assigns the public base part only, so levelBase keeps its value.
    static_cast<Motion::Options&>(options) = source;
    options.brightThreshold = ClampToByte(options.brightThreshold);
    options.hitAccumIncrement = ClampToByte(options.hitAccumIncrement);
    options.hitAccumDecay = ClampToByte(options.hitAccumDecay);
    options.hitSuppressThreshold = ClampToByte(options.hitSuppressThreshold);

    const double radians = static_cast<double>(options.LinkAngleThreshold) * M_PI / 180.0;
    const double cosine = std::cos(radians);
    // Squaring loses the sign: 60 and 120 degrees both give 0.25.
    options.linkAngleCos2 = static_cast<float>(cosine * cosine);

    const double limit = options.DurationLimit;
    // These branches only log; the stored limit stays as given and PendingIdleTime clamps it on
    // use. Zero or a negative limit turns pending off without a warning.
    if (!std::isfinite(limit))
        spdlog::warn("Builtin pending disabled because timeLimit is non-finite");
    else if (limit > 0.0 && limit < 1.0)
        spdlog::warn("Builtin pending timeLimit {:.3f}s clamped to 1s", limit);
    else if (limit > 60.0)
        spdlog::warn("Builtin pending timeLimit {:.3f}s clamped to 60s", limit);
    return true;
}

void Detector::SetModel(const Motion::Model& source)
{
    model = source;
}

double Detector::PauseBeforeFrame() const
{
    // Beyond the camera's interval, once a step before has shown it.
    const double step = scene.frameSteps[0];
    // With an interval of 0.04 s, a step of 0.5 s gives a pause of 0.46 s; a step shorter than the
    // interval gives 0.
    return step > 0.0 && scene.frameSteps[1] > 0.0 ? std::max(step - scene.frameInterval, 0.0) : 0.0;
}

bool Detector::PendingEnabled() const
{
    return std::isfinite(options.DurationLimit) && options.DurationLimit > 0.0;
}

double Detector::PendingIdleTime() const
{
    // A limit of 0.5 gives 1 s and 90 gives 60 s.
    return PendingEnabled() ? std::clamp(options.DurationLimit, 1.0, 60.0) : 0.0;
}

double Detector::ResolutionScale() const
{
    const auto& size = scene.model.frameSize;
    // Until a frame size is set there is no diagonal to measure, so the scale is neutral.
    if (size.x <= 0 || size.y <= 0)
        return 1.0;
    const double w = static_cast<double>(size.x);
    const double h = static_cast<double>(size.y);
    // The scale follows the frame diagonal: 1920x1080 gives 1.0, 3840x2160 gives 2.0, and 640x360
    // gives 0.33, raised to 0.5.
    return std::clamp(std::sqrt(w * w + h * h) / 2202.9071700822983, 0.5, 4.0);
}

double Detector::RejectScale() const
{
    // Small frames do not lower this scale: 0.5 becomes 1.0, while 2.0 stays.
    return std::max(ResolutionScale(), 1.0);
}

}  // namespace Simd::Motion
