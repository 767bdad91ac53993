// AMD northbridges: the miscellaneous-control and link functions of each node, the features
// their family offers, and the GART flush that must reach every node.
#include "x86/cpu/amd_northbridge.h"

#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/pci/pci.h"
#include "base/spinlock.h"
#include "core/kernel/range_tree.h"
#include "base/lib/node_source.h"
#include "x86/cpu/cache_info.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {

// Function 3 (miscellaneous control) and function 4 (link control) of the node's device, by
// processor family.
const pci_device_id amd_nb_misc_ids[] = {
    {0x1022, 0x1103, 0, 0}, {0x1022, 0x1203, 0, 0}, {0x1022, 0x1303, 0, 0}, {0x1022, 0x1603, 0, 0}, {},
};
// Devices 0x1103 and 0x1303 from the list above have no counterpart here; on a machine with only
// those, every node's link stays null.
const pci_device_id amd_nb_link_ids[] = {
    {0x1022, 0x1204, 0, 0}, {0x1022, 0x1604, 0, 0}, {},
};
// One word per node: its GART cache control register as read when the nodes were cached. A flush
// writes this word back with the flush bit added instead of reading the register again.
u32* amd_gart_flush_words;

namespace {

spinlock amd_gart_flush_lock = SPINLOCK_INIT("amd_gart_flush");
constexpr u32 gart_cache_control = 0x9c, gart_flush = 0x1;
constexpr u32 l3_parameters = 0x1c4;  // bits per subcache: set when that part is absent
constexpr u32 mmconfig_msr = 0xc0010058;

// A null device reads as all ones, so callers need no check of their own, but a loop waiting for a
// bit to clear would never end on one.
u32 config_read(const pci_device_record* d, u32 reg) { return d ? pci_config_read32(d->bus, d->devfn, reg) : ~0u; }
void config_write(const pci_device_record* d, u32 reg, u32 v) {
    if (d) pci_config_write32(d->bus, d->devfn, reg, v);
}

u32 misc_read(const amd_northbridge_record* nb, u32 reg) { return config_read(nb->misc, reg); }
void misc_write(const amd_northbridge_record* nb, u32 reg, u32 v) { config_write(nb->misc, reg, v); }
u32 link_read(const amd_northbridge_record* nb, u32 reg) { return config_read(nb->link, reg); }
void link_write(const amd_northbridge_record* nb, u32 reg, u32 v) { config_write(nb->link, reg, v); }

u64 family_flags(const cpu_descriptor& c) {
    u64 f = 0;
    if (c.family == 0x0f || c.family == 0x10 || c.family == 0x15) f |= amd_nb_gart;
    // Within models 8 and 9, stepping 0 is refused: model 8 stepping 0 fails, while model 8
    // stepping 1 and model 10 stepping 0 pass.
    if (c.family == 0x10 && c.model >= 8 && !((c.model == 8 || c.model == 9) && c.stepping == 0))
        f |= amd_nb_gart | amd_nb_l3_index_disable;
    if (c.family == 0x15) f |= amd_nb_gart | amd_nb_l3_index_disable | amd_nb_l3_partitioning;
    return f;
}

// Subcaches 0 and 1 hold up to 1024 indices each, 2 and 3 up to 2048 (two halves); the
// largest present one bounds the indices a slot may name.
void l3_geometry_fill(amd_northbridge_record* nb) {
    u32 v = nb->misc_read(nb, l3_parameters);
    // The bits mark absence, hence the negations. A value of 0 gives units 1, 1, 2, 2 and a top
    // index of 2047; 0x2200 takes one half from each of the last two, giving 1, 1, 1, 1 and 1023.
    u32 units[4] = {u32(!(v & 0x1)), u32(!(v & 0x10)), u32(!(v & 0x100)) + u32(!(v & 0x200)),
                    u32(!(v & 0x1000)) + u32(!(v & 0x2000))};
    u32 most = 0;
    for (int i = 0; i < 4; i++) {
        nb->subcaches[i] = u8(units[i]);
        if (units[i] > most) most = units[i];
    }
    nb->l3_indices = most ? (most << 10) - 1 : 0;
}

}  // namespace

pci_device_record* amd_northbridge_next(pci_device_record* previous, const pci_device_id* ids) {
    return pci_device_next_matching(ids, previous);
}

