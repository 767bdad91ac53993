#pragma once
// The AMD model's shared north-bridge state and what tests and the virtualisation layer use.
#include "x86/events/pmu.h"

namespace kern {

// Attribute flags: not while the host runs, not while a guest runs.
constexpr u64 pmc_skip_host = 1ull << 19, pmc_skip_guest = 1ull << 20;
// Event-select bits 40 and 41: count only in a guest, only in the host.
constexpr u64 amd_guest_only = 1ull << 40, amd_host_only = 1ull << 41;

// One per node, shared by its cores: which event holds each counter for north-bridge events.
struct amd_nb_state {
    s32 node_id;  // -1 unknown
    s32 references;
    pmc_event* owners[pmu_max_events];
    pmc_constraint constraints[pmu_max_events];  // i: counter i only
};

extern KERN_PERCPU(amd_nb_state*, amd_nb);
// Event-select bits every enable clears on this CPU (host-only while virtualisation is off).
extern KERN_PERCPU(u64, amd_virt_clear_mask);

// Virtualisation on or off on this CPU: the counters are reloaded with the new mask.
void amd_virtualisation(bool on);
// Family 0x15's counter set for an event-select value.
pmc_constraint* amd_f15_constraint_of(u64 config);
// Gives every online CPU its state (-12 when one cannot have it) and follows CPUs coming and
// going; the detach undoes it all.
int amd_model_cpus_attach();
void amd_model_cpus_detach();

}  // namespace kern
