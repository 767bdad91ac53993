// The tunables that steer the page allocator, the suspend-time restriction of allocation flags,
// page-block isolation, the resize of the per-CPU lists and the memory report.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "core/kernel/setting.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/zone_setup.h"
#include "sched/waits/mutex.h"
#include "sched/work/cpu_stop.h"
#include "services/suspend.h"

namespace kern {

// Retunes the page allocator while it runs and reports its state. The tunable handlers store a
// value through the setting helpers, then work out the watermarks, reserves or per-CPU limits of
// memory_node from it. Suspend narrows the allowed allocation flags and later puts the saved mask
// back. Isolation switches a page block's type and moves its free pages under the zone lock, so
// that both change together. The capacity sums and the report only read the zones.
int cpu_list_fraction;
// Zero means that no restriction is in force, so this is both the saved mask and the mark that one
// was saved.
u32 saved_alloc_mask;
// A fraction below 8 would give a CPU more than an eighth of its zone (0 would divide by zero).
int cpu_list_fraction_min = 8;
int lower_zone_ratio_min = 1;

// Only a successful write recomputes the marks. The 128 KB to 64 MB range applies to the default
// chosen at start-up, not to a value written here.
int free_floor_kb_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector(e, write, buffer, length, position);
    if (write && !r) zone_watermarks_setup();
    return r;
}

int lower_zone_ratio_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector_minmax(e, write, buffer, length, position);
    // Runs after reads and failed writes too; with unchanged ratios it arrives at the same
    // reserves again.
    lowmem_reserve_setup();
    return r;
}

int cpu_list_fraction_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector_minmax(e, write, buffer, length, position);
    // An empty write stores nothing: the fraction may still be unset (0).
    if (!write || r < 0 || cpu_list_fraction < cpu_list_fraction_min) return r;
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        // With fraction 8, a zone of 262144 pages allows each CPU 32768 pages, and the batch stops
        // at 96. A high below 4 would give batch 0, hence the floor of 1.
        u32 high = z.present_pages / u32(cpu_list_fraction);
        u32 batch = high / 4 > 96 ? 96 : high / 4;
        if (batch < 1) batch = 1;
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            cpu_page_set* set = per_cpu_ptr(z.cpu_sets, cpu);
            // Other CPUs keep running and may read these fields meanwhile. Each value is stored
            // whole, but a reader can see the new high with the old batch. Pages already on the
            // lists are not drained here.
            __atomic_store_n(&set->high, high, __ATOMIC_RELAXED);
            __atomic_store_n(&set->batch, batch, __ATOMIC_RELAXED);
        }
    }
    return r;
}

// The tunables' table entries (the tunables tree lists them once it exists).
tunable_entry free_floor_kb_setting = {.name = "free_floor_kb", .data = &free_floor_kb, .max_length = 4, .mode = 0644, .handler = free_floor_kb_handler,
                                       .bound_min = nullptr, .bound_max = nullptr};
tunable_entry lower_zone_ratio_setting = {.name = "lower_zone_ratio", .data = lower_zone_ratio, .max_length = int(sizeof(lower_zone_ratio)),
                                          .mode = 0644, .handler = lower_zone_ratio_handler, .bound_min = &lower_zone_ratio_min, .bound_max = nullptr};
tunable_entry cpu_list_fraction_setting = {.name = "cpu_list_fraction", .data = &cpu_list_fraction, .max_length = 4, .mode = 0644,
                                           .handler = cpu_list_fraction_handler, .bound_min = &cpu_list_fraction_min, .bound_max = nullptr};

// Suspend: no I/O or file-system work in allocations while devices sleep. Only the sleep
// sequence changes the mask, under its mutex; a caller without it is told, then served.
void alloc_mask_restrict_io() {
    if (!mutex_is_held(&system_sleep_mutex)) log_printf(KERN_WARNING "allocation mask restricted without the sleep mutex\n");
    // Restrict and restore must alternate: a second restrict saves the narrowed mask over the full
    // one, and the restore would then bring back the narrowed one.
    if (saved_alloc_mask) log_printf(KERN_WARNING "allocation mask already restricted\n");
    saved_alloc_mask = alloc_flags_allowed_mask;
    alloc_flags_allowed_mask &= ~allocation_flags(alloc_may_io | alloc_may_fs);
}

