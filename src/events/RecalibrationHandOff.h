// Handing a saved event to the recalibration service: the task's images are
// made before the save (only when a slot was granted), the task is submitted
// after it.
#pragma once

#include <cstdint>
#include <string>

#include "base/Meteor.h"
#include "events/DetectContext.h"
#include "recalibration/EventRecalibrationService.h"

namespace ov {

// The images of a task, made before the event is saved.
struct TaskImages {
    EventImage stack;  // 8-bit gray copy of the composite
    EventImage mask;   // copy of the camera's published mask, or empty
};

// Makes the gray stack of `composite` and, when `published` is given, a copy
// of that mask. False when the stack cannot be made, when a published mask
// is unusable or of another size than the composite, or when anything
// throws; the reservation is then to be given back.
bool PrepareTaskImages(const DetectContext& ctx, const EventImage& composite, const EventImage* published,
                       TaskImages& images) noexcept;

// Builds the task of a saved event and submits it with its reservation;
// a refusal is logged once at warning level.
void SubmitEventTask(EventRecalibrationService& service, EventRecalibrationService::QueueReservation&& reservation,
                     const Simd::Motion::DetectorRecords::Meteor& meteor, int32_t eventId, const std::string& imagePath,
                     TaskImages&& images);

}  // namespace ov
