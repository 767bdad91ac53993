// Small per-task texts: resource limits, the out-of-memory score, the wait channel, the kernel
// stack, the current system call, the personality, scheduler figures, the automatic group,
// I/O counters, the saved auxiliary vector, the task's children and its timer slack.
#include "base/lib/string.h"
#include "core/identity/capability.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_address_space.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "core/signals/trace_access.h"
#include "irq_time/time/system_info.h"
#include "base/sched_api.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "pseudofs/pifs_task.h"
#include "sched/classes/auto_group.h"
#include "sched/core/sched_stats.h"
#include "services/symbol_table.h"
#include "vfs/objects/text_iterator.h"
#include "x86/entry/register_frame.h"
#include "x86/entry/stack_trace.h"
#include "x86/task/task_arch.h"
#include "x86/task/tls.h"

namespace kern {

// Success returns with the mutex held, so the access check and the text printed after it fall
// under one hold, and the caller must end with pifs_guard_leave. Every failure returns without the
// mutex: -esrch for a task with no signal record, the error of an interrupted wait, or -eperm when
// attach access is refused.
int pifs_guard_enter(task_record* task) {
    process_signal_record* s = task->signal_record;
    if (!s)
        return -esrch;
    if (int err = mutex_acquire_killable(&s->creds_change_mutex))
        return err;
    if (trace_access_allowed(task, trace_mode_attach) != 1) {
        mutex_release(&s->creds_change_mutex);
        return -eperm;
    }
    return 0;
}
void pifs_guard_leave(task_record* task) { mutex_release(&task->signal_record->creds_change_mutex); }

namespace {

struct limit_row {
    const char* name;
    const char* unit;
};
// In resource order.
const limit_row limit_rows[resource_limit_entries] = {
    {"Max cpu time", "seconds"},        {"Max file size", "bytes"},       {"Max data size", "bytes"},
    {"Max stack size", "bytes"},        {"Max core file size", "bytes"},  {"Max resident set", "bytes"},
    {"Max processes", "processes"},     {"Max open files", "files"},      {"Max locked memory", "bytes"},
    {"Max address space", "bytes"},     {"Max file locks", "locks"},      {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},     {"Max nice priority", nullptr},   {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

// Each value fills 20 columns plus a space, matching the heading's widths, so 1024 is followed by
// 17 spaces in all.
void limit_value(text_iterator* it, u32 v) {
    if (v == resource_unlimited)
        text_printf(it, "%-20s ", "unlimited");
    else
        text_printf(it, "%-20u ", v);
}

}  // namespace

int pifs_limits_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    resource_limit_pair limits[resource_limit_entries];
    {
        // The snapshot under the locks a limit change takes.
        rwlock_read_guard list(&task_list_lock);
        // A task that has lost its handler table or signal record yields an empty file and not an
        // error.
        if (!t->handler_table || !t->signal_record)
            return 0;
        task_record* leader = t->leader_task ? t->leader_task : t;
        spinlock_irqsave_guard g(&leader->task_pointer_lock);
        // The limits are copied so that printing happens after both locks are dropped, and soft
        // and hard values come from the same moment.
        memcpy(limits, t->signal_record->limits, sizeof(limits));
    }
    text_printf(it, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (int i = 0; i < resource_limit_entries; i++) {
        text_printf(it, "%-25s ", limit_rows[i].name);
        limit_value(it, limits[i].current);
        limit_value(it, limits[i].maximum);
        // The two priority rows have no unit, so their lines end after the hard limit's padding.
        if (limit_rows[i].unit)
            text_printf(it, "%-10s", limit_rows[i].unit);
        text_putc(it, '\n');
    }
    return 0;
}

int pifs_oom_rating_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    system_info_record info{};
    memory_info_fill(&info);
    u32 score = 0;
    // The list lock covers both the exit test and the scoring. A dead or zombie task skips the
    // scoring and prints 0.
    rwlock_read_acquire(&task_list_lock);
    if (!(t->exit_phase & (exit_phase_dead | exit_phase_zombie)))
        score = oom_task_score(t, nullptr, info.total_ram);
    rwlock_read_release(&task_list_lock);
    text_printf(it, "%u\n", score);
    return 0;
}

// The function the task sleeps in; a bare address only for the administrator.
int pifs_wait_point_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    u32 channel = task_wait_channel(t);
    char name[symbol_name_size];
    // The name is emptied first so that a zero channel, for which no symbol is looked up, falls
    // through to the later branches.
    name[0] = 0;
    if (channel)
        symbol_name_of_address(channel, name);
    // A known symbol wins. An address without a name is printed in decimal only if both checks
    // pass; otherwise the reader gets the same "0" as for a task with no wait channel. No newline
    // is added.
    if (name[0])
        text_puts(it, name);
    else if (channel && pifs_may_trace(t) && capability_check(capability_sys_admin))
        text_printf(it, "%u", channel);
    else
        text_putc(it, '0');
    return 0;
}

namespace {

constexpr u32 stack_depth = 64;

void stack_lines(text_iterator* it, const stack_trace_record* r, bool addresses) {
    // The walk stops at the count or at the end mark, whichever comes first, so the mark itself is
    // never printed.
    for (u32 i = 0; i < r->count && r->entries[i] != stack_trace_end; i++) {
        char text[symbol_format_size];
        symbol_format_backtrace(text, r->entries[i]);
        // Without the capability the address column reads 00000000, while the symbol text is still
        // shown.
        text_printf(it, "[<%08x>] %s\n", addresses ? r->entries[i] : 0u, text);
    }
}

}  // namespace

// Kernel return addresses, a separator, then the user ones (a frame-pointer walk).
int pifs_stack_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    if (int err = pifs_guard_enter(t))
        return err;
    // One array serves both captures in turn. The kernel lines must be printed before the second
    // capture overwrites it, and each record starts with a count of zero and room for 64 entries.
    u32 entries[stack_depth];
    bool addresses = capability_check(capability_sys_admin);
    stack_trace_record r = {0, stack_depth, entries, 0};
    stack_trace_capture_task(t, &r);
    stack_lines(it, &r, addresses);
    text_puts(it, "[<ffffffff>] 0xffffffff\n");
    stack_trace_record u = {0, stack_depth, entries, 0};
    stack_trace_capture_user_of_task(t, &u);
    // User addresses are printed without a symbol, and the capability does not affect them.
    for (u32 i = 0; i < u.count && entries[i] != stack_trace_end; i++)
        text_printf(it, "[<%08x>]\n", entries[i]);
    pifs_guard_leave(t);
    return 0;
}

