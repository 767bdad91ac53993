// The firmware control block that holds the waking vector: the fixed description table names
// it by a 32-bit address at 36 or, in tables long enough, a 64-bit one at 132 that wins when
// set. The block carries no checksum: its signature, length and 64-byte alignment are what
// says it is one.
#include "base/lib/string.h"
#include "x86/cpu/sleep_platform.h"

namespace kern {

namespace {
constexpr u32 fixed_firmware_control = 36, fixed_extended_firmware_control = 132;
constexpr u32 facs_length_max = 0x10000;

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
}  // namespace

int firmware_waking_vector_find(phys_read_fn read, u64* facs) {
    static u8 fixed[1024];
    int flen = firmware_fixed_table_find(read, fixed, sizeof fixed);
    if (flen < 0) return flen;
    if (u32(flen) < fixed_firmware_control + 4) return -enodev;
    u64 at = le32(fixed + fixed_firmware_control);
    if (u32(flen) >= fixed_extended_firmware_control + 8) {
        u64 x = le32(fixed + fixed_extended_firmware_control) |
                u64(le32(fixed + fixed_extended_firmware_control + 4)) << 32;
        if (x) at = x;
    }
    if (!at) return -enodev;
    // The vector is written through a 32-bit physical address and read by the firmware in
    // real mode: a block above 4 GB or off its alignment is taken as damaged.
    if (at >> 32 || (at & 63) || at + facs_size_min > (u64(1) << 32)) return -einval;
    u8 head[facs_size_min];
    if (read(head, at, sizeof head) < 0) return -einval;
    if (memcmp(head, "FACS", 4)) return -einval;
    u32 len = le32(head + 4);
    if (len < facs_size_min || len > facs_length_max) return -einval;
    *facs = at;
    return 0;
}

}  // namespace kern
