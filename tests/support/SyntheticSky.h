#pragma once

// A synthetic night sky for tests: sensor noise, fixed stars and scripted
// movers (meteors, aircraft, flashes, insects, brightness steps), rendered
// into plain 8-bit frames with their times, with each mover's ground truth.
//
// Coordinates are in pixels with the centre of pixel (x, y) at (x, y), so a
// spot placed at (10, 20) is brightest in column 10 of row 20. Times are
// seconds on the same base as the frame times.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ov::test {

// A plain 8-bit frame: `channels` is 1 (gray) or 3 (BGR, in that byte
// order); rows are `stride` bytes apart in `bytes`.
struct SkyFrame {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::size_t stride = 0;
    std::vector<uint8_t> bytes;
    int64_t index = 0;  // position in the sequence
    double time = 0;    // seconds

    uint8_t* Row(int y) { return bytes.data() + static_cast<std::size_t>(y) * stride; }
    const uint8_t* Row(int y) const { return bytes.data() + static_cast<std::size_t>(y) * stride; }
    // Byte of channel `c` of pixel (x, y).
    uint8_t At(int x, int y, int c = 0) const { return Row(y)[static_cast<std::size_t>(x) * channels + c]; }
    // Sizes the frame (stride = width × channels) without clearing it;
    // keeps the buffer when the size does not change.
    void Resize(int width, int height, int channels);
};

struct SkyPoint {
    double x = 0;
    double y = 0;
};

// Colour of a mover in BGR frames: each channel gets brightness × factor.
struct SkyColor {
    double b = 1, g = 1, r = 1;
};

// A straight fast bright streak. The head starts at `start` at `startTime`
// and runs along `direction` (any non-zero vector; normalised) at `speed`
// px/s for `duration` seconds; each frame shows the stretch of up to
// `length` px behind the head (never behind the start point).
struct MeteorScript {
    SkyPoint start;
    SkyPoint direction{1, 0};
    double speed = 600;
    double length = 30;
    double brightness = 200;  // peak added to the sky, 8-bit units
    double duration = 0.5;
    double startTime = 0;
    double sigma = 1.0;  // Gaussian half-width across the streak
    SkyColor color;
};

// A slow steady point mover (aircraft, satellite): a Gaussian spot moving
// from `start` at `velocity` px/s while the script runs. With a blink period
// above 0 it is only lit during the first half of each period (aircraft
// strobes).
struct SlowMoverScript {
    SkyPoint start;
    SkyPoint velocity{20, 0};
    double brightness = 120;
    double duration = 10;
    double startTime = 0;
    double sigma = 1.2;
    double blinkPeriod = 0;
    SkyColor color;
};

// A flash that lights exactly one frame, the frame whose interval
// [frame time, next frame time) holds `time`, or, with a `duration` above
// 0, every frame whose interval meets [time, time + duration] (a glint that
// stays lit for a while). It is a Gaussian spot of
// `sigma` around `position`, or, when `boxWidth` and `boxHeight` are both
// above 0, a hard-edged box of that many pixels centred on `position`
// (pixel x is lit when position.x - boxWidth/2 <= x < position.x +
// boxWidth/2, rows likewise) with `brightness` added to every pixel.
struct FlashScript {
    SkyPoint position;
    double time = 0;
    double duration = 0;
    double brightness = 220;
    double sigma = 6;
    int boxWidth = 0;
    int boxHeight = 0;
    SkyColor color;
};

// A zig-zag mover (an insect near the lens): a blurred spot drifting from
// `start` at `velocity` and swinging sideways, perpendicular to the drift,
// in a triangle wave of `amplitude` px and `period` seconds (first towards
// the drift direction turned by +90 degrees, e.g. +y for a drift along +x).
struct ZigZagScript {
    SkyPoint start;
    SkyPoint velocity{60, 0};
    double amplitude = 25;
    double period = 0.4;
    double brightness = 150;
    double duration = 2;
    double startTime = 0;
    double sigma = 2.5;
    SkyColor color;
};

// A patch of flickering noise (a thin cloud lit from below, shimmer over a
// roof): inside an ellipse of radii `radiusX` × `radiusY` around a centre
// drifting at `velocity`, every frame gets fresh noise of `sigma` grey levels,
// fading towards the rim. The noise follows from `seed` and the frame time.
struct NoiseCloudScript {
    SkyPoint centre;
    SkyPoint velocity{0, 0};
    double radiusX = 120;
    double radiusY = 80;
    double sigma = 12;
    double duration = 5;
    double startTime = 0;
    uint64_t seed = 1;
};

// A change of the whole frame's level by `delta` from `time` on (until
// `endTime`, when given): a light switched on, a cloud, a gain change.
struct BrightnessStep {
    double time = 0;
    int delta = 40;
    std::optional<double> endTime;
};

enum class MoverKind { Meteor, SlowMover, Flash, ZigZag, NoiseCloud };

// One scripted mover with its ground truth.
class Mover {
public:
    virtual ~Mover() = default;

