// The least signal entry: marks the signal pending on the task and reports it. Delivery
// (handlers, default actions) replaces this.
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process_id.h"
#include "core/signal.h"
#include "core/signal_records.h"
#include "core/task_record.h"
#include "core/wait_child.h"
#include "sched/run_queue.h"

namespace kern {

signal_least_record signal_least_last;

int signal_force_info(int signal, signal_info_record* info, task_record* task) {
    if (signal < 1 || signal > 64) return -einval;
    signal_least_last.signal = signal;
    signal_least_last.had_info = info != nullptr;
    if (info) signal_least_last.info = *info;
    signal_least_last.task = task;
    signal_least_last.count++;
    if (task) __atomic_fetch_or(&task->pending.signals.bits, u64(1) << (signal - 1), __ATOMIC_SEQ_CST);
    log_printf(KERN_WARNING "signal %d forced on %s (code %#x, address %#x)\n", signal,
               task ? task->command_name : "no task", info ? u32(info->code) : 0u,
               info ? info->address : 0u);
    return 0;
}

int signal_send_private(int signal, task_record* task) {
    if (signal < 1 || signal > 64) return -einval;
    signal_least_last.signal = signal;
    signal_least_last.had_info = false;
    signal_least_last.task = task;
    signal_least_last.count++;
    if (task) __atomic_fetch_or(&task->pending.signals.bits, u64(1) << (signal - 1), __ATOMIC_SEQ_CST);
    return 0;
}

namespace {

bool ignored_by_default(int signal) { return signal == 17 || signal == 18 || signal == 23 || signal == 28; }

}  // namespace

int signal_send_least(int signal, task_record* task) {
    if (signal < 1 || signal > 64) return -einval;
    if (!task) return 0;
    signal_handler_table* h = task->handler_table;
    if (h) {
        u32 handler = h->actions[signal - 1].handler;
        if (handler == signal_handler_ignore || (handler == signal_handler_default && ignored_by_default(signal)))
            return 0;
    }
    u64 bit = u64(1) << (signal - 1);
    __atomic_fetch_or(&task->pending.signals.bits, bit, __ATOMIC_SEQ_CST);
    if (!(task->blocked.bits & bit)) {
        thread_flag_set(task->stack, tif_signal_pending);
        task_wake_in_state(task, task_state_interruptible);
    }
    return 0;
}

bool parent_notify_least(task_record* child, int signal) {
    task_record* parent = child->parent;
    bool reap = false;
    signal_handler_table* h = parent->handler_table;
    if (h) {
        const signal_action& a = h->actions[sig_chld - 1];
        reap = a.handler == signal_handler_ignore || (a.flags & signal_action_no_child_wait);
    }
    if (signal > 0 && !(reap && signal == sig_chld)) signal_send_least(signal, parent);
    parent_wake_child_wait(child, parent);
    return reap;
}

// Until the process signal record carries the flag: a process leads a session exactly when
// its session record is its own id record, which only starting a session makes so (the
// number stays taken while the session lives, so no other process can get it).
bool process_is_session_leader(const task_record* leader) {
    process_id_record* own = __atomic_load_n(&leader->id_links[id_link_task].id, __ATOMIC_ACQUIRE);
    return own && own->numbers[0].number != 0 &&
           __atomic_load_n(&leader->id_links[id_link_session].id, __ATOMIC_ACQUIRE) == own;
}

void process_session_leader_set(task_record*) {}

}  // namespace kern
