// AMD L3 index disable and subcache partitioning. A slot is written once per existing
// subcache with the disable bit, the caches of a CPU on the node are written back so that no
// line of the index stays dirty, and the value is written again with the apply bit.
#include "x86/cpu/cache_l3.h"

#include "base/lib/format.h"
#include "base/lib/parse.h"
#include "base/log.h"
#include "core/identity/capability.h"
#include "sched/work/cross_call.h"
#include "x86/cpu/cache_info.h"

namespace kern {

u64 amd_northbridge_flags;
amd_northbridge_record* amd_node_bridges;
u16 amd_northbridge_count;
u8 amd_compute_unit_id[max_cpus];

namespace {

constexpr u32 slot_register = 0x1bc;
constexpr u32 slot_index_mask = 0xfff, slot_disable = 0x40000000, slot_apply = 0x80000000;
constexpr u32 ban_register = 0x1b8, ban_bits = 0x180000;
constexpr u32 partition_register = 0x1d4;

// The values at reset, taken by the first change: 0 partition value means not yet read.
u32 saved_partition, saved_ban;

const amd_northbridge_record* nb_of(const cache_leaf_record* leaf) {
    return static_cast<const amd_northbridge_record*>(leaf->northbridge);
}

void caches_flush_on(int cpu) {
#if KERN_IMAGE
    cross_call_one_cpu(cpu, [](void*) { asm volatile("wbinvd" ::: "memory"); }, nullptr, true);
#else
    (void)cpu;
#endif
}

// The first CPU sharing the cache: the one whose caches a slot change writes back.
int first_sharing_cpu(const cache_leaf_record* leaf) {
    for (int c = 0; c < max_cpus; c++)
        if (leaf->shared_cpus & (1u << c)) return c;
    return 0;
}

}  // namespace

u32 amd_l3_subcaches_get(int cpu) {
    const amd_northbridge_record* nb = amd_node_bridges;
    if (!(amd_northbridge_flags & amd_nb_l3_partitioning) || !nb) return 0;
    return (nb->link_read(nb, partition_register) >> (4 * amd_compute_unit_id[cpu])) & 0xf;
}

int amd_l3_subcaches_set(int cpu, u32 mask) {
    const amd_northbridge_record* nb = amd_node_bridges;
    if (!(amd_northbridge_flags & amd_nb_l3_partitioning) || !nb || mask > 0xf) return -einval;
    u32 unit = amd_compute_unit_id[cpu];
    if (!saved_partition) {
        saved_partition = nb->link_read(nb, partition_register);
        saved_ban = nb->misc_read(nb, ban_register) & ban_bits;
    }
    if (mask != 0xf) nb->misc_write(nb, ban_register, nb->misc_read(nb, ban_register) & ~ban_bits);
    nb->link_write(nb, partition_register, (mask << (4 * unit)) | ((0xf ^ (1u << unit)) << 26));
    if (nb->link_read(nb, partition_register) == saved_partition)
        nb->misc_write(nb, ban_register, nb->misc_read(nb, ban_register) | saved_ban);
    return 0;
}

int l3_disable_slot_get(const amd_northbridge_record* nb, u32 slot) {
    u32 v = nb->misc_read(nb, slot_register + 4 * slot);
    return v & (slot_disable | slot_apply) ? int(v & slot_index_mask) : -1;
}

int l3_disable_slot_set(const amd_northbridge_record* nb, int cpu, u32 slot, u32 index) {
    if (l3_disable_slot_get(nb, slot) >= 0) return -eexist;
    // Beyond the 12-bit field an index would spill into the subcache bits.
    if (index > nb->l3_indices || index > slot_index_mask) return -einval;
    if (l3_disable_slot_get(nb, slot ^ 1) == int(index)) return -eexist;
    for (u32 sub = 0; sub < 4; sub++) {
        if (!nb->subcaches[sub]) continue;
        u32 value = index | slot_disable | (sub << 20);
        nb->misc_write(nb, slot_register + 4 * slot, value);
        caches_flush_on(cpu);
        nb->misc_write(nb, slot_register + 4 * slot, value | slot_apply);
    }
    return 0;
}

long l3_disable_slot_show(const cache_leaf_record* leaf, char* page, u32 slot) {
    const amd_northbridge_record* nb = nb_of(leaf);
    if (!nb || !(amd_northbridge_flags & amd_nb_l3_index_disable)) return -einval;
    int index = l3_disable_slot_get(nb, slot);
    return index >= 0 ? snprintf(page, 4096, "%d\n", index) : snprintf(page, 4096, "FREE\n");
}

long l3_disable_slot_store(const cache_leaf_record* leaf, const char* buffer, size_t count, u32 slot) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    const amd_northbridge_record* nb = nb_of(leaf);
    if (!nb || !(amd_northbridge_flags & amd_nb_l3_index_disable)) return -einval;
    unsigned long index = 0;
    if (parse_long(buffer, 10, &index) || index > 0xffffffffu) return -einval;
    int err = l3_disable_slot_set(nb, first_sharing_cpu(leaf), slot, u32(index));
    if (err == -eexist) log_printf(KERN_WARNING "L3 slot %u in use or index already disabled\n", slot);
    return err ? err : long(count);
}

long l3_subcaches_show(const cache_leaf_record* leaf, char* page, int cpu) {
    if (!nb_of(leaf) || !(amd_northbridge_flags & amd_nb_l3_partitioning)) return -einval;
    return snprintf(page, 4096, "%x\n", amd_l3_subcaches_get(cpu));
}

long l3_subcaches_store(const cache_leaf_record* leaf, const char* buffer, size_t count, int cpu) {
    if (!capability_check(capability_sys_admin)) return -eperm;
    if (!nb_of(leaf) || !(amd_northbridge_flags & amd_nb_l3_partitioning)) return -einval;
    unsigned long mask = 0;
    if (parse_long(buffer, 16, &mask) || mask > 0xffffffffu) return -einval;
    if (amd_l3_subcaches_set(cpu, u32(mask))) return -einval;
    return long(count);
}

}  // namespace kern
