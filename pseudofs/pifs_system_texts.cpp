// More system-wide texts: the interrupt listing and soft-interrupt counts, the device-number
// list, the consoles, the kernel log, the memory statistics, zone
// and free-block texts, and the object-allocator and kernel virtual-area listings.
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/rwlock.h"
#include "base/user_copy.h"
#include "core/kernel/range_tree.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/console.h"
#include "core/log/kernel_log.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/irq/irq_files.h"
#include "irq_time/irq/irq_listing.h"
#include "irq_time/timers/timer_report.h"
#include "irq_time/timers/timer_usage.h"
#include "memory/cache/dirty_limits.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/kvirt_range.h"
#include "memory/objects/sized_alloc.h"
#include "memory/objects/slab_attr.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "pseudofs/pifs.h"
#include "pseudofs/pifs_core_image.h"
#include "pseudofs/pifs_system.h"
#include "pseudofs/terminal_driver.h"
#include "sched/core/run_queue.h"
#include "vfs/block/block_device.h"
#include "vfs/files/char_device.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Iterators over plain positions 0..last: the record is the position plus one (never null).
template <u32 (*Last)()>
void* position_start(text_iterator*, u64* pos) {
    return *pos <= Last() ? reinterpret_cast<void*>(uptr(*pos + 1)) : nullptr;
}
template <u32 (*Last)()>
void* position_next(text_iterator*, void*, u64* pos) {
    ++*pos;
    return *pos <= Last() ? reinterpret_cast<void*>(uptr(*pos + 1)) : nullptr;
}
void position_stop(text_iterator*, void*) {}
u32 record_position(void* record) { return u32(uptr(record) - 1); }

// Interrupts: one record per line number, then the processor's counter lines.
u32 irq_last() { return irq_number_count; }
int irq_list_show(text_iterator* it, void* record) { return irq_listing_show(it, record_position(record)); }
const text_iterator_ops irq_list_ops = {.start = position_start<irq_last>, .stop = position_stop,
                                        .next = position_next<irq_last>, .show = irq_list_show};
int pifs_irq_list_open(inode_record*, open_file* file) { return text_open(file, &irq_list_ops); }

}  // namespace

int pifs_soft_interrupt_counts_show(text_iterator* it, void*) {
    text_puts(it, "                ");
    for (int cpu = 0; cpu < max_cpus; cpu++)
        text_printf(it, "CPU%-8d", cpu);
    text_putc(it, '\n');
    for (u32 v = 0; v < deferred_vector_count; v++) {
        text_printf(it, "%12s:", deferred_irq_kind_names[v]);
        for (int cpu = 0; cpu < max_cpus; cpu++)
            text_printf(it, " %10u", per_cpu(cpu_interrupt_stats, cpu).deferred_calls[v]);
        text_putc(it, '\n');
    }
    return 0;
}

// Device numbers: 255 character-device slots, then 255 block-device slots.
constexpr u32 device_slots = 255;

// The block layer's slot printer: one line per major number in use, named after its first disk.
int block_slot_show(text_iterator* it, u32 major) {
    block_disk_ident disks[16];
    u32 n = block_disks_copy(disks, 16);
    for (u32 i = 0; i < n; i++) {
        if (device_major(disks[i].device_number) != major)
            continue;
        char name[32];
        strlcpy(name, disks[i].name, sizeof(name));
        for (u32 len = u32(strlen(name)); len > 1 && is_digit(name[len - 1]); len--)
            name[len - 1] = 0;
        text_printf(it, "%3u %s\n", major, name);
        break;
    }
    return 0;
}

// Every disk and partition with its size in 1024-byte blocks.
int pifs_partitions_show(text_iterator* it, void*) {
    block_partition_ident parts[48];
    u32 n = block_partitions_copy(parts, 48);
    text_puts(it, "major minor  #blocks  name\n\n");
    for (u32 i = 0; i < n; i++)
        text_printf(it, "%4u  %7u %10llu %s\n", device_major(parts[i].device_number),
                    device_minor(parts[i].device_number), (unsigned long long)(parts[i].sectors >> 1), parts[i].name);
    return 0;
}

