// The dynamic per-CPU allocator. A pointer P handed out for offset off of a chunk is
// base + off + (template start - first chunk base); CPU c's copy is at P + percpu_offsets[c],
// which start-up makes equal to base + unit_offsets[c] + off for every chunk:
//
//   first chunk:  [template | reserved | dynamic]  unit of CPU 0 = the template itself,
//                 units of CPUs 1..3 in the image's zeroed data, congruent with it
//   later chunks: the same unit offsets, placed in the kernel virtual range
//
// Chunks sit on slot lists by the magnitude of their free size; a request starts at its own
// slot and skips chunks whose hint says it cannot fit.
#include "memory/objects/percpu_alloc.h"

#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/log/warn.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/leak_detector.h"
#include "memory/space/mm_assert.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "sched/waits/mutex.h"
#include "sched/work/work_queue.h"
#include "x86/paging/page_table.h"

#if KERN_IMAGE
// Hands out areas that exist once per CPU at equal offsets, carving them from chunks whose layout
// is an array of signed block lengths: positive is free, negative is in use. An allocation holds
// percpu_alloc_mutex across search, map growth, chunk creation and page population;
// percpu_alloc_lock covers the maps and slot lists and is dropped before memory is allocated. A
// free takes only the spinlock, finds its chunk by address or by the index word that population
// stored in the page, and queues reclaim once a second wholly free chunk exists. Reclaim takes the
// mutex too, so it cannot meet a half-populated chunk.
extern "C" char percpu_ap_units_start[];
#endif

