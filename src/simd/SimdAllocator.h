// The program's image allocator: aligned blocks from mimalloc.
#pragma once

#include <mimalloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "simd/SimdLib.h"

namespace Simd {

// Every image block of the program comes from here and goes back here.
// Sanitized builds (address, undefined, thread, fuzz) take blocks from the
// C library instead, which the sanitizers own: AddressSanitizer then sees a
// read past a frame or a block used after its free, LeakSanitizer a lost
// image and libFuzzer a huge request; ThreadSanitizer would mistake a block
// that mimalloc hands to one thread after another freed it for a race. The
// block is exactly `size` bytes, so that the first byte past it is caught.
inline void* AllocateBlock(size_t size, size_t align)
{
#ifdef ORVANTA_SANITIZED
    void* ptr = nullptr;
    return ::posix_memalign(&ptr, std::max(align, sizeof(void*)), size) == 0 ? ptr : nullptr;
#else
    return mi_malloc_aligned(size, align);
#endif
}

inline void FreeBlock(void* ptr)
{
#ifdef ORVANTA_SANITIZED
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
