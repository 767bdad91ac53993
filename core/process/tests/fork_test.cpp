// Creating a process and unwinding a creation that fails at each step in turn.
#include <gtest/gtest.h>

#include "base/lib/bitmap.h"
#include "core/identity/capability.h"
#include "core/process/clone_flags.h"
#include "core/process/task_address_space.h"
#include "core/process/task_trace.h"
#include "core/tests/process_fixture.h"
#include "sched/rcu/rcu.h"
#include "vfs/exec/exec.h"
#include "vfs/files/open_file.h"
#include "x86/task/tls.h"

namespace kern {
namespace {

constexpr u32 share_all = fork_flags | clone_share_memory | clone_share_files | clone_share_fs_context |
                          clone_share_handlers;

class fork_test : public process_test {
protected:
    void SetUp() override {
        process_test::SetUp();
        self->own_address_space = self->active_address_space = address_space_alloc();
        ASSERT_NE(self->own_address_space, nullptr);
        // Two forks and reaps first, so the object caches hold their slabs before counting.
        task_record* a = fork(share_all);
        task_record* b = fork();
        ASSERT_FALSE(is_err(a));
        ASSERT_FALSE(is_err(b));
        reap(a);
        reap(b);
    }
    // The running process moves to another user, its process counted there.
    void become_user(u32 uid, bool capable) {
        credentials* c = creds_prepare();
        c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = uid;
        c->cap_permitted = c->cap_effective = capable ? initial_credentials.cap_permitted : capability_set{};
        __atomic_fetch_sub(&c->user->process_count, 1, __ATOMIC_RELAXED);
        user_record_put(c->user);
        c->user = user_record_get_or_add(&initial_user_namespace, uid);
        __atomic_fetch_add(&c->user->process_count, 1, __ATOMIC_RELAXED);
        creds_commit(c);
    }
    task_record* fork(u32 flags = fork_flags) { return task_copy(flags, 0x2000, &frame, 0, 0, nullptr, 0); }
    void reap(task_record* c) {
        exit_as(c, 0);
        u32* status = reinterpret_cast<u32*>(user_good);
        ASSERT_EQ(wait4_call(task_number_ns(c, id_link_task, nullptr), status, wait_no_hang | wait_all_children,
                             nullptr),
                  c->id_number);
        last_switch(c);
    }
};

TEST_F(fork_test, a_failure_at_any_step_puts_every_counter_back) {
    struct flag_set {
        u32 flags;
        std::vector<int> steps;
    } sets[] = {
        {fork_flags, {1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15, 17, 18, 22}},
        {share_all, {1, 2, 3, 4, 5, 9, 13, 15, 17, 18, 22}},
    };
    for (const flag_set& set : sets) {
        for (int step : set.steps) {
            counters before = snapshot();
            task_copy_fail_step = step;
            task_record* c = fork(set.flags);
            task_copy_fail_step = 0;
            ASSERT_TRUE(is_err(c)) << "step " << step;
            EXPECT_EQ(ptr_err(c), step == 5 ? -eagain : step == 22 ? -erestart_no_intr : -enomem) << step;
            rcu_callbacks_run();
            EXPECT_EQ(snapshot(), before) << "flags " << set.flags << " step " << step;
            EXPECT_TRUE(list_empty(&self->children));
            thread_flag_clear(self->stack, tif_signal_pending);
        }
    }
}

// What the task probes saw: the task's id, and the flags or the old and new names.
struct task_sighting {
    s32 id;
    u32 flags;
    std::string old_name, new_name;
    bool operator==(const task_sighting&) const = default;
};
void task_new_probe(void* data, task_record* t, u32 flags) {
    static_cast<std::vector<task_sighting>*>(data)->push_back({t->id_number, flags, t->command_name, ""});
}
void task_rename_probe(void* data, task_record* t, const char* name) {
    static_cast<std::vector<task_sighting>*>(data)->push_back({t->id_number, 0, t->command_name, name});
}

TEST_F(fork_test, a_built_task_and_a_new_name_fire_their_events_and_a_failed_fork_none) {
    std::vector<task_sighting> seen;
    ASSERT_EQ(tracepoint_probe_add("task_new", reinterpret_cast<void*>(&task_new_probe), &seen), 0);
    ASSERT_EQ(tracepoint_probe_add("task_rename", reinterpret_cast<void*>(&task_rename_probe), &seen), 0);
    strcpy(self->command_name, "parent");
    task_copy_fail_step = 22;   // the last step that can fail
    EXPECT_TRUE(is_err(fork()));
    task_copy_fail_step = 0;
    thread_flag_clear(self->stack, tif_signal_pending);
    task_record* c = fork(share_all);
    ASSERT_FALSE(is_err(c));
    task_name_set(c, "a-very-long-command-name");
    tracepoint_probe_remove("task_new", reinterpret_cast<void*>(&task_new_probe), &seen);
    tracepoint_probe_remove("task_rename", reinterpret_cast<void*>(&task_rename_probe), &seen);
    rcu_callbacks_run();
    const std::vector<task_sighting> want = {{c->id_number, share_all, "parent", ""},
                                             {c->id_number, 0, "parent", "a-very-long-command-name"}};
    EXPECT_EQ(seen, want);
    EXPECT_STREQ(c->command_name, "a-very-long-com");
    reap(c);
}

TEST_F(fork_test, a_child_shares_or_copies_and_is_linked_as_a_process) {
    counters before = snapshot();
    task_record* shared = fork(share_all);
    task_record* copied = fork();
    ASSERT_FALSE(is_err(shared));
    ASSERT_FALSE(is_err(copied));
    EXPECT_EQ(shared->own_address_space, self->own_address_space);
    EXPECT_NE(copied->own_address_space, self->own_address_space);
    EXPECT_EQ(shared->handler_table, &handlers);
    EXPECT_NE(copied->handler_table, &handlers);
    EXPECT_EQ(shared->fs, &fs);
    EXPECT_NE(copied->fs, &fs);
    EXPECT_EQ(copied->fs->umask, fs.umask);
    EXPECT_NE(copied->files, &files);
    EXPECT_EQ(handlers.ref_count, before.handler_refs + 1);
    EXPECT_EQ(thread_count, before.threads + 2);
    EXPECT_EQ(process_count_all_cpus(), before.processes + 2);
    EXPECT_EQ(self->real_credentials->user->process_count, before.user_processes + 2);
    EXPECT_EQ(copied->natural_parent, self);
    EXPECT_EQ(copied->exit_notify_signal, 17);
    EXPECT_EQ(copied->leader_task, copied);
    EXPECT_NE(copied->id_number, 0);
    EXPECT_EQ(copied->thread_group_id, copied->id_number);
    // The child's frame returns 0 on the new user stack.
    auto* f = reinterpret_cast<register_frame*>(uptr(copied->stack) + stack_frame_offset);
    EXPECT_EQ(f->ax, 0u);
    EXPECT_EQ(f->sp, 0x2000u);
    EXPECT_EQ(copied->arch.saved_stack_pointer, u32(uptr(f)));
    EXPECT_EQ(*reinterpret_cast<u32*>(copied->stack + 1), stack_end_marker);
    reap(shared);
    reap(copied);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(fork_test, a_thread_joins_the_process_and_is_no_child) {
    task_record* t = fork(share_all | clone_thread);
    ASSERT_FALSE(is_err(t));
    EXPECT_EQ(t->exit_notify_signal, -1);
    EXPECT_EQ(t->signal_record, &sig);
    EXPECT_EQ(t->thread_group_id, self->thread_group_id);
    EXPECT_EQ(sig.thread_count, 2);
    EXPECT_EQ(sig.live_threads, 2);
    EXPECT_TRUE(list_empty(&self->children));
    EXPECT_EQ(thread_group_next(self), t);
    // A thread is reaped as it exits; its times go to the process.
    t->user_time = 7;
    exit_as(t, 0);
    EXPECT_EQ(t->exit_phase, exit_phase_dead);
    EXPECT_EQ(sig.thread_count, 1);
    EXPECT_EQ(sig.user_time, 7u);
    EXPECT_EQ(thread_group_next(self), self);
    last_switch(t);
}

TEST_F(fork_test, bad_flag_combinations_fail_before_anything_is_allocated) {
    counters before = snapshot();
    struct bad {
        u32 flags;
        int err;
    } cases[] = {
        {clone_thread | clone_share_memory, -einval},
        {clone_share_handlers, -einval},
        {clone_new_mount_ns | clone_share_fs_context, -einval},
        {clone_new_user_ns | clone_thread | clone_share_handlers | clone_share_memory, -einval},
    };
    for (const bad& c : cases) EXPECT_EQ(fork_task(c.flags, 0, &frame, 0, 0, 0), c.err) << c.flags;
    become(1000, 1000, false);
    EXPECT_EQ(fork_task(clone_new_user_ns | 17, 0, &frame, 0, 0, 0), -eperm);
    EXPECT_EQ(snapshot().free_pages, before.free_pages);
    EXPECT_EQ(thread_count, before.threads);
}

// The child that gets number 1 (as process 1 does at boot) is the reaper of orphans, and no
// default action ends it: it cannot be killed by accident, nor give away a child with
// clone_sibling to the boot task, which never waits.
TEST_F(fork_test, the_child_numbered_one_is_the_unkillable_reaper) {
    id_namespace* ns = &initial_id_namespace;
    task_record* reaper = ns->reaper;
    // Number 1 free again, as it is at boot (the fixture's running task holds it).
    bit_clear(1, ns->bitmap.page);
    ns->bitmap.free_count++;
    ns->last = 0;
    task_record* first = fork();
    ASSERT_FALSE(is_err(first));
    EXPECT_EQ(pid(first), 1);
    EXPECT_EQ(ns->reaper, first);
    EXPECT_TRUE(first->signal_record->flags & process_flag_unkillable);
    task_record* other = fork();
    ASSERT_FALSE(is_err(other));
    EXPECT_FALSE(other->signal_record->flags & process_flag_unkillable);
    EXPECT_EQ(ns->reaper, first);

    run_as(first);
    task_record* sibling = task_copy(fork_flags | clone_sibling, 0x2000, &frame, 0, 0, nullptr, 0);
    run_as(self);
    EXPECT_EQ(ptr_err(sibling), -einval);

    ns->reaper = reaper;
    reap(other);
    reap(first);
    // Number 1 back to the running task.
    bit_set(1, ns->bitmap.page);
    ns->bitmap.free_count--;
}

TEST_F(fork_test, a_copied_space_keeps_the_program_file_with_its_own_reference) {
    // Never dropped to 0 here, so the records need nothing behind them.
    open_file program{}, next{};
    program.use_count = next.use_count = 1;
    address_space_record* space = self->own_address_space;
    exe_file_set(space, &program);
    EXPECT_EQ(program.use_count, 2);
    task_record* c = fork();
    ASSERT_FALSE(is_err(c));
    EXPECT_EQ(c->own_address_space->exe_file, &program);
    EXPECT_EQ(program.use_count, 3);
    open_file* got = address_space_exe_file_get(c->own_address_space);
    EXPECT_EQ(got, &program);
    EXPECT_EQ(program.use_count, 4);
    file_put(got);
    reap(c);   // the child's space goes, and its reference with it
    EXPECT_EQ(program.use_count, 2);
    space->exe_map_count = 2;
    exe_file_set(space, &next);
    EXPECT_EQ(program.use_count, 1);
    EXPECT_EQ(next.use_count, 2);
    EXPECT_EQ(space->exe_map_count, 0u);
    exe_file_set(space, nullptr);
    EXPECT_EQ(next.use_count, 1);
    EXPECT_EQ(address_space_exe_file_get(space), nullptr);
}

TEST_F(fork_test, a_pending_signal_gives_a_restart_and_no_child) {
    counters before = snapshot();
    self->pending.signals.bits = 1u << 9;   // SIGUSR1
    task_record* c = fork();
    ASSERT_TRUE(is_err(c));
    EXPECT_EQ(ptr_err(c), -erestart_no_intr);
    EXPECT_TRUE(thread_flag_test(self->stack, tif_signal_pending));
    rcu_callbacks_run();
    EXPECT_EQ(snapshot(), before);
    // Blocked, it does not stop the fork.
    self->blocked.bits = 1u << 9;
    c = fork();
    ASSERT_FALSE(is_err(c));
    EXPECT_EQ(c->pending.signals.bits, 0u);
    reap(c);
}

TEST_F(fork_test, the_process_and_thread_limits) {
    become_user(1000, false);
    counters before = snapshot();
    sig.limits[resource_limit_processes].current = u32(before.user_processes);
    task_record* c = fork();
    ASSERT_TRUE(is_err(c));
    EXPECT_EQ(ptr_err(c), -eagain);
    sig.limits[resource_limit_processes].current = resource_unlimited;
    s32 saved = thread_count_max;
    thread_count_max = thread_count;
    c = fork();
    thread_count_max = saved;
    ASSERT_TRUE(is_err(c));
    EXPECT_EQ(ptr_err(c), -eagain);
    rcu_callbacks_run();
    EXPECT_EQ(snapshot(), before);
    // The administrator may go past the process limit.
    become_user(1000, true);
    sig.limits[resource_limit_processes].current = 1;
    c = fork();
    ASSERT_FALSE(is_err(c));
    reap(c);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(fork_test, the_io_bitmap_is_copied_and_freed_on_every_unwinding) {
    // The parent's bitmap comes from the kernel's allocator, so that a wrong free of it would
    // hand the same block out again.
    auto* bitmap = static_cast<u8*>(sized_alloc(io_bitmap_bytes_max, alloc_kernel));
    ASSERT_NE(bitmap, nullptr);
    memset(bitmap, 0xff, io_bitmap_bytes_max);
    bitmap[0x3f8 / 8] = 0;
    self->arch.io_bitmap = bitmap;
    self->arch.io_bitmap_bytes = 128;
    thread_flag_set(self->stack, tif_io_bitmap);
    // Warm the bitmap's allocation once, then count.
    task_record* c = fork();
    ASSERT_FALSE(is_err(c));
    ASSERT_NE(c->arch.io_bitmap, nullptr);
    EXPECT_NE(c->arch.io_bitmap, bitmap);
    EXPECT_EQ(memcmp(c->arch.io_bitmap, bitmap, io_bitmap_bytes_max), 0);
    EXPECT_TRUE(thread_flag_test(c->stack, tif_io_bitmap));
    EXPECT_EQ(c->arch.io_bitmap_bytes, 128u);
    reap(c);
    counters before = snapshot();
    // Every step can fail, those before the child gets its own copy too: the child's record is
    // a copy of the parent's, bitmap pointer included.
    for (int step : {1, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15, 17, 18, 22}) {
        task_copy_fail_step = step;
        EXPECT_TRUE(is_err(fork())) << step;
        task_copy_fail_step = 0;
        thread_flag_clear(self->stack, tif_signal_pending);
        rcu_callbacks_run();
        EXPECT_EQ(snapshot(), before) << step;
        EXPECT_EQ(self->arch.io_bitmap, bitmap);
        void* probe = sized_alloc(io_bitmap_bytes_max, alloc_kernel);
        EXPECT_NE(probe, bitmap) << "the parent's bitmap was freed at step " << step;
        object_free(probe);
        if (probe == bitmap) break;
    }
    // A TLS request that cannot be met (its record names entry 5) takes the copy back with it.
    auto* tls = reinterpret_cast<user_desc_record*>(user_good);
    *tls = {5, 0x1000, 0xff, ud_seg_32bit};
    frame.si = u32(uptr(tls));
    c = fork(fork_flags | clone_set_tls);
    ASSERT_TRUE(is_err(c));
    EXPECT_EQ(ptr_err(c), -einval);
    EXPECT_EQ(snapshot(), before);
    frame.si = 0;
    self->arch.io_bitmap = nullptr;
    thread_flag_clear(self->stack, tif_io_bitmap);
    object_free(bitmap);
}

}  // namespace
}  // namespace kern
