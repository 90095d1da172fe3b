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
// input, read as patches of four bytes each: a 24-bit big-endian offset,
// then the byte to write there.
int DatabaseOpen(const uint8_t* data, size_t size);

// HTTP requests to the web interface over real sockets. The first byte's
// bits choose a peer from another address of the machine (1, else
// loopback), a server with small bounds and millisecond deadlines that
// serves the web root only (2, else the station's), slow readers (4) and a
// half-close of every connection once all is sent (8). The rest is sent as
// it stands, except that 0xFF starts a command: 'p' n pauses n % 32 ms,
// 'c' n goes on with connection n % 6, 'h' half-closes it, 'x' resets it,
// 's' n has it read 256 << (n % 6) bytes a turn, and 0xFF 0xFF is one 0xFF.
// Nothing outside the web root may be served, no exception's text may
// reach a reply, and the replies on each connection must be whole
// responses, no more of them than the requests sent.
int WebRequest(const uint8_t* data, size_t size);

// Video files scanned by the shipped FFmpeg camera plug-in with the
// built-in detector.
int VideoFile(const uint8_t* data, size_t size);

// Enciphered model files: deciphered as they stand, then once more with
// everything past the 24-byte header enciphered under the station's key
// first.
int ModelFile(const uint8_t* data, size_t size);

// Stored calibration rows: a flags byte, the row's size and solution
// columns, optionally a meteor, then the "params_json" document (see
// CalibrationFuzz.cpp). A row that loads must be usable, load again after
// being re-stored in the station's own encoding with the same fingerprint,
// and give its meteor a place on the sky.
int CalibrationRow(const uint8_t* data, size_t size);

}  // namespace ov::fuzz
