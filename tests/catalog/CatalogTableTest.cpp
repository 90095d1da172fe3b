// The compiled-in bright-star table: its size, order, invariants and the
// rows that show each rule of how a field follows from the catalogue.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string>

#include "catalog/SkyFitCatalog.h"

namespace ov {
namespace {

constexpr double kPiD = 3.141592653589793;

std::span<const CatalogStar> Table()
{
    CatalogView view = GetBsc5Catalog();
    return {view.stars, view.count};
}

const CatalogStar& StarById(int32_t id)
{
    for (const CatalogStar& s : Table())
        if (s.id == id)
            return s;
    ADD_FAILURE() << "no star " << id;
    static const CatalogStar none;
    return none;
}

TEST(Bsc5Table, ViewCoversAllRowsAndIsStable)
{
    CatalogView first = GetBsc5Catalog();
    CatalogView second = GetBsc5Catalog();
    EXPECT_EQ(first.count, 9096u);
    EXPECT_EQ(first.stars, second.stars);
    EXPECT_EQ(first.count, second.count);
}

TEST(Bsc5Table, TellingRowsFieldByField)
{
    const struct {
        size_t position;
        CatalogStar star;
    } rows[] = {
        {0, {2491, "9Alp CMa", 1.767793094, -0.291751177, -1.46f, 0.00f, 0xFFFFFF}},
        {1, {2326, "Alp Car", 1.675305188, -0.919715794, -0.72f, 0.15f, 0xFFFFFF}},
        {2, {5340, "16Alp Boo", 3.733528342, 0.334797784, -0.04f, 1.23f, 0xFFD980}},
        {3, {5459, "Alp1Cen", 3.837971753, -1.061775899, -0.01f, 0.71f, 0xFFFFFF}},
        {9094, {365, "HR365", 0.332492495, 1.252167079, 7.83f, 0.78f, 0xFFFFFF}},
        {9095, {1894, "41The1Ori", 1.462884074, -0.093990828, 7.96f, 0.24f, 0xFFFFFF}},
    };
    auto table = Table();
    for (const auto& [position, want] : rows) {
        SCOPED_TRACE(position);
        const CatalogStar& got = table[position];
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.ra_rad, want.ra_rad);
        EXPECT_EQ(got.dec_rad, want.dec_rad);
        EXPECT_EQ(got.vmag, want.vmag);
        EXPECT_EQ(got.bv, want.bv);
        EXPECT_EQ(got.color_rgb, want.color_rgb);
    }
}

TEST(Bsc5Table, SortedByMagnitudeThenId)
{
    auto table = Table();
    EXPECT_EQ(table[17].id, 4853);
    EXPECT_EQ(table[17].name, "Bet Cru");
    EXPECT_EQ(table[18].id, 7924);
    EXPECT_EQ(table[18].name, "50Alp Cyg");
    EXPECT_EQ(table[17].vmag, 1.25f);
    EXPECT_EQ(table[18].vmag, 1.25f);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const CatalogStar& a, const CatalogStar& b) {
        return a.vmag != b.vmag ? a.vmag < b.vmag : a.id < b.id;
    }));
    std::set<float> magnitudes;
    for (const CatalogStar& s : table)
        magnitudes.insert(s.vmag);
    EXPECT_EQ(magnitudes.size(), 528u);
}

TEST(Bsc5Table, IdsUniqueAndTheUnpositionedOnesAbsent)
{
    std::set<int32_t> ids;
    int64_t sum = 0;
    for (const CatalogStar& s : Table()) {
        EXPECT_TRUE(ids.insert(s.id).second) << s.id;
        EXPECT_GE(s.id, 1);
        EXPECT_LE(s.id, 9110);
        sum += s.id;
    }
    EXPECT_EQ(sum, 41449336);
    for (int32_t absent : {92, 95, 182, 1057, 1841, 2472, 2496, 3515, 3671, 6309, 6515, 7189, 7539, 8296})
        EXPECT_EQ(ids.count(absent), 0u) << absent;
}

