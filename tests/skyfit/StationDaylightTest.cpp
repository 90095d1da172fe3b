// The camera's day test in station time.
#include "skyfit/StationDaylight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace ov {
namespace {

// 2025-06-15 00:00:00 UTC and 2025-12-15 00:00:00 UTC.
constexpr int64_t kJune15 = 1749945600;
constexpr int64_t kDecember15 = 1765756800;

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", previous_.c_str(), 1);
        tzset();
    }

private:
    std::string previous_;
};

TEST(StationDaylight, StationTimeIsUtcPlusTheOffset)
{
    EXPECT_EQ(StationDayOf(kJune15, 0.0), kJune15 / 86400);
    EXPECT_EQ(StationDayOf(kJune15 - 1, 0.0), kJune15 / 86400 - 1);
    EXPECT_EQ(StationDayOf(kJune15 - 3600, 8.0), kJune15 / 86400);
    EXPECT_DOUBLE_EQ(StationHourOf(kJune15 + 16 * 3600, 8.0), 0.0);
    EXPECT_DOUBLE_EQ(StationHourOf(kJune15 + 90 * 60, -5.0), 20.5);
    EXPECT_DOUBLE_EQ(StationHourOf(kJune15, 5.5), 5.5);
}

TEST(StationDaylight, ArcWrapsAroundMidnight)
{
    struct Case {
        double hour, dawn, dusk;
        bool day;
    };
    const Case cases[] = {
        {12.0, 5.0, 19.0, true},  {4.9, 5.0, 19.0, false}, {5.0, 5.0, 19.0, true},  {19.0, 5.0, 19.0, true},
        {23.0, 5.0, 19.0, false}, {1.0, 22.0, 3.0, true},  {23.0, 22.0, 3.0, true}, {12.0, 22.0, 3.0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOnDaylightArc(c.hour, c.dawn, c.dusk), c.day) << c.hour << " in " << c.dawn << ".." << c.dusk;
}

// The default station (110 E, 23 N, UTC+8) on a host in New York: station
// noon is 04:00 UTC, station midnight 16:00 UTC, whatever the host's zone.
TEST(StationDaylight, HostTimeZoneDoesNotMatter)
{
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        ScopedTimeZone tz(zone);
        StationDaylight daylight;
        SCOPED_TRACE(zone);
        EXPECT_TRUE(daylight.IsDaytime(kJune15 + 4 * 3600, 23.0, 110.0, 8.0));
        EXPECT_FALSE(daylight.IsDaytime(kJune15 + 16 * 3600, 23.0, 110.0, 8.0));
        EXPECT_FALSE(daylight.IsDaytime(kJune15 + 20 * 3600, 23.0, 110.0, 8.0));  // 04:00 station
        EXPECT_TRUE(daylight.IsDaytime(kJune15 + 34 * 3600, 23.0, 110.0, 8.0));   // next day's noon
    }
}

TEST(StationDaylight, TwilightTimesAreStationHours)
{
    const auto twilight = ComputeStationTwilight(kJune15 + 4 * 3600, 23.0, 110.0, 8.0);
    ASSERT_FALSE(twilight.polar);
    // Civil dawn near 05:20, dusk near 19:35 station time in June at 23 N.
    EXPECT_NEAR(twilight.dawn, 5.3, 0.5);
    EXPECT_NEAR(twilight.dusk, 19.6, 0.5);
}

