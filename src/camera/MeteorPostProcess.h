// Post-processing of the meteors a detector back-end reports, before they
// reach the meteor queue: the track shape test and the merge of a meteor the
// detector split in two.
//
// Neither function locks: the caller keeps other threads off both meteors
// (the live path holds the camera mutex).
#pragma once

#include "detector/Detector.h"

namespace MeteorPostProcess {

// True when the track's shape is not a meteor's: a path that winds far more
// than it advances, or one that strays sideways from the line between its
// ends. Tracks of fewer than 8 points always pass. Logs one line (debug for
// a rejection, trace for a pass).
bool MeteorShapeReject(const Simd::Motion::Detector::Meteor& meteor);

// Folds `source`, which follows `target` in time, into `target`: end point,
// duration, track, frames (shared), box, length and speed. `target` keeps its
// begin point and event time; `source` is left as it was.
void MeteorMergeInto(Simd::Motion::Detector::Meteor& target, const Simd::Motion::Detector::Meteor& source);

}  // namespace MeteorPostProcess
