// CPUs 1-3 taken down and brought back while busy tasks run, tasks on those CPUs talk through
// pipes and take and free memory, and timers, precise timers, work, deferred jobs and
// read-copy-update callbacks wait on them: every one runs exactly once, every byte arrives in
// order, every task goes on and every page comes back. A reader on those CPUs reads the second
// IDE disk throughout, its interrupt line pointed at the CPU about to go: every read completes
// with the disk's words (each holds its own word index, xor a constant). The driving CPU's
// wait for a death ends in success only on that CPU's report of that take-down, and a CPU that
// reports late is not taken over before it has.
// Runs only in the boot that asks for it ("test.hotplug").
#include "base/hw.h"
#include "base/image_test.h"
#include "base/block/block_layer.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/soft_interrupt.h"
#include "core/kernel/system_thread.h"
#include "core/log/taint.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_affinity.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/tests/image/page_counts.h"
#include "sched/balance/affinity.h"
#include "sched/waits/completion.h"
#include "sched/work/cross_call.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "sched/work/work_queue.h"
#include "services/power_notifier.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/pipe.h"
#include "x86/paging/fixmap.h"
#include "x86/cpu/cpu_teardown.h"
#include "x86/cpu/idle_loop.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

constexpr int cycles = 20;
constexpr int slot_count = cycles * 3;   // one per take-down
constexpr int busy_count = 6;
constexpr int pipe_count = 3;
constexpr u32 pipe_chunk_words = 200;
constexpr int allocator_count = 3;
constexpr int held_count = 16;

struct slot_record {
    wheel_timer soon, late;     // due before and after the CPU's return
    precise_timer precise;
    work_item work;
    deferred_job job;
    rcu_callback_head rcu;
    u32 soon_runs, late_runs, precise_runs, work_runs, job_runs, rcu_runs;
};

// A writer and a reader on the CPUs being cycled: the writer sends counting words in pieces
// of changing size until told to stop, then closes; the reader checks every word in order.
struct pipe_pair {
    open_file* rd;
    open_file* wr;
    u32 sent, got;        // words
    u32 out_of_order;
    s32 failure;
    u32 out[pipe_chunk_words];
    u32 in[pipe_chunk_words + 1];
};

// Takes pages and objects of changing sizes and gives them back, holding some across a
// reschedule so that many are freed on another CPU than the one that took them.
struct allocator_record {
    void* pages[held_count];
    void* objects[held_count];
    u32 rounds;
    u32 failures;
};

// Reads the disk in requests of several pages at changing places, one at a time, and checks
// each word; its requests complete from the disk's interrupt and the completions' deferred job.
constexpr u32 disk_irq = 14;
constexpr u32 disk_bytes = 4u << 20;   // what the boot's disk image holds
constexpr u32 disk_pattern = 0xa5a5a5a5u;
constexpr u32 read_pages = 8;
struct disk_reader_record {
    block_device_record* device;
    page_record* pages[read_pages];
    completion_record read_done;
    s32 error;
    u32 reads;              // atomic
    u32 bad_words, failures;
};

struct hotplug_state {
    slot_record slots[slot_count];
    pipe_pair pipes[pipe_count];
    allocator_record allocators[allocator_count];
    disk_reader_record disk;
    volatile u32 stop;
    u32 progress[busy_count];   // atomic
    completion_record done;
    work_item home;
    volatile s32 home_cpu;
};
hotplug_state hp;

slot_record* slot_of_data(u32 data) { return &hp.slots[data]; }
void soon_fired(u32 data) { __atomic_fetch_add(&slot_of_data(data)->soon_runs, 1u, __ATOMIC_SEQ_CST); }
void late_fired(u32 data) { __atomic_fetch_add(&slot_of_data(data)->late_runs, 1u, __ATOMIC_SEQ_CST); }
void job_ran(u32 data) { __atomic_fetch_add(&slot_of_data(data)->job_runs, 1u, __ATOMIC_SEQ_CST); }

int precise_fired(precise_timer* t) {
    __atomic_fetch_add(&container_of(t, slot_record, precise)->precise_runs, 1u, __ATOMIC_SEQ_CST);
    return precise_done;
}
void work_ran(work_item* w) {
    // Some items are still running when their CPU goes.
    sleep_timeout_uninterruptible(2);
    __atomic_fetch_add(&container_of(w, slot_record, work)->work_runs, 1u, __ATOMIC_SEQ_CST);
}
void rcu_ran(rcu_callback_head* h) {
    __atomic_fetch_add(&container_of(h, slot_record, rcu)->rcu_runs, 1u, __ATOMIC_SEQ_CST);
}
void home_ran(work_item*) { hp.home_cpu = this_cpu_id(); }