// Civil dawn and dusk of one station day against an outside reference: the
// Sun's geometric centre at -6 degrees, found by bisection on ERFA's Sun
// (eraEpv00 with annual aberration, eraPnm06a, eraGst06a, eraHd2ae), given
// in station time. 180 E and 180 W are one meridian and give one twilight;
// so are 200 E and 160 W.
TEST(StationDaylight, TwilightMatchesTheReferenceOnBothSidesOfTheDateLine)
{
    struct Case {
        double lat, lon, offset;
        int year, month, day;
        const char* dawn;  // station time, hh:mm:ss
        const char* dusk;
    };
    const Case cases[] = {
        {66.0, 180.0, 12.0, 2024, 8, 20, "02:45:35", "21:17:27"},
        {66.0, -180.0, 12.0, 2024, 8, 20, "02:45:35", "21:17:27"},
        {-66.0, 180.0, 12.0, 2024, 2, 20, "03:12:29", "21:11:30"},
        {-66.0, -180.0, 12.0, 2024, 2, 20, "03:12:29", "21:11:30"},
        {45.0, 180.0, 12.0, 2024, 6, 21, "03:35:47", "20:27:50"},
        {45.0, -180.0, 12.0, 2024, 6, 21, "03:35:47", "20:27:50"},
        {45.0, 178.0, 12.0, 2024, 12, 21, "07:09:10", "17:02:55"},
        {66.0, 179.5, 12.0, 2024, 10, 5, "05:34:01", "18:04:59"},
        {66.0, -179.5, 12.0, 2024, 10, 5, "05:30:01", "18:01:00"},
        {-45.0, -179.2, 12.75, 2024, 11, 3, "04:45:33", "20:06:07"},
        {66.0, -178.0, -11.0, 2024, 3, 28, "05:25:11", "20:30:44"},
        {-66.0, -175.0, -12.0, 2024, 9, 1, "05:51:46", "17:29:12"},
        {45.0, -172.6, -12.0, 2024, 4, 15, "04:13:35", "18:47:47"},
        {45.0, -160.0, -10.0, 2024, 6, 21, "04:16:00", "21:08:00"},
        {66.0, -160.0, -10.0, 2024, 9, 22, "05:33:20", "19:29:19"},
        {66.0, 200.0, -10.0, 2024, 9, 22, "05:33:20", "19:29:19"},
    };
    const auto hours = [](const char* text) {
        int h = 0, m = 0, s = 0;
        EXPECT_EQ(std::sscanf(text, "%d:%d:%d", &h, &m, &s), 3);
        return h + m / 60.0 + s / 3600.0;
    };
    // Minutes between two station hours on the 24-hour circle.
    const auto minutesApart = [](double a, double b) {
        const double d = std::fmod(std::fabs(a - b), 24.0);
        return std::min(d, 24.0 - d) * 60.0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon << " UTC" << c.offset << " " << c.year << "-"
                                        << c.month << "-" << c.day);
        std::tm date{};
        date.tm_year = c.year - 1900;
        date.tm_mon = c.month - 1;
        date.tm_mday = c.day;
        const int64_t stationMidnight = static_cast<int64_t>(timegm(&date)) - std::llround(c.offset * 3600.0);
        // Any instant of the station day asks for the same twilight.
        for (const int hour : {0, 10, 23}) {
            const StationTwilight t = ComputeStationTwilight(stationMidnight + hour * 3600, c.lat, c.lon, c.offset);
            ASSERT_FALSE(t.polar);
            EXPECT_LT(minutesApart(t.dawn, hours(c.dawn)), 1.0) << "dawn " << t.dawn << " at hour " << hour;
            EXPECT_LT(minutesApart(t.dusk, hours(c.dusk)), 1.0) << "dusk " << t.dusk << " at hour " << hour;
        }
    }
}

// The day test itself on both sides of the date line: by the reference
// above, 21:10 station time on 2024-08-20 at 66 N is day (dusk 21:17), 21:25
// is night, whichever way the meridian is written.
TEST(StationDaylight, DayTestIsTheSameForEitherNameOfTheDateLine)
{
    constexpr int64_t kAug20Station = 1724068800;  // 2024-08-20 00:00 at UTC+12
    for (const double lon : {180.0, -180.0}) {
        SCOPED_TRACE(lon);
        StationDaylight daylight;
        EXPECT_TRUE(daylight.IsDaytime(kAug20Station + 21 * 3600 + 10 * 60, 66.0, lon, 12.0));
        EXPECT_FALSE(daylight.IsDaytime(kAug20Station + 21 * 3600 + 25 * 60, 66.0, lon, 12.0));
        EXPECT_FALSE(daylight.IsDaytime(kAug20Station + 2 * 3600 + 40 * 60, 66.0, lon, 12.0));
        EXPECT_TRUE(daylight.IsDaytime(kAug20Station + 2 * 3600 + 50 * 60, 66.0, lon, 12.0));
    }
}

