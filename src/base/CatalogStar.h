#pragma once

// The row record of the bright-star catalogue and a view over its rows, as
// star matching, plate solving, the astrometry report and recalibration pass
// them around (the table itself is in catalog/SkyFitCatalog.h).

#include <cstdint>
#include <string>

namespace ov {

// One catalogue star. Positions are J2000, in radians.
struct CatalogStar {
    int32_t id = 0;          // catalogue (HR) number, unique in the table
    std::string name;        // designation, else "HR" and the number
    double ra_rad = 0.0;     // right ascension, [0, 2pi)
    double dec_rad = 0.0;    // declination, north positive
    float vmag = 0.0f;       // V magnitude
    float bv = 0.0f;         // B-V colour index; 99.0 when the catalogue has none
    uint32_t color_rgb = 0;  // display colour 0xRRGGBB
};

// A non-owning view of consecutive rows; the rows must outlive it (the
// built-in table lives for the whole run).
struct CatalogView {
    const CatalogStar* stars = nullptr;
    uint64_t count = 0;
};

}  // namespace ov
