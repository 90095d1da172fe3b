// libFuzzer's entry, bound to one target by OV_FUZZ_TARGET at compile time.
#include "fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return ov::fuzz::OV_FUZZ_TARGET(data, size);
}
