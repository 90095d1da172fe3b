// The program's image allocator: aligned blocks from mimalloc.
#pragma once

#include <mimalloc.h>

#include <cstddef>
#include <cstdlib>

#include "simd/SimdLib.h"

namespace Simd {

// Every image block of the program comes from here and goes back here.
// ThreadSanitizer sees only the C library's allocator: a block that mimalloc
// hands to one thread after another freed it would look like a race, so its
// builds take blocks from the C library instead.
inline void* AllocateBlock(size_t size, size_t align)
{
#ifdef ORVANTA_TSAN
    const size_t rounded = (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded == 0 ? align : rounded);
#else
    return mi_malloc_aligned(size, align);
#endif
}

inline void FreeBlock(void* ptr)
{
#ifdef ORVANTA_TSAN
    std::free(ptr);
#else
    mi_free(ptr);
#endif
}

// The four operations Simd::View asks of its allocator. Allocation failure
// answers null; nothing here throws.
struct MiAllocator {
    static void* Allocate(size_t size, size_t align) { return AllocateBlock(size, align); }
    static void Free(void* ptr) { FreeBlock(ptr); }
    static size_t Align(size_t size, size_t align) { return SimdAlign(size, align); }
    static size_t Alignment() { return SimdAlignment(); }
};

}  // namespace Simd
