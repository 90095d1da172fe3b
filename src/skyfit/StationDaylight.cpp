// The camera's day test in station time.
#include "skyfit/StationDaylight.h"

#include "skyfit/SolarCalculator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ov {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// How long a polar station's elevation answer is reused.
constexpr int64_t kElevationReuseSeconds = 60;

int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

double Wrap24(double hours)
{
    double h = std::fmod(hours, 24.0);
    if (h < 0.0)
        h += 24.0;
    return h;
}

int64_t OffsetSeconds(double utcOffsetHours)
{
    return static_cast<int64_t>(std::llround(utcOffsetHours * 3600.0));
}

// The twilight formula's answer is a first guess only: near the polar
// transitions its single refinement pass misses the Sun by up to an hour and
// a half. The Sun's crossing is looked for this far either side of it, in
// steps short enough to see the few minutes' nights beside the white nights.
constexpr int64_t kCrossingSearchSeconds = 4 * 3600;
constexpr int64_t kCrossingStepSeconds = 300;
// How far ahead the end of daylight is looked for before it counts as the
// midnight sun.
constexpr int64_t kDaylightEndSearchSeconds = 26 * 3600;

// The Sun's centre above civil twilight, by its geometric elevation (no
// refraction), as the twilight formula reckons its -6 degrees.
bool IsAboveCivilTwilight(int64_t unixSeconds, double lat, double lon)
{
    const SolarCalculator::JulianDay day(static_cast<uint64_t>(std::max<int64_t>(unixSeconds, 0)));
    double ra = 0.0, dec = 0.0, radius = 0.0, azimuth = 0.0, elevation = 0.0;
    SolarCalculator::calcEquatorialCoordinates(day, ra, dec, radius);
    SolarCalculator::equatorial2horizontal(SolarCalculator::calcGrMeanSiderealTime(day) + lon - ra, dec, lat, azimuth,
                                           elevation);
    return elevation > SolarCalculator::kCivilAltitude;
}

// The second within (lo, hi] at which the Sun crosses -6 degrees, given that
// it stands on different sides at lo and hi.
int64_t BisectCrossing(int64_t lo, int64_t hi, double lat, double lon)
{
    const bool aboveAtLo = IsAboveCivilTwilight(lo, lat, lon);
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (IsAboveCivilTwilight(mid, lat, lon) == aboveAtLo ? lo : hi) = mid;
    }
    return hi;
}

// The Sun's rise above (or sinking below) -6 degrees in the step that starts
// at `start`, to the second.
std::optional<int64_t> CrossingInStep(int64_t start, bool rising, double lat, double lon)
{
    const bool before = IsAboveCivilTwilight(start, lat, lon);
    const bool after = IsAboveCivilTwilight(start + kCrossingStepSeconds, lat, lon);
    if (before == after || after != rising)
        return std::nullopt;
    return BisectCrossing(start, start + kCrossingStepSeconds, lat, lon);
}

// The Sun's rising (or setting) crossing of -6 degrees nearest `estimate`;
// none when it does not cross that way within the search.
std::optional<int64_t> CrossingNear(int64_t estimate, bool rising, double lat, double lon)
{
    for (int64_t k = 0; k * kCrossingStepSeconds < kCrossingSearchSeconds; ++k) {
        for (const int64_t start : {estimate + k * kCrossingStepSeconds, estimate - (k + 1) * kCrossingStepSeconds}) {
            if (const std::optional<int64_t> crossing = CrossingInStep(start, rising, lat, lon))
                return crossing;
        }
    }
    return std::nullopt;
}

// The Sun's rising (or setting) crossing within the station day from
// `dayStart`, looked for near `estimate`, then a day either side of it: the
// formula gives a date the dusk after its noon, which by the polar
// transitions may fall on the next station day while the station day holds
// one of its own. None when the day holds none near.
std::optional<int64_t> CrossingOfDay(int64_t estimate, bool rising, int64_t dayStart, double lat, double lon)
{
    for (const int64_t shift : {int64_t{0}, -kSecondsPerDay, kSecondsPerDay}) {
        const std::optional<int64_t> crossing = CrossingNear(estimate + shift, rising, lat, lon);
        if (crossing && *crossing >= dayStart && *crossing < dayStart + kSecondsPerDay)
            return crossing;
    }
    return std::nullopt;
}

}  // namespace

int64_t StationDayOf(int64_t unixSeconds, double utcOffsetHours)
{
    return FloorDiv(unixSeconds + OffsetSeconds(utcOffsetHours), kSecondsPerDay);
}

double StationHourOf(int64_t unixSeconds, double utcOffsetHours)
{
    const int64_t local = unixSeconds + OffsetSeconds(utcOffsetHours);
    const int64_t secondOfDay = local - FloorDiv(local, kSecondsPerDay) * kSecondsPerDay;
    return static_cast<double>(secondOfDay) / 3600.0;
}