namespace kern {

u32 percpu_unit_size;
u32 percpu_unit_pages;
// Distance of each CPU's unit from a chunk's base, the same for every chunk; this is what lets one
// pointer work with one offset per CPU.
uptr percpu_unit_offsets[max_cpus];
int percpu_unit_map[max_cpus];
int percpu_unit_count;
int percpu_group_count;
// Groups are the contiguous stretches of units; each chunk gets one kernel virtual area per group,
// at these offsets from its base.
uptr percpu_group_offsets[max_cpus];
uptr percpu_group_sizes[max_cpus];
uptr percpu_atom_size;
uptr percpu_base_address;
percpu_chunk_record* percpu_first_chunk;
percpu_chunk_record* percpu_reserved_chunk;
// End of the reserved region as an offset in the first chunk, and so also the start of the dynamic
// region.
u32 percpu_reserved_limit;
int percpu_low_unit_cpu;
int percpu_high_unit_cpu;
int percpu_slot_count;
u32 percpu_chunk_record_size;
// Counts down with each reported failure; at zero, failures are returned without a message.
int percpu_fail_reports_left = 10;
// Slot 0 holds chunks with no usable space, the last slot holds wholly free ones, and those
// between are ordered by free size.
list_node* percpu_slots;
work_item percpu_reclaim_work = WORK_ITEM_INIT(percpu_reclaim);

namespace {

// The reserved and dynamic regions of the first chunk: part of the per-CPU section, so every
// CPU's copy of the section holds them.
struct alignas(64) first_chunk_space {
    u8 reserved[percpu_reserved_bytes];
    u8 dynamic[percpu_dynamic_bytes];
};
KERN_PERCPU(first_chunk_space, percpu_first_space);

// The first chunk's map is static because it must work before the object allocator does; it too
// can be replaced by a larger one through percpu_map_extend.
constexpr int first_map_entries = 512;
constexpr int max_slots = 24;
constexpr u32 max_unit_pages = 256;  // units up to 1 MB

// Records of the first and reserved chunks, their bitmaps after them.
alignas(percpu_chunk_record) u8 first_chunk_store[sizeof(percpu_chunk_record) + max_unit_pages / 8];
alignas(percpu_chunk_record) u8 reserved_chunk_store[sizeof(percpu_chunk_record) + max_unit_pages / 8];
s32 first_map[first_map_entries];
s32 reserved_map[16];
list_node slot_store[max_slots];

// Taken before percpu_alloc_lock, never inside it. It also guards the scratch arrays below, which
// population and depopulation share.
sleeping_mutex percpu_alloc_mutex = SLEEPING_MUTEX_INIT(percpu_alloc_mutex);
spinlock percpu_alloc_lock = SPINLOCK_INIT("percpu_alloc_lock");
u8 first_ready;
uptr reserved_start;  // offset of the reserved region in the first chunk

// One page pointer per unit and page, kept after the first use; the bitmap is a working copy of
// one chunk's populated bits.
page_record** percpu_scratch_pages;
u32* percpu_scratch_bitmap;

uptr percpu_area_start() { return uptr(__start_percpu_data); }
// Slot from the bit length of the size: 4 to 15 bytes give slot 1, 16 gives slot 2, 1000 (10 bits)
// gives slot 7. A size equal to the whole unit gets the last slot to itself.
int size_to_slot(int size) {
    if (u32(size) == percpu_unit_size) return percpu_slot_count - 1;
    int s = int(bit_length(u32(size))) - 3;
    return s < 1 ? 1 : s;
}
int abs_entry(s32 e) { return e < 0 ? -e : e; }
// One carve can add two entries, a free head and a free tail, so room for both must exist before
// percpu_area_carve runs.
bool map_needs_room(const percpu_chunk_record* c) { return c->map_alloc < c->map_used + 2; }
// Doubles from 16 until two more entries fit: 14 used entries still give 16, 15 give 32.
int map_size_for(const percpu_chunk_record* c) {
    int n = 16;
    while (n < c->map_used + 2) n *= 2;
    return n;
}
u32 bitmap_bytes() { return ((percpu_unit_pages + 31) / 32) * 4; }

// A pointer from a chunk offset, and a CPU's copy of it.
void* chunk_pointer(const percpu_chunk_record* c, int off) {
    return reinterpret_cast<void*>(c->base + uptr(off) + (percpu_area_start() - percpu_base_address));
}
uptr unit_address(const percpu_chunk_record* c, int cpu, uptr off) {
    // The first chunk's copies are wherever the CPUs' areas are (host tests move them).
    if (c->immutable) return uptr(chunk_pointer(c, int(off))) + percpu_offsets[cpu];
    return c->base + percpu_unit_offsets[cpu] + off;
}

// Returns zeroed memory, which chunk_alloc relies on for an empty populated bitmap. Up to one page
// comes from the object allocator, more from the kernel virtual range.
void* percpu_mem_alloc(size_t size) {
    if (!slab_ready()) {
        KERN_WARN_ONCE_IF_FMT(true, "per-CPU allocator: record memory wanted before the object allocator\n");
        return nullptr;
    }
    if (size <= 4096) return sized_alloc(size, alloc_kernel | alloc_zero);
    return kvirt_alloc_zeroed(size);
}

// The size must be the one given to percpu_mem_alloc, since it alone decides which allocator gets
// the memory back. The two static maps are recognised by address and left alone.
void percpu_mem_free(void* p, size_t size) {
    if (p == first_map || p == reserved_map || !p) return;
    if (size > 4096)
        kvirt_free(p);
    else
        object_free(p);
}

// Call with the lock held after a change of free size or hint, passing the slot from before the
// change. A chunk that gained space goes to the front of its new list and is tried early; one that
// lost space goes to the back. The reserved chunk is on no list.
void percpu_chunk_relocate(percpu_chunk_record* c, int oslot) {
    if (c == percpu_reserved_chunk) return;
    int nslot = percpu_chunk_slot(c);
    if (oslot == nslot) return;
    if (oslot < nslot)
        list_move(&c->list, &percpu_slots[nslot]);
    else
        list_move_tail(&c->list, &percpu_slots[nslot]);
}

// Clears the area in every CPU's copy. Its pages must be mapped already.
void zero_all_cpus(percpu_chunk_record* c, int off, size_t size) {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        uptr a = unit_address(c, cpu, uptr(off));
#if KERN_HOST
        // The host has no processor mapping of the kernel virtual range: through the pages.
        if (!c->immutable) {
            for (size_t done = 0; done < size;) {
                uptr at = a + done;
                // Work stops at each page boundary because neighbouring virtual pages need not be
                // neighbours in memory: 200 bytes at page offset 4000 are cleared as 96 and then
                // 104.
                size_t piece = 4096 - (at & 0xfff);
                if (piece > size - done) piece = size - done;
                memset(static_cast<char*>(page_address(kvirt_to_page(reinterpret_cast<void*>(at)))) + (at & 0xfff), 0,
                       piece);
                done += piece;
            }
            continue;
        }
#endif
        memset(reinterpret_cast<void*>(a), 0, size);
    }
}

int percpu_scratch_get(percpu_chunk_record* c, bool may_alloc) {
    if (!percpu_scratch_pages) {
        // A chunk with populated pages got them through populate, which made the arrays, so
        // depopulation expects to find them and has no way to report a failure.
        if (!may_alloc) panic_halt("per-CPU depopulation without scratch arrays");
        percpu_scratch_pages = static_cast<page_record**>(
            percpu_mem_alloc(sizeof(page_record*) * size_t(percpu_unit_count) * percpu_unit_pages));
        percpu_scratch_bitmap = static_cast<u32*>(percpu_mem_alloc(bitmap_bytes()));
        if (!percpu_scratch_pages || !percpu_scratch_bitmap) {
            percpu_mem_free(percpu_scratch_pages, sizeof(page_record*) * size_t(percpu_unit_count) * percpu_unit_pages);
            percpu_mem_free(percpu_scratch_bitmap, bitmap_bytes());
            percpu_scratch_pages = nullptr;
            percpu_scratch_bitmap = nullptr;
            return -enomem;
        }
    }
    // Changes are made to this copy and written back only on success, so a failed population
    // leaves the chunk's own bitmap as it was.
    memcpy(percpu_scratch_bitmap, c->populated, bitmap_bytes());
    return 0;
}

page_record** scratch_slot(int cpu, u32 page) {
    // Indexed by unit, then page: with 16 pages per unit, page 3 of unit 2 is entry 35. The pages
    // of one unit are adjacent, so a run can be passed directly as a page array.
    return &percpu_scratch_pages[u32(percpu_unit_map[cpu]) * percpu_unit_pages + page];
}

// Runs of clear (unpopulated) or set (populated) bits of the chunk's bitmap in [*rs, end).
bool next_run(const u32* map, bool populated, u32* rs, u32* re, u32 end) {
    u32 s = populated ? bitmap_next_set(map, end, *rs) : bitmap_next_zero(map, end, *rs);
    if (s >= end) return false;
    u32 e = populated ? bitmap_next_zero(map, end, s) : bitmap_next_set(map, end, s);
    *rs = s;
    *re = e < end ? e : end;
    return true;
}
bool percpu_next_unpopulated(const u32* map, u32* rs, u32* re, u32 end) { return next_run(map, false, rs, re, end); }
bool percpu_next_populated(const u32* map, u32* rs, u32* re, u32 end) { return next_run(map, true, rs, re, end); }

// Unmaps pages [rs, re) of every unit but does not free them: they are left in the scratch array
// for percpu_pages_free.
void percpu_pages_unmap(percpu_chunk_record* c, u32 rs, u32 re) {
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        uptr a = c->base + percpu_unit_offsets[cpu];
        for (u32 i = rs; i < re; i++) {
            // The page must be looked up before its mapping goes, since the page tables are the
            // only record of which page backs this address.
            page_record* p = kvirt_to_page(reinterpret_cast<void*>(a + uptr(i) * 4096));
            KERN_WARN_IF_FMT(!p, "per-CPU chunk: page %u of CPU%d missing\n", i, cpu);
            *scratch_slot(cpu, i) = p;
        }
        kvirt_unmap_range(a + uptr(rs) * 4096, a + uptr(re) * 4096);
    }
    bitmap_clear_range(percpu_scratch_bitmap, rs, re - rs);
}

