// Stall warnings: a grace period that runs past the stall timeout is reported, by the CPU that
// holds it up when that CPU sees it itself, or by any other CPU two ticks later. A report moves
// the next check three timeouts ahead, so one stall is reported once per three timeouts.
#include "base/lib/format.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/kernel/setting.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/notifier.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"
#include "sched/work/work_queue.h"
#include "x86/interrupts/apic.h"

namespace kern {

// The per-flavour pending check enters at rcu_stall_check, which compares the tick count with the
// flavour's stall_check_time without a lock and picks one of two reports. self_stall prints the
// current CPU's own state, while other_stall walks the node tree and prints each CPU and reader
// still owed. Both move stall_check_time under the root node's lock, and starting a grace period
// sets it afresh from rcu_stall_ticks. Backtraces are requested through a replaceable hook, and a
// panic notifier turns the checks off through rcu_stall_suppress.
u32 rcu_stall_timeout = 60;
u8 rcu_stall_suppress;
u32 rcu_stall_reports;

namespace {

// The backtraces are taken in process context: asking every CPU registers an NMI handler
// the first time, which allocates. A CPU that still stalls is still stalling then.
void backtraces_now(work_item*) { all_cpu_backtrace_nmi(); }
work_item backtrace_work = WORK_ITEM_INIT(backtraces_now);

// Before the system work queue is ready the request is dropped, and the printed lines are the
// whole report.
void backtraces_queue() {
    if (system_work_queue_ready()) system_work_enqueue(&backtrace_work);
}

void backtraces_ask() { rcu_stall_backtrace(); }

void node_lock(rcu_node_record* n) { spinlock_raw_acquire(&n->lock); }
void node_unlock(rcu_node_record* n) { spinlock_raw_release(&n->lock); }

// The signed difference keeps the order right across the counter's wrap: now = 5 and t =
// 0xfffffffe differ by 7, so the time has come, though a plain comparison would deny it.
bool at_or_after(u32 now, u32 t) { return s32(now - t) >= 0; }

// Callers hold the root node's lock. With a timeout of 60 the next check falls 180 seconds and
// three ticks after now.
void report_done(rcu_flavour_state* fl, u32 now) { fl->stall_check_time = now + 3 * rcu_stall_ticks() + 3; }

void self_stall(rcu_flavour_state* fl, rcu_cpu_flavour_data* d, u32 now) {
    __atomic_fetch_add(&rcu_stall_reports, 1u, __ATOMIC_RELAXED);
    log_printf(KERN_ERR "read-copy-update (%s): CPU %d stalls the grace period\n", fl->name, d->cpu);
    rcu_print_cpu_stall_info(fl, d->cpu);
    log_printf(KERN_ERR "  (%u ticks since the grace period began)\n", now - fl->gp_start);
    backtraces_ask();
    u32 flags = irq_save();
    node_lock(&fl->nodes[0]);
    // Another CPU may have moved the check time during the printing, so it is tested again under
    // the lock, against a fresh tick count.
    if (at_or_after(rcu_now(), fl->stall_check_time)) report_done(fl, rcu_now());
    node_unlock(&fl->nodes[0]);
    irq_restore(flags);
    // A context switch is a quiescent state, so asking for one gives this CPU a way to end the
    // stall it reported.
    thread_flag_set(current_thread(), tif_need_resched);
}

void node_detail(rcu_node_record* n) {
    log_printf(KERN_ERR "  node %u (CPUs %u-%u): grace period %u, completed %u, owed %#x, expedited %#x, "
               "online %#x\n",
               n->group, n->lowest_cpu, n->highest_cpu, n->gp_number, n->completed, n->owed_mask,
               n->expedited_mask, n->online_mask);
}

// Call with no node lock held: this takes them itself, and the forcing pass at the end takes the
// forcing lock before the root's.
void other_stall(rcu_flavour_state* fl, u32 now) {
    rcu_node_record* root = &fl->nodes[0];
    u32 flags = irq_save();
    node_lock(root);
    // Several CPUs can arrive together, and this test under the root lock lets one through. With a
    // check time of 1000, tick 1001 is too early and 1002 reports; once the winner moves the time
    // ahead, the difference turns negative for the rest.
    if (s32(now - fl->stall_check_time) < 2 || !rcu_gp_in_progress(fl)) {
        node_unlock(root);
        irq_restore(flags);
        return;
    }
    // Moved before the slow printing, so that ticks on other CPUs meanwhile do not start the same
    // report.
    report_done(fl, now);
    node_unlock(root);
    __atomic_fetch_add(&rcu_stall_reports, 1u, __ATOMIC_RELAXED);
    log_printf(KERN_ERR "read-copy-update (%s): grace period stalled by:\n", fl->name);
    for (rcu_node_record& n : fl->nodes) {
        node_lock(&n);
        rcu_print_blocked_tasks(&n);
        for (int cpu = n.lowest_cpu; cpu <= n.highest_cpu; cpu++)
            if (n.owed_mask & (1u << (cpu - n.lowest_cpu))) rcu_print_cpu_stall_info(fl, cpu);
        node_unlock(&n);
    }
    node_lock(root);
    int blocked = rcu_print_blocked_tasks(root);
    node_unlock(root);
    irq_restore(flags);
    log_printf(KERN_ERR "  (detected by CPU %d, %u ticks since the grace period began)\n", this_cpu_id(),
               now - fl->gp_start);
    // The readers in the blocked list were counted; the CPUs are asked below either way.
    if (blocked == 0 && !__atomic_load_n(&root->owed_mask, __ATOMIC_RELAXED))
        log_printf(KERN_ERR "  the stall ended before this report\n");
    else
        backtraces_ask();
    node_detail(root);
    for (rcu_node_record& n : fl->nodes) node_detail(&n);
    // Not relaxed, so the pass does not wait for next_force_time; it may find the owing CPUs idle
    // or offline and report for them.
    rcu_force_pass(fl, false);
}

}  // namespace

// Called without a null test, so a replacement must be a real function, and one that can run from
// the tick's check.
void (*rcu_stall_backtrace)() = backtraces_queue;

// Clamps the setting to 3 to 300 seconds, writes a changed value back so readers see the one in
// force, and returns it in ticks. A stored 0xffffffff reads as -1 and becomes 3; 1000 becomes 300.
u32 rcu_stall_ticks() {
    // Signed: a negative setting is below the floor, not a huge timeout.
    s32 t = s32(__atomic_load_n(&rcu_stall_timeout, __ATOMIC_RELAXED));
    s32 clamped = t < 3 ? 3 : t > 300 ? 300 : t;
    if (clamped != t) __atomic_store_n(&rcu_stall_timeout, u32(clamped), __ATOMIC_RELAXED);
    return u32(clamped) * ticks_per_second;
}

namespace {
int stall_timeout_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector(e, write, buffer, length, position);
    if (write && !r) rcu_stall_ticks();  // out of range: clamped and written back
    return r;
}
notify_block panic_block = {rcu_panic_quiet_stalls, nullptr, 0};
}  // namespace

