// The stops a tracer sees: a signal reported before delivery, an event (fork, exec, exit, a
// system call), a job-control trap. The task sleeps traced until the tracer resumes it (or
// SIGKILL wakes it); the tracer's choice comes back in its exit code.
#include "core/signals/tracer_stop.h"

#include "base/assertion.h"
#include "core/log/warn.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/trace.h"

namespace kern {

namespace {
// (No core dump is ever under way here that a stop could hold up.)
bool may_stop(task_record* t) { return task_traced(t); }
}  // namespace

void tracer_stop(u32 exit_code, s32 why, bool clear_code, signal_info_record* info) {
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    __atomic_store_n(&t->run_state, task_state_traced | task_state_wakekill, __ATOMIC_SEQ_CST);
    t->tracer_signal_info = info;
    t->exit_status_word = exit_code;
    bool completed = false;
    if (why == child_stopped && (t->job_control_flags & jobctl_stop_pending)) completed = jobctl_stop_participate(t);
    t->job_control_flags &= ~jobctl_trap_stop;
    if (info && ((u32(info->code) >> 8) & 0xff) == u32(trace_event_stop)) t->job_control_flags &= ~jobctl_trap_notify;
    jobctl_clear_trapping(t);
    handler_table_unlock_irq(h);
    rwlock_read_acquire_irq(&task_list_lock);
    if (may_stop(t)) {
        parent_notify_stopped(t, true, why);
        if (completed && t->parent != t->natural_parent) parent_notify_stopped(t, false, child_stopped);
        rwlock_read_release_irq(&task_list_lock);
        run_scheduler();
    } else {
        // The tracer went away: run on.
        if (completed) parent_notify_stopped(t, false, child_stopped);
        __atomic_store_n(&t->run_state, task_state_running, __ATOMIC_SEQ_CST);
        if (clear_code) t->exit_status_word = 0;
        rwlock_read_release_irq(&task_list_lock);
    }
    handler_table_lock_irq(h);
    t->tracer_signal_info = nullptr;
    t->job_control_flags &= ~jobctl_listening;
    signal_pending_recalc_locked();
}

void trace_stop_notify(int sig, u32 exit_code, s32 why) {
    task_record* t = current_task();
    signal_info_record info{};
    info.signal_number = sig;
    info.code = s32(exit_code);
    info.sender_pid = task_number_ns(t, id_link_task, task_id_namespace(t));
    info.sender_uid = t->real_credentials->real_uid;
    tracer_stop(exit_code, why, true, &info);
}

void trace_event_notify(u32 exit_code) {
    if ((exit_code & 0x7f) != u32(sig_trap) || (exit_code >> 16)) __builtin_trap();
    signal_handler_table* h = current_task()->handler_table;
    handler_table_lock_irq(h);
    trace_stop_notify(sig_trap, exit_code, child_trapped);
    handler_table_unlock_irq(h);
}

int tracer_signal_report(int sig, signal_info_record* info) {
    task_record* t = current_task();
    t->job_control_flags |= jobctl_stop_dequeued;
    tracer_stop(u32(sig), child_trapped, false, info);
    int chosen = int(t->exit_status_word);
    if (!chosen) return 0;
    t->exit_status_word = 0;
    if (chosen != info->signal_number) {
        *info = {};
        info->signal_number = chosen;
        info->code = code_user;
        // The tracer as the sender: the parent pointer is the task list's, read under its lock,
        // which ranks before the handler table's.
        signal_handler_table* h = t->handler_table;
        handler_table_unlock_irq(h);
        rwlock_read_acquire_irq(&task_list_lock);
        if (task_record* tracer = t->parent) {
            info->sender_pid = task_process_number_ns(tracer, task_id_namespace(t));
            info->sender_uid = tracer->real_credentials->real_uid;
        }
        rwlock_read_release_irq(&task_list_lock);
        handler_table_lock_irq(h);
    }
    if (t->blocked.bits & signal_bit(chosen)) {
        signal_send_core(chosen, info, t, false);
        return 0;
    }
    return chosen;
}

void tracer_job_control_trap() {
    task_record* t = current_task();
    u32 sig = t->job_control_flags & jobctl_signal_mask;
    if (t->trace_flags & trace_flag_seized) {
        process_signal_record* s = t->signal_record;
        if (!s->group_stop_count && !(s->flags & process_flag_stopped)) sig = u32(sig_trap);
        KERN_WARN_ONCE_IF(!sig);
        trace_stop_notify(int(sig), sig | (u32(trace_event_stop) << 8), child_stopped);
    } else {
        KERN_WARN_ONCE_IF(!sig);
        tracer_stop(sig, child_stopped, false, nullptr);
        t->exit_status_word = 0;
    }
}

bool trace_event_report(int event, u32 message) {
    task_record* t = current_task();
    if (!task_traced(t) || !trace_event_wanted(t, event)) return false;
    t->tracer_message = message;
    trace_event_notify(u32(sig_trap) | (u32(event) << 8));
    return true;
}

}  // namespace kern
