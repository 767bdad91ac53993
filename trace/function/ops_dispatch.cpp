// Function-tracer clients: operation records in lists, the one function the entry stub calls
// (a lone static record's callback, or a walker), the enabled setting and the kill.
//
//   fnhook_ops_list: [fnhook_shared_ops]->[fnhook_percpu_ops]->[other]->...->fnhook_list_end
//                          |                     |
//            fnhook_shared_list            fnhook_percpu_list
//
// Lists are walked without locks while they change: records are only ever unlinked, and a
// dynamic record is not reused before a grace period. Walkers are built without the entry call.
// They lower the preemption count without rescheduling: the reschedule routine is itself
// traced, so calling it from here would enter the walker again; a pending reschedule is taken
// at the next preemption point.
#include "base/assertion.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/kernel/setting.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "memory/objects/percpu_alloc.h"
#include "pseudofs/tunables.h"
#include "sched/rcu/rcu.h"
#include "trace/function/fnhook.h"
#include "trace/function_trace.h"

namespace kern {

s32 function_trace_paused;
s32 function_trace_stopped;

fnhook_ops fnhook_list_end = {.function = fnhook_stub, .next = &fnhook_list_end};
fnhook_ops fnhook_shared_ops = {.function = fnhook_stub, .next = &fnhook_list_end};
fnhook_ops fnhook_percpu_ops = {.function = fnhook_percpu_list_walk, .next = &fnhook_list_end};
fnhook_ops* fnhook_ops_list = &fnhook_list_end;
fnhook_ops* fnhook_shared_list = &fnhook_list_end;
fnhook_ops* fnhook_percpu_list = &fnhook_list_end;
fnhook_func fnhook_current_function = fnhook_stub;
fnhook_func fnhook_saved_function = fnhook_stub;
fnhook_func fnhook_pid_target = fnhook_stub;
int fnhook_users;
int fnhook_shared_users;
int trace_enabled_flag = 1;
int fnhook_last_enabled = 1;
int fnhook_disabled;
sleeping_mutex fnhook_mutex = SLEEPING_MUTEX_INIT(fnhook_mutex);

namespace {

#if KERN_IMAGE
extern "C" char image_start[], image_end[];
bool record_is_static(const fnhook_ops* ops) {
    return uptr(ops) >= uptr(image_start) && uptr(ops) < uptr(image_end);
}
#else
// Host tests: records are static unless they lie on the heap the test marks.
bool record_is_static(const fnhook_ops* ops) { return !(ops->flags & fnhook_flag_dynamic); }
#endif

u32& recursion() { return current_task()->trace_recursion_bits; }

void list_push(fnhook_ops** head, fnhook_ops* ops) {
    ops->next = *head;
    // The record is whole before a walker can reach it.
    __atomic_store_n(head, ops, __ATOMIC_RELEASE);
}

int list_unlink(fnhook_ops** head, fnhook_ops* ops) {
    for (fnhook_ops** p = head; *p != &fnhook_list_end; p = &(*p)->next) {
        if (*p == ops) {
            __atomic_store_n(p, ops->next, __ATOMIC_RELEASE);
            return 0;
        }
    }
    return -eperm;
}

bool list_single(const fnhook_ops* head) { return head != &fnhook_list_end && head->next == &fnhook_list_end; }

}  // namespace

int fnhook_is_dead() { return __atomic_load_n(&fnhook_disabled, __ATOMIC_RELAXED); }

void fnhook_pause_all() { __atomic_store_n(&function_trace_stopped, 1, __ATOMIC_SEQ_CST); }

void fnhook_kill() {
    __atomic_store_n(&fnhook_disabled, 1, __ATOMIC_SEQ_CST);
    trace_enabled_flag = 0;
    // Sites already patched keep calling the stub: the stop flag makes it call nothing, and its
    // call goes to the empty function, so no client that may go away is reached again.
    fnhook_pause_all();
    fnhook_current_function = fnhook_stub;
    fnhook_pid_target = fnhook_stub;
    fnhook_shared_ops.function = fnhook_stub;
    if (fnhook_saved_function != fnhook_stub) {
        bool own = !__atomic_load_n(&fnhook_modifying, __ATOMIC_RELAXED);
        if (own) fnhook_text_writable();
        if (!fnhook_tracer_call_set(fnhook_stub)) fnhook_saved_function = fnhook_stub;
        if (own) fnhook_text_readonly();
    }
}

int fnhook_ops_wants(fnhook_hash* notrace, fnhook_hash* filter, uptr ip) {
    return (fnhook_hash_empty(filter) || fnhook_hash_lookup(filter, ip)) &&
           (fnhook_hash_empty(notrace) || !fnhook_hash_lookup(notrace, ip));
}

void fnhook_shared_list_walk(uptr ip, uptr parent_ip, fnhook_ops*) {
    u32& r = recursion();
    if (r & fnhook_recursion_shared) return;
    r |= fnhook_recursion_shared;
    for (fnhook_ops* o = __atomic_load_n(&fnhook_shared_list, __ATOMIC_ACQUIRE); o != &fnhook_list_end;
         o = __atomic_load_n(&o->next, __ATOMIC_ACQUIRE))
        o->function(ip, parent_ip, o);
    r &= ~fnhook_recursion_shared;
}

void fnhook_ops_list_walk(uptr ip, uptr parent_ip, fnhook_ops*) {
    u32& r = recursion();
    if (r & fnhook_recursion_main) return;
    r |= fnhook_recursion_main;
    preempt_disable();
    for (fnhook_ops* o = __atomic_load_n(&fnhook_ops_list, __ATOMIC_ACQUIRE); o != &fnhook_list_end;
         o = __atomic_load_n(&o->next, __ATOMIC_ACQUIRE))
        if (fnhook_ops_wants(o->notrace_hash, o->filter_hash, ip)) o->function(ip, parent_ip, o);
    preempt_enable_no_resched();
    r &= ~fnhook_recursion_main;
}

void fnhook_percpu_list_walk(uptr ip, uptr parent_ip, fnhook_ops*) {
    u32& r = recursion();
    if (r & fnhook_recursion_percpu) return;
    preempt_disable();
    r |= fnhook_recursion_percpu;
    int cpu = this_cpu_id();
    for (fnhook_ops* o = __atomic_load_n(&fnhook_percpu_list, __ATOMIC_ACQUIRE); o != &fnhook_list_end;
         o = __atomic_load_n(&o->next, __ATOMIC_ACQUIRE)) {
        if (KERN_WARN_ONCE_IF(!(o->flags & fnhook_flag_percpu))) continue;
        if (!*per_cpu_ptr(o->percpu_switch, cpu) && fnhook_ops_wants(o->notrace_hash, o->filter_hash, ip))
            o->function(ip, parent_ip, o);
    }
    r &= ~fnhook_recursion_percpu;
    preempt_enable_no_resched();
}

void fnhook_pid_filter_call(uptr ip, uptr parent_ip, fnhook_ops* ops) {
    if (current_task()->trace_state & fnhook_trace_state_pid) fnhook_pid_target(ip, parent_ip, ops);
}

void fnhook_ops_caller_select() {
    fnhook_func shared = fnhook_shared_list == &fnhook_list_end || list_single(fnhook_shared_list)
                             ? fnhook_shared_list->function
                             : fnhook_shared_list_walk;
    if (fnhook_pid_filter_active() && shared != fnhook_pid_filter_call) {
        fnhook_pid_target = shared;
        shared = fnhook_pid_filter_call;
    }
    fnhook_shared_ops.function = shared;
    if (fnhook_ops_list == &fnhook_list_end) fnhook_current_function = fnhook_stub;
    else if (list_single(fnhook_ops_list) && !(fnhook_ops_list->flags & fnhook_flag_dynamic))
        fnhook_current_function = fnhook_ops_list->function;
    else fnhook_current_function = fnhook_ops_list_walk;
}

namespace {

int ops_add(fnhook_ops* ops) {
    if (fnhook_is_dead()) return -eperm;
    if (ops == &fnhook_shared_ops) {
        KERN_WARN_IF(true);
        fnhook_kill();
        return -einval;
    }
    if (KERN_WARN_IF(ops->flags & fnhook_flag_enabled)) return -ebusy;
    if ((ops->flags & fnhook_flag_shared) && (ops->flags & fnhook_flag_percpu)) return -einval;
    if (!record_is_static(ops)) ops->flags |= fnhook_flag_dynamic;
    if (ops->flags & fnhook_flag_shared) {
        bool first = fnhook_shared_list == &fnhook_list_end;
        list_push(&fnhook_shared_list, ops);
        if (first) list_push(&fnhook_ops_list, &fnhook_shared_ops);
        ops->flags |= fnhook_flag_enabled;
    } else if (ops->flags & fnhook_flag_percpu) {
        int* sw = static_cast<int*>(percpu_area_alloc(sizeof(int), alignof(int)));
        if (!sw) return -enomem;
        for (int cpu = 0; cpu < max_cpus; cpu++) *per_cpu_ptr(sw, cpu) = 1;
        ops->percpu_switch = sw;
        bool first = fnhook_percpu_list == &fnhook_list_end;
        list_push(&fnhook_percpu_list, ops);
        if (first) list_push(&fnhook_ops_list, &fnhook_percpu_ops);
    } else {
        list_push(&fnhook_ops_list, ops);
    }
    if (trace_enabled_flag) fnhook_ops_caller_select();
    return 0;
}

int ops_remove(fnhook_ops* ops) {
    if (fnhook_is_dead()) return -enodev;
    if (ops == &fnhook_shared_ops) {
        KERN_WARN_IF(true);
        fnhook_kill();
        return -einval;
    }
    bool shared = ops->flags & fnhook_flag_shared;
    // A shared record's own bit went at linking; a registered one is on the shared list.
    if (KERN_WARN_IF(!(ops->flags & fnhook_flag_enabled))) return -ebusy;
    if (shared) {
        if (list_unlink(&fnhook_shared_list, ops)) return -eperm;
        if (fnhook_shared_list == &fnhook_list_end) list_unlink(&fnhook_ops_list, &fnhook_shared_ops);
        ops->flags &= ~fnhook_flag_enabled;
    } else if (ops->flags & fnhook_flag_percpu) {
        if (list_unlink(&fnhook_percpu_list, ops)) return -eperm;
        if (fnhook_percpu_list == &fnhook_list_end) list_unlink(&fnhook_ops_list, &fnhook_percpu_ops);
        rcu_wait_grace_sched_flavour();
        percpu_area_free(ops->percpu_switch);
        ops->percpu_switch = nullptr;
    } else if (list_unlink(&fnhook_ops_list, ops)) {
        return -eperm;
    }
    if (trace_enabled_flag) fnhook_ops_caller_select();
    if (ops->flags & fnhook_flag_dynamic) rcu_wait_grace_sched_flavour();
    return 0;
}

}  // namespace

void fnhook_startup_enable(u32 command) {
    if (fnhook_saved_function != fnhook_current_function) {
        fnhook_saved_function = fnhook_current_function;
        command |= fnhook_update_tracer_call;
    }
    if (!trace_enabled_flag || !command) return;
    fnhook_update_with_text_rw(command);
}

int fnhook_startup(fnhook_ops* ops, u32 command) {
    if (fnhook_is_dead()) return -enodev;
    fnhook_users++;
    command |= fnhook_update_sites;
    if (ops->flags & fnhook_flag_shared) {
        fnhook_shared_ops.flags |= fnhook_flag_enabled;
        if (fnhook_shared_users++ == 0) fnhook_site_refs_update(&fnhook_shared_ops, 1, 1);
    } else {
        ops->flags |= fnhook_flag_enabled;
        fnhook_site_refs_update(ops, 1, 1);
    }
    fnhook_startup_enable(command);
    return 0;
}

void fnhook_shutdown(fnhook_ops* ops, u32 command) {
    if (fnhook_is_dead()) return;
    KERN_WARN_ONCE_IF(--fnhook_users < 0);
    if (ops->flags & fnhook_flag_shared) {
        KERN_WARN_ONCE_IF(--fnhook_shared_users < 0);
        if (fnhook_shared_users == 0) {
            fnhook_site_refs_update(&fnhook_shared_ops, 1, 0);
            KERN_WARN_ONCE_IF(fnhook_shared_list != &fnhook_list_end && fnhook_users == 0);
            fnhook_shared_ops.flags &= ~fnhook_flag_enabled;
        }
    } else {
        fnhook_site_refs_update(ops, 1, 0);
        ops->flags &= ~fnhook_flag_enabled;
    }
    if (fnhook_saved_function != fnhook_current_function) {
        fnhook_saved_function = fnhook_current_function;
        command |= fnhook_update_tracer_call;
    }
    command |= fnhook_update_sites;
    if (trace_enabled_flag) fnhook_update_with_text_rw(command);
}

int fnhook_ops_register(fnhook_ops* ops) {
    mutex_acquire(&fnhook_mutex);
    int r = ops_add(ops);
    if (!r) r = fnhook_startup(ops, 0);
    mutex_release(&fnhook_mutex);
    return r;
}

int fnhook_ops_unregister(fnhook_ops* ops) {
    mutex_acquire(&fnhook_mutex);
    int r = ops_remove(ops);
    if (!r) fnhook_shutdown(ops, 0);
    mutex_release(&fnhook_mutex);
    return r;
}

int fnhook_enabled_apply(int value) {
    if (fnhook_is_dead()) return -enodev;
    value = !!value;
    trace_enabled_flag = value;
    if (value == fnhook_last_enabled) return 0;
    fnhook_last_enabled = value;
    if (value) {
        fnhook_saved_function = nullptr;
        if (fnhook_users) fnhook_update_with_text_rw(fnhook_update_sites);
        if (fnhook_ops_list != &fnhook_list_end) {
            fnhook_ops_caller_select();
            fnhook_startup_enable(0);
        }
    } else {
        fnhook_current_function = fnhook_stub;
        if (fnhook_users) {
            u32 command = fnhook_disable_sites;
            if (fnhook_saved_function != fnhook_stub) {
                fnhook_saved_function = fnhook_stub;
                command |= fnhook_update_tracer_call;
            }
            fnhook_update_with_text_rw(command);
        }
    }
    return 0;
}

int fnhook_enabled_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position) {
    mutex_acquire(&fnhook_mutex);
    int r = -enodev;
    if (!fnhook_is_dead()) {
        r = setting_int_vector(entry, write, buffer, length, position);
        if (!r && write) r = fnhook_enabled_apply(trace_enabled_flag);
        // A failed write leaves the value the tracer runs with.
        else if (r && write) trace_enabled_flag = fnhook_last_enabled;
    }
    mutex_release(&fnhook_mutex);
    return r;
}

tunable_entry fnhook_setting_table[] = {
    {.name = "function_trace_enabled", .data = &trace_enabled_flag, .max_length = 4, .mode = 0644,
     .handler = fnhook_enabled_setting},
    {}};

#if !KERN_IMAGE
void fnhook_forget() {
    fnhook_ops_list = fnhook_shared_list = fnhook_percpu_list = &fnhook_list_end;
    fnhook_shared_ops = {.function = fnhook_stub, .next = &fnhook_list_end};
    fnhook_current_function = fnhook_saved_function = fnhook_pid_target = fnhook_stub;
    fnhook_users = fnhook_shared_users = 0;
    trace_enabled_flag = fnhook_last_enabled = 1;
    fnhook_disabled = 0;
    function_trace_paused = function_trace_stopped = 0;
    fnhook_pid_list = {&fnhook_pid_list, &fnhook_pid_list};
    fnhook_sites_forget();
    fnhook_filter_forget();
    fnhook_nmi_count = fnhook_nmi_waits = fnhook_nmi_writes = 0;
    fnhook_modifying = 0;
    fnhook_tracer_call_set(fnhook_stub);
}
#endif

}  // namespace kern
