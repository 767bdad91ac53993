// The allocators under all four CPUs at once: every CPU allocates pages of orders 0 to 3 and
// objects of several size classes until everything is refused, all free everything, and then
// the zone free counts, the per-CPU lists and the caches' slab counts are what they were.
//
// The work runs here and in one kernel task bound to each other CPU; barriers make the CPUs
// allocate, and free, at the same time.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/log.h"
#include "sched/rcu/rcu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "memory/pages/memory_stats.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "sched/balance/affinity.h"
#include "sched/core/run_queue.h"
#include "sched/tests/image/stay_on_this_cpu.h"
#include "vfs/writeback/sync_calls.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

constexpr u32 max_page_order = 3;
constexpr u32 object_sizes[] = {32, 96, 192, 512, 2048, 8192};
constexpr u32 class_count = sizeof(object_sizes) / sizeof(object_sizes[0]);
constexpr u32 kind_count = max_page_order + 1 + class_count;
constexpr allocation_flags test_flags = alloc_kernel | alloc_no_warn;

slab_cache_record* cache_of(u32 c) { return size_class_cache_lookup(object_sizes[c], alloc_kernel); }

// What one CPU did; written by that CPU only, read by the test after it is done.
struct cpu_result {
    u32 taken[kind_count];
    u32 freed[kind_count];
    u32 bad_tags;
    u32 barrier_timeouts;
};
cpu_result results[max_cpus];

void (*volatile job)(int cpu);
volatile u32 job_done[max_cpus];
u32 participants;

int job_thread(void* arg) {
    int cpu = int(reinterpret_cast<uptr>(arg));
    job(cpu);
    __atomic_store_n(&job_done[cpu], 1u, __ATOMIC_RELEASE);
    return 0;
}

// Runs fn(cpu) on every online CPU at once: here directly, elsewhere in a kernel task bound to
// that CPU, all with interrupts on (so that the allocators' calls to other CPUs are answered
// while the work runs); false when a CPU did not finish within a few seconds.
bool run_everywhere(void (*fn)(int cpu)) {
    int self = this_cpu_id();
    cpu_bits online = cpu_online_mask();
    job = fn;
    task_record* threads[max_cpus] = {};
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        job_done[cpu] = 0;
        if (cpu == self || !(online & (1u << cpu))) continue;
        threads[cpu] = system_thread_spawn(job_thread, reinterpret_cast<void*>(uptr(cpu)), -1, "%s", "alloc job");
        if (is_err(threads[cpu])) return false;
        system_thread_pin_cpu(threads[cpu], cpu);
        task_record_get(threads[cpu]);   // it ends on its own before the halt below
    }
    for (task_record* t : threads)
        if (t) task_wake(t);
    fn(self);
    bool all = true;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!threads[cpu]) continue;
        for (int i = 0; i < 20000 && !__atomic_load_n(&job_done[cpu], __ATOMIC_ACQUIRE); i++) delay_us(500);
        all &= job_done[cpu] != 0;
        if (job_done[cpu]) {
            system_thread_halt(threads[cpu]);
            task_record_put(threads[cpu]);
        }
    }
    job = nullptr;
    return all;
}

// Every participant waits here until all have arrived (bounded, so a lost CPU fails the test
// instead of hanging it).
volatile u32 barrier_count;
void barrier_wait(u32 round, cpu_result* r) {
    __atomic_fetch_add(&barrier_count, 1u, __ATOMIC_ACQ_REL);
    for (u32 spins = 0; __atomic_load_n(&barrier_count, __ATOMIC_ACQUIRE) < round * participants; spins++) {
        if (spins == (1u << 26)) {
            r->barrier_timeouts++;
            return;
        }
        cpu_relax();
    }
}

// Flushes this CPU's slabs of the test's caches, then its page lists (the flush may free slab
// pages onto them).
void cpu_settle(int) {
    for (u32 c = 0; c < class_count; c++) slab_cache_flush_cpu(cache_of(c));
    lru_drain_this_cpu();  // cache pages waiting in this CPU's batches reach their lists' counts
    cpu_page_lists_drain_local();
    vm_stats_fold_cpu(this_cpu_id());  // the counters exact for the comparison
}

