// Taking one CPU down and bringing it back.
//
//   driving CPU                               dying CPU (in stop-the-machine, interrupts off)
//   event 5 (a refusal: 6 to those told)
//   inactive, repartition
//   stop-the-machine ------------------------> offline step (lines moved off), chips off,
//                                              tick hand-over (8), queue classes offline,
//                                              queued tasks moved, stopper off
//   wait for the death report <--------------- idle task: not online -> dead loop
//   event 7; take over the dead CPU's timers, jobs, callbacks, slabs and load share; 9
//
// Nothing the dead CPU held is taken over before it has reported itself dead: a CPU that does
// not report in time stays offline with its state untouched and its take-down owed. Its end
// (event 7 and the take-over) comes with the late report: a periodic check finds it, a second
// take-down of the CPU waits for it again, and the CPU comes back up only after it.
#include "base/lib/bitmap.h"
#include "base/log.h"
#include "base/init_calls.h"
#include "base/sched_api.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/kernel/init_runner.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/objects/slab.h"
#include "sched/balance/affinity.h"
#include "sched/work/cpu_stop.h"
#include "sched/core/cpu_time.h"
#include "sched/balance/domains.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"
#include "sched/balance/tickless_balance.h"
#include "sched/work/work_queue.h"
#include "x86/cpu/cpu_teardown.h"

