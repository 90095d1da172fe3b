// The image view, its allocator, alignment, points and rectangles.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "SimdTestUtil.h"
#include "simd/SimdView.h"

namespace {

using View = Simd::View<Simd::MiAllocator>;
using Rect = Simd::Rectangle<long>;
using Point = Simd::Point<long>;

// Clearing the lowest set bit leaves 0 only for a power of two: 32 & 31 is 0, but 24 & 23 is 16.
// Zero would pass that check too, which the first one excludes.
TEST(SimdAlignTest, AlignmentIsAPowerOfTwoOfAtLeast16)
{
    const size_t a = SimdAlignment();
    EXPECT_GE(a, 16u);
    EXPECT_EQ(a & (a - 1), 0u);
}

TEST(SimdAlignTest, RoundsUpToAMultiple)
{
    struct Case {
        size_t size, align, expected;
    };
    // The alignment of 3 matters: the usual mask trick works for powers of two only and would give
    // (5 + 2) & ~2 = 5 instead of 6. Sizes of 0 and exact multiples must stay as they are.
    for (const Case& c : {Case{0, 16, 0}, Case{1, 16, 16}, Case{16, 16, 16}, Case{17, 16, 32}, Case{1921, 32, 1952},
                          Case{5, 3, 6}, Case{7, 1, 7}}) {
        EXPECT_EQ(SimdAlign(c.size, c.align), c.expected) << c.size << " " << c.align;
    }
}

TEST(SimdViewTest, OwningViewHasAlignedStrideAndPixels)
{
    struct Case {
        View::Format format;
        size_t pixelSize;
    };
    const size_t align = SimdAlignment();
    for (const Case& c : {Case{View::Gray8, 1}, Case{View::Bgr24, 3}, Case{View::Bgra32, 4}, Case{View::Rgb24, 3},
                          Case{View::Rgba32, 4}}) {
        // With 17 pixels the row bytes are 17, 51 or 68, none of them a multiple of 16, so the
        // stride has to be rounded up and cannot match by chance.
        View v(17, 5, c.format);
        ASSERT_NE(v.data, nullptr);
        EXPECT_TRUE(v.Owner());
        EXPECT_EQ(v.width, 17u);
        EXPECT_EQ(v.height, 5u);
        EXPECT_EQ(v.PixelSize(), c.pixelSize);
        EXPECT_EQ(static_cast<size_t>(v.stride), SimdAlign(17 * c.pixelSize, align));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data) % align, 0u);
        v.Row(4)[17 * c.pixelSize - 1] = 9;  // the last byte is writable
    }
}

// Code that passes formats as plain numbers depends on these values, so renumbering the enum must
// fail here. Code 2 lies between two formats and belongs to none, so its pixel size is 0, as for
// None.
TEST(SimdViewTest, FormatCodesAreTheKitsNumbers)
{
    EXPECT_EQ(View::None, 0);
    EXPECT_EQ(View::Gray8, 1);
    EXPECT_EQ(View::Bgr24, 3);
    EXPECT_EQ(View::Bgra32, 4);
    EXPECT_EQ(View::Rgb24, 16);
    EXPECT_EQ(View::Rgba32, 17);
    EXPECT_EQ(View::PixelSize(View::None), 0u);
    EXPECT_EQ(View::PixelSize(static_cast<View::Format>(2)), 0u);
}

// A zero width, a zero height or a format of zero bytes a pixel each leaves nothing to store, so
// the view keeps a null pointer and owns nothing.
TEST(SimdViewTest, EmptySizesAllocateNothing)
{
    View a(0, 10, View::Gray8);
    View b(10, 0, View::Gray8);
    View c(10, 10, View::None);
    for (const View* v : {&a, &b, &c}) {
        EXPECT_EQ(v->data, nullptr);
        EXPECT_FALSE(v->Owner());
    }
}

TEST(SimdViewTest, ImpossibleSizeLeavesNoPixelsInsteadOfCrashing)
{
    const size_t huge = std::numeric_limits<size_t>::max() / 2;
    View a(huge, huge, View::Bgr24);
    EXPECT_EQ(a.data, nullptr);
    // In 64 bits 2^70 wraps to 0, so a size multiplied without a check would look like a tiny
    // request, not an impossible one.
    View b(size_t{1} << 40, size_t{1} << 30, View::Gray8);  // 2^70 bytes
    EXPECT_EQ(b.data, nullptr);
    EXPECT_FALSE(b.Owner());
    // Here the row alone overflows: a third of the maximum plus one, times 3, wraps to 2. The
    // check therefore has to come before the stride is computed, not just before stride times
    // height.
    View c(std::numeric_limits<size_t>::max() / 3 + 1, 1, View::Bgr24);  // row bytes overflow
    EXPECT_EQ(c.data, nullptr);
}

