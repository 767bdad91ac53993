// Automatic session groups: the process's group pointer lives in its signal record and changes
// under its handler-table lock; lifetimes are reference counts.
#include "sched/classes/auto_group.h"

#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/security_hooks.h"
#include "core/identity/capability.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/tick.h"
#include "memory/objects/sized_alloc.h"
#include "sched/classes/fair.h"
#include "sched/classes/nice.h"
#include "sched/core/run_queue.h"
#include "sched/classes/task_group.h"
#include "sched/classes/weights.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

u32 auto_group_enabled = 1;
auto_group_record default_auto_group = {.refs = 1, .group = &task_group_root, .lock = {}, .id = 0, .nice = 0};

namespace {

s32 auto_group_seq;
u32 nice_next_allowed_tick;
u32 failure_reports;

auto_group_record* group_of(process_signal_record* sig) {
    auto* ag = static_cast<auto_group_record*>(sig ? sig->auto_group : nullptr);
    return ag ? ag : &default_auto_group;
}

// The default group's count is left alone: it never drops to 0.
void get(auto_group_record* ag) {
    if (ag == &default_auto_group) return;
    if (__atomic_fetch_add(&ag->refs, 1, __ATOMIC_ACQ_REL) == 0)
        log_printf(KERN_WARNING "automatic group %d taken with no reference at %s:%d\n", ag->id, __FILE__, __LINE__);
}

void put(auto_group_record* ag) {
    if (ag == &default_auto_group) return;
    if (__atomic_sub_fetch(&ag->refs, 1, __ATOMIC_ACQ_REL)) return;
    // Its real-time parts were the root's; the record goes with the group (auto_group_free).
    ag->group->rt_entities = nullptr;
    ag->group->rt_queues = nullptr;
    task_group_destroy(ag->group);
}

// The running task's process group, with a reference.
auto_group_record* current_group_get(task_record* task) {
    u32 flags;
    signal_handler_table* h = task_handler_table_lock(task, &flags);
    if (!h) {
        get(&default_auto_group);
        return &default_auto_group;
    }
    auto_group_record* ag = group_of(task->signal_record);
    get(ag);
    task_handler_table_unlock(h, flags);
    return ag;
}

void process_move(task_record* task, auto_group_record* ag) {
    u32 flags;
    signal_handler_table* h = task_handler_table_lock(task, &flags);
    // A process whose handler table is gone is exiting: it keeps the group it has.
    if (!h || !task->signal_record) {
        if (h) task_handler_table_unlock(h, flags);
        return;
    }
    process_signal_record* sig = task->signal_record;
    auto_group_record* prev = group_of(sig);
    if (prev == ag) {
        task_handler_table_unlock(h, flags);
        return;
    }
    get(ag);
    sig->auto_group = ag == &default_auto_group ? nullptr : ag;
    // Every thread of the process looks its group up again.
    task_record* t = task;
    do {
        task_group_move(t);
        t = thread_group_next(t);
    } while (t != task);
    task_handler_table_unlock(h, flags);
    put(prev);
}

}  // namespace

void auto_group_create_and_join(task_record* task) {
    auto* ag = static_cast<auto_group_record*>(sized_alloc(sizeof(auto_group_record), alloc_kernel | alloc_zero));
    task_group_record* g = ag ? task_group_create(&task_group_root) : nullptr;
    if (!ag || is_err(g)) {
        if (failure_reports < 5) {
            failure_reports++;
            log_printf(KERN_WARNING "automatic group: %s failed; the session stays in the default group\n",
                       ag ? "group creation" : "record allocation");
        }
        if (ag) object_free(ag);
        process_move(task, &default_auto_group);
        return;
    }
    ag->refs = 1;
    rw_sem_init(&ag->lock);
    ag->id = __atomic_add_fetch(&auto_group_seq, 1, __ATOMIC_ACQ_REL);
    ag->group = g;
    g->auto_group = ag;   // its real-time parts are already the root's (null)
    process_move(task, ag);
    put(ag);
}

void auto_group_leave(task_record* task) { process_move(task, &default_auto_group); }

void auto_group_fork(process_signal_record* sig) {
    auto_group_record* ag = current_group_get(current_task());
    sig->auto_group = ag == &default_auto_group ? nullptr : ag;
}

void auto_group_exit(process_signal_record* sig) {
    auto* ag = static_cast<auto_group_record*>(sig->auto_group);
    sig->auto_group = nullptr;
    if (ag) put(ag);
}

int auto_group_wanted(task_record* task, task_group_record* group) {
    return task_group_is_root(group) && task->class_ops == &fair_sched_class && !(task->task_flags & task_flag_exiting);
}

task_group_record* auto_group_task_group(task_record* task) {
    // Read under the run-queue lock of the move: the pointer is stable while the handler-table
    // lock of the process is held by whoever changes it, and a process keeps its reference.
    return group_of(task->signal_record)->group;
}

void auto_group_free(task_group_record* group) {
    if (group->auto_group) object_free(group->auto_group);
    group->auto_group = nullptr;
}

int auto_group_set_nice(task_record* task, int nice) {
    if (nice < nice_min || nice > nice_max) return -einval;
    if (int r = security_task_nice(current_task(), nice)) return r;
    if (nice < 0 && !task_may_set_nice(current_task(), nice)) return -eperm;
    // At most one change per 10 ticks without the administrator capability.
    u32 now = u32(tick_count_read());
    if (!capability_check(capability_sys_admin)) {
        if (s32(now - nice_next_allowed_tick) < 0) return -eagain;
    }
    nice_next_allowed_tick = now + 10;
    auto_group_record* ag = current_group_get(task);
    rw_sem_write(&ag->lock);
    int r = ag == &default_auto_group ? -einval : task_group_shares_set(ag->group, nice_weight(nice));
    if (!r) ag->nice = nice;
    rw_sem_release_write(&ag->lock);
    put(ag);
    return r;
}

void auto_group_show(text_iterator* it, task_record* task) {
    auto_group_record* ag = current_group_get(task);
    if (ag->group->auto_group) {
        rw_sem_read(&ag->lock);
        text_printf(it, "/autogroup-%d nice %d\n", ag->id, ag->nice);
        rw_sem_release_read(&ag->lock);
    }
    put(ag);
}

int auto_group_path(task_group_record* group, char* buf, int length) {
    if (task_group_is_root(group) || !group->auto_group) return 0;
    return snprintf(buf, size_t(length), "/autogroup-%d", group->auto_group->id);
}

}  // namespace kern