void percpu_pages_free(u32 rs, u32 re) {
    for (int cpu = 0; cpu < max_cpus; cpu++)
        for (u32 i = rs; i < re; i++) {
            page_record** slot = scratch_slot(cpu, i);
            // Empty slots are skipped, so this also serves a population that ran out of pages
            // halfway.
            if (*slot) pages_free_block(*slot, 0);
            *slot = nullptr;
        }
}

// Gives every CPU pages for [off, off + size) where they are missing, then zeroes the area. The
// caller holds the mutex but not the spinlock. Failure leaves no new page mapped or allocated.
int populate(percpu_chunk_record* c, int off, int size) {
    // The range is widened to whole pages: offset 4000 with size 200 gives ps 0 and pe 2, so both
    // pages must be present.
    u32 ps = u32(off) / 4096, pe = (u32(off + size) + 4095) / 4096;
    u32 rs = ps, re;
    if (!percpu_next_unpopulated(c->populated, &rs, &re, pe)) {
        // Pages that are already present may hold data of an area freed earlier, so zeroing is
        // needed even when nothing is mapped.
        zero_all_cpus(c, off, size_t(size));
        return 0;
    }
    // The first chunk's bitmap is full from the start, so it should have returned above.
    KERN_WARN_IF(c->immutable);
    if (percpu_scratch_get(c, true)) return -enomem;
    // Only this population's pages may be in the slots it frees on failure.
    for (int cpu = 0; cpu < max_cpus; cpu++)
        for (u32 i = ps; i < pe; i++) *scratch_slot(cpu, i) = nullptr;
    // Walks the chunk's own bitmap, not the scratch copy, so it covers exactly the runs that this
    // call set out to fill.
    auto free_new = [&]() {
        u32 t = ps, te;
        for (; percpu_next_unpopulated(c->populated, &t, &te, pe); t = te) percpu_pages_free(t, te);
    };
    // Pages for every unpopulated run, every CPU.
    for (u32 s = ps; percpu_next_unpopulated(c->populated, &s, &re, pe); s = re)
        for (int cpu = 0; cpu < max_cpus; cpu++)
            for (u32 i = s; i < re; i++) {
                page_record* p = pages_alloc(0x1d2, 0);
                *scratch_slot(cpu, i) = p;
                if (!p) {
                    free_new();
                    return -enomem;
                }
            }
    // Map them, run by run.
    for (u32 s = ps; percpu_next_unpopulated(c->populated, &s, &re, pe); s = re) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            uptr a = c->base + percpu_unit_offsets[cpu] + uptr(s) * 4096;
            int err = kvirt_map_kernel_range(a, uptr(re - s) * 4096, kvirt_kernel_prot, scratch_slot(cpu, s));
            if (!err) continue;
            // The failing CPU is included because its run may be partly mapped.
            for (int done = 0; done <= cpu; done++) {
                uptr d = c->base + percpu_unit_offsets[done] + uptr(s) * 4096;
                kvirt_unmap_range(d, d + uptr(re - s) * 4096);
            }
            u32 t = ps, te;
            // Runs before s were mapped completely for all CPUs; they are unmapped and their pages
            // put back in the scratch slots.
            for (; percpu_next_unpopulated(c->populated, &t, &te, s); t = te) percpu_pages_unmap(c, t, te);
            // Must come before the pages are freed: a CPU could otherwise reach a page through an
            // old translation after it has a new owner.
            tlb_flush_all_cpus();
            free_new();
            return err;
        }
        // Stores the chunk's address in each page, which is how percpu_area_free gets from a
        // pointer to its chunk.
        for (int cpu = 0; cpu < max_cpus; cpu++)
            for (u32 i = s; i < re; i++) (*scratch_slot(cpu, i))->index = u32(uptr(c));
        bitmap_set_range(percpu_scratch_bitmap, s, re - s);
    }
    memcpy(c->populated, percpu_scratch_bitmap, bitmap_bytes());
    // The pages now belong to the chunk, so the array must not keep naming them.
    for (int cpu = 0; cpu < max_cpus; cpu++)
        for (u32 i = ps; i < pe; i++) *scratch_slot(cpu, i) = nullptr;
    zero_all_cpus(c, off, size_t(size));
    return 0;
}

