// Memory type ranges: reference-counted variable ranges kept equal on every CPU, the type
// lookup over the boot CPU's saved state, and the start-up and suspend hooks.
#include "x86/paging/mtrr.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "base/percpu.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/core/run_queue.h"
#include "sched/work/cpu_stop.h"
#include "sched/work/cross_call.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

// Keeps the memory type range registers the same across CPUs and answers which type a physical
// range has. mtrr_boot_init selects the driver that register reads and writes go through, so it
// has to run first; without a driver, adds and deletes fail with an error. An add or delete
// compares the request with the registers under mtrr_change_mutex, writes through
// mtrr_set_all_cpus and uses mtrr_usage_count to tell when a register may be cleared. Lookups read
// mtrr_shadow_state and not the registers.
const mtrr_driver_ops* mtrr_active_ops = nullptr;
const mtrr_driver_ops* mtrr_driver_table[mtrr_vendor_max + 1] = {};
u32 mtrr_var_count = 0;
u32 mtrr_usage_count[mtrr_var_max] = {};
u64 mtrr_size_or_mask = 0, mtrr_size_and_mask = 0;
sleeping_mutex mtrr_change_mutex = SLEEPING_MUTEX_INIT(mtrr_change_mutex);
spinlock mtrr_set_lock = SPINLOCK_INIT("mtrr_set_lock");
mtrr_state_record mtrr_shadow_state = {};
u8 mtrr_shadow_state_set = 0;
u32 mtrr_changes_mask = 0;
u8 mtrr_cpus_delayed = 0;

namespace {

const char* const type_names[mtrr_type_count] = {"uncachable", "write-combining", "?", "?",
                                                 "write-through", "write-protect", "write-back"};

// The online CPUs held and the change mutex taken, for one add or delete.
class change_guard {
public:
    // The CPU set is held first and released last, so it stays fixed for as long as the mutex is
    // held. The destructor undoes both on each return path of an add or delete.
    change_guard() { cpus_hold_online(); mutex_acquire(&mtrr_change_mutex); }
    ~change_guard() { mutex_release(&mtrr_change_mutex); cpus_release_online(); }
    change_guard(const change_guard&) = delete;
    change_guard& operator=(const change_guard&) = delete;
};

struct set_request {
    int reg;
    u32 base, size;
    u8 type;
};

// Every CPU at once, interrupts off: one register, or (register -1) the whole saved state on
// CPUs that deferred their set-up or are still coming up.
int set_rendezvous(void* p) {
    auto* r = static_cast<set_request*>(p);
    if (r->reg >= 0) mtrr_active_ops->set(u32(r->reg), r->base, r->size, r->type);
    else if ((mtrr_cpus_delayed || !cpu_is_online(this_cpu_id())) && mtrr_active_ops->set_all)
        mtrr_active_ops->set_all();
    return 0;
}

// A host bridge that loses data behind write-combining.
bool host_bridge_refuses_wc() {
    for (pci_device_record* d = pci_device_iterate(pci_any_id, pci_any_id, nullptr); d;
         d = pci_device_iterate(pci_any_id, pci_any_id, d)) {
        // The shift drops the programming interface byte: class 0x060000 becomes 0x0600, a host
        // bridge. Other devices are passed over.
        if ((d->class_code >> 8) != 0x0600) continue;
        if (d->vendor == 0x1166 && d->device == 0x0009 && d->revision < 6) {
            log_printf(KERN_INFO "mtrr: this host bridge revision cannot do write-combining\n");
            return true;
        }
        if (d->vendor == 0x8086 && d->device == 0x84a4) {
            log_printf(KERN_INFO "mtrr: this host bridge cannot do write-combining\n");
            return true;
        }
        return false;  // only the first host bridge counts
    }
    return false;
}

bool have_wrcomb() {
    if (host_bridge_refuses_wc()) return false;
    return mtrr_active_ops->have_wrcomb && mtrr_active_ops->have_wrcomb();
}

// Tells which different types may overlap in two registers: uncacheable with anything, and
// write-through with write-back in either order. For these mtrr_type_merge yields uncacheable and
// write-through.
bool types_compatible(u32 a, u32 b) {
    return a == mtrr_uncacheable || b == mtrr_uncacheable || (a == mtrr_write_through && b == mtrr_write_back) ||
           (a == mtrr_write_back && b == mtrr_write_through);
}

}  // namespace

const char* mtrr_type_name(u32 type) { return type < mtrr_type_count ? type_names[type] : "?"; }

