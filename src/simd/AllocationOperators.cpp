// The program's global allocation operators, over mimalloc.
//
// Linking mimalloc's library already routes malloc and operator new to it,
// but its operator new is C code that cannot throw: when an allocation
// fails it aborts the process instead of throwing std::bad_alloc, and it
// never calls an installed new-handler. Every out-of-memory path of the
// program (a refused image, a file too big to hold, a frame dropped) then
// ends in SIGABRT. These replacements take the same memory from mimalloc and
// fail the way the language promises: std::bad_alloc from the throwing
// forms, null from the nothrow forms.
//
// Sanitized builds leave the operators to the sanitizer's own allocator,
// which must see every block.
#ifndef ORVANTA_SANITIZED

#include <mimalloc.h>

#include <cstddef>
#include <new>

namespace {

// Tries, then lets an installed new-handler free memory and tries again, as
// the standard operators do; null once no handler is left to help.
void* TryAllocate(std::size_t size, std::size_t align)
{
    for (;;) {
        void* ptr = align == 0 ? mi_malloc(size) : mi_malloc_aligned(size, align);
        if (ptr != nullptr) {
            return ptr;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            return nullptr;
        }
        handler();  // may throw std::bad_alloc
    }
}

void* Allocate(std::size_t size, std::size_t align = 0)
{
    void* ptr = TryAllocate(size, align);
    if (ptr == nullptr) {
        throw std::bad_alloc();
    }
    return ptr;
}

void* AllocateOrNull(std::size_t size, std::size_t align = 0) noexcept
{
    try {
        return TryAllocate(size, align);
    } catch (...) {
        return nullptr;  // a new-handler gave up
    }
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t align) { return Allocate(size, std::size_t(align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return Allocate(size, std::size_t(align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(size, std::size_t(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    return AllocateOrNull(size, std::size_t(align));
}

void operator delete(void* ptr) noexcept { mi_free(ptr); }
void operator delete[](void* ptr) noexcept { mi_free(ptr); }
void operator delete(void* ptr, std::size_t) noexcept { mi_free(ptr); }
void operator delete[](void* ptr, std::size_t) noexcept { mi_free(ptr); }
void operator delete(void* ptr, const std::nothrow_t&) noexcept { mi_free(ptr); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { mi_free(ptr); }
void operator delete(void* ptr, std::align_val_t) noexcept { mi_free(ptr); }
void operator delete[](void* ptr, std::align_val_t) noexcept { mi_free(ptr); }
void operator delete(void* ptr, std::size_t, std::align_val_t) noexcept { mi_free(ptr); }
void operator delete[](void* ptr, std::size_t, std::align_val_t) noexcept { mi_free(ptr); }
void operator delete(void* ptr, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(ptr); }
void operator delete[](void* ptr, std::align_val_t, const std::nothrow_t&) noexcept { mi_free(ptr); }

#endif  // ORVANTA_SANITIZED
