// Memory bring-up: size the node from the firmware map, put the page-record array right after
// the early page tables, hand every usable frame above them to the buddy lists, then start
// the object allocator. Frames beyond what the linear window maps are the high zone's.
#include "memory/groups/memgroup.h"
#include "memory/pages/memory_bringup.h"

#include "base/linear_map.h"
#include "base/log.h"
#include "memory/space/commit.h"
#include "memory/objects/kvirt_range.h"
#include "memory/objects/slab.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/page_attr.h"
#include "memory/pages/zone_setup.h"

namespace kern {

memory_bringup_totals memory_totals;

namespace {
constexpr u32 dma_limit_pfn = (16u << 20) >> page_shift;
boot_memory_map bringup_map;

u32 pfn_up(u64 a) { return u32((a + page_size - 1) >> page_shift); }
u32 pfn_down(u64 a) { return u32(a >> page_shift); }

// Frees [s, e) but the held frames; returns how many were freed.
u32 range_free_except(u32 s, u32 e, const frame_hold* holds, u32 n) {
    u32 freed = 0;
    while (s < e) {
        u32 stop = e;
        bool held = false;
        for (u32 i = 0; i < n && !held; i++) {
            if (holds[i].start <= s && s < holds[i].end) {
                s = holds[i].end;
                held = true;
            } else if (holds[i].start > s && holds[i].start < stop) {
                stop = holds[i].start;
            }
        }
        if (held) continue;
        memory_range_free(s, stop);
        freed += stop - s;
        s = stop;
    }
    return freed;
}
}  // namespace

void memory_bringup_from_map(const boot_memory_map& map, u32 image_start_phys, u32 kernel_end_phys, u32 mapped_limit,
                             const frame_hold* holds, u32 hold_count, u32 physical_bits) {
    memory_bringup_totals t = {};
    for (u32 i = 0; i < map.count; i++)
        if (map.ranges[i].type == firmware_map_usable) t.usable_bytes += map.ranges[i].end - map.ranges[i].start;
    memory_cap cap;
    u32 limit = memory_frame_limit(map, mapped_limit, physical_bits, &cap);
    u32 low = cap.low_limit;
    // The records (and the zones' page-block flags) follow the early tables, in low memory.
    // RAM so large that they would take more than half of it is left out.
    u32 records_phys = (kernel_end_phys + page_size - 1) & ~(page_size - 1);
    u64 room = u64(low) * page_size > records_phys ? (u64(low) * page_size - records_phys) / 2 : 0;
    u32 most = u32(room / (sizeof(page_record) + sizeof(memgroup_page_record) + 1));
    if (limit > most && most > low) {
        for (u32 i = 0; i < map.count; i++) {
            const memory_range& r = map.ranges[i];
            u64 cut = u64(most) * page_size, end = r.end < u64(limit) * page_size ? r.end : u64(limit) * page_size;
            if (r.type == firmware_map_usable && end > cut) cap.left_out_bytes += end - (r.start > cut ? r.start : cut);
        }
        limit = most;
        cap.by_width = false;
    }
    if (cap.left_out_bytes)
        log_printf(KERN_INFO "memory: %llu MB of RAM above %u MB left out: %s\n", cap.left_out_bytes >> 20,
                   limit >> 8, cap.by_width ? "past the physical address width" : "no room for its page records");
    const u32 zone_end[zone_count] = {low < dma_limit_pfn ? low : dma_limit_pfn, low, limit, limit};
    u32 flag_words = 0;
    for (int i = 0, start = 0; i < zone_count; start = int(zone_end[i]), i++)
        flag_words += page_block_flag_words(u32(start) < zone_end[i] ? u32(start) : zone_end[i], zone_end[i]);
    u32 flags_phys = records_phys + limit * u32(sizeof(page_record));
    // The memory groups' records of the frames follow, 8 bytes a frame.
    u32 group_phys = (flags_phys + flag_words * 4 + 7) & ~7u;
    u32 records_bytes = (group_phys - records_phys + memgroup_page_records_size(limit) + page_size - 1) & ~(page_size - 1);
    u32 kernel_end_pfn = pfn_down(u64(records_phys) + records_bytes);
    if (kernel_end_pfn >= low) panic_halt("memory bring-up: no usable low memory above the kernel");
    // The records are written before anything else may claim their frames: they must be RAM
    // of their own, clear of the held range.
    bool records_in_ram = false;
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type == firmware_map_usable && r.start <= records_phys && r.end >= u64(records_phys) + records_bytes)
            records_in_ram = true;
    }
    if (!records_in_ram) panic_halt("memory bring-up: no usable memory for the page records at %#x", records_phys);
    for (u32 i = 0; i < hold_count; i++)
        if (holds[i].end > holds[i].start && holds[i].start < kernel_end_pfn && holds[i].end > pfn_down(records_phys))
            panic_halt("memory bring-up: the page records at %#x overlap the held frames %#x-%#x", records_phys,
                       holds[i].start, holds[i].end - 1);
    memory_node_init(static_cast<page_record*>(phys_to_virt(records_phys)), 0, limit, zone_end,
                     static_cast<u32*>(phys_to_virt(flags_phys)));
    memgroup_page_records_setup(static_cast<memgroup_page_record*>(phys_to_virt(group_phys)), 0, limit);
    u32 image_pfn = pfn_down(image_start_phys);
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type != firmware_map_usable) continue;
        u32 s, e;
        if (!memory_range_frames(r, limit, &s, &e)) continue;
        memory_range_present(s, e);
        t.usable_frames += e - s;
        if (e > low) t.high_frames += e - (s > low ? s : low);
        // Below the image, and above it from the end of the records on.
        if (s < image_pfn) t.free_frames += range_free_except(s, e < image_pfn ? e : image_pfn, holds, hold_count);
        u32 fs = s > kernel_end_pfn ? s : kernel_end_pfn;
        if (fs < e) t.free_frames += range_free_except(fs, e, holds, hold_count);
    }
    t.kernel_frames = t.usable_frames - t.free_frames;
    t.frame_limit = limit;
    t.low_limit = low;
    memory_totals = t;
    ram_pages_total = t.free_frames;
    lowmem_mapped_pfn_limit = low;
    memory_node_finish();
    slab_bootstrap();
    high_memory_limit = kernel_linear_base + uptr(low) * page_size;
    kvirt_startup();
    log_printf(KERN_INFO "memory: %llu KB usable in the map, %u KB with records (%u KB high), %u KB free, "
                         "%u KB held by the kernel\n",
               t.usable_bytes >> 10, t.usable_frames * 4, t.high_frames * 4, t.free_frames * 4, t.kernel_frames * 4);
    for (zone_record& z : memory_node.zones)
        if (zone_populated(&z))
            log_printf(KERN_INFO "memory: zone %s frames %#x-%#x present %u free %ld min %u low %u high %u\n",
                       z.name, z.first_pfn, z.first_pfn + z.spanned_pages, z.present_pages,
                       zone_stat_read(&z, stat_free_pages), z.watermark[wmark_min], z.watermark[wmark_low],
                       z.watermark[wmark_high]);
}

void memory_bringup(const boot_param_block& block, u32 image_start_phys, const frame_hold* start_up_holds,
                    u32 hold_count) {
    boot_memory_map_read(&block, &bringup_map);
    constexpr u32 holds_max = 8;
    frame_hold holds[holds_max];
    u32 n = 0;
    for (u32 i = 0; i < hold_count && n + 1 < holds_max; i++) holds[n++] = start_up_holds[i];
    if (block.ramdisk_size) holds[n++] = {pfn_down(block.ramdisk_phys), pfn_up(u64(block.ramdisk_phys) + block.ramdisk_size)};
    cpu_descriptor cpu;
    cpu_identify(&cpu, 0);
    memory_bringup_from_map(bringup_map, image_start_phys, initial_table_end - kernel_virtual_base,
                            linear_map_pfn_limit, holds, n, cpu.physical_address_bits);
}

}  // namespace kern
