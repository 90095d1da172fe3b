#pragma once

// The camera's day test: is it between civil dawn and civil dusk at the
// station? Everything is judged in station time (UTC plus the station's
// offset), never in the host's time zone, so a host clock set to any zone
// gives the same answer.

#include <cstdint>
#include <string>

#include "base/StationCfg.h"

namespace ov {

// Civil twilight of one station day, in station hours on a 24-hour circle
// (0 <= hour < 24): the Sun's own crossings of -6 degrees, to the second.
// `polar` when the arc from dawn to dusk does not describe the day: the Sun
// does not cross -6 degrees (midnight sun or polar night), or, on the days
// beside those, the day holds a dawn whose dusk falls after the next
// midnight or a night at either end besides its own; the Sun's elevation
// then decides, and dawn and dusk may be meaningless.
struct StationTwilight {
    int64_t stationDay = 0;  // days since the epoch, counted in station time
    double dawn = 0.0;
    double dusk = 0.0;
    bool polar = false;
};

// Days since the epoch in station time.
int64_t StationDayOf(int64_t unixSeconds, double utcOffsetHours);
// Station hour of the day, 0 <= hour < 24.
double StationHourOf(int64_t unixSeconds, double utcOffsetHours);
// Civil dawn and dusk of the station day that contains the time.
StationTwilight ComputeStationTwilight(int64_t unixSeconds, double lat, double lon, double utcOffsetHours);
// True when `hour` lies on the arc from dawn forward to dusk (bounds included).
bool IsOnDaylightArc(double hour, double dawn, double dusk);
// True when the Sun's centre stands above civil twilight (-6 degrees, its
// geometric elevation, as the twilight times reckon it) at that time.
bool IsSunAboveCivilTwilight(int64_t unixSeconds, double lat, double lon);

// The site in log lines: "'MySite' (longitude 110, latitude 23, UTC+8)".
std::string DescribeSite(const StationCfg& site);
// When the daylight that holds the time ends at the site (the Sun's next
// sinking below -6 degrees), in the site's local time ("18:47 local time");
// with the midnight sun, the Sun's sinking below civil twilight.
std::string DaylightEndText(int64_t unixSeconds, const StationCfg& site);

// The day test with a cache: the twilight times are computed once per
// station day, and at a polar station the Sun's elevation at most once a
// minute. Not thread-safe; the camera guards its one instance with a mutex.
class StationDaylight {
public:
    bool IsDaytime(int64_t unixSeconds, double lat, double lon, double utcOffsetHours);

private:
    bool valid_ = false;
    double lat_ = 0.0;
    double lon_ = 0.0;
    double utcOffset_ = 0.0;
    StationTwilight twilight_;
    int64_t elevationTime_ = 0;
    bool elevationDay_ = false;
};

}  // namespace ov