namespace kern {

int (*cpu_up_arch_fn)(int cpu) = nullptr;

namespace {

void* cpu_word(int cpu) { return reinterpret_cast<void*>(uptr(cpu)); }

int take_cpu_down(void*) {
    int cpu = this_cpu_id();
    if (int err = cpu_offline_step()) return err;
    irq_chips_cpu_offline();
    clock_event_state_notice(clock_event_notice_cpu_dying, &cpu);
    run_queue* rq = cpu_run_queue(cpu);
    spinlock_raw_acquire(&rq->lock);
    if (rq->is_online) run_queue_offline_classes(rq);
    spinlock_raw_release(&rq->lock);
    // Its tick stays stopped for good: were it left in the tickless set, the set's count would
    // keep it and its return would count it twice.
    tickless_balance_leave(cpu);
    dying_cpu_tasks_move();
    stopper_enable(cpu, false);
    return 0;
}

int stop_dying_cpu(int cpu) {
    call_cpu_mask only = 1u << cpu;
    return stop_machine_core(take_cpu_down, nullptr, &only);
}

// The scheduler's partition of the active CPUs (the default one follows the online set, which
// the dying CPU leaves only later).
void repartition_active() {
    cpu_mask* m = cpu_mask_array_alloc(1);
    if (!m) return sched_domains_repartition(1, nullptr, nullptr);
    m->bits = cpu_online_word & cpu_active_word & ((1u << max_cpus) - 1);
    sched_domains_repartition(1, m, nullptr);
}

// The preparing event; on a refusal the callbacks before the refusing one (not it) are told
// that nothing happens after all.
int notify_prepare(int cpu, unsigned long event, unsigned long cancel) {
    int told = 0;
    int err = cpu_notify_counted(event, cpu_word(cpu), -1, &told);
    if (err) cpu_notify_counted(cancel, cpu_word(cpu), told - 1, nullptr);
    return err;
}

// CPUs taken offline whose death report had not come when their take-down stopped waiting,
// each with the frozen flag of that take-down; changed under cpu_map_lock.
u32 owed_word;
unsigned long owed_mod[max_cpus];

void late_report_check(work_item*);
delayed_work_item late_report_item = DELAYED_WORK_INIT(late_report_check);
// How often an owed take-down looks for its report.
constexpr u32 late_report_interval_ticks = 10;

void late_report_check_arm() {
    if (system_work_queue_ready()) system_work_enqueue_delayed(&late_report_item, late_report_interval_ticks);
}

void late_report_check(work_item*) {
    if (cpu_down_late_reports_settle()) late_report_check_arm();
}

void owe(int cpu, unsigned long mod, bool on) {
    owed_mod[cpu] = mod;
    if (on) __atomic_fetch_or(&owed_word, 1u << cpu, __ATOMIC_RELEASE);
    else __atomic_fetch_and(&owed_word, ~(1u << cpu), __ATOMIC_RELEASE);
}

// Inside the exclusive section: the take-down's end once the CPU has reported, else the
// take-down stays owed and the periodic check looks for the report.
int settle(int cpu, unsigned long mod) {
    int err = cpu_wait_for_death(cpu);
    if (err) {
        owe(cpu, mod, true);
        late_report_check_arm();
        return err;
    }
    owe(cpu, 0, false);
    cpu_down_finish(cpu, mod);
    return 0;
}

// A late report's end, with the flag of the take-down it ends.
void settle_reported(int cpu) {
    unsigned long mod = owed_mod[cpu];
    owe(cpu, 0, false);
    cpu_down_finish(cpu, mod);
    log_printf(KERN_INFO "CPU %d reported its death late; what it held is taken over\n", cpu);
}

}  // namespace

bool cpu_down_owed(int cpu) {
    return cpu >= 0 && cpu < max_cpus && (__atomic_load_n(&owed_word, __ATOMIC_ACQUIRE) & (1u << cpu));
}

// Never waits: it runs from the shared work queue, whose flush a hotplug callback or a
// reader of the online set may be waiting for.
u32 cpu_down_late_reports_settle() {
    if (!__atomic_load_n(&owed_word, __ATOMIC_ACQUIRE)) return 0;
    if (!cpu_map_try_lock()) return __atomic_load_n(&owed_word, __ATOMIC_ACQUIRE);
    u32 reported = 0;
    for (int cpu = 0; cpu < max_cpus; ++cpu)
        if (cpu_down_owed(cpu) && cpu_death_reported(cpu)) reported |= 1u << cpu;
    if (reported && cpu_hotplug_exclusive_try_begin()) {
        for (int cpu = 0; cpu < max_cpus; ++cpu)
            if (reported & (1u << cpu)) settle_reported(cpu);
        cpu_hotplug_exclusive_end();
    }
    u32 left = __atomic_load_n(&owed_word, __ATOMIC_ACQUIRE);
    cpu_map_unlock();
    return left;
}

int (*cpu_down_stop_fn)(int cpu) = stop_dying_cpu;

void cpu_dead_take_over(int cpu) {
    wheel_timers_adopt(cpu);
    // The dead CPU's own tick timer is its alone: it stops rather than move.
    tick_emulation_cancel(cpu);
    precise_timers_adopt(cpu);
    deferred_work_adopt(cpu);
    rcu_cpu_dead(cpu);
    slab_cpu_dead(cpu);
    load_share_adopt(cpu);
    offline_cpu_drop_address_space(cpu);
}

void cpu_down_finish(int cpu, unsigned long mod) {
    cpu_notify_must_succeed(cpu_event_dead | mod, cpu_word(cpu));
    cpu_dead_take_over(cpu);
    clock_event_state_notice(clock_event_notice_cpu_dead, &cpu);
}

int cpu_down_core(int cpu, int frozen) {
    unsigned long mod = frozen ? cpu_event_frozen : 0;
    if (cpu_down_owed(cpu)) {
        // Stopped already: what is left is the wait for its report and the take-over.
        cpu_hotplug_exclusive_begin();
        int err = settle(cpu, mod);
        cpu_hotplug_exclusive_end();
        return err;
    }
    if (cpu < 0 || cpu >= max_cpus || !cpu_is_online(cpu)) return -einval;
    // The boot CPU keeps the legacy timer and the 8259's lines; the last CPU cannot go.
    if (cpu == 0 || popcount32(cpu_online_word & ((1u << max_cpus) - 1)) < 2) return -ebusy;
    cpu_hotplug_exclusive_begin();
    int err = notify_prepare(cpu, cpu_event_prepare_down | mod, cpu_event_down_failed | mod);
    if (err) {
        log_printf(KERN_INFO "CPU %d stays online: a callback refused (%d)\n", cpu, err);
        cpu_hotplug_exclusive_end();
        return err;
    }
    cpu_mask_active_set(cpu, 0);
    repartition_active();
    cpu_death_prepare(cpu);
    err = cpu_down_stop_fn(cpu);
    if (err) {
        cpu_mask_active_set(cpu, 1);
        repartition_active();
        cpu_notify_plain(cpu_event_down_failed | mod, cpu_word(cpu));
        cpu_hotplug_exclusive_end();
        return err;
    }
    // Its stopper is done: the idle task finds the CPU offline and parks it.
    err = settle(cpu, mod);
    cpu_hotplug_exclusive_end();
    return err;
}

int cpu_up_core(int cpu, int frozen) {
    if (cpu < 0 || cpu >= max_cpus || !(cpu_present_word & (1u << cpu)) || cpu_is_online(cpu)) return -einval;
    // Started again before its report, it would run beside what the take-over has yet to
    // move, and the report of the old take-down could still land on the new start.
    if (cpu_down_owed(cpu)) {
        if (!cpu_death_reported(cpu)) return -ebusy;
        cpu_hotplug_exclusive_begin();
        settle_reported(cpu);
        cpu_hotplug_exclusive_end();
    }
    if (!cpu_up_arch_fn) return -enodev;
    unsigned long mod = frozen ? cpu_event_frozen : 0;
    cpu_hotplug_exclusive_begin();
    int err = notify_prepare(cpu, cpu_event_prepare_up | mod, cpu_event_up_canceled | mod);
    if (err) {
        cpu_hotplug_exclusive_end();
        return err;
    }
    err = cpu_up_arch_fn(cpu);
    if (err) {
        log_printf(KERN_ERR "CPU %d did not come back: %d\n", cpu, err);
        cpu_notify_plain(cpu_event_up_canceled | mod, cpu_word(cpu));
        cpu_hotplug_exclusive_end();
        return err;
    }
    // Online already (it set itself so before its first switch); now tasks may be placed.
    cpu_mask_active_set(cpu, 1);
    stopper_enable(cpu, true);
    if (task_record* t = per_cpu(deferred_irq_thread, cpu)) {
        task_allowed_cpus_force(t, 1u << cpu);
        task_wake(t);
    }
    cpu_notify_plain(cpu_event_online | mod, cpu_word(cpu));
    cpu_hotplug_exclusive_end();
    if (system_run_state == 1) log_printf(KERN_INFO "CPU %d is now online\n", cpu);
    return 0;
}

namespace {

int hotplug_request(int cpu, bool up) {
    cpu_map_lock();
    int err;
    if (cpu_hotplug_forbidden) err = -ebusy;
    else err = up ? cpu_up_core(cpu, 0) : cpu_down_core(cpu, 0);
    cpu_map_unlock();
    return err;
}

int cpu_down_install() {
    cpu_down_core_fn = cpu_down_core;
    return 0;
}

}  // namespace

int cpu_take_down(int cpu) { return hotplug_request(cpu, false); }
int cpu_bring_up(int cpu) { return hotplug_request(cpu, true); }

int cpu_online_write(int cpu, bool up) {
    if (cpu < 0 || cpu >= max_cpus) return -einval;
    cpu_map_lock();
    int err = 0;
    bool change = up ? !cpu_is_online(cpu) : cpu_is_online(cpu) || cpu_down_owed(cpu);
    if (change) err = cpu_hotplug_forbidden ? -ebusy : up ? cpu_up_core(cpu, 0) : cpu_down_core(cpu, 0);
    cpu_map_unlock();
    return err;
}

KERN_INIT_CALL(cpu_down_install);

}  // namespace kern
