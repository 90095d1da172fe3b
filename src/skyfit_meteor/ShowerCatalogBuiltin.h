#pragma once

// The built-in table of meteor showers the station associates meteors with.

#include <cstddef>
#include <cstdint>

namespace ov {

// One meteor shower: when it is active, where its radiant lies and how fast
// its meteors enter. Solar longitudes and radiant positions in degrees (J2000),
// drifts per degree of solar longitude, velocities in km/s. An absent
// activity bound is NaN.
struct BuiltinShower {
    int32_t iau_no;
    const char* code;
    const char* name;
    double sol_begin_deg;
    double sol_max_deg;
    double sol_end_deg;
    double ra_max_deg;
    double dra_deg;
    double dec_max_deg;
    double ddec_deg;
    double vg_kms;
    double dvg_kms;
};

inline constexpr std::size_t kBuiltinShowersCount = 88;

// The showers in ascending order of IAU number.
extern const BuiltinShower kBuiltinShowers[kBuiltinShowersCount];

}  // namespace ov
