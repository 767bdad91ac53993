// User-space helper programs: a request runs on a worker of the helper queue, which starts a
// kernel thread that becomes the program through exec. In mode 2 a thread between them waits
// for the program's end and reports its status.
//
//   caller --queue--> worker --spawn(vfork)--> exec thread --exec--> program     (modes 0, 1)
//   caller --queue--> worker --spawn--> waiter --spawn--> exec thread ...          (mode 2)
#include "core/kernel/user_helper.h"

#include "base/lib/string.h"
#include "base/sched_api.h"
#include "base/init_calls.h"
#include "base/log.h"
#include "base/security_hooks.h"
#include "core/process/clone_flags.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "memory/objects/sized_alloc.h"
#include "sched/balance/affinity.h"
#include "sched/waits/completion.h"
#include "sched/classes/nice.h"
#include "x86/task/thread.h"
#include "x86/task/thread_copy.h"

namespace kern {

work_queue_record* user_helper_queue;
u32 user_helpers_state;
s32 user_helpers_running;
capability_set user_helper_bounding_limit = {{~0u, ~0u}};
capability_set user_helper_inheritable_limit = {{~0u, ~0u}};
const char* module_loader_path = "/sbin/module-load";

namespace {

constexpr u32 clone_vfork_exit = 0x4011, clone_exit_signal_only = 0x11, clone_fs_files_exit = 0x611;

void complete(user_helper_request* r) {
    completion_record* c = __atomic_exchange_n(&r->completion, nullptr, __ATOMIC_ACQ_REL);
    if (c)
        completion_signal(c);
    else
        user_helper_free(r);
}

int helper_exec(void* arg) {
    auto* r = static_cast<user_helper_request*>(arg);
    task_record* self = current_task();
    signal_handlers_reset(self, true);
    cpu_mask all{~0u};
    task_allowed_cpus_set(self, &all);
    task_nice_set(self, 0);
    credentials* fresh = creds_for_kernel_service(self);
    if (!fresh) {
        r->result = -enomem;
        return 0;
    }
    spinlock_acquire(&user_helper_caps_lock);
    for (int w = 0; w < 2; w++) {
        fresh->cap_bounding.word[w] &= user_helper_bounding_limit.word[w];
        fresh->cap_inheritable.word[w] &= user_helper_inheritable_limit.word[w];
    }
    spinlock_release(&user_helper_caps_lock);
    if (r->init) {
        if (int err = r->init(r, fresh)) {
            creds_abort(fresh);
            r->result = err;
            return 0;
        }
    }
    creds_commit(fresh);
    // Path and vectors are kernel memory: the exec reads them as a user caller's.
    current_thread()->user_address_limit = ~0u;
    r->result = int(kernel_program_exec(r->path, r->argv, r->envp));
    return 0;
}

int helper_wait_exit(void* arg) {
    auto* r = static_cast<user_helper_request*>(arg);
    task_record* self = current_task();
    // The program's status must reach the wait below, not be reaped on its own.
    if (signal_handler_table* h = self->handler_table) {
        handler_table_lock_irq(h);
        h->actions[sig_chld - 1].handler = signal_handler_default;
        handler_table_unlock_irq(h);
    }
    int pid = kernel_thread_spawn(helper_exec, r, clone_exit_signal_only);
    if (pid < 0) {
        r->result = pid;
    } else {
        u32 status = u32(-10);
        thread_record* t = current_thread();
        u32 limit = t->user_address_limit;
        t->user_address_limit = ~0u;
        s32 got;
        do got = wait4_call(pid, &status, 0, nullptr);
        while (got == -erestart_sys);
        t->user_address_limit = limit;
        if (status) r->result = s32(status);
    }
    complete(r);
    return 0;
}

void helper_work(work_item* w) {
    auto* r = container_of(w, user_helper_request, work);
    u32 mode = r->wait_mode & ~user_helper_mode_killable;
    if (mode == user_helper_mode_exit) {
        int pid = kernel_thread_spawn(helper_wait_exit, r, clone_fs_files_exit);
        if (pid > 0) return;
        if (pid < 0) r->result = pid;
        complete(r);
        return;
    }
    int pid = kernel_thread_spawn(helper_exec, r, clone_vfork_exit);
    if (mode == user_helper_mode_exec) {
        if (pid < 0) r->result = pid;
        complete(r);
    } else {
        user_helper_free(r);
    }
}

}  // namespace

user_helper_request* user_helper_prepare(const char* path, const char* const* argv, const char* const* envp,
                                         u32 alloc_flags) {
    auto* r = static_cast<user_helper_request*>(sized_alloc(sizeof(user_helper_request), alloc_flags | alloc_zero));
    if (!r) return nullptr;
    work_item_init(&r->work, helper_work);
    r->path = path;
    r->argv = argv;
    r->envp = envp;
    return r;
}

void user_helper_set_hooks(user_helper_request* r, int (*init)(user_helper_request*, credentials*),
                           void (*cleanup)(user_helper_request*), void* data) {
    r->init = init;
    r->cleanup = cleanup;
    r->data = data;
}

void user_helper_free(user_helper_request* r) {
    if (r->cleanup) r->cleanup(r);
    object_free(r);
}

int user_helper_run(user_helper_request* r, u32 mode) {
    __atomic_fetch_add(&user_helpers_running, 1, __ATOMIC_ACQ_REL);
    int result = 0;
    if (!r->path[0]) {
        result = 0;
    } else if (!user_helper_queue || __atomic_load_n(&user_helpers_state, __ATOMIC_ACQUIRE) != user_helpers_enabled) {
        result = -ebusy;
    } else {
        completion_record done;
        completion_init(&done);
        r->completion = &done;
        r->wait_mode = mode;
        work_enqueue(user_helper_queue, &r->work);
        if ((mode & ~user_helper_mode_killable) == user_helper_mode_no_wait) {
            user_helpers_running_done();
            return 0;
        }
        if (mode & user_helper_mode_killable) {
            int err = completion_wait_killable(&done);
            if (err) {
                // The helper side frees the request when it finds nobody waiting; if it is
                // completing right now it still signals this completion.
                if (__atomic_exchange_n(&r->completion, nullptr, __ATOMIC_ACQ_REL)) {
                    user_helpers_running_done();
                    return err;
                }
                completion_wait(&done);
            }
        } else {
            completion_wait(&done);
        }
        result = r->result;
    }
    user_helper_free(r);
    user_helpers_running_done();
    return result;
}

s32 module_requests_running;
u32 module_request_runaway_reports;

namespace {

constexpr s32 module_requests_most = 50;
constexpr u32 runaway_reports_most = 5;

void module_argv_free(user_helper_request* r) {
    auto** argv = const_cast<char**>(r->argv);
    object_free(argv[3]);
    object_free(argv);
}

int module_loader_start(bool wait, const char* name) {
    static const char* const environment[] = {"HOME=/", "PATH=/sbin:/bin", nullptr};
    auto** argv = static_cast<const char**>(sized_alloc(5 * sizeof(char*), alloc_kernel));
    char* copy = string_duplicate(name, alloc_kernel);
    if (!argv || !copy) {
        object_free(argv);
        object_free(copy);
        return -enomem;
    }
    argv[0] = module_loader_path;
    argv[1] = module_loader_option_quiet;
    argv[2] = module_loader_options_end;
    argv[3] = copy;
    argv[4] = nullptr;
    user_helper_request* r = user_helper_prepare(module_loader_path, argv, environment, alloc_kernel);
    if (!r) {
        object_free(copy);
        object_free(argv);
        return -enomem;
    }
    user_helper_set_hooks(r, nullptr, module_argv_free, nullptr);
    return user_helper_run(r, (wait ? user_helper_mode_exit : user_helper_mode_exec) | user_helper_mode_killable);
}

}  // namespace

int module_loader_request(bool wait, const char* name) {
    if (strlen(name) > 59) return -enametoolong;
    if (int err = security_module_request(name)) return err;
    s32 limit = thread_count_max / 2 < module_requests_most ? thread_count_max / 2 : module_requests_most;
    // A request that makes the loader request again (a missing module that names another)
    // would fill the system with helpers: past the limit requests fail.
    if (__atomic_add_fetch(&module_requests_running, 1, __ATOMIC_ACQ_REL) > limit) {
        if (module_request_runaway_reports < runaway_reports_most) {
            module_request_runaway_reports++;
            log_printf(KERN_ERR "module request for %s: too many running, a loop of requests?\n", name);
        }
        __atomic_fetch_sub(&module_requests_running, 1, __ATOMIC_ACQ_REL);
        return -enomem;
    }
    int r = module_loader_start(wait, name);
    __atomic_fetch_sub(&module_requests_running, 1, __ATOMIC_ACQ_REL);
    return r;
}

int user_helper_queue_init() {
    user_helper_queue = work_queue_create("user_helper", 0, 1);
    return user_helper_queue ? 0 : -enomem;
}
KERN_INIT_CALL(user_helper_queue_init);

}  // namespace kern