// On the CPU about to go: a precise timer, a deferred job and a callback queued there.
void arm_on_cpu(void* p) {
    slot_record* s = static_cast<slot_record*>(p);
    precise_timer_start(&s->precise, 30'000'000, precise_mode_rel);
    deferred_job_schedule(&s->job);
    rcu_defer_call(&s->rcu, rcu_ran);
}

void busy_loop(void* arg) {
    u32 i = u32(uptr(arg));
    while (!hp.stop) {
        for (int k = 0; k < 500; ++k) asm volatile("");
        __atomic_fetch_add(&hp.progress[i], 1u, __ATOMIC_RELAXED);
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&hp.done);
}

void allocator_loop(void* arg) {
    auto* a = static_cast<allocator_record*>(arg);
    while (!hp.stop) {
        for (int i = 0; i < held_count; ++i) {
            a->pages[i] = pages_get_free_address(alloc_kernel, u32(i) % 3);
            a->objects[i] = sized_alloc(32u << (u32(i + a->rounds) % 6), alloc_kernel);
            if (!a->pages[i] || !a->objects[i]) a->failures++;
        }
        voluntary_resched();
        for (int i = 0; i < held_count; ++i) {
            if (a->pages[i]) pages_free_by_address(a->pages[i], u32(i) % 3);
            object_free(a->objects[i]);
        }
        a->rounds++;
        if (need_resched()) voluntary_resched();
    }
    completion_signal(&hp.done);
}

// The count once records freed after grace periods are gone and it holds still.
u32 settled_pages() {
    u32 n = free_or_cached_pages();
    for (int i = 0; i < 20; i++) {
        rcu_wait_all_callbacks();
        rcu_wait_all_callbacks();
        sleep_timeout_uninterruptible(2);
        u32 m = free_or_cached_pages();
        if (m == n) break;
        n = m;
    }
    return n;
}

u32 dead_cpu_list_pages(int cpu) {
    u32 n = 0;
    for (zone_record& z : memory_node.zones) n += per_cpu_ptr(z.cpu_sets, cpu)->count;
    return n;
}

// The pipe's copies read kernel buffers here: each end lifts its address limit.
void pipe_writer(void* arg) {
    auto* p = static_cast<pipe_pair*>(arg);
    current_thread()->user_address_limit = ~0u;
    u32 word = 0;
    while (!hp.stop && !p->failure) {
        u32 n = 1 + word % pipe_chunk_words;
        for (u32 i = 0; i < n; ++i) p->out[i] = word + i;
        long r = p->wr->ops->write(p->wr, reinterpret_cast<char*>(p->out), n * 4, nullptr);
        if (r != long(n * 4)) {
            p->failure = s32(r < 0 ? r : -1);
            break;
        }
        word += n;
        __atomic_store_n(&p->sent, word, __ATOMIC_RELEASE);
    }
    file_put(p->wr);   // the reader sees the end
    completion_signal(&hp.done);
}

void pipe_reader(void* arg) {
    auto* p = static_cast<pipe_pair*>(arg);
    current_thread()->user_address_limit = ~0u;
    auto* bytes = reinterpret_cast<char*>(p->in);
    u32 fill = 0, expect = 0;
    for (;;) {
        long r = p->rd->ops->read(p->rd, bytes + fill, sizeof(p->in) - fill, nullptr);
        if (r <= 0) {
            if (r < 0) p->failure = s32(r);
            break;
        }
        fill += u32(r);
        u32 words = fill / 4;
        for (u32 i = 0; i < words; ++i)
            if (p->in[i] != expect++) p->out_of_order++;
        __atomic_store_n(&p->got, expect, __ATOMIC_RELEASE);
        // A read may end inside a word: keep its bytes for the next one.
        fill -= words * 4;
        for (u32 i = 0; i < fill; ++i) bytes[i] = bytes[words * 4 + i];
    }
    if (fill) p->out_of_order++;
    file_put(p->rd);
    completion_signal(&hp.done);
}

void disk_read_done(block_request* r, int error) {
    auto* d = static_cast<disk_reader_record*>(r->private_data);
    d->error = error;
    completion_signal(&d->read_done);
}

