#pragma once
// The L3 files of AMD processors: two index-disable slots, each taking one cache index out of
// use in every subcache, and the mask of subcaches a compute unit may fill. Both work through
// the northbridge of the CPU's node, whose configuration registers the record reaches.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct cache_leaf_record;

struct pci_device_record;

// One node's northbridge: its miscellaneous and link PCI functions, their configuration
// registers through accessors (tests put fakes there), the highest valid L3 index and which
// of the four subcaches exist.
struct amd_northbridge_record {
    pci_device_record* misc;
    pci_device_record* link;
    u32 (*misc_read)(const amd_northbridge_record* nb, u32 reg);
    void (*misc_write)(const amd_northbridge_record* nb, u32 reg, u32 value);
    u32 (*link_read)(const amd_northbridge_record* nb, u32 reg);
    void (*link_write)(const amd_northbridge_record* nb, u32 reg, u32 value);
    u32 l3_indices;  // the highest index a slot may disable
    u8 subcaches[4];
    void* hw;  // the accessors' own
};

// Features of the node's northbridges.
constexpr u64 amd_nb_gart = 0x1, amd_nb_l3_index_disable = 0x2, amd_nb_l3_partitioning = 0x4;
extern u64 amd_northbridge_flags;
extern amd_northbridge_record* amd_node_bridges;  // amd_northbridge_count records, by node, or null
extern u16 amd_northbridge_count;
extern u8 amd_compute_unit_id[max_cpus];

// The running CPU's 4-bit subcache mask; 0 without partitioning.
u32 amd_l3_subcaches_get(int cpu);
// 0, or -22 without partitioning or for a mask above 0xf.
int amd_l3_subcaches_set(int cpu, u32 mask);

// The index the slot disables, or -1 when it is free.
int l3_disable_slot_get(const amd_northbridge_record* nb, u32 slot);
// 0, -17 for a slot in use or an index the other slot disables, -22 for an index past the cache.
int l3_disable_slot_set(const amd_northbridge_record* nb, int cpu, u32 slot, u32 index);
long l3_disable_slot_show(const cache_leaf_record* leaf, char* page, u32 slot);
long l3_disable_slot_store(const cache_leaf_record* leaf, const char* buffer, size_t count, u32 slot);
long l3_subcaches_show(const cache_leaf_record* leaf, char* page, int cpu);
long l3_subcaches_store(const cache_leaf_record* leaf, const char* buffer, size_t count, int cpu);

}  // namespace kern
