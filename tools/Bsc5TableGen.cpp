// Build-time generator of the bright-star table: reads the fixed-column
// Yale Bright Star Catalogue (bsc5.dat) and writes one C++ initialiser row per
// star that has a J2000 position, brightest first.
//
// Usage: bsc5_table_gen <bsc5.dat> <output.inc>
// A malformed record stops the build with its file name and line number.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kMaxHr = 9110;
constexpr int kNoBv = 9900;  // 99.00 in hundredths: the catalogue gives no B-V

// Stars whose stored colour is white although their B-V would make them
// yellow or orange; the table carries them so.
constexpr int kWhiteExceptions[] = {868, 966, 6138, 6406, 7002, 8621};

struct Star {
    int id = 0;
    std::string name;
    std::string ra;   // nine decimals
    std::string dec;  // nine decimals
    int vmag = 0;     // hundredths of a magnitude
    int bv = kNoBv;   // hundredths of a magnitude
    uint32_t rgb = 0;
};

struct BadRecord : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes `first`..`last` (1-based, inclusive) of a line; a right-trimmed line
// reads as blank past its end.
std::string Columns(const std::string& line, size_t first, size_t last)
{
    std::string field;
    for (size_t i = first - 1; i < last; ++i)
        field += i < line.size() ? line[i] : ' ';
    return field;
}

bool IsBlank(std::string_view field)
{
    return field.find_first_not_of(' ') == std::string_view::npos;
}

std::string_view Trim(std::string_view field)
{
    size_t begin = field.find_first_not_of(' ');
    if (begin == std::string_view::npos)
        return {};
    size_t end = field.find_last_not_of(' ');
    return field.substr(begin, end - begin + 1);
}

// A right-aligned unsigned integer field (leading zeros allowed).
int ParseUnsigned(std::string_view field, const char* what)
{
    std::string_view digits = Trim(field);
    if (digits.empty() || digits.size() > 6)
        throw BadRecord(std::string("bad ") + what + " '" + std::string(field) + "'");
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            throw BadRecord(std::string("bad ") + what + " '" + std::string(field) + "'");
        value = value * 10 + (c - '0');
    }
    return value;
}

// A fixed-point field with up to `decimals` digits after the point (some
// records give one fewer, " 7.0 "), as an integer in units of the last
// digit, so no binary rounding enters the table.
int ParseFixed(std::string_view field, int decimals, const char* what)
{
    std::string_view text = Trim(field);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    size_t point = text.find('.');
    if (point == std::string_view::npos || point == 0 || text.size() - point - 1 < 1 ||
        text.size() - point - 1 > static_cast<size_t>(decimals))
        throw BadRecord(std::string("bad ") + what + " '" + std::string(field) + "'");
    std::string digits = std::string(text.substr(0, point)) + std::string(text.substr(point + 1));
    digits.append(decimals - (text.size() - point - 1), '0');
    int value = ParseUnsigned(digits, what);
    return negative ? -value : value;
}

std::string NineDecimals(double radians)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9f", radians);
    return text;
}

std::string Hundredths(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%s%d.%02d", value < 0 ? "-" : "", std::abs(value) / 100, std::abs(value) % 100);
    return text;
}

uint32_t ColorOf(int id, int bv)
{
    if (std::find(std::begin(kWhiteExceptions), std::end(kWhiteExceptions), id) != std::end(kWhiteExceptions))
        return 0xFFFFFF;
    if (bv == kNoBv || bv < 100)
        return 0xFFFFFF;
    return bv < 200 ? 0xFFD980 : 0xFF9933;
}

// The designation from the 10-column name field, else "HR" and the number.
std::string NameOf(int id, const std::string& field)
{
    if (IsBlank(field))
        return "HR" + std::to_string(id);
    for (char c : field)
        if (c < ' ' || c > '~' || c == '"' || c == '\\')
            throw BadRecord("bad name '" + field + "'");
    return field.substr(field.find_first_not_of(' '));
}

std::string RightAscension(const std::string& line)
{
    int hours = ParseUnsigned(Columns(line, 76, 77), "RA hours");
    int minutes = ParseUnsigned(Columns(line, 78, 79), "RA minutes");
    int tenths = ParseFixed(Columns(line, 80, 83), 1, "RA seconds");
    if (hours > 23 || minutes > 59 || tenths >= 600)
        throw BadRecord("right ascension out of range");
    double hoursTotal = hours + minutes / 60.0 + (tenths / 10.0) / 3600.0;
    return NineDecimals(hoursTotal * 15.0 * kPi / 180.0);
}

