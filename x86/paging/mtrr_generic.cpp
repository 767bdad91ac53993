// The architectural range registers: variable base/mask pairs, fixed ranges below 1 MB and
// the default type, changed only between the change steps (caches off and flushed).
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/log/taint.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/memtype.h"
#include "x86/paging/mtrr.h"

namespace kern {

namespace {

constexpr u32 cr0_cd = 1u << 30;
constexpr u32 cr4_pge = 1u << 7;
constexpr int taint_firmware_workaround = 11;
constexpr u32 fixed_msrs[11] = {msr_mtrr_fix_64k, msr_mtrr_fix_16k_80000, msr_mtrr_fix_16k_a0000,
                                0x268, 0x269, 0x26a, 0x26b, 0x26c, 0x26d, 0x26e, 0x26f};

inline void cache_flush_invalidate() {
#if KERN_IMAGE
    asm volatile("wbinvd" ::: "memory");
#endif
}

u32 msr_base(u32 reg) { return msr_mtrr_phys_base0 + 2 * reg; }
u32 msr_mask(u32 reg) { return msr_mtrr_phys_base0 + 2 * reg + 1; }
u32 hi_width_mask() { return u32(mtrr_size_and_mask >> 20); }

// Some AMD firmware leaves the fixed ranges' read/write-to-DRAM bits writable: clear the switch
// so what is written is what the ranges mean.
void amd_fixed_dram_check() {
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
    if (c->vendor != cpu_vendor_amd || c->family <= 0xe) return;
    u64 v = msr_read(msr_amd_syscfg);
    if (!(v & (1ull << 19))) return;
    log_printf(KERN_INFO "mtrr: CPU%d: firmware left fixed-range DRAM modification on, clearing it\n",
               this_cpu_id());
    msr_write(msr_amd_syscfg, v & ~(1ull << 19));
}

}  // namespace

void mtrr_change_begin(u32* def_lo, u32* def_hi, u32* saved_cr4) {
    spinlock_acquire(&mtrr_set_lock);
    cr0_write(cr0_read() | cr0_cd);
    cache_flush_invalidate();
    *saved_cr4 = 0;
    if (cpu_has(&this_cpu(percpu_cpu_info), feature_bit(0, 13))) {
        *saved_cr4 = cr4_read();
        cr4_write(*saved_cr4 & ~cr4_pge);
    }
    cr3_write(cr3_read());
    u64 d = msr_read(msr_mtrr_def_type);
    *def_lo = u32(d);
    *def_hi = u32(d >> 32);
    msr_write(msr_mtrr_def_type, d & ~u64(0xcff));
    cache_flush_invalidate();
}

void mtrr_change_end(u32 def_lo, u32 def_hi, u32 saved_cr4) {
    cr3_write(cr3_read());
    msr_write(msr_mtrr_def_type, u64(def_hi) << 32 | def_lo);
    cr0_write(cr0_read() & ~cr0_cd);
    if (saved_cr4) cr4_write(saved_cr4);
    spinlock_release(&mtrr_set_lock);
}

void mtrr_generic_get(u32 reg, u32* base, u32* size, u8* type) {
    u64 mask = msr_read(msr_mask(reg));
    if (!(mask & 0x800)) {
        *base = *size = 0;
        *type = 0;
        return;
    }
    u64 b = msr_read(msr_base(reg));
    u64 pages = mask >> 12;
    u64 pmask = mtrr_size_or_mask | pages;
    if (pages) {
        // Ones from the highest set bit up: a mask the firmware left short of the width.
        u64 extended = pages | ~((1ull << (63 - __builtin_clzll(pages))) - 1);
        if (extended != pmask) {
            log_printf(KERN_WARNING "mtrr: firmware set an incorrect mask for register %u, fixing it\n", reg);
            taint_flag_add(taint_firmware_workaround);
            pmask = extended;
        }
    }
    *size = u32(0 - pmask);
    *base = u32(b >> 12);
    *type = u8(b & 0xff);
}

void mtrr_generic_set(u32 reg, u32 base, u32 size, u8 type) {
    u32 def_lo, def_hi, cr4;
    mtrr_change_begin(&def_lo, &def_hi, &cr4);
    mtrr_var_range& v = mtrr_shadow_state.var_ranges[reg];
    if (!size) {
        msr_write(msr_mask(reg), 0);
        memset(&v, 0, sizeof v);
    } else {
        u64 neg = 0 - u64(size);
        v.base_lo = base << 12 | type;
        v.base_hi = u32(u64(base) >> 20) & hi_width_mask();
        v.mask_lo = u32(neg << 12) | 0x800;
        v.mask_hi = u32(neg >> 20) & hi_width_mask();
        msr_write(msr_base(reg), u64(v.base_hi) << 32 | v.base_lo);
        msr_write(msr_mask(reg), u64(v.mask_hi) << 32 | v.mask_lo);
    }
    mtrr_change_end(def_lo, def_hi, cr4);
}

void mtrr_fixed_ranges_read(u8* bytes) {
    amd_fixed_dram_check();
    for (u32 i = 0; i < 11; i++) {
        u64 v = msr_read(fixed_msrs[i]);
        memcpy(bytes + 8 * i, &v, 8);
    }
}

void mtrr_generic_state_read() {
    mtrr_state_record& s = mtrr_shadow_state;
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u64 b = msr_read(msr_base(i)), m = msr_read(msr_mask(i));
        s.var_ranges[i] = {u32(b), u32(b >> 32), u32(m), u32(m >> 32)};
    }
    s.have_fixed = (msr_read(msr_mtrr_cap) >> 8) & 1;
    if (s.have_fixed) mtrr_fixed_ranges_read(s.fixed_ranges);
    u64 d = msr_read(msr_mtrr_def_type);
    s.def_type = u8(d & 0xff);
    s.enabled = u8((d >> 10) & 3);
    s.tom2 = 0;
    const cpu_descriptor* c = &boot_cpu_info;
    if (c->vendor == cpu_vendor_amd && c->family >= 0xf && (msr_read(msr_amd_syscfg) & (1ull << 21)))
        s.tom2 = msr_read(msr_amd_tom2) & 0xffffff800000ull;
    mtrr_shadow_state_set = 1;
}

