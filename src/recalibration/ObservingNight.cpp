#include "recalibration/ObservingNight.h"

#include <cmath>
#include <cstdio>
#include <limits>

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
    const double longitudeIn = station.longitude;
    const double offset = station.utcoffset;
    if (!std::isfinite(latitude) || std::fabs(latitude) > 90.0)
        return result;
    if (!std::isfinite(longitudeIn) || std::fabs(longitudeIn) > 180.0)
        return result;
    if (!std::isfinite(station.altitude))
        return result;
    if (!std::isfinite(offset) || std::fabs(offset) >= 24.0)
        return result;

    // Into [-180, 180): 180 becomes -180, every other value stays.
    double wrapped = std::fmod(longitudeIn + 180.0, 360.0);
    if (wrapped < 0.0)
        wrapped += 360.0;
    const double longitude = static_cast<float>(wrapped - 180.0);

    double azimuth = 0.0;
    double elevation = 0.0;
    SolarCalculator::calcHorizontalCoordinates(static_cast<uint64_t>(std::floor(unix_time)), latitude, longitude,
                                               azimuth, elevation);
    if (!std::isfinite(elevation) || elevation > kNightAltitude)
        return result;
    result.is_night = true;

    const double localSeconds = std::floor(unix_time + offset * 3600.0);
    const int64_t today = FloorDiv(static_cast<int64_t>(localSeconds), kSecondsPerDay);
    const CivilDate localToday = LocalDate(unix_time, offset);
    if (!FourDigitYear(localToday.year))
        return result;  // no representable key

    double best = -std::numeric_limits<double>::infinity();
    bool found = false;
    for (int64_t day = today + kDaysAhead; day >= today - kDaysBack; --day) {
        const CivilDate date = CivilFromDays(day);
        double transit = 0.0;
        double dawn = 0.0;
        double dusk = 0.0;
        SolarCalculator::calcAstronomicalDawnDusk(static_cast<int>(date.year), static_cast<int>(date.month),
                                                  static_cast<int>(date.day), latitude, longitude, transit, dawn, dusk);
        if (!std::isfinite(dusk))
            continue;
        const double duskTime = static_cast<double>(day) * static_cast<double>(kSecondsPerDay) + dusk * 3600.0;
        if (std::isfinite(duskTime) && duskTime <= unix_time && duskTime > best) {
            best = duskTime;
            found = true;
        }
    }
    result.night_key = FormatDate(found ? LocalDate(best, offset) : localToday);
    return result;
}

}  // namespace ov