// Takes all pages from a chunk that has no areas left. Both passes read the chunk's own bitmap,
// which stays unchanged until the final copy, so they visit the same runs.
void depopulate(percpu_chunk_record* c) {
    if (bitmap_empty(c->populated, percpu_unit_pages)) return;
    KERN_WARN_IF(c->immutable);
    percpu_scratch_get(c, false);
    u32 rs = 0, re;
    for (; percpu_next_populated(c->populated, &rs, &re, percpu_unit_pages); rs = re) percpu_pages_unmap(c, rs, re);
    for (rs = 0; percpu_next_populated(c->populated, &rs, &re, percpu_unit_pages); rs = re) percpu_pages_free(rs, re);
    memcpy(c->populated, percpu_scratch_bitmap, bitmap_bytes());
}

// Makes a chunk of address space only: one free block as long as the unit and no pages, which
// populate adds as areas need them. Each failure undoes the earlier steps.
percpu_chunk_record* chunk_alloc() {
    auto* c = static_cast<percpu_chunk_record*>(percpu_mem_alloc(percpu_chunk_record_size));
    if (!c) return nullptr;
    c->map = static_cast<s32*>(percpu_mem_alloc(16 * sizeof(s32)));
    if (!c->map) {
        percpu_mem_free(c, percpu_chunk_record_size);
        return nullptr;
    }
    c->map_alloc = 16;
    c->map[0] = s32(percpu_unit_size);
    c->map_used = 1;
    list_init(&c->list);
    c->free_size = c->contig_hint = s32(percpu_unit_size);
    c->areas = kvirt_percpu_areas_get(percpu_group_offsets, percpu_group_sizes, percpu_group_count, percpu_atom_size);
    if (!c->areas) {
        percpu_mem_free(c->map, 16 * sizeof(s32));
        percpu_mem_free(c, percpu_chunk_record_size);
        return nullptr;
    }
    // The first area lies at base + group offset 0, so subtracting that offset gives the base from
    // which all unit offsets count.
    c->base = c->areas[0]->address - percpu_group_offsets[0];
    return c;
}

void percpu_chunk_free(percpu_chunk_record* c) {
    // The size comes from map_alloc because the map may have grown since the chunk was made.
    percpu_mem_free(c->map, size_t(c->map_alloc) * sizeof(s32));
    percpu_mem_free(c, percpu_chunk_record_size);
}

// A first-chunk record whose map marks everything allocated but [free_start, free_end).
void static_chunk_init(percpu_chunk_record* c, s32* map, int entries, u32 free_start, u32 free_end) {
    list_init(&c->list);
    c->base = percpu_base_address;
    c->map = map;
    c->map_alloc = entries;
    c->map_used = 0;
    if (free_start) map[c->map_used++] = -s32(free_start);
    map[c->map_used++] = s32(free_end - free_start);
    if (free_end < percpu_unit_size) map[c->map_used++] = -s32(percpu_unit_size - free_end);
    c->free_size = c->contig_hint = s32(free_end - free_start);
    c->immutable = 1;
    // All pages of the image's section exist, so populate finds nothing to add here.
    bitmap_fill(c->populated, percpu_unit_pages);
}

const char* fail_reason;

}  // namespace