std::string Declination(const std::string& line)
{
    char sign = line.size() >= 84 ? line[83] : ' ';
    if (sign != '+' && sign != '-')
        throw BadRecord(std::string("bad declination sign '") + sign + "'");
    int degrees = ParseUnsigned(Columns(line, 85, 86), "Dec degrees");
    int minutes = ParseUnsigned(Columns(line, 87, 88), "Dec minutes");
    int seconds = ParseUnsigned(Columns(line, 89, 90), "Dec seconds");
    if (degrees > 90 || minutes > 59 || seconds > 59 || (degrees == 90 && (minutes || seconds)))
        throw BadRecord("declination out of range");
    // The sign applies to the whole value: -00 12 30 lies south of the equator.
    double value = (degrees + minutes / 60.0 + seconds / 3600.0) * kPi / 180.0;
    return NineDecimals(sign == '-' ? -value : value);
}

// One record; false for the entries without a J2000 position.
bool ParseRecord(const std::string& line, Star& star)
{
    // Trimming leaves every record at least through its V magnitude column
    // (the entries without a position carry later fields too), so a shorter
    // line was cut off.
    if (line.size() < 107)
        throw BadRecord("line cut short (" + std::to_string(line.size()) + " characters)");
    star.id = ParseUnsigned(Columns(line, 1, 4), "HR number");
    if (star.id < 1 || star.id > kMaxHr)
        throw BadRecord("HR number out of range");
    if (IsBlank(Columns(line, 76, 90)))
        return false;
    star.name = NameOf(star.id, Columns(line, 5, 14));
    star.ra = RightAscension(line);
    star.dec = Declination(line);
    star.vmag = ParseFixed(Columns(line, 103, 107), 2, "V magnitude");
    std::string bv = Columns(line, 110, 114);
    star.bv = IsBlank(bv) ? kNoBv : ParseFixed(bv, 2, "B-V");
    star.rgb = ColorOf(star.id, star.bv);
    return true;
}

std::vector<Star> ReadCatalogue(const char* path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(std::string(path) + ": cannot open");
    std::vector<Star> stars;
    std::set<int> seen;
    std::string line;
    for (int lineNo = 1; std::getline(in, line); ++lineNo) {
        try {
            Star star;
            bool positioned = ParseRecord(line, star);
            if (!seen.insert(star.id).second)
                throw BadRecord("HR number " + std::to_string(star.id) + " repeated");
            if (positioned)
                stars.push_back(std::move(star));
        } catch (const BadRecord& e) {
            throw std::runtime_error(std::string(path) + ":" + std::to_string(lineNo) +
                                     ": malformed record: " + e.what());
        }
    }
    if (stars.empty())
        throw std::runtime_error(std::string(path) + ": no star with a position");
    return stars;
}

void WriteTable(const char* source, const char* path, std::vector<Star> stars)
{
    std::sort(stars.begin(), stars.end(),
              [](const Star& a, const Star& b) { return a.vmag != b.vmag ? a.vmag < b.vmag : a.id < b.id; });
    std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "// Generated by bsc5_table_gen from " << source << "; do not edit.\n";
        out << "// id, name, ra_rad, dec_rad, vmag, bv, color_rgb\n";
        for (const Star& s : stars) {
            char rgb[16];
            std::snprintf(rgb, sizeof rgb, "0x%06X", s.rgb);
            out << '{' << s.id << ", \"" << s.name << "\", " << s.ra << ", " << s.dec << ", " << Hundredths(s.vmag)
                << "f, " << Hundredths(s.bv) << "f, " << rgb << "u},\n";
        }
        if (!out.flush())
            throw std::runtime_error(tmp + ": write failed");
    }
    if (std::rename(tmp.c_str(), path) != 0)
        throw std::runtime_error(std::string(path) + ": cannot replace");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: bsc5_table_gen <bsc5.dat> <output.inc>\n";
        return 2;
    }
    try {
        WriteTable(argv[1], argv[2], ReadCatalogue(argv[1]));
    } catch (const std::exception& e) {
        std::cerr << "bsc5_table_gen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
