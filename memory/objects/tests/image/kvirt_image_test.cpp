// Kernel virtual memory in the running image: allocations are real mappings (written on one
// CPU, read on another), a large page array lives in kernel virtual memory itself, every CPU
// allocating and freeing at once restores the counts with purges no more often than the
// threshold allows, and a sleeping reserve-pool allocation is woken by a free.
#include "base/delay.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "base/lib/string.h"
#include "irq_time/time/tick.h"
#include "memory/objects/kvirt_area.h"
#include "memory/objects/reserve_pool.h"
#include "memory/pages/memory_stats.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "sched/work/cross_call.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

// Free pages with the file pages reclaim may turn into free ones while the test runs (a small
// machine's reclaim thread frees cache pages behind it).
u32 free_everywhere() {
    u32 n = 0;
    for (zone_record& z : memory_node.zones) {
        n += u32(zone_stat_read(&z, stat_free_pages)) + u32(zone_file_lru_pages(&z));
        for (int cpu = 0; cpu < max_cpus; cpu++) n += per_cpu_ptr(z.cpu_sets, cpu)->count;
    }
    return n;
}

// Last-level tables of the range (made on first use, kept for good) and slab pages (caches keep
// partial slabs per CPU).
u32 range_tables() {
    u32 n = u32(global_stat_read(stat_slab_unreclaimable) + global_stat_read(stat_slab_reclaimable));
    for (uptr a = kvirt_range_start() & ~uptr(0x1fffff); a < kvirt_range_end(); a += 0x200000)
        n += kernel_middle_table()[(a - kernel_linear_base) >> 21] != 0;
    return n;
}

u32* shared_words;
u32 sum_seen;
void sum_words(void*) {
    u32 s = 0;
    for (u32 i = 0; i < 3 * 1024; i++) s += shared_words[i];
    sum_seen = s;
}

KERN_IMAGE_TEST(kvirt_memory_written_on_one_cpu_reads_back_on_another) {
    shared_words = static_cast<u32*>(kvirt_alloc(3 * 4096));
    image_expect(shared_words != nullptr);
    if (!shared_words) return;
    u32 want = 0;
    for (u32 i = 0; i < 3 * 1024; i++) want += (shared_words[i] = i * 2654435761u);
    int other = -1;
    for (int c = 0; c < max_cpus; c++)
        if (c != this_cpu_id() && (cpu_online_mask() & (1u << c))) other = c;
    if (other >= 0) {
        image_expect_eq(cross_call_one_cpu(other, sum_words, nullptr, true), 0);
        image_expect_eq(sum_seen, want);
    }
    // The byte reader sees the same through the page records.
    u32 w[2];
    image_expect_eq(kvirt_read(reinterpret_cast<char*>(w), reinterpret_cast<char*>(shared_words + 1022), 8), 8u);
    image_expect_eq(w[0], shared_words[1022]);
    image_expect_eq(w[1], shared_words[1023]);
    kvirt_free(shared_words);
}

KERN_IMAGE_TEST(kvirt_a_page_array_above_one_page_lives_in_kernel_virtual_memory) {
    u32 before = free_everywhere() + range_tables();
    auto* p = static_cast<u32*>(kvirt_alloc_zeroed(1025 * 4096));
    image_expect(p != nullptr);
    if (!p) return;
    kernel_virtual_area_record* a = kvirt_area_lookup(p);
    image_expect_eq(a->page_count, 1025u);
    image_expect(a->flags & kvirt_area_array_in_kvirt);
    image_expect(kvirt_area_lookup(a->pages) != nullptr);
    bool zero = true;
    for (u32 i = 0; i < 1025 * 1024; i += 97) zero &= p[i] == 0;
    image_expect(zero);
    p[1025 * 1024 - 1] = 7;  // the last word before the guard page
    kvirt_free(p);
    kvirt_purge_lazy();
    cpu_page_lists_drain_local();
    image_expect(free_everywhere() + range_tables() + 8 >= before);
}

constexpr u32 chunk_bytes = 64 * 1024;
constexpr u32 per_cpu_cap = 256;  // 16 MB a CPU
void* chunks[max_cpus][per_cpu_cap];
u32 chunk_count[max_cpus];
u32 bad_words[max_cpus];
volatile u32 done[max_cpus];

void alloc_job(int cpu) {
    u32 n = 0;
    while (n < per_cpu_cap) {
        auto* p = static_cast<u32*>(kvirt_alloc_with_protection(chunk_bytes, alloc_kernel_high | alloc_no_warn,
                                                                 kvirt_kernel_prot));
        if (!p) break;
        for (u32 i = 0; i < chunk_bytes / 4; i += 1024) p[i] = u32(cpu) << 24 | n;
        chunks[cpu][n++] = p;
    }
    chunk_count[cpu] = n;
    for (u32 k = 0; k < n; k++) {
        auto* p = static_cast<u32*>(chunks[cpu][k]);
        for (u32 i = 0; i < chunk_bytes / 4; i += 1024) bad_words[cpu] += p[i] != (u32(cpu) << 24 | k);
        kvirt_free(p);
    }
}