void mtrr_driver_ops_register(const mtrr_driver_ops* ops) {
    if (ops && ops->vendor >= 1 && ops->vendor <= mtrr_vendor_max) mtrr_driver_table[ops->vendor] = ops;
}

// Returns 1 so that callers can chain it behind && in their alignment test and still reach the
// error return.
int mtrr_misaligned_report(u64 base, u64 size) {
    log_printf(KERN_WARNING "mtrr: size and base must be multiples of 4 KB (base %#llx, size %#llx)\n", base, size);
    return 1;
}

void mtrr_set_all_cpus(int reg, u32 base, u32 size, u8 type) {
    // The request lives on this stack, so it must stay valid until the last CPU has run
    // set_rendezvous.
    set_request r = {reg, base, size, type};
    call_cpu_mask all = cpu_online_word & 0xf;
    halt_all_cpus_and_run(set_rendezvous, &r, &all);
}

// Takes base and size in 4 KB pages and returns the register that covers the range, or a negative
// error. count decides whether a user is added to a register that already exists; a fresh register
// starts at 1 either way.
int mtrr_range_add_pages(u32 base, u32 size, u32 type, bool count) {
    if (!mtrr_active_ops) return -enxio;
    if (int err = mtrr_active_ops->validate_add_page(base, size, type)) return err;
    // 2 and 3 are no types: a register written with one faults.
    if (type >= mtrr_type_count || type == 2 || type == 3) {
        log_printf(KERN_WARNING "mtrr: type %u is not a memory type\n", type);
        return -einval;
    }
    if (type == mtrr_write_combining && !have_wrcomb()) {
        log_printf(KERN_WARNING "mtrr: write-combining is not supported here\n");
        return -enosys;
    }
    if (!size) {
        log_printf(KERN_WARNING "mtrr: zero-sized range\n");
        return -einval;
    }
    // With 36 physical address bits a page number has 24, so base 0x1000000 (64 GB) is refused.
    if ((base | size) & mtrr_size_or_mask) {
        log_printf(KERN_WARNING "mtrr: base or size beyond the physical address width\n");
        return -einval;
    }
    change_guard g;
    int replace = -1;
    // Summed in 64 bits, because base 0xffffffff with size 1 would wrap to 0 in 32 and hide every
    // overlap.
    u64 end = u64(base) + size;
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 rbase, rsize;
        u8 rtype;
        mtrr_active_ops->get(i, &rbase, &rsize, &rtype);
        if (!rsize) continue;
        u64 rend = u64(rbase) + rsize;
        if (rend <= base || end <= rbase) continue;
        // Equal ranges set both flags and so reach the sharing case at the bottom of the loop.
        // With neither flag set the ranges cross partly, which is refused whatever the types.
        bool encloses = base <= rbase && rend <= end;
        bool enclosed = rbase <= base && end <= rend;
        if (!encloses && !enclosed) {
            log_printf(KERN_WARNING "mtrr: %#llx-%#llx overlaps existing %#llx-%#llx\n", u64(base) << 12,
                       (end << 12) - 1, u64(rbase) << 12, (rend << 12) - 1);
            return -einval;
        }
        if (encloses && !enclosed) {
            if (rtype == type) {
                // The first smaller register of the same type may be replaced by the new range.
                // Adding 0xd0000000-0xdfffffff over one for 0xd0000000-0xd7ffffff makes replace
                // its index; if a second one covers 0xd8000000-0xdfffffff, replace turns to -2 and
                // both stay beside the new register.
                replace = replace == -1 ? int(i) : -2;
                continue;
            }
            if (types_compatible(type, rtype)) continue;
            log_printf(KERN_WARNING "mtrr: new range %#llx-%#llx overlaps register %u of another type\n",
                       u64(base) << 12, (end << 12) - 1, i);
            return -einval;
        }
        // The existing register encloses the new range.
        if (rtype != type) {
            if (types_compatible(type, rtype)) continue;
            log_printf(KERN_WARNING "mtrr: type mismatch for %#llx,%#llx old: %s new: %s\n", u64(base) << 12,
                       u64(size) << 12, mtrr_type_name(rtype), mtrr_type_name(type));
            return -einval;
        }
        // The range is covered already, so no register is written. A caller whose range is smaller
        // than the register must delete by the returned number, since a search by base and size
        // wants an exact match.
        if (count) mtrr_usage_count[i]++;
        return int(i);
    }
    int reg = mtrr_active_ops->get_free_region(base, size, replace);
    if (reg < 0) {
        log_printf(KERN_INFO "mtrr: no more registers free\n");
        return reg;
    }
    mtrr_set_all_cpus(reg, base, size, u8(type));
    if (replace < 0) {
        mtrr_usage_count[reg] = 1;
    } else {
        // The wider range inherits the users of the one it replaces, so their deletes still
        // balance.
        mtrr_usage_count[reg] = mtrr_usage_count[replace] + (count ? 1 : 0);
        if (reg != replace) {
            // Cleared only after the wider register is in force, so the old range keeps its type
            // throughout.
            mtrr_set_all_cpus(replace, 0, 0, 0);
            mtrr_usage_count[replace] = 0;
        }
    }
    return reg;
}