void disk_reader(void* arg) {
    auto* d = static_cast<disk_reader_record*>(arg);
    constexpr u32 chunk = read_pages * 4096, chunks = disk_bytes / chunk;
    for (u32 n = 0; !hp.stop; ++n) {
        block_request* r = blockreq_alloc(alloc_kernel, read_pages);
        if (!r) {
            d->failures++;
            break;
        }
        for (page_record* p : d->pages) blockreq_add_page(r, p, 4096, 0);
        u32 at = (n * 7) % chunks;
        r->device = d->device;
        r->sector = u64(at) * (chunk / 512);
        r->completion = disk_read_done;
        r->private_data = d;
        d->error = 1;
        submit_block_io(0, r);
        completion_wait(&d->read_done);
        blockreq_put(r);
        if (d->error) {
            d->failures++;
            continue;
        }
        for (u32 i = 0; i < read_pages; ++i) {
            auto* w = static_cast<u32*>(temp_map_atomic(d->pages[i]));
            u32 first = (at * chunk + i * 4096) / 4;
            for (u32 k = 0; k < 1024; ++k)
                if (w[k] != ((first + k) ^ disk_pattern)) d->bad_words++;
            temp_map_atomic_release(w);
        }
        __atomic_fetch_add(&d->reads, 1u, __ATOMIC_RELEASE);
    }
    completion_signal(&hp.done);
}

u32 disk_irqs_on_cycled_cpus() {
    u32 n = 0;
    for (int cpu = 1; cpu < 4; ++cpu) n += irq_count_on_cpu(disk_irq, cpu);
    return n;
}

// Starts one end on `cpu`, free to move among CPUs 1-3 as they come and go.
bool pipe_end_start(void (*fn)(void*), pipe_pair* p, int cpu) {
    task_record* t = system_thread_prepare(fn, p, "hotplug-pipe", cpu);
    if (is_err(t)) return false;
    task_allowed_cpus_force(t, 0xe);
    task_wake(t);
    return true;
}

bool all_ran() {
    for (slot_record& s : hp.slots)
        if (!s.soon_runs || !s.late_runs || !s.precise_runs || !s.work_runs || !s.job_runs || !s.rcu_runs)
            return false;
    return true;
}

}  // namespace