void job_entry(void* arg) {
    int cpu = int(uptr(arg));
    alloc_job(cpu);
    __atomic_store_n(&done[cpu], 1u, __ATOMIC_RELEASE);
}

// Exited threads (earlier cases' and this case's) give their stacks back after a grace period:
// let those frees happen before either count is taken.
void settle_thread_frees() {
    for (int i = 0; i < 3; i++) {
        rcu_wait_grace_period();
        delay_us(2000);
    }
    kvirt_purge_lazy();
    // Pages waiting in a CPU's LRU batch are on no list's count until reclaim drains them.
    // Each CPU drains its own in a work item: a drain from a cross-call interrupt could land in
    // the middle of that CPU's own batch append or move.
    image_expect_eq(lru_drain_all_cpus(), 0);
    // The list counts are exact only with every CPU's differences folded (the periodic fold
    // would otherwise move them between the two readings); a fold keeps interrupts off around
    // each byte, so a cross-call may do it.
    cross_call_all([](void*) { vm_stats_fold_cpu(this_cpu_id()); }, nullptr, true);
    percpu_lists_drain_all();
}

KERN_IMAGE_TEST(kvirt_every_cpu_allocates_and_frees_at_once) {
    // Exact page counts need a quiet machine: the 64 MB out-of-memory boot's reclaim thread and
    // dying victims move pages meanwhile; every other boot runs this case.
    if (image_booted_with("test.oom"))
        return;
    // Settled until the count holds still: after a machine ran out of memory, the ends of the
    // killed processes still give pages back for a while.
    u32 before = 0;
    for (int i = 0; i < 50; i++) {
        settle_thread_frees();
        u32 now = free_everywhere() + range_tables();
        if (i && now == before)
            break;
        before = now;
    }
    u32 flushes = kvirt_purge_flushes;
    int self = this_cpu_id();
    for (int c = 0; c < max_cpus; c++) {
        done[c] = 0;
        bad_words[c] = 0;
        chunk_count[c] = 0;
        if (c != self && (cpu_online_mask() & (1u << c)))
            image_expect(!is_err(system_thread_run(job_entry, reinterpret_cast<void*>(uptr(c)), "kvirt job", c)));
        else if (c != self)
            done[c] = 1;
    }
    alloc_job(self);
    done[self] = 1;
    for (int c = 0; c < max_cpus; c++)
        for (int i = 0; i < 20000 && !__atomic_load_n(&done[c], __ATOMIC_ACQUIRE); i++) delay_us(500);
    u32 pages = 0;
    for (int c = 0; c < max_cpus; c++) {
        image_expect(done[c]);
        image_expect_eq(bad_words[c], 0u);
        image_expect(chunk_count[c] > 0);
        pages += chunk_count[c] * (chunk_bytes / 4096 + 1);
    }
    // Lazy release: one all-CPU flush per threshold of freed pages (one more for the remainder).
    image_expect(kvirt_purge_flushes - flushes <= pages / kvirt_lazy_max_pages() + 1);
    settle_thread_frees();
    // The jobs' own threads come and go through the slab and stack allocators, which may keep
    // or give back a few pages of their own; thousands of leaked or doubly freed pages would not
    // hide in that margin.
    u32 after = free_everywhere() + range_tables();
    image_expect(after + 8 >= before);
    image_expect(after <= before + 8);
}

// A backing allocator that always fails: only frees can serve the pool.
void* never(allocation_flags, void*) { return nullptr; }
void drop(void* e, void*) { object_free(e); }
reserve_pool_record* sleepy_pool;
void* returned;

void free_when_waited(void*) {
    for (int i = 0; i < 4000 && !wait_head_has_waiters(&sleepy_pool->wait); i++) delay_us(500);
    reserve_pool_free(returned, sleepy_pool);
}

KERN_IMAGE_TEST(reserve_pool_a_sleeping_allocation_is_woken_by_a_free) {
    sleepy_pool = reserve_pool_create(0, never, drop, nullptr);
    image_expect(sleepy_pool != nullptr);
    if (!sleepy_pool) return;
    image_expect_eq(reserve_pool_resize(sleepy_pool, 1, alloc_kernel), 0);
    returned = sized_alloc(32, alloc_kernel);
    image_expect(!is_err(system_thread_run(free_when_waited, nullptr, "pool free", -1)));
    u64 start = tick_count_read();
    void* got = reserve_pool_alloc(sleepy_pool, alloc_kernel);
    u64 waited = tick_count_read() - start;
    image_expect_eq(got, returned);
    image_expect(waited < u64(reserve_pool_wait_ticks));
    object_free(got);
    reserve_pool_destroy(sleepy_pool);
}

}  // namespace
}  // namespace kern