// Blocks under 4 bytes are not worth tracking. Searches start at slot 1 or higher, so chunks in
// slot 0 are not looked at until a free moves them.
int percpu_chunk_slot(const percpu_chunk_record* c) {
    if (c->free_size < 4 || c->contig_hint < 4) return 0;
    return size_to_slot(c->free_size);
}

// Safe to call repeatedly: the first test avoids the lock, the second settles a race between two
// first callers.
void percpu_first_chunk_init() {
    if (__atomic_load_n(&first_ready, __ATOMIC_ACQUIRE)) return;
    spinlock_irqsave_guard g(percpu_alloc_lock);
    if (first_ready) return;
    uptr start = percpu_area_start();
    percpu_unit_size = u32((percpu_area_size() + 4095) & ~uptr(4095));
    percpu_unit_pages = percpu_unit_size / 4096;
    // The static records have bitmap space for max_unit_pages bits; a larger unit would write past
    // them.
    mm_assert(percpu_unit_pages <= max_unit_pages);
    percpu_base_address = start;
    percpu_unit_count = max_cpus;
    percpu_atom_size = 4096;
    for (int c = 0; c < max_cpus; c++) percpu_unit_map[c] = c;
#if KERN_IMAGE
    // CPU 0 keeps the template; the other units follow one another in the zeroed data.
    percpu_unit_offsets[0] = 0;
    for (int c = 1; c < max_cpus; c++)
        percpu_unit_offsets[c] = uptr(percpu_ap_units_start) + uptr(c - 1) * percpu_unit_size - start;
    percpu_group_count = 2;
    percpu_group_offsets[0] = 0;
    percpu_group_sizes[0] = percpu_unit_size;
    percpu_group_offsets[1] = percpu_unit_offsets[1];
    percpu_group_sizes[1] = uptr(max_cpus - 1) * percpu_unit_size;
#else
    for (int c = 0; c < max_cpus; c++) percpu_unit_offsets[c] = uptr(c) * percpu_unit_size;
    percpu_group_count = 1;
    percpu_group_offsets[0] = 0;
    percpu_group_sizes[0] = uptr(max_cpus) * percpu_unit_size;
#endif
    // Finds the CPUs with the lowest and highest units, which bound the range test in
    // percpu_address_to_phys.
    for (int c = 0; c < max_cpus; c++) {
        if (percpu_unit_offsets[c] < percpu_unit_offsets[percpu_low_unit_cpu]) percpu_low_unit_cpu = c;
        if (percpu_unit_offsets[c] > percpu_unit_offsets[percpu_high_unit_cpu]) percpu_high_unit_cpu = c;
    }
    // One more than the slot of the largest partly used chunk, plus one because slots count from
    // 0. With a unit of 65536, size 65535 has slot 13, giving 15 slots with slot 14 for wholly
    // free chunks.
    percpu_slot_count = size_to_slot(s32(percpu_unit_size) - 1) + 2;
    mm_assert(percpu_slot_count <= max_slots);
    percpu_slots = slot_store;
    for (int i = 0; i < percpu_slot_count; i++) list_init(&percpu_slots[i]);
    percpu_chunk_record_size = u32(sizeof(percpu_chunk_record)) + bitmap_bytes();
    uptr space = uptr(&percpu_first_space) - start;
    reserved_start = space;
    percpu_reserved_limit = u32(space + percpu_reserved_bytes);
    percpu_reserved_chunk = reinterpret_cast<percpu_chunk_record*>(reserved_chunk_store);
    // Both static records describe the same unit, each marking the other's region as in use, so
    // neither can hand out the other's bytes.
    static_chunk_init(percpu_reserved_chunk, reserved_map, 16, u32(space), percpu_reserved_limit);
    percpu_first_chunk = reinterpret_cast<percpu_chunk_record*>(first_chunk_store);
    static_chunk_init(percpu_first_chunk, first_map, first_map_entries, percpu_reserved_limit,
                      percpu_reserved_limit + percpu_dynamic_bytes);
    list_add(&percpu_first_chunk->list, &percpu_slots[percpu_chunk_slot(percpu_first_chunk)]);
    // Written last with release order, so that a caller who sees it set without the lock also sees
    // everything above.
    __atomic_store_n(&first_ready, 1, __ATOMIC_RELEASE);
}

void* percpu_first_chunk_unit(int cpu) {
    percpu_first_chunk_init();
    return reinterpret_cast<void*>(percpu_base_address + percpu_unit_offsets[cpu]);
}

