#include "irq_time/timers/id_calls.h"

#include "core/identity/credentials.h"
#include "core/process/process_id.h"
#include "core/signals/interval_timer.h"
#include "sched/rcu/rcu.h"

namespace kern {

long getpid_call() { return task_process_number_ns(current_task(), nullptr); }

long getppid_call() {
    rcu_reader_enter();
    task_record* parent = __atomic_load_n(&current_task()->natural_parent, __ATOMIC_ACQUIRE);
    long nr = parent ? task_process_number_ns(parent, nullptr) : 0;
    rcu_reader_exit();
    return nr;
}

long thread_id_call() { return task_number_ns(current_task(), id_link_task, nullptr); }

long getuid_call() { return current_creds()->real_uid; }
long geteuid_call() { return current_creds()->effective_uid; }
long getgid_call() { return current_creds()->real_gid; }
long getegid_call() { return current_creds()->effective_gid; }

long alarm_call(u32 seconds) { return long(alarm_arm_seconds(seconds)); }

}  // namespace kern