int mtrr_range_add(u64 base, u64 size, u32 type, bool count) {
    if (((base | size) & 0xfff) && mtrr_misaligned_report(base, size)) return -einval;
    // Wider than page numbers can hold is past every physical width.
    if ((base >> 12) >> 32 || (size >> 12) >> 32) return -einval;
    return mtrr_range_add_pages(u32(base >> 12), u32(size >> 12), type, count);
}

// Register -1 asks for a search by exact base and size; with a register number, base and size are
// not compared. Each call removes one user, and the register itself is cleared only when the last
// one goes.
int mtrr_range_delete_pages(int reg, u32 base, u32 size) {
    if (!mtrr_active_ops) return -enxio;
    change_guard g;
    if (reg == -1) {
        for (u32 i = 0; i < mtrr_var_count; i++) {
            u32 rbase, rsize;
            u8 rtype;
            mtrr_active_ops->get(i, &rbase, &rsize, &rtype);
            if (rsize && rbase == base && rsize == size) {
                reg = int(i);
                break;
            }
        }
        if (reg == -1) {
            log_printf(KERN_DEBUG "mtrr: no range %#llx,%#llx to delete\n", u64(base) << 12, u64(size) << 12);
            return -einval;
        }
    }
    // Any other negative number (a text line or a request can carry one) names no register.
    if (reg < 0 || u32(reg) >= mtrr_var_count) {
        log_printf(KERN_WARNING "mtrr: register %d out of range\n", reg);
        return -einval;
    }
    u32 rbase, rsize;
    u8 rtype;
    mtrr_active_ops->get(u32(reg), &rbase, &rsize, &rtype);
    if (!rsize) {
        log_printf(KERN_WARNING "mtrr: register %d is not in use\n", reg);
        return -einval;
    }
    if (mtrr_usage_count[reg] < 1) {
        log_printf(KERN_WARNING "mtrr: register %d has count zero\n", reg);
        return -einval;
    }
    if (--mtrr_usage_count[reg] == 0) mtrr_set_all_cpus(reg, 0, 0, 0);
    return reg;
}

int mtrr_range_delete(int reg, u64 base, u64 size) {
    if (((base | size) & 0xfff) && mtrr_misaligned_report(base, size)) return -einval;
    if ((base >> 12) >> 32 || (size >> 12) >> 32) return -einval;
    return mtrr_range_delete_pages(reg, u32(base >> 12), u32(size >> 12));
}

// ---- Type lookup -------------------------------------------------------------------------

u8 mtrr_type_merge(u8 a, u8 b, bool* conflict) {
    *conflict = false;
    // A conflict tells callers to stop, as the answer is then uncacheable whatever follows.
    // Write-back with write-through gives write-through and no conflict; write-back with
    // write-combining gives uncacheable and a conflict.
    if (a == b) return a;
    if (a == mtrr_uncacheable || b == mtrr_uncacheable) {
        *conflict = true;
        return mtrr_uncacheable;
    }
    if ((a == mtrr_write_back && b == mtrr_write_through) || (a == mtrr_write_through && b == mtrr_write_back))
        return mtrr_write_through;
    *conflict = true;
    return mtrr_uncacheable;
}

