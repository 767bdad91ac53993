#pragma once
// The object allocator: named caches of equal-sized objects carved from slabs of 2^order
// pages, with a lock-free per-CPU fast path, and the sized caches behind sized_alloc.
#include "base/spinlock.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

// Per CPU and cache, allocated 8-aligned: {free_head, tid} is changed by one 8-byte
// compare-exchange.
struct cpu_slab_record {
    void* free_head;
    u32 tid;
    page_record* page;     // current slab (frozen)
    page_record* partial;  // this CPU's partial slabs
    s32 node;              // 0 while a slab is current
};
static_assert(sizeof(cpu_slab_record) == 20);

struct slab_list_record {
    spinlock list_lock;
    u32 nr_partial;
    list_node partial;
    s32 nr_slabs;       // atomic
    s32 total_objects;  // atomic
    list_node full;
};
static_assert(sizeof(slab_list_record) == 44);

using slab_ctor = void (*)(void*);

struct slab_cache_record {
    cpu_slab_record* cpu_slab;  // per-CPU pointer
    u32 flags;
    u32 min_partial;
    u32 size;
    u32 object_size;
    u32 offset;
    u32 cpu_partial;
    u32 layout;      // order << 16 | objects
    u32 max_layout;
    u32 min_layout;
    u32 alloc_flags;
    s32 refcount;
    slab_ctor ctor;
    u32 inuse;
    u32 align;
    u32 reserved;
    const char* name;
    list_node list;
    void* kernel_object;
    slab_list_record* node;
};

// Cache flags.
constexpr u32 slab_consistency_checks = 0x100;
constexpr u32 slab_red_zone = 0x400;
constexpr u32 slab_poison = 0x800;
constexpr u32 slab_hwcache_align = 0x2000;
constexpr u32 slab_cache_dma = 0x4000;
constexpr u32 slab_store_user = 0x10000;
constexpr u32 slab_reclaim_account = 0x20000;
constexpr u32 slab_panic = 0x40000;
constexpr u32 slab_destroy_by_rcu = 0x80000;
constexpr u32 slab_trace = 0x200000;
constexpr u32 slab_no_leak_trace = 0x800000;
constexpr u32 slab_name_owned = 0x20000000;      // internal: the name is a copy, freed with the cache
constexpr u32 slab_cmpxchg_double = 0x40000000;
constexpr u32 slab_poison_internal = 0x80000000;
constexpr u32 slab_debug_flags = 0x210d00;
constexpr u32 slab_never_merge = 0xa90c00;

inline u32 layout_order(u32 l) { return l >> 16; }
inline u32 layout_objects(u32 l) { return l & 0xffff; }

enum slab_state_value : int { slab_down = 0, slab_partial_up = 1, slab_up = 2, slab_full_up = 3 };
extern int slab_state;

// Size classes: class 1 is 96 bytes, class 2 192, class k (3..13) 2^k.
constexpr int size_class_count = 14;
constexpr size_t sized_alloc_max = 8192;
extern slab_cache_record* sized_caches[size_class_count];
extern slab_cache_record* sized_caches_dma[size_class_count];

// 8-byte steps of 1..192 bytes to their class; above, class k serves 2^(k-1) + 1 .. 2^k.
constexpr u8 small_size_class_table[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
                                           7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};
// The same rule for every 8-byte step up to 8192 (the class bounds above 192 are powers of
// two, so a step never straddles one): the class of a request is one table load.
struct size_class_steps {
    u8 step[sized_alloc_max / 8];
};
constexpr size_class_steps make_size_class_steps() {
    size_class_steps t{};
    for (u32 i = 0; i < sized_alloc_max / 8; i++) {
        u32 last = (i + 1) * 8;  // largest request of step i
        t.step[i] = i < 24 ? small_size_class_table[i] : u8(bit_length(last - 1));
    }
    return t;
}
inline constexpr size_class_steps size_class_step_table = make_size_class_steps();

// 0 for size 0 or above 8192.
inline int size_class_index(size_t n) {
    if (n - 1 >= sized_alloc_max) return 0;  // n == 0 wraps
    return size_class_step_table.step[(n - 1) >> 3];
}
// The cache of a request of `size` bytes (size 0 gives the marker, a missing cache null).
inline slab_cache_record* size_class_cache_lookup(size_t size, allocation_flags flags) {
    if (kern_unlikely(size == 0)) return reinterpret_cast<slab_cache_record*>(zero_size_marker);
    int k = size_class_index(size);
    return kern_unlikely(flags & alloc_dma) ? sized_caches_dma[k] : sized_caches[k];
}

void slab_bootstrap();  // start-up: the node cache, the cache of caches and the sized caches

slab_cache_record* slab_cache_create(const char* name, size_t size, size_t align, u32 flags, slab_ctor ctor);

// A second name a cache was handed out under by a merge, kept until the cache goes (the
// directory of cache entries, once there is one, turns them into links).
struct slab_alias_record {
    slab_alias_record* next;
    slab_cache_record* cache;
    char* name;  // a copy
};
extern slab_alias_record* slab_alias_list;  // newest first, under the cache-list lock
int slab_cache_alias_add(slab_cache_record* s, const char* name);  // 0 or -12
bool slab_cache_unmergeable(const slab_cache_record* s);

// The caches' directories under kernel/slab of the kernel-object tree: published once that
// tree exists (the state becomes full), then kept as caches come and go.
struct kernel_object;
int slab_files_publish(kernel_object* kernel_dir);
int slab_entries_publish();
int slab_cache_entry_add(slab_cache_record* s);
void slab_cache_entry_remove(slab_cache_record* s, slab_alias_record* aliases);
void slab_cache_alias_link(slab_cache_record* s, const char* name);
void slab_cache_destroy(slab_cache_record* s);
int slab_cache_shrink(slab_cache_record* s);
int slab_cache_sizes_compute(slab_cache_record* s, int forced_order);

void* slab_cache_alloc_plain(slab_cache_record* s, allocation_flags flags);
void* slab_cache_alloc_sized(slab_cache_record* s, allocation_flags flags, size_t size);
void cache_object_free(slab_cache_record* s, void* object);
void* large_alloc_pages(size_t size, allocation_flags flags, unsigned order);
void* sized_alloc_with_caller(size_t size, allocation_flags flags, void* caller);
size_t allocation_usable_size(const void* block);
u32 slab_cache_object_size(const slab_cache_record* s);
u32 slab_free_count(const page_record* page);
u32 slab_inuse_count(const page_record* page);
u32 slab_total_count(const page_record* page);
void slab_cache_flush_cpu(slab_cache_record* s);
void slab_cache_flush_all(slab_cache_record* s);
bool slab_cpu_has_slabs(slab_cache_record* s, int cpu);
// A dead CPU's slab and partial slabs go back to the cache's lists.
void slab_cache_flush_dead_cpu(slab_cache_record* s, int cpu);
void slab_cpu_dead(int cpu);
// Resets a CPU's records in every cache (its per-CPU area was just made from the template).
void slab_cpu_prepare(int cpu);

// Fast-path transaction-id retries since start-up.
extern u32 slab_fast_path_retries;
#if KERN_HOST
// Test hook, host build only: called by the fast paths between reading this CPU's
// {free head, tid} and exchanging it, where an interrupt could change the pair.
extern void (*slab_fast_path_hook)(slab_cache_record* s, bool alloc);
// Test hook, host build only: a sized allocation fails when it returns true for the size.
extern bool (*sized_alloc_fail_hook)(size_t size);
#endif


}  // namespace kern
