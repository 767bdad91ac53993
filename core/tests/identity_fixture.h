#pragma once
// Host fixture for identities: a fake memory node with the object allocator, fresh identity
// tables, and a running root task with its own id, group and session. Fake tasks join a
// small process tree; user memory is a static area whose upper half lies past the running
// thread's limit, so pointers there fault.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/identity/credentials.h"
#include "core/identity/identity_init.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/process/process_id.h"
#include "core/process/task_list.h"
#include "memory/host/testing/fake_node.h"

namespace kern {

constexpr u32 user_area_size = 512 * 1024;
alignas(4096) inline u8 user_area[user_area_size];
inline u8* const user_good = user_area;
inline u8* const user_bad = user_area + user_area_size / 2;

struct fake_task {
    task_record task{};
    thread_record thread{};
};

class identity_test : public fake_slab_test {
protected:
    std::vector<std::unique_ptr<fake_task>> tasks;
    task_record* self = nullptr;
    thread_record* saved_thread = nullptr;

    void SetUp() override {
        fake_slab_test::SetUp();
        ASSERT_EQ(identity_init(), 0);
        list_init(&all_tasks);
        saved_thread = host_current_thread;
        self = make_task(nullptr, 0, 0);
        run_as(self);
    }
    void TearDown() override {
        host_current_thread = saved_thread;
        this_cpu(running_task) = nullptr;
    }

    // Makes t the running task of this CPU and host thread.
    void run_as(task_record* t) {
        this_cpu(running_task) = t;
        host_current_thread = t->stack;
    }

    // A process: its own id; the parent's group and session (a session of its own without a
    // parent); root credentials moved to uid/gid (all capabilities kept for uid 0 only).
    task_record* make_task(task_record* parent, u32 uid, u32 gid) {
        tasks.push_back(std::make_unique<fake_task>());
        fake_task& f = *tasks.back();
        task_record* t = &f.task;
        t->stack = &f.thread;
        f.thread.owner_task = t;
        f.thread.user_address_limit = u32(uptr(user_bad) - 1);
        t->leader_task = t;
        t->natural_parent = parent;
        t->static_priority = t->priority = t->normal_priority = 120;
        t->fair.weight = 1024;
        list_init(&t->thread_group_link);
        credentials* c = creds_for_kernel_service(nullptr);
        c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = uid;
        c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = gid;
        if (uid) {
            c->cap_permitted = c->cap_effective = {};
            user_record_put(c->user);
            c->user = user_record_get_or_add(&initial_user_namespace, uid);
        }
        __atomic_fetch_add(&c->user->process_count, 1, __ATOMIC_RELAXED);
        t->real_credentials = t->active_credentials = creds_get(c);
        t->namespaces = nsset_get(&initial_namespace_set);
        process_id_record* rec = id_record_create(&initial_id_namespace);
        EXPECT_NE(rec, nullptr);
        rwlock_write_acquire_irq(&task_list_lock);
        task_id_link(t, id_link_task, rec);
        task_id_link(t, id_link_group, parent ? task_id_record(parent, id_link_group) : rec);
        task_id_link(t, id_link_session, parent ? task_id_record(parent, id_link_session) : rec);
        list_add_tail(&t->all_tasks_link, &all_tasks);
        rwlock_write_release_irq(&task_list_lock);
        return t;
    }

    // A second thread of leader's process.
    task_record* make_thread(task_record* leader) {
        tasks.push_back(std::make_unique<fake_task>());
        fake_task& f = *tasks.back();
        task_record* t = &f.task;
        t->stack = &f.thread;
        f.thread.owner_task = t;
        f.thread.user_address_limit = u32(uptr(user_bad) - 1);
        t->leader_task = leader;
        t->natural_parent = leader->natural_parent;
        t->static_priority = 120;
        t->real_credentials = t->active_credentials = creds_get(creds_get(leader->real_credentials));
        t->namespaces = nsset_get(leader->namespaces);
        rwlock_write_acquire_irq(&task_list_lock);
        task_id_link(t, id_link_task, id_record_create(&initial_id_namespace));
        list_add_tail(&t->thread_group_link, &leader->thread_group_link);
        rwlock_write_release_irq(&task_list_lock);
        return t;
    }

    s32 pid_of(const task_record* t) { return task_number_ns(t, id_link_task, &initial_id_namespace); }
    s32 pgid_of(const task_record* t) { return task_number_ns(t, id_link_group, &initial_id_namespace); }
    s32 sid_of(const task_record* t) { return task_number_ns(t, id_link_session, &initial_id_namespace); }

    // The running task's ids and capabilities replaced at once (a committed copy).
    void become(u32 uid, u32 gid, bool capable) {
        credentials* c = creds_prepare();
        c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = uid;
        c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = gid;
        c->cap_permitted = c->cap_effective = capable ? initial_credentials.cap_permitted : capability_set{};
        creds_commit(c);
    }
    const credentials* creds() { return self->real_credentials; }
};

}  // namespace kern