// First fit, with the lock held and align a power of two; returns the offset or -1. With map -20,
// 100, a request for 24 bytes aligned 16 has head 12 and tail 64, gives -20, 12, -24, 64 and
// returns 32.
int percpu_area_carve(percpu_chunk_record* c, int size, int align) {
    int oslot = percpu_chunk_slot(c);
    int max_contig = 0;
    int i, off;
    for (i = 0, off = 0; i < c->map_used; off += abs_entry(c->map[i++])) {
        bool is_last = i + 1 == c->map_used;
        // Padding up to the next aligned offset. It is zero at offset 0, so a nonzero head implies
        // that a block precedes this one.
        int head = ((off + align - 1) & ~(align - 1)) - off;
        if (c->map[i] < 0) continue;
        if (c->map[i] < head + size) {
            if (c->map[i] > max_contig) max_contig = c->map[i];
            continue;
        }
        // A small head, or one after a free block, joins the block before.
        if (head && (head < 4 || c->map[i - 1] > 0)) {
            if (c->map[i - 1] > 0) {
                c->map[i - 1] += head;
            } else {
                // The padding joins the area in front and stops counting as free: after an area of
                // 18 bytes, alignment 4 makes it 20. It comes back when that area is freed.
                c->map[i - 1] -= head;
                c->free_size -= head;
            }
            c->map[i] -= head;
            off += head;
            head = 0;
        }
        int tail = c->map[i] - head - size;
        // A rest under 4 bytes stays with the area: 98 bytes taken from a block of 100 use up all
        // 100.
        if (tail < 4) tail = 0;
        if (head || tail) {
            int extra = !!head + !!tail;
            mm_assert(c->map_alloc >= c->map_used + extra);
            memmove(&c->map[i + extra], &c->map[i], sizeof(s32) * size_t(c->map_used - i));
            c->map_used += extra;
            if (head) {
                c->map[i + 1] = c->map[i] - head;
                c->map[i] = head;
                i++;
                off += head;
                if (head > max_contig) max_contig = head;
            }
            if (tail) {
                c->map[i] -= tail;
                c->map[i + 1] = tail;
                if (tail > max_contig) max_contig = tail;
            }
        }
        // If the last block was used, all free blocks were seen and the maximum is exact.
        // Otherwise later blocks are unknown and the old hint stays as an upper bound; too high
        // only costs a wasted scan, too low would hide space.
        c->contig_hint = is_last ? max_contig : (c->contig_hint > max_contig ? c->contig_hint : max_contig);
        c->free_size -= c->map[i];
        c->map[i] = -c->map[i];
        percpu_chunk_relocate(c, oslot);
        return off;
    }
    // A failed scan has measured every free block, so the hint becomes exact and later requests of
    // this size can skip the chunk.
    c->contig_hint = max_contig;
    percpu_chunk_relocate(c, oslot);
    return -1;
}

// Frees the area that starts exactly at freeme and merges it with free neighbours, lock held.
// Freeing offset 100 in 100, -24, 64 gives 124, 64 and then the single block 188.
void percpu_area_release(percpu_chunk_record* c, int freeme) {
    int oslot = percpu_chunk_slot(c);
    int i, off;
    for (i = 0, off = 0; i < c->map_used; i++) {
        if (off == freeme) break;
        off += abs_entry(c->map[i]);
    }
    // An offset inside a block, past the end or in a free block, as after a double free, stops the
    // system before the map is damaged.
    if (i == c->map_used || off != freeme || c->map[i] > 0)
        panic_halt("per-CPU free of offset %d: no allocated area there", freeme);
    c->map[i] = -c->map[i];
    c->free_size += c->map[i];
    if (i > 0 && c->map[i - 1] > 0) {
        c->map[i - 1] += c->map[i];
        c->map_used--;
        memmove(&c->map[i], &c->map[i + 1], sizeof(s32) * size_t(c->map_used - i));
        i--;
    }
    if (i + 1 < c->map_used && c->map[i + 1] > 0) {
        c->map[i] += c->map[i + 1];
        c->map_used--;
        memmove(&c->map[i + 1], &c->map[i + 2], sizeof(s32) * size_t(c->map_used - (i + 1)));
    }
    if (c->map[i] > c->contig_hint) c->contig_hint = c->map[i];
    percpu_chunk_relocate(c, oslot);
}

// Call without the spinlock, as it allocates and takes the lock itself. Frees may run meanwhile,
// but they only shorten the map, so its used entries still fit.
int percpu_map_extend(percpu_chunk_record* c, int new_alloc) {
    auto* fresh = static_cast<s32*>(percpu_mem_alloc(size_t(new_alloc) * sizeof(s32)));
    if (!fresh) return -enomem;
    // If the map turns out to be large enough already, the new array is the one freed below.
    s32* old = fresh;
    size_t old_bytes = size_t(new_alloc) * sizeof(s32);
    {
        spinlock_irqsave_guard g(percpu_alloc_lock);
        if (new_alloc > c->map_alloc) {
            memcpy(fresh, c->map, sizeof(s32) * size_t(c->map_used));
            old = c->map;
            old_bytes = size_t(c->map_alloc) * sizeof(s32);
            c->map = fresh;
            c->map_alloc = new_alloc;
        }
    }
    // Freed with the lock released: a large map is kernel virtual memory.
    percpu_mem_free(old, old_bytes);
    return 0;
}

