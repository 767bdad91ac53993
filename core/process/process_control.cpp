// Process control options, resource usage, process times and the current CPU.
#include "core/process/process_control.h"

#include "base/lib/string.h"
#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/signals/signal_records.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/space/address_space.h"
#include "sched/core/cpu_times.h"
#include "trace/perf/pmc.h"
#include "vfs/exec/dumpable.h"
#include "vfs/objects/fs_context.h"
#include "x86/task/task_arch.h"

namespace kern {

namespace {

constexpr u32 ticks_per_second = 100;
constexpr u32 microseconds_per_tick = 10000;

void ticks_to_time(u32 ticks, u32* seconds, u32* microseconds) {
    *seconds = ticks / ticks_per_second;
    *microseconds = (ticks % ticks_per_second) * microseconds_per_tick;
}

using option_fn = long (*)(u32 a2, u32 a3, u32 a4, u32 a5);

long set_parent_death_signal(u32 a2, u32, u32, u32) {
    if (a2 > 64) return -einval;
    current_task()->parent_death_signal = a2;
    return 0;
}
long get_parent_death_signal(u32 a2, u32, u32, u32) {
    return user_write_4(reinterpret_cast<void*>(uptr(a2)), current_task()->parent_death_signal) ? -efault : 0;
}
long get_dumpable(u32, u32, u32, u32) {
    address_space_record* space = current_task()->own_address_space;
    if (!space) return 0;
    return long(mm_dumpable_get(space));
}
long set_dumpable(u32 a2, u32, u32, u32) {
    if (a2 > 1) return -einval;
    // A kernel thread has no address space whose mode could change.
    address_space_record* space = current_task()->own_address_space;
    if (!space) return -einval;
    mm_dumpable_set(space, a2);
    return 0;
}
long no_op(u32, u32, u32, u32) { return 0; }
long zero_only(u32 a2, u32, u32, u32) { return a2 ? -einval : 0; }
long set_name(u32 a2, u32, u32, u32) {
    char name[task_name_size];
    // A longer name is cut to 15 bytes (the copy leaves it terminated); only a fault fails.
    long n = copy_string_from_user(name, reinterpret_cast<const char*>(uptr(a2)), task_name_size);
    if (n == -efault) return -efault;
    task_record* t = current_task();
    spinlock_irqsave_guard g(&t->task_pointer_lock);
    strlcpy(t->command_name, name, task_name_size);
    return 0;
}
long get_name(u32 a2, u32, u32, u32) {
    char name[task_name_size];
    task_record* t = current_task();
    {
        spinlock_irqsave_guard g(&t->task_pointer_lock);
        memcpy(name, t->command_name, task_name_size);
    }
    return copy_to_user_space(reinterpret_cast<void*>(uptr(a2)), name, task_name_size) ? -efault : 0;
}
long get_tsc_mode(u32 a2, u32, u32, u32) { return tsc_access_mode_report(reinterpret_cast<u32*>(uptr(a2))); }
long set_tsc_mode(u32 a2, u32, u32, u32) { return tsc_access_mode_change(a2); }
long set_timer_slack(u32 a2, u32, u32, u32) {
    task_record* t = current_task();
    t->timer_slack = a2 ? a2 : t->timer_slack_default;
    return 0;
}
long get_timer_slack(u32, u32, u32, u32) { return long(current_task()->timer_slack); }
long set_mce_kill(u32 a2, u32 a3, u32 a4, u32 a5) {
    if (a4 || a5) return -einval;
    task_record* t = current_task();
    if (a2 == 0) {
        if (a3) return -einval;
        __atomic_fetch_and(&t->task_flags, ~task_flag_mce_process, __ATOMIC_RELAXED);
        return 0;
    }
    if (a2 != 1) return -einval;
    __atomic_fetch_or(&t->task_flags, task_flag_mce_process, __ATOMIC_RELAXED);
    switch (a3) {
    case 1: __atomic_fetch_or(&t->task_flags, task_flag_mce_early, __ATOMIC_RELAXED); return 0;
    case 0: __atomic_fetch_and(&t->task_flags, ~task_flag_mce_early, __ATOMIC_RELAXED); return 0;
    case 2:
        __atomic_fetch_and(&t->task_flags, ~(task_flag_mce_early | task_flag_mce_process), __ATOMIC_RELAXED);
        return 0;
    default: return -einval;   // the per-process flag stays set
    }
}
long get_mce_kill(u32 a2, u32 a3, u32 a4, u32 a5) {
    if (a2 || a3 || a4 || a5) return -einval;
    u32 f = current_task()->task_flags;
    if (!(f & task_flag_mce_process)) return 2;
    return (f & task_flag_mce_early) ? 1 : 0;
}
long set_subreaper(u32 a2, u32, u32, u32) {
    process_signal_record* sig = current_task()->signal_record;
    if (!sig) return -einval;
    if (a2) __atomic_fetch_or(&sig->subreaper_bits, process_is_subreaper, __ATOMIC_RELAXED);
    else __atomic_fetch_and(&sig->subreaper_bits, u8(~process_is_subreaper), __ATOMIC_RELAXED);
    return 0;
}
long get_subreaper(u32 a2, u32, u32, u32) {
    process_signal_record* sig = current_task()->signal_record;
    u32 v = sig && (sig->subreaper_bits & process_is_subreaper) ? 1 : 0;
    return user_write_4(reinterpret_cast<void*>(uptr(a2)), v) ? -efault : 0;
}

long events_disable(u32, u32, u32, u32) { return task_events_disable(current_task()); }
long events_enable(u32, u32, u32, u32) { return task_events_enable(current_task()); }

struct option_table {
    option_fn fn[pctl_option_max + 1];
};

constexpr option_table make_options() {
    option_table t{};
    t.fn[pctl_set_parent_death_signal] = set_parent_death_signal;
    t.fn[pctl_get_parent_death_signal] = get_parent_death_signal;
    t.fn[pctl_get_dumpable] = get_dumpable;
    t.fn[pctl_set_dumpable] = set_dumpable;
    t.fn[pctl_no_op] = no_op;
    t.fn[pctl_zero_only] = zero_only;
    t.fn[pctl_set_name] = set_name;
    t.fn[pctl_get_name] = get_name;
    t.fn[pctl_get_tsc_mode] = get_tsc_mode;
    t.fn[pctl_set_tsc_mode] = set_tsc_mode;
    t.fn[pctl_set_timer_slack] = set_timer_slack;
    t.fn[pctl_get_timer_slack] = get_timer_slack;
    t.fn[pctl_events_disable] = events_disable;
    t.fn[pctl_events_enable] = events_enable;
    t.fn[pctl_set_mce_kill] = set_mce_kill;
    t.fn[pctl_get_mce_kill] = get_mce_kill;
    t.fn[pctl_set_subreaper] = set_subreaper;
    t.fn[pctl_get_subreaper] = get_subreaper;
    return t;
}

constexpr option_table options = make_options();

}  // namespace

long process_control_call(int option, u32 a2, u32 a3, u32 a4, u32 a5) {
    int hook = security_task_prctl(option, a2, a3, a4, a5);
    if (hook != -enosys) return hook;
    // Compared unsigned: a negative option must not index the table.
    if (u32(option) > u32(pctl_option_max) || !options.fn[option]) return -einval;
    return options.fn[option](a2, a3, a4, a5);
}

void rusage_fill(task_record* task, int who, resource_usage_record* out) {
    *out = {};
    process_signal_record* sig = task->signal_record;
    if (!task->handler_table || !sig) return;
    u32 user = 0, system = 0, max_resident = 0;
    address_space_record* space = task->own_address_space;
    u32 space_hiwater = space ? space->hiwater_resident : 0;
    spinlock_irqsave_guard g(&task->handler_table->lock);
    switch (who) {
    case rusage_self: {
        process_cpu_times_scaled(task, &user, &system);
        out->voluntary_switches = sig->voluntary_switches;
        out->involuntary_switches = sig->involuntary_switches;
        out->minor_faults = sig->minor_faults;
        out->major_faults = sig->major_faults;
        out->blocks_in = sig->blocks_in;
        out->blocks_out = sig->blocks_out;
        task_record* t = task;
        do {
            out->voluntary_switches += t->voluntary_switches;
            out->involuntary_switches += t->involuntary_switches;
            out->minor_faults += t->minor_faults;
            out->major_faults += t->major_faults;
            out->blocks_in += u32(t->io_accounting[4] / 512);
            out->blocks_out += u32(t->io_accounting[5] / 512);
            t = thread_group_next(t);
        } while (t != task);
        max_resident = sig->max_resident > space_hiwater ? sig->max_resident : space_hiwater;
        break;
    }
    case rusage_children:
        user = sig->children_user_time;
        system = sig->children_system_time;
        out->voluntary_switches = sig->children_voluntary_switches;
        out->involuntary_switches = sig->children_involuntary_switches;
        out->minor_faults = sig->children_minor_faults;
        out->major_faults = sig->children_major_faults;
        out->blocks_in = sig->children_blocks_in;
        out->blocks_out = sig->children_blocks_out;
        max_resident = sig->children_max_resident;
        break;
    case rusage_thread:
        task_cpu_times_scaled(task, &user, &system);
        out->voluntary_switches = task->voluntary_switches;
        out->involuntary_switches = task->involuntary_switches;
        out->minor_faults = task->minor_faults;
        out->major_faults = task->major_faults;
        out->blocks_in = u32(task->io_accounting[4] / 512);
        out->blocks_out = u32(task->io_accounting[5] / 512);
        max_resident = space_hiwater;
        break;
    default: __builtin_trap();
    }
    ticks_to_time(user, &out->user_seconds, &out->user_microseconds);
    ticks_to_time(system, &out->system_seconds, &out->system_microseconds);
    out->max_resident_kb = max_resident * 4;
}

int rusage_collect(task_record* task, int who, resource_usage_record* user_record) {
    resource_usage_record r;
    rusage_fill(task, who, &r);
    return copy_to_user_space(user_record, &r, sizeof(r)) ? -efault : 0;
}

int getrusage_call(int who, resource_usage_record* user_record) {
    if (who != rusage_self && who != rusage_children && who != rusage_thread) return -einval;
    return rusage_collect(current_task(), who, user_record);
}

void times_fill(process_times_record* out) {
    task_record* t = current_task();
    *out = {};
    if (!t->handler_table || !t->signal_record) {
        task_cpu_times_scaled(t, &out->user, &out->system);
        return;
    }
    spinlock_irqsave_guard g(&t->handler_table->lock);
    process_cpu_times_scaled(t, &out->user, &out->system);
    out->children_user = t->signal_record->children_user_time;
    out->children_system = t->signal_record->children_system_time;
}

long times_call(process_times_record* user_record) {
    if (user_record) {
        process_times_record r;
        times_fill(&r);
        if (copy_to_user_space(user_record, &r, sizeof(r))) return -efault;
    }
    // User-visible ticks run at the kernel's tick rate; the low 32 bits are the result.
    return long(u32(tick_count_read()));
}

u32 umask_call(u32 mask) {
    fs_context* fs = current_task()->fs;
    return fs ? fs_context_umask_swap(fs, mask & 0777) : 0;
}

int current_cpu_call(u32* user_cpu, u32* user_node, void*) {
    u32 cpu = u32(this_cpu_id());
    if (user_cpu && user_write_4(user_cpu, cpu)) return -efault;
    if (user_node && user_write_4(user_node, 0)) return -efault;
    return 0;
}

long syscall_not_implemented() { return -enosys; }

}  // namespace kern
