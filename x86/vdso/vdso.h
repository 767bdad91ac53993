#pragma once
// Fast system-call entry and the virtual shared object: the SYSENTER registers of each CPU, and
// the page of code mapped into every new program (the entry routine, the point SYSEXIT returns
// to and the two signal returns the signal frames name).
#include "base/types.h"

namespace kern {

struct address_space_record;
struct region_record;
struct page_record;
struct exec_request;

// Offsets in the shared object the kernel relies on.
constexpr u32 vdso_signal_return_offset = 0x400;
constexpr u32 vdso_signal_return_realtime_offset = 0x40c;
constexpr u32 vdso_entry_offset = 0x414;  // published as auxiliary entry 32
constexpr u32 vdso_sysenter_return_offset = 0x424;

// 0 not mapped; 2 at the fixed address fixmap_top - 0x1000 in every program; else placed like
// any other mapping.
extern u32 vdso_mode;
constexpr u32 vdso_mode_off = 0, vdso_mode_placed = 1, vdso_mode_compat = 2;
constexpr u32 vdso_fixmap_slot = 1;
constexpr uptr vdso_compat_base = 0xfffff000u - 0x1000u;

// The page holding the image (null-terminated, as the fixed-page mapping wants it).
extern page_record* vdso_page_list[2];
extern u32 vdso_compat_state;
extern const region_record gate_area_record;

// The image copied into the page at start-up (the build's shared object).
extern const u8* vdso_image;
extern u32 vdso_image_size;

// Prepares the page from the image; without SYSENTER the entry becomes int 0x80; ret.
int vdso_page_prepare();

void sysenter_enable_cpu();
int vdso_map_for_exec(exec_request* program, int uses_interpreter);
const char* vdso_region_name(const region_record* r);
const region_record* gate_area_region(const address_space_record* space);
int gate_area_contains(const address_space_record* space, uptr address);
int gate_area_contains_no_mm(uptr address);

}  // namespace kern
