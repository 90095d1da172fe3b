#pragma once

// What the recalibration worker gets back from processing one event stack:
// the stack's quality evaluation and the candidate built from it.

#include "recalibration/EventRecalibrationCandidate.h"
#include "recalibration/EventRecalibrationQuality.h"

namespace ov {

// Both stages always run, so a rejected stack still carries the candidate
// builder's verdict. Moved, never copied.
struct EventRecalibrationProcessResult {
    ImageQualityResult quality;
    EventRecalibrationCandidateResult candidate;  // declared last, so destroyed first

    EventRecalibrationProcessResult() = default;
    EventRecalibrationProcessResult(EventRecalibrationProcessResult&&) = default;
    EventRecalibrationProcessResult& operator=(EventRecalibrationProcessResult&&) = default;
    EventRecalibrationProcessResult(const EventRecalibrationProcessResult&) = delete;
    EventRecalibrationProcessResult& operator=(const EventRecalibrationProcessResult&) = delete;
};

}  // namespace ov