int pifs_exec_domain_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    if (int err = pifs_guard_enter(t))
        return err;
    text_printf(it, "%08x\n", t->personality);
    pifs_guard_leave(t);
    return 0;
}

// A running task's registers are not its own to show; a sleeping one's user frame holds the
// call number and its arguments.
int pifs_syscall_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    if (int err = pifs_guard_enter(t))
        return err;
    register_frame* f = task_user_frame(t);
    // The reader's own task is running too, but it is inside a system call, so its frame is
    // settled and can be shown. The running test precedes any use of the frame.
    if (t->run_state == task_state_running && t != current_task())
        text_puts(it, "running\n");
    else if (!f)
        text_puts(it, "-1 0x0 0x0\n");
    else if (s32(f->orig_ax) < 0)
        text_printf(it, "%d 0x%x 0x%x\n", s32(f->orig_ax), f->sp, f->ip);
    else
        text_printf(it, "%u 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\n", f->orig_ax, f->bx, f->cx, f->dx, f->si,
                    f->di, f->bp, f->sp, f->ip);
    pifs_guard_leave(t);
    return 0;
}

// Run time, time waiting on run queues, and the number of times the task ran.
int pifs_number_text(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    // The three figures are read one after another without a lock here, so on a running task they
    // may belong to slightly different moments.
    text_printf(it, "%llu %llu %u\n", (unsigned long long)t->fair.run_total_ns,
                (unsigned long long)t->queue_delay_info.run_delay_ns, t->queue_delay_info.run_count);
    return 0;
}

int pifs_task_show_e(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    task_sched_stats_print(t, it);
    return 0;
}

int pifs_task_show_d(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    auto_group_show(it, t);
    return 0;
}