TEST(SimdViewTest, ForeignPixelsAreNotOwned)
{
    std::vector<uint8_t> pixels(40, 7);
    {
        // The inner scope ends the view before the vector is read again, so a wrongly freed block
        // would show at the last check.
        View v(10, 4, 10, View::Gray8, pixels.data());
        EXPECT_FALSE(v.Owner());
        EXPECT_EQ(v.data, pixels.data());
        EXPECT_EQ(v.At(3, 2), 7);
    }  // the view's destructor must leave the vector's memory alone
    EXPECT_EQ(pixels[0], 7);
}

// A decoded image is taken over by the view and freed with it (a leak or a
// mismatched free shows under the sanitisers).
TEST(SimdViewTest, AdoptedPixelsAreOwnedAndFreedByTheView)
{
    // A binary PGM of 3x2 pixels: the text header up to the newline, then one byte a pixel. Pixel
    // (2, 1) is byte 1 * 3 + 2 = 5 of the data, counted from 0, which holds 6.
    const uint8_t pgm[] = {'P', '5', ' ', '3', ' ', '2', ' ', '2', '5', '5', '\n', 1, 2, 3, 4, 5, 6};
    size_t stride = 0, width = 0, height = 0;
    SimdPixelFormatType format = SimdPixelFormatGray8;
    uint8_t* pixels = SimdImageLoadFromMemory(pgm, sizeof pgm, &stride, &width, &height, &format);
    ASSERT_NE(pixels, nullptr);
    // From here the view is responsible for the block, so the test must not call SimdFree on it as
    // well.
    View v = View::Adopt(width, height, static_cast<ptrdiff_t>(stride), View::Gray8, pixels);
    EXPECT_TRUE(v.Owner());
    EXPECT_EQ(v.data, pixels);
    EXPECT_EQ(v.At(2, 1), 6);
    v.Clear();
    // Adopting a null pointer must not make an owner, since there is no block to free.
    EXPECT_FALSE(View::Adopt(0, 0, 0, View::None, nullptr).Owner());
}

TEST(SimdViewTest, CopyAliasesAndMoveHandsOwnershipOver)
{
    View owner(8, 3, View::Gray8);
    ASSERT_NE(owner.data, nullptr);
    // Copying shares the pixels without owning them, so the block has one owner and is freed once.
    // The alias outlives the pixels here, as target is destroyed first, which works because a view
    // that does not own them frees nothing.
    View alias(owner);
    EXPECT_EQ(alias.data, owner.data);
    EXPECT_FALSE(alias.Owner());

    // Kept aside because the move sets owner.data to null, leaving nothing to compare with.
    uint8_t* pixels = owner.data;
    View moved(std::move(owner));
    EXPECT_EQ(moved.data, pixels);
    EXPECT_TRUE(moved.Owner());
    EXPECT_EQ(owner.data, nullptr);
    EXPECT_FALSE(owner.Owner());

    View target(4, 4, View::Bgr24);
    target = std::move(moved);  // frees target's old pixels, takes the new ones
    EXPECT_EQ(target.data, pixels);
    EXPECT_TRUE(target.Owner());
    // The description travels with the pixels: target was Bgr24 and must now report the format of
    // the block it took over.
    EXPECT_EQ(target.format, View::Gray8);
}

TEST(SimdViewTest, CloneCopiesRowsIntoAnAlignedOwningView)
{
    const size_t w = 5, h = 3, stride = 23;
    // Rows of 15 bytes lie 23 apart and the 69 bytes all differ, so a clone that copied the block
    // in one piece, or used the wrong stride, would not match. Byte 0 of row 1 has to be 23.
    std::vector<uint8_t> pixels(stride * h);
    std::iota(pixels.begin(), pixels.end(), 0);
    const View source(w, h, stride, View::Bgr24, pixels.data());
    const View copy = source.Clone();
    ASSERT_NE(copy.data, nullptr);
    EXPECT_TRUE(copy.Owner());
    EXPECT_EQ(static_cast<size_t>(copy.stride), SimdAlign(w * 3, SimdAlignment()));
    for (size_t y = 0; y < h; ++y) {
        for (size_t i = 0; i < w * 3; ++i) {
            EXPECT_EQ(copy.Row(y)[i], pixels[y * stride + i]);
        }
    }
    // Cloning an empty view yields another empty view.
    EXPECT_EQ(View().Clone().data, nullptr);
}

