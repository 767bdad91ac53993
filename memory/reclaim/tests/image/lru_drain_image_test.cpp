// The LRU batches under every CPU at once: three CPUs add pages through their own batches
// while the boot CPU drains every CPU's batches again and again. Each page must reach its list
// once and keep its reference.
#include "base/spinlock.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "memory/groups/memgroup.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

constexpr u32 rounds = 300;
constexpr u32 round_pages = 40;  // not a multiple of the batch: batches stay half full between drains
page_record* kept[max_cpus][round_pages];
u32 kept_count[max_cpus];
volatile u32 churn_done[max_cpus];

// Rounds of fresh pages put on the inactive file list through this CPU's batch and dropped
// again; the last round's pages stay for the check.
void churn(void* arg) {
    int cpu = int(uptr(arg));
    for (u32 r = 0; r < rounds; r++) {
        u32 n = 0;
        for (u32 i = 0; i < round_pages; i++) {
            page_record* p = pages_alloc(alloc_kernel | alloc_no_warn, 0);
            if (!p) continue;
            lru_add_deferred(p, lru_inactive_file);
            kept[cpu][n++] = p;
        }
        kept_count[cpu] = n;
        if (r + 1 == rounds) break;
        for (u32 i = 0; i < n; i++) page_ref_drop(kept[cpu][i]);
    }
    __atomic_store_n(&churn_done[cpu], 1u, __ATOMIC_RELEASE);
}

// On the list set of the page's memory group (the zone's own while groups are off).
bool listed_once(zone_record* z, page_record* page) {
    spinlock_irqsave_guard g(&z->lru_lock);
    memgroup_page_record* rec = memgroup_page_record_find(page);
    list_node* list = &memgroup_zone_list_set(z, rec ? rec->group : nullptr)[lru_inactive_file];
    u32 seen = 0;
    for (list_node* l = list->next; l != list; l = l->next)
        seen += l == &page->link;
    return seen == 1;
}

KERN_IMAGE_TEST(lru_batches_drained_from_another_cpu_while_every_cpu_fills_them) {
    int self = this_cpu_id();
    int helpers = 0;
    for (int c = 0; c < max_cpus; c++) {
        churn_done[c] = 1;
        kept_count[c] = 0;
        if (c == self || !(cpu_online_mask() & (1u << c))) continue;
        churn_done[c] = 0;
        task_record* t = system_thread_run(churn, reinterpret_cast<void*>(uptr(c)), "lru churn", c);
        image_expect(!is_err(t));
        if (is_err(t)) churn_done[c] = 1;
        else helpers++;
    }
    u32 drains = 0;
    for (u32 i = 0; i < 200000; i++) {
        bool all = true;
        for (int c = 0; c < max_cpus; c++) all &= __atomic_load_n(&churn_done[c], __ATOMIC_ACQUIRE) != 0;
        if (all) break;
        image_expect_eq(lru_drain_all_cpus(), 0);
        drains++;
    }
    image_expect(drains > 0 || helpers == 0);
    image_expect_eq(lru_drain_all_cpus(), 0);
    for (int c = 0; c < max_cpus; c++) {
        image_expect(churn_done[c]);
        for (u32 i = 0; i < kept_count[c]; i++) {
            page_record* p = kept[c][i];
            image_expect_eq(page_ref_count(p), 1u);
            image_expect(page_flag_test(p, pg_lru));
            image_expect(listed_once(page_zone(p), p));
        }
    }
    for (int c = 0; c < max_cpus; c++)
        for (u32 i = 0; i < kept_count[c]; i++) page_ref_drop(kept[c][i]);
}

}  // namespace
}  // namespace kern