TEST(Bsc5Table, ColourRuleAndItsExceptions)
{
    std::map<uint32_t, int> byColour;
    int noBv = 0, whiteAt099 = 0, at099 = 0, yellowAt100 = 0, at100 = 0;
    for (const CatalogStar& s : Table()) {
        ++byColour[s.color_rgb];
        EXPECT_EQ(s.color_rgb >> 24, 0u);
        if (s.bv == 99.0f) {
            ++noBv;
            EXPECT_EQ(s.color_rgb, 0xFFFFFFu) << s.id;
        }
        if (s.bv == 0.99f) {
            ++at099;
            whiteAt099 += s.color_rgb == 0xFFFFFF;
        }
        if (s.bv == 1.00f) {
            ++at100;
            yellowAt100 += s.color_rgb == 0xFFD980;
        }
    }
    EXPECT_EQ(byColour[0xFFFFFF], 6301);
    EXPECT_EQ(byColour[0xFFD980], 2762);
    EXPECT_EQ(byColour[0xFF9933], 33);
    EXPECT_EQ(byColour.size(), 3u);
    EXPECT_EQ(noBv, 310);
    EXPECT_EQ(at099, 46);
    EXPECT_EQ(whiteAt099, 46);
    EXPECT_EQ(at100, 91);
    EXPECT_EQ(yellowAt100, 91);

    const CatalogStar& gamVir = StarById(4826);
    EXPECT_EQ(gamVir.name, "29Gam Vir");
    EXPECT_EQ(gamVir.bv, 99.0f);
    EXPECT_EQ(gamVir.color_rgb, 0xFFFFFFu);

    const struct {
        int32_t id;
        const char* name;
        float bv;
    } exceptions[] = {{868, "HR868", 2.11f},      {966, "HR966", 1.07f},   {6138, "HR6138", 1.57f},
                      {6406, "64Alp1Her", 1.44f}, {7002, "HR7002", 1.32f}, {8621, "HR8621", 1.58f}};
    for (const auto& e : exceptions) {
        const CatalogStar& s = StarById(e.id);
        EXPECT_EQ(s.name, e.name);
        EXPECT_EQ(s.bv, e.bv);
        EXPECT_EQ(s.color_rgb, 0xFFFFFFu) << e.id;
    }
}

TEST(Bsc5Table, NamesFollowTheNameRule)
{
    int hrForm = 0, fromField = 0;
    std::set<std::string> hrNames;
    std::map<std::string, int> uses;
    for (const CatalogStar& s : Table()) {
        EXPECT_GE(s.name.size(), 3u) << s.id;
        EXPECT_LE(s.name.size(), 10u) << s.id;
        EXPECT_NE(s.name.front(), ' ') << s.id;
        ++uses[s.name];
        if (s.name == "HR" + std::to_string(s.id)) {
            ++hrForm;
            EXPECT_TRUE(hrNames.insert(s.name).second) << s.name;
        } else {
            ++fromField;
        }
    }
    EXPECT_EQ(hrForm, 5953);
    EXPECT_EQ(fromField, 3143);
    for (const char* inner : {"51    And", "2Mu  Lyr", "Mu  Col", "1Pi 3Ori"})
        EXPECT_EQ(uses[inner], 1) << inner;
    EXPECT_EQ(uses["Gam Cru"], 2);
    EXPECT_EQ(uses["11Bet Mon"], 3);
}

TEST(Bsc5Table, PositionExtremesAndSignOfSmallDeclinations)
{
    auto table = Table();
    auto [minRa, maxRa] =
        std::minmax_element(table.begin(), table.end(), [](auto& a, auto& b) { return a.ra_rad < b.ra_rad; });
    EXPECT_EQ(minRa->id, 9077);
    EXPECT_EQ(minRa->ra_rad, 0.001396263);
    EXPECT_EQ(maxRa->id, 9076);
    EXPECT_EQ(maxRa->name, "Eps Tuc");
    EXPECT_EQ(maxRa->ra_rad, 6.282821697);
    EXPECT_LT(maxRa->ra_rad, 2 * kPiD);

    auto [south, north] =
        std::minmax_element(table.begin(), table.end(), [](auto& a, auto& b) { return a.dec_rad < b.dec_rad; });
    EXPECT_EQ(south->name, "Sig Oct");
    EXPECT_EQ(south->dec_rad, -1.552581877);
    EXPECT_EQ(north->id, 424);
    EXPECT_EQ(north->dec_rad, 1.557953612);

    // A declination of minus zero degrees and some minutes lies south.
    const CatalogStar& delOri = StarById(1852);
    EXPECT_EQ(delOri.name, "34Del Ori");
    EXPECT_EQ(delOri.dec_rad, -0.005221443);
    EXPECT_EQ(StarById(1851).name, "34Del Ori");
    int justSouth = 0;
    for (const CatalogStar& s : table)
        justSouth += s.dec_rad < 0.0 && s.dec_rad > -kPiD / 180.0;
    EXPECT_EQ(justSouth, 74);
}

}  // namespace
}  // namespace ov
