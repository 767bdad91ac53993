// All of low memory in the linear window: the directory entries start-up added, a frame near
// the top read and written through the window (checked against the physical window's own
// mapping of it), and the memory totals of the boot log covering the usable memory below the cap.
#include "base/boot_memory_map.h"
#include "base/image/phys_window.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/linear_map.h"
#include "base/percpu.h"
#include "memory/pages/memory_bringup.h"
#include "memory/pages/page_alloc.h"
#include "x86/cpu/boot_params.h"
#include "x86/cpu/cpu_descriptor.h"

namespace kern {
namespace {

constexpr u32 chunk_frames = 512;

boot_memory_map map;

// Whole usable frames below `limit` in the sanitised map.
u32 usable_frames_below(u64 limit) {
    u32 n = 0;
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type != firmware_map_usable || r.start >= limit) continue;
        u64 s = (r.start + 4095) >> 12, e = (r.end < limit ? r.end : limit) >> 12;
        if (e > s) n += u32(e - s);
    }
    return n;
}

u64 usable_end_below_cap() {
    u64 top = 0;
    for (u32 i = 0; i < map.count; i++) {
        const memory_range& r = map.ranges[i];
        if (r.type == firmware_map_usable && r.start < linear_map_cap && r.end > top)
            top = r.end < linear_map_cap ? r.end : linear_map_cap;
    }
    return top;
}

KERN_IMAGE_TEST(linear_map_covers_usable_low_memory) {
    boot_memory_map_read(&boot_block_copy, &map);
    u64 top = usable_end_below_cap();
    image_expect(linear_map_pfn_limit % chunk_frames == 0);
    image_expect(u64(linear_map_pfn_limit) * 4096 >= top);
    image_expect(u64(linear_map_pfn_limit) * 4096 < top + 0x200000 || linear_map_pfn_limit == mapped_pfn_limit);
    image_expect(linear_map_pfn_limit <= linear_map_cap >> 12);
    // The machine has more memory than the entry maps, so start-up added large pages.
    image_expect(linear_map_pfn_limit > mapped_pfn_limit);
    u32 bad = 0;
    for (u32 i = mapped_pfn_limit / chunk_frames; i < linear_map_pfn_limit / chunk_frames; i++) {
        u64 e = initial_pmd[i] & ~u64(0x60);  // accessed and dirty are the processor's
        if (e != (u64(i) << 21 | 0x83)) bad++;
    }
    image_expect_eq(bad, 0u);
    for (u32 i = linear_map_pfn_limit / chunk_frames; i < 510; i++) bad += initial_pmd[i] != 0;
    image_expect_eq(bad, 0u);
}

// The boot log prints these totals: every usable frame the processor can address has a record
// (those past the window as high memory), low memory ends where the window does, and all but
// the kernel's frames are free.
KERN_IMAGE_TEST(linear_map_memory_totals_reach_the_cap) {
    boot_memory_map_read(&boot_block_copy, &map);
    image_expect_eq(memory_totals.usable_frames, usable_frames_below(u64(1) << boot_cpu_info.physical_address_bits));
    image_expect(memory_totals.low_limit <= linear_map_pfn_limit);
    image_expect_eq(u64(memory_totals.low_limit) * 4096, usable_end_below_cap() & ~u64(4095));
    // The kernel holds what lies below the end of its records (image, tables) and the
    // ramdisk; every other usable frame was handed out.
    u32 records_end = (initial_table_end - kernel_linear_base + memory_totals.frame_limit * 32 + 2 * 4095) >> 12;
    u32 held_limit = usable_frames_below(u64(records_end) << 12) + (boot_block_copy.ramdisk_size + 2 * 4095) / 4096;
    image_expect(memory_totals.kernel_frames <= held_limit);
}

// With a normal zone of this size (the tests boot with 256 MB) the per-CPU lists engage: a
// freed page waits on this CPU's list.
KERN_IMAGE_TEST(linear_map_zone_large_enough_for_cpu_lists) {
    zone_record* z = &memory_node.zones[zone_normal];
    image_expect(zone_populated(z));
    if (z->present_pages < (128u << 20) >> 12) return;  // a small machine may keep no lists
    cpu_page_set* set = this_cpu_ptr(z->cpu_sets);
    image_expect(set->batch > 0);
    cpu_page_lists_drain_local();
    void* p = pages_get_free_address(alloc_kernel, 0);
    image_expect(p != nullptr);
    if (!p) return;
    pages_free_by_address(p, 0);
    image_expect(set->count > 0);
    cpu_page_lists_drain_local();
}

// A frame of our own from the top 8 MB of the window: take pages until one lands there (the
// allocator hands out the last-freed, highest blocks first, so this is quick), then give all back.
KERN_IMAGE_TEST(linear_map_top_frame_reads_and_writes) {
    uptr top = uptr(linear_map_pfn_limit) << 12, want = top - (8u << 20);
    image_expect(want >= uptr(mapped_pfn_limit) << 12);
    void* chain = nullptr;
    u8* found = nullptr;
    while (void* p = pages_get_free_address(alloc_kernel | alloc_no_warn, 0)) {
        if (virt_to_phys(p) >= want) {
            found = static_cast<u8*>(p);
            break;
        }
        *static_cast<void**>(p) = chain;
        chain = p;
    }
    image_expect(found != nullptr);
    if (found) {
        uptr phys = virt_to_phys(found);
        image_expect(phys < top);
        image_expect_eq(static_cast<void*>(found), phys_to_virt(phys));
        for (u32 i = 0; i < 4096; i++) found[i] = u8(i * 7 + 3);
        static u8 through[4096];
        image_expect_eq(phys_copy_from(through, phys, 4096), 0);
        image_expect_eq(memcmp(through, found, 4096), 0);
        memset(through, 0x5a, sizeof through);
        image_expect_eq(phys_copy_to(phys, through, 4096), 0);
        u32 bad = 0;
        for (u32 i = 0; i < 4096; i++) bad += found[i] != 0x5a;
        image_expect_eq(bad, 0u);
        pages_free_by_address(found, 0);
    }
    while (chain) {
        void* next = *static_cast<void**>(chain);
        pages_free_by_address(chain, 0);
        chain = next;
    }
    cpu_page_lists_drain_local();
}

}  // namespace
}  // namespace kern
