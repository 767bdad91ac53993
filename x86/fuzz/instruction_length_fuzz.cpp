// Fuzz target for the instruction-length decoder that precise-sample address correction walks
// code with: arbitrary bytes, read at every offset through windows of every size up to 16, must
// give 0 or a length within the window and at most 15.
#include <cstdint>
#include <cstdlib>

#include "x86/events/intel.h"

using namespace kern;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256) return 0;
    for (size_t at = 0; at < size; at++) {
        for (int avail = 0; avail <= 16 && at + size_t(avail) <= size; avail++) {
            int n = instruction_length(data + at, avail);
            if (n < 0 || n > avail || n > 15) abort();
        }
    }
    return 0;
}