namespace {

// One lookup of [start, end]. *boundary and *repeat say where the range crossed a register's
// edge; the caller looks up again from there.
u8 lookup_once(u64 start, u64 end, u64* boundary, bool* repeat) {
    const mtrr_state_record& s = mtrr_shadow_state;
    *repeat = false;
    if (!(s.enabled & 2)) return mtrr_type_none;
    // From here end is the last byte, so a range that stops right at a register's edge does not
    // cross it: 0xcff00000-0xd0000000 ends at 0xcfffffff.
    end -= 1;
    if (s.have_fixed && (s.enabled & 1) && start < 0x100000) {
        u32 idx;
        // The table holds 8 ranges of 64 KB, then 16 of 16 KB, then 64 of 4 KB. Address 0xa0000
        // gives 8 + (0x20000 >> 14) = 16, and 0xc8000 gives 24 + (0x8000 >> 12) = 32.
        if (start < 0x80000) idx = u32(start >> 16);
        else if (start < 0xc0000) idx = 8 + u32((start - 0x80000) >> 14);
        else idx = 24 + u32((start - 0xc0000) >> 12);
        return s.fixed_ranges[idx];
    }
    u8 prev = 0xff;
    bool any = false;
    for (u32 i = 0; i < mtrr_var_count && i < mtrr_var_max; i++) {
        const mtrr_var_range& v = s.var_ranges[i];
        if (!(v.mask_lo & 0x800)) continue;
        u64 base = (u64(v.base_hi) << 32 | v.base_lo) & ~0xfffull;
        u64 mask = (u64(v.mask_hi) << 32 | v.mask_lo) & ~0xfffull;
        u8 type = u8(v.base_lo & 0xff);
        // An address belongs to the register when it equals the base in the bits set in the mask.
        bool start_in = (start & mask) == (base & mask);
        bool end_in = (end & mask) == (base & mask);
        if (start_in != end_in) {
            // The range's size is the lowest set bit of the mask (a holed mask still has one).
            u64 rsize = mask ? (mask & -mask) : (1ull << 32);
            // For a register at 0xd0000000 of size 0x10000000, a range starting at 0xcff00000 and
            // ending inside it is cut at 0xd0000000; one starting inside and ending beyond is cut
            // at 0xe0000000.
            u64 b = start_in ? (base & mask) + rsize : (base & mask);
            if (b <= start) {
                log_printf(KERN_WARNING "mtrr: lookup boundary %#llx at or below %#llx\n", b, start);
                // Puts the boundary past start, so that the caller's repeat always moves forward.
                b = start + 4096;
            }
            *boundary = b;
            // The remaining registers are judged on the part before the boundary only, and may cut
            // it shorter still.
            end = b - 1;
            *repeat = true;
        }
        if (!start_in) continue;
        if (!any) {
            prev = type;
            any = true;
            continue;
        }
        bool conflict;
        prev = mtrr_type_merge(prev, type, &conflict);
        if (conflict) return mtrr_uncacheable;
    }
    // From 4 GB up to tom2 memory is write-back whatever the registers or the default say, unless
    // a conflict has returned already.
    if (s.tom2 && start >= (1ull << 32) && end < s.tom2) return mtrr_write_back;
    return any ? prev : s.def_type;
}

}  // namespace

// Here end is exclusive. The range is looked up piece by piece and the types merged, so a
// write-back piece next to an uncacheable one makes the whole uncacheable. Before the state has
// been saved the answer is mtrr_type_none.
u8 mtrr_type_of_range(u64 start, u64 end) {
    if (!mtrr_shadow_state_set) return mtrr_type_none;
    u64 boundary = 0;
    bool repeat;
    u8 type = lookup_once(start, end, &boundary, &repeat);
    // Only variable ranges cross; each repeat starts beyond the last, so this ends.
    while (repeat && boundary < end) {
        start = boundary;
        u8 next = lookup_once(start, end, &boundary, &repeat);
        bool conflict;
        type = mtrr_type_merge(type, next, &conflict);
        if (conflict) return type;
    }
    return type;
}

// ---- Start-up, CPU bring-up, suspend --------------------------------------------------------

namespace {

// One register as mtrr_save_all read it; size 0 marks a register that was not in use.
struct saved_range {
    u32 base, size;
    u8 type;
};
saved_range mtrr_saved[mtrr_var_max];

bool architectural() { return mtrr_active_ops && mtrr_active_ops->use_intel_if; }

}  // namespace

