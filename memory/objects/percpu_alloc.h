#pragma once
// The dynamic per-CPU allocator: areas of up to 32 KB, one copy per CPU at the same offset from
// each CPU's per-CPU base. The first chunk is the image's per-CPU section (the static variables,
// a reserved region and a dynamic region); further chunks are congruent kernel virtual ranges
// whose pages are populated as areas first need them, and wholly free ones go back by a work item.
//
//   area map: signed run lengths from offset 0, positive free, negative allocated
//             [-static][+free ....][-a][+free]   (entries add up to the unit size)
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct kernel_virtual_area_record;
struct work_item;

struct percpu_chunk_record {
    list_node list;
    s32 free_size;
    s32 contig_hint;
    uptr base;
    s32 map_used;
    s32 map_alloc;
    s32* map;
    kernel_virtual_area_record** areas;
    u8 immutable;
    u32 populated[];
};

constexpr u32 percpu_area_max = 32768;
constexpr u32 percpu_reserved_bytes = 8192;
constexpr u32 percpu_dynamic_bytes = 20480;

extern u32 percpu_unit_size;
extern u32 percpu_unit_pages;
extern uptr percpu_unit_offsets[max_cpus];
extern int percpu_unit_map[max_cpus];
extern int percpu_unit_count;
extern int percpu_group_count;
extern uptr percpu_group_offsets[max_cpus];
extern uptr percpu_group_sizes[max_cpus];
extern uptr percpu_atom_size;
extern uptr percpu_base_address;
extern percpu_chunk_record* percpu_first_chunk;
extern percpu_chunk_record* percpu_reserved_chunk;
extern u32 percpu_reserved_limit;
extern int percpu_low_unit_cpu;   // CPUs whose units of the first chunk lie lowest and highest
extern int percpu_high_unit_cpu;
extern int percpu_slot_count;
extern u32 percpu_chunk_record_size;
extern int percpu_fail_reports_left;
extern list_node* percpu_slots;
extern work_item percpu_reclaim_work;

void* percpu_area_alloc(size_t size, size_t alignment);
void* percpu_area_alloc_reserved(size_t size, size_t alignment);
void* percpu_area_alloc_core(size_t size, size_t alignment, bool reserved);
void percpu_area_free(void* pointer);
bool percpu_is_static_address(const void* address);
u64 percpu_address_to_phys(const void* address);
void percpu_reclaim(work_item* work);

// The map operations (spin lock held; the caller made room for two more entries).
int percpu_area_carve(percpu_chunk_record* chunk, int size, int alignment);
void percpu_area_release(percpu_chunk_record* chunk, int offset);
int percpu_map_extend(percpu_chunk_record* chunk, int new_alloc);
int percpu_chunk_slot(const percpu_chunk_record* chunk);

// Where CPU c's unit of the first chunk lies (its per-CPU area).
void* percpu_first_chunk_unit(int cpu);
// Start-up of the first chunk (also run on first use): the layout of the units and groups.
void percpu_first_chunk_init();
#if KERN_HOST
// Host tests: forget every chunk but the first and reserved ones (their memory belonged to a
// fake node that is gone); units of later chunks lie at c x unit size.
void percpu_host_forget_dynamic_chunks();
#endif

}  // namespace kern
