// Fuzz target for the range registers: the input's first 224 bytes are the firmware's MSR
// state (eight base/mask pairs, eleven fixed-range words, the default type, the capability
// word, the physical width and a lookup range), the rest control-file lines. Start-up, the
// decoding of every register, the lookup and the lines must end without a fault, and every
// register must read back as a power of two.
#include <cstdint>
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/mtrr.h"

using namespace kern;

namespace {

u64 word(const uint8_t* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t head = 8 * 16 + 8 * 11 + 8;  // 224
    if (size < head || size > 4096) return 0;
    hw_fake_reset();
    for (u32 i = 0; i < 16; i++) hw_fake().msr[0x200 + i] = word(data + 8 * i);
    const u32 fixed[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26a, 0x26b, 0x26c, 0x26d, 0x26e, 0x26f};
    for (u32 i = 0; i < 11; i++) hw_fake().msr[fixed[i]] = word(data + 128 + 8 * i);
    const uint8_t* tail = data + 216;
    hw_fake().msr[msr_mtrr_def_type] = tail[0] | u32(tail[1]) << 8;
    hw_fake().msr[msr_mtrr_cap] = u32(tail[2] & 0x0f) | u32(tail[3] & 0x05) << 8;  // up to 15 ranges
    boot_cpu_info = {};
    boot_cpu_info.features[0] = 1u << 12;
    boot_cpu_info.physical_address_bits = u8(32 + tail[4] % 21);
    per_cpu(percpu_cpu_info, 0) = boot_cpu_info;
    for (u32& c : mtrr_usage_count) c = 0;
    mtrr_shadow_state = {};
    mtrr_shadow_state_set = 0;
    mtrr_boot_init();
    if (mtrr_var_count > 8) mtrr_var_count = 8;  // the input gave eight pairs
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 base, sz;
        u8 type;
        mtrr_generic_get(i, &base, &sz, &type);
    }
    u64 start = word(tail) >> 8, end = start + (u64(tail[5]) << 12) + 1;
    mtrr_type_of_range(start, end);
    // The lines: NUL-separated pieces of the rest, each cut to 79 bytes.
    const char* p = reinterpret_cast<const char*>(data + head);
    const char* stop = reinterpret_cast<const char*>(data + size);
    while (p < stop) {
        char line[80] = {};
        size_t n = 0;
        while (p < stop && *p && n < 79) line[n++] = *p++;
        while (p < stop && *p) p++;
        p++;
        if (n && line[n - 1] == '\n') line[n - 1] = 0;
        mtrr_text_line_apply(line);
    }
    // Every register reads back as a power of two (or nothing), whatever mask the firmware or
    // the lines left: a holed mask is read extended.
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 base, sz;
        u8 type;
        mtrr_generic_get(i, &base, &sz, &type);
        if (sz & (sz - 1)) __builtin_trap();
    }
    mtrr_active_ops = nullptr;
    return 0;
}
