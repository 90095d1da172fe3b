#pragma once

// The clip the station program scans in the event-save tests.

#include <filesystem>

namespace ov::test {

// A small sky with four meteors (480x272, 3.2 s), written once per process:
// short, as some tests scan it many times.
const std::filesystem::path& FourMeteorClip();

}  // namespace ov::test