KERN_IMAGE_TEST(cpus_go_down_and_come_back_losing_nothing) {
    if (!image_booted_with("test.hotplug") || cpu_online_word != 0xf) return;
    u32 taints_before = taint_bits;
    // The CPUs have switched their clocks and ticks to their final modes by now.
    sleep_timeout_uninterruptible(200);
    // Requests that must fail and change nothing.
    image_expect_eq(cpu_take_down(0), -ebusy);
    image_expect_eq(cpu_take_down(4), -einval);
    image_expect_eq(cpu_take_down(-1), -einval);
    image_expect_eq(cpu_bring_up(1), -einval);
    // While the system prepares to sleep no CPU comes or goes.
    image_expect_eq(power_notifier_call(power_event_suspend_prepare), 0);
    image_expect_eq(cpu_take_down(1), -ebusy);
    image_expect_eq(power_notifier_call(power_event_suspend_done), 0);
    image_expect_eq(cpu_online_word, 0xfu);

    // One cycle of each CPU first, so that what a first take-down makes for good is counted.
    for (int cpu = 1; cpu < 4; ++cpu) {
        image_expect_eq(cpu_take_down(cpu), 0);
        image_expect_eq(cpu_bring_up(cpu), 0);
    }
    // The disk and the reader's pages are taken before the count and given back after it.
    disk_reader_record& disk = hp.disk;
    disk = {};
    open_file* disk_file = open_by_kernel_path("/dev/hdb", 0, 0);
    image_expect_eq(is_err(disk_file) ? ptr_err(disk_file) : 0, 0l);
    if (is_err(disk_file)) return;
    disk.device = disk_file->mapping->owner->block_device;
    completion_init(&disk.read_done);
    for (page_record*& p : disk.pages) {
        p = pages_alloc(alloc_kernel | alloc_highmem, 0);
        image_expect(p != nullptr);
        if (!p) return;
    }
    irq_cpu_mask disk_affinity = irq_descriptor_of(disk_irq)->affinity;
    u32 pages_before = settled_pages();
    s32 threads_before = thread_count;

    completion_init(&hp.done);
    hp.stop = 0;
    for (int i = 0; i < busy_count; ++i) {
        task_record* t = system_thread_prepare(busy_loop, reinterpret_cast<void*>(uptr(i)), "hotplug-busy", -1);
        image_expect(!is_err(t));
        if (is_err(t)) return;
        task_wake(t);
    }
    int pipe_ends = 0;
    for (int i = 0; i < pipe_count; ++i) {
        pipe_pair& p = hp.pipes[i];
        p = {};
        p.wr = pipe_create_write_end(0);
        image_expect(!is_err(p.wr));
        if (is_err(p.wr)) break;
        p.rd = pipe_create_read_end(p.wr, 0);
        image_expect(!is_err(p.rd));
        if (is_err(p.rd)) {
            file_put(p.wr);
            break;
        }
        // Writer and reader on different CPUs, each going down in turn.
        bool both = pipe_end_start(pipe_writer, &p, 1 + i) && pipe_end_start(pipe_reader, &p, 1 + (i + 1) % 3);
        image_expect(both);
        if (!both) break;
        pipe_ends += 2;
    }
    int allocators = 0;
    for (int i = 0; i < allocator_count; ++i) {
        hp.allocators[i] = {};
        task_record* t = system_thread_prepare(allocator_loop, &hp.allocators[i], "hotplug-alloc", 1 + i);
        image_expect(!is_err(t));
        if (is_err(t)) break;
        task_allowed_cpus_force(t, 0xe);
        task_wake(t);
        allocators++;
    }
    task_record* reader = system_thread_prepare(disk_reader, &disk, "hotplug-disk", 1);
    image_expect(!is_err(reader));
    if (!is_err(reader)) {
        task_allowed_cpus_force(reader, 0xe);
        task_wake(reader);
    }
    int readers = is_err(reader) ? 0 : 1;
    u32 reads_before = __atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE);
    u32 disk_irqs_before = disk_irqs_on_cycled_cpus();
    u32 last_reads = reads_before, stalled_cycles = 0;
    u32 dead_list_pages = 0;
    for (int n = 0; n < slot_count; ++n) {
        slot_record& s = hp.slots[n];
        int cpu = 1 + n % 3;
        // The disk's line goes to this CPU and one other that stays: it must leave with the
        // CPU, and the completions it raised there must still be delivered. The chip refuses
        // while the line's last move waits for its next interrupt.
        int moved = -1;
        for (int t = 0; t < 100 && moved != 0; ++t) {
            moved = irq_affinity_set(s32(disk_irq), (1u << cpu) | (1u << (cpu % 3 + 1)));
            if (moved) sleep_timeout_uninterruptible(1);
        }
        image_expect_eq(moved, 0);
        // A read completes between any two take-downs (the bound is a hang guard only).
        for (int t = 0; t < 300 && readers && __atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE) == last_reads; ++t)
            sleep_timeout_uninterruptible(1);
        u32 now_reads = __atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE);
        if (readers && now_reads == last_reads) stalled_cycles++;
        last_reads = now_reads;
        wheel_timer_init(&s.soon);
        s.soon.callback = soon_fired;
        s.soon.data = u32(n);
        wheel_timer_init(&s.late);
        s.late.callback = late_fired;
        s.late.data = u32(n);
        u32 now = u32(tick_count_read());
        s.soon.expiry = now + 1 + u32(n % 4);
        s.late.expiry = now + 150 + u32(n) * 7;
        timer_add_on_cpu(&s.soon, cpu);
        timer_add_on_cpu(&s.late, cpu);
        precise_timer_init(&s.precise, clock_id_monotonic, precise_mode_rel);
        s.precise.routine = precise_fired;
        deferred_job_init(&s.job, job_ran, u32(n));
        work_item_init(&s.work, work_ran);
        image_expect_eq(cross_call_one_cpu(cpu, arm_on_cpu, &s, true), 0);
        image_expect(system_work_enqueue_on_cpu(cpu, &s.work));
        image_expect_eq(cpu_take_down(cpu), 0);
        image_expect(!cpu_is_online(cpu));
        image_expect(!(cpu_active_word & (1u << cpu)));
        // No balancer kicks or counts a dead CPU.
        image_expect(!(__atomic_load_n(&tickless_cpu_mask, __ATOMIC_ACQUIRE) & (1u << cpu)));
        // Its page lists went back to the buddy lists with its death.
        dead_list_pages += dead_cpu_list_pages(cpu);
        image_expect_eq(cpu_bring_up(cpu), 0);
        image_expect(cpu_is_online(cpu));
        image_expect(cpu_active_word & (1u << cpu));
    }
    image_expect_eq(cpu_online_word, 0xfu);
    image_expect_eq(dead_list_pages, 0u);
    image_expect_eq(stalled_cycles, 0u);
    // The disk interrupted the CPUs that came and went.
    u32 disk_irqs = disk_irqs_on_cycled_cpus() - disk_irqs_before;
    log_printf(KERN_INFO "hotplug: %u disk reads and %u disk interrupts on CPUs 1-3 during the cycles\n",
               __atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE) - reads_before, disk_irqs);
    image_expect(disk_irqs > 0);
    irq_affinity_set(s32(disk_irq), disk_affinity);
    // Each CPU is in the tickless set at most once: a CPU kept there across its death was
    // counted again at its return.
    image_expect(__atomic_load_n(&tickless_cpu_count, __ATOMIC_ACQUIRE) <= 4);

    // Everything armed runs; the bound is a hang guard only.
    for (int t = 0; t < 6000 && !all_ran(); ++t) sleep_timeout_uninterruptible(1);
    sleep_timeout_uninterruptible(20);   // a second run would show by now
    for (slot_record& s : hp.slots) {
        image_expect_eq(s.soon_runs, 1u);
        image_expect_eq(s.late_runs, 1u);
        image_expect_eq(s.precise_runs, 1u);
        image_expect_eq(s.work_runs, 1u);
        image_expect_eq(s.job_runs, 1u);
        image_expect_eq(s.rcu_runs, 1u);
    }

    // Per-CPU work goes back to its CPU once it returns.
    for (int cpu = 1; cpu < 4; ++cpu) {
        hp.home_cpu = -1;
        work_item_init(&hp.home, home_ran);
        image_expect(system_work_enqueue_on_cpu(cpu, &hp.home));
        work_flush(&hp.home);
        image_expect_eq(hp.home_cpu, cpu);
    }

    // No task was lost: each goes on, then each ends.
    u32 seen[busy_count], seen_got[pipe_count];
    for (int i = 0; i < busy_count; ++i) seen[i] = __atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED);
    for (int i = 0; i < pipe_count; ++i) seen_got[i] = __atomic_load_n(&hp.pipes[i].got, __ATOMIC_ACQUIRE);
    for (int i = 0; i < busy_count; ++i)
        for (int t = 0; t < 3000 && __atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED) == seen[i]; ++t) sleep_timeout_uninterruptible(1);
    for (int i = 0; i < busy_count; ++i) image_expect(__atomic_load_n(&hp.progress[i], __ATOMIC_RELAXED) != seen[i]);
    for (int i = 0; i < pipe_ends / 2; ++i) {
        for (int t = 0; t < 3000 && __atomic_load_n(&hp.pipes[i].got, __ATOMIC_ACQUIRE) == seen_got[i]; ++t)
            sleep_timeout_uninterruptible(1);
        image_expect(__atomic_load_n(&hp.pipes[i].got, __ATOMIC_ACQUIRE) != seen_got[i]);
    }
    for (int i = 0; i < allocators; ++i) image_expect(hp.allocators[i].rounds > 0);
    if (readers) {
        u32 seen_reads = __atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE);
        for (int t = 0; t < 3000 && __atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE) == seen_reads; ++t)
            sleep_timeout_uninterruptible(1);
        image_expect(__atomic_load_n(&disk.reads, __ATOMIC_ACQUIRE) != seen_reads);
    }
    hp.stop = 1;
    for (int i = 0; i < busy_count + pipe_ends + allocators + readers; ++i) completion_wait(&hp.done);
    for (int i = 0; i < allocators; ++i) image_expect_eq(hp.allocators[i].failures, 0u);
    // Every read completed once, without an error, with the disk's words.
    image_expect(disk.reads > reads_before);
    image_expect_eq(disk.failures, 0u);
    image_expect_eq(disk.bad_words, 0u);
    // Every page taken on a CPU that went away came back: the count is where it started once
    // the ended tasks' records and stacks are gone. Work pools may have grown meanwhile (items
    // that sleep while their CPU goes); the stacks of their new workers are theirs.
    u32 pages_after = settled_pages();
    s32 grown = thread_count - threads_before;
    u32 pages_held = grown > 0 ? u32(grown) * (kernel_stack_size / 4096) : 0;
    if (pages_after + pages_held != pages_before)
        log_printf(KERN_INFO "hotplug: %u pages before, %u after; %d threads before, %d after\n", pages_before,
                   pages_after, threads_before, thread_count);
    image_expect(grown >= 0);
    image_expect_eq(pages_after + pages_held, pages_before);
    // Nothing along the way was reported as wrong.
    image_expect(!(taint_bits & ~taints_before & (1u << taint_warning)));
    // Every word written arrived, once and in order.
    for (int i = 0; i < pipe_ends / 2; ++i) {
        pipe_pair& p = hp.pipes[i];
        image_expect_eq(p.failure, 0);
        image_expect_eq(p.out_of_order, 0u);
        image_expect(p.sent > 0);
        image_expect_eq(p.got, p.sent);
    }
    for (page_record* p : disk.pages) page_ref_drop(p);
    file_put(disk_file);
}