tunable_entry rcu_stall_timeout_setting = {.name = "rcu_stall_timeout", .data = &rcu_stall_timeout, .max_length = 4, .mode = 0644, .handler = stall_timeout_handler,
                                           .bound_min = nullptr, .bound_max = nullptr};

// The exchange lets only the first call add the block, since the same static block must not enter
// the chain twice.
void rcu_stall_panic_register() {
    static u8 registered;
    if (!__atomic_exchange_n(&registered, u8(1), __ATOMIC_ACQ_REL)) panic_chain_add(&panic_block);
}

void rcu_stall_check(rcu_flavour_state* fl, rcu_cpu_flavour_data* d) {
    if (__atomic_load_n(&rcu_stall_suppress, __ATOMIC_RELAXED)) return;
    rcu_stall_ticks();  // keeps the setting in range
    u32 now = rcu_now();
    u32 check = __atomic_load_n(&fl->stall_check_time, __ATOMIC_RELAXED);
    rcu_node_record* node = d->node;
    // A CPU that still owes its quiescent state reports itself from the check time on; one that
    // owes nothing waits two ticks more, leaving the holder the first chance.
    if ((__atomic_load_n(&node->owed_mask, __ATOMIC_RELAXED) & d->bit) && rcu_gp_in_progress(fl) &&
        at_or_after(now, check))
        self_stall(fl, d, now);
    else if (rcu_gp_in_progress(fl) && s32(now - check) >= 2)
        other_stall(fl, now);
}

void rcu_print_cpu_stall_info(rcu_flavour_state* fl, int cpu) {
    rcu_cpu_flavour_data* d = rcu_data_of(fl, cpu);
    rcu_idle_counters* c = &rcu_idle_counters_of_cpu[cpu];
    u32 gp = __atomic_load_n(&fl->gp_number, __ATOMIC_RELAXED);
    char seen[48];
    // The tick count describes the current grace period only if this CPU has noticed it. Otherwise
    // the unsigned gap is shown, which holds over the wrap: gp 2 and gp_seen 0xffffffff give 3.
    if (d->gp_seen == gp) snprintf(seen, sizeof(seen), "%u ticks in this grace period", d->ticks_this_gp);
    else snprintf(seen, sizeof(seen), "%u grace periods behind", gp - d->gp_seen);
    log_printf(KERN_ERR "  CPU %d: %s, idle counter %#x, nesting %#llx, NMI nesting %d\n", cpu, seen,
               __atomic_load_n(&c->counter, __ATOMIC_RELAXED) & 0xfff, u64(c->nesting), c->nmi_nesting);
}

// The caller holds the node's lock, which keeps the list still during the walk. Readers from
// first_blocking to the list's end hold up the grace period; those ahead of it are not counted.
int rcu_print_blocked_tasks(rcu_node_record* node) {
    if (!node->first_blocking) return 0;
    char line[160];
    size_t len = size_t(snprintf(line, sizeof(line), "  readers blocking on level %u, CPUs %u-%u:", node->level,
                                 node->lowest_cpu, node->highest_cpu));
    int n = 0;
    for (list_node* p = node->first_blocking; p != &node->blocked; p = p->next, n++)
        if (len < sizeof(line))
            len += size_t(snprintf(line + len, sizeof(line) - len, " %d",
                                   container_of(p, task_record, rcu_blocked_link)->id_number));
    log_printf(KERN_ERR "%s\n", line);
    return n;
}

void rcu_stall_reset() {
    // Almost half the counter's range ahead, about as far as the signed comparisons still read as
    // future. It silences the running grace period; the next one to start sets its own check time.
    u32 later = rcu_now() + 0x7fffffffu;
    for (rcu_flavour_state* fl : {&rcu_preempt_state, &rcu_sched_state, &rcu_deferred_state})
        __atomic_store_n(&fl->stall_check_time, later, __ATOMIC_RELAXED);
}

int rcu_panic_quiet_stalls(notify_block*, unsigned long, void*) {
    __atomic_store_n(&rcu_stall_suppress, u8(1), __ATOMIC_RELAXED);
    return 0;
}

}  // namespace kern