// Station days at 65 degrees and above next to the polar transitions, where
// civil dusk moves across local midnight and the Sun is under -6 degrees for
// minutes only, or a station day holds only a dawn (its dusk falls after the
// next midnight). The Sun's crossings of -6 degrees, its geometric centre,
// were computed with ERFA (eraEpv00 for the Sun, eraAtco13 for its place in
// the sky without refraction), bisection to 1 s. The day test answers as
// they do at every minute of the day but the two around each crossing.
struct Crossing {
    int64_t time;  // Unix seconds
    bool rising;   // dawn; else dusk
};
struct TransitionDay {
    double lat, lon, offset;
    int64_t stationMidnight;
    std::vector<Crossing> crossings;  // the first one's opposite holds before it
};
const std::vector<TransitionDay>& TransitionDays()
{
    static const std::vector<TransitionDay> days = {
        // 2025-07-28: dusk 00:37:21, dawn 00:56:29 (UTC+2); next dusk 07-29 00:12:50.
        {65.0, 20.0, 2.0, 1753653600, {{1753655841, false}, {1753656989, true}, {1753740770, false}}},
        // 2025-05-03: dawn 01:17:20 after a dusk at 05-02 23:55:25; the next
        // dusk 05-04 00:22:13, dawn 00:50:22.
        {68.0, 20.0, 2.0, 1746223200, {{1746227840, true}, {1746310933, false}, {1746312622, true}}},
        // 2025-05-04: dusk 00:22:13, dawn 00:50:22, then the midnight sun.
        {68.0, 20.0, 2.0, 1746309600, {{1746227840, true}, {1746310933, false}, {1746312622, true}}},
        // 2025-04-26: dawn 01:29:15 after a dusk at 04-25 23:45:10; next dusk 04-27 00:06:21.
        {70.0, 20.0, 2.0, 1745618400, {{1745617510, false}, {1745623755, true}, {1745705181, false}}},
        // 2025-05-14: dawn 01:17:25 after a dusk at 05-13 23:54:29; next dusk 05-15 00:10:52.
        {65.0, 20.0, 2.0, 1747173600, {{1747173269, false}, {1747178245, true}, {1747260652, false}}},
        // 2025-08-30 (UTC+1): dawn 00:08:00, dusk 23:10:16.
        {75.0, 15.0, 1.0, 1756508400, {{1756508115, false}, {1756508880, true}, {1756591816, false}}},
        // 2025-03-24 (UTC-3): dawn 02:26:01 after a dusk at 03-23 23:42:51; next dusk 03-25 00:26:14.
        {82.0, -60.0, -3.0, 1742785200, {{1742784171, false}, {1742793961, true}, {1742873174, false}}},
    };
    return days;
}

