// A program with the station's allocation set-up and nothing else, built
// without sanitizers (they bring allocators of their own, which would hide
// the program's). AllocationFailureTest runs it under an address-space limit
// far below what it asks for; it prints what each kind of caller got.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "simd/SimdAllocator.h"

namespace {

constexpr size_t kTooMuch = size_t{1} << 30;

// Where each allocation is shown, so that the compiler keeps it.
void* volatile seen;

template <class F>
void Throwing(const char* what, F allocate)
{
    try {
        allocate();
        std::printf("%s: allocated\n", what);
    } catch (const std::bad_alloc&) {
        std::printf("%s: bad_alloc\n", what);
    }
    std::fflush(stdout);
}

void Nullable(const char* what, void* ptr)
{
    std::printf("%s: %s\n", what, ptr == nullptr ? "null" : "allocated");
    std::fflush(stdout);
}

}  // namespace

int main()
{
    Throwing("new[]", [] {
        char* bytes = new char[kTooMuch];
        seen = bytes;
        delete[] bytes;
    });
    Throwing("aligned new", [] {
        void* bytes = ::operator new(kTooMuch, std::align_val_t{64});
        seen = bytes;
        ::operator delete(bytes, std::align_val_t{64});
    });
    Throwing("vector", [] {
        std::vector<char> bytes(kTooMuch);
        seen = bytes.data();
    });
    Throwing("string", [] {
        std::string text;
        text.resize(kTooMuch);
        seen = text.data();
    });
    char* bytes = new (std::nothrow) char[kTooMuch];
    Nullable("nothrow new", bytes);
    delete[] bytes;
    void* block = Simd::AllocateBlock(kTooMuch, 32);
    Nullable("image block", block);
    Simd::FreeBlock(block);
    // Memory is not lost for what fits.
    std::vector<char> small(1 << 20, 1);
    std::printf("afterwards: %s\n", small[12345] == 1 ? "allocated" : "wrong");
    return 0;
}
