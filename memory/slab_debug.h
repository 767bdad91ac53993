#pragma once
// Debugging of object caches: guard bytes, owner records, consistency checks and validation.
#include "memory/slab.h"

namespace kern {

struct owner_track_record {
    void* caller;
    void* stack[16];
    u32 cpu;
    u32 pid;
    u32 when;
};
static_assert(sizeof(owner_track_record) == 80);

constexpr u8 slab_red_inactive = 0xbb;
constexpr u8 slab_red_active = 0xcc;

// Boot options: flags added to new caches (only those whose names start with the prefix when
// one is set).
extern const char* slab_debug_name;
extern u32 slab_debug_boot_flags;
extern u32 slab_debug_reports;  // reports made (statistics and tests)
u32 slab_debug_flags_for(u32 flags, const char* name);

bool slab_valid_pointer(const slab_cache_record* s, page_record* page, const void* p);
bool slab_check(const slab_cache_record* s, page_record* page);
bool slab_object_check(const slab_cache_record* s, page_record* page, void* object, u8 value);
bool slab_free_list_check(const slab_cache_record* s, page_record* page, const void* search);
bool slab_validate(const slab_cache_record* s, page_record* page);
// Validates every slab of the cache: slabs seen.
int slab_cache_validate(slab_cache_record* s);

}  // namespace kern