// Each block starts with {next in the chain, a tag of its address and owner}: a block handed
// to two owners at once breaks the tag.
struct block_head {
    block_head* next;
    uptr tag;
};
uptr tag_of(const void* p, int cpu) { return uptr(p) ^ (0x9e3779b1u * u32(cpu + 1)); }

void alloc_free_everything(int cpu) {
    cpu_result* r = &results[cpu];
    block_head* chains[kind_count] = {};
    barrier_wait(1, r);
    // Take the kinds in turn until a whole round of them is refused.
    for (u32 i = 0, refused = 0; refused < kind_count; i++) {
        u32 k = i % kind_count;
        void* p = k <= max_page_order ? pages_get_free_address(test_flags, k)
                                      : sized_alloc(object_sizes[k - max_page_order - 1], test_flags);
        if (!p) {
            refused++;
            continue;
        }
        refused = 0;
        block_head* b = static_cast<block_head*>(p);
        b->next = chains[k];
        b->tag = tag_of(b, cpu);
        chains[k] = b;
        r->taken[k]++;
    }
    // Everyone holds what they could get before anyone frees.
    barrier_wait(2, r);
    for (u32 k = 0; k < kind_count; k++) {
        while (block_head* b = chains[k]) {
            if (b->tag != tag_of(b, cpu)) {
                r->bad_tags++;
                break;  // the chain itself can no longer be trusted
            }
            chains[k] = b->next;
            if (k <= max_page_order)
                pages_free_by_address(b, k);
            else
                object_free(b);
            r->freed[k]++;
        }
    }
    cpu_settle(cpu);
}

// Every CPU allocates until refused, then all free everything; the results are this pass's.
bool alloc_free_pass() {
    memset(results, 0, sizeof(results));
    barrier_count = 0;
    return run_everywhere(alloc_free_everything);
}

struct count_snapshot {
    long zone_free[zone_count];  // free pages and the file pages reclaim may turn into free ones
    u32 cpu_list[zone_count][max_cpus];
    s32 slabs[class_count];
    s32 objects[class_count];
    u32 partial[class_count];
    long slab_pages;
};

// Brings every CPU's lists to the same settled state (empty page lists, no CPU slabs, no empty
// slabs kept) and reads the counts.
bool settle_and_read(count_snapshot* s) {
    // Frees deferred past a grace period (exited threads) land now, not inside the measurement.
    rcu_wait_all_callbacks();
    bool ok = run_everywhere(cpu_settle);
    for (u32 c = 0; c < class_count; c++) slab_cache_shrink(cache_of(c));
    cpu_page_lists_drain_local();  // the shrink freed its slabs' pages here
    memset(s, 0, sizeof(*s));
    for (int z = 0; z < zone_count; z++) {
        zone_record* zr = &memory_node.zones[z];
        s->zone_free[z] = zone_stat_read(zr, stat_free_pages) + zone_file_lru_pages(zr);
        if (zone_populated(zr))
            for (int cpu = 0; cpu < max_cpus; cpu++) s->cpu_list[z][cpu] = per_cpu_ptr(zr->cpu_sets, cpu)->count;
    }
    for (u32 c = 0; c < class_count; c++) {
        slab_list_record* n = cache_of(c)->node;
        s->slabs[c] = __atomic_load_n(&n->nr_slabs, __ATOMIC_RELAXED);
        s->objects[c] = __atomic_load_n(&n->total_objects, __ATOMIC_RELAXED);
        s->partial[c] = __atomic_load_n(&n->nr_partial, __ATOMIC_RELAXED);
    }
    s->slab_pages = global_stat_read(stat_slab_unreclaimable) + global_stat_read(stat_slab_reclaimable);
    return ok;
}

}  // namespace

