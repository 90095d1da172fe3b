// The event's composite, stack and mask images, and the reservation ticket
// of the recalibration interface through its test double.
#include <gtest/gtest.h>

#include "events/EventImages.h"
#include "events/RecalibrationDouble.h"

namespace ov {
namespace {

using Simd::Motion::ovFrame;
using Simd::Motion::ovFramePtr;

// A frame whose gray (and, with `bgr`, colour) pixels follow f(x, y, c).
template <class F>
ovFramePtr Frame(size_t w, size_t h, bool bgr, F f)
{
    auto frame = std::make_shared<ovFrame>(w, h, EventImage::Gray8);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            frame->gray.data[y * frame->gray.stride + x] = static_cast<uint8_t>(f(x, y, 0));
    if (bgr) {
        frame->color = std::make_shared<EventImage>(w, h, EventImage::Bgr24);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                for (size_t c = 0; c < 3; ++c)
                    frame->color->data[y * frame->color->stride + 3 * x + c] = static_cast<uint8_t>(f(x, y, c));
    }
    return frame;
}

uint8_t At(const EventImage& image, size_t x, size_t y, size_t c = 0)
{
    return image.data[y * image.stride + x * EventImage::PixelSize(image.format) + c];
}

TEST(EventImages, CompositeIsThePerChannelMaximum)
{
    for (const bool bgr : {false, true}) {
        const std::vector<ovFramePtr> frames = {
            Frame(5, 4, bgr, [](size_t x, size_t, size_t c) { return 10 * x + c; }),
            nullptr,
            std::make_shared<ovFrame>(),  // no pixels
            Frame(5, 4, bgr, [](size_t, size_t y, size_t c) { return 15 * y + 2 * c; }),
            Frame(6, 4, bgr, [](size_t, size_t, size_t) { return 255; }),  // another size stays out
        };
        EventImage composite;
        ASSERT_TRUE(BuildMaxComposite(frames, composite));
        EXPECT_EQ(composite.format, bgr ? EventImage::Bgr24 : EventImage::Gray8);
        ASSERT_EQ(composite.width, 5u);
        for (size_t y = 0; y < 4; ++y)
            for (size_t x = 0; x < 5; ++x)
                for (size_t c = 0; c < (bgr ? 3u : 1u); ++c)
                    EXPECT_EQ(At(composite, x, y, c), std::max(10 * x + c, 15 * y + 2 * c));
        // The frames themselves are left as they were.
        EXPECT_EQ(At(bgr ? *frames[0]->color : frames[0]->gray, 0, 3), 0);
    }
}

TEST(EventImages, CompositeWithoutUsableFrame)
{
    EventImage composite(3, 3, EventImage::Gray8);
    EXPECT_FALSE(BuildMaxComposite({nullptr, std::make_shared<ovFrame>()}, composite));
    EXPECT_EQ(composite.data, nullptr);
    EXPECT_FALSE(BuildMaxComposite({}, composite));
}

TEST(EventImages, StackImageIsGray)
{
    DetectContext ctx;
    EventImage composite;
    ASSERT_TRUE(
        BuildMaxComposite({Frame(7, 3, true, [](size_t x, size_t y, size_t c) { return 30 * c + x + y; })}, composite));
    EventImage stack;
    ASSERT_TRUE(MakeStackImage(ctx, composite, stack));
    EXPECT_EQ(stack.format, EventImage::Gray8);
    EventImage expected(7, 3, EventImage::Gray8);
    SimdBgrToGray(composite.data, composite.stride, 7, 3, expected.data, expected.stride);
    for (size_t y = 0; y < 3; ++y)
        for (size_t x = 0; x < 7; ++x)
            EXPECT_EQ(At(stack, x, y), At(expected, x, y));

    EventImage gray;
    ASSERT_TRUE(BuildMaxComposite({Frame(7, 3, false, [](size_t x, size_t y, size_t) { return x * y; })}, gray));
    ASSERT_TRUE(MakeStackImage(ctx, gray, stack));
    EXPECT_EQ(At(stack, 6, 2), 12);

    EXPECT_FALSE(MakeStackImage(ctx, EventImage(4, 4, EventImage::Bgra32), stack));
    EXPECT_EQ(stack.data, nullptr);
    EventImage narrow(4, 4, EventImage::Gray8);
    narrow.stride = 3;
    EXPECT_FALSE(MakeStackImage(ctx, narrow, stack));
    narrow.stride = 4;
}

TEST(EventImages, TaskMaskMustMatchTheStack)
{
    DetectContext ctx;
    EventImage published(6, 4, EventImage::Gray8);
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 6; ++x)
            published.data[y * published.stride + x] = static_cast<uint8_t>(x == y ? 0 : 255);
    EventImage mask;
    ASSERT_TRUE(CopyTaskMask(ctx, published, 6, 4, mask));
    EXPECT_NE(mask.data, published.data);
    EXPECT_EQ(At(mask, 2, 2), 0);
    EXPECT_EQ(At(mask, 3, 2), 255);
    EXPECT_FALSE(CopyTaskMask(ctx, published, 6, 5, mask));
    EXPECT_EQ(mask.data, nullptr);
    EXPECT_FALSE(CopyTaskMask(ctx, published, 5, 4, mask));
    EXPECT_FALSE(CopyTaskMask(ctx, EventImage(6, 4, EventImage::Bgr24), 6, 4, mask));
    EXPECT_FALSE(CopyTaskMask(ctx, EventImage(), 0, 0, mask));
}

TEST(QueueReservation, GivesItsSlotBackOnce)
{
    test::RecalibrationDouble service;
    {
        auto r = service.TryReserve(3);
        ASSERT_TRUE(r);
        r->Release();
        r->Release();
    }
    EXPECT_EQ(service.state->returned, std::vector<int32_t>{3});

    service.state->returned.clear();
    {
        auto a = service.TryReserve(4);
        auto b = service.TryReserve(5);
        EventRecalibrationService::QueueReservation moved(std::move(*a));
        EXPECT_TRUE(a->released);
        EXPECT_TRUE(service.state->returned.empty());
        moved = std::move(*b);  // gives 4 back, takes 5 over
        EXPECT_EQ(service.state->returned, std::vector<int32_t>{4});
    }
    EXPECT_EQ(service.state->returned, (std::vector<int32_t>{4, 5}));
}

TEST(QueueReservation, SubmittedSlotIsNotGivenBack)
{
    test::RecalibrationDouble service;
    EXPECT_TRUE(service.Submit(std::move(*service.TryReserve(2)), EventRecalibrationTask{}));
    EXPECT_TRUE(service.state->returned.empty());
    service.accept = false;
    EXPECT_FALSE(service.Submit(std::move(*service.TryReserve(2)), EventRecalibrationTask{}));
    EXPECT_EQ(service.state->returned, std::vector<int32_t>{2});
}

TEST(QueueReservation, OutlivingTheServiceGivesNothingBack)
{
    std::optional<EventRecalibrationService::QueueReservation> kept;
    std::weak_ptr<test::RecalibrationDouble::State> state;
    {
        test::RecalibrationDouble service;
        kept = service.TryReserve(1);
        state = service.state;
    }
    EXPECT_TRUE(state.expired());
    kept.reset();  // must not touch the gone service
}

}  // namespace
}  // namespace ov
