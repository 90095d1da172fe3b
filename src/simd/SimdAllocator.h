// The program's image allocator: aligned blocks from mimalloc.
#pragma once

#include <mimalloc.h>

#include <cstddef>

#include "simd/SimdLib.h"

namespace Simd {

// The four operations Simd::View asks of its allocator. Allocation failure
// answers null; nothing here throws.
struct MiAllocator {
    static void* Allocate(size_t size, size_t align) { return mi_malloc_aligned(size, align); }
    static void Free(void* ptr) { mi_free(ptr); }
    static size_t Align(size_t size, size_t align) { return SimdAlign(size, align); }
    static size_t Alignment() { return SimdAlignment(); }
};

}  // namespace Simd
