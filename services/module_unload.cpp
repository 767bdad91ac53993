// Unloading a module: refused while other modules use it or it is not live; the non-blocking
// form refuses while references are held, the blocking form marks it going and sleeps until
// the last reference is dropped. The module leaves the list with every CPU stopped, so readers
// walking the list with preemption off never meet a freed record.
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/params.h"
#include "core/process/task_record.h"
#include "memory/objects/percpu_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "sched/work/async_call.h"
#include "sched/work/cpu_stop.h"
#include "services/module_events.h"
#include "services/module_files.h"
#include "services/module_internal.h"
#include "services/module_signature.h"

namespace kern {

namespace {


// With every CPU stopped: refused while references are held, else going.
int module_stop_try(void* data) {
    auto* m = static_cast<module_record*>(data);
    if (module_users_count(m)) return -eagain;
    __atomic_store_n(&m->state, module_state_going, __ATOMIC_RELEASE);
    return 0;
}

int module_unlink_stopped(void* data) {
    auto* m = static_cast<module_record*>(data);
    list_del(&m->list);
    return 0;
}

}  // namespace

void module_unlink_stopped_locked(module_record* m) { halt_all_cpus_and_run(module_unlink_stopped, m, nullptr); }

void module_usage_release(module_record* m) {
    mutex_acquire(&module_mutex);
    list_for_each_entry_safe(u, tmp, &m->uses, module_usage_record, uses_link) {
        log_printf(KERN_DEBUG "%s no longer uses %s\n", m->name, u->used->name);
        module_ref_put(u->used);
        list_del(&u->users_link);
        list_del(&u->uses_link);
        object_free(u);
    }
    mutex_release(&module_mutex);
    object_free(m->refs);
    m->refs = nullptr;
}

void module_teardown(module_record* m) {
    tracepoint_fire(tracepoint_module_free, static_cast<const module_record*>(m));
    mutex_acquire(&module_mutex);
    module_unlink_stopped_locked(m);
    mutex_release(&module_mutex);
    module_files_remove(m);
    module_arch_teardown(m);
    module_usage_release(m);
    params_release(m->params, m->param_count);
    if (m->init_part) module_memory.free(m->init_part);
    object_free(m->args);
    if (m->percpu) percpu_area_free(m->percpu);
    module_memory.free(m->core_part);  // holds the record itself
}

int module_unload_named(const char* name, u32 flags) {
    if (mutex_acquire_signalable(&module_mutex)) return -eintr;
    module_record* m = module_find_by_name(name);
    int err = 0;
    if (!m) err = -enoent;
    else if (!list_empty(&m->users)) err = -eagain;
    else if (m->state != module_state_live) {
        log_printf(KERN_DEBUG "%s: not live, not unloaded\n", m->name);
        err = -ebusy;
    } else if (m->init && !m->exit) err = -ebusy;
    if (err) {
        mutex_release(&module_mutex);
        return err;
    }
    __atomic_store_n(&m->waiter, current_task(), __ATOMIC_RELEASE);
    if (flags & module_unload_nonblocking) {
        err = halt_all_cpus_and_run(module_stop_try, m, nullptr);
        if (err) {
            mutex_release(&module_mutex);
            return err;
        }
    } else {
        __atomic_store_n(&m->state, module_state_going, __ATOMIC_RELEASE);
        rcu_wait_grace_sched_flavour();
    }
    // Every reference taken now failed or was counted: wait for the last put, which wakes us.
    while (module_users_count(m)) {
        mutex_release(&module_mutex);
        for (;;) {
            __atomic_store_n(&current_task()->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
            if (!module_users_count(m)) break;
            log_printf(KERN_DEBUG "%s: waiting for %u references\n", m->name, module_users_count(m));
            run_scheduler();
        }
        __atomic_store_n(&current_task()->run_state, s32(task_running), __ATOMIC_RELEASE);
        mutex_acquire(&module_mutex);
    }
    mutex_release(&module_mutex);
    if (m->exit) m->exit();
    notify_chain_blocking_run(&module_notifier_chain, module_event_going, m);
    async_calls_wait_all();
    strlcpy(last_unloaded_module, m->name, module_name_length);
    module_teardown(m);
    return 0;
}

long module_unload_syscall(const char* user_name, u32 flags) {
    if (!capability_check(capability_sys_module) || __atomic_load_n(&modules_disabled, __ATOMIC_RELAXED))
        return -eperm;
    char name[module_name_length];
    long n = copy_string_from_user(name, user_name, module_name_length);
    if (n == -efault) return -efault;
    // A longer name is cut at 59 characters, as no module has a longer one.
    name[module_name_length - 1] = 0;
    return module_unload_named(name, flags);
}

}  // namespace kern
