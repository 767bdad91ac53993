// Statistics and debug listings of the scheduler. Counters are read without their locks
// (snapshots), except the queue bounds of the listing, read under the run-queue lock.
#include "sched/core/sched_stats.h"

#include <cstdarg>

#include "base/lib/format.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/tick.h"
#include "sched/classes/auto_group.h"
#include "sched/core/clock.h"
#include "sched/balance/domains.h"
#include "sched/classes/fair.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/classes/task_group.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

// Produces the scheduler's counters and debug listings as text. sched_stats_show writes compact
// positional lines for each online CPU and its domains, while sched_debug_listing prints clocks
// and settings and then one cpu_section per online CPU, which goes through its fair queues, its
// real-time queue and its queued tasks. The debug text passes through out(), which falls back to
// the log when there is no iterator, and this lets sched_debug_dump reuse the whole listing.
// cpu_section holds debug_listing_lock around its use of the shared group name buffer; the
// run-queue lock and the task list lock are taken inside it, one after the other.
spinlock debug_listing_lock = SPINLOCK_INIT("debug_listing_lock");
// One buffer serves every group_path_name call, so a returned name lasts until the next call. The
// listing prints each name before it asks for another, and holds debug_listing_lock so that a
// second listing cannot overwrite it.
char group_path_buffer[4096];

// One item: into the file, or one log call.
__attribute__((format(printf, 2, 3))) void out(text_iterator* it, const char* fmt, ...) {
    // Longer items are cut at 159 characters, and a newline at their end is cut with them.
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (it)
        text_puts(it, line);
    else
        log_printf(KERN_INFO "%s", line);
}

// Nanoseconds as milliseconds and a six-digit rest.
struct split {
    // The sign lives in ms alone, and rest is a magnitude.
    s64 ms;
    u32 rest;
};
// -1'500'000 ns becomes ms = -1 and rest = 500000, printed as -1.500000. Taking the remainder from
// the magnitude keeps a second minus sign out of the fraction.
split split_of(s64 ns) {
    u64 mag = ns < 0 ? u64(-ns) : u64(ns);
    return {ns / 1'000'000, u32(mag % 1'000'000)};
}
void out_split(text_iterator* it, const char* label, s64 ns) {
    split s = split_of(ns);
    // Between -999'999 and -1 ns the millisecond part is 0 and loses the sign, so it is written by
    // hand. The -1 used for "no value" therefore prints as -0.000001.
    if (ns < 0 && s.ms == 0)
        out(it, "  %-28s: -0.%06u\n", label, s.rest);
    else
        out(it, "  %-28s: %lld.%06u\n", label, s.ms, s.rest);
}
void out_num(text_iterator* it, const char* label, s64 v) { out(it, "  %-28s: %lld\n", label, v); }

void domain_line(text_iterator* it, int index, cpu_domain_record* sd) {
    // Eight hex digits and the terminator: one 32-bit mask word.
    char mask[9];
    snprintf(mask, sizeof mask, "%08x", cpu_mask_word(&sd->cpu_span));
    const domain_balance_stats& s = sd->stats;
    out(it, "domain%d %s", index, mask);
    for (int k = 0; k < balance_idle_kinds; k++)
        out(it, " %u %u %u %u %u %u %u %u", s.passes[k], s.balanced[k], s.failures[k], s.imbalance_sum[k], s.moved[k],
            s.hot_gained[k], s.no_busiest_queue[k], s.no_busiest_group[k]);
    // Exec and fork balancing keep no counters of their own: they print 0.
    out(it, " %u %u %u 0 0 0 0 0 0 %u %u %u\n", s.active_passes, s.active_failures, s.active_pushes, s.remote_wakes,
        s.affine_moves, s.balance_moves);
}

