#pragma once
// Commit accounting (how much private writable memory may be promised), fixed-page regions
// and the taking of every reverse-mapping lock of an address space.
#include "base/lib/batched_counter.h"
#include "base/types.h"
#include "memory/space/address_space.h"

namespace kern {

// Locking memory beyond the limit (the capability tests of core/identity/capability.h).
constexpr int capability_ipc_lock = 14;

constexpr u32 overcommit_heuristic = 0;
constexpr u32 overcommit_always = 1;
constexpr u32 overcommit_never = 2;

extern u32 overcommit_mode;
extern u32 overcommit_ratio_percent;
extern batched_counter committed_pages_counter;
extern u32 commit_reserve_pages_total;
extern u32 ram_pages_total;

int address_space_may_grow(address_space_record* space, u32 pages);
int commit_charge_check(address_space_record* space, u32 pages, bool privileged);
// The security layer's commit hook: privileged is the administrator capability.
int commit_charge_hook(address_space_record* space, u32 pages);
void commit_uncharge(u32 pages);

extern const region_operation_table fixed_pages_region_ops;
int fixed_pages_mapping_install(address_space_record* space, uptr address, u32 length, u32 flags,
                                page_record** pages);

int address_space_lock_all(address_space_record* space);
void address_space_unlock_all(address_space_record* space);

// Security hooks of the mapping calls.
int sechook_mmap_check(open_file* file, u32 requested_prot, u32 prot, u32 flags, uptr address, int address_only);
int sechook_mprotect_check(region_record* r, u32 requested_prot, u32 prot);

}  // namespace kern
