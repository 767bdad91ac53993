// Kernel-started processes: forks, threads, exits and waits on the real scheduler over every
// CPU, with the counters and free pages checked after the reaping.
#include "base/image_test.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/lib/string.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/identity/namespace_set.h"
#include "core/process/clone_flags.h"
#include "core/process/daemon_detach.h"
#include "core/process/process_groups.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/tests/image/page_counts.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"
#include "sched/waits/completion.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"
#include "sched/classes/nice.h"
#include "sched/classes/policy.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread_copy.h"

namespace kern {
namespace {

constexpr u32 thread_flags = clone_thread | clone_share_handlers | clone_share_memory | clone_share_files |
                             clone_share_fs_context;

// A system thread that waits for its own children needs SIGCHLD back at its default, and
// passes kernel buffers to the wait calls.
void child_signal_default() {
    current_thread()->user_address_limit = ~0u;
    signal_handler_table* h = current_task()->handler_table;
    if (h) h->actions[sig_chld - 1].handler = signal_handler_default;
}

int exit_with(void* code) { return int(uptr(code)) << 8; }

completion_record thread_ran;

int thread_body(void* flag) {
    __atomic_store_n(static_cast<int*>(flag), 1, __ATOMIC_SEQ_CST);
    completion_signal(&thread_ran);
    return 0;
}

struct forker_result {
    int errors;
    completion_record done;
};

#define CHECK(cond)            \
    do {                       \
        if (!(cond)) errors++; \
    } while (0)

int forker(void* p) {
    auto* r = static_cast<forker_result*>(p);
    int errors = 0;
    child_signal_default();
    u32 status = 0;
    CHECK(wait4_call(30000, &status, wait_no_hang, nullptr) == -echild);
    int pids[3];
    for (int i = 0; i < 3; i++) pids[i] = kernel_thread_spawn(exit_with, reinterpret_cast<void*>(uptr(i + 1)), sig_chld);
    for (int pid : pids) CHECK(pid > 0);
    // No-reap reports the first child and keeps it; the next wait collects it.
    u32 info[32] = {};
    int r0;
    do {
        r0 = waitid_call(waitid_type_process, pids[0], reinterpret_cast<signal_info_record*>(info),
                         wait_exited | wait_no_reap, nullptr);
    } while (r0 == -erestart_sys);
    CHECK(r0 == 0 && info[0] == 17 && info[2] == 1 && info[3] == u32(pids[0]) && info[5] == 1);
    CHECK(wait4_call(pids[0], &status, 0, nullptr) == pids[0] && status == (1u << 8));
    for (int i = 1; i < 3; i++) {
        int got = wait4_call(-1, &status, 0, nullptr);
        CHECK(got == pids[1] || got == pids[2]);
        CHECK(status == u32(got == pids[1] ? 2 << 8 : 3 << 8));
    }
    CHECK(wait4_call(-1, &status, wait_no_hang, nullptr) == -echild);
    // A thread joins this process and is reaped by itself when it ends.
    static int ran;
    ran = 0;
    s32 threads = current_task()->signal_record->thread_count;
    completion_init(&thread_ran);
    // The thread inherits the allowed CPUs: it runs beside this one, not behind it.
    task_record* self = current_task();
    u32 allowed = self->allowed_cpus.bits;
    int other = (int(self->stack->cpu_number) + 1) % 4;
    if (cpu_is_online(other)) self->allowed_cpus.bits = 1u << other;
    int tid = kernel_thread_spawn(thread_body, &ran, thread_flags);
    self->allowed_cpus.bits = allowed;
    CHECK(tid > 0);
    if (tid > 0) completion_wait(&thread_ran);
    // Without a tick, yielding is what lets the new thread's start-up debit run out.
    for (int i = 0; i < 2000000 && __atomic_load_n(&current_task()->signal_record->thread_count, __ATOMIC_ACQUIRE) != threads; i++)
        yield_cpu();
    CHECK(current_task()->signal_record->thread_count == threads);
    CHECK(ran == 1);
    CHECK(wait4_call(-1, &status, wait_no_hang | wait_all_children, nullptr) == -echild);
    r->errors = errors;
    completion_signal(&r->done);
    return 0;
}

}  // namespace

KERN_IMAGE_TEST(kernel_thread_forks_processes_and_threads_and_collects_their_codes) {
    static forker_result r;
    r.errors = -1;
    completion_init(&r.done);
    task_record* t = system_thread_spawn(forker, &r, -1, "forker");
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_wake(t);
    completion_wait(&r.done);
    image_expect_eq(r.errors, 0);
}

namespace {

int never_runs(void* flag) {
    __atomic_store_n(static_cast<int*>(flag), 1, __ATOMIC_SEQ_CST);
    return 7;
}

}  // namespace

KERN_IMAGE_TEST(a_never_woken_kernel_thread_halted_returns_minus_four) {
    static int ran;
    ran = 0;
    task_record* t = system_thread_spawn(never_runs, &ran, -1, "never_%d", 1);
    image_expect(!is_err(t));
    if (is_err(t)) return;
    image_expect_eq(system_thread_halt(t), -4);
    image_expect_eq(ran, 0);
}

// The creator made real-time and nice 5: a new thread still starts ordinary, in the fair
// class with nice 0 and its weight, not only with the priority words of one.
KERN_IMAGE_TEST(a_kernel_thread_starts_ordinary_whatever_its_creators_policy) {
    task_record* creator = thread_creator_task;
    const s32 fifo = 10, none = 0;
    task_nice_set(creator, 5);
    image_expect_eq(task_policy_set_kernel(creator, sched_policy_fifo, &fifo), 0);
    static int ran;
    ran = 0;
    task_record* t = system_thread_spawn(never_runs, &ran, -1, "plain");
    image_expect_eq(task_policy_set_kernel(creator, sched_policy_normal, &none), 0);
    task_nice_set(creator, 0);
    image_expect(!is_err(t));
    if (is_err(t)) return;
    image_expect_eq(t->sched_policy, u32(sched_policy_normal));
    image_expect(t->class_ops == &fair_sched_class);
    image_expect_eq(t->realtime_priority, 0u);
    image_expect_eq(t->static_priority, 120);
    image_expect_eq(t->normal_priority, 120);
    image_expect_eq(t->priority, 120);
    image_expect_eq(t->fair.weight, 1024u);
    image_expect_eq(system_thread_halt(t), -4);
}

namespace {

struct churn {
    int errors;
    bool quit;
    completion_record go;
    completion_record done;
};

// Each round: 50 children forked, ended and collected; between rounds the thread sleeps, so
// that it is counted in every snapshot alike.
int churn_main(void* p) {
    auto* c = static_cast<churn*>(p);
    child_signal_default();
    for (;;) {
        completion_wait(&c->go);
        if (c->quit) return 0;
        for (int i = 0; i < 50; i++) {
            int pid = kernel_thread_spawn(exit_with, reinterpret_cast<void*>(uptr(i & 0x7f)), sig_chld);
            if (pid <= 0) {
                c->errors++;
                continue;
            }
            u32 status = 0;
            int got;
            do got = wait4_call(pid, &status, 0, nullptr);
            while (got == -erestart_sys);
            if (got != pid || status != u32((i & 0x7f) << 8)) c->errors++;
        }
        completion_signal(&c->done);
    }
}

void churn_round(churn* c) {
    for (int cpu = 0; cpu < 4; cpu++) completion_signal(&c[cpu].go);
    for (int cpu = 0; cpu < 4; cpu++) completion_wait(&c[cpu].done);
    // Records and spaces go after grace periods, from every CPU's callbacks: two barriers, as a
    // free may queue another.
    rcu_wait_all_callbacks();
    rcu_wait_all_callbacks();
}

// The same once it holds still: a reaped child's record and stack go with its last switch
// away, which its CPU may not have made yet.
u32 settled_pages() {
    u32 n = free_or_cached_pages();
    for (int i = 0; i < 20; i++) {
        sleep_timeout_uninterruptible(2);
        rcu_wait_grace_period();
        u32 m = free_or_cached_pages();
        if (m == n) break;
        n = m;
    }
    return n;
}

// The processes there are, to name the ones a count difference comes from.
struct process_snapshot {
    static constexpr int max = 256;
    const task_record* tasks[max];
    char names[max][task_name_size];
    int n;
};

void processes_take(process_snapshot* s) {
    s->n = 0;
    rwlock_read_acquire_irq(&task_list_lock);
    for (list_node* l = all_tasks.next; l != &all_tasks && s->n < process_snapshot::max; l = l->next) {
        task_record* t = container_of(l, task_record, all_tasks_link);
        s->tasks[s->n] = t;
        memcpy(s->names[s->n], t->command_name, task_name_size);
        s->names[s->n][task_name_size - 1] = 0;
        s->n++;
    }
    rwlock_read_release_irq(&task_list_lock);
}

void processes_log_difference(const process_snapshot& before, const process_snapshot& after) {
    auto in = [](const process_snapshot& s, const task_record* t) {
        for (int i = 0; i < s.n; i++)
            if (s.tasks[i] == t) return true;
        return false;
    };
    for (int i = 0; i < after.n; i++)
        if (!in(before, after.tasks[i])) log_printf(KERN_INFO "forks: new process %s\n", after.names[i]);
    for (int i = 0; i < before.n; i++)
        if (!in(after, before.tasks[i])) log_printf(KERN_INFO "forks: process %s gone\n", before.names[i]);
}

bool processes_same(const process_snapshot& a, const process_snapshot& b) {
    if (a.n != b.n) return false;
    for (int i = 0; i < a.n; i++)
        if (a.tasks[i] != b.tasks[i]) return false;
    return true;
}

}  // namespace

KERN_IMAGE_TEST(two_hundred_forks_over_four_cpus_leave_every_counter_unchanged) {
    static process_snapshot before, after;
    static churn c[4];
    for (int cpu = 0; cpu < 4; cpu++) {
        c[cpu] = {};
        completion_init(&c[cpu].go);
        completion_init(&c[cpu].done);
        task_record* t = system_thread_spawn(churn_main, &c[cpu], -1, "churn/%d", cpu);
        image_expect(!is_err(t));
        if (is_err(t)) return;
        if (cpu_is_online(cpu)) system_thread_pin_cpu(t, cpu);
        task_wake(t);
    }
    churn_round(c);
    // A task of the system's own that comes or goes mid-round (a flusher the forker thread starts
    // for a device an earlier case dirtied) moves every count: such a round is measured again.
    s32 threads = 0, processes = 0;
    u32 forks = 0, pages = 0, pages_after = 0;
    for (int attempt = 0;; attempt++) {
        pages = settled_pages();
        processes_take(&before);
        threads = thread_count, processes = process_count_all_cpus();
        forks = fork_count_total;
        churn_round(c);
        pages_after = settled_pages();
        processes_take(&after);
        bool others_moved = !processes_same(before, after) || fork_count_total - forks != 200u;
        if (!others_moved || attempt == 2) break;
        processes_log_difference(before, after);
    }
    if (thread_count != threads) processes_log_difference(before, after);
    image_expect_eq(pages_after, pages);
    int errors = 0;
    for (auto& x : c) errors += x.errors;
    image_expect_eq(errors, 0);
    image_expect_eq(fork_count_total - forks, 200u);
    // Reaping is done by the parents' waits, so the counts are final once the rounds end.
    image_expect_eq(thread_count, threads);
    image_expect_eq(process_count_all_cpus(), processes);
    for (auto& x : c) {
        x.quit = true;
        completion_signal(&x.go);
    }
}

namespace {

struct orphan_state {
    completion_record parent_gone;
    completion_record adopted;
    completion_record ending;
    task_record* grandchild;
    task_record* new_parent;
    s32 pid;
};
orphan_state orphan;

int grandchild_main(void*) {
    orphan.grandchild = current_task();
    orphan.pid = task_number_ns(current_task(), id_link_task, nullptr);
    completion_wait(&orphan.parent_gone);
    orphan.new_parent = current_task()->natural_parent;
    completion_signal(&orphan.adopted);
    completion_signal(&orphan.ending);
    return 0;
}

int middle_main(void*) {
    int pid = kernel_thread_spawn(grandchild_main, nullptr, sig_chld);
    return pid > 0 ? 0 : 1 << 8;
}

struct poll_state {
    s32 pid;
    bool gone;
    completion_record done;
};

int poll_gone(void* p) {
    auto* ps = static_cast<poll_state*>(p);
    for (int i = 0; i < 2000000 && !ps->gone; i++) {
        rcu_reader_enter();
        ps->gone = !id_record_lookup(ps->pid);
        rcu_reader_exit();
        if (!ps->gone) yield_cpu();
    }
    completion_signal(&ps->done);
    return 0;
}

int orphan_maker(void* done) {
    child_signal_default();
    int pid = kernel_thread_spawn(middle_main, nullptr, sig_chld);
    u32 status = 1;
    int got;
    do got = wait4_call(pid, &status, 0, nullptr);
    while (got == -erestart_sys);
    completion_signal(&orphan.parent_gone);
    completion_signal(static_cast<completion_record*>(done));
    return got == pid && status == 0 ? 0 : 1;
}

}  // namespace

KERN_IMAGE_TEST(orphans_go_to_process_one) {
    static completion_record done;
    completion_init(&done);
    completion_init(&orphan.parent_gone);
    completion_init(&orphan.adopted);
    completion_init(&orphan.ending);
    orphan.grandchild = orphan.new_parent = nullptr;
    task_record* t = system_thread_spawn(orphan_maker, &done, -1, "orphan_maker");
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_wake(t);
    completion_wait(&done);
    completion_wait(&orphan.adopted);
    completion_wait(&orphan.ending);
    image_expect(orphan.new_parent != nullptr);
    if (orphan.new_parent) image_expect_eq(task_number_ns(orphan.new_parent, id_link_task, nullptr), 1);
    // Process 1 collects it: its number goes away. A poller on a CPU other than process 1's
    // watches while this task sleeps, so neither stands in process 1's way.
    static poll_state ps;
    ps.pid = orphan.pid;
    ps.gone = false;
    completion_init(&ps.done);
    image_expect(ps.pid > 1);
    task_record* init = nullptr;
    {
        rwlock_read_guard g(&task_list_lock);
        init = task_by_number(1);
    }
    task_record* poller = system_thread_spawn(poll_gone, &ps, -1, "orphan_poll");
    image_expect(!is_err(poller));
    if (is_err(poller)) return;
    int cpu = init ? (int(init->stack->cpu_number) + 1) % 4 : 1;
    if (cpu_is_online(cpu)) system_thread_pin_cpu(poller, cpu);
    task_wake(poller);
    completion_wait(&ps.done);
    image_expect(ps.gone);
}

namespace {
u32 preempter_ran;
void preempter(void*) { __atomic_store_n(&preempter_ran, 1u, __ATOMIC_RELEASE); }
}  // namespace

// Exit marks the task dead and then, for a moment, lets it be preempted before it calls the
// scheduler. A preemption there is not its last switch: the task stays queued and keeps the use
// it holds for running, or its record (and stack) would go while it is still to run.
KERN_IMAGE_TEST(a_dead_task_preempted_before_its_last_switch_keeps_its_record) {
    irq_enable();
    preempter_ran = 0;
    task_record* t = system_thread_prepare(preempter, nullptr, "preempter", this_cpu_id());
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_record_get(t);
    const s32 prio = 10;
    image_expect_eq(task_policy_set_kernel(t, sched_policy_fifo, &prio), 0);
    task_record* self = current_task();
    task_record_get(self);  // a wrong drop must not free the running record
    s32 uses = __atomic_load_n(&self->use_count, __ATOMIC_ACQUIRE);
    preempt_disable();
    task_wake(t);
    __atomic_store_n(&self->run_state, task_state_dead, __ATOMIC_SEQ_CST);
    preempt_enable();  // the FIFO thread preempts at once
    __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_SEQ_CST);
    image_expect_eq(__atomic_load_n(&preempter_ran, __ATOMIC_ACQUIRE), 1u);
    image_expect_eq(__atomic_load_n(&self->use_count, __ATOMIC_ACQUIRE), uses);
    task_record_put(self);
    task_record_put(t);
}