TEST(StationDaylight, DayTestFollowsTheSunNearThePolarTransitions)
{
    for (const TransitionDay& day : TransitionDays()) {
        SCOPED_TRACE(testing::Message() << day.lat << " " << day.lon << " from " << day.stationMidnight);
        StationDaylight daylight;
        int wrong = 0;
        for (int64_t t = day.stationMidnight; t < day.stationMidnight + 86400; t += 60) {
            bool near = false;
            bool expected = !day.crossings.front().rising;
            for (const Crossing& c : day.crossings) {
                near = near || std::llabs(t - c.time) <= 120;
                if (c.time <= t)
                    expected = c.rising;
            }
            if (near)
                continue;
            if (daylight.IsDaytime(t, day.lat, day.lon, day.offset) != expected && ++wrong <= 3)
                ADD_FAILURE() << "at station hour " << (t - day.stationMidnight) / 3600.0 << " expected "
                              << (expected ? "day" : "night");
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Where the station day holds one dawn and one dusk, they are the Sun's,
// within two minutes; and a station paused by day just after midnight names
// the dusk that ends that daylight.
TEST(StationDaylight, TwilightNearThePolarTransitionsIsTheSuns)
{
    for (const TransitionDay& day : TransitionDays()) {
        SCOPED_TRACE(testing::Message() << day.lat << " " << day.lon << " from " << day.stationMidnight);
        std::vector<Crossing> inside;
        for (const Crossing& c : day.crossings) {
            if (c.time >= day.stationMidnight && c.time < day.stationMidnight + 86400)
                inside.push_back(c);
        }
        if (inside.size() != 2 || inside[0].rising == inside[1].rising)
            continue;
        const StationTwilight t = ComputeStationTwilight(day.stationMidnight + 43200, day.lat, day.lon, day.offset);
        ASSERT_FALSE(t.polar);
        const Crossing& dawn = inside[0].rising ? inside[0] : inside[1];
        const Crossing& dusk = inside[0].rising ? inside[1] : inside[0];
        EXPECT_NEAR(t.dawn * 3600.0, static_cast<double>(dawn.time - day.stationMidnight), 120.0);
        EXPECT_NEAR(t.dusk * 3600.0, static_cast<double>(dusk.time - day.stationMidnight), 120.0);
    }
    struct Pause {
        const char* name;
        StationCfg site;
        int64_t time;
        const char* until;  // the dusk of the reference, to the minute
    };
    const auto site = [](float lat, float lon, float offset) {
        StationCfg s;
        s.latitude = lat;
        s.longitude = lon;
        s.utcoffset = offset;
        return s;
    };
    const Pause pauses[] = {
        {"65 N 20 E, 2025-07-28 00:10", site(65.0f, 20.0f, 2.0f), 1753653600 + 600, "00:37"},
        {"68 N 20 E, 2025-05-04 00:05", site(68.0f, 20.0f, 2.0f), 1746309600 + 300, "00:22"},
        {"70 N 20 E, 2025-04-26 23:30", site(70.0f, 20.0f, 2.0f), 1745618400 + 84600, "00:06"},
    };
    for (const Pause& p : pauses) {
        SCOPED_TRACE(p.name);
        const std::string text = DaylightEndText(p.time, p.site);
        int h = 0, m = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d local time", &h, &m), 2) << text;
        int ph = 0, pm = 0;
        ASSERT_EQ(std::sscanf(p.until, "%d:%d", &ph, &pm), 2);
        const int apart = std::abs((h * 60 + m) - (ph * 60 + pm)) % (24 * 60);
        EXPECT_LE(std::min(apart, 24 * 60 - apart), 2) << text;
    }
}

TEST(StationDaylight, PolarStationsDecideByTheSunsElevation)
{
    StationDaylight daylight;
    const double lat = 80.0, lon = 15.0, offset = 1.0;
    EXPECT_TRUE(ComputeStationTwilight(kJune15, lat, lon, offset).polar);
    EXPECT_TRUE(ComputeStationTwilight(kDecember15, lat, lon, offset).polar);
    for (int hour = 0; hour < 24; hour += 3) {
        SCOPED_TRACE(hour);
        EXPECT_TRUE(daylight.IsDaytime(kJune15 + hour * 3600, lat, lon, offset));
        EXPECT_FALSE(daylight.IsDaytime(kDecember15 + hour * 3600, lat, lon, offset));
    }
}

TEST(StationDaylight, CacheFollowsTheSiteAndTheDay)
{
    StationDaylight daylight;
    EXPECT_TRUE(daylight.IsDaytime(kJune15 + 4 * 3600, 23.0, 110.0, 8.0));
    // Same instant, a site on the other side of the Earth: night there.
    EXPECT_FALSE(daylight.IsDaytime(kJune15 + 4 * 3600, 23.0, -70.0, -5.0));
    EXPECT_TRUE(daylight.IsDaytime(kJune15 + 4 * 3600, 23.0, 110.0, 8.0));
}

}  // namespace
}  // namespace ov
