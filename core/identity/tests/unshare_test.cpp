// unshare on the fixture's root process: refused flags change nothing, shared records become
// private copies, unshared ones stay; set-tid-address; the task-release notifier.
#include <gtest/gtest.h>

#include "core/process/clone_flags.h"
#include "core/tests/process_fixture.h"
#include "core/identity/unshare.h"
#include "sched/waits/notifier.h"

namespace kern {
namespace {

// Runs unshare_call and its relatives on the fixture's root process, faking a second sharer by
// raising the use counts of the fixture's fs and files records to 2. A private copy then shows as
// a changed pointer in self and a count that drops back to 1. SetUp supplies the address space
// whose user_count decides the thread, handlers and memory flags. Tests that obtain copies call
// give_back_copies before ending, and those that leave the counts raised set them back to 1.
class unshare_test : public process_test {
protected:
    void SetUp() override {
        process_test::SetUp();
        self->own_address_space = self->active_address_space = address_space_alloc();
        ASSERT_NE(self->own_address_space, nullptr);
        // One round of copies first, so the object caches hold their slabs before counting.
        fs.users = files.count = 2;
        // Each record starts with two uses and unshare gives one back, so the counts are 1 again
        // when a test body starts.
        ASSERT_EQ(unshare_call(clone_share_files | clone_share_fs_context), 0);
        give_back_copies();
    }
    // Drops the private copies and puts the fixture's records back.
    void give_back_copies() {
        // The exit helpers act on whatever self points to, so they run only when that is a copy
        // and before the pointers are reset.
        if (self->fs != &fs) fs_context_exit(self);
        if (self->files != &files) task_files_exit(self);
        self->fs = &fs;
        self->files = &files;
    }
};

TEST_F(unshare_test, refused_flags_change_nothing) {
    struct row {
        u32 flags;
        s32 space_users;
        int result;
    } rows[] = {
        {0x1, 1, -einval},                  // an exit-signal bit
        {clone_new_user_ns, 1, -einval},
        {clone_new_id_ns, 1, -einval},
        {clone_share_io, 1, -einval},
        {clone_vfork | clone_share_files, 1, -einval},
        {clone_share_handlers, 2, -einval}, // the space has another user
        {clone_share_memory, 2, -einval},
        {clone_thread, 2, -einval},
        {clone_share_handlers | clone_share_memory | clone_thread, 1, 0},   // alone: nothing to do
        {clone_share_sem_undo, 2, 0},
    };
    fs.users = files.count = 2;
    // The counts stay at 2 throughout, so a file or fs copy made by a refused call would show up
    // as a changed pointer. The vfork row is refused for its unsupported bit although
    // clone_share_files alone would succeed.
    for (const row& r : rows) {
        self->own_address_space->user_count = r.space_users;
        EXPECT_EQ(unshare_call(r.flags), r.result) << std::hex << r.flags;
        EXPECT_EQ(self->fs, &fs);
        EXPECT_EQ(self->files, &files);
        EXPECT_EQ(self->handler_table, &handlers);
    }
    self->own_address_space->user_count = 1;
    fs.users = files.count = 1;
}

TEST_F(unshare_test, shared_records_become_private_and_private_ones_stay) {
    counters before = snapshot();
    namespace_set* ns = self->namespaces;
    // Alone in both: nothing is copied.
    EXPECT_EQ(unshare_call(clone_share_files | clone_share_fs_context), 0);
    EXPECT_EQ(self->fs, &fs);
    EXPECT_EQ(self->files, &files);
    // Shared with another task: private copies, one use of each old record given back.
    fs.users = files.count = 2;
    // An unusual umask shows that the new context was copied from the old one and not merely
    // initialised.
    fs.umask = 027;
    EXPECT_EQ(unshare_call(clone_share_files | clone_share_fs_context), 0);
    EXPECT_NE(self->fs, &fs);
    EXPECT_NE(self->files, &files);
    EXPECT_EQ(self->fs->users, 1);
    EXPECT_EQ(self->fs->umask, 027u);
    EXPECT_EQ(self->files->count, 1);
    EXPECT_EQ(fs.users, 1);
    EXPECT_EQ(files.count, 1);
    EXPECT_EQ(self->namespaces, ns);
    give_back_copies();
    // Frees that wait for a grace period must run first, or their objects would still count
    // against the snapshot.
    rcu_callbacks_run();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(unshare_test, a_refused_namespace_gives_back_the_copies_made_before_it) {
    credentials* c = creds_prepare();
    // Without effective capabilities the host namespace request fails with -eperm. unshare_call
    // reaches that step after copying fs and files, so this takes the path that has to drop both
    // copies.
    c->cap_effective = {};
    creds_commit(c);
    fs.users = files.count = 2;
    namespace_set* ns = self->namespaces;
    u32 free_before = free_pages_everywhere();
    EXPECT_EQ(unshare_call(clone_new_host_ns | clone_share_files | clone_share_fs_context), -eperm);
    EXPECT_EQ(free_pages_everywhere(), free_before);
    EXPECT_EQ(self->namespaces, ns);
    EXPECT_EQ(self->fs, &fs);
    EXPECT_EQ(self->files, &files);
    // The old records lose a use only after the pointers are swapped, so a failure before that
    // leaves both counts at 2.
    EXPECT_EQ(fs.users, 2);
    EXPECT_EQ(files.count, 2);
    fs.users = files.count = 1;
}

TEST_F(unshare_test, exec_gets_a_private_files_table_only_when_shared) {
    descriptor_table* displaced = nullptr;
    EXPECT_EQ(private_files_for_exec(&displaced), 0);
    EXPECT_EQ(displaced, nullptr);
    EXPECT_EQ(self->files, &files);
    files.count = 2;
    EXPECT_EQ(private_files_for_exec(&displaced), 0);
    EXPECT_EQ(displaced, &files);
    EXPECT_NE(self->files, &files);
    // The displaced table still carries the task's former use, and the caller has to drop it. The
    // count therefore goes from 2 to 1 here, not inside private_files_for_exec.
    files_table_put(displaced);
    EXPECT_EQ(files.count, 1);
    give_back_copies();
}

TEST_F(unshare_test, set_tid_address_stores_the_address_and_gives_the_id) {
    EXPECT_EQ(tid_address_set_call(0x1234), self->id_number);
    EXPECT_EQ(self->exit_tid_address, 0x1234u);
}

task_record* released;
int note_release(notify_block*, unsigned long event, void* data) {
    // Keeps only the task passed with event 0; other events leave released untouched.
    if (event == 0) released = static_cast<task_record*>(data);
    return notify_done;
}

TEST_F(unshare_test, the_release_notifier_sees_each_released_task) {
    // The block is on the stack, so it must be unregistered before the test returns.
    notify_block block = {note_release, nullptr, 0};
    ASSERT_EQ(task_free_notifier_register(&block), 0);
    released = nullptr;
    task_record* c = task_copy(sig_chld, 0x2000, &frame, 0, 0, nullptr, 0);
    ASSERT_FALSE(is_err(c));
    exit_as(c, 0);
    s32 pid = task_number_ns(c, id_link_task, nullptr);
    EXPECT_EQ(wait4_call(pid, nullptr, wait_no_hang | wait_all_children, nullptr), pid);
    EXPECT_EQ(released, nullptr);   // the last use is the switch away
    // Reaping removes the child from its parent's view, but the record survives until this drops
    // the final use and the notifier fires.
    last_switch(c);
    EXPECT_EQ(released, c);
    EXPECT_EQ(task_free_notifier_unregister(&block), 0);
    EXPECT_EQ(task_free_notifier_unregister(&block), -enoent);
}

}  // namespace
}  // namespace kern
