// Scheduler probes: while anyone needs command names in listings, the switch and wake-up
// trace points save the names of the tasks they see; while a user also asks for records,
// they write context-switch (2) and wake-up (3) records into the chosen trace array.
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "sched/core/sched_trace.h"
#include "sched/waits/mutex.h"
#include "trace/latency/latency.h"
#include "trace/ring_buffer.h"
#include "trace/saved_names.h"
#include "trace/trace_core.h"
#include "trace/trace_event.h"

namespace kern {

// Changed only under sched_probe_mutex, but the probes read it without the mutex, hence their
// atomic loads.
s32 sched_probe_users;
// Counted apart from sched_probe_users, so the probes can be attached for names alone while this
// is zero and no records are written.
s32 switch_record_users;
// Stored with release and loaded with acquire, so a probe that sees the pointer also sees what was
// written to the array before it was set. While it is null, no record is written.
trace_array* switch_trace_array;
// The built-in context-switch and wake-up events, whose filters the records pass (set when
// trace events publish them).
trace_event_desc* sched_switch_record_event;
trace_event_desc* sched_wakeup_record_event;

namespace {

sleeping_mutex sched_probe_mutex = SLEEPING_MUTEX_INIT(sched_probe_mutex);

// Scope-bound hold of the mutex, so that each early return of the register and unregister paths
// releases it.
struct probe_mutex_guard {
    probe_mutex_guard() { mutex_acquire(&sched_probe_mutex); }
    ~probe_mutex_guard() { mutex_release(&sched_probe_mutex); }
};

// One function serves both wake-up trace points; removal has to pass the same pointer as the
// attachment did.
void* wake_fn() { return reinterpret_cast<void*>(&tracers_wakeup_probe); }
void* switch_fn() { return reinterpret_cast<void*>(&tracers_switch_probe); }

int thread_cpu(task_record* t) { return int(__atomic_load_n(&t->stack->cpu_number, __ATOMIC_RELAXED)); }

void switch_record_write(task_record* prev, task_record* next, u16 type, trace_event_desc* event) {
    u32 pc = u32(preempt_count());
    // Interrupts stay off until after the commit, so the task cannot move away from the CPU whose
    // disabled count is tested below. The saved flags also go into the record, which thus shows
    // the state before this call.
    u32 flags = irq_save();
    trace_array* tr = __atomic_load_n(&switch_trace_array, __ATOMIC_ACQUIRE);
    int cpu = this_cpu_id();
    // A raised disabled count means recording is held off on this CPU; the record is then dropped,
    // not delayed. The same happens when the reservation yields nothing.
    if (tr && tr->data[cpu] && !__atomic_load_n(&tr->data[cpu]->disabled, __ATOMIC_RELAXED)) {
        ring_event* e = trace_buffer_reserve(tr->ring, type, sizeof(switch_trace_record), flags, pc);
        if (e) {
            auto* r = static_cast<switch_trace_record*>(ring_event_payload(e));
            // Filled before the filter runs, because the filter is handed the record itself.
            switch_record_fill(r, prev, next);
            if (!trace_record_filter_out(event, r, tr->ring, e)) {
                if (type == trace_type_wakeup)
                    tracebuf_commit_current(tr->ring, e, flags, pc);
                else
                    ring_commit(tr->ring, e);
            }
        }
    }
    irq_restore(flags);
}

}  // namespace

// For a wake-up, prev is the waker and next the woken task, so next_cpu may differ from the
// recording CPU. Priorities and states keep only their low 8 bits: 258 would be stored as 2.
void switch_record_fill(switch_trace_record* r, task_record* prev, task_record* next) {
    r->prev_pid = u32(prev->id_number);
    r->next_pid = u32(next->id_number);
    r->next_cpu = u32(thread_cpu(next));
    r->prev_prio = u8(prev->priority);
    r->prev_state = u8(prev->run_state);
    r->next_prio = u8(next->priority);
    r->next_state = u8(next->run_state);
}

void tracers_switch_probe(void*, task_record* prev, task_record* next) {
    // The count rises before the probes are attached and drops before they are removed, so a call
    // arriving late in a removal ends here.
    if (!__atomic_load_n(&sched_probe_users, __ATOMIC_RELAXED)) return;
    command_name_save(prev);
    command_name_save(next);
    if (!__atomic_load_n(&switch_record_users, __ATOMIC_RELAXED)) return;
    switch_record_write(prev, next, trace_type_context_switch, sched_switch_record_event);
}

// Only the waker's name is saved here; the woken task's is saved once the switch probe sees it.
void tracers_wakeup_probe(void*, task_record* woken, int) {
    if (!__atomic_load_n(&sched_probe_users, __ATOMIC_RELAXED)) return;
    command_name_save(current_task());
    if (!__atomic_load_n(&switch_record_users, __ATOMIC_RELAXED)) return;
    switch_record_write(current_task(), woken, trace_type_wakeup, sched_wakeup_record_event);
}

int sched_probes_register() {
    probe_mutex_guard g;
    // The first caller takes the count from 0 to 1 and attaches; a second finds 1 and returns at
    // once. A failure below removes what was attached and takes the count back, so the next caller
    // tries afresh.
    if (sched_probe_users++) return 0;
    int err = tracepoint_probe_add(tracepoint_sched_wake.name, wake_fn(), nullptr);
    if (err) {
        log_printf(KERN_INFO "sched trace: could not attach to %s\n", tracepoint_sched_wake.name);
        sched_probe_users--;
        return err;
    }
    err = tracepoint_probe_add(tracepoint_sched_wake_new.name, wake_fn(), nullptr);
    if (err) {
        log_printf(KERN_INFO "sched trace: could not attach to %s\n", tracepoint_sched_wake_new.name);
        tracepoint_probe_remove(tracepoint_sched_wake.name, wake_fn(), nullptr);
        sched_probe_users--;
        return err;
    }
    err = tracepoint_probe_add(tracepoint_sched_switch.name, switch_fn(), nullptr);
    if (err) {
        log_printf(KERN_INFO "sched trace: could not attach to %s\n", tracepoint_sched_switch.name);
        tracepoint_probe_remove(tracepoint_sched_wake_new.name, wake_fn(), nullptr);
        tracepoint_probe_remove(tracepoint_sched_wake.name, wake_fn(), nullptr);
        sched_probe_users--;
        return err;
    }
    return 0;
}

void sched_probes_unregister() {
    probe_mutex_guard g;
    // Going from 2 to 1 leaves the probes attached; going from 1 to 0 removes them, in the reverse
    // order of attachment.
    if (--sched_probe_users) return;
    tracepoint_probe_remove(tracepoint_sched_switch.name, switch_fn(), nullptr);
    tracepoint_probe_remove(tracepoint_sched_wake_new.name, wake_fn(), nullptr);
    tracepoint_probe_remove(tracepoint_sched_wake.name, wake_fn(), nullptr);
}

void command_recording_start() { sched_probes_register(); }
void command_recording_stop() { sched_probes_unregister(); }

void switch_records_array_set(trace_array* tr) { __atomic_store_n(&switch_trace_array, tr, __ATOMIC_RELEASE); }

void switch_records_start() {
    // The array has to be set first; without one, neither count is raised.
    if (!__atomic_load_n(&switch_trace_array, __ATOMIC_ACQUIRE)) {
        log_printf(KERN_WARNING "sched trace: switch records asked for with no trace array\n");
        return;
    }
    command_recording_start();
    __atomic_fetch_add(&switch_record_users, 1, __ATOMIC_SEQ_CST);
}

void switch_records_stop() {
    // Records are switched off before the probe use is given up, the reverse of the start.
    if (__atomic_sub_fetch(&switch_record_users, 1, __ATOMIC_SEQ_CST) < 0)
        log_printf(KERN_WARNING "sched trace: switch record users below zero\n");
    command_recording_stop();
}

}  // namespace kern