TEST(SimdViewTest, RecreateReplacesPixelsAndRegionIsClipped)
{
    View v(4, 4, View::Gray8);
    v.Recreate(20, 10, View::Bgr24);
    ASSERT_NE(v.data, nullptr);
    EXPECT_EQ(v.width, 20u);
    EXPECT_EQ(v.format, View::Bgr24);

    // The arguments are left, top, right and bottom. In the 20x10 view, 18 to 25 is cut to 18 to
    // 20 and 8 to 12 to 8 to 10, which leaves 2x2 pixels. The region points into the same block.
    const View r = v.Region(18, 8, 25, 12);
    EXPECT_EQ(r.width, 2u);
    EXPECT_EQ(r.height, 2u);
    EXPECT_EQ(r.data, v.data + 8 * v.stride + 18 * 3);
    EXPECT_FALSE(r.Owner());
    // A region wholly outside the view comes back with no area.
    EXPECT_EQ(v.Region(30, 30, 40, 40).Area(), 0u);

    // This frees the block that the region above still points into, so r must not be read after
    // this line.
    v.Clear();
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(v.width, 0u);
    EXPECT_EQ(v.format, View::None);
}

TEST(SimdPointTest, Arithmetic)
{
    const Point a(3, 4), b(1, -2);
    EXPECT_EQ(a + b, Point(4, 2));
    EXPECT_EQ(a - b, Point(2, 6));
    EXPECT_EQ(a * 2L, Point(6, 8));
    EXPECT_NE(a, b);
}

// Right and bottom lie one past the last pixel, so the width is 5 - 2 = 3 and (4, 6) is the last
// pixel inside. An inverted box such as (4, 2, 3, 5) counts as empty with area 0, not -1 * 3 = -3.
TEST(SimdRectangleTest, RightAndBottomAreExclusive)
{
    const Rect r(2, 3, 5, 7);
    EXPECT_EQ(r.Width(), 3);
    EXPECT_EQ(r.Height(), 4);
    EXPECT_EQ(r.Area(), 12);
    EXPECT_TRUE(r.Contains(2, 3));
    EXPECT_TRUE(r.Contains(4, 6));
    EXPECT_FALSE(r.Contains(5, 6));
    EXPECT_FALSE(r.Contains(4, 7));
    EXPECT_TRUE(Rect(2, 2, 2, 5).Empty());
    EXPECT_TRUE(Rect(4, 2, 3, 5).Empty());
    EXPECT_EQ(Rect(4, 2, 3, 5).Area(), 0);
    // A box made from one point runs from the origin to it, so the point acts as a size.
    EXPECT_EQ(Rect(Point(6, 9)), Rect(0, 0, 6, 9));
}

TEST(SimdRectangleTest, OverlapComparesEachAxisBothWays)
{
    struct Case {
        Rect a, b;
        bool overlaps;
    };
    // In the last row neither 5 < 3 nor 6 < 4 holds, and the pair still counts as overlapping.
    // Adding a test for empty boxes to Overlaps would change that answer.
    const Case cases[] = {
        {Rect(0, 0, 10, 10), Rect(5, 5, 15, 15), true},
        {Rect(0, 0, 10, 10), Rect(10, 0, 20, 10), false},  // touching edges share no pixel
        {Rect(0, 0, 10, 10), Rect(0, 10, 10, 20), false},
        {Rect(0, 0, 10, 10), Rect(2, 2, 3, 3), true},  // inside
        {Rect(0, 0, 10, 10), Rect(20, 20, 30, 30), false},
        // On each axis both comparisons fail together: counted as overlapping.
        {Rect(5, 5, 4, 4), Rect(6, 6, 3, 3), true},
    };
    // Checked with the boxes swapped as well, because the result must not depend on which one is
    // asked.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.Overlaps(c.b), c.overlaps) << c.a.left << "," << c.b.left;
        EXPECT_EQ(c.b.Overlaps(c.a), c.overlaps);
    }
}