StationTwilight ComputeStationTwilight(int64_t unixSeconds, double lat, double lon, double utcOffsetHours)
{
    StationTwilight result;
    result.stationDay = StationDayOf(unixSeconds, utcOffsetHours);
    const double longitude = WrapLongitudeDeg(lon);
    if (!std::isfinite(longitude)) {
        result.polar = true;  // no site: the Sun's elevation (NaN) decides, as night
        return result;
    }
    // The twilight of the UTC date whose local mean noon lies nearest the
    // station's noon: the Sun calculator gives each date the transit nearest
    // that date's local mean noon, which near the date line is not the date
    // holding the station's noon (at 180 W it is a day later). Times come
    // back as UTC hours from 0 h of that date.
    const int64_t stationNoon = result.stationDay * kSecondsPerDay + kSecondsPerDay / 2 - OffsetSeconds(utcOffsetHours);
    const double meanNoonOfDate = (0.5 - longitude / 360.0) * static_cast<double>(kSecondsPerDay);
    const auto utcDate = static_cast<int64_t>(
        std::floor((static_cast<double>(stationNoon) - meanNoonOfDate) / static_cast<double>(kSecondsPerDay) + 0.5));
    const int64_t utcMidnight = utcDate * kSecondsPerDay;
    double transit = 0.0, dawn = 0.0, dusk = 0.0;
    SolarCalculator::calcCivilDawnDusk(static_cast<uint64_t>(std::max<int64_t>(utcMidnight, 0)), lat, longitude,
                                       transit, dawn, dusk);
    if (!std::isfinite(transit)) {
        result.polar = true;
        return result;
    }
    if (!std::isfinite(dawn) || !std::isfinite(dusk)) {
        // The formula finds no crossing, yet beside the polar transitions the
        // Sun may cross -6 degrees near midnight (or, by the polar night,
        // near noon): the search starts there.
        const bool dayAtNoon = IsAboveCivilTwilight(utcMidnight + std::llround(transit * 3600.0), lat, longitude);
        dawn = dayAtNoon ? transit - 12.0 : transit;
        dusk = dayAtNoon ? transit + 12.0 : transit;
    }
    const int64_t dayStart = result.stationDay * kSecondsPerDay - OffsetSeconds(utcOffsetHours);
    const std::optional<int64_t> dawnAt =
        CrossingOfDay(utcMidnight + std::llround(dawn * 3600.0), true, dayStart, lat, longitude);
    const std::optional<int64_t> duskAt =
        CrossingOfDay(utcMidnight + std::llround(dusk * 3600.0), false, dayStart, lat, longitude);
    if (!dawnAt || !duskAt) {
        result.polar = true;
        return result;
    }
    result.dawn = StationHourOf(*dawnAt, utcOffsetHours);
    result.dusk = StationHourOf(*duskAt, utcOffsetHours);
    // Next to the polar transitions a station day may hold a night at either
    // end besides its own: the arc from dawn to dusk does not describe such a
    // day (nor one that holds no dawn or no dusk), and the Sun's elevation
    // decides it.
    const int64_t dayEnd = dayStart + kSecondsPerDay - 1;
    const auto arcHoldsAt = [&](int64_t t) {
        return IsOnDaylightArc(StationHourOf(t, utcOffsetHours), result.dawn, result.dusk) ==
               IsAboveCivilTwilight(t, lat, longitude);
    };
    result.polar = !arcHoldsAt(dayStart) || !arcHoldsAt(dayEnd);
    return result;
}

bool IsOnDaylightArc(double hour, double dawn, double dusk)
{
    return Wrap24(hour - dawn) <= Wrap24(dusk - dawn);
}

bool IsSunAboveCivilTwilight(int64_t unixSeconds, double lat, double lon)
{
    return IsAboveCivilTwilight(unixSeconds, lat, WrapLongitudeDeg(lon));
}

std::string DescribeSite(const StationCfg& site)
{
    return fmt::format("'{}' (longitude {:g}, latitude {:g}, UTC{:+g})", site.name, site.longitude, site.latitude,
                       site.utcoffset + 0.0f);  // + 0: "UTC+0", never "UTC-0"
}

std::string DaylightEndText(int64_t unixSeconds, const StationCfg& site)
{
    // The Sun's next sinking below -6 degrees, whatever the day's arc says:
    // next to the polar transitions that may fall after the next midnight.
    const double lon = WrapLongitudeDeg(site.longitude);
    std::optional<int64_t> dusk;
    for (int64_t start = unixSeconds; !dusk && start < unixSeconds + kDaylightEndSearchSeconds;
         start += kCrossingStepSeconds)
        dusk = CrossingInStep(start, false, site.latitude, lon);
    if (!dusk || !std::isfinite(lon))
        return "the Sun sinks below civil twilight (midnight sun)";
    const int64_t minutes = std::llround(StationHourOf(*dusk, site.utcoffset) * 60.0) % (24 * 60);
    return fmt::format("{:02}:{:02} local time", minutes / 60, minutes % 60);
}

bool StationDaylight::IsDaytime(int64_t unixSeconds, double lat, double lon, double utcOffsetHours)
{
    const bool sameSite = valid_ && lat_ == lat && lon_ == lon && utcOffset_ == utcOffsetHours;
    if (!sameSite || twilight_.stationDay != StationDayOf(unixSeconds, utcOffsetHours)) {
        twilight_ = ComputeStationTwilight(unixSeconds, lat, lon, utcOffsetHours);
        lat_ = lat;
        lon_ = lon;
        utcOffset_ = utcOffsetHours;
        valid_ = true;
        elevationTime_ = unixSeconds;
        elevationDay_ = twilight_.polar && IsSunAboveCivilTwilight(unixSeconds, lat, lon);
    }
    if (!twilight_.polar)
        return IsOnDaylightArc(StationHourOf(unixSeconds, utcOffsetHours), twilight_.dawn, twilight_.dusk);
    if (std::llabs(unixSeconds - elevationTime_) >= kElevationReuseSeconds) {
        elevationTime_ = unixSeconds;
        elevationDay_ = IsSunAboveCivilTwilight(unixSeconds, lat, lon);
    }
    return elevationDay_;
}

}  // namespace ov
