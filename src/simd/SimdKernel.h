// Internal helpers of the kit's kernels: runtime dispatch and small scalar
// helpers. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Each hot loop is built twice, for baseline x86-64 and for AVX2; the loader
// picks the version that the processor supports (an ifunc resolved once at
// start). The loops are written so that GCC vectorises both versions.
// ThreadSanitizer builds keep one version: the ifunc resolver would run,
// instrumented, before the sanitizer's runtime is up and crash the loader.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(ORVANTA_TSAN)
#define SIMD_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define SIMD_KERNEL
#endif

// Kernels written with AVX2 intrinsics are compiled for x86-64 with GCC or
// Clang (each in a function of its own target) and chosen at run time by
// Simd::Base::HasAvx2(); everywhere else the scalar code runs.
#if defined(__x86_64__) && defined(__GNUC__)
#define SIMD_HAVE_AVX2_KERNELS 1
#include <immintrin.h>
#else
#define SIMD_HAVE_AVX2_KERNELS 0
#endif

// Forces inlining of the small helpers of a vectorised loop body.
#define SIMD_INLINE inline __attribute__((always_inline))

namespace Simd::Base {

inline uint8_t SaturateU8(int v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// True when the processor runs AVX2, asked once.
inline bool HasAvx2()
{
#if SIMD_HAVE_AVX2_KERNELS
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

// True when the call has work to do and the pointers to do it with.
inline bool HasWork(const void* src, const void* dst, size_t width, size_t height)
{
    return width != 0 && height != 0 && src != nullptr && dst != nullptr;
}

}  // namespace Simd::Base
