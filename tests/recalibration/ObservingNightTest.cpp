// The observing-night decision: night test, the key of the night across
// local midnight, the input bounds and the calendar helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "recalibration/ObservingNight.h"
#include "skyfit/SolarCalculator.h"

namespace {

using namespace ov;
using observing_night_detail::CivilDate;
using observing_night_detail::FormatDate;
using observing_night_detail::LocalDate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

StationCfg Station(float latitude, float longitude, float offset, float altitude = 20.0f)
{
    StationCfg s;
    s.latitude = latitude;
    s.longitude = longitude;
    s.utcoffset = offset;
    s.altitude = altitude;
    return s;
}

const StationCfg kSouthChina = Station(23.0f, 110.0f, 8.0f);
const StationCfg kCalifornia = Station(35.0f, -120.0f, -8.0f);
constexpr double kJune10Local22 = 1718028000.0;  // 2024-06-10 22:00 at UTC+8

TEST(ObservingNight, KeyIsTheLocalDateOfTheDuskThatBeganTheNight)
{
    struct Case {
        const char* what;
        StationCfg station;
        double time;
        bool night;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"22:00 local, 10 June", kSouthChina, kJune10Local22, true, "2024-06-10"},
        {"02:00 local, 11 June", kSouthChina, 1718042400.0, true, "2024-06-10"},
        {"23:59:59 local", kSouthChina, 1718035199.0, true, "2024-06-10"},
        {"00:00:01 local", kSouthChina, 1718035201.0, true, "2024-06-10"},
        {"noon local", kSouthChina, 1718006400.0, false, ""},
        // The dusk of the UTC date 10 June lies 29 hours after its 0 h UTC.
        {"23:00 local west of Greenwich", kCalifornia, 1718089200.0, true, "2024-06-10"},
        {"02:30 local west of Greenwich", kCalifornia, 1718101800.0, true, "2024-06-10"},
        {"offset 23.75 puts the dusk on the next local date", Station(23.0f, 110.0f, 23.75f), 1718042400.0, true,
         "2024-06-11"},
        {"offset -23.75", Station(23.0f, 110.0f, -23.75f), 1718042400.0, true, "2024-06-09"},
        // The configuration takes offsets up to 24 hours either way: a whole
        // day ahead or behind, the night is that of the date after or before.
        {"offset 24", Station(23.0f, 110.0f, 24.0f), 1718042400.0, true, "2024-06-11"},
        {"offset -24", Station(23.0f, 110.0f, -24.0f), 1718042400.0, true, "2024-06-09"},
        {"altitude -1000 is accepted", Station(23.0f, 110.0f, 8.0f, -1000.0f), kJune10Local22, true, "2024-06-10"},
        // Polar night: the Sun stays below -18 degrees and no date in the
        // window has a dusk, so the key is today's local date.
        {"north pole in December", Station(90.0f, 0.0f, 0.0f), 1734782400.0, true, "2024-12-21"},
        {"south pole in June", Station(-90.0f, 0.0f, 0.0f), 1718928000.0, true, "2024-06-21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ObservingNight n = ClassifyObservingNight(c.time, c.station);
        EXPECT_EQ(n.is_night, c.night);
        EXPECT_EQ(n.night_key, c.key);
    }
}

// Consecutive nights whose dusk moves back across local midnight, one night
// beginning just after it and the next just before it, on the same local
// date. The dusk before local midnight keeps its date; the one after it
// takes the date of the evening it began, so the two nights differ. Dusks
// and dawns (the Sun's centre at -18 degrees) were computed with ERFA
// (eraEpv00 for the Sun, eraAtco13 for its place in the sky without
// refraction), bisection to 1 s; local time is UTC+2. Each instant below
// lies midway between a dusk and the dawn after it.
TEST(ObservingNight, ConsecutiveNightsAcrossLocalMidnightHaveTheirOwnKeys)
{
    struct Case {
        const char* site;
        StationCfg station;
        double first;  // within the night whose dusk falls just after local midnight
        const char* firstKey;
        double second;  // within the next night, whose dusk falls just before it
        const char* secondKey;
    };
    const std::vector<Case> cases = {
        // Dusk 2025-07-13 00:00:06, dawn 03:07:41; dusk 23:58:06, dawn 07-14 03:09:56.
        {"47 N 8 E", Station(47.0f, 8.0f, 2.0f), (1752357606.0 + 1752368861.0) / 2, "2025-07-12",
         (1752443886.0 + 1752455396.0) / 2, "2025-07-13"},
        // Dusk 2025-08-07 00:03:11, dawn 01:29:07; dusk 23:53:42, dawn 08-08 01:38:21.
        {"55 N 20 E", Station(55.0f, 20.0f, 2.0f), (1754517791.0 + 1754522947.0) / 2, "2025-08-06",
         (1754603622.0 + 1754609901.0) / 2, "2025-08-07"},
        // Dusk 2025-08-22 00:15:20, dawn 01:11:28; dusk 23:58:32, dawn 08-23 01:27:46.
        {"60 N 20 E", Station(60.0f, 20.0f, 2.0f), (1755814520.0 + 1755817888.0) / 2, "2025-08-21",
         (1755899912.0 + 1755905266.0) / 2, "2025-08-22"},
        // Dusk 2025-09-05 00:11:27, dawn 01:07:14; dusk 23:50:49, dawn 09-06 01:27:12.
        {"65 N 20 E", Station(65.0f, 20.0f, 2.0f), (1757023887.0 + 1757027234.0) / 2, "2025-09-04",
         (1757109049.0 + 1757114832.0) / 2, "2025-09-05"},
        // Dusk 2025-09-18 00:09:32, dawn 01:00:21; dusk 23:43:20, dawn 09-19 01:25:50.
        {"70 N 20 E", Station(70.0f, 20.0f, 2.0f), (1758146972.0 + 1758150021.0) / 2, "2025-09-17",
         (1758231800.0 + 1758237950.0) / 2, "2025-09-18"},
        // Dusk 2025-02-04 00:04:41, dawn 01:43:42; dusk 23:55:56, dawn 02-05 01:52:37.
        {"55 S 20 E", Station(-55.0f, 20.0f, 2.0f), (1738620281.0 + 1738626222.0) / 2, "2025-02-03",
         (1738706156.0 + 1738713157.0) / 2, "2025-02-04"},
        // Dusk 2025-02-19 00:03:41, dawn 01:44:49; dusk 23:52:16, dawn 02-20 01:56:02.
        {"60 S 20 E", Station(-60.0f, 20.0f, 2.0f), (1739916221.0 + 1739922289.0) / 2, "2025-02-18",
         (1740001936.0 + 1740009362.0) / 2, "2025-02-19"},
        // Dusk 2025-03-16 00:13:37, dawn 01:25:09; dusk 23:51:38, dawn 03-17 01:46:34.
        {"70 S 20 E", Station(-70.0f, 20.0f, 2.0f), (1742076817.0 + 1742081109.0) / 2, "2025-03-15",
         (1742161898.0 + 1742168794.0) / 2, "2025-03-16"},
        // Dusk 2025-04-11 00:25:22, dawn 02:19:26; dusk 23:58:20, dawn 04-12 02:45:57.
        {"80 S 10 E", Station(-80.0f, 10.0f, 2.0f), (1744323922.0 + 1744330766.0) / 2, "2025-04-10",
         (1744408700.0 + 1744418757.0) / 2, "2025-04-11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        const ObservingNight first = ClassifyObservingNight(c.first, c.station);
        const ObservingNight second = ClassifyObservingNight(c.second, c.station);
        ASSERT_TRUE(first.is_night);
        ASSERT_TRUE(second.is_night);
        EXPECT_EQ(first.night_key, c.firstKey);
        EXPECT_EQ(second.night_key, c.secondKey);
    }
}

// Near the date line the Sun's transit falls close to 0 h UTC, so a date's
// dusk can lie on either side of a UTC day boundary: every night of the year
// must still get the local date of its own dusk. Each instant below is near
// the site's solar midnight (about 12:00 UTC at these longitudes), one per
// night; the dusk that began it lies within the six hours before, on the
// local date six hours earlier.
TEST(ObservingNight, EveryNightOfTheYearHasItsOwnKeyNearTheDateLine)
{
    struct Site {
        const char* name;
        StationCfg station;
    };
    const std::vector<Site> sites = {
        {"Fiji", Station(-18.0f, 178.4f, 12.0f)},
        {"178.0 E 38.7 S", Station(-38.7f, 178.0f, 12.0f)},
        {"Chatham", Station(-44.0f, -176.5f, 12.75f)},
        {"equator 179.9 E", Station(0.0f, 179.9f, 12.0f)},
        {"equator 179.9 W", Station(0.0f, -179.9f, -12.0f)},
    };
    struct Year {
        int year;
        double firstNoonUtc;  // 1 January, 12:00 UTC
        int days;
    };
    const Year years[] = {{2024, 1704110400.0, 366}, {2031, 1925035200.0, 365}};
    for (const Site& site : sites) {
        for (const Year& year : years) {
            int wrong = 0;
            std::string previous;
            for (int n = 0; n < year.days; ++n) {
                const double t = year.firstNoonUtc + n * 86400.0;
                const ObservingNight night = ClassifyObservingNight(t, site.station);
                const std::string expected = FormatDate(LocalDate(t - 6 * 3600.0, site.station.utcoffset));
                ASSERT_TRUE(night.is_night) << site.name << " " << expected;
                EXPECT_NE(night.night_key, previous) << site.name << " " << expected;
                if (night.night_key != expected && ++wrong <= 3)
                    ADD_FAILURE() << site.name << ": the night of " << expected << " has the key " << night.night_key;
                previous = night.night_key;
            }
            EXPECT_EQ(wrong, 0) << site.name << " " << year.year;
        }
    }
}

// At high latitude the nights next to the white nights are dark only for
// minutes around solar midnight, the Sun dipping a tenth of a degree below
// -18: each of them is a night of its own, keyed by its own date, never by a
// dusk months before. Each instant below is the site's mean solar midnight
// (the clock is solar time there), one per night of a year; the night's
// dusk lies between the noon before and that instant, on the local date
// twelve hours earlier.
TEST(ObservingNight, EveryNightBesideTheWhiteNightsHasItsOwnKey)
{
    struct Site {
        const char* name;
        StationCfg station;
    };
    const std::vector<Site> sites = {
        {"66 N", Station(66.0f, 0.0f, 0.0f)},
        {"66 S", Station(-66.0f, 0.0f, 0.0f)},
        {"66 N 100 E", Station(66.0f, 100.0f, 100.0f / 15.0f)},
        {"78 N", Station(78.0f, 0.0f, 0.0f)},
        {"78 S", Station(-78.0f, 0.0f, 0.0f)},
    };
    constexpr double kFirstMidnight2023 = 1672531200.0;  // 2023-01-01 00:00 UTC
    for (const Site& site : sites) {
        int nights = 0;
        int wrong = 0;
        for (int n = 0; n < 365; ++n) {
            const double t = kFirstMidnight2023 + n * 86400.0 - site.station.longitude / 15.0 * 3600.0;
            const ObservingNight night = ClassifyObservingNight(t, site.station);
            if (!night.is_night)
                continue;
            ++nights;
            const std::string expected = FormatDate(LocalDate(t - 12 * 3600.0, site.station.utcoffset));
            if (night.night_key != expected && ++wrong <= 3)
                ADD_FAILURE() << site.name << ": the night of " << expected << " has the key " << night.night_key;
        }
        EXPECT_EQ(wrong, 0) << site.name;
        EXPECT_GT(nights, 60) << site.name;
        EXPECT_LT(nights, 365) << site.name;  // white nights too
    }
    // The first dark nights after the white nights: every dark minute of
    // each has the night's own key.
    struct Edge {
        StationCfg station;
        double midnight;
        const char* key;
    };
    const Edge edges[] = {{Station(66.0f, 0.0f, 0.0f), 1694131200.0, "2023-09-07"},
                          {Station(-66.0f, 0.0f, 0.0f), 1678060800.0, "2023-03-05"}};
    for (const Edge& edge : edges) {
        int dark = 0;
        for (int minute = -60; minute <= 60; ++minute) {
            const ObservingNight night = ClassifyObservingNight(edge.midnight + minute * 60.0, edge.station);
            if (!night.is_night)
                continue;
            ++dark;
            EXPECT_EQ(night.night_key, edge.key) << "minute " << minute;
        }
        EXPECT_GT(dark, 10) << edge.key;
    }
}

// A longitude written beyond 180 degrees names the meridian it wraps to:
// 200 E is 160 W, -190 is 170 E, 360 is Greenwich.
TEST(ObservingNight, LongitudeBeyondTheDateLineWrapsAround)
{
    struct Case {
        float written;
        float meridian;
        float offset;
    };
    const Case cases[] = {{200.0f, -160.0f, -10.0f},
                          {-190.0f, 170.0f, 11.0f},
                          {360.0f, 0.0f, 0.0f},
                          {-360.0f, 0.0f, 0.0f},
                          {180.001f, -179.999f, 12.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        int nights = 0;
        // Every three hours over two weeks of June and of December.
        for (const double start : {1717200000.0, 1733011200.0}) {
            for (int step = 0; step < 14 * 8; ++step) {
                const double t = start + step * 3 * 3600.0;
                const ObservingNight written = ClassifyObservingNight(t, Station(35.0f, c.written, c.offset));
                const ObservingNight meridian = ClassifyObservingNight(t, Station(35.0f, c.meridian, c.offset));
                EXPECT_EQ(written.is_night, meridian.is_night) << t;
                EXPECT_EQ(written.night_key, meridian.night_key) << t;
                nights += written.is_night ? 1 : 0;
            }
        }
        EXPECT_GT(nights, 40);
    }
}

TEST(ObservingNight, DuskBeforeTheInstantCountsAndTheWholeSecondDecidesTheAltitude)
{
    double transit = 0.0, dawn = 0.0, dusk = 0.0;
    SolarCalculator::calcAstronomicalDawnDusk(2024, 6, 10, 23.0, 110.0, transit, dawn, dusk);
    const double duskTime = 19884.0 * 86400.0 + dusk * 3600.0;  // 2024-06-10 is day 19884
    // The first instant after that dusk at which the Sun is below -18.
    double first = std::floor(duskTime);
    while (!ClassifyObservingNight(first, kSouthChina).is_night)
        first += 1.0;
    ASSERT_LT(first - duskTime, 60.0);
    EXPECT_EQ(ClassifyObservingNight(first, kSouthChina).night_key, "2024-06-10");
    // Fractions of the same second share its altitude.
    EXPECT_TRUE(ClassifyObservingNight(first + 0.999, kSouthChina).is_night);
    EXPECT_FALSE(ClassifyObservingNight(first - 0.001, kSouthChina).is_night);
}

TEST(ObservingNight, InvalidInputIsDaytimeWithoutKey)
{
    struct Case {
        const char* what;
        StationCfg station;
        double time;
        bool accepted;
    };
    const StationCfg base = kSouthChina;
    const std::vector<Case> cases = {
        {"time 0", base, 0.0, false},
        {"negative time", base, -1.0, false},
        {"NaN time", base, kNaN, false},
        {"infinite time", base, kInf, false},
        {"time at the bound", base, 9223372036854689792.0, false},
        {"latitude 90.0001", Station(90.0001f, 0.0f, 0.0f), 1734782400.0, false},
        {"latitude -90.0001", Station(-90.0001f, 0.0f, 0.0f), 1718928000.0, false},
        {"latitude NaN", Station(static_cast<float>(kNaN), 110.0f, 8.0f), kJune10Local22, false},
        {"longitude 360.001", Station(23.0f, 360.001f, 0.0f), 1718064000.0, false},
        {"longitude -360.001", Station(23.0f, -360.001f, 0.0f), 1718064000.0, false},
        {"longitude infinite", Station(23.0f, static_cast<float>(kInf), 8.0f), kJune10Local22, false},
        {"altitude NaN", Station(23.0f, 110.0f, 8.0f, static_cast<float>(kNaN)), kJune10Local22, false},
        {"offset 24.0001", Station(23.0f, 110.0f, 24.0001f), kJune10Local22, false},
        {"offset -24.0001", Station(23.0f, 110.0f, -24.0001f), kJune10Local22, false},
        {"offset NaN", Station(23.0f, 110.0f, static_cast<float>(kNaN)), kJune10Local22, false},
        {"latitude 90", Station(90.0f, 0.0f, 0.0f), 1734782400.0, true},
        {"latitude -90", Station(-90.0f, 0.0f, 0.0f), 1718928000.0, true},
        {"longitude 180", Station(23.0f, 180.0f, 8.0f), 1718013600.0, true},
        {"longitude -180", Station(23.0f, -180.0f, 8.0f), 1718013600.0, true},
        {"longitude 360", Station(23.0f, 360.0f, 0.0f), 1718064000.0, true},
        {"longitude -360", Station(23.0f, -360.0f, 0.0f), 1718064000.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ObservingNight n = ClassifyObservingNight(c.time, c.station);
        EXPECT_EQ(n.is_night, c.accepted);
        EXPECT_EQ(n.night_key.empty(), !c.accepted);
    }
    // 180 degrees east is 180 degrees west.
    const ObservingNight east = ClassifyObservingNight(1718013600.0, Station(23.0f, 180.0f, 8.0f));
    const ObservingNight west = ClassifyObservingNight(1718013600.0, Station(23.0f, -180.0f, 8.0f));
    EXPECT_EQ(east.night_key, west.night_key);
}

TEST(ObservingNight, TimesNearTheUpperBoundHaveNoKey)
{
    // The next double below the bound is accepted; every local date there
    // has more than four year digits, so a night there has no key.
    int nights = 0;
    for (int i = 0; i < 24; ++i) {
        const double t = 9223372036854688768.0 - i * 3600.0 * 1024.0;
        const ObservingNight n = ClassifyObservingNight(t, kSouthChina);
        nights += n.is_night ? 1 : 0;
        EXPECT_TRUE(n.night_key.empty());
    }
    EXPECT_GT(nights, 0);
    const CivilDate far = LocalDate(9223372036854688768.0, 23.99);
    EXPECT_GT(far.year, 9999);
    EXPECT_EQ(FormatDate(far), "");
}

TEST(ObservingNight, LocalDateAndFormatDate)
{
    struct Case {
        double time;
        double offset;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0.0, 0.0, "1970-01-01"},           {0.0, -1.0, "1969-12-31"},           {-1.0, 0.0, "1969-12-31"},
        {951782400.0, 0.0, "2000-02-29"},   {951782399.5, 0.0, "2000-02-28"},    {1709251200.0, 0.0, "2024-03-01"},
        {1709251200.0, -0.5, "2024-02-29"}, {-62167219200.0, 0.0, "0000-01-01"}, {253402300799.0, 0.0, "9999-12-31"},
        {253402300800.0, 0.0, ""},          {-62167219201.0, 0.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(FormatDate(LocalDate(c.time, c.offset)), c.text);
    }
    EXPECT_EQ(FormatDate(CivilDate{2024, 3, 1}), "2024-03-01");
    EXPECT_EQ(FormatDate(CivilDate{-1, 12, 31}), "");
    EXPECT_EQ(FormatDate(CivilDate{10000, 1, 1}), "");
    const CivilDate leap = LocalDate(951782400.0, 0.0);
    EXPECT_EQ(leap.year, 2000);
    EXPECT_EQ(leap.month, 2u);
    EXPECT_EQ(leap.day, 29u);
    EXPECT_EQ(FormatDate(LocalDate(kNaN, 0.0)), "");
    EXPECT_EQ(FormatDate(LocalDate(-kInf, 0.0)), "");
}

}  // namespace
