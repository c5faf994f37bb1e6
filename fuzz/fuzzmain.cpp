// libFuzzer's entry point for one target; QRA_FUZZ_FUNCTION names its body.
#include "qrafuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return QRA_FUZZ_FUNCTION(data, size);
}
