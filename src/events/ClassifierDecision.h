// The verdict drawn from a classifier's boxes: only label 0 is a meteor, its
// confidence must be above the threshold and its box must agree with the
// detector's box and track. Also the optional classifier debug table.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/Meteor.h"
#include "events/Classifier.h"
#include "events/DetectContext.h"
#include "simd/SimdGeometry.h"

namespace ov {

using MeteorRecord = Simd::Motion::DetectorRecords::Meteor;

// Decision words of the debug table.
inline constexpr std::string_view kDecisionAccept = "accept";
inline constexpr std::string_view kDecisionReject = "reject";
inline constexpr std::string_view kDecisionUnavailable = "classifier_unavailable";
inline constexpr std::string_view kDecisionPreviewOnly = "preview_only";

// The verdict for one meteor, carried through event processing.
struct ClassifyResult {
    int32_t label = -1;  // 1 meteor confirmed, 0 rejected, -1 not classified
    float confidence = -1.0f;
    Simd::Rectangle<int64_t> box{0, 0, 0, 0};  // chosen output's box, composite pixels
    bool hasBox = false;                       // box has right > left and bottom > top
    EventImage roiImage;                       // crop of the composite around the meteor box
    EventImage netImage;                       // letterboxed network input made from the crop
};

// The output chosen among a classifier run's outputs.
struct ClassifierSelection {
    bool accepted = false;  // some label-0 output passed threshold and geometry
    bool hasBox = false;
    bool geometryMismatch = false;  // none passed, but some label-0 output was above the threshold
    float confidence = 0.0f;
    Simd::Rectangle<int64_t> box{0, 0, 0, 0};
    bool trajectoryChecked = false;
    int32_t margin = 0;  // pixels
};

// Whether a classifier box agrees with the meteor's box and track.
struct ClassifierGeometryCheck {
    bool ok = false;
    bool trajectoryChecked = false;
    int32_t margin = 0;  // pixels the meteor box is grown by, 8 to 32
};

ClassifierGeometryCheck EvaluateClassifierGeometry(const Simd::Rectangle<int64_t>& box, const MeteorRecord& meteor);

// The best passing label-0 output (highest confidence, first of equals), else
// the best label-0 output; all fields false or zero without a label-0 output.
ClassifierSelection SelectClassifierOutput(const std::vector<Output>& outputs, const MeteorRecord& meteor,
                                           float threshold);

// Turns one classifier run into the verdict in `result` (label, confidence,
// box) and logs it; `ran` is false for a failed run, which rejects. Returns
// the decision word, "accept" or "reject".
std::string_view JudgeClassifierRun(bool ran, const std::vector<Output>& outputs, const MeteorRecord& meteor,
                                    float threshold, ClassifyResult& result);

// The classification step of one meteor on its composite. With a threshold
// of 0 or more and a loaded classifier it runs the classifier around the
// meteor's box and judges the run ("accept" or "reject"). Otherwise it only
// prepares the crop and network images for the event files (a classifier
// without plug-in prepares them when the context has none) and answers
// "classifier_unavailable", or "preview_only" below a threshold of 0, with
// the result left unclassified.
std::string_view ClassifyMeteor(const DetectContext& ctx, const MeteorRecord& meteor, const EventImage& composite,
                                ClassifyResult& result);

// Appends the meteor's row to "builtin_classifier.tsv" in the camera's debug
// directory (or the context's fallback for an unconfigured camera) when that
// camera's debug flag is set. Swallows every error.
void WriteClassifierDebug(const DetectContext& ctx, const MeteorRecord& meteor, const ClassifyResult& result,
                          std::string_view decision) noexcept;

}  // namespace ov
