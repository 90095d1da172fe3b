/*
 * Renders test frames from a scene that is built first and only read while drawing. The
 * constructor paints the background and the seeded stars into base_ and fills a noise pool; the
 * Add methods then append movers and brightness steps. For a frame, Render writes base_ row by row
 * with the level shift and a window of the pool, then lets the movers draw themselves on top in
 * the order they were added. Their drawing goes through AddInBox, which clips to the frame and
 * saturates. Nothing is carried between frames, so they can be rendered in any order.
 */
#include "support/SyntheticSky.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ov::test {

namespace {

// Frame times come from a division; a small tolerance keeps a mover that
// starts exactly on a frame time in that frame.
constexpr double kTimeEpsilon = 1e-9;

// splitmix64: a tiny, well-mixed generator whose output is the same on every
// platform (std::normal_distribution is not).
uint64_t Mix(uint64_t x)
{
    // Unsigned overflow wraps by definition here. Each step can be undone (an addition,
    // xor-shifts, odd multipliers), so different inputs never give the same output.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The stream is Mix(seed), Mix(seed + 1) and so on, so neighbouring seeds would give the same
// values shifted by one draw. Callers therefore pass a seed that has already been through Mix.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() { return Mix(state_++); }
    // Uniform in (0, 1).
    double Uniform() { return (static_cast<double>(Next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    // The logarithm stays finite because Uniform() never returns 0: its smallest value is 0.5 /
    // 2^53.
    double Gaussian()
    {
        // Box-Muller; the second value is thrown away for simplicity.
        return std::sqrt(-2.0 * std::log(Uniform())) * std::cos(2.0 * std::numbers::pi * Uniform());
    }

private:
    uint64_t state_;
};

SkyPoint Add(SkyPoint a, SkyPoint b, double scale)
{
    return {a.x + b.x * scale, a.y + b.y * scale};
}

SkyPoint Normalised(SkyPoint v)
{
    const double n = std::hypot(v.x, v.y);
    if (n <= 0) {
        throw std::invalid_argument("synthetic sky: a mover's direction must not be zero");
    }
    return {v.x / n, v.y / n};
}

// `value` may be negative. The sum is rounded before clamping: 250 + 7.6 becomes 258 and is stored
// as 255, while 20 - 30 is stored as 0.
uint8_t AddSaturated(uint8_t pixel, double value)
{
    const double v = pixel + value;
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Gray frames ignore the colour altogether, so a tinted mover keeps its full brightness there.
double ChannelFactor(const SkyColor& color, int channels, int c)
{
    if (channels == 1) {
        return 1.0;
    }
    return c == 0 ? color.b : c == 1 ? color.g : color.r;
}

// Adds intensity(x, y) to every pixel of the box [x0, x1] × [y0, y1] clipped
// to the frame; intensities under half a grey level change nothing.
template <typename Intensity>
void AddInBox(SkyFrame& frame, double x0, double y0, double x1, double y1, const SkyColor& color, Intensity intensity)
{
    // Both ends are inclusive after clipping. A box wholly outside the frame leaves the first
    // index above the last, and the loops do nothing.
    const int ix0 = std::max(0, static_cast<int>(std::floor(x0)));
    const int iy0 = std::max(0, static_cast<int>(std::floor(y0)));
    const int ix1 = std::min(frame.width - 1, static_cast<int>(std::ceil(x1)));
    const int iy1 = std::min(frame.height - 1, static_cast<int>(std::ceil(y1)));
    for (int y = iy0; y <= iy1; ++y) {
        uint8_t* row = frame.Row(y);
        for (int x = ix0; x <= ix1; ++x) {
            const double v = intensity(x, y);
            // A whole grey level plus less than half a level rounds back to itself, so the pixel
            // can be skipped. The test comes before the colour factor, so a factor above 1 does
            // not bring such a pixel back.
            if (std::abs(v) < 0.5) {
                continue;
            }
            for (int c = 0; c < frame.channels; ++c) {
                uint8_t& p = row[static_cast<std::size_t>(x) * frame.channels + c];
                // Adds to what is already in the frame, so overlapping spots pile up. Clipping
                // happens at each addition, which makes the order of drawing matter once a channel
                // reaches 0 or 255.
                p = AddSaturated(p, v * ChannelFactor(color, frame.channels, c));
            }
        }
    }
}

double TriangleWave(double u)
{
    // 0 at u = 0, rising to 1 at 0.25, back through 0 at 0.5 to -1 at 0.75.
    const double f = u - 0.25 - std::floor(u - 0.25);
    // f is the phase counted from the crest, so the wave is 1 at f = 0 and -1 at f = 0.5. For u =
    // 0, f is 0.75 and the result 4 * 0.25 - 1 = 0.
    return 4.0 * std::abs(f - 0.5) - 1.0;
}

class Meteor final : public Mover {
public:
    explicit Meteor(const MeteorScript& s) : s_(s), dir_(Normalised(s.direction)) {}
    MoverKind Kind() const override { return MoverKind::Meteor; }
    double BeginTime() const override { return s_.startTime; }
    double EndTime() const override { return s_.startTime + s_.duration; }
    double Brightness() const override { return s_.brightness; }
    SkyPoint PositionAt(double t) const override { return Add(s_.start, dir_, Travel(t)); }
    // The trail grows out of the start point until the head has covered `length`. At 600 px/s with
    // length 30, the tail is still at the start after 0.02 s (head at 12 px) and at 30 px after
    // 0.1 s (head at 60 px).
    SkyPoint TailAt(double t) const override { return Add(s_.start, dir_, std::max(0.0, Travel(t) - s_.length)); }
    void Draw(SkyFrame& frame, double t, double period) const override
    {
        if (VisibleInFrame(t, period)) {
            DrawStreak(frame, TailAt(t), PositionAt(t), s_.sigma, s_.brightness, s_.color);
        }
    }

private:
    // Clamping the elapsed time holds the head at its begin or end point outside the script.
    // `duration` must not be negative, since std::clamp needs ordered bounds.
    double Travel(double t) const { return s_.speed * std::clamp(t - s_.startTime, 0.0, s_.duration); }

    MeteorScript s_;
    SkyPoint dir_;
};

class SlowMover final : public Mover {
public:
    explicit SlowMover(const SlowMoverScript& s) : s_(s) {}
    MoverKind Kind() const override { return MoverKind::SlowMover; }
    double BeginTime() const override { return s_.startTime; }
    double EndTime() const override { return s_.startTime + s_.duration; }
    double Brightness() const override { return s_.brightness; }
    SkyPoint PositionAt(double t) const override
    {
        return Add(s_.start, s_.velocity, std::clamp(t - s_.startTime, 0.0, s_.duration));
    }
    bool VisibleInFrame(double t, double period) const override
    {
        if (!Mover::VisibleInFrame(t, period)) {
            return false;
        }
        if (s_.blinkPeriod <= 0) {
            return true;
        }
        // The base check has already ruled out times before the start, so the phase is not
        // negative. The tolerance puts a frame that falls on a blink boundary into the half period
        // beginning there.
        const double phase = std::fmod(t - s_.startTime + kTimeEpsilon, s_.blinkPeriod);
        return phase < s_.blinkPeriod / 2;
    }
    void Draw(SkyFrame& frame, double t, double period) const override
    {
        if (VisibleInFrame(t, period)) {
            DrawSpot(frame, PositionAt(t), s_.sigma, s_.brightness, s_.color);
        }
    }

private:
    SlowMoverScript s_;
};

class Flash final : public Mover {
public:
    explicit Flash(const FlashScript& s) : s_(s) {}
    MoverKind Kind() const override { return MoverKind::Flash; }
    double BeginTime() const override { return s_.time; }
    double EndTime() const override { return s_.time + std::max(s_.duration, 0.0); }
    double Brightness() const override { return s_.brightness; }
    SkyPoint PositionAt(double) const override { return s_.position; }
    bool VisibleInFrame(double t, double period) const override
    {
        // Tests whether the frame's interval meets the flash, not whether the frame time lies
        // inside it; otherwise a flash of zero duration between two frame times would never show.
        // At 25 fps a flash at 0.05 s lights only the frame at 0.04 s, and one at exactly 0.04 s
        // lights that same frame and not the one before.
        return t - kTimeEpsilon <= EndTime() && s_.time < t + period - kTimeEpsilon;
    }
    void Draw(SkyFrame& frame, double t, double period) const override
    {
        if (!VisibleInFrame(t, period)) {
            return;
        }
        // Both sides must be positive, or the flash falls back to a spot. Centred on x = 10, a
        // width of 4 lights columns 8 to 11 and a width of 3 lights 9 to 11.
        if (s_.boxWidth > 0 && s_.boxHeight > 0) {
            // First pixel centre at or right of (below) the box's edge.
            const int x0 = static_cast<int>(std::ceil(s_.position.x - s_.boxWidth / 2.0));
            const int y0 = static_cast<int>(std::ceil(s_.position.y - s_.boxHeight / 2.0));
            DrawBox(frame, x0, y0, x0 + s_.boxWidth, y0 + s_.boxHeight, s_.brightness, s_.color);
        } else {
            DrawSpot(frame, s_.position, s_.sigma, s_.brightness, s_.color);
        }
    }

private:
    FlashScript s_;
};

class ZigZag final : public Mover {
public:
    explicit ZigZag(const ZigZagScript& s) : s_(s)
    {
        const double speed = std::hypot(s.velocity.x, s.velocity.y);
        // The drift turned by 90 degrees, at unit length so that the swing is in pixels. A mover
        // without drift has no such direction and swings along y.
        side_ = speed > 0 ? SkyPoint{-s.velocity.y / speed, s.velocity.x / speed} : SkyPoint{0, 1};
    }
    MoverKind Kind() const override { return MoverKind::ZigZag; }
    double BeginTime() const override { return s_.startTime; }
    double EndTime() const override { return s_.startTime + s_.duration; }
    double Brightness() const override { return s_.brightness; }
    SkyPoint PositionAt(double t) const override
    {
        const double dt = std::clamp(t - s_.startTime, 0.0, s_.duration);
        // With velocity (60, 0), amplitude 25 and period 0.4, after 0.1 s the drift is 6 px and
        // the wave is at its crest, so the spot is 6 px right of and 25 px below the start. A
        // period of 0 or less gives a straight path.
        const double swing = s_.period > 0 ? s_.amplitude * TriangleWave(dt / s_.period) : 0.0;
        return Add(Add(s_.start, s_.velocity, dt), side_, swing);
    }
    void Draw(SkyFrame& frame, double t, double period) const override
    {
        if (VisibleInFrame(t, period)) {
            DrawSpot(frame, PositionAt(t), s_.sigma, s_.brightness, s_.color);
        }
    }

private:
    ZigZagScript s_;
    SkyPoint side_;
};

class NoiseCloud final : public Mover {
public:
    explicit NoiseCloud(const NoiseCloudScript& s) : s_(s)
    {
        // Draw divides by both radii.
        if (s.radiusX <= 0 || s.radiusY <= 0) {
            throw std::invalid_argument("synthetic sky: a noise cloud needs positive radii");
        }
    }
    MoverKind Kind() const override { return MoverKind::NoiseCloud; }
    double BeginTime() const override { return s_.startTime; }
    double EndTime() const override { return s_.startTime + s_.duration; }
    // This is the deviation of the noise at the centre; single pixels can differ from the sky by
    // more.
    double Brightness() const override { return s_.sigma; }
    SkyPoint PositionAt(double t) const override
    {
        return Add(s_.centre, s_.velocity, std::clamp(t - s_.startTime, 0.0, s_.duration));
    }
    void Draw(SkyFrame& frame, double t, double period) const override
    {
        if (!VisibleInFrame(t, period)) {
            return;
        }
        const SkyPoint c = PositionAt(t);
        // Frame times are exact multiples of the period, so microseconds name
        // the frame without drift.
        const uint64_t key = Mix(s_.seed ^ Mix(static_cast<uint64_t>(std::llround(t * 1e6))));
        AddInBox(frame, c.x - s_.radiusX, c.y - s_.radiusY, c.x + s_.radiusX, c.y + s_.radiusY, {}, [&](int x, int y) {
            const double dx = (x - c.x) / s_.radiusX, dy = (y - c.y) / s_.radiusY;
            const double r2 = dx * dx + dy * dy;
            if (r2 >= 1.0) {
                return 0.0;
            }
            // Four 16-bit uniforms summed: close enough to a Gaussian
            // (mean 2, deviation 1/sqrt(3)) and cheap per pixel.
            const uint64_t h = Mix(key ^ (static_cast<uint64_t>(y) << 32 | static_cast<uint32_t>(x)));
            double sum = 0;
            for (int k = 0; k < 4; ++k) {
                sum += static_cast<double>((h >> (16 * k)) & 0xFFFF) / 65536.0;
            }
            // Multiplying by sqrt(3) brings the deviation to 1 before sigma scales it. The last
            // factor fades the noise: halfway to the rim r2 is 0.25 and three quarters of it
            // remain.
            return (sum - 2.0) * std::sqrt(3.0) * s_.sigma * (1.0 - r2);
        });
    }

private:
    NoiseCloudScript s_;
};

}  // namespace

void SkyFrame::Resize(int w, int h, int c)
{
    // Checked before any member changes, so a rejected size leaves the frame as it was. A width or
    // height of 0 is accepted and gives an empty buffer.
    if (w < 0 || h < 0 || (c != 1 && c != 3)) {
        throw std::invalid_argument("synthetic sky: frames are gray or BGR with a non-negative size");
    }
    width = w;
    height = h;
    channels = c;
    // Rows have no padding. RenderRow depends on this, as it takes the stride for the number of
    // bytes to write.
    stride = static_cast<std::size_t>(w) * c;
    bytes.resize(stride * static_cast<std::size_t>(h));
}

bool Mover::VisibleInFrame(double frameTime, double) const
{
    // Looks only at the instant of the frame, both ends included. At 25 fps a mover that lives
    // from 0.05 s to 0.07 s falls between two frames and is not drawn.
    return frameTime + kTimeEpsilon >= BeginTime() && frameTime - kTimeEpsilon <= EndTime();
}

void DrawSpot(SkyFrame& frame, SkyPoint centre, double sigma, double brightness, const SkyColor& color)
{
    // Past this distance the spot is cut off. For sigma 1 the reach is 4 px, where a spot of
    // brightness 200 has faded to about 0.07, well under the half level AddInBox ignores. Sigma
    // must not be 0, as the next line divides by its square.
    const double reach = 3.0 * sigma + 1.0;
    const double k = 1.0 / (2.0 * sigma * sigma);
    AddInBox(frame, centre.x - reach, centre.y - reach, centre.x + reach, centre.y + reach, color, [&](int x, int y) {
        const double dx = x - centre.x, dy = y - centre.y;
        return brightness * std::exp(-(dx * dx + dy * dy) * k);
    });
}

void DrawBox(SkyFrame& frame, int x0, int y0, int x1, int y1, double brightness, const SkyColor& color)
{
    // AddInBox takes the last column and row, not the ones past the box.
    AddInBox(frame, x0, y0, x1 - 1, y1 - 1, color, [&](int, int) { return brightness; });
}

void DrawStreak(SkyFrame& frame, SkyPoint a, SkyPoint b, double sigma, double brightness, const SkyColor& color)
{
    const double reach = 3.0 * sigma + 1.0;
    const double k = 1.0 / (2.0 * sigma * sigma);
    const double vx = b.x - a.x, vy = b.y - a.y;
    // Zero when both ends coincide, as for a meteor at its start time; the streak is then drawn as
    // a round spot.
    const double len2 = vx * vx + vy * vy;
    AddInBox(frame, std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::max(a.x, b.x) + reach,
             std::max(a.y, b.y) + reach, color, [&](int x, int y) {
                 // Distance from the pixel centre to the nearest point of the segment.
                 const double u = len2 > 0 ? std::clamp(((x - a.x) * vx + (y - a.y) * vy) / len2, 0.0, 1.0) : 0.0;
                 // Clamping u gives the streak rounded ends. For a segment from (0, 0) to (10, 0),
                 // pixel (13, 4) has u = 1.3, clamped to 1, and so a distance of 5 from the end
                 // point.
                 const double dx = x - (a.x + u * vx), dy = y - (a.y + u * vy);
                 return brightness * std::exp(-(dx * dx + dy * dy) * k);
             });
}

SyntheticSky::SyntheticSky(const SkyOptions& options) : options_(options)
{
    if (options.width <= 0 || options.height <= 0 || options.fps <= 0) {
        throw std::invalid_argument("synthetic sky: width, height and fps must be positive");
    }
    // The order matters: Resize also rejects bad channel counts, the noise pool is sized from
    // base_.stride, and the stars are added onto the filled background.
    base_.Resize(options.width, options.height, options.channels);
    std::fill(base_.bytes.begin(), base_.bytes.end(), options.background);
    MakeNoisePool();
    PlaceRandomStars();
}

SyntheticSky::~SyntheticSky() = default;

void SyntheticSky::MakeNoisePool()
{
    // The pools stay empty, which RenderRow takes to mean no noise.
    if (options_.noiseSigma <= 0) {
        return;
    }
    // Each frame row reads a row-long window of the pool at a seeded offset,
    // so the pool only has to be a good deal longer than one row.
    const std::size_t size = std::max<std::size_t>(std::size_t{1} << 20, 8 * base_.stride);
    noiseUp_.resize(size);
    noiseDown_.resize(size);
    // The constant differs from the one in PlaceRandomStars, so noise and stars draw from separate
    // streams and changing the noise level does not move the stars.
    Random random(Mix(options_.seed ^ 0x6E6F697365ull));
    for (std::size_t i = 0; i < size; ++i) {
        const long v = std::clamp(std::lround(random.Gaussian() * options_.noiseSigma), -255L, 255L);
        // At most one of the two bytes is non-zero: -7 is stored as 0 up and 7 down.
        noiseUp_[i] = static_cast<uint8_t>(std::max(v, 0L));
        noiseDown_[i] = static_cast<uint8_t>(std::max(-v, 0L));
    }
}

void SyntheticSky::PlaceRandomStars()
{
    Random random(Mix(options_.seed ^ 0x7374617273ull));
    const double margin = 3.0 * options_.starSigma;
    for (int i = 0; i < options_.starCount; ++i) {
        SkyStar star;
        // Braces evaluate left to right, so x is drawn before y. Adding or reordering draws in
        // this loop would change the star field of a given seed, whereas raising starCount keeps
        // the earlier stars in place.
        star.position = {random.Uniform(margin, options_.width - 1 - margin),
                         random.Uniform(margin, options_.height - 1 - margin)};
        star.brightness = random.Uniform(options_.starMinBrightness, options_.starMaxBrightness);
        star.sigma = options_.starSigma;
        AddStar(star);
    }
}

std::size_t SyntheticSky::AddMeteor(const MeteorScript& script)
{
    // A zero direction throws while the mover is being built, before the list changes. Movers are
    // only ever appended, so returned indices stay valid.
    movers_.push_back(std::make_unique<Meteor>(script));
    return movers_.size() - 1;
}

std::size_t SyntheticSky::AddSlowMover(const SlowMoverScript& script)
{
    movers_.push_back(std::make_unique<SlowMover>(script));
    return movers_.size() - 1;
}

std::size_t SyntheticSky::AddFlash(const FlashScript& script)
{
    movers_.push_back(std::make_unique<Flash>(script));
    return movers_.size() - 1;
}

std::size_t SyntheticSky::AddZigZag(const ZigZagScript& script)
{
    movers_.push_back(std::make_unique<ZigZag>(script));
    return movers_.size() - 1;
}

std::size_t SyntheticSky::AddNoiseCloud(const NoiseCloudScript& script)
{
    movers_.push_back(std::make_unique<NoiseCloud>(script));
    return movers_.size() - 1;
}

void SyntheticSky::AddBrightnessStep(const BrightnessStep& step)
{
    steps_.push_back(step);
}

void SyntheticSky::AddStar(const SkyStar& star)
{
    stars_.push_back(star);
    // Drawn into base_ at once, so the star shows in whatever is rendered from now on and must not
    // be added while another thread renders.
    DrawSpot(base_, star.position, star.sigma, star.brightness);
}

int SyntheticSky::LevelShiftAt(double t) const
{
    int shift = 0;
    for (const BrightnessStep& step : steps_) {
        // A step covers its start but not its end. Both ends use the same tolerance, so a step
        // that begins when another ends neither overlaps it nor leaves a gap.
        if (t + kTimeEpsilon >= step.time && (!step.endTime || t + kTimeEpsilon < *step.endTime)) {
            shift += step.delta;
        }
    }
    // Keeps the sum within what RenderRow can hold in a single byte for either direction.
    return std::clamp(shift, -255, 255);
}

void SyntheticSky::RenderRow(int64_t index, int y, int levelShift, uint8_t* out) const
{
    const uint8_t* base = base_.Row(y);
    const std::size_t n = base_.stride;
    const uint8_t* up = nullptr;
    const uint8_t* down = nullptr;
    if (!noiseUp_.empty()) {
        const uint64_t key = Mix(options_.seed * 0x100000001B3ull ^ Mix(static_cast<uint64_t>(index)) ^
                                 (static_cast<uint64_t>(y) << 40));
        // The pool is at least eight rows long, so the divisor is positive and offset + n stays
        // inside the pool.
        const std::size_t offset = static_cast<std::size_t>(key % (noiseUp_.size() - n));
        up = noiseUp_.data() + offset;
        down = noiseDown_.data() + offset;
    }
    const uint8_t shiftUp = static_cast<uint8_t>(std::max(levelShift, 0));
    const uint8_t shiftDown = static_cast<uint8_t>(std::max(-levelShift, 0));
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i vShiftUp = _mm_set1_epi8(static_cast<char>(shiftUp));
    const __m128i vShiftDown = _mm_set1_epi8(static_cast<char>(shiftDown));
    for (; x + 16 <= n; x += 16) {
        // The noise offset can be any byte, so the loads must not assume alignment.
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + x));
        // Clipping after the shift is part of the result: a base of 20 shifted by -40 becomes 0,
        // and noise of +5 then gives 5. The scalar loop below must keep the same order of steps.
        v = _mm_subs_epu8(_mm_adds_epu8(v, vShiftUp), vShiftDown);
        if (up) {
            v = _mm_adds_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x)));
            v = _mm_subs_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + x)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), v);
    }
