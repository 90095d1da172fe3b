#pragma once

// The built-in bright-star catalogue: 9096 stars of the Yale Bright Star
// Catalogue (5th revised edition) compiled into the program, brightest first,
// with read-only access, copies, a field-of-view filter and a name search.
// The table is filled before main runs and never changes afterwards, so every
// function here may run on any thread without a lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/CatalogStar.h"

namespace ov {

// The whole built-in table, in table order. Allocates and copies nothing.
CatalogView GetBsc5Catalog();

// Replaces `out` by copies of all rows. On an allocation failure stores the
// message in `error` (when given) and returns false; `out` may then hold part
// of the copy.
bool LoadBsc5Catalog(std::vector<CatalogStar>& out, std::string* error = nullptr);

// As above; the table is built in, so `path` is not used and nothing is read.
bool LoadBsc5Catalog(const std::string& path, std::vector<CatalogStar>& out, std::string* error = nullptr);

// Copies of the rows no fainter than `magLimit` and no farther than
// `radiusRad` from the centre, in view order.
std::vector<CatalogStar> FilterCatalogByFov(CatalogView view, double centerRaRad, double centerDecRad, double radiusRad,
                                            float magLimit);

// Copies of the rows whose name contains `query` regardless of ASCII case (an
// empty query matches every row), in view order, at most `maxResults`.
std::vector<CatalogStar> SearchCatalogByName(CatalogView view, std::string_view query, uint64_t maxResults);

}  // namespace ov