// Process 1 is the reaper of orphans and no default action ends it: a plain SIGKILL from a
// privileged caller is dropped at send, where it would otherwise halt the system.
KERN_IMAGE_TEST(process_one_is_the_unkillable_reaper) {
    task_record* init = nullptr;
    {
        rwlock_read_guard g(&task_list_lock);
        init = task_by_number(1);
    }
    image_expect(init != nullptr);
    if (!init) return;
    image_expect(initial_id_namespace.reaper == init);
    bool marked = init->signal_record->flags & process_flag_unkillable;
    image_expect(marked);
    if (!marked) return;   // the kill below would end the whole run
    image_expect_eq(kill_call(1, sig_kill), 0);
    image_expect(!(init->signal_record->shared_pending.signals.bits & signal_bit(sig_kill)));
    image_expect(!(init->pending.signals.bits & signal_bit(sig_kill)));
    image_expect(!(init->signal_record->flags & process_flag_group_exit));
}

namespace {

struct detach_state {
    completion_record checked;
    s32 pid;
    bool own_session_first, parent_is_creator, kernel_thread, boot_contexts, all_blocked, boot_ids, boot_creds,
        named;
};
detach_state detach;

int detached_main(void*) {
    task_record* self = current_task();
    detach.pid = task_number_ns(self, id_link_task, nullptr);
    detach.own_session_first = setsid_call() == detach.pid;
    daemon_detach("detached%d", 7);
    detach.parent_is_creator = self->natural_parent == thread_creator_task && self->parent == thread_creator_task &&
                               self->exit_notify_signal == sig_chld;
    detach.kernel_thread = self->task_flags & task_flag_kernel_thread;
    detach.boot_contexts = self->fs == &initial_fs_context && self->files == &initial_descriptor_table &&
                           self->namespaces == &initial_namespace_set && !self->own_address_space;
    detach.all_blocked = self->blocked.bits == ~u64(0);
    detach.boot_ids = task_number_ns(self, id_link_session, nullptr) == 0 &&
                      task_number_ns(self, id_link_group, nullptr) == 0;
    detach.boot_creds = self->real_credentials == &initial_credentials;
    detach.named = strcmp(self->command_name, "detached7") == 0;
    completion_signal(&detach.checked);
    return 0;
}

int detach_starter(void* done) {
    child_signal_default();
    int pid = kernel_thread_spawn(detached_main, nullptr, sig_chld);
    if (pid > 0) completion_wait(&detach.checked);
    // No longer ours to wait for: the creator collects it.
    u32 status;
    detach.pid = pid > 0 && wait4_call(pid, &status, wait_no_hang, nullptr) == -echild ? pid : -1;
    completion_signal(static_cast<completion_record*>(done));
    return 0;
}

}  // namespace

