#pragma once
// Host fixture for process life: the identity fixture's root task made a process (handler
// table, process record, file-system context, open files, an address space) on CPU 0's run
// queue, and a snapshot of every counter that creating and reaping a task moves.
#include <cstdlib>
#include <cstring>

#include "core/process/clone_flags.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/wait_child.h"
#include "core/tests/identity_fixture.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/pages/page_record.h"
#include "memory/pages/zone_setup.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"
#include "x86/entry/register_frame.h"

namespace kern {

// A plain fork (exit signal 17 only) and a thread of the caller's process.
constexpr u32 fork_flags = 0x11;
constexpr u32 thread_flags = fork_flags | clone_share_memory | clone_share_files | clone_share_fs_context |
                             clone_share_handlers | clone_thread;

struct counters {
    s32 user_processes, threads, processes, creds_uses, handler_refs, fs_users, files_uses, ns_refs;
    long kernel_stacks;
    u32 free_pages;
    bool operator==(const counters&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const counters& c) {
    return o << "user " << c.user_processes << " threads " << c.threads << " processes " << c.processes << " creds "
             << c.creds_uses << " handlers " << c.handler_refs << " fs " << c.fs_users << " files " << c.files_uses
             << " ns " << c.ns_refs << " stacks " << c.kernel_stacks << " free " << c.free_pages;
}

class process_test : public identity_test {
protected:
    process_signal_record sig{};
    signal_handler_table handlers{};
    fs_context fs{};
    descriptor_table files{};
    task_record idle{};
    thread_record* idle_stack = nullptr;
    register_frame frame{};

    void SetUp() override {
        identity_test::SetUp();
        ASSERT_EQ(process_caches_init(), 0);
        std::memset(cpu_run_queue(0), 0, sizeof(run_queue));
        idle_stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
        std::memset(idle_stack, 0, kernel_stack_size);
        idle.stack = idle_stack;
        idle_stack->owner_task = &idle;
        idle.class_ops = &idle_sched_class;
        idle.priority = idle.static_priority = idle.normal_priority = 140;
        spinlock_init(&idle.inherit_lock, "idle");
        run_queue_init(0, &idle);

        self->class_ops = &fair_sched_class;
        self->use_count = 2;
        self->allowed_cpus.bits = 1;
        list_init(&self->fair.task_link);
        list_init(&self->rt.list_link);
        list_init(&self->children);
        spinlock_init(&self->inherit_lock, "self.inherit");
        spinlock_init(&self->task_pointer_lock, "self.pointer");
        self->exit_notify_signal = sig_chld;
        self->id_number = task_number_ns(self, id_link_task, &initial_id_namespace);
        self->thread_group_id = self->id_number;
        process_make(self, &sig, &handlers);
        fs.users = 1;
        spinlock_init(&fs.lock, "fs");
        fd_table_init(&files);
        self->fs = &fs;
        self->files = &files;
        cpu_run_queue(0)->active_task = self;
        self->running_on_cpu = 1;
        frame.cs = 0x73;
        frame.sp = 0x1000;
        task_copy_fail_step = 0;
    }
    void TearDown() override {
        task_copy_fail_step = 0;
        rcu_callbacks_run();
        self->signal_record = nullptr;
        self->handler_table = nullptr;
        if (self->own_address_space) address_space_put(self->own_address_space);
        self->own_address_space = self->active_address_space = nullptr;
        std::free(idle_stack);
        identity_test::TearDown();
    }

    static void process_make(task_record* t, process_signal_record* s, signal_handler_table* h) {
        s->use_count = s->live_threads = s->thread_count = 1;
        wait_head_init(&s->child_wait);
        list_init(&s->shared_pending.queued);
        list_init(&s->posix_timers);
        for (auto& l : s->cpu_timer_lists) list_init(&l);
        for (auto& l : t->cpu_timer_lists) list_init(&l);
        rw_sem_init(&s->thread_group_change);
        resource_limits_default(s->limits);
        h->ref_count = 1;
        spinlock_init(&h->lock, "handlers");
        wait_head_init(&h->signal_file_waiters);
        list_init(&t->pending.queued);
        t->signal_record = s;
        t->handler_table = h;
    }

    counters snapshot() {
        return {self->real_credentials->user->process_count,
                thread_count,
                process_count_all_cpus(),
                self->real_credentials->use_count,
                handlers.ref_count,
                fs.users,
                files.count,
                self->namespaces->ref_count,
                global_stat_read(stat_kernel_stacks),
                free_pages_everywhere()};
    }

    // A child of `parent` (running as it for the fork).
    task_record* fork_from(task_record* parent, u32 flags = fork_flags) {
        run_as(parent);
        task_record* c = task_copy(flags, 0, &frame, 0, 0, nullptr, 0);
        run_as(self);
        EXPECT_FALSE(is_err(c));
        return c;
    }
    s32 pid(task_record* t) { return task_number_ns(t, id_link_task, nullptr); }

    // Runs the child's exit as if it were the running task, then gives the CPU back.
    void exit_as(task_record* child, u32 status) {
        run_as(child);
        task_exit_release(status);
        run_as(self);
    }
    // What the last switch away from a dead task does, then the grace period.
    void last_switch(task_record* child) {
        // The borrowed space parked for the switch tail, and the task's running use.
        if (child->active_address_space) address_space_drop(child->active_address_space);
        child->active_address_space = nullptr;
        task_record_put(child);
        rcu_callbacks_run();
    }
};

}  // namespace kern