namespace {

u32 devices_last() { return 2 * device_slots - 1; }
int pifs_devices_show(text_iterator* it, void* record) {
    u32 at = record_position(record);
    if (at < device_slots) {
        if (at == 0)
            text_puts(it, "Character devices:\n");
        return chardev_list_show(it, at);
    }
    if (at == device_slots)
        text_puts(it, "\nBlock devices:\n");
    return block_slot_show(it, at - device_slots);
}
}  // namespace

const text_iterator_ops pifs_devices_ops = {.start = position_start<devices_last>, .stop = position_stop,
                                            .next = position_next<devices_last>, .show = pifs_devices_show};

namespace {

int pifs_devices_open(inode_record*, open_file* file) { return text_open(file, &pifs_devices_ops); }

// Consoles, under the console lock for the whole read.
void* pifs_console_list_start(text_iterator*, u64* pos) {
    console_take();
    console_driver* c = console_driver_list;
    for (u64 n = *pos; c && n; n--)
        c = c->next;
    return c;
}
void* pifs_seq_cb_a(text_iterator*, void* record, u64* pos) {
    ++*pos;
    return static_cast<console_driver*>(record)->next;
}
void pifs_console_list_stop(text_iterator*, void*) { console_release_and_flush(); }

struct console_flag_letter {
    u16 flag;
    char letter;
};
const console_flag_letter console_flag_letters[] = {
    {con_enabled, 'E'}, {con_console_device, 'C'}, {con_boot, 'B'},
    {con_replay, 'p'},  {con_any_time, 'a'},       {con_all_levels, 'l'},
};

int pifs_console_show(text_iterator* it, void* record) {
    auto* c = static_cast<console_driver*>(record);
    u32 before = it->count;
    text_printf(it, "%s%d", c->name, c->index);
    u32 printed = it->count - before;
    for (u32 n = printed < 21 ? 21 - printed : 1; n; n--)
        text_putc(it, ' ');
    // No console reads input through this record.
    text_printf(it, "%c%c%c (", '-', c->write ? 'W' : '-', c->unblank ? 'U' : '-');
    for (const console_flag_letter& f : console_flag_letters)
        text_putc(it, (c->flags & f.flag) ? f.letter : ' ');
    text_putc(it, ')');
    int index = 0;
    if (terminal_driver* t = c->device ? c->device(c, &index) : nullptr)
        text_printf(it, " %4u:%u", t->major, t->minor_start + u32(index));
    text_putc(it, '\n');
    return 0;
}
const text_iterator_ops console_ops = {.start = pifs_console_list_start, .stop = pifs_console_list_stop,
                                       .next = pifs_seq_cb_a, .show = pifs_console_show};
int pifs_console_open(inode_record*, open_file* file) { return text_open(file, &console_ops); }

// The kernel log.
int pifs_kernel_log_open(inode_record*, open_file*) { return log_action(log_action_open, nullptr, 0, 1); }
int pifs_kernel_log_release(inode_record*, open_file*) { return log_action(log_action_close, nullptr, 0, 1); }
long pifs_kernel_log_read(open_file* file, char* user_buffer, u32 count, s64*) {
    if ((file->status_flags & 0x800) && log_action(log_action_unread_size, nullptr, 0, 1) == 0)
        return -eagain;
    return log_action(log_action_read, user_buffer, int(count), 1);
}
u32 pifs_kernel_log_poll(open_file* file, poll_table_record* table) {
    poll_wait(file, &log_reader_wait_queue, table);
    return log_action(log_action_unread_size, nullptr, 0, 1) ? 0x41 : 0;
}

// Memory statistics: one snapshot, taken at the start of the read.
const char* const zone_counter_names[zone_stat_items] = {
    "nr_free_pages", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
    "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_unstable",
    "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_writeback_temp", "nr_isolated_anon",
    "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written", "nr_anon_transparent_hugepages",
};

const char* const zone_names_short[zone_count] = {"DMA", "Normal", "HighMem", "Movable"};

// The event counters' names, in their counters' order.
const char* const event_names[vm_event_count] = {
    "pgpgin", "pgpgout", "pswpin", "pswpout",
    "pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
    "pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault",
    "pgrefill_dma", "pgrefill_normal", "pgrefill_high", "pgrefill_movable",
    "pgsteal_kswapd_dma", "pgsteal_kswapd_normal", "pgsteal_kswapd_high", "pgsteal_kswapd_movable",
    "pgsteal_direct_dma", "pgsteal_direct_normal", "pgsteal_direct_high", "pgsteal_direct_movable",
    "pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high", "pgscan_kswapd_movable",
    "pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high", "pgscan_direct_movable",
    "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "kswapd_skip_congestion_wait",
    "pageoutrun", "allocstall", "pgrotated", "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded",
    "unevictable_pgs_mlockfreed",
};
static_assert(ev_sectors_in == 0 && ev_sectors_out == 1 && ev_faults == 11 && ev_major_faults == 12);
// The 27 counters, the two dirty limits, the 52 events.
constexpr u32 statistics_lines = zone_stat_items + 2 + vm_event_count;
static_assert(statistics_lines == 81);

const char* statistics_name(u32 line) {
    if (line < u32(zone_stat_items))
        return zone_counter_names[line];
    line -= zone_stat_items;
    if (line < 2)
        return line ? "nr_dirty_background_threshold" : "nr_dirty_threshold";
    return event_names[line - 2];
}

// The whole text comes from one snapshot taken when a read starts (lines of one read agree
// with each other); the record is the line's value in it.
void* statistics_start(text_iterator* it, u64* pos) {
    if (*pos >= statistics_lines)
        return nullptr;
    auto* v = static_cast<u64*>(sized_alloc(statistics_lines * sizeof(u64), alloc_kernel));
    if (!v)
        return err_ptr<void>(-enomem);
    u32 n = 0;
    for (int i = 0; i < zone_stat_items; i++) {
        long c = global_stat_read(i);
        v[n++] = c > 0 ? u64(c) : 0;
    }
    u32 background = 0, hard = 0;
    dirty_thresholds_global(&background, &hard);
    v[n++] = hard;
    v[n++] = background;
    u64* ev = v + n;
    for (int e = 0; e < vm_event_count; e++)
        ev[e] = memory_event_sum(memory_event(e));
    // Sectors of 512 bytes shown as kB.
    ev[ev_sectors_in] /= 2;
    ev[ev_sectors_out] /= 2;
    it->private_data = v;
    return &v[*pos];
}
void* statistics_next(text_iterator* it, void*, u64* pos) {
    ++*pos;
    return *pos < statistics_lines ? static_cast<u64*>(it->private_data) + *pos : nullptr;
}
void statistics_stop(text_iterator* it, void*) {
    object_free(it->private_data);
    it->private_data = nullptr;
}
int statistics_show(text_iterator* it, void* record) {
    auto* v = static_cast<u64*>(record);
    u32 line = u32(v - static_cast<u64*>(it->private_data));
    text_printf(it, "%s %llu\n", statistics_name(line), (unsigned long long)*v);
    return 0;
}

}  // namespace