// A kernel thread started by another task lets go of everything it got from it and becomes the
// creator's child, which collects it when it ends.
KERN_IMAGE_TEST(a_detached_kernel_thread_takes_the_boot_tasks_contexts) {
    static completion_record done;
    completion_init(&done);
    detach = {};
    completion_init(&detach.checked);
    task_record* t = system_thread_spawn(detach_starter, &done, -1, "detach_starter");
    image_expect(!is_err(t));
    if (is_err(t)) return;
    task_wake(t);
    completion_wait(&done);
    image_expect(detach.pid > 1);
    image_expect(detach.own_session_first);
    image_expect(detach.parent_is_creator);
    image_expect(detach.kernel_thread);
    image_expect(detach.boot_contexts);
    image_expect(detach.all_blocked);
    image_expect(detach.boot_ids);
    image_expect(detach.boot_creds);
    image_expect(detach.named);
    if (detach.pid <= 1) return;
    static poll_state ps;
    ps.pid = detach.pid;
    ps.gone = false;
    completion_init(&ps.done);
    task_record* poller = system_thread_spawn(poll_gone, &ps, -1, "detach_poll");
    image_expect(!is_err(poller));
    if (is_err(poller)) return;
    task_wake(poller);
    completion_wait(&ps.done);
    image_expect(ps.gone);
}

}  // namespace kern