void mtrr_generic_set_all() {
    u32 def_lo, def_hi, cr4;
    u32 changes = 0;
    const mtrr_state_record& s = mtrr_shadow_state;
    mtrr_change_begin(&def_lo, &def_hi, &cr4);
    u32 hw = hi_width_mask();
    for (u32 i = 0; i < mtrr_var_count; i++) {
        const mtrr_var_range& v = s.var_ranges[i];
        u64 b = msr_read(msr_base(i));
        if ((v.base_lo & 0xfffff0ff) != (u32(b) & 0xfffff0ff) || (v.base_hi & hw) != (u32(b >> 32) & hw)) {
            msr_write(msr_base(i), u64(v.base_hi) << 32 | v.base_lo);
            changes |= 2;
        }
        u64 m = msr_read(msr_mask(i));
        if ((v.mask_lo & 0xfffff800) != (u32(m) & 0xfffff800) || (v.mask_hi & hw) != (u32(m >> 32) & hw)) {
            msr_write(msr_mask(i), u64(v.mask_hi) << 32 | v.mask_lo);
            changes |= 2;
        }
    }
    if (s.have_fixed) {
        amd_fixed_dram_check();
        for (u32 i = 0; i < 11; i++) {
            u64 want;
            memcpy(&want, s.fixed_ranges + 8 * i, 8);
            if (msr_read(fixed_msrs[i]) != want) {
                msr_write(fixed_msrs[i], want);
                changes |= 1;
            }
        }
    }
    if ((def_lo & 0xff) != s.def_type || ((def_lo & 0xc00) >> 10) != s.enabled) {
        def_lo = (def_lo & ~0xcffu) | s.def_type | u32(s.enabled) << 10;
        changes |= 4;
    }
    pat_cpu_init();
    mtrr_change_end(def_lo, def_hi, cr4);
    for (u32 bit = 0; bit < 3; bit++)
        if (changes & (1u << bit)) __atomic_fetch_or(&mtrr_changes_mask, 1u << bit, __ATOMIC_SEQ_CST);
}

int mtrr_generic_free_register(u32, u32, int replace) {
    if (replace >= 0 && u32(replace) < mtrr_var_count) return replace;
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 b, s;
        u8 t;
        mtrr_generic_get(i, &b, &s, &t);
        if (!s) return int(i);
    }
    return -enospc;
}

int mtrr_generic_validate(u32 base, u32 size, u32 type) {
    const cpu_descriptor* c = &boot_cpu_info;
    if (c->vendor == cpu_vendor_intel && c->family == 6 && c->model == 1 && c->stepping <= 7) {
        if (base & 0x3ff) {
            log_printf(KERN_WARNING "mtrr: base %#llx not 4 MB aligned on this processor\n", u64(base) << 12);
            return -einval;
        }
        if (!(base + size < 0x70000 || base > 0x7003f) &&
            (type == mtrr_write_combining || type == mtrr_write_back)) {
            log_printf(KERN_WARNING "mtrr: writable range over 0x70000000-0x7003ffff refused on this processor\n");
            return -einval;
        }
    }
    if (!size) return 0;  // the caller refuses it with its own message
    // A power of two in size, aligned to it: base and end agree above the size's bit.
    u32 last = base + size - 1;
    u32 low = 1;
    while (low < size) low <<= 1;
    if (low != size || (base & (size - 1)) || (last & ~(size - 1)) != base) {
        log_printf(KERN_WARNING "mtrr: base %#llx and size %#llx are not a power of two aligned to its size\n",
                   u64(base) << 12, u64(size) << 12);
        return -einval;
    }
    return 0;
}

int mtrr_generic_have_wc() { return (msr_read(msr_mtrr_cap) >> 10) & 1; }

const mtrr_driver_ops mtrr_generic_ops = {
    .vendor = mtrr_vendor_generic,
    .use_intel_if = 1,
    .set = mtrr_generic_set,
    .set_all = mtrr_generic_set_all,
    .get = mtrr_generic_get,
    .get_free_region = mtrr_generic_free_register,
    .validate_add_page = mtrr_generic_validate,
    .have_wrcomb = mtrr_generic_have_wc,
};

}  // namespace kern
