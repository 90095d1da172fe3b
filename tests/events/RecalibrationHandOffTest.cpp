// The recalibration task of a saved event, through the service's test double.
#include <gtest/gtest.h>

#include "events/RecalibrationDouble.h"
#include "events/RecalibrationHandOff.h"
#include "support/LogCapture.h"

namespace ov {
namespace {

using MeteorRecord = Simd::Motion::DetectorRecords::Meteor;

// Filled row by row through the stride, which may be wider than w.
EventImage Gray(size_t w, size_t h, uint8_t value)
{
    EventImage image(w, h, EventImage::Gray8);
    for (size_t y = 0; y < h; ++y)
        std::fill_n(image.data + y * image.stride, w, value);
    return image;
}

// Without a mask the task's mask stays empty, and with one of the composite's size it is filled. A
// mask of another size or a composite that is not gray makes the preparation fail.
TEST(RecalibrationHandOff, TaskImagesNeedAMaskOfTheCompositeSize)
{
    DetectContext ctx;
    const EventImage composite = Gray(8, 6, 90);
    TaskImages images;
    ASSERT_TRUE(PrepareTaskImages(ctx, composite, nullptr, images));
    EXPECT_NE(images.stack.data, nullptr);
    EXPECT_EQ(images.mask.data, nullptr);

    const EventImage mask = Gray(8, 6, 255);
    ASSERT_TRUE(PrepareTaskImages(ctx, composite, &mask, images));
    ASSERT_NE(images.mask.data, nullptr);
    // The task must hold its own copy of the mask, so that it does not depend on the caller's
    // buffer.
    EXPECT_NE(images.mask.data, mask.data);

    // One row fewer than the composite is enough to be refused.
    const EventImage other = Gray(8, 5, 255);
    EXPECT_FALSE(PrepareTaskImages(ctx, composite, &other, images));
    EXPECT_FALSE(PrepareTaskImages(ctx, EventImage(8, 6, EventImage::Bgra32), nullptr, images));
}

// The three track points come out as (10, 20), (30, 25) and (50, 30), which the test of the
// submitted task expects in this order.
MeteorRecord Meteor()
{
    MeteorRecord m;
    m.camid = 5;
    m.eventTime = 1754960645.5;
    m.bbox = {10, 20, 60, 40};
    for (int64_t i = 0; i < 3; ++i) {
        Simd::Motion::DetectorRecords::MeteorRegion region;
        region.point = {10 + 20 * i, 20 + 5 * i};
        m.track.push_back(region);
    }
    return m;
}

TEST(RecalibrationHandOff, SubmittedTaskCarriesTheEvent)
{
    test::RecalibrationDouble service;
    DetectContext ctx;
    TaskImages images;
    ASSERT_TRUE(PrepareTaskImages(ctx, Gray(8, 6, 90), nullptr, images));
    // Noted before the move, to show below that the task takes over this very buffer instead of a
    // copy.
    const uint8_t* stack = images.stack.data;
    test::LogCapture log;
    // The double grants slots by default, so the optional holds a reservation here.
    SubmitEventTask(service, std::move(*service.TryReserve(5)), Meteor(), 42, "/ev/x.png", std::move(images));
    ASSERT_EQ(service.submitted.size(), 1u);
    const EventRecalibrationTask& task = service.submitted[0];
    EXPECT_EQ(task.camera_id, 5);
    EXPECT_EQ(task.event_id, 42);
    EXPECT_EQ(task.event_time, 1754960645.5);
    EXPECT_EQ(task.image_path, "/ev/x.png");
    EXPECT_EQ(task.base_calibration_id, -1);
    EXPECT_EQ(task.stack_image.data, stack);
    EXPECT_EQ(task.mask_image.data, nullptr);
    EXPECT_EQ(task.geometry.bounding_box, (Simd::Rectangle<int64_t>{10, 20, 60, 40}));
    EXPECT_EQ(task.geometry.track_points, (std::vector<Simd::Point<int64_t>>{{10, 20}, {30, 25}, {50, 30}}));
    // An accepted task consumes its slot, so nothing is given back.
    EXPECT_TRUE(service.state->returned.empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST(RecalibrationHandOff, RefusedTaskWarnsOnceAndReturnsTheSlot)
{
    test::RecalibrationDouble service;
    // Submit then leaves with the reservation unconsumed in its local variable, and the end of
    // that variable's life returns the slot of camera 5.
    service.accept = false;
    DetectContext ctx;
    TaskImages images;
    ASSERT_TRUE(PrepareTaskImages(ctx, Gray(8, 6, 90), nullptr, images));
    test::LogCapture log;
    SubmitEventTask(service, std::move(*service.TryReserve(5)), Meteor(), 42, "/ev/x.png", std::move(images));
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              std::vector<std::string>{"Event recalibration submit failed for event_id=42 camera_id=5"});
    // The warning must be the sole line at any level.
    EXPECT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(service.state->returned, std::vector<int32_t>{5});
}

}  // namespace
}  // namespace ov