void alloc_mask_restore() {
    if (!mutex_is_held(&system_sleep_mutex)) log_printf(KERN_WARNING "allocation mask restored without the sleep mutex\n");
    // Without an earlier restrict the mask is left alone; copying the 0 would forbid every flag.
    if (saved_alloc_mask) {
        alloc_flags_allowed_mask = saved_alloc_mask;
        saved_alloc_mask = 0;
    }
}

bool alloc_mask_storage_suspended() {
    // True as soon as either of the two flags is missing, not only when both are.
    return (alloc_flags_allowed_mask & (alloc_may_io | alloc_may_fs)) != (alloc_may_io | alloc_may_fs);
}

// Free capacity of the zones up to `highest`: present pages above each zone's high mark.
u32 zone_free_capacity_sum(int highest) {
    u32 sum = 0;
    // The walk ends at the null zone written by memory_node_finish.
    for (zone_list_entry* e = memory_node.zonelist.entries; e->zone; e++) {
        if (e->zone_idx > highest) continue;
        u32 high = e->zone->watermark[wmark_high];
        // The test keeps the unsigned subtraction from wrapping in a zone smaller than its high
        // mark. Present 4096 and high 24 add 4072, however many pages are in use.
        if (e->zone->present_pages > high) sum += e->zone->present_pages - high;
    }
    return sum;
}
// Index 1 is the Normal zone, so HighMem and Movable pages are left out.
u32 low_zone_free_capacity() { return zone_free_capacity_sum(1); }
u32 all_zone_free_capacity() { return zone_free_capacity_sum(3); }

namespace {

int zone_cpu_lists_resize_cb(void* arg) {
    auto* z = static_cast<zone_record*>(arg);
    u32 b = cpu_batch_size(z->present_pages);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        u32 irq = irq_save();
        // Must come before the init, which clears the set and would lose the pages still listed in
        // it.
        cpu_page_lists_drain(cpu);
        cpu_page_set_init(per_cpu_ptr(z->cpu_sets, cpu), b);
        irq_restore(irq);
    }
    return 0;
}

}  // namespace

// One CPU rewrites the sets of all the others, so they are halted to keep them from using a set
// between its drain and its new limits.
void zone_cpu_lists_resize(zone_record* z) { halt_all_cpus_and_run(zone_cpu_lists_resize_cb, z, nullptr); }

// Isolation.

bool page_block_all_movable(zone_record* z, page_record* page) {
    // Either condition answers for the whole block without looking at its frames. Otherwise page
    // should be the block's first frame, as the scan runs a full block's length from it.
    if (z == &memory_node.zones[zone_movable] || page_block_type(page) == mobility_movable) return true;
    u32 pfn = page_to_pfn(page);
    for (u32 i = 0; i < page_block_pages; i++) {
        if (pfn + i >= page_frame_limit) break;
        page_record* p = pfn_to_page(pfn + i);
        // For a frame inside a compound page the reference count is read from the head.
        page_record* head = compound_head(p);
        if (page_ref_count(head) == 0) {
            // A free buddy block keeps its order in private_word. At i = 8 with order 3, i becomes
            // 15 and the loop's step takes it to 16, the first frame after the block.
            if (p->map_count == map_count_buddy) i += (1u << p->private_word) - 1;
            continue;
        }
        // A frame in use but off the LRU lists is taken as not movable, and one such frame rules
        // out the block.
        if (!page_flag_test(p, pg_lru)) return false;
    }
    return true;
}

bool page_block_removable(page_record* page) {
    zone_record* z = page_zone(page);
    u32 pfn = page_to_pfn(page);
    // Records below the first zone carry zone number 0 without lying in that zone's span. No lock
    // is taken here, so the answer can go stale; page_block_isolate tests again under the lock.
    if (pfn < z->first_pfn || pfn >= z->first_pfn + z->spanned_pages) return false;
    return page_block_all_movable(z, page);
}

int page_block_isolate(page_record* page) {
    zone_record* z = page_zone(page);
    int r = -ebusy;
    {
        spinlock_irqsave_guard g(z->lock);
        if (page_block_all_movable(z, page)) {
            page_block_type_set(page, mobility_isolated);
            block_free_pages_move(z, page, mobility_isolated);
            r = 0;
        }
    }
    // Pages of the block may still sit on per-CPU lists, which the move above did not reach. The
    // drain runs after the guard's scope has released the zone lock.
    if (!r) percpu_lists_drain_all();
    return r;
}

