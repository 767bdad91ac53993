#pragma once
// Fixed mappings at the top of the kernel's space and the per-CPU temporary mappings through
// which pages without a permanent kernel address (high memory) are reached briefly.
//
//   fixmap_top - n * 4096     fixed slot n (0 .. 0x19b), slots grow downwards
//   slots 0x46 .. 0x95        temporary window: 20 per CPU, CPU c depth d = 0x46 + 20c + d
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct page_record;

constexpr uptr fixmap_top = 0xfffff000u;
constexpr u32 fixmap_last_slot = 0x19b;
constexpr u32 temp_map_first_slot = 0x46;
constexpr u32 temp_map_per_cpu = 20;
constexpr u32 temp_map_last_slot = 0x95;
constexpr uptr fixmap_slot_address(u32 slot) { return fixmap_top - uptr(slot) * 4096; }

extern KERN_PERCPU(u32, temp_map_depth);
extern u64 temp_map_default_prot;
extern u32 fixmap_set_count;

void fixmap_slot_set(u32 slot, u64 phys, u64 prot);
void fixmap_slot_write(u32 slot, u64 entry);
u64 fixmap_slot_read(u32 slot);
void kernel_pte_write(uptr address, u64 entry);
// A 2 MB entry of the kernel gigabyte: the address must be 2 MB aligned and the frame a
// multiple of 512, else nothing changes (a log line says why).
void kernel_pmd_set_frame(uptr address, u64 frame, u64 flags);
u64 kernel_pmd_read(uptr address);
// The middle table of the kernel gigabyte (shared by every address space).
u64* kernel_middle_table();
// Whether the address is one of the linear window's (low memory mapped at 0xc0000000).
bool linear_addr_valid(uptr address);

// Pages: a low page's own address, else a slot of this CPU (preemption held off until the
// release; releases in reverse order of the maps).
void* temp_map_atomic_prot(page_record* page, u64 prot);
void* temp_map_atomic(page_record* page);
void* temp_map_frame_prot(u64 frame, u64 prot);
void* temp_map_frame(u64 frame);
void temp_map_atomic_release(void* address);
page_record* temp_map_to_page(const void* address);
// Mappings that may be kept across sleeps (high pages through the persistent window).
void* temp_map_page(page_record* page);
void temp_unmap_page(page_record* page);

bool page_is_high(const page_record* page);

}  // namespace kern
