// The clip of one event save, written through the video exporter under the
// save's temporary base.
#pragma once

#include <optional>
#include <string>

#include "events/ClassifierDecision.h"
#include "events/DetectContext.h"
#include "events/EventPaths.h"
#include "events/StagedFiles.h"

namespace ov {

// Writes the clip of `meteor`'s frames of the composite's size, watermarked
// when the configuration asks, and adopts it into `files`. Answers the rest
// of the clip's path after the temporary base; nothing when no clip was made
// (each failure logged).
std::optional<std::string> ExportClip(const DetectContext& ctx, const MeteorRecord& meteor, const EventImage& composite,
                                      const OutputPath& path, StagedFiles& files);

}  // namespace ov