// A take-down goes on to take the CPU's timers and work over only once the CPU reported its
// death: the wait gives up after a second with -110 when no report came, another CPU's report
// does not end it, and neither does a report that came late for an earlier take-down. (The
// reports are the dead loop's own routine, made here for CPUs that stay online.)
KERN_IMAGE_TEST(cpus_go_down_only_on_their_own_report_of_this_take_down) {
    if (!image_booted_with("test.hotplug")) return;
    cpu_death_prepare(2);
    cpu_death_prepare(3);
    cpu_death_report(2);
    u64 start = tick_count_read();
    image_expect_eq(cpu_wait_for_death(3), -etimedout);
    image_expect(tick_count_read() - start >= 100);
    image_expect_eq(cpu_hotplug_state[3], 0u);
    start = tick_count_read();
    image_expect_eq(cpu_wait_for_death(2), 0);
    image_expect(tick_count_read() - start < 5);
    // CPU 2 reports once more, too late for that take-down; the next one starts anew.
    cpu_death_report(2);
    cpu_death_prepare(2);
    start = tick_count_read();
    image_expect_eq(cpu_wait_for_death(2), -etimedout);
    image_expect(tick_count_read() - start >= 100);
    cpu_death_prepare(2);
    cpu_death_prepare(3);
}

