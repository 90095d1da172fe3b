// Reading an HLS master playlist's variants and choosing the one to read.

#include "plugins/cam_lumenflow/HlsVariants.h"

#include <cctype>
#include <cstdlib>

namespace lumenflow {
namespace {

// Scans the playlist text for variant tags that begin a line, reads each one's size and bandwidth,
// and pairs it with the address on a later line, made absolute where the master's own address
// allows. Choosing then walks that list once and returns an index into it, so the list must keep
// its order between the two calls. No state is kept, and a missing attribute is no error: it reads
// as 0.
constexpr const char* kStreamInf = "#EXT-X-STREAM-INF:";

// The value of `name` in an attribute list ("BANDWIDTH=1,RESOLUTION=2x3");
// empty when it is not there.
std::string Attribute(const std::string& attributes, const std::string& name)
{
    for (std::size_t at = attributes.find(name + "="); at != std::string::npos;
         at = attributes.find(name + "=", at + 1)) {
        // Only a whole name counts: in "AVERAGE-BANDWIDTH=1,BANDWIDTH=2" the first hit follows a
        // '-', so it is passed over and the value is 2.
        if (at != 0 && attributes[at - 1] != ',' && attributes[at - 1] != ':')
            continue;
        const std::size_t begin = at + name.size() + 1;
        return attributes.substr(begin, attributes.find_first_of(",\r\n", begin) - begin);
    }
    return {};
}

std::string TrimmedLine(const std::string& text, std::size_t begin, std::size_t end)
{
    // Trimming the end also drops the '\r' of a CRLF playlist. `begin` may equal the text's size,
    // after a final newline, and gives an empty line.
    std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
        line.pop_back();
    return line;
}

int64_t Pixels(const HlsVariant& v)
{
    // Widened before multiplying, so that a huge declared size does not overflow int.
    return static_cast<int64_t>(v.width) * v.height;
}

// Whether `a` ranks before `b` among variants of a kind: the larger
// (`larger`) or smaller picture, then the higher bandwidth.
bool RanksBefore(const HlsVariant& a, const HlsVariant& b, bool larger)
{
    if (Pixels(a) != Pixels(b))
        return larger ? Pixels(a) > Pixels(b) : Pixels(a) < Pixels(b);
    return a.bandwidth > b.bandwidth;
}

}  // namespace

std::string ResolveUri(const std::string& uri, const std::string& playlistUrl)
{
    if (uri.find("://") != std::string::npos)
        return uri;
    // The query goes first, as a '/' inside it would be taken for the end of the directory.
    const std::string base = playlistUrl.substr(0, playlistUrl.find('?'));
    if (!uri.empty() && uri[0] == '/') {
        const std::size_t host = base.find("://");
        return base.substr(0, host == std::string::npos ? 0 : base.find('/', host + 3)) + uri;
    }
    // "live/main.m3u8" and "low.m3u8" give "live/low.m3u8"; without a '/', rfind's npos + 1 wraps
    // to 0 and `uri` stays as it is.
    return base.substr(0, base.rfind('/') + 1) + uri;
}

std::vector<HlsVariant> ParseVariants(const std::string& playlist, const std::string& masterUrl)
{
    std::vector<HlsVariant> variants;
    for (std::size_t tag = playlist.find(kStreamInf); tag != std::string::npos;
         tag = playlist.find(kStreamInf, tag + 1)) {
        if (tag != 0 && playlist[tag - 1] != '\n')
            continue;
        std::size_t end = playlist.find('\n', tag);
        HlsVariant variant;
        const std::string attributes = TrimmedLine(playlist, tag, end);
        const std::string resolution = Attribute(attributes, "RESOLUTION");
        if (const std::size_t x = resolution.find('x'); x != std::string::npos) {
            variant.width = std::atoi(resolution.c_str());
            variant.height = std::atoi(resolution.c_str() + x + 1);
            // Half a size is none: both become 0, so the variant ranks as having no pixels.
            if (variant.width <= 0 || variant.height <= 0)
                variant.width = variant.height = 0;
        }
        variant.bandwidth = std::atoll(Attribute(attributes, "BANDWIDTH").c_str());
        // The variant's address is the next line that is not a tag.
        while (end != std::string::npos) {
            const std::size_t next = playlist.find('\n', end + 1);
            const std::string uri = TrimmedLine(playlist, end + 1, next);
            if (!uri.empty() && uri[0] != '#') {
                variant.url = ResolveUri(uri, masterUrl);
                variants.push_back(variant);
                break;
            }
            // At the last line this becomes npos and ends the search; a tag with no address after
            // it adds no variant.
            end = next;
        }
    }
    return variants;
}

int ChooseVariant(const std::vector<HlsVariant>& variants, int width, int height)
{
    int exact = -1, covering = -1, largest = -1;
    for (int i = 0; i < static_cast<int>(variants.size()); ++i) {
        const HlsVariant& v = variants[static_cast<std::size_t>(i)];
        if (width > 0 && height > 0 && v.width == width && v.height == height &&
            (exact < 0 || RanksBefore(v, variants[static_cast<std::size_t>(exact)], true)))
            exact = i;
        if (width > 0 && height > 0 && v.width >= width && v.height >= height &&
            (covering < 0 || RanksBefore(v, variants[static_cast<std::size_t>(covering)], false)))
            covering = i;
        if (largest < 0 || RanksBefore(v, variants[static_cast<std::size_t>(largest)], true))
            largest = i;
    }
    // For 1000x600 among 640x360, 1280x720 and 1920x1080, none is exact and 1280x720 is the
    // smallest that covers it.
    return exact >= 0 ? exact : covering >= 0 ? covering : largest;
}

}  // namespace lumenflow
