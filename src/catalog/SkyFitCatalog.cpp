#include "catalog/SkyFitCatalog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <iterator>
#include <span>

#include "skyfit/SkyFitAstrometry.h"

namespace ov {
namespace {

// One row as the generator writes it: numbers and a C string only, so the
// rows are constant data and need no code to exist.
struct Bsc5Row {
    int32_t id;
    const char* name;
    double ra_rad;
    double dec_rad;
    float vmag;
    float bv;
    uint32_t color_rgb;
};

constexpr Bsc5Row kBsc5Rows[] = {
#include "catalog/Bsc5Rows.inc"
};

constexpr size_t kBsc5Count = std::size(kBsc5Rows);

using Bsc5Table = std::array<CatalogStar, kBsc5Count>;

// Copies the rows into the table. Every name fits a string's inline buffer,
// so this allocates nothing; the table's destructor releases the rows from
// the last to the first at exit.
Bsc5Table MakeTable()
{
    Bsc5Table table;
    for (size_t i = 0; i < kBsc5Count; ++i) {
        const Bsc5Row& row = kBsc5Rows[i];
        CatalogStar& star = table[i];
        star.id = row.id;
        star.name = row.name;
        star.ra_rad = row.ra_rad;
        star.dec_rad = row.dec_rad;
        star.vmag = row.vmag;
        star.bv = row.bv;
        star.color_rgb = row.color_rgb;
    }
    return table;
}

const Bsc5Table kBsc5CatalogData = MakeTable();

std::string LowerCase(std::string_view text)
{
    std::string lower(text);
    // Through unsigned char: a UTF-8 byte must not reach tolower as negative.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

CatalogView GetBsc5Catalog()
{
    return {kBsc5CatalogData.data(), kBsc5CatalogData.size()};
}

bool LoadBsc5Catalog(std::vector<CatalogStar>& out, std::string* error)
{
    try {
        out.assign(kBsc5CatalogData.begin(), kBsc5CatalogData.end());
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

bool LoadBsc5Catalog(const std::string& /*path*/, std::vector<CatalogStar>& out, std::string* error)
{
    return LoadBsc5Catalog(out, error);
}

std::vector<CatalogStar> FilterCatalogByFov(CatalogView view, double centerRaRad, double centerDecRad, double radiusRad,
                                            float magLimit)
{
    std::vector<CatalogStar> result;
    result.reserve(view.count);
    for (const CatalogStar& star : std::span(view.stars, view.count)) {
        if (star.vmag > magLimit)
            continue;
        if (AngularSep(star.ra_rad, star.dec_rad, centerRaRad, centerDecRad) <= radiusRad)
            result.push_back(star);
    }
    return result;
}

std::vector<CatalogStar> SearchCatalogByName(CatalogView view, std::string_view query, uint64_t maxResults)
{
    std::vector<CatalogStar> result;
    if (maxResults == 0)
        return result;
    result.reserve(std::min(maxResults, view.count));
    const std::string needle = LowerCase(query);
    for (const CatalogStar& star : std::span(view.stars, view.count)) {
        if (!needle.empty() && LowerCase(star.name).find(needle) == std::string::npos)
            continue;
        result.push_back(star);
        if (result.size() >= maxResults)
            break;
    }
    return result;
}

}  // namespace ov