    virtual MoverKind Kind() const = 0;
    // First and last instant at which the mover is in the sky.
    virtual double BeginTime() const = 0;
    virtual double EndTime() const = 0;
    // Where the mover is (for a meteor: its head) at time t, whether or not
    // it is visible then; positions before BeginTime or after EndTime are
    // those of the begin and end points.
    virtual SkyPoint PositionAt(double t) const = 0;
    // The start of the trail drawn at time t: for a meteor the end of its
    // visible stretch, for the others the position itself.
    virtual SkyPoint TailAt(double t) const { return PositionAt(t); }
    SkyPoint BeginPoint() const { return PositionAt(BeginTime()); }
    SkyPoint EndPoint() const { return PositionAt(EndTime()); }
    // True when the mover is drawn in a frame at `frameTime` whose interval
    // lasts `framePeriod` seconds.
    virtual bool VisibleInFrame(double frameTime, double framePeriod) const;
    // Peak brightness added to the sky, 8-bit units.
    virtual double Brightness() const = 0;

    // Adds the mover to a frame at `frameTime` (no-op when not visible).
    virtual void Draw(SkyFrame& frame, double frameTime, double framePeriod) const = 0;
};

// A fixed star: a Gaussian spot of `brightness` above the sky.
struct SkyStar {
    SkyPoint position;
    double brightness = 100;
    double sigma = 0.8;
};

struct SkyOptions {
    int width = 640;
    int height = 480;
    int channels = 1;  // 1 gray, 3 BGR
    double fps = 25;
    double startTime = 0;  // time of frame 0
    uint8_t background = 24;
    double noiseSigma = 3;  // 0 renders a noise-free sky
    uint64_t seed = 1;
    int starCount = 40;  // random stars placed from the seed
    double starMinBrightness = 30;
    double starMaxBrightness = 180;
    double starSigma = 0.8;
};

// The sky and its script. Rendering is const and may run on several threads
// at once once the script is complete; the same seed and script always give
// the same frames.
class SyntheticSky {
public:
    explicit SyntheticSky(const SkyOptions& options = {});
    ~SyntheticSky();
    SyntheticSky(const SyntheticSky&) = delete;
    SyntheticSky& operator=(const SyntheticSky&) = delete;

    const SkyOptions& Options() const { return options_; }
    int Width() const { return options_.width; }
    int Height() const { return options_.height; }
    int Channels() const { return options_.channels; }
    double FramePeriod() const { return 1.0 / options_.fps; }
    double FrameTime(int64_t index) const { return options_.startTime + static_cast<double>(index) / options_.fps; }

    // Script. Each Add returns the mover's index in Movers().
    std::size_t AddMeteor(const MeteorScript& script);
    std::size_t AddSlowMover(const SlowMoverScript& script);
    std::size_t AddFlash(const FlashScript& script);
    std::size_t AddZigZag(const ZigZagScript& script);
    std::size_t AddNoiseCloud(const NoiseCloudScript& script);
    void AddBrightnessStep(const BrightnessStep& step);
    void AddStar(const SkyStar& star);

    const std::vector<std::unique_ptr<Mover>>& Movers() const { return movers_; }
    const Mover& MoverAt(std::size_t i) const { return *movers_.at(i); }
    const std::vector<SkyStar>& Stars() const { return stars_; }
    // Sum of the brightness steps in force at time t.
    int LevelShiftAt(double t) const;

    // Renders frame `index` into `frame`, reusing its buffer: a steady
    // stream of same-sized frames allocates nothing.
    void Render(int64_t index, SkyFrame& frame) const;
    SkyFrame Frame(int64_t index) const;
    // Frames first .. first+count-1.
    std::vector<SkyFrame> Frames(int64_t first, int64_t count) const;

private:
    void MakeNoisePool();
    void PlaceRandomStars();
    void RenderRow(int64_t index, int y, int levelShift, uint8_t* out) const;

    SkyOptions options_;
    SkyFrame base_;  // background and stars
    // Noise pool split into its positive and negative parts so that adding
    // it is two saturating byte operations.
    std::vector<uint8_t> noiseUp_;
    std::vector<uint8_t> noiseDown_;
    std::vector<SkyStar> stars_;
    std::vector<std::unique_ptr<Mover>> movers_;
    std::vector<BrightnessStep> steps_;
};

// Adds a Gaussian spot of `brightness` at `centre` to a frame (saturating),
// times each channel's colour factor. Shared by the stars and the movers.
void DrawSpot(SkyFrame& frame, SkyPoint centre, double sigma, double brightness, const SkyColor& color = {});
// Adds `brightness` to every pixel of columns x0 .. x1-1 and rows
// y0 .. y1-1, clipped to the frame (saturating).
void DrawBox(SkyFrame& frame, int x0, int y0, int x1, int y1, double brightness, const SkyColor& color = {});
// Adds a streak from `a` to `b`: every pixel gets brightness ×
// exp(-d²/2σ²), d its distance to the segment.
void DrawStreak(SkyFrame& frame, SkyPoint a, SkyPoint b, double sigma, double brightness, const SkyColor& color = {});

}  // namespace ov::test
