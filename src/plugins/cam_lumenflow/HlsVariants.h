#pragma once
// The variants of an HLS master playlist and the one a camera reads: each
// variant is the same video at another picture size, and reading more than
// one fetches every segment several times over.

#include <cstdint>
#include <string>
#include <vector>

namespace lumenflow {

// One "#EXT-X-STREAM-INF" entry of a master playlist.
struct HlsVariant {
    std::string url;  // resolved against the master's address
    int width = 0;    // its RESOLUTION; 0 when it names none
    int height = 0;
    int64_t bandwidth = 0;  // its BANDWIDTH; 0 when it names none
};

// `uri` as a playlist names it, resolved against the playlist's address.
std::string ResolveUri(const std::string& uri, const std::string& playlistUrl);

// The variants of a master playlist in the order it lists them; empty for
// a media playlist.
std::vector<HlsVariant> ParseVariants(const std::string& playlist, const std::string& masterUrl);

// The index of the variant a camera configured for `width` x `height` (0:
// none configured) reads: the one of that size; else the smallest at
// least that wide and high; else (and without a configured size) the
// largest. Sizes tie by bandwidth (the higher), then by order. -1 when
// `variants` is empty.
int ChooseVariant(const std::vector<HlsVariant>& variants, int width, int height);

}  // namespace lumenflow
