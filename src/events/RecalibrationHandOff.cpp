// Recalibration task of a saved event.
#include "events/RecalibrationHandOff.h"

#include <spdlog/spdlog.h>

#include "events/EventImages.h"

namespace ov {

bool PrepareTaskImages(const DetectContext& ctx, const EventImage& composite, const EventImage* published,
                       TaskImages& images) noexcept
{
    try {
        // A false return from either step skips the reset below, so a stack already made may stay
        // in `images` when the mask copy fails. Callers must go by the return value, not by what
        // `images` holds.
        if (!MakeStackImage(ctx, composite, images.stack))
            return false;
        // A null `published` skips this test, so the task goes ahead with an empty mask.
        if (published != nullptr && !CopyTaskMask(ctx, *published, composite.width, composite.height, images.mask))
            return false;
        return true;
    } catch (...) {
        // Without images the event is still saved, only without a task.
        images = TaskImages{};
        return false;
    }
}

void SubmitEventTask(EventRecalibrationService& service, EventRecalibrationService::QueueReservation&& reservation,
                     const Simd::Motion::DetectorRecords::Meteor& meteor, int32_t eventId, const std::string& imagePath,
                     TaskImages&& images)
{
    EventRecalibrationTask task;
    task.camera_id = meteor.camid;
    task.event_id = eventId;
    task.event_time = meteor.eventTime;
    task.image_path = imagePath;
    task.stack_image = std::move(images.stack);
    task.mask_image = std::move(images.mask);
    task.geometry.bounding_box = meteor.bbox;
    task.geometry.track_points.reserve(meteor.track.size());
    // Only the point of each region is kept, in track order.
    for (const auto& region : meteor.track)
        task.geometry.track_points.push_back(region.point);
    // The task has been moved from by the time a refusal is logged, so the message takes its ids
    // from `eventId` and `meteor`.
    if (!service.Submit(std::move(reservation), std::move(task)))
        spdlog::warn("Event recalibration submit failed for event_id={} camera_id={}", eventId, meteor.camid);
}

}  // namespace ov
