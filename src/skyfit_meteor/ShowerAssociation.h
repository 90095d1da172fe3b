#pragma once

// Which meteor shower a meteor with a sky track belongs to, if any.

#include <cstdint>
#include <span>

#include "base/Meteor.h"
#include "base/StationCfg.h"
#include "skyfit_meteor/ShowerCatalogBuiltin.h"

namespace ov {

// The outcome of associating one meteor with the shower table.
struct ShowerAssociationResult {
    // -1 not computed, 0 sporadic, 1 member of the shower named below.
    int32_t state = -1;
    int32_t iau_no = -1;
    // "SPO" for a sporadic meteor, "" when not computed; static text.
    const char* code = "";
    // Lower is better; 0 when no shower was chosen.
    double score = 0.0;
    // Solar longitude of the event, degrees in [0, 360).
    double sol_deg = 0.0;
    // Distance of the chosen radiant from the meteor's great circle, degrees.
    double radiant_sep_deg = 0.0;
    // The chosen radiant after drift and zenith attraction, radians.
    double radiant_ra = 0.0;
    double radiant_dec = 0.0;
};

// Associates a meteor whose J2000 begin and end positions are set with the
// showers of `showers`, walked in order: the radiant drifted to the event's
// solar longitude and raised by zenith attraction must lie within
// `maxRadiantSepDeg` of the meteor's great circle, behind the meteor, and
// the height the shower's speed implies must suit it. The best score wins;
// a meteor no active shower fits is sporadic.
ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::DetectorRecords::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg, double heightWeight,
                                              std::span<const BuiltinShower> showers);

// The same against the built-in table.
ShowerAssociationResult AssociateMeteorShower(const Simd::Motion::DetectorRecords::Meteor& meteor,
                                              const StationCfg& station, double maxRadiantSepDeg, double heightWeight);

}  // namespace ov
