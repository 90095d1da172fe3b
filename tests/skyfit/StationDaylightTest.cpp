// The camera's day test in station time.
#include "skyfit/StationDaylight.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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
