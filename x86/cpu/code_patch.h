#pragma once
// Runtime code patching: feature replacements (a sequence swapped for a better one when the
// CPU has a feature bit) and lock-prefix sites, which registered code ranges switch between
// 0xf0 (several CPUs online) and 0x3e (one CPU: a segment prefix that changes nothing).
#include "base/lib/list.h"
#include "base/types.h"
#include "sched/waits/mutex.h"

namespace kern {

struct module_record;

struct feature_patch_record {
    s32 site;         // from this field to the sequence to patch
    s32 replacement;  // from this field to the replacement bytes
    u16 feature;      // word * 32 + bit in the CPU's feature words
    u8 site_length;
    u8 replacement_length;
};
static_assert(sizeof(feature_patch_record) == 12);

struct patch_module_record {
    module_record* module;  // null for the kernel image
    const char* name;
    const s32* locks;
    const s32* locks_end;
    u8* text;
    u8* text_end;
    list_node link;
};

// The uniprocessor pseudo-feature: word 3, bit 9.
constexpr u32 feature_uniprocessor = 3 * 32 + 9;

// up_patching_blocked (x86/cpu/cpu_teardown.h) holds the form while CPUs go down as a batch.
extern u8 lock_patching_disabled, lock_patching_once, patch_debug_enabled, smp_code_mode;
// The best no-operation sequences for this CPU by length 0 to 8; at atomic_nop5_index the
// single-instruction five-byte no-op of function-entry sites.
extern const u8* const* best_nops_table_ptr;
constexpr int atomic_nop5_index = 9;
void atomic_nop5_select(u8 family);

void feature_patch_apply(uptr records_start, uptr records_end);
void* text_write_early(void* address, const void* bytes, size_t length);
void patch_module_register(module_record* module, const char* name, uptr locks_start, uptr locks_end,
                           uptr text_start, uptr text_end);
void patch_module_unregister(module_record* module);
void lock_sites_to_up(const s32* first, const s32* end, u8* text, u8* text_end);
void lock_sites_to_smp(const s32* first, const s32* end, u8* text, u8* text_end);
void smp_code_switch(int mp);
int text_range_has_lock_site(uptr start, uptr end);
// The kernel's own lock sites (the image's table), registered once every CPU start-up found
// is up.
void kernel_lock_sites_register();

// The mutex of every change of live kernel code.
extern sleeping_mutex text_patch_mutex;

}  // namespace kern