const text_iterator_ops pifs_memory_statistics_ops = {
    .start = statistics_start, .stop = statistics_stop, .next = statistics_next, .show = statistics_show};

namespace {

// Zones with pages, each with its allocator lock held while printed.
void zone_walk_locked(text_iterator* it, void (*print)(text_iterator*, zone_record*)) {
    for (int z = 0; z < zone_count; z++) {
        zone_record* zone = &memory_node.zones[z];
        if (!zone_populated(zone))
            continue;
        spinlock_irqsave_guard g(&zone->lock);
        print(it, zone);
    }
}

u32 clamped(long v) { return v > 0 ? u32(v) : 0; }

void free_blocks_line(text_iterator* it, zone_record* z) {
    text_printf(it, "Node %d, zone %8s ", memory_node.node_id, z->name ? z->name : zone_names_short[zone_idx(z)]);
    for (int o = 0; o < order_count; o++)
        text_printf(it, "%6u ", z->free_area[o].count);
    text_putc(it, '\n');
}

const char* const mobility_names[mobility_types] = {"Unmovable", "Reclaimable", "Movable", "Reserve", "Isolate"};

void type_free_lines(text_iterator* it, zone_record* z) {
    for (u32 t = 0; t < mobility_types; t++) {
        text_printf(it, "Node %4d, zone %8s, type %12s ", memory_node.node_id, z->name, mobility_names[t]);
        for (int o = 0; o < order_count; o++) {
            u32 n = 0;
            list_node* head = &z->free_area[o].lists[t];
            for (list_node* l = head->next; l != head; l = l->next)
                n++;
            text_printf(it, "%6u ", n);
        }
        text_putc(it, '\n');
    }
}

void type_block_line(text_iterator* it, zone_record* z) {
    u32 counts[mobility_types] = {};
    u32 end = z->first_pfn + z->spanned_pages;
    for (u32 pfn = z->first_pfn; pfn < end; pfn += page_block_pages) {
        if (pfn >= page_frame_limit)
            break;
        u32 type = page_block_type(pfn_to_page(pfn));
        if (type < mobility_types)
            counts[type]++;
    }
    text_printf(it, "Node %d, zone %8s ", memory_node.node_id, z->name);
    for (u32 t = 0; t < mobility_types; t++)
        text_printf(it, "%12u ", counts[t]);
    text_putc(it, '\n');
}

void zone_info_lines(text_iterator* it, zone_record* z) {
    text_printf(it, "Node %d, zone %8s\n  pages free     %u\n        min      %u\n        low      %u\n"
                    "        high     %u\n        scanned  %u\n        spanned  %u\n        present  %u\n",
                memory_node.node_id, z->name, clamped(zone_stat_read(z, stat_free_pages)), z->watermark[wmark_min],
                z->watermark[wmark_low], z->watermark[wmark_high], z->pages_scanned, z->spanned_pages,
                z->present_pages);
    for (int i = 0; i < zone_stat_items; i++)
        text_printf(it, "    %-12s %u\n", zone_counter_names[i], clamped(zone_stat_read(z, i)));
    text_puts(it, "        protection: (");
    for (int i = 0; i < zone_count; i++)
        text_printf(it, "%s%u", i ? ", " : "", z->reserve[i]);
    text_puts(it, ")\n  pagesets\n");
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu) || !z->cpu_sets)
            continue;
        cpu_page_set* s = per_cpu_ptr(z->cpu_sets, cpu);
        text_printf(it, "    cpu: %d\n              count: %u\n              high:  %u\n              batch: %u\n"
                        "  vm stats threshold: %d\n",
                    cpu, s->count, s->high, s->batch, s->stat_threshold);
    }
    text_printf(it, "  all_unreclaimable: %u\n  start_pfn:         %u\n  inactive_ratio:    %u\n",
                z->all_unreclaimable, z->first_pfn, z->inactive_ratio);
}

}  // namespace

