#include "recalibration/ObservingNight.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "base/StationCfg.h"
#include "skyfit/SolarCalculator.h"

namespace ov {
namespace observing_night_detail {
namespace {

// Days are whole 86400-second spans; leap seconds do not exist here.
constexpr int64_t kSecondsPerDay = 86400;
// The largest accepted time bound: INT64_MAX less one day, as the nearest double.
constexpr double kTimeLimit = 9223372036854689792.0;
constexpr double kNightAltitude = -18.0;
// The dusk that began the night is searched from the day after today back
// over 371 days.
constexpr int kDaysAhead = 1;
constexpr int kDaysBack = 371;
// The step of the search for the second a night began, when the twilight
// formula missed its dusk.
constexpr uint64_t kDuskScanStepSeconds = 60;

int64_t FloorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Civil date of a day count since 1970-01-01, over 400-year eras.
CivilDate CivilFromDays(int64_t days)
{
    const int64_t z = days + 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    CivilDate date;
    date.year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    date.month = static_cast<uint32_t>(month);
    date.day = static_cast<uint32_t>(day);
    return date;
}

bool FourDigitYear(int64_t year)
{
    return year >= 0 && year <= 9999;
}

// Night at the station: the Sun, refraction included, at or below -18
// degrees in that whole second.
bool IsDark(uint64_t unixSeconds, double latitude, double longitude)
{
    double azimuth = 0.0;
    double elevation = 0.0;
    SolarCalculator::calcHorizontalCoordinates(unixSeconds, latitude, longitude, azimuth, elevation);
    return std::isfinite(elevation) && elevation <= kNightAltitude;
}

// The latest of the transits (latest first, none after now) later than
// `since` at which the Sun stood above -18 degrees.
std::optional<double> LastLightSince(const std::vector<double>& transits, double since, double latitude,
                                     double longitude)
{
    for (const double transit : transits) {
        if (!(transit > since))
            break;
        if (transit >= 0.0 && !IsDark(static_cast<uint64_t>(std::floor(transit)), latitude, longitude))
            return transit;
    }
    return std::nullopt;
}

// The first dark second after `light` (a light second), no later than `now`
// (a dark one). Scanned forward from `light` in steps, so every instant of a
// night finds the same second, then narrowed within the step; the Sun sinks
// steadily within one step.
double FirstDarkAfter(uint64_t light, uint64_t now, double latitude, double longitude)
{
    uint64_t lo = light;
    uint64_t hi = now;
    for (uint64_t t = light + kDuskScanStepSeconds; t < now; t += kDuskScanStepSeconds) {
        if (IsDark(t, latitude, longitude)) {
            hi = t;
            break;
        }
        lo = t;
    }
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (IsDark(mid, latitude, longitude) ? hi : lo) = mid;
    }
    return static_cast<double>(hi);
}

// The instant whose local date keys the night that began at `dusk`: the
// Sun's last transit before it (`transits` are latest first). Its date is
// the dusk's own, unless the dusk fell after the next local midnight; the
// night then takes the date of the evening it began, where keyed by its dusk
// it would share the date with the next night when the dusk moves back
// across local midnight (00:01 one night, 23:59 the next).
double EveningOf(double dusk, const std::vector<double>& transits)
{
    for (const double transit : transits) {
        if (transit <= dusk)
            return transit;
    }
    return dusk;
}

}  // namespace

CivilDate LocalDate(double unix_time, double utc_offset_hours)
{
    const double local = std::floor(unix_time + utc_offset_hours * 3600.0);
    // Outside int64 (or NaN) the instant has no date: a year no key can show.
    if (!(local >= -9223372036854775808.0 && local < 9223372036854775808.0))
        return CivilDate{local < 0.0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), 1, 1};
    return CivilFromDays(FloorDiv(static_cast<int64_t>(local), kSecondsPerDay));
}

std::string FormatDate(const CivilDate& date)
{
    if (!FourDigitYear(date.year))
        return {};
    char text[11];
    const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year), date.month, date.day);
    return n == 10 ? std::string(text, 10) : std::string();
}

}  // namespace observing_night_detail

ObservingNight ClassifyObservingNight(double unix_time, const StationCfg& station)
{
    using namespace observing_night_detail;
    ObservingNight result;
    if (!std::isfinite(unix_time) || unix_time <= 0.0 || !(unix_time < kTimeLimit))
        return result;
    const double latitude = station.latitude;
    const double offset = station.utcoffset;
    if (!std::isfinite(latitude) || std::fabs(latitude) > 90.0)
        return result;
    if (!std::isfinite(station.longitude) || std::fabs(station.longitude) > kLongitudeLimitDeg)
        return result;
    if (!std::isfinite(station.altitude))
        return result;
    // Up to a whole day either way, as the configuration and the day test take it.
    if (!std::isfinite(offset) || std::fabs(offset) > 24.0)
        return result;
    const double longitude = WrapLongitudeDeg(station.longitude);

    const uint64_t now = static_cast<uint64_t>(std::floor(unix_time));
    if (!IsDark(now, latitude, longitude))
        return result;
    result.is_night = true;

    const double localSeconds = std::floor(unix_time + offset * 3600.0);
    const int64_t today = FloorDiv(static_cast<int64_t>(localSeconds), kSecondsPerDay);
    const CivilDate localToday = LocalDate(unix_time, offset);
    if (!FourDigitYear(localToday.year))
        return result;  // no representable key

    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    // The Sun's transits up to now, latest first, for the check below.
    std::vector<double> transits;
    transits.reserve(kDaysAhead + kDaysBack + 1);
    for (int64_t day = today + kDaysAhead; day >= today - kDaysBack; --day) {
        const CivilDate date = CivilFromDays(day);
        double transit = 0.0;
        double dawn = 0.0;
        double dusk = 0.0;
        SolarCalculator::calcAstronomicalDawnDusk(static_cast<int>(date.year), static_cast<int>(date.month),
                                                  static_cast<int>(date.day), latitude, longitude, transit, dawn, dusk);
        const double dayStart = static_cast<double>(day) * static_cast<double>(kSecondsPerDay);
        const double transitTime = dayStart + transit * 3600.0;
        if (std::isfinite(transitTime) && transitTime <= unix_time)
            transits.push_back(transitTime);
        if (!std::isfinite(dusk))
            continue;
        const double duskTime = dayStart + dusk * 3600.0;
        if (std::isfinite(duskTime) && duskTime <= unix_time && duskTime > best) {
            best = duskTime;
            found = true;
        }
    }
    if (found) {
        // The twilight formula misses a dusk when the Sun dips below -18
        // degrees by only a little (the first and last dark nights beside the
        // white nights): the latest dusk it finds is then months old. A night
        // never began before the Sun last stood above -18 degrees, so when it
        // did so after that dusk, the night began where it went under since.
        const std::optional<double> light = LastLightSince(transits, best, latitude, longitude);
        if (light)
            best = FirstDarkAfter(static_cast<uint64_t>(*light), now, latitude, longitude);
    }
    result.night_key = FormatDate(found ? LocalDate(EveningOf(best, transits), offset) : localToday);
    return result;
}

}  // namespace ov
