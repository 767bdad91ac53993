// The allocators in the running image: counts after start-up, and allocating until refusal
// then freeing everything restores every count.
#include "base/image_test.h"
#include "sched/rcu/rcu.h"
#include "memory/pages/memory_bringup.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "base/image/startup.h"

namespace kern {
namespace {

constexpr u32 smp_trampoline_held_pfn = smp_trampoline_phys >> 12;

u32 free_everywhere() {
    u32 n = 0;
    for (zone_record& z : memory_node.zones) {
        n += u32(zone_stat_read(&z, stat_free_pages));
        for (int cpu = 0; cpu < max_cpus; cpu++) n += per_cpu_ptr(z.cpu_sets, cpu)->count;
    }
    return n;
}

KERN_IMAGE_TEST(memory_free_count_matches_the_map) {
    image_expect(memory_totals.free_frames > 0);
    image_expect_eq(memory_totals.usable_frames - memory_totals.kernel_frames, memory_totals.free_frames);
    // What start-up allocated since bring-up (object slabs) is all that is missing.
    u32 slab_pages = u32(global_stat_read(stat_slab_unreclaimable) + global_stat_read(stat_slab_reclaimable));
    image_expect(free_everywhere() + slab_pages <= memory_totals.free_frames);
}

// Takes every free page, then gives them all back; the count of pages it got.
u32 allocate_all_and_free() {
    // Chain the pages through their own first word.
    void* chain = nullptr;
    u32 n = 0;
    while (void* p = pages_get_free_address(alloc_kernel | alloc_no_warn, 0)) {
        *static_cast<void**>(p) = chain;
        chain = p;
        n++;
    }
    while (chain) {
        void* next = *static_cast<void**>(chain);
        pages_free_by_address(chain, 0);
        chain = next;
    }
    cpu_page_lists_drain_local();
    return n;
}

KERN_IMAGE_TEST(memory_allocate_until_refusal_and_free_everything) {
    // A first pass lets reclaim take what earlier cases left in caches (pages and the slabs of
    // their lookup trees), which it would otherwise free inside the measured pass.
    image_expect(allocate_all_and_free() > 0);
    // Frees deferred past a grace period (exited threads) land now, not inside the measurement.
    rcu_wait_all_callbacks();
    cpu_page_lists_drain_local();
    u32 before = free_everywhere();
    image_expect(allocate_all_and_free() > 0);
    image_expect_eq(free_everywhere(), before);
}

KERN_IMAGE_TEST(memory_objects_of_every_class) {
    static const u32 sizes[] = {1, 16, 64, 96, 100, 192, 256, 512, 1000, 4096, 8192, 8193, 20000};
    void* blocks[sizeof(sizes) / sizeof(sizes[0])];
    for (u32 i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
        blocks[i] = sized_alloc(sizes[i], alloc_kernel | alloc_zero);
        image_expect(blocks[i] != nullptr);
        image_expect(allocation_usable_size(blocks[i]) >= sizes[i]);
    }
    for (void* b : blocks) object_free(b);
    image_expect(slab_ready());
}

// RAM below the image serves the DMA and normal zones, but for what start-up still holds: the
// firmware's data page, the processors' trampoline and the boot shim.
KERN_IMAGE_TEST(memory_below_the_image_serves_the_allocators_but_what_start_up_holds) {
    zone_record& dma = memory_node.zones[zone_dma];
    image_expect(dma.present_pages > 0);
    image_expect(zone_stat_read(&dma, stat_free_pages) > 0);
    for (u32 pfn : {0u, smp_trampoline_held_pfn, 0x100u})
        image_expect(pfn_to_page(pfn)->flags & page_flag(pg_reserved));
    page_record* p = pages_alloc(alloc_kernel | alloc_dma, 0);
    image_expect(p != nullptr);
    if (!p) return;
    u32 pfn = page_to_pfn(p);
    image_expect(pfn > 0 && pfn < (16u << 20) >> 12 && pfn != smp_trampoline_held_pfn);
    // The page is really usable: written and read back through the linear map.
    auto* words = static_cast<volatile u32*>(page_address(p));
    for (u32 i = 0; i < 1024; i++) words[i] = pfn ^ i;
    u32 bad = 0;
    for (u32 i = 0; i < 1024; i++) bad += words[i] != (pfn ^ i);
    image_expect_eq(bad, 0u);
    pages_free_block(p, 0);
}

}  // namespace
}  // namespace kern