TEST(SimdRectangleTest, UnionSkipsEmptyBoxesAndIntersectionClips)
{
    // A default box is empty and must not take part in the union; otherwise a box at the origin
    // would drag the left and top edges to 0.
    Rect u;
    u |= Rect(2, 3, 4, 5);
    EXPECT_EQ(u, Rect(2, 3, 4, 5));
    // Its width is 0. If it counted, the right edge would grow to 9 and the bottom to 12.
    u |= Rect(9, 9, 9, 12);  // empty: ignored
    EXPECT_EQ(u, Rect(2, 3, 4, 5));
    u |= Rect(0, 4, 3, 8);
    EXPECT_EQ(u, Rect(0, 3, 4, 8));

    EXPECT_EQ(Rect(0, 0, 10, 10) & Rect(5, -5, 20, 5), Rect(5, 0, 10, 5));
    // Taking the larger left and the smaller right alone would give 6 and 4, a width of -2. The
    // result must be empty without negative sides, so that callers can use Width and Height
    // directly.
    const Rect none = Rect(0, 0, 4, 4) & Rect(6, 6, 8, 8);
    EXPECT_TRUE(none.Empty());
    EXPECT_GE(none.Width(), 0);
    EXPECT_GE(none.Height(), 0);

    EXPECT_EQ(Rect(1, 1, 3, 3).AddBorder(2), Rect(-1, -1, 5, 5));
    EXPECT_EQ(Rect(1, 1, 3, 3).Shifted(2, -1), Rect(3, 0, 5, 2));
    // Sharing the right and bottom edges still counts as inside, because those edges are
    // exclusive; one column more does not.
    EXPECT_TRUE(Rect(0, 0, 10, 10).Contains(Rect(2, 2, 10, 10)));
    EXPECT_FALSE(Rect(0, 0, 10, 10).Contains(Rect(2, 2, 11, 10)));
}

#ifdef OV_ADDRESS_SANITIZER
// Reads one byte the compiler cannot leave out.
void Touch(const uint8_t* byte)
{
    (void)*static_cast<const volatile uint8_t*>(byte);
}
#endif

// Image blocks come from the allocator the address sanitizer watches, so a
// stray read in a frame, plane or decoded image is reported where it happens.
TEST(SimdAllocatorDeathTest, SanitizedBuildReportsAccessOutsideAnImageBlock)
{
#ifndef OV_ADDRESS_SANITIZER
    GTEST_SKIP() << "needs the address sanitizer";
#else
    // The threadsafe style starts the test program afresh for each death test instead of carrying
    // on from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambdas capture nothing, so they convert to plain function pointers. The report text is
    // matched as a pattern against what the dying process prints to stderr.
    struct Case {
        const char* what;
        void (*access)();
        const char* report;
    };
    const Case cases[] = {
        {"16 bytes past a 100-byte block",
         [] {
             auto* block = static_cast<uint8_t*>(Simd::AllocateBlock(100, SimdAlignment()));
             // The last valid index is 99, so 115 is 16 bytes beyond it. If the block were rounded
             // up, to 128 bytes say, this read would fall inside it and go unreported.
             Touch(&block[115]);
             Simd::FreeBlock(block);
         },
         "heap-buffer-overflow"},
        {"one row past a view",
         [] {
             View v(100, 3, View::Gray8);
             // The first byte after the three rows, padding included, so the allocation must not
             // be larger than stride times height for this to be seen.
             Touch(&v.data[3 * v.stride]);
         },
         "heap-buffer-overflow"},
        {"a view's pixels after it is gone",
         [] {
             // The temporary view is destroyed at the end of this statement, so the pointer
             // already refers to freed memory on the next line.
             const uint8_t* pixels = View(8, 8, View::Gray8).data;
             Touch(&pixels[0]);
         },
         "heap-use-after-free"},
        {"past a decoded image",
         [] {
             const uint8_t pgm[] = "P5 2 2 255\n\x01\x02\x03\x04";
             size_t stride = 0, width = 0, height = 0;
             SimdPixelFormatType format = SimdPixelFormatGray8;
             // The - 1 drops the string's closing zero byte, leaving an 11-byte header and the
             // four pixels of a 2x2 image.
             uint8_t* pixels = SimdImageLoadFromMemory(pgm, sizeof(pgm) - 1, &stride, &width, &height, &format);
             Touch(&pixels[stride * height]);
             SimdFree(pixels);
         },
         "heap-buffer-overflow"},
    };
    // Each access runs in a child process that is expected to die, so the loop goes on to the next
    // case, and the frees after the stray reads are reached only if the sanitizer stayed silent.
    for (const Case& c : cases) {
        EXPECT_DEATH(c.access(), c.report) << c.what;
    }
#endif
}

}  // namespace
