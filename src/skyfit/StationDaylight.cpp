// The camera's day test in station time.
#include "skyfit/StationDaylight.h"

#include "skyfit/SolarCalculator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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
    if (!std::isfinite(dawn) || !std::isfinite(dusk)) {
        result.polar = true;
        return result;
    }
    const double midnightShift = static_cast<double>(utcMidnight) / 3600.0 + utcOffsetHours;
    result.dawn = Wrap24(dawn + midnightShift);
    result.dusk = Wrap24(dusk + midnightShift);
    return result;
}

bool IsOnDaylightArc(double hour, double dawn, double dusk)
{
    return Wrap24(hour - dawn) <= Wrap24(dusk - dawn);
}

bool IsSunAboveCivilTwilight(int64_t unixSeconds, double lat, double lon)
{
    double azimuth = 0.0, elevation = 0.0;
    SolarCalculator::calcHorizontalCoordinates(static_cast<uint64_t>(std::max<int64_t>(unixSeconds, 0)), lat,
                                               WrapLongitudeDeg(lon), azimuth, elevation);
    return elevation > SolarCalculator::kCivilAltitude;
}

std::string DescribeSite(const StationCfg& site)
{
    return fmt::format("'{}' (longitude {:g}, latitude {:g}, UTC{:+g})", site.name, site.longitude, site.latitude,
                       site.utcoffset + 0.0f);  // + 0: "UTC+0", never "UTC-0"
}

std::string DaylightEndText(int64_t unixSeconds, const StationCfg& site)
{
    const StationTwilight twilight = ComputeStationTwilight(unixSeconds, site.latitude, site.longitude, site.utcoffset);
    if (twilight.polar)
        return "the Sun sinks below civil twilight (midnight sun)";
    const int64_t minutes = std::llround(twilight.dusk * 60.0) % (24 * 60);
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
