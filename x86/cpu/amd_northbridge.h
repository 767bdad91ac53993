#pragma once
// The per-node northbridge functions of AMD processors: found once on the PCI bus, their
// optional features recorded, the GART's TLB flushed through them, and the configuration-space
// window the processor decodes.
#include "x86/cpu/cache_l3.h"

namespace kern {

struct pci_device_id;

extern const pci_device_id amd_nb_misc_ids[];
extern const pci_device_id amd_nb_link_ids[];
extern u32* amd_gart_flush_words;  // per node: the cache-control word a flush writes

// The next PCI device after `previous` (null: the first) that the table matches.
pci_device_record* amd_northbridge_next(pci_device_record* previous, const pci_device_id* ids);
// Finds and records the northbridges once: 0 (also when there are none), or -12.
int amd_northbridges_cache();
void amd_gart_tlb_flush();
// The L3 leaf of a CPU on a node with a record gets that record (null otherwise).
void amd_cache_leaves_link(int cpu);

struct range_record;
// The processor's configuration-space window (MSR 0xc0010058): the record filled as a memory
// range, or null when there is none.
range_record* amd_mmconfig_range(range_record* record);

}  // namespace kern
