// Classifier decision rules and the classifier debug table.
#include "events/ClassifierDecision.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>

#include <spdlog/spdlog.h>

#include "config/Config.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

using Rect = Simd::Rectangle<int64_t>;

// The margin is a tenth of the meteor box's longer side held between these two limits, so sides up
// to 80 pixels get 8 and sides from 320 pixels get 32.
constexpr int32_t kMinMargin = 8;
constexpr int32_t kMaxMargin = 32;

// Liang-Barsky clipping of the segment (t from 0 to 1) against the closed
// rectangle, borders included.
bool SegmentIntersectsRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const Rect& rect)
{
    // Widening to double before subtracting keeps far-apart int32 coordinates from overflowing.
    const double dx = static_cast<double>(x1) - x0, dy = static_cast<double>(y1) - y0;
    double t0 = 0.0, t1 = 1.0;
    const auto clip = [&](double p, double q) {
        if (p == 0.0)
            return q >= 0.0;  // parallel to this border: must lie on its inner side
        return Simd::ClipSegmentParameter(p, q, t0, t1);
    };
    // Each call limits t by one border, and && stops at the first border that leaves nothing. For
    // a track from (0,5) to (10,5) and a rectangle spanning x 4 to 6 and y 0 to 10, t ends up
    // between 0.4 and 0.6, so they meet.
    return clip(-dx, x0 - static_cast<double>(rect.left)) && clip(dx, static_cast<double>(rect.right) - x0) &&
           clip(-dy, y0 - static_cast<double>(rect.top)) && clip(dy, static_cast<double>(rect.bottom) - y0) && t0 <= t1;
}

bool HasArea(const Rect& r)
{
    return r.right > r.left && r.bottom > r.top;
}

// Right and bottom exclusive.
bool Inside(const Rect& r, int64_t x, int64_t y)
{
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

// Returns a pointer into config->cameras, valid only while that container is unchanged. The first
// of duplicate ids wins; a null config or unknown id gives null.
const CamCfg* FindCamera(const Config* config, int32_t camid)
{
    if (config == nullptr)
        return nullptr;
    const auto it = std::find_if(config->cameras.begin(), config->cameras.end(),
                                 [camid](const CamCfg& cam) { return cam.id == camid; });
    return it == config->cameras.end() ? nullptr : &*it;
}

}  // namespace

// Overlap with the grown meteor box is required; the track is a second test, applied only when it
// is usable. Every exit reports the margin, so a rejection can be logged with it.
ClassifierGeometryCheck EvaluateClassifierGeometry(const Rect& box, const MeteorRecord& meteor)
{
    const Rect& mb = meteor.bbox;
    const int64_t w = mb.right - mb.left, h = mb.bottom - mb.top;
    if (w <= 0 || h <= 0)
        return {false, false, kMinMargin};
    // A 155 x 60 box gives 15.5, rounded up to 16.
    const auto raw = static_cast<int32_t>(std::ceil(0.1 * static_cast<double>(std::max(w, h))));
    const int32_t margin = std::clamp(raw, kMinMargin, kMaxMargin);
    const int64_t m = margin;
    if (!HasArea(box))
        return {false, false, margin};
    // The comparisons are strict, so a classifier box that merely touches the grown box does not
    // overlap it.
    const Rect grown = mb.AddBorder(m);
    const bool overlap =
        grown.left < box.right && grown.right > box.left && grown.top < box.bottom && grown.bottom > box.top;
    if (!overlap)
        return {false, false, margin};
    // A track without length gives no direction to test, so the overlap alone decides.
    if (meteor.beginX == meteor.endX && meteor.beginY == meteor.endY)
        return {true, false, margin};
    // A track that starts or ends outside the grown meteor box is not held against the classifier
    // box; overlap suffices here too.
    if (!Inside(grown, meteor.beginX, meteor.beginY) || !Inside(grown, meteor.endX, meteor.endY))
        return {true, false, margin};
    // The classifier box gets the same margin: with 8, a left edge at 100 moves to 92, and a track
    // ending at x = 92 within its rows still counts.
    return {SegmentIntersectsRect(meteor.beginX, meteor.beginY, meteor.endX, meteor.endY, box.AddBorder(m)), true,
            margin};
}

ClassifierSelection SelectClassifierOutput(const std::vector<Output>& outputs, const MeteorRecord& meteor,
                                           float threshold)
{
    const Output* best = nullptr;
    // Kept apart from `best` because the strongest output may fail the geometry: with threshold
    // 0.5, a mismatched 0.9 loses to an agreeing 0.7.
    const Output* bestPassing = nullptr;
    ClassifierGeometryCheck bestCheck, passingCheck;
    bool someAbove = false;
    for (const Output& output : outputs) {
        if (output.label != 0)
            continue;
        const ClassifierGeometryCheck check = EvaluateClassifierGeometry(output.box, meteor);
        if (best == nullptr || output.confidence > best->confidence) {
            best = &output;
            bestCheck = check;
        }
        // Strictly above: a confidence equal to the threshold does not pass.
        if (output.confidence > threshold) {
            someAbove = true;
            if (check.ok && (bestPassing == nullptr || output.confidence > bestPassing->confidence)) {
                bestPassing = &output;
                passingCheck = check;
            }
        }
    }
    ClassifierSelection selection;
    const Output* chosen = bestPassing != nullptr ? bestPassing : best;
    if (chosen == nullptr)
        return selection;
    const ClassifierGeometryCheck& check = bestPassing != nullptr ? passingCheck : bestCheck;
    selection.accepted = bestPassing != nullptr;
    // When this is set, `chosen` is the strongest label-0 output, so the reported confidence is
    // itself above the threshold and its box is one that failed the geometry.
    selection.geometryMismatch = bestPassing == nullptr && someAbove;
    selection.confidence = chosen->confidence;
    selection.box = chosen->box;
    selection.hasBox = HasArea(chosen->box);
    selection.trajectoryChecked = check.trajectoryChecked;
    selection.margin = check.margin;
    return selection;
}