int pifs_free_blocks_show(text_iterator* it, void*) {
    zone_walk_locked(it, free_blocks_line);
    return 0;
}
int pifs_block_types_show(text_iterator* it, void*) {
    text_printf(it, "Page block order: %d\nPages per block:  %u\n\nFree pages count per migrate type at order ",
                page_block_order, page_block_pages);
    for (int o = 0; o < order_count; o++)
        text_printf(it, "%6d ", o);
    text_puts(it, "\n");
    zone_walk_locked(it, type_free_lines);
    text_printf(it, "\n%-23s", "Number of blocks type ");
    for (u32 t = 0; t < mobility_types; t++)
        text_printf(it, "%12s ", mobility_names[t]);
    text_putc(it, '\n');
    zone_walk_locked(it, type_block_line);
    return 0;
}
int pifs_zone_info_show(text_iterator* it, void*) {
    zone_walk_locked(it, zone_info_lines);
    return 0;
}

// The kernel virtual-area window: its size, what is used in it and its largest gap.
void pifs_kvirt_stats(pifs_kvirt_info* info) {
    info->used = info->largest = 0;
    uptr start = kvirt_range_start(), end = kvirt_range_end();
    rwlock_read_acquire(&kvirt_list_lock);
    uptr previous_end = start;
    for (kernel_virtual_area_record* a = kvirt_list_head; a; a = a->next) {
        uptr at = a->address;
        if (at >= end)
            break;
        if (at < start)
            continue;
        info->used += a->size;
        if (at > previous_end && at - previous_end > info->largest)
            info->largest = at - previous_end;
        previous_end = at + a->size;
    }
    if (end > previous_end && end - previous_end > info->largest)
        info->largest = end - previous_end;
    rwlock_read_release(&kvirt_list_lock);
    info->total = end - start;
}