// A CPU that reports its death only when told: its take-down gives up waiting (-110) and takes
// nothing over, so its precise timer stays queued on its base, unfired, though due, and the
// CPU may not come back (-16). Once the CPU has reported, the periodic check ends the
// take-down on its own: the timer runs once on another CPU, and the CPU can come back.
volatile u32 death_report_allowed;
void play_dead_when_told() {
    while (!__atomic_load_n(&death_report_allowed, __ATOMIC_ACQUIRE)) cpu_relax();
    cpu_dead_loop();
}
u32 unreported_runs;
int unreported_cpu = -1;
int unreported_fired(precise_timer*) {
    unreported_cpu = this_cpu_id();
    __atomic_fetch_add(&unreported_runs, 1u, __ATOMIC_SEQ_CST);
    return precise_done;
}
void arm_unreported(void* t) { precise_timer_start(static_cast<precise_timer*>(t), 200'000'000, precise_mode_rel); }

KERN_IMAGE_TEST(cpus_go_down_taken_over_only_once_they_reported) {
    if (!image_booted_with("test.hotplug") || !cpu_is_online(3)) return;
    static precise_timer timer;
    precise_timer_init(&timer, clock_id_monotonic, precise_mode_rel);
    timer.routine = unreported_fired;
    unreported_runs = 0;
    image_expect_eq(cross_call_one_cpu(3, arm_unreported, &timer, true), 0);
    precise_cpu_base* dying = &per_cpu(precise_cpu_bases, 3);
    image_expect(timer.base->cpu_base == dying);
    death_report_allowed = 0;
    void (*saved_play_dead)() = cpu_ops_play_dead;
    cpu_ops_play_dead = play_dead_when_told;
    image_expect_eq(cpu_take_down(3), -etimedout);
    image_expect(!cpu_is_online(3));
    image_expect(precise_timer_queued(&timer));
    image_expect(timer.base->cpu_base == dying);
    image_expect_eq(unreported_runs, 0u);
    image_expect(cpu_down_owed(3));
    image_expect_eq(cpu_bring_up(3), -ebusy);
    image_expect(!cpu_is_online(3));
    __atomic_store_n(&death_report_allowed, 1u, __ATOMIC_RELEASE);
    for (int t = 0; t < 300 && !__atomic_load_n(&unreported_runs, __ATOMIC_ACQUIRE); ++t)
        sleep_timeout_uninterruptible(1);
    cpu_ops_play_dead = saved_play_dead;
    image_expect_eq(unreported_runs, 1u);
    image_expect(unreported_cpu != 3);
    image_expect(!cpu_down_owed(3));
    image_expect_eq(cpu_bring_up(3), 0);
}

}  // namespace kern
