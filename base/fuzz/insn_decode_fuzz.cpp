// Fuzz target: the instruction-length decoder. Any bytes decode to a length within what was
// given and at most 15, or are refused; the parts it reports add up to that length, and
// decoding the same bytes with more room after them gives the same answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/lib/insn_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kern;
    u32 n = size > 32 ? 32 : u32(size);
    insn_info i;
    int r = insn_decode(data, n, &i);
    if (r == -22) return 0;
    if (r <= 0 || u32(r) > n || u32(r) > insn_max_length || i.length != r) __builtin_trap();
    u32 parts = i.opcode_offset + 1u + i.has_modrm + i.has_sib + i.displacement_size + i.immediate_size;
    if (parts != u32(r)) __builtin_trap();
    u8 wider[48];
    memset(wider, 0x90, sizeof wider);
    memcpy(wider, data, u32(r));
    insn_info j;
    if (insn_decode(wider, sizeof wider, &j) != r) __builtin_trap();
    return 0;
}