static void all_cpus_allocate_and_free() {
    participants = u32(__builtin_popcount(cpu_online_mask()));
    image_expect_eq(participants, u32(max_cpus));
    for (u32 c = 0; c < class_count; c++) image_expect(cache_of(c) != nullptr);

    // Cache pages that earlier cases left, and with them the page-cache tree nodes in the sized
    // caches (freed after a grace period), must be gone before the first snapshot: taken inside
    // the measured pass, those frees turn full slabs partial or let a slab whose last object
    // was such a node go (a root directory's page, once). Reclaim alone does not promise that
    // the first pass takes them all (a page it finds referenced gets another round), so clean
    // cache pages and unused cached objects are dropped first, and the first pass takes what
    // else reclaim can. Reclaim and the drop see only pages on the lists: every CPU's batches
    // reach them before (a page a batch holds looks busy).
    image_expect(run_everywhere(cpu_settle));
    caches_drop(3);
    image_expect(alloc_free_pass());
    // A pass takes a good part of a minute under emulation, longer on a loaded host: a line
    // between them tells the runner's silence limit that the boot goes on.
    log_printf(KERN_INFO "all-CPU allocation: first pass done\n");

    count_snapshot before, after;
    image_expect(settle_and_read(&before));
    for (int z = 0; z < zone_count; z++)
        for (int cpu = 0; cpu < max_cpus; cpu++) image_expect_eq(before.cpu_list[z][cpu], 0u);

    image_expect(alloc_free_pass());

    // How the memory is shared out between the CPUs depends on how QEMU runs them; together
    // they must have got pages and objects, and each gave back all it got.
    u32 pages_taken = 0, objects_taken = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        const cpu_result& r = results[cpu];
        image_expect_eq(r.barrier_timeouts, 0u);
        image_expect_eq(r.bad_tags, 0u);
        for (u32 k = 0; k < kind_count; k++) {
            image_expect_eq(r.freed[k], r.taken[k]);
            if (k <= max_page_order)
                pages_taken += r.taken[k] << k;
            else
                objects_taken += r.taken[k];
        }
    }
    image_expect(objects_taken > 0);
    // Together they emptied the zones down to their reserves.
    image_expect(pages_taken > u32(before.zone_free[zone_normal]) / 2);

    image_expect(settle_and_read(&after));
    for (int z = 0; z < zone_count; z++) {
        // Kernel threads starting or ending meanwhile (stacks given back after a grace period,
        // their records in the shared caches) move a few pages; a leak of what the CPUs took
        // would be thousands. Cache pages that reclaim freed to make room count on both sides.
        image_expect(after.zone_free[z] + 16 >= before.zone_free[z]);
        image_expect(after.zone_free[z] <= before.zone_free[z] + 16);
        for (int cpu = 0; cpu < max_cpus; cpu++) image_expect_eq(after.cpu_list[z][cpu], 0u);
    }
    for (u32 c = 0; c < class_count; c++) {
        if (after.slabs[c] != before.slabs[c] || after.partial[c] != before.partial[c])
            log_printf(KERN_INFO "size class %u: slabs %d -> %d, partial %u -> %u\n", object_sizes[c],
                       before.slabs[c], after.slabs[c], before.partial[c], after.partial[c]);
        image_expect_eq(after.slabs[c], before.slabs[c]);
        image_expect_eq(after.objects[c], before.objects[c]);
        image_expect_eq(after.partial[c], before.partial[c]);
    }
    // All caches together, the shared ones too: the same margin as the zones.
    image_expect(after.slab_pages + 16 >= before.slab_pages);
    image_expect(after.slab_pages <= before.slab_pages + 16);
}

// The case stays on its CPU: each CPU's settling and passes run there (its own CPU's per-CPU
// slabs, batches and counters), and a case moved by balancing mid-way would settle another
// CPU twice and leave its own unsettled, a slab counted partial that a later settle frees.
KERN_IMAGE_TEST(memory_all_cpus_allocate_until_refusal_and_free_everything) {
    stay_on_this_cpu here;
    all_cpus_allocate_and_free();
}

}  // namespace kern