void page_block_unisolate(page_record* page) {
    zone_record* z = page_zone(page);
    spinlock_irqsave_guard g(z->lock);
    // A block that is not isolated keeps its type, so a stray call cannot turn a reserve block
    // movable. An isolated one becomes movable whatever it was before.
    if (page_block_type(page) != mobility_isolated) return;
    page_block_type_set(page, mobility_movable);
    block_free_pages_move(z, page, mobility_movable);
}

// The memory report.

bool report_node_filtered(u32 filter, int node) {
    (void)node;  // one node: the running task may always use it
    (void)filter;
    return false;
}

void free_area_report(u32 filter) {
    auto g = [](int item) {
        long v = global_stat_read(item);
        return v < 0 ? 0l : v;
    };
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z) || report_node_filtered(filter, 0)) continue;
        log_printf(KERN_INFO "%s per-cpu:\n", z.name);
        for (int cpu = 0; cpu < max_cpus; cpu++) {
            cpu_page_set* s = per_cpu_ptr(z.cpu_sets, cpu);
            log_printf(KERN_INFO "CPU %4d: hi:%5u, btch:%4u usd:%4u\n", cpu, s->high, s->batch, s->count);
        }
    }
    // The counters are printed without labels, so this order is the only key to reading the line.
    static const int global_items[] = {2, 1, 21, 4, 3, 22, 5, 10, 11, 16, 0, 12, 13, 8, 23, 14, 17};
    char line[256];
    int n = 0;
    for (int item : global_items) n += snprintf(line + n, sizeof line - size_t(n), " %ld", g(item));
    log_printf(KERN_INFO "counters:%s\n", line);
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        auto zs = [&](int item) {
            long v = zone_stat_read(&z, item);
            return (v < 0 ? 0l : v) * 4;
        };
        // Values and labels are paired by position alone, and the item numbers are not in
        // sequence; a new field must go into both at the same place.
        log_printf(KERN_INFO "%s free:%ldkB min:%ukB low:%ukB high:%ukB active_anon:%ldkB inactive_anon:%ldkB "
                             "active_file:%ldkB inactive_file:%ldkB unevictable:%ldkB isolated_anon:%ldkB "
                             "isolated_file:%ldkB present:%ukB mlocked:%ldkB dirty:%ldkB writeback:%ldkB "
                             "mapped:%ldkB shmem:%ldkB slab_reclaimable:%ldkB slab_unreclaimable:%ldkB "
                             "kernel_stack:%ldkB pagetables:%ldkB unstable:%ldkB bounce:%ldkB "
                             "writeback_tmp:%ldkB pages_scanned:%u all_unreclaimable? %s\n",
                   z.name, zs(0), z.watermark[wmark_min] * 4, z.watermark[wmark_low] * 4,
                   z.watermark[wmark_high] * 4, zs(2), zs(1), zs(4), zs(3), zs(5), zs(21), zs(22),
                   z.present_pages * 4, zs(6), zs(10), zs(11), zs(8), zs(23), zs(12), zs(13), zs(15) * 8, zs(14),
                   zs(16), zs(17), zs(20), z.pages_scanned, z.all_unreclaimable ? "yes" : "no");
        log_printf(KERN_INFO "lowmem_reserve[]: %u %u %u %u\n", z.reserve[0], z.reserve[1], z.reserve[2],
                   z.reserve[3]);
    }
    for (zone_record& z : memory_node.zones) {
        if (!zone_populated(&z)) continue;
        u32 counts[order_count];
        {
            // The counts are copied under the lock and printed after it, so the slow logging does
            // not run with interrupts off.
            spinlock_irqsave_guard lk(z.lock);
            for (int o = 0; o < order_count; o++) counts[o] = z.free_area[o].count;
        }
        n = 0;
        u64 total = 0;
        for (int o = 0; o < order_count; o++) {
            n += snprintf(line + n, sizeof line - size_t(n), "%u*%ukB ", counts[o], 4u << o);
            // Order o is 4 << o KB, so five free blocks of order 3 add 5 * 32 = 160 KB.
            total += u64(counts[o]) << (o + 2);
        }
        log_printf(KERN_INFO "%s: %s= %llukB\n", z.name, line, static_cast<unsigned long long>(total));
    }
    log_printf(KERN_INFO "%ld total pagecache pages\n", g(9));
}

}  // namespace kern