// Tries the architectural feature first, so a CPU that also reports a vendor feature still gets
// the generic driver. Only that driver fills mtrr_shadow_state here.
void mtrr_boot_init() {
    mtrr_driver_ops_register(&mtrr_generic_ops);
    mtrr_driver_ops_register(&mtrr_amd_ops);
    mtrr_driver_ops_register(&mtrr_cyrix_ops);
    mtrr_driver_ops_register(&mtrr_centaur_ops);
    const cpu_descriptor* c = &boot_cpu_info;
    u32 bits = 32;
    mtrr_active_ops = nullptr;
    if (cpu_has(c, feature_bit(0, 12))) {
        mtrr_active_ops = mtrr_driver_table[mtrr_vendor_generic];
        mtrr_var_count = u32(msr_read(msr_mtrr_cap) & 0xff);
        // The count indexes mtrr_usage_count and mtrr_saved, so it must not exceed their length.
        if (mtrr_var_count > mtrr_var_max) mtrr_var_count = mtrr_var_max;
        bits = c->physical_address_bits >= 32 && c->physical_address_bits <= 52 ? c->physical_address_bits : 36;
    } else if (cpu_has(c, feature_bit(3, 1))) {
        mtrr_active_ops = mtrr_driver_table[mtrr_vendor_amd];
        mtrr_var_count = 2;
    } else if (cpu_has(c, feature_bit(3, 2))) {
        mtrr_active_ops = mtrr_driver_table[mtrr_vendor_cyrix];
        mtrr_var_count = 8;
    } else if (cpu_has(c, feature_bit(3, 3))) {
        mtrr_active_ops = mtrr_driver_table[mtrr_vendor_centaur];
        mtrr_var_count = 8;
    }
    // Page-number masks: the bits above the width, and those within it.
    mtrr_size_or_mask = ~((1ull << (bits - 12)) - 1);
    mtrr_size_and_mask = ((1ull << (bits - 12)) - 1) & ~0xfffffull;
    if (!mtrr_active_ops) return;
    if (architectural()) {
        mtrr_generic_state_read();
        if (!(mtrr_shadow_state.enabled & 2)) {
            log_printf(KERN_INFO "mtrr: registers present but off\n");
        }
    }
    for (u32 i = 0; i < mtrr_var_count; i++) {
        u32 b, s;
        u8 t;
        mtrr_active_ops->get(i, &b, &s, &t);
        mtrr_usage_count[i] = s ? 1 : 0;  // the firmware's ranges count as one user each
    }
    log_printf(KERN_INFO "mtrr: %u variable ranges, default type %s\n", mtrr_var_count,
               mtrr_type_name(mtrr_shadow_state.def_type));
}

void mtrr_cpu_start_init() {
    // While set-up is deferred a starting CPU does nothing here, and mtrr_delayed_cpus_init later
    // covers the CPUs in one rendezvous.
    if (!architectural() || mtrr_cpus_delayed) return;
    // The starting CPU is not online yet, and a stop-the-machine begun from it would run
    // the change only on the others: it applies the saved state itself, interrupts off.
    u32 f = irq_save();
    mtrr_active_ops->set_all();
    irq_restore(f);
}

void mtrr_delay_cpu_init() {
    if (architectural()) mtrr_cpus_delayed = 1;
}

void mtrr_delayed_cpus_init() {
    if (!mtrr_cpus_delayed) return;
    // The flag is cleared only afterwards, because set_rendezvous reads it on each CPU: cleared
    // first, CPUs already online would skip set_all.
    mtrr_set_all_cpus(-1, 0, 0, 0);
    mtrr_cpus_delayed = 0;
}

void mtrr_boot_cpu_restore() {
    if (!architectural()) return;
    u32 f = irq_save();
    mtrr_active_ops->set_all();
    irq_restore(f);
}

namespace {
void fixed_read_call(void*) { mtrr_fixed_ranges_read(mtrr_shadow_state.fixed_ranges); }
}  // namespace

void mtrr_boot_state_save() {
    if (!cpu_has(&boot_cpu_info, feature_bit(0, 12)) || !mtrr_shadow_state.have_fixed) return;
    // The saved state describes the boot CPU, so the registers must be read on CPU 0; any other
    // CPU sends the read there.
    if (this_cpu_id() == 0) fixed_read_call(nullptr);
    else cross_call_one_cpu(0, fixed_read_call, nullptr, true);
}

void mtrr_save_all() {
    if (!mtrr_active_ops) return;
    for (u32 i = 0; i < mtrr_var_count; i++)
        mtrr_active_ops->get(i, &mtrr_saved[i].base, &mtrr_saved[i].size, &mtrr_saved[i].type);
}

void mtrr_restore_all() {
    if (!mtrr_active_ops) return;
    // Registers that were empty at the save are not written. Each of the others takes a rendezvous
    // of its own.
    for (u32 i = 0; i < mtrr_var_count; i++)
        if (mtrr_saved[i].size) mtrr_set_all_cpus(int(i), mtrr_saved[i].base, mtrr_saved[i].size, mtrr_saved[i].type);
}

}  // namespace kern
