// The pictures of a saved event besides its clip: the watermark, the PNG
// encoding and the thumbnail stored in the meteor's row.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "events/ClassifierDecision.h"
#include "events/DetectContext.h"

namespace ov {

struct Config;

bool HasPixels(const EventImage& image);

// The whole seconds of `time`, truncated toward zero; throws
// std::runtime_error("time_t value out of range") for a time no calendar holds.
std::time_t WholeSeconds(double time);

// "<station> <camera> <local time>.<milliseconds>", leaving out empty names.
std::string BuildWatermarkText(const Config& config, const std::string& cameraName, double time);

// Draws `text` into the bottom-left corner of a gray or BGR image with pixels.
void StampWatermark(EventImage& image, const std::string& text);

// The image as PNG bytes at the events' quality; empty when it has no pixels
// or does not encode.
std::vector<uint8_t> EncodePng(const EventImage& image);

// Sets the meteor's thumbnail: the classifier's picture or the meteor's part
// of the composite, at most 256 pixels on its longer side, as PNG. Left
// unchanged when there is no picture to make it from.
void MakeThumbnail(const DetectContext& ctx, MeteorRecord& meteor, const EventImage& composite,
                   const ClassifyResult& classification);

}  // namespace ov
