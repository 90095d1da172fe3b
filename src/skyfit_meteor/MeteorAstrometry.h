#pragma once

// Where a detected meteor was on the sky: its track's J2000 positions, its
// angular speed, its magnitude and its meteor shower.

#include "base/Meteor.h"
#include "config/Config.h"
#include "simd/SimdView.h"
#include "skyfit/CalibrationStore.h"

namespace ov {

// Fills the meteor's sky members from its camera's active calibration:
// beginRa/beginDec/endRa/endDec (J2000, radians, right ascension in
// [0, 2pi)), speed (arcseconds per second, when the duration is positive),
// magnitude (when the calibration carries photometry) and the shower members.
// Returns false, leaving the meteor exactly as it was, when the image, the
// camera, the event time or the calibration does not allow it, or when the
// positions or the speed come out non-finite.
bool ComputeMeteorAstrometry(Simd::Motion::DetectorRecords::Meteor& meteor, const CalibrationStore* store,
                             const Config& config, const Simd::View<Simd::MiAllocator>& image);

}  // namespace ov
