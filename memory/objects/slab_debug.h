#pragma once
// Debugging of object caches: guard bytes, owner records, consistency checks and validation.
#include "memory/objects/slab.h"

namespace kern {

struct owner_track_record {
    void* caller;
    void* stack[16];
    u32 cpu;
    u32 pid;
    u32 when;
};
static_assert(sizeof(owner_track_record) == 80);

// One line of a call-site listing: the allocated objects one caller holds.
struct callsite_entry {
    u32 count;
    void* caller;
    u64 sum_age;
    u32 min_age, max_age;
    u32 min_pid, max_pid;
    u32 cpus;   // one bit per CPU
    u32 nodes;  // one bit per node
};
static_assert(sizeof(callsite_entry) == 40);

constexpr u8 slab_red_inactive = 0xbb;
constexpr u8 slab_red_active = 0xcc;

// Boot options: flags added to new caches (only those whose names start with the prefix when
// one is set).
extern const char* slab_debug_name;
extern u32 slab_debug_boot_flags;
extern u32 slab_debug_reports;  // reports made (statistics and tests)
u32 slab_debug_flags_for(u32 flags, const char* name);
// The boot option "slab_debug=letters[,prefix]" (c checks, r red zones, p poison, o owner
// records, t trace; prefix 1..31 characters): sets the two above before the first cache is
// made. A malformed value is logged and changes nothing.
void slab_debug_options_parse(const char* line, size_t max);

bool slab_valid_pointer(const slab_cache_record* s, page_record* page, const void* p);
bool slab_check(const slab_cache_record* s, page_record* page);
bool slab_object_check(const slab_cache_record* s, page_record* page, void* object, u8 value);
bool slab_free_list_check(const slab_cache_record* s, page_record* page, const void* search);
bool slab_validate(const slab_cache_record* s, page_record* page);
// Sets bit i of map for object i of the slab when it is on the slab's free list.
void slab_free_map_build(const slab_cache_record* s, page_record* page, u32* map);
// Whether a block may be used: false for null and the zero-size marker, and (reported) for an
// object on its slab's free list.
bool slab_object_check_live(const void* object);
// The allocation (which 0) or free (1) call sites of the cache's allocated objects as text
// (4096 bytes); -38 without owner records. Without show_addresses callers print as zeros.
int slab_callsite_list(slab_cache_record* s, char* buf, int which, bool show_addresses);
// Validates every slab of the cache: slabs seen.
int slab_cache_validate(slab_cache_record* s);

}  // namespace kern
