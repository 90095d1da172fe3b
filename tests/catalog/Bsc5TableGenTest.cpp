// The build-time generator of the star table, run on small catalogue files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/TempDir.h"

namespace ov {
namespace {

// One fixed-column catalogue line; the fields are placed at their columns
// (1-based, as the catalogue's description numbers them).
std::string Record(const std::string& hr, const std::string& name, const std::string& position, const std::string& vmag,
                   const std::string& bv)
{
    std::string line(170, ' ');
    auto put = [&](size_t column, const std::string& text) { line.replace(column - 1, text.size(), text); };
    put(1, hr);
    put(5, name);
    put(76, position);
    put(103, vmag);
    put(110, bv);
    return line + "\n";
}

struct GenResult {
    int status;
    std::string table;
    std::string errors;
};

GenResult RunGenerator(const test::TempDir& dir, const std::string& catalogue)
{
    test::WriteFile(dir / "bsc5.dat", catalogue);
    std::string command = std::string(OV_BSC5_TABLE_GEN) + " '" + (dir / "bsc5.dat").string() + "' '" +
                          (dir / "rows.inc").string() + "' 2> '" + (dir / "errors.txt").string() + "'";
    int status = std::system(command.c_str());
    return {status, test::ReadFile(dir / "rows.inc"), test::ReadFile(dir / "errors.txt")};
}

TEST(Bsc5TableGen, WritesRowsByTheFieldRules)
{
    test::TempDir dir;
    std::string catalogue = Record("   1", "          ", "064508.9-164258", " 7.0 ", "+1.00") +
                            Record("   2", " 51    And", "000000.0-000030", " 4.50", "     ") +
                            Record("   3", "NOVA 1572 ", "               ", "     ", "     ") +
                            Record("   4", "          ", "120000.0+900000", "-1.46", "+2.11") +
                            Record("   5", "          ", "120000.0+100000", " 4.50", "+0.99");
    GenResult r = RunGenerator(dir, catalogue);
    ASSERT_EQ(r.status, 0) << r.errors;
    std::string body = r.table.substr(r.table.find("\n{") + 1);
    EXPECT_EQ(body,
              "{4, \"HR4\", 3.141592654, 1.570796327, -1.46f, 2.11f, 0xFF9933u},\n"
              "{2, \"51    And\", 0.000000000, -0.000145444, 4.50f, 99.00f, 0xFFFFFFu},\n"
              "{5, \"HR5\", 3.141592654, 0.174532925, 4.50f, 0.99f, 0xFFFFFFu},\n"
              "{1, \"HR1\", 1.767793094, -0.291751177, 7.00f, 1.00f, 0xFFD980u},\n");
}

TEST(Bsc5TableGen, MalformedRecordNamesItsLine)
{
    const struct {
        const char* what;
        std::string record;
    } cases[] = {
        {"letters in the magnitude", Record("   7", "", "000000.0+000000", " 4.x0", "")},
        {"no magnitude", Record("   7", "", "000000.0+000000", "     ", "")},
        {"no declination sign", Record("   7", "", "000000.0 000000", " 4.00", "")},
        {"minutes out of range", Record("   7", "", "006000.0+000000", " 4.00", "")},
        {"repeated number", Record("   6", "", "000000.0+000000", " 4.00", "")},
        {"name with a quote", Record("   7", "Alp\"Cen", "000000.0+000000", " 4.00", "")},
        {"truncated line", std::string("   7 Alp Cen   00000\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        GenResult r = RunGenerator(dir, Record("   6", "", "000000.0+000000", " 4.00", "") + c.record);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.errors.find("bsc5.dat:2: malformed record"), std::string::npos) << r.errors;
        EXPECT_EQ(r.table, "");
    }
}

TEST(Bsc5TableGen, MissingCatalogueFails)
{
    test::TempDir dir;
    std::string command = std::string(OV_BSC5_TABLE_GEN) + " '" + (dir / "none.dat").string() + "' '" +
                          (dir / "rows.inc").string() + "' 2>/dev/null";
    EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace ov