void fair_queue_print(text_iterator* it, int cpu, fair_queue* q) {
    run_queue* rq = cpu_run_queue(cpu);
    out(it, "fair queue[%d]:%s\n", cpu, group_path_name(q->owner_group));
    out_split(it, "run clock", s64(q->run_clock_ns));
    // Both ends of the tree and the minimum are read in one hold of the lock, so the spread comes
    // from a single state of the queue. Formatting waits until the lock is dropped. CPU 0's
    // minimum is read without CPU 0's own lock, so for other CPUs the distance to it is
    // approximate.
    u32 flags = spinlock_acquire_irqsave(&rq->lock);
    fair_entity* left = fair_first_entity(q);
    fair_entity* right = fair_last_entity(q);
    // An empty queue has neither end: both show the -1 marker, and the spread below is printed as
    // 0 instead of being computed from the markers.
    s64 lv = left ? s64(left->virtual_ns) : -1, rv = right ? s64(right->virtual_ns) : -1;
    s64 minv = s64(q->min_virtual_ns);
    s64 cpu0_min = s64(cpu_run_queue(0)->fair_sub.min_virtual_ns);
    spinlock_release_irqrestore(&rq->lock, flags);
    out_split(it, "leftmost virtual", lv);
    out_split(it, "min virtual", minv);
    out_split(it, "rightmost virtual", rv);
    out_split(it, "spread", left && right ? rv - lv : 0);
    out_split(it, "spread to CPU 0", minv - cpu0_min);
    out_num(it, "spread over", q->spread_count);
    out_num(it, "entities", q->entity_count);
    out_num(it, "weight", q->weight);
    out_split(it, "group load sum", s64(q->group_load_sum));
    out_split(it, "group load window", s64(q->group_load_window));
    out_num(it, "group load share", q->group_load_share);
    task_group_record* g = q->owner_group;
    // The lines below describe the group's own load and its entity on this CPU, so the root
    // group's queue ends here.
    if (task_group_is_root(g)) return;
    out_num(it, "group load", __atomic_load_n(&g->load_sum, __ATOMIC_RELAXED));
    fair_entity* e = g->fair_entities[cpu];
    if (!e) return;
    const u64* st = e->stats;
    out_split(it, "entity run start", s64(e->run_start_ns));
    out_split(it, "entity virtual", s64(e->virtual_ns));
    out_split(it, "entity run total", s64(e->run_total_ns));
    const char* names[] = {"wait start", "sleep start", "block start", "longest sleep", "longest block",
                           "longest run", "longest slice", "longest wait", "total wait"};
    // Maps each label to its index in the stats array, which is not in print order: "longest
    // sleep" reads slot 7, "total wait" slot 3. Slot 2 is a count and is printed apart, as a plain
    // number. task_sched_stats_print has the same two tables, and they must change together.
    const int slots[] = {0, 6, 9, 7, 10, 11, 12, 1, 3};
    for (int i = 0; i < 9; i++) out_split(it, names[i], s64(st[slots[i]]));
    out_num(it, "waits", s64(st[2]));
    out_num(it, "entity weight", e->weight);
}