// Common path of both kinds of allocation; returns null on refusal or failure. Alignment stops at
// 4096 because units are only placed on page boundaries.
void* percpu_area_alloc_core(size_t size, size_t align, bool reserved) {
    if (size == 0 || size > percpu_area_max || align > 4096) {
        KERN_WARN_IF_FMT(true, "per-CPU allocation of %u bytes aligned %u refused\n", unsigned(size),
                         unsigned(align));
        return nullptr;
    }
    if (align < 1) align = 1;
    percpu_first_chunk_init();
    int sz = int(size), al = int(align);
    mutex_acquire(&percpu_alloc_mutex);
    u32 irq = spinlock_acquire_irqsave(&percpu_alloc_lock);
    percpu_chunk_record* chunk = nullptr;
    int off = -1;
    if (reserved && percpu_reserved_chunk) {
        chunk = percpu_reserved_chunk;
        fail_reason = "reserved chunk full";
        if (sz > chunk->contig_hint) goto fail_locked;
        // Tested again after each growth because the lock was released in between.
        while (map_needs_room(chunk)) {
            int n = map_size_for(chunk);
            spinlock_release_irqrestore(&percpu_alloc_lock, irq);
            if (percpu_map_extend(chunk, n)) {
                fail_reason = "reserved map growth";
                goto fail;
            }
            irq = spinlock_acquire_irqsave(&percpu_alloc_lock);
        }
        off = percpu_area_carve(chunk, sz, al);
        if (off < 0) goto fail_locked;
        goto found;
    }
restart:
    // A chunk with enough free bytes cannot be in a lower slot. The slot alone is no proof: chunks
    // with 600 and 1000 free bytes share slot 7, hence the hint test.
    for (int slot = size_to_slot(sz); slot < percpu_slot_count; slot++) {
        list_for_each_entry(c, &percpu_slots[slot], percpu_chunk_record, list) {
            if (sz > c->contig_hint) continue;
            if (map_needs_room(c)) {
                int n = map_size_for(c);
                spinlock_release_irqrestore(&percpu_alloc_lock, irq);
                if (percpu_map_extend(c, n)) {
                    fail_reason = "map growth";
                    goto fail;
                }
                irq = spinlock_acquire_irqsave(&percpu_alloc_lock);
                // Frees may have moved chunks between lists while the lock was open, so the list
                // position is no longer valid.
                goto restart;
            }
            off = percpu_area_carve(c, sz, al);
            if (off >= 0) {
                chunk = c;
                goto found;
            }
        }
    }
    spinlock_release_irqrestore(&percpu_alloc_lock, irq);
    // All slots failed. The mutex is still held, so concurrent requests cannot each add a chunk
    // for the same shortage.
    chunk = chunk_alloc();
    if (!chunk) {
        fail_reason = "new chunk";
        goto fail;
    }
    irq = spinlock_acquire_irqsave(&percpu_alloc_lock);
    list_add(&chunk->list, &percpu_slots[percpu_chunk_slot(chunk)]);
    goto restart;
found:
    spinlock_release_irqrestore(&percpu_alloc_lock, irq);
    // Runs without the spinlock because it allocates pages. The area is already marked in use, so
    // no one else can get it and the chunk cannot count as wholly free.
    if (populate(chunk, off, sz)) {
        irq = spinlock_acquire_irqsave(&percpu_alloc_lock);
        percpu_area_release(chunk, off);
        fail_reason = "population";
        goto fail_locked;
    }
    mutex_release(&percpu_alloc_mutex);
    leak_detector_alloc_percpu(chunk_pointer(chunk, off), size);
    return chunk_pointer(chunk, off);
fail_locked:
    spinlock_release_irqrestore(&percpu_alloc_lock, irq);
fail:
    mutex_release(&percpu_alloc_mutex);
    if (percpu_fail_reports_left > 0) {
        log_printf(KERN_WARNING "per-CPU allocation of %u bytes aligned %u failed: %s\n", unsigned(size),
                   unsigned(align), fail_reason);
        dump_call_stack();
        if (!--percpu_fail_reports_left) log_printf(KERN_INFO "per-CPU allocator: further failures go unreported\n");
    }
    return nullptr;
}

void* percpu_area_alloc(size_t size, size_t align) { return percpu_area_alloc_core(size, align, false); }
void* percpu_area_alloc_reserved(size_t size, size_t align) { return percpu_area_alloc_core(size, align, true); }

