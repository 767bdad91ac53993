// The firmware-table reset: the fixed description table may name a register (a port, or a
// configuration register of a bus-0 device) and a value whose write resets the machine. It is
// found once at start-up, so that the restart path reads no tables. The walk to the fixed
// table is shared with the sleep platform, which follows it on to the firmware control block.
//
//   root pointer (0xe0000-0xfffff, 16-byte steps) -> root table (32-bit) or extended root
//   table (64-bit entries) -> the entry signed "FACP" -> reset register at 116, value at 128
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "x86/cpu/machine_reset.h"
#if KERN_IMAGE
#include "base/image/phys_window.h"
#endif

namespace kern {

firmware_reset_register firmware_reset;

namespace {

constexpr u64 root_pointer_low = 0xe0000, root_pointer_high = 0x100000;
constexpr u32 header_size = 36;
constexpr u32 table_size_max = 0x10000;        // larger tables are taken as damaged
constexpr u32 fixed_reset_register = 116, fixed_reset_value = 128, fixed_flags = 112;
constexpr u32 fixed_reset_supported = 1u << 10;
constexpr u8 space_memory = 0, space_io = 1, space_pci = 2;

u8 sum(const u8* p, u32 n) {
    u8 s = 0;
    for (u32 i = 0; i < n; i++) s = u8(s + p[i]);
    return s;
}

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u64 le64(const u8* p) { return le32(p) | u64(le32(p + 4)) << 32; }

// The root table's address, 0 when there is no valid root pointer.
u64 root_table_find(phys_read_fn read, bool* extended) {
    for (u64 at = root_pointer_low; at < root_pointer_high; at += 16) {
        u8 rp[36];
        if (read(rp, at, 20) < 0) return 0;
        if (memcmp(rp, "RSD PTR ", 8) || sum(rp, 20)) continue;
        if (rp[15] >= 2 && read(rp, at, 36) == 0 && le32(rp + 20) >= 36 && !sum(rp, 36) && le64(rp + 24)) {
            *extended = true;
            return le64(rp + 24);
        }
        *extended = false;
        return le32(rp + 16);
    }
    return 0;
}

// Reads a whole table whose signature is `sig` into buf (up to cap bytes, its length checked
// against the header): its length, -19 for another signature, -22 when damaged.
int table_read(phys_read_fn read, u64 phys, const char* sig, u8* buf, u32 cap) {
    if (read(buf, phys, header_size) < 0) return -einval;
    if (memcmp(buf, sig, 4)) return -enodev;
    u32 len = le32(buf + 4);
    if (len < header_size || len > cap) return -einval;
    if (read(buf, phys, len) < 0 || sum(buf, len)) return -einval;
    return int(len);
}

}  // namespace

int firmware_fixed_table_find(phys_read_fn read, u8* fixed, u32 cap) {
    bool extended = false;
    u64 root = root_table_find(read, &extended);
    if (!root) return -enodev;
    static u8 root_buf[4096];
    int len = table_read(read, root, extended ? "XSDT" : "RSDT", root_buf, sizeof root_buf);
    if (len < 0) return len == -enodev ? -einval : len;
    u32 step = extended ? 8 : 4;
    for (u32 at = header_size; at + step <= u32(len); at += step) {
        u64 entry = extended ? le64(root_buf + at) : le32(root_buf + at);
        int flen = table_read(read, entry, "FACP", fixed, cap);
        if (flen != -enodev) return flen;
    }
    return -enodev;
}

int firmware_reset_find(phys_read_fn read, firmware_reset_register* out) {
    static u8 fixed[1024];
    int flen = firmware_fixed_table_find(read, fixed, sizeof fixed);
    if (flen < 0) return flen;
    // Older tables end before the reset register or do not claim one.
    if (u32(flen) <= fixed_reset_value || !(le32(fixed + fixed_flags) & fixed_reset_supported)) return -enodev;
    const u8* reg = fixed + fixed_reset_register;
    u64 address = le64(reg + 4);
    u8 space = reg[0];
    if (!address || reg[1] != 8 || reg[2] != 0) return -enodev;  // a byte register only
    if (space == space_io && address > 0xffff) return -einval;
    if (space == space_pci && (address >> 48 || (address >> 32) > 31 || (address >> 16 & 0xffff) > 7 ||
                               (address & 0xffff) > 0xff))
        return -einval;
    // A memory register would need a mapping made at restart time: left to the others.
    if (space != space_io && space != space_pci) return space == space_memory ? -enodev : -einval;
    *out = {space, fixed[fixed_reset_value], address, 1};
    return 0;
}

void firmware_reset_run() {
    if (!firmware_reset.valid) return;
    u64 a = firmware_reset.address;
    if (firmware_reset.space == space_io)
        port_out8(u16(a), firmware_reset.value);
    else
        pci_config_write8(0, pci_devfn(u32(a >> 32), u32(a >> 16 & 0xffff)), u32(a & 0xff), firmware_reset.value);
}

#if KERN_IMAGE
namespace {
int firmware_reset_setup() {
    firmware_reset_find(phys_copy_from, &firmware_reset);
    return 0;
}
KERN_INIT_CALL(firmware_reset_setup);
}  // namespace
#endif

}  // namespace kern