int amd_northbridges_cache() {
    // Once nodes are recorded, further calls change nothing, so pointers already handed to the
    // cache leaves stay valid.
    if (amd_northbridge_count) return 0;
    u16 count = 0;
    for (pci_device_record* d = amd_northbridge_next(nullptr, amd_nb_misc_ids); d; d = amd_northbridge_next(d, amd_nb_misc_ids))
        count++;
    if (!count) return 0;
    auto* nbs = static_cast<amd_northbridge_record*>(lib_node_alloc(count * sizeof(amd_northbridge_record), alloc_kernel | alloc_zero));
    auto* words = static_cast<u32*>(lib_node_alloc(count * sizeof(u32), alloc_kernel | alloc_zero));
    // Nothing global has been set yet, so a failure leaves the state as it was and a later call
    // can try again.
    if (!nbs || !words) {
        if (nbs) lib_node_free(nbs);
        if (words) lib_node_free(words);
        return -enomem;
    }
    memset(nbs, 0, count * sizeof(amd_northbridge_record));
    memset(words, 0, count * sizeof(u32));
    pci_device_record* misc = nullptr;
    pci_device_record* link = nullptr;
    for (u16 i = 0; i < count; i++) {
        amd_northbridge_record* nb = &nbs[i];
        misc = amd_northbridge_next(misc, amd_nb_misc_ids);
        link = amd_northbridge_next(link, amd_nb_link_ids);
        nb->misc = misc;
        nb->link = link;
        nb->misc_read = misc_read;
        nb->misc_write = misc_write;
        nb->link_read = link_read;
        nb->link_write = link_write;
        // Goes through the accessor, so misc and misc_read must be set first.
        words[i] = nb->misc_read(nb, gart_cache_control);
    }
    u64 flags = boot_cpu_info.vendor == cpu_vendor_amd ? family_flags(boot_cpu_info) : 0;
    // Partitioning goes through the link function: a node without one cannot do it.
    for (u16 i = 0; i < count; i++)
        if (!nbs[i].link) flags &= ~amd_nb_l3_partitioning;
    if (flags & amd_nb_l3_index_disable)
        for (u16 i = 0; i < count; i++) l3_geometry_fill(&nbs[i]);
    amd_gart_flush_words = words;
    amd_northbridge_flags = flags;
    amd_node_bridges = nbs;
    // Stored after the arrays and flags: the acquire load in amd_cache_leaves_link that sees a
    // nonzero count also sees the bridges. The linking below must follow, or it would store null.
    __atomic_store_n(&amd_northbridge_count, count, __ATOMIC_RELEASE);
    for (int cpu = 0; cpu < max_cpus; cpu++) amd_cache_leaves_link(cpu);
    return 0;
}

// One node on the machines this runs on: every CPU belongs to node 0.
void amd_cache_leaves_link(int cpu) {
    if (cpu < 0 || cpu >= max_cpus) return;
    amd_northbridge_record* nb = __atomic_load_n(&amd_northbridge_count, __ATOMIC_ACQUIRE) ? &amd_node_bridges[0] : nullptr;
    for (u32 i = 0; i < cache_leaf_count[cpu]; i++) {
        cache_leaf_record* l = &cache_leaves[cpu][i];
        // Bits 5 to 7 of ax hold the cache level, and only level 3 leaves get the bridge.
        if (((l->ax >> 5) & 7) == 3) l->northbridge = nb;
    }
}

void amd_gart_tlb_flush() {
    if (!(amd_northbridge_flags & amd_nb_gart)) return;
    u32 flushed = 0;
    // Held through both passes, so one caller's writes cannot mix with another's wait.
    spinlock_irqsave_guard g(amd_gart_flush_lock);
    for (u16 i = 0; i < amd_northbridge_count; i++) {
        amd_northbridge_record* nb = &amd_node_bridges[i];
        if (!nb->misc) continue;
        nb->misc_write(nb, gart_cache_control, amd_gart_flush_words[i] | gart_flush);
        flushed++;
    }
    // The flush is started on every node before any is waited for, so the nodes work at the same
    // time. The hardware clears the bit when done.
    for (u16 i = 0; i < amd_northbridge_count; i++) {
        amd_northbridge_record* nb = &amd_node_bridges[i];
        if (!nb->misc) continue;
        while (nb->misc_read(nb, gart_cache_control) & gart_flush) cpu_relax();
    }
    if (!flushed) log_printf(KERN_INFO "GART flush: no northbridge to flush\n");
}

// Returns the filled record, or null with the record untouched when the family is too old or the
// enable bit is clear.
range_record* amd_mmconfig_range(range_record* record) {
    if (boot_cpu_info.vendor != cpu_vendor_amd || boot_cpu_info.family <= 0x0f) return nullptr;
    u64 v = msr_read(mmconfig_msr);
    if (!(v & 1)) return nullptr;
    u32 lo = u32(v), hi = u32(v >> 32);
    u64 base = u64(hi & 0xffff) << 32 | (lo & 0xfff00000u);
    // The field is the base-2 logarithm of the bus count, and each bus takes 1 MiB. With 8 and a
    // base of 0xe0000000, 256 buses span 256 MiB and the inclusive end is 0xefffffff.
    u32 buses = (lo >> 2) & 0xf;
    record->start = base;
    record->end = base + (u64(1) << (buses + 20)) - 1;
    record->flags = range_flag_memory;
    return record;
}

namespace {
int amd_northbridges_at_start() { return amd_northbridges_cache(); }
}  // namespace
KERN_INIT_CALL(amd_northbridges_at_start);

}  // namespace kern
