// The low-memory scanner. Its areas are pages the allocator gave up, so no kernel data lives
// there and any non-zero word was written by someone else.
#include "x86/cpu/lowmem_scan.h"

#include "base/init_calls.h"
#include "base/lib/boot_option.h"
#include "base/lib/parse.h"
#include "base/linear_map.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "sched/work/work_queue.h"
#include "x86/cpu/boot_params.h"

namespace kern {

lowmem_scan_area lowmem_scan_areas[lowmem_scan_areas_max];
u32 lowmem_scan_area_count;
bool lowmem_scan_enabled;
u32 lowmem_scan_period_s = 60;

namespace {

constexpr u64 scan_low = 0x10000, scan_high = 0xa0000;  // above the real-mode vectors, below video
delayed_work_item scan_work = DELAYED_WORK_INIT(lowmem_scan_work);

}  // namespace

void lowmem_scan_option_parse(const char* line, size_t max) {
    u32 len = 0;
    const char* v = boot_option_value(line, max, "lowmem_scan", &len);
    if (!v) return;
    char text[12] = {};
    if (len >= sizeof text) {
        log_printf(KERN_INFO "lowmem_scan: period too long, scanner off\n");
        return;
    }
    for (u32 i = 0; i < len; i++) text[i] = v[i];
    unsigned long seconds = 0;
    if (parse_long(text, 10, &seconds) || seconds > 86400) {
        log_printf(KERN_INFO "lowmem_scan: bad period, scanner off\n");
        return;
    }
    lowmem_scan_period_s = u32(seconds);
    lowmem_scan_enabled = seconds != 0;
}

u32 lowmem_scan_areas_take() {
    // The DMA zone hands out its pages in no order we control: take them one at a time, keep
    // those in the range, give the rest back. The zone holds 4096 pages at most.
    page_record* others = nullptr;
    u32 kept = 0;
    for (u32 tries = 0; tries < 4096; tries++) {
        // Quietly, without reclaim or reserves: running the zone dry here is the plan.
        page_record* p = pages_alloc(alloc_dma | alloc_no_warn | alloc_no_retry | alloc_no_reserves | alloc_no_kswapd, 0);
        if (!p) break;
        u64 phys = u64(page_to_pfn(p)) << page_shift;
        if (phys < scan_low || phys >= scan_high) {
            // Chained through their first word until given back.
            *static_cast<page_record**>(page_address(p)) = others;
            others = p;
            continue;
        }
        kept++;
        lowmem_scan_area* a = nullptr;
        for (u32 i = 0; i < lowmem_scan_area_count; i++) {
            lowmem_scan_area* c = &lowmem_scan_areas[i];
            if (c->start + c->size == phys) {
                a = c;
                a->size += page_size;
            } else if (phys + page_size == c->start) {
                a = c;
                a->start = phys;
                a->size += page_size;
            }
            if (a) break;
        }
        if (!a) {
            if (lowmem_scan_area_count == lowmem_scan_areas_max) {
                pages_free_block(p, 0);
                kept--;
                continue;
            }
            lowmem_scan_areas[lowmem_scan_area_count++] = {phys, page_size};
        }
    }
    while (others) {
        page_record* next = *static_cast<page_record**>(page_address(others));
        pages_free_block(others, 0);
        others = next;
    }
    for (u32 i = 0; i < lowmem_scan_area_count; i++) {
        u8* v = static_cast<u8*>(phys_to_virt(uptr(lowmem_scan_areas[i].start)));
        for (u64 b = 0; b < lowmem_scan_areas[i].size; b++) v[b] = 0;
    }
    return kept;
}

u32 lowmem_scan_run() {
    if (!lowmem_scan_enabled) return 0;
    u32 found = 0;
    for (u32 i = 0; i < lowmem_scan_area_count; i++) {
        const lowmem_scan_area& a = lowmem_scan_areas[i];
        auto* w = static_cast<volatile u32*>(phys_to_virt(uptr(a.start)));
        for (u64 k = 0; k < a.size / 4; k++) {
            u32 v = w[k];
            if (!v) continue;
            log_printf(KERN_ERR "low memory written: %p (physical %#llx) holds %#x\n",
                       const_cast<u32*>(&w[k]), a.start + k * 4, v);
            w[k] = 0;
            found++;
        }
    }
    KERN_WARN_ONCE_IF_FMT(found != 0, "firmware wrote into memory below 1 MB\n");
    return found;
}

void lowmem_scan_work(work_item*) {
    lowmem_scan_run();
    system_work_enqueue_delayed(&scan_work, lowmem_scan_period_s * 100);
}

int lowmem_scan_start() {
    if (!lowmem_scan_enabled || !lowmem_scan_period_s || !lowmem_scan_area_count) return 0;
    log_printf(KERN_INFO "scanning low memory every %u seconds\n", lowmem_scan_period_s);
    system_work_enqueue_delayed(&scan_work, 0);
    return 0;
}

#if KERN_IMAGE
namespace {
// The areas are taken early, before start-up's own allocations can land in them; the scans
// begin once the system work queue exists (lowmem_scan_start, from start-up).
int lowmem_scan_areas_at_start() {
    lowmem_scan_option_parse(command_line_copy, command_line_copy_size);
    if (lowmem_scan_enabled) lowmem_scan_areas_take();
    return 0;
}
}  // namespace
KERN_INIT_CALL(lowmem_scan_areas_at_start);
#endif

}  // namespace kern
