// The camera mask snapshot store.
#include "frames/CameraMaskSnapshotStore.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ov::test {
namespace {

using Image = CameraMaskSnapshotStore::Image;

// A gray mask whose row y holds (x + 3y) % 251, in a buffer with `stride`
// bytes a row (padding 0xEE).
struct Mask {
    // `view` points into this buffer, so the mask must outlive each use of the view.
    std::vector<uint8_t> bytes;
    Image view;

    Mask(size_t width, size_t height, size_t stride) : bytes(stride * height, 0xEE)
    {
        // Each row is its neighbour shifted by 3, so a copy that takes the wrong stride yields
        // different bytes. The remainder wraps: x = 250, y = 1 gives 253 % 251 = 2.
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x)
                bytes[y * stride + x] = static_cast<uint8_t>((x + 3 * y) % 251);
        view = Image(width, height, static_cast<ptrdiff_t>(stride), Image::Gray8, bytes.data());
    }
};

// Rounds up to the next multiple of the alignment: with an alignment of 64, 641 becomes 704 and
// 640 stays 640.
size_t AlignedStride(size_t width)
{
    return (width + SimdAlignment() - 1) / SimdAlignment() * SimdAlignment();
}

// The strides are a packed row, an odd padding and a wide one. The snapshot must have the same
// aligned stride for all three, so the copy has to go row by row.
TEST(CameraMaskSnapshotStore, RowsAreCopiedWhateverTheSourceStride)
{
    for (size_t stride : {640, 700, 1024}) {
        SCOPED_TRACE(stride);
        CameraMaskSnapshotStore store;
        Mask mask(640, 480, stride);
        ASSERT_TRUE(store.PublishValid(3, mask.view, 640));
        const auto snapshot = store.Get(3);
        ASSERT_NE(snapshot, nullptr);
        EXPECT_EQ(snapshot->width, 640u);
        EXPECT_EQ(snapshot->height, 480u);
        EXPECT_EQ(snapshot->format, Image::Gray8);
        EXPECT_EQ(static_cast<size_t>(snapshot->stride), AlignedStride(640));
        for (size_t y = 0; y < 480; ++y)
            ASSERT_EQ(std::memcmp(snapshot->Row(y), mask.bytes.data() + y * stride, 640), 0) << y;
    }
}

// 641 is odd and so no multiple of the alignment, which forces padding into the snapshot.
TEST(CameraMaskSnapshotStore, OddWidthGetsAnAlignedStride)
{
    CameraMaskSnapshotStore store;
    Mask mask(641, 4, 641);
    ASSERT_TRUE(store.PublishValid(1, mask.view, 641));
    EXPECT_EQ(static_cast<size_t>(store.Get(1)->stride), AlignedStride(641));
    EXPECT_GT(static_cast<size_t>(store.Get(1)->stride), 641u);
}

TEST(CameraMaskSnapshotStore, RefusalsKeepTheEarlierSnapshot)
{
    CameraMaskSnapshotStore store;
    Mask good(16, 8, 16);
    ASSERT_TRUE(store.PublishValid(2, good.view, 16));
    const auto before = store.Get(2);

    Mask zeroWidth(0, 8, 16), zeroHeight(16, 0, 16);
    EXPECT_FALSE(store.PublishValid(2, zeroWidth.view, 0));
    EXPECT_FALSE(store.PublishValid(2, zeroHeight.view, 16));
    // A row length beyond the snapshot's stride.
    Mask wide(16, 8, 1024);
    // The source rows are long enough, so the refusal comes from the snapshot's stride, which such
    // a row would overrun.
    EXPECT_FALSE(store.PublishValid(2, wide.view, AlignedStride(16) + 1));
    EXPECT_FALSE(store.PublishValid(2, Image(), 0));
    // Compares pointers: the earlier snapshot itself is still there, not an equal copy.
    EXPECT_EQ(store.Get(2), before);
}

TEST(CameraMaskSnapshotStore, ReadersKeepTheirSnapshotAcrossRepublication)
{
    CameraMaskSnapshotStore store;
    Mask first(8, 2, 8);
    ASSERT_TRUE(store.PublishValid(5, first.view, 8));
    const auto held = store.Get(5);
    Mask second(8, 2, 8);
    // The view reads this buffer, so the change is published. Pixel (0, 0) was 0 before, which
    // tells the two snapshots apart.
    second.bytes[0] = 200;
    ASSERT_TRUE(store.PublishValid(5, second.view, 8));
    EXPECT_EQ(held->At(0, 0), 0);
    EXPECT_EQ(store.Get(5)->At(0, 0), 200);
    EXPECT_NE(store.Get(5), held);

    // Erasing drops the store's reference, while a reader that still holds the snapshot can go on
    // using it.
    store.Erase(5);
    EXPECT_EQ(store.Get(5), nullptr);
    EXPECT_EQ(held->At(0, 0), 0);
    // Erasing a camera that was never published does nothing.
    store.Erase(77);
    EXPECT_EQ(store.Get(77), nullptr);
}

// The format field is changed on a view that still has one byte per pixel. The copy goes by the
// row length of 8 passed in and labels its result gray.
TEST(CameraMaskSnapshotStore, SnapshotIsGrayWhateverTheFormatField)
{
    Mask mask(8, 2, 8);
    mask.view.format = Image::Bgr24;
    const auto copy = CameraMaskSnapshotStore::CopySnapshot(mask.view, 8);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->format, Image::Gray8);
    EXPECT_EQ(copy->width, 8u);
}

}  // namespace
}  // namespace ov::test
