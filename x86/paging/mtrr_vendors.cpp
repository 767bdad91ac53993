// The three older range-register kinds: AMD K6 write-combining registers (two in one MSR),
// Cyrix address-range registers (configuration registers behind ports 0x22/0x23) and Centaur
// memory configuration registers (write-combining only).
#include "base/hw.h"
#include "base/log.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/mtrr.h"

namespace kern {

namespace {

// Three sets of callbacks translate a range, given as base and size in 4 KB pages plus a type,
// into the register formats of three processor families and back. The tables at the end hand them
// out through one common interface. A size of 0 stands for an unused register throughout: the get
// side reports it, the free-region search looks for it and the set side writes it to switch a
// range off. The K6 pair is read back from its MSR alone, while the Cyrix and Centaur sides also
// keep a copy in memory, which their set_all writes out again.
inline void cache_flush_invalidate() {
#if KERN_IMAGE
    asm volatile("wbinvd" ::: "memory");
#endif
}

// The register to replace when the caller found one, else the first without a size.
int free_by_get(void (*get)(u32, u32*, u32*, u8*), int replace) {
    // A register number in range wins without a look at its contents; a negative one starts the
    // search.
    if (replace >= 0 && u32(replace) < mtrr_var_count) return replace;
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 b, s;
        u8 t;
        get(i, &b, &s, &t);
        if (!s) return int(i);
    }
    return -enospc;
}

bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

// ---- AMD K6 -------------------------------------------------------------------------------

// Register 0 is the low word of the MSR, register 1 the high word.
u32 amd_word(u32 reg) { return u32(msr_read(msr_k6_uwccr) >> (reg ? 32 : 0)); }

// The size field is stored inverted. A range of 64 pages is written as ((0 - 64) >> 3) & 0x1fffc =
// 0x1fff8; here ~w leaves 4, and 4 * 8 + 32 gives 64 again. With both low bits clear the register
// is unused and base and size read as 0.
void amd_get(u32 reg, u32* base, u32* size, u8* type) {
    u32 w = amd_word(reg);
    *base = (w & 0xfffe0000) >> 12;
    *type = (w & 2) ? mtrr_write_combining : mtrr_uncacheable;
    *size = (w & 3) ? ((~w) & 0x1fffc) * 8 + 32 : 0;
    if (!(w & 3)) *base = 0;
}

void amd_set(u32 reg, u32 base, u32 size, u8 type) {
    // Both registers share this MSR, so the other one's word is read first and written back
    // unchanged.
    u64 v = msr_read(msr_k6_uwccr);
    u32 words[2] = {u32(v), u32(v >> 32)};
    // Type plus one yields the low bits: uncacheable becomes 1 and write-combining 2, the two
    // values amd_get tells apart.
    words[reg & 1] = size ? (((0 - size) >> 3) & 0x1fffc) | (base << 12) | (u32(type) + 1) : 0;
    cache_flush_invalidate();
    msr_write(msr_k6_uwccr, u64(words[1]) << 32 | words[0]);
}

int amd_free(u32, u32, int replace) { return free_by_get(amd_get, replace); }

int amd_validate(u32 base, u32 size, u32 type) {
    // Sizes count pages, so 32 is 128 KB. With size 64, base 128 passes, while base 96 is refused
    // because 96 & 63 is 32.
    if ((type != mtrr_uncacheable && type != mtrr_write_combining) || size < 32 || !power_of_two(size) ||
        (base & (size - 1))) {
        log_printf(KERN_WARNING "mtrr: this processor takes uncacheable or write-combining ranges of at least "
                   "128 KB, a power of two and aligned to it\n");
        return -einval;
    }
    return 0;
}

int always_wc() { return 1; }

// ---- Cyrix --------------------------------------------------------------------------------

constexpr u8 ccr3 = 0xc3, arr_base = 0xc4, rcr_base = 0xdc;
constexpr u32 cr0_cd = 1u << 30;
constexpr u32 cr4_pge = 1u << 7;

u8 cyrix_read(u8 index) {
    port_out8(0x22, index);
    return port_in8(0x23);
}
void cyrix_write(u8 index, u8 value) {
    port_out8(0x22, index);
    port_out8(0x23, value);
}

// Region control values for types 0..4 (2 and 3 are refused before they get here), chosen
// so that each reads back as the type written.
constexpr u8 rcr_low_regs[5] = {0x01, 0x09, 0x01, 0x01, 0x18};
constexpr u8 rcr_reg7[5] = {0x00, 0x08, 0x00, 0x00, 0x19};

struct cyrix_saved {
    u32 base, size;
    u8 type;
};
// What cyrix_set last asked of each register. An entry never set has size 0, so cyrix_set_all
// writes that register as unused.
cyrix_saved cyrix_state[8];

struct cyrix_change {
    u32 cr4;
    u8 ccr3;
};

// Opens the window for register changes: global pages off, caches disabled and flushed, then the
// upper nibble of CCR3 switched. A saved cr4 of 0 tells cyrix_end that there is nothing to
// restore.
void cyrix_begin(cyrix_change* c) {
    c->cr4 = 0;
    if (cpu_has(&boot_cpu_info, feature_bit(0, 13))) {
        c->cr4 = cr4_read();
        cr4_write(c->cr4 & ~cr4_pge);
    }
    cache_flush_invalidate();
    cr0_write(cr0_read() | cr0_cd);
    cache_flush_invalidate();
    c->ccr3 = cyrix_read(ccr3);
    cyrix_write(ccr3, u8((c->ccr3 & 0x0f) | 0x10));
}

// Must follow every cyrix_begin, since the processor runs with caching disabled until then.
void cyrix_end(const cyrix_change* c) {
    cache_flush_invalidate();
    cyrix_write(ccr3, c->ccr3);
    cr0_write(cr0_read() & ~cr0_cd);
    if (c->cr4) cr4_write(c->cr4);
}

void cyrix_get(u32 reg, u32* base, u32* size, u8* type) {
    u8 a = u8(arr_base + 3 * reg);
    u32 b0 = cyrix_read(a), b1 = cyrix_read(u8(a + 1)), b2 = cyrix_read(u8(a + 2));
    u8 rcr = cyrix_read(u8(rcr_base + reg));
    // The low nibble of the third byte is the size code, its high nibble address bits 15 to 12.
    // Code 3 means 1 << 2 = 4 pages in registers 0 to 6 but 0x40 << 2 = 256 pages in register 7,
    // which counts in 256 KB units.
    u32 shift = b2 & 0x0f;
    *base = (b0 << 24 | b1 << 16 | b2 << 8) >> 12;
    *size = shift ? (reg < 7 ? 1u : 0x40u) << (shift - 1) : 0;
    if (reg < 7) {
        *type = rcr == 1 ? mtrr_uncacheable : rcr == 9 ? mtrr_write_combining : rcr == 8 ? mtrr_write_back
                                                                                       : mtrr_write_through;
    } else {
        *type = rcr == 0 ? mtrr_uncacheable : rcr == 8 ? mtrr_write_combining : rcr == 9 ? mtrr_write_back
                                                                                       : mtrr_write_through;
    }
}

void cyrix_write_arr(u32 reg, u32 base, u32 size, u8 type) {
    // The code is the bit length of the unit count: 256 pages give 9 in registers 0 to 6, and 256
    // >> 6 = 4 units give 3 in register 7. Size 0 leaves code 0, an unused register.
    u32 units = (reg < 7 ? size : size >> 6) & 0x7fff;
    u8 code = 0;
    while (units) {
        code++;
        units >>= 1;
    }
    u8 rcr;
    // Write-back lies past the five table entries. Codes 8 and 9 swap meaning between register 7
    // and the others, as cyrix_get expects.
    if (type > mtrr_write_through) rcr = reg < 7 ? 8 : 9;
    else rcr = reg < 7 ? rcr_low_regs[type] : rcr_reg7[type];
    u32 address = base << 12;
    u8 a = u8(arr_base + 3 * reg);
    cyrix_change c;
    cyrix_begin(&c);
    cyrix_write(a, u8(address >> 24));
    cyrix_write(u8(a + 1), u8(address >> 16));
    cyrix_write(u8(a + 2), u8(((address >> 8) & 0xf0) | code));
    cyrix_write(u8(rcr_base + reg), rcr);
    cyrix_end(&c);
}

void cyrix_set(u32 reg, u32 base, u32 size, u8 type) {
    if (reg >= 8) return;
    cyrix_state[reg] = {base, size, type};
    cyrix_write_arr(reg, base, size, type);
}

void cyrix_set_all() {
    for (u32 i = 0; i < 8; i++) cyrix_write_arr(i, cyrix_state[i].base, cyrix_state[i].size, cyrix_state[i].type);
}

int cyrix_free(u32, u32 size, int replace) {
    if (replace >= 0 && replace <= 6) return replace;
    if (replace == 7 && size >= 0x40) return replace;
    u32 b, s;
    u8 t;
    // Ranges above 0x2000 pages (32 MB) go to register 7 alone.
    if (size > 0x2000) {
        cyrix_get(7, &b, &s, &t);
        return s ? -enospc : 7;
    }
    for (u32 i = 0; i < 7; i++) {
        cyrix_get(i, &b, &s, &t);
        if (!s) return int(i);
    }
    cyrix_get(7, &b, &s, &t);
    // Smaller ranges take register 7 last, and only from its unit of 0x40 pages upwards.
    if (!s && size >= 0x40) return 7;
    return -enospc;
}

int cyrix_validate(u32, u32, u32) { return 0; }

// ---- Centaur ------------------------------------------------------------------------------

struct centaur_mcr {
    u32 low, high;
};
// The copy that centaur_get decodes; the MSRs themselves are not read, so each change has to go
// through centaur_set.
centaur_mcr centaur_table[8];

void centaur_get(u32 reg, u32* base, u32* size, u8* type) {
    const centaur_mcr& m = centaur_table[reg & 7];
    *base = m.high >> 12;
    *size = m.low ? (0 - (m.low >> 12)) & 0xfffff : 0;
    // The driver writes only write-combining ranges: all five low bits set is that type.
    *type = mtrr_write_combining;
}

void centaur_set(u32 reg, u32 base, u32 size, u8) {
    // The size is kept negated above bit 12: 256 pages give a low word of 0xfff0001f, and
    // centaur_get turns 0xfff00 back into 0x100.
    centaur_mcr m = size ? centaur_mcr{((0 - size) << 12) | 0x1f, base << 12} : centaur_mcr{0, 0};
    centaur_table[reg & 7] = m;
    msr_write(msr_centaur_mcr0 + (reg & 7), u64(m.high) << 32 | m.low);
}

void centaur_set_all() {
    for (u32 i = 0; i < 8; i++) msr_write(msr_centaur_mcr0 + i, u64(centaur_table[i].high) << 32 | centaur_table[i].low);
}

int centaur_free(u32, u32, int replace) { return free_by_get(centaur_get, replace); }

int centaur_validate(u32, u32, u32 type) {
    if (type != mtrr_write_combining) {
        log_printf(KERN_WARNING "mtrr: only write-combining ranges on this processor\n");
        return -einval;
    }
    return 0;
}

}  // namespace

// No copy of the K6 MSR is kept, so there is no set_all that could replay one.
const mtrr_driver_ops mtrr_amd_ops = {
    .vendor = mtrr_vendor_amd, .use_intel_if = 0, .set = amd_set, .set_all = nullptr, .get = amd_get,
    .get_free_region = amd_free, .validate_add_page = amd_validate, .have_wrcomb = always_wc,
};

const mtrr_driver_ops mtrr_cyrix_ops = {
    .vendor = mtrr_vendor_cyrix, .use_intel_if = 0, .set = cyrix_set, .set_all = cyrix_set_all,
    .get = cyrix_get, .get_free_region = cyrix_free, .validate_add_page = cyrix_validate,
    .have_wrcomb = always_wc,
};

const mtrr_driver_ops mtrr_centaur_ops = {
    .vendor = mtrr_vendor_centaur, .use_intel_if = 0, .set = centaur_set, .set_all = centaur_set_all,
    .get = centaur_get, .get_free_region = centaur_free, .validate_add_page = centaur_validate,
    .have_wrcomb = always_wc,
};

}  // namespace kern