void cpu_section(text_iterator* it, int cpu) {
    run_queue* rq = cpu_run_queue(cpu);
    out(it, "cpu#%d\n", cpu);
    out_num(it, "runnable", rq->runnable_count);
    out_num(it, "load", rq->queue_weight[0]);
    out_num(it, "switches", s64(rq->switch_count));
    out_num(it, "load updates", rq->load_update_count);
    out_num(it, "uninterruptible", rq->uninterruptible_count);
    out_num(it, "next balance", rq->balance_due_tick);
    out_num(it, "current pid", rq->active_task ? rq->active_task->id_number : 0);
    out_split(it, "clock", s64(rq->clock_ns));
    // The label is 15 characters and the empty string is padded to 13, which gives the 28 columns
    // of the other lines.
    for (int i = 0; i < 5; i++) out(it, "  load history[%d]%13s: %u\n", i, "", rq->load_history[i]);
    out_num(it, "yields", rq->yield_count);
    out_num(it, "schedules", rq->schedule_count);
    out_num(it, "idle picks", rq->idle_pick_count);
    out_num(it, "idle average", s64(rq->idle_avg));
    out_num(it, "wake-ups", rq->wake_count);
    out_num(it, "local wake-ups", rq->local_wake_count);
    u32 flags = spinlock_acquire_irqsave(&debug_listing_lock);
    rcu_reader_enter();
    // The read section covers this walk, not the run-queue lock. fair_queue_print takes that lock
    // itself, so holding it here would deadlock.
    for (list_node* n = rq->leaf_fair_list.next; n != &rq->leaf_fair_list; n = n->next)
        fair_queue_print(it, cpu, list_entry(n, fair_queue, leaf_link));
    // Just the CPU's own real-time queue is shown; the queues linked on leaf_rt_list are not
    // walked.
    out(it, "rt queue[%d]:%s\n", cpu, group_path_name(nullptr));
    out_num(it, "queued", rq->rt_sub.queued_count);
    out_num(it, "throttled", rq->rt_sub.throttled);
    out_split(it, "used", s64(rq->rt_sub.used_ns));
    out_split(it, "budget", s64(rq->rt_sub.budget_ns));
    out(it, "runnable tasks:\n");
    rwlock_read_acquire(&task_list_lock);
    // The list links thread group leaders, and the inner loop follows each group's ring until it
    // is back at the leader, so a group of one is visited once.
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        task_record* t = leader;
        do {
            // Both tests run without the run-queue lock. A task that moves during the listing can
            // show up under two CPUs or under none.
            if (t->queued && task_cpu(t) == cpu) {
                split v = split_of(s64(t->fair.virtual_ns));
                split r = split_of(s64(t->fair.run_total_ns));
                split s = split_of(s64(t->fair.stats[8]));
                out(it, "%c%15s %5d %lld.%06u %u %d %lld.%06u %lld.%06u %s\n", rq->active_task == t ? 'R' : ' ',
                    t->command_name, t->id_number, v.ms, v.rest, t->voluntary_switches + t->involuntary_switches,
                    t->priority, r.ms, r.rest, s.ms, s.rest, group_path_name(t->owning_group));
            }
            t = thread_group_next(t);
        } while (t != leader);
    }
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    spinlock_release_irqrestore(&debug_listing_lock, flags);
}

}  // namespace

// The result is "/" for the root group, the automatic group's path where there is one, and
// otherwise an empty string, but not null, so it can go straight to a %s.
const char* group_path_name(task_group_record* g) {
    if (task_group_is_root(g)) {
        group_path_buffer[0] = '/';
        group_path_buffer[1] = 0;
    } else if (!auto_group_path(g, group_path_buffer, sizeof group_path_buffer)) {
        group_path_buffer[0] = 0;   // no control-group path without control groups
    }
    return group_path_buffer;
}

int sched_stats_show(text_iterator* it, void*) {
    // The lines that follow are bare numbers told apart by position, so a reader depends on the
    // version to know which field is which.
    text_printf(it, "version %u\n", sched_stats_version);
    text_printf(it, "timestamp %llu\n", u64(tick_count_read()));
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        run_queue* rq = cpu_run_queue(cpu);
        text_printf(it, "cpu%d %u %u %u %u %u %llu %llu %u\n", cpu, rq->yield_count, rq->schedule_count,
                    rq->idle_pick_count, rq->wake_count, rq->local_wake_count, rq->queue_cpu_time,
                    rq->queue_info.run_delay_ns, rq->queue_info.run_count);
        // Keeps the domain chain in place while it is climbed through parent_domain. domain0 is
        // the CPU's base domain and higher indexes are its ancestors.
        rcu_reader_enter();
        int index = 0;
        for (cpu_domain_record* sd = cpu_base_domain(cpu); sd; sd = sd->parent_domain) domain_line(it, index++, sd);
        rcu_reader_exit();
    }
    return 0;
}