namespace {

// The seven counters of one task, or the process's kept totals.
void add_io(u64* sum, const u64* counters) {
    for (int i = 0; i < 7; i++)
        sum[i] += counters[i];
}

}  // namespace

// This takes the same mutex as pifs_guard_enter but asks for read access, not attach, and answers
// a refusal with -eacces. The check and the sums share one hold of the mutex, and both outcomes
// leave through the single release at the end.
int pifs_io_accounting(text_iterator* it, task_record* t, bool whole) {
    process_signal_record* s = t->signal_record;
    if (!s)
        return -esrch;
    if (int err = mutex_acquire_killable(&s->creds_change_mutex))
        return err;
    int r = 0;
    if (trace_access_allowed(t, trace_mode_read) != 1) {
        r = -eacces;
    } else {
        u64 sum[7] = {};
        add_io(sum, t->io_accounting);
        if (whole) {
            // The task's own counters are already in the sum, so the walk starts at the next
            // thread and stops on coming back to t; a lone thread adds nothing there. The list
            // lock keeps the group steady, so a thread is not missed or counted twice between the
            // kept totals and the walk.
            rwlock_read_acquire(&task_list_lock);
            add_io(sum, s->io_accounting);
            for (task_record* o = thread_group_next(t); o != t; o = thread_group_next(o))
                add_io(sum, o->io_accounting);
            rwlock_read_release(&task_list_lock);
        }
        static const char* const labels[7] = {"rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes",
                                              "cancelled_write_bytes"};
        for (int i = 0; i < 7; i++)
            text_printf(it, "%s: %llu\n", labels[i], (unsigned long long)sum[i]);
    }
    mutex_release(&s->creds_change_mutex);
    return r;
}
int pifs_io_process_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    return pifs_io_accounting(it, t, true);
}
int pifs_io_thread_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    return pifs_io_accounting(it, t, false);
}

// The vector as the program was started with it, through its closing pair.
int pifs_task_aux_vector_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    // Three results are possible: an error is passed on, null means no address space and gives an
    // empty file, and otherwise a reference is held that address_space_put must drop after the
    // write.
    address_space_record* s = pifs_task_mm_get(t);
    if (is_err(s))
        return int(ptr_err(s));
    if (!s)
        return 0;
    u32 words = 0;
    constexpr u32 capacity = sizeof(s->saved_auxv) / sizeof(s->saved_auxv[0]);
    // Words go in pairs of key and value, and a zero key closes the vector. The count is raised
    // before the key is tested, so the closing pair is included: keys 6 and 0 give 4 words, or 16
    // bytes. Without a zero key the loop stops at the array's capacity.
    while (words + 2 <= capacity) {
        words += 2;
        if (s->saved_auxv[words - 2] == 0)
            break;
    }
    text_write_bytes(it, s->saved_auxv, words * 4);
    address_space_put(s);
    return 0;
}

// The processes this task forked (or adopted), as the reader's namespace numbers them; a
// child outside that namespace has no number there and is left out.
int pifs_task_children_show(text_iterator* it, id_namespace* ns, process_id_record*, task_record* t) {
    bool first = true;
    // The list lock is held over the whole walk, as children may otherwise be unlinked or move to
    // another parent midway.
    rwlock_read_acquire(&task_list_lock);
    list_for_each_entry(c, &t->children, task_record, sibling_link) {
        s32 n = task_process_number_ns(c, ns);
        if (n <= 0)
            continue;
        // The space goes before each number but the first, so children 12 and 15 print as "12 15".
        // The flag changes only after a number is printed, so skipped children leave no stray
        // space.
        text_printf(it, first ? "%d" : " %d", n);
        first = false;
    }
    rwlock_read_release(&task_list_lock);
    // With nothing printed the file stays empty, without even a newline.
    if (!first)
        text_putc(it, '\n');
    return 0;
}

// The slack the task's timed sleeps are allowed, in nanoseconds.
int pifs_timer_slack_show(text_iterator* it, id_namespace*, process_id_record*, task_record* t) {
    // The relaxed load reads the value in one piece while another thread may be changing it; no
    // other data depends on it, so no ordering is needed.
    text_printf(it, "%u\n", __atomic_load_n(&t->timer_slack, __ATOMIC_RELAXED));
    return 0;
}

}  // namespace kern
