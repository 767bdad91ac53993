// The high zone: every usable frame of the boot map from the linear window's end up to the
// processor's address width is one of its present pages, and pages of every zone (high ones
// through temporary and persistent maps) read back on another CPU what this one wrote.
#include "base/boot_memory_map.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "memory/space/high_map.h"
#include "memory/pages/memory_bringup.h"
#include "memory/pages/page_alloc.h"
#include "sched/work/cross_call.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

u32 pattern(u32 pfn, u32 i) { return (pfn * 0x9e3779b9u) ^ (i * 2654435761u); }

struct read_back {
    page_record* page;
    u32* persistent;  // the page's persistent mapping, or null
    u32 flip;         // the words hold pattern ^ flip
    u32 bad;
};

void check_page(void* data) {
    auto* r = static_cast<read_back*>(data);
    u32 pfn = page_to_pfn(r->page);
    auto* w = static_cast<u32*>(temp_map_atomic(r->page));
    for (u32 i = 0; i < 1024; i++) r->bad += w[i] != (pattern(pfn, i) ^ r->flip);
    temp_map_atomic_release(w);
    if (r->persistent)
        for (u32 i = 0; i < 1024; i++) r->bad += r->persistent[i] != (pattern(pfn, i) ^ r->flip);
}

int other_cpu() {
    for (int c = 0; c < max_cpus; c++)
        if (c != this_cpu_id() && (cpu_online_mask() & (1u << c))) return c;
    return -1;
}

void check_on(int other, read_back* r) {
    if (other < 0)
        check_page(r);
    else
        image_expect_eq(cross_call_one_cpu(other, check_page, r, true), 0);
}

// Writes the page on this CPU through a temporary map (and, for a high page, then through
// the persistent window) and counts the words another CPU reads back wrong through both.
u32 cross_cpu_mismatches(page_record* page, int other) {
    u32 pfn = page_to_pfn(page);
    auto* w = static_cast<u32*>(temp_map_atomic(page));
    for (u32 i = 0; i < 1024; i++) w[i] = pattern(pfn, i);
    temp_map_atomic_release(w);
    read_back r = {page, nullptr, 0, 0};
    if (page_is_high(page)) {
        r.persistent = static_cast<u32*>(high_page_map(page));
        image_expect(uptr(r.persistent) >= high_map_base && uptr(r.persistent) < high_map_base + 0x200000);
    }
    check_on(other, &r);
    if (r.persistent) {
        r.flip = 0xffffffffu;
        for (u32 i = 0; i < 1024; i++) r.persistent[i] = pattern(pfn, i) ^ r.flip;
        check_on(other, &r);
        high_page_unmap(page);
    }
    return r.bad;
}

}  // namespace

KERN_IMAGE_TEST(high_zone_holds_the_maps_memory_above_the_linear_window) {
    boot_memory_map map;
    boot_memory_map_read(&boot_block_copy, &map);
    u64 width_end = u64(1) << boot_cpu_info.physical_address_bits;
    u64 low_end = u64(linear_map_pfn_limit) << 12, high_bytes = 0, past_4g = 0;
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type != firmware_map_usable) continue;
        u64 s = (r.start + 0xfff) & ~u64(0xfff);
        if (s < low_end) s = low_end;
        u64 e = (r.end < width_end ? r.end : width_end) & ~u64(0xfff);
        if (e > s) high_bytes += e - s;
        if (e > (4ull << 30) && e > s) past_4g += e - (s > (4ull << 30) ? s : (4ull << 30));
    }
    const zone_record* high = &memory_node.zones[zone_highmem];
    image_expect_eq(u64(high->present_pages) << 12, high_bytes);
    image_expect_eq(memory_totals.high_frames, high->present_pages);
    image_expect_eq(memory_totals.low_limit, lowmem_frame_limit);
    if (!high_bytes) return;
    image_expect_eq(high->first_pfn, linear_map_pfn_limit);
    image_expect(zone_stat_read(high, stat_free_pages) > 0);
    if (image_booted_with("test.variant=ram5g")) image_expect(past_4g >= (1ull << 30));
}

KERN_IMAGE_TEST(pages_of_every_zone_written_on_one_cpu_read_back_on_another) {
    int other = other_cpu();
    struct row {
        allocation_flags flags;
        int zone;
    };
    const row rows[] = {{alloc_kernel | alloc_dma, zone_dma},
                        {alloc_kernel, zone_normal},
                        {alloc_kernel_high | alloc_zero, zone_highmem}};
    for (const row& r : rows) {
        const zone_record* z = &memory_node.zones[r.zone];
        // A zone the kernel's image fills (the DMA zone on most boots) has nothing to give.
        if (zone_stat_read(z, stat_free_pages) <= long(z->watermark[wmark_high])) continue;
        page_record* p = pages_alloc(r.flags, 0);
        image_expect(p != nullptr);
        if (!p) continue;
        image_expect_eq(page_zone_index(p), r.zone);
        if (r.flags & alloc_zero) {
            // Zeroed through a temporary map: the page has no linear address.
            auto* w = static_cast<u32*>(temp_map_atomic(p));
            u32 nonzero = 0;
            for (u32 i = 0; i < 1024; i++) nonzero += w[i] != 0;
            temp_map_atomic_release(w);
            image_expect_eq(nonzero, 0u);
        }
        image_expect_eq(cross_cpu_mismatches(p, other), 0u);
        pages_free_block(p, 0);
    }
    // Frames past 4 GB: take 4 MB high blocks until one lies there, then give all back.
    if (!image_booted_with("test.variant=ram5g")) return;
    static page_record* taken[2048];
    u32 n = 0;
    page_record* above = nullptr;
    while (n < 2048 && !above) {
        page_record* p = pages_alloc(alloc_kernel_high | alloc_no_warn, max_order);
        if (!p) break;
        taken[n++] = p;
        if (page_zone_index(p) == zone_highmem && page_to_pfn(p) >= 0x100000u) above = p;
    }
    image_expect(above != nullptr);
    if (above) {
        image_expect_eq(cross_cpu_mismatches(above, other), 0u);
        image_expect_eq(cross_cpu_mismatches(above + 1023, other), 0u);
    }
    while (n) pages_free_block(taken[--n], max_order);
}

}  // namespace kern
