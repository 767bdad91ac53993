// Zone set-up: records and spans of the node, per-CPU page-list sizes, the zone list, the
// watermarks and the reserves the allocator steers by.
#include "memory/pages/zone_setup.h"

#include "base/lib/string.h"
#include "base/log.h"

namespace kern {

// Builds the node's zones step by step: memory_node_init gives frames reserved records and zones
// their spans, memory_range_present counts RAM, memory_range_free passes frames to the buddy
// lists, and memory_node_finish derives the zone list, per-CPU sizes, reserves and watermarks. The
// counts must be in before the finish, because its figures are worked out from present_pages. The
// watermark and reserve functions can run again later when a tunable changes; both end by
// recomputing the shared totals.
u32 free_floor_kb;
// Entry i divides the pages of the zones above zone i to give zone i's reserve, so a larger ratio
// keeps back less.
int lower_zone_ratio[zone_count - 1] = {256, 32, 32};
u32 reserve_pages_total;
u32 commit_reserve_pages_total;

namespace {

constexpr const char* zone_names[zone_count] = {"DMA", "Normal", "HighMem", "Movable"};
// Three bits per 512-page block. Without storage of the caller's the built-in table has room
// for 2 GB a zone (enough for the test nodes); the bring-up sizes storage for the real spans.
constexpr u32 page_block_words = 3 * 1024 / 32;
u32 page_block_bits[zone_count][page_block_words];
KERN_PERCPU(cpu_page_set, zone_cpu_sets[zone_count]);

// Counts up from 0 to the largest r whose square fits, so the result rounds down (17 gives 4) and
// the cost grows with the root.
u32 int_sqrt(u64 x) {
    u64 r = 0;
    while ((r + 1) * (r + 1) <= x) r++;
    return u32(r);
}

}  // namespace

u32 lowmem_frame_limit;

// Frames 500 to 519 touch two blocks although they are only 20 frames. Eight blocks need 24 bits,
// which is one word, plus the slack word: 2.
u32 page_block_flag_words(u32 first_pfn, u32 end_pfn) {
    if (end_pfn <= first_pfn) return 0;
    // Blocks counted from the first one's aligned start (as page_block_type reads them), and a
    // word of slack: a block's three bits may straddle two words.
    u32 blocks = ((end_pfn - 1) >> page_block_order) - (first_pfn >> page_block_order) + 1;
    return (3 * blocks + 31) / 32 + 1;
}

void memory_node_init(page_record* records, u32 first_pfn, u32 frame_limit, const u32 zone_end[zone_count],
                      u32* block_flags) {
    node_record* node = &memory_node;
    memset(node, 0, sizeof(*node));
    memset(page_block_bits, 0, sizeof(page_block_bits));
    // The memset cleared the zones' counters but not the global ones. They are brought back
    // through zone 0, whose own counter is then zeroed again.
    for (int i = 0; i < zone_stat_items; i++) {
        long v = global_stat_read(i);
        if (v) zone_counter_mod(&node->zones[0], i, -v);  // global counters back to 0
        node->zones[0].stats[i] = 0;
    }
    page_record_base = records;
    page_frame_limit = frame_limit;
    node->first_pfn = first_pfn;
    node->spanned_pages = frame_limit - first_pfn;
    u32 start = first_pfn;
    for (int i = 0; i < zone_count; i++) {
        zone_record* z = &node->zones[i];
        // An end below the running start makes the zone empty rather than letting its span wrap or
        // overlap the zone before it.
        u32 end = zone_end[i] < start ? start : zone_end[i];
        z->lock = SPINLOCK_INIT(zone_names[i]);
        z->lru_lock = SPINLOCK_INIT("lru_lock");
        for (auto& l : z->lru) list_init(&l);
        z->name = zone_names[i];
        z->node = node;
        z->first_pfn = start;
        z->spanned_pages = end - start;
        // The caller's storage is cut up by this same function, zone after zone, so it must hold
        // the sum of these results.
        u32 words = page_block_flag_words(start, end);
        if (block_flags) {
            memset(block_flags, 0, words * sizeof(u32));
            z->page_block_flags = block_flags;
            block_flags += words;
        } else {
            if (words > page_block_words)
                panic_halt("zone %s: %u frames need storage for their page-block flags", zone_names[i], end - start);
            z->page_block_flags = page_block_bits[i];
        }
        z->cpu_sets = &zone_cpu_sets[i];
        for (auto& area : z->free_area)
            for (auto& l : area.lists) list_init(&l);
        // A span may reach past frame_limit, but records has no entries there.
        for (u32 pfn = start; pfn < end && pfn < frame_limit; pfn++) {
            page_record* p = &records[pfn];
            memset(p, 0, sizeof(*p));
            // memory_range_free later clears only the reserved bit, so the zone number stays in
            // the flags.
            p->flags = (u32(i) << pg_zone_shift) | page_flag(pg_reserved);
            p->map_count = -1;
            p->ref_count = 1;
            // The type is stored once per block, at its aligned frame. A zone that begins inside a
            // block also needs it set at its first frame.
            if ((pfn & (page_block_pages - 1)) == 0 || pfn == start) page_block_type_set(p, mobility_movable);
        }
        start = end;
    }
    // High memory and everything above it has no linear address.
    lowmem_frame_limit = zone_end[zone_highmem - 1] < frame_limit ? zone_end[zone_highmem - 1] : frame_limit;
    // Frames below the first zone still need records that never look free.
    for (u32 pfn = 0; pfn < first_pfn && pfn < frame_limit; pfn++) {
        memset(&records[pfn], 0, sizeof(page_record));
        records[pfn].flags = page_flag(pg_reserved);
        records[pfn].map_count = -1;
        records[pfn].ref_count = 1;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++)
        for (int i = 0; i < zone_count; i++) cpu_page_set_init(per_cpu_ptr(&zone_cpu_sets[i], cpu), 0);
}

// Each zone gets its overlap with the range: with a boundary at 4096, [4000, 5000) adds 96 pages
// below it and 904 above. A range passed twice is counted twice.
void memory_range_present(u32 start_pfn, u32 end_pfn) {
    for (zone_record& z : memory_node.zones) {
        u32 s = start_pfn > z.first_pfn ? start_pfn : z.first_pfn;
        u32 e = end_pfn < z.first_pfn + z.spanned_pages ? end_pfn : z.first_pfn + z.spanned_pages;
        if (s < e) z.present_pages += e - s;
    }
}

// Frames 3 to 15 of one zone go out as blocks of 1, 4 and 8 pages, starting at 3, 4 and 8. The
// records must already be set up, since the zone is looked up through them.
void memory_range_free(u32 start_pfn, u32 end_pfn) {
    if (end_pfn > page_frame_limit) end_pfn = page_frame_limit;
    u32 pfn = start_pfn;
    while (pfn < end_pfn) {
        // The largest aligned block that fits, not crossing a zone boundary.
        zone_record* z = page_zone(pfn_to_page(pfn));
        u32 zone_end = z->first_pfn + z->spanned_pages;
        unsigned order = max_order;
        while (order && ((pfn & ((1u << order) - 1)) || pfn + (1u << order) > end_pfn ||
                         pfn + (1u << order) > zone_end))
            order--;
        for (u32 i = 0; i < (1u << order); i++) {
            page_record* p = pfn_to_page(pfn + i);
            p->flags &= ~page_flag(pg_reserved);
            p->ref_count = 0;
        }
        pages_free_to_buddy(pfn_to_page(pfn), order);
        pfn += 1u << order;
    }
}

// The result is one less than a power of two, from 0 to 31. For 262144 pages, 256 is capped to
// 128, quartered to 32, raised to 48 and cut to 31; 1024 pages give 0.
u32 cpu_batch_size(u32 present_pages) {
    u32 b = present_pages / 1024;
    if (u64(b) * page_size > 512 * 1024) b = 128;
    b /= 4;
    if (b < 1) b = 1;
    u32 v = b + b / 2;
    return (1u << (bit_length(v) - 1)) - 1;
}

// Pages still on the lists would be lost by the memset, so a set in use must be drained first.
// Batch 0 makes high 0 but is stored as 1.
void cpu_page_set_init(cpu_page_set* set, u32 batch) {
    memset(set, 0, sizeof(*set));
    for (auto& l : set->lists) list_init(&l);
    set->high = 6 * batch;
    set->batch = batch ? batch : 1;
}

// Highest zone first, so a walk reaches the DMA zone last. The returned slot is where the caller
// writes the terminator, so the array needs one entry beyond the populated zones.
zone_list_entry* zone_list_build(zone_list_entry* e) {
    for (int i = zone_count - 1; i >= 0; i--) {
        zone_record* z = &memory_node.zones[i];
        if (!zone_populated(z)) continue;
        e->zone = z;
        e->zone_idx = i;
        e++;
    }
    return e;
}

void memory_node_finish() {
    zone_list_entry* end = zone_list_build(memory_node.zonelist.entries);
    end->zone = nullptr;
    end->zone_idx = 0;
    for (zone_record& z : memory_node.zones) {
        u32 b = cpu_batch_size(z.present_pages);
        for (int cpu = 0; cpu < max_cpus; cpu++) cpu_page_set_init(per_cpu_ptr(z.cpu_sets, cpu), b);
    }
    if (!free_floor_kb) {
        // By default keep about sqrt(16 x low memory in KB) KB free, within 128 KB .. 64 MB.
        u64 low_kb = 0;
        for (int i = 0; i < zone_count; i++)
            if (i != zone_highmem) low_kb += u64(memory_node.zones[i].present_pages) * 4;
        // 1 GB of low memory is 1048576 KB, which gives 4096 KB. A floor that is already non-zero
        // is kept as it is.
        u32 kb = int_sqrt(low_kb * 16);
        free_floor_kb = kb < 128 ? 128 : kb > 65536 ? 65536 : kb;
    }
    lowmem_reserve_setup();
    zone_watermarks_setup();
}

void zone_watermarks_setup() {
    u32 pages_min = free_floor_kb >> 2;
    u64 lowmem = 0;
    for (int i = 0; i < zone_count; i++)
        if (i != zone_highmem) lowmem += memory_node.zones[i].present_pages;
    for (int i = 0; i < zone_count; i++) {
        zone_record* z = &memory_node.zones[i];
        // Held for the block moves as well as the marks, since those relink pages on the zone's
        // free lists.
        spinlock_irqsave_guard g(&z->lock);
        // With a floor of 1024 pages, a zone holding three quarters of low memory gets min 768,
        // low 960 and high 1152.
        u32 tmp = lowmem ? u32(u64(pages_min) * z->present_pages / lowmem) : 0;
        u32 min = tmp;
        // High memory is left out of the low-memory sum, so its min comes from its own size; the
        // gaps to low and high still come from tmp.
        if (i == zone_highmem) {
            min = z->present_pages / 1024;
            min = min < 32 ? 32 : min > 128 ? 128 : min;
        }
        z->watermark[wmark_min] = min;
        z->watermark[wmark_low] = min + tmp / 4;
        z->watermark[wmark_high] = min + tmp / 2;
        // Keep up to two 512-page blocks of the reserve type for emergencies.
        u32 r = (min + page_block_pages - 1) / page_block_pages;
        if (r > 2) r = 2;
        u32 zone_end = z->first_pfn + z->spanned_pages;
        for (u32 pfn = (z->first_pfn + page_block_pages - 1) & ~(page_block_pages - 1); pfn < zone_end;
             pfn += page_block_pages) {
            if (pfn >= page_frame_limit) continue;
            page_record* p = pfn_to_page(pfn);
            u32 type = page_block_type(p);
            if (r) {
                bool reserved = false;
                for (u32 f = pfn; f < pfn + page_block_pages && f < zone_end && f < page_frame_limit; f++)
                    if (page_flag_test(pfn_to_page(f), pg_reserved)) reserved = true;
                if (reserved) continue;
                // Existing reserve blocks count towards r, so repeated runs do not pile up more.
                // Once r is 0, later ones go back to movable.
                if (type == mobility_reserve) {
                    r--;
                } else if (type == mobility_movable) {
                    page_block_type_set(p, mobility_reserve);
                    // Changing the type alone would leave the block's free pages on the lists of
                    // the old type.
                    block_free_pages_move(z, p, mobility_reserve);
                    r--;
                }
            } else if (type == mobility_reserve) {
                page_block_type_set(p, mobility_movable);
                block_free_pages_move(z, p, mobility_movable);
            }
        }
    }
    reserve_totals_compute();
}

void lowmem_reserve_setup() {
    for (int j = 0; j < zone_count; j++) {
        u32 p = memory_node.zones[j].present_pages;
        memory_node.zones[j].reserve[j] = 0;
        for (int i = j - 1; i >= 0; i--) {
            // A ratio of 0 would divide by zero, and a negative one would become a huge unsigned
            // divisor.
            if (lower_zone_ratio[i] < 1) lower_zone_ratio[i] = 1;
            memory_node.zones[i].reserve[j] = p / u32(lower_zone_ratio[i]);
            // Added after use, so the next zone down sees all pages above it up to zone j. With
            // 225280 Normal and 32768 HighMem pages, Normal keeps 1024 and DMA 258048 / 256 =
            // 1008.
            p += memory_node.zones[i].present_pages;
        }
    }
    reserve_totals_compute();
}

void reserve_totals_compute() {
    u32 total = 0;
    for (int i = 0; i < zone_count; i++) {
        zone_record* z = &memory_node.zones[i];
        u32 m = 0;
        for (int j = i; j < zone_count; j++)
            if (z->reserve[j] > m) m = z->reserve[j];
        m += z->watermark[wmark_high];
        // An empty HighMem zone still has a min mark of 32 pages; the cap makes it count as 0.
        if (m > z->present_pages) m = z->present_pages;
        z->kept_back_pages = m;
        total += m;
    }
    reserve_pages_total = total;
    commit_reserve_pages_total = total;
}

}  // namespace kern
