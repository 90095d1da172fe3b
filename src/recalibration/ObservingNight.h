#pragma once

// What "night" means to the recalibration service: the Sun at or below
// astronomical twilight at the station, and the key of the night an instant
// belongs to: the local date of the dusk that began it, or, for a dusk after
// local midnight, the date of the evening before (so that every night has a
// key of its own).

#include <cstdint>
#include <string>

#include "config/Config.h"

namespace ov {

struct ObservingNight {
    bool is_night = false;
    std::string night_key;  // "YYYY-MM-DD" while night, else empty
};

// Classifies a Unix time at the station. Invalid input (time or station
// value out of range or not finite) gives the default: not night, no key.
// Pure and re-entrant.
ObservingNight ClassifyObservingNight(double unix_time, const StationCfg& station);

namespace observing_night_detail {

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    int64_t year = 1970;
    uint32_t month = 1;
    uint32_t day = 1;
};

// The local calendar date of an instant, `utc_offset_hours` ahead of UTC.
CivilDate LocalDate(double unix_time, double utc_offset_hours);
// The date as "YYYY-MM-DD"; empty when the year lies outside 0..9999.
std::string FormatDate(const CivilDate& date);

}  // namespace observing_night_detail
}  // namespace ov
