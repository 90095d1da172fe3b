#pragma once

// One entry per untrusted parser: each takes arbitrary bytes, runs them
// through the parser as the station would meet them, and must neither
// crash nor leak, whatever the bytes. libFuzzer drives them in the fuzz
// build; the test suite replays the inputs kept in tests/data/fuzz.

#include <cstddef>
#include <cstdint>

namespace ov::fuzz {

// Image files through the image layer: decoded in every pixel format and
// their stated size read.
int ImageDecode(const uint8_t* data, size_t size);

// MJPEG camera frames: a bundle announced at a size taken from the first
// two bytes, then both planes.
int MjpegBundle(const uint8_t* data, size_t size);

// The station's configuration file.
int ConfigFile(const uint8_t* data, size_t size);

// Plug-in option documents: parsed, normalised, merged and checked against
// a small schema.
int PluginOptions(const uint8_t* data, size_t size);

// Opening the event database: a fresh station database damaged by the
// input, read as (offset, byte) patches of three bytes each.
int DatabaseOpen(const uint8_t* data, size_t size);

}  // namespace ov::fuzz