namespace {

template <int (*Show)(text_iterator*, void*)>
int single_open(inode_record*, open_file* file) {
    return text_single_open(file, Show, nullptr);
}
template <int (*Show)(text_iterator*, void*)>
constexpr file_ops single_ops = {.seek = text_seek, .read = text_read, .open = single_open<Show>,
                                 .release = text_single_release};
template <int (*Open)(inode_record*, open_file*)>
constexpr file_ops iterator_ops = {.seek = text_seek, .read = text_read, .open = Open, .release = text_release};

int slab_info_open(inode_record*, open_file* file) { return text_open(file, &slab_info_ops); }
// The opener's capability decides whether the listing shows addresses.
int kvirt_listing_open(inode_record*, open_file* file) {
    if (int r = text_open(file, &kvirt_list_ops))
        return r;
    return kvirt_list_open(static_cast<text_iterator*>(file->private_data));
}

int memory_statistics_open(inode_record*, open_file* file) { return text_open(file, &pifs_memory_statistics_ops); }

const file_ops slab_info_file_ops = {
    .seek = text_seek, .read = text_read, .write = slab_info_write, .open = slab_info_open, .release = text_release};
const file_ops kernel_log_file_ops = {.read = pifs_kernel_log_read, .poll = pifs_kernel_log_poll,
                                      .open = pifs_kernel_log_open, .release = pifs_kernel_log_release};
const file_ops memory_statistics_ops = {.seek = text_seek, .read = text_read, .open = memory_statistics_open,
                                        .release = text_release};
const file_ops timer_report_ops = {.seek = text_seek, .read = text_read, .open = timer_report_open,
                                   .release = text_single_release};
const file_ops range_memory_file_ops = {.seek = text_seek, .read = text_read, .open = range_memory_open,
                                        .release = text_release_private};
const file_ops range_ports_file_ops = {.seek = text_seek, .read = text_read, .open = range_ports_open,
                                       .release = text_release_private};
const file_ops timer_usage_ops = {.seek = text_seek, .read = text_read, .write = timer_usage_write,
                                  .open = timer_usage_open, .release = timer_usage_release};

struct text_file {
    const char* name;
    u16 mode;
    const file_ops* ops;
};

const text_file text_files[] = {
    {"interrupts", 0, &iterator_ops<pifs_irq_list_open>},
    {"softirqs", 0, &single_ops<pifs_soft_interrupt_counts_show>},
    {"devices", 0, &iterator_ops<pifs_devices_open>},
    {"partitions", 0, &single_ops<pifs_partitions_show>},
    {"consoles", 0, &iterator_ops<pifs_console_open>},
    {"kmsg", inode_mode_regular | 0400, &kernel_log_file_ops},
    {"vmstat", 0, &memory_statistics_ops},
    {"zoneinfo", 0, &single_ops<pifs_zone_info_show>},
    {"buddyinfo", 0, &single_ops<pifs_free_blocks_show>},
    {"pagetypeinfo", 0, &single_ops<pifs_block_types_show>},
    {"slabinfo", inode_mode_regular | 0600, &slab_info_file_ops},
    {"vmallocinfo", inode_mode_regular | 0400, &iterator_ops<kvirt_listing_open>},
    {"locks", 0, &iterator_ops<lock_list_view_open>},
    {"timers", inode_mode_regular | 0400, &timer_report_ops},
    {"timer_usage", inode_mode_regular | 0600, &timer_usage_ops},
    {"iomem", 0, &range_memory_file_ops},
    {"ioports", 0, &range_ports_file_ops},
};

}  // namespace

int pifs_system_texts_init() {
    for (const text_file& f : text_files)
        if (!pifs_entry_make_with_data(f.name, f.mode, nullptr, f.ops, nullptr))
            return -enomem;
    if (int r = pifs_terminal_drivers_init())
        return r;
    if (int r = irq_files_init())
        return r;
    return pifs_core_image_init();
}

}  // namespace kern