// Accepts null. Does not take the mutex; pages stay in place until reclaim removes the whole
// chunk.
void percpu_area_free(void* pointer) {
    if (!pointer) return;
    leak_detector_free_percpu(pointer);
    uptr addr = uptr(pointer) + percpu_base_address - percpu_area_start();
    u32 irq = spinlock_acquire_irqsave(&percpu_alloc_lock);
    percpu_chunk_record* c;
    uptr first = percpu_first_chunk->base;
    if (addr >= first && addr < first + percpu_unit_size) {
        // Both static records have the same base, so only the offset tells which map holds the
        // area.
        bool in_reserved = addr >= first + reserved_start && addr < first + percpu_reserved_limit;
        c = in_reserved ? percpu_reserved_chunk : percpu_first_chunk;
    } else {
        // Any CPU's copy would do, since population marks the pages of all units; the current
        // CPU's is used.
        page_record* p = kvirt_to_page(reinterpret_cast<void*>(addr + percpu_unit_offsets[this_cpu_id()]));
        if (!p) panic_halt("per-CPU free of %p: not an area", pointer);
        c = reinterpret_cast<percpu_chunk_record*>(uptr(p->index));
    }
    percpu_area_release(c, int(addr - c->base));
    // The first and reserved chunks cannot get here, as part of their map stays in use.
    if (c->free_size == s32(percpu_unit_size)) {
        list_node* last = &percpu_slots[percpu_slot_count - 1];
        bool other = false;
        // One wholly free chunk is kept as a spare, so that repeated allocate and free at the
        // boundary does not build and destroy a chunk each time.
        list_for_each_entry(o, last, percpu_chunk_record, list) other |= o != c;
        // Before the work queues exist (early start-up) the chunk simply waits for a later free.
        if (other && system_work_queue_ready()) system_work_enqueue(&percpu_reclaim_work);
    }
    spinlock_release_irqrestore(&percpu_alloc_lock, irq);
}

// Work function that destroys all wholly free chunks but the first on the list. Holding the mutex
// keeps allocations from choosing one of them meanwhile.
void percpu_reclaim(work_item*) {
    list_node todo;
    list_init(&todo);
    mutex_acquire(&percpu_alloc_mutex);
    {
        spinlock_irq_guard g(percpu_alloc_lock);
        list_node* last = &percpu_slots[percpu_slot_count - 1];
        bool first = true;
        list_for_each_safe(p, tmp, last) {
            percpu_chunk_record* c = list_entry(p, percpu_chunk_record, list);
            if (first) {
                first = false;
                continue;
            }
            KERN_WARN_IF(c->immutable);
            if (c->immutable) continue;
            // Only unlinking needs the spinlock; the slow teardown follows with it released.
            list_move(&c->list, &todo);
        }
    }
    list_for_each_safe(p, tmp, &todo) {
        percpu_chunk_record* c = list_entry(p, percpu_chunk_record, list);
        // The order matters: depopulation looks pages up through the chunk's addresses, and the
        // record that names the areas must outlive their release.
        depopulate(c);
        kvirt_percpu_areas_free(c->areas, percpu_group_count);
        percpu_chunk_free(c);
    }
    mutex_release(&percpu_alloc_mutex);
}

// Tests against the section's own size, without the rounding to pages, for each CPU's copy.
bool percpu_is_static_address(const void* address) {
    uptr a = uptr(address), size = percpu_area_size();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        uptr s = percpu_area_start() + percpu_offsets[cpu];
        if (a >= s && a < s + size) return true;
    }
    return false;
}

u64 percpu_address_to_phys(const void* address) {
    uptr a = uptr(address);
    uptr first = percpu_base_address;
    // A cheap bounds test over all first-chunk units. Addresses between units can pass it, so each
    // CPU's unit is then checked.
    if (a >= first + percpu_unit_offsets[percpu_low_unit_cpu] &&
        a < first + percpu_unit_offsets[percpu_high_unit_cpu] + uptr(percpu_unit_pages) * 4096) {
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            uptr s = percpu_area_start() + percpu_offsets[cpu];
            if (a >= s && a < s + percpu_unit_size) {
                // A unit in the linear window needs only a subtraction; in the kernel virtual
                // range the page tables give the frame: frame 0x1234 with page offset 0x56 gives
                // 0x1234056.
                if (!kvirt_range_contains(a)) return u64(a - kernel_linear_base);
                return u64(kvirt_to_frame(address)) * 4096 + (a & 0xfff);
            }
        }
    }
    return u64(kvirt_to_frame(address)) * 4096 + (a & 0xfff);
}

#if KERN_HOST
// Unlinks the later chunks and drops the scratch arrays without freeing anything, so the next
// allocations build both anew. The first chunk stays on its list with its areas.
void percpu_host_forget_dynamic_chunks() {
    spinlock_irqsave_guard g(percpu_alloc_lock);
    for (int i = 0; i < percpu_slot_count; i++)
        list_for_each_safe(p, tmp, &percpu_slots[i]) {
            if (!list_entry(p, percpu_chunk_record, list)->immutable) list_del_init(p);
        }
    percpu_scratch_pages = nullptr;
    percpu_scratch_bitmap = nullptr;
}
#endif

}  // namespace kern
