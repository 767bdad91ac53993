// The least signal entry: marks the signal pending on the task and reports it. Delivery
// (handlers, default actions) replaces this.
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process_id.h"
#include "core/signal.h"
#include "core/task_record.h"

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