#endif
    // Finishes the bytes left over from the blocks of 16, or the whole row without SSE2. A
    // 650-byte row leaves 10.
    for (; x < n; ++x) {
        int v = std::clamp(base[x] + shiftUp, 0, 255);
        v = std::max(v - shiftDown, 0);
        if (up) {
            v = std::max(std::min(v + up[x], 255) - down[x], 0);
        }
        out[x] = static_cast<uint8_t>(v);
    }
}

void SyntheticSky::Render(int64_t index, SkyFrame& frame) const
{
    frame.Resize(options_.width, options_.height, options_.channels);
    frame.index = index;
    frame.time = FrameTime(index);
    // The shift applies to background and stars only; movers are added afterwards at their own
    // brightness.
    const int shift = LevelShiftAt(frame.time);
    for (int y = 0; y < options_.height; ++y) {
        // Overwrites each byte of the row, so nothing of a reused frame's earlier content
        // survives.
        RenderRow(index, y, shift, frame.Row(y));
    }
    for (const auto& mover : movers_) {
        mover->Draw(frame, frame.time, FramePeriod());
    }
}

SkyFrame SyntheticSky::Frame(int64_t index) const
{
    SkyFrame frame;
    Render(index, frame);
    return frame;
}

std::vector<SkyFrame> SyntheticSky::Frames(int64_t first, int64_t count) const
{
    // A negative count gives an empty result.
    std::vector<SkyFrame> frames(static_cast<std::size_t>(std::max<int64_t>(count, 0)));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Render(first + static_cast<int64_t>(i), frames[i]);
    }
    return frames;
}

}  // namespace ov::test