std::string_view JudgeClassifierRun(bool ran, const std::vector<Output>& outputs, const MeteorRecord& meteor,
                                    float threshold, ClassifyResult& result)
{
    if (!ran) {
        spdlog::trace("Yolo detect failed");
        // Only the label changes; confidence and box keep what the caller put there, -1 and an
        // empty box in a fresh result.
        result.label = 0;
        return kDecisionReject;
    }
    for (const Output& output : outputs)
        spdlog::debug("Cam {} : {}->{}", meteor.camid, output.label, output.confidence);
    const ClassifierSelection s = SelectClassifierOutput(outputs, meteor, threshold);
    // Confidence and box are stored for rejections too; without any label-0 output the confidence
    // becomes 0.
    result.label = s.accepted ? 1 : 0;
    result.confidence = s.confidence;
    result.box = s.box;
    result.hasBox = s.hasBox;
    const Rect& mb = meteor.bbox;
    if (s.accepted) {
        spdlog::info("Cam {} : classifier meteor confidence {}", meteor.camid, s.confidence);
    } else if (s.geometryMismatch) {
        spdlog::debug(
            "Cam {} : classifier geometry mismatch at confidence {} (classifier box [{}, {}, {}, {}], builtin box "
            "[{}, {}, {}, {}], margin {}, trajectory checked {})",
            meteor.camid, s.confidence, s.box.left, s.box.top, s.box.right, s.box.bottom, mb.left, mb.top, mb.right,
            mb.bottom, s.margin, s.trajectoryChecked);
    }
    return s.accepted ? kDecisionAccept : kDecisionReject;
}

// ctx.config must be set, as it is read without a check. A negative threshold switches
// classification off even when a model is loaded.
std::string_view ClassifyMeteor(const DetectContext& ctx, const MeteorRecord& meteor, const EventImage& composite,
                                ClassifyResult& result)
{
    const float threshold = ctx.config->detConf;
    const bool loaded = ctx.classifier != nullptr && ctx.classifier->IsLoaded();
    if (threshold >= 0.0f && loaded) {
        std::vector<Output> outputs;
        EventImage net;
        const bool ran = ctx.classifier->Detect(composite, meteor.bbox, outputs, result.roiImage, net);
        // Stored before the verdict, so a rejected result also carries whatever network image the
        // run left.
        result.netImage = CloneView(net);
        return JudgeClassifierRun(ran, outputs, meteor, threshold, result);
    }
    if (ctx.classifier != nullptr) {
        ctx.classifier->Prepare(composite, meteor.bbox, result.roiImage, result.netImage);
    } else {
        // Prepare needs no plug-in, so a default-constructed classifier will do; its netSize_
        // stays at 128.
        const Classifier unbound;
        unbound.Prepare(composite, meteor.bbox, result.roiImage, result.netImage);
    }
    return threshold >= 0.0f ? kDecisionUnavailable : kDecisionPreviewOnly;
}

void WriteClassifierDebug(const DetectContext& ctx, const MeteorRecord& meteor, const ClassifyResult& result,
                          std::string_view decision) noexcept
{
    try {
        const CamCfg* cam = FindCamera(ctx.config, meteor.camid);
        // A configured camera's own flag and directory replace the context's entirely, so a camera
        // with debugging off writes nothing even if the context has it on.
        const bool enabled = cam != nullptr ? cam->builtinDebug : ctx.builtinDebug;
        const std::string& dir = cam != nullptr ? cam->builtinDebugDir : ctx.builtinDebugDir;
        if (!enabled || dir.empty())
            return;
        fs::create_directories(dir);
        const fs::path path = fs::path(dir) / "builtin_classifier.tsv";
        // Must be determined before the stream opens, since opening for append creates the file.
        // Testing existence first keeps file_size from throwing on a missing one.
        const bool header = !fs::exists(path) || fs::file_size(path) == 0;
        std::ofstream out(path, std::ios::app);
        if (!out)
            return;
        // The default of six significant digits would round larger values; with 15, a float
        // confidence of 0.9 appears as 0.899999976158142.
        out << std::setprecision(15);
        if (header)
            out << "time\tcam_id\tdecision\tlabel\tconf\tleft\ttop\tright\tbottom\tduration\tspeed\tlength\n";
        const Rect& b = meteor.bbox;
        // Column order must match the header. The box is the detector's, not the classifier's, and
        // unclassified meteors show label and confidence as -1.
        out << meteor.eventTime << '\t' << meteor.camid << '\t' << decision << '\t' << result.label << '\t'
            << static_cast<double>(result.confidence) << '\t' << b.left << '\t' << b.top << '\t' << b.right << '\t'
            << b.bottom << '\t' << meteor.duration << '\t' << meteor.speed << '\t' << meteor.length << '\n';
    } catch (...) {
        // The debug table is best effort; the event goes on without it.
    }
}

}  // namespace ov