int sched_debug_listing(text_iterator* it, void*) {
    out(it, "scheduler debug listing\n");
    // With interrupts off the code cannot move to another CPU, so the three clocks are read on one
    // CPU and close together.
    u32 flags = irq_save();
    u64 mono = sched_mono_time_ns(), clk = clock_cpu_ns(this_cpu_id()), local = clock_local_ns();
    irq_restore(flags);
    out_split(it, "monotonic", s64(mono));
    out_split(it, "scheduler clock", s64(clk));
    out_split(it, "local clock", s64(local));
    out_num(it, "ticks", s64(tick_count_read()));
    out_num(it, "clock stable", scheduler_clock_stable);
    out(it, "\nsettings\n");
    out_split(it, "latency", fair_latency_ns);
    out_split(it, "min slice", fair_min_slice_ns);
    out_split(it, "wake-up granularity", fair_wakeup_gran_ns);
    out_num(it, "child first", fair_child_first);
    out_num(it, "features", scheduler_feature_bits);
    static const char* const scaling[] = {"none", "logarithmic", "linear"};
    // A value outside the table still prints its number but borrows the first name: 7 shows as "7
    // (none)".
    out(it, "  %-28s: %u (%s)\n", "tunable scaling", fair_tunable_scaling,
        scaling[fair_tunable_scaling < 3 ? fair_tunable_scaling : 0]);
    for (int cpu = 0; cpu < max_cpus; cpu++)
        if (cpu_is_online(cpu)) cpu_section(it, cpu);
    out(it, "\n");
    return 0;
}

void sched_debug_dump() { sched_debug_listing(nullptr, nullptr); }

void task_sched_stats_print(task_record* t, text_iterator* it) {
    process_signal_record* sig = t->signal_record;
    // A task without a signal record is counted as a single thread.
    out(it, "%s (%d, #threads: %d)\n", t->command_name, t->id_number, sig ? sig->thread_count : 1);
    out(it, "---------------------------------------------------------\n");
    const fair_entity& e = t->fair;
    const u64* st = e.stats;
    out_split(it, "run start", s64(e.run_start_ns));
    out_split(it, "virtual", s64(e.virtual_ns));
    out_split(it, "run total", s64(e.run_total_ns));
    const char* names[] = {"wait start", "sleep start", "block start", "longest sleep", "longest block",
                           "longest run", "longest slice", "longest wait", "total wait"};
    const int slots[] = {0, 6, 9, 7, 10, 11, 12, 1, 3};
    for (int i = 0; i < 9; i++) out_split(it, names[i], s64(st[slots[i]]));
    out_num(it, "waits", s64(st[2]));
    out_split(it, "io-wait total", s64(st[5]));
    out_num(it, "io-waits", s64(st[4]));
    out_num(it, "migrations", s64(e.migrations));
    static const char* const counters[] = {
        "cold migrations", "refused: affinity", "refused: running", "refused: hot", "forced hot",
        "wake-ups", "sync wake-ups", "migrating wake-ups", "local wake-ups", "remote wake-ups",
        "affine wake-ups", "affine attempts", "passive wake-ups", "idle wake-ups"};
    // Label i reads slot 13 + i, so "wake-ups" at index 5 is slot 18. The labels have to keep the
    // order of the slots.
    for (int i = 0; i < 14; i++) out_num(it, counters[i], s64(st[13 + i]));
    // Widened before the addition, so the sum of two 32-bit counters cannot wrap.
    u64 switches = u64(t->voluntary_switches) + t->involuntary_switches;
    // 9'000'000 ns over 4 switches prints 2.250000. With no switches the -1 marker takes the place
    // of a division by zero, and the next line treats migrations the same way.
    out_split(it, "average run per switch", switches ? s64(e.run_total_ns / switches) : -1);
    out_split(it, "average run per cpu", e.migrations ? s64(e.run_total_ns / e.migrations) : -1);
    out_num(it, "switches", s64(switches));
    out_num(it, "voluntary switches", t->voluntary_switches);
    out_num(it, "involuntary switches", t->involuntary_switches);
    out_num(it, "weight", e.weight);
    out_num(it, "policy", t->sched_policy);
    out_num(it, "priority", t->priority);
    // Two reads back to back show the smallest step the local clock gives between neighbouring
    // calls.
    u64 a = clock_local_ns(), b = clock_local_ns();
    out_num(it, "clock delta", s64(b - a));
}

// Clears every slot, the start stamps in 0, 6 and 9 as well as the totals. Run total, migrations
// and switch counts lie outside the array and keep their values, so the averages printed above do
// not restart.
void task_sched_stats_reset(task_record* t) {
    for (u64& s : t->fair.stats) s = 0;
}

}  // namespace kern
