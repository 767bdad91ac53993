// Credentials: use counts through prepare, commit, override, revert and the fork copies; the
// dump-mode rule of a commit; the traps that keep a record from being freed while in use.
#include "base/security_hooks.h"
#include "core/process/clone_flags.h"
#include "core/identity/group_list.h"
#include "core/tests/identity_fixture.h"
#include "memory/space/address_space.h"
#include "vfs/exec/dumpable.h"

namespace kern {
namespace {

using creds_test = identity_test;

TEST_F(creds_test, counts_through_prepare_commit_override_and_revert) {
    credentials* old = self->real_credentials;
    per_user_record* root = old->user;
    s32 user_refs = root->ref_count, group_refs = old->groups->use_count;
    EXPECT_EQ(old->use_count, 2);

    credentials* c = creds_prepare();
    EXPECT_EQ(c->use_count, 1);
    EXPECT_EQ(root->ref_count, user_refs + 1);
    EXPECT_EQ(old->groups->use_count, group_refs + 1);
    c->effective_gid = 5;
    EXPECT_EQ(creds_commit(c), 0);
    EXPECT_EQ(self->real_credentials, c);
    EXPECT_EQ(self->active_credentials, c);
    EXPECT_EQ(c->use_count, 2);
    EXPECT_EQ(root->ref_count, user_refs);  // the old record was freed: its user reference went

    credentials* over = creds_prepare();
    over->effective_uid = 77;
    const credentials* saved = creds_override(over);
    EXPECT_EQ(saved, c);
    EXPECT_EQ(current_creds()->effective_uid, 77u);
    EXPECT_EQ(self->real_credentials, c);  // how others see us is unchanged
    creds_put(over);
    EXPECT_EQ(over->use_count, 1);
    creds_revert(saved);
    EXPECT_EQ(self->active_credentials, c);
    EXPECT_EQ(root->ref_count, user_refs);  // the override's last use freed it

    credentials* dropped = creds_prepare();
    creds_abort(dropped);
    EXPECT_EQ(root->ref_count, user_refs);
}

TEST_F(creds_test, fork_shares_for_threads_and_copies_from_the_real_identity) {
    credentials* real = self->real_credentials;
    per_user_record* root = real->user;
    credentials* over = creds_prepare();
    over->real_uid = over->effective_uid = 77;
    const credentials* saved = creds_override(over);

    struct {
        u32 flags;
        bool shared;
    } cases[] = {{clone_thread | clone_share_handlers | clone_share_memory, true}, {0, false}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.flags);
        task_record child{};
        s32 uses = real->use_count, procs = root->process_count;
        thread_group_credentials* parent_tg = real->thread_group;
        ASSERT_EQ(creds_copy_for_fork(&child, k.flags), 0);
        // Under an override the child still gets the parent's real identity.
        EXPECT_EQ(child.real_credentials->effective_uid, 0u);
        EXPECT_EQ(child.real_credentials, child.active_credentials);
        EXPECT_EQ(root->process_count, procs + 1);
        if (k.shared) {
            EXPECT_EQ(child.real_credentials, real);
            EXPECT_EQ(real->use_count, uses + 2);
        } else {
            EXPECT_NE(child.real_credentials, real);
            EXPECT_EQ(child.real_credentials->use_count, 2);
            EXPECT_NE(child.real_credentials->thread_group, parent_tg);
            EXPECT_EQ(child.real_credentials->thread_group->use_count, 1);
        }
        creds_exit(&child);
        EXPECT_EQ(real->use_count, uses);
        __atomic_fetch_sub(&root->process_count, 1, __ATOMIC_RELAXED);  // what reaping does
    }
    task_record child{};
    EXPECT_EQ(creds_copy_for_fork(&child, clone_new_user_ns), -einval);
    creds_revert(saved);
    creds_put(over);
}

TEST_F(creds_test, commit_sets_the_dump_mode_when_acting_ids_change_or_capabilities_are_gained) {
    struct {
        const char* what;
        void (*change)(credentials* c);
        bool dump_mode;
    } cases[] = {
        {"effective uid", [](credentials* c) { c->effective_uid = 9; }, true},
        {"effective gid", [](credentials* c) { c->effective_gid = 9; }, true},
        {"fs uid", [](credentials* c) { c->fs_uid = 9; }, true},
        {"fs gid", [](credentials* c) { c->fs_gid = 9; }, true},
        {"permitted gained", [](credentials* c) { c->cap_permitted.word[1] |= 0x1; }, true},
        {"real uid", [](credentials* c) { c->real_uid = 9; }, false},
        {"saved ids", [](credentials* c) { c->saved_uid = c->saved_gid = 9; }, false},
        {"permitted dropped", [](credentials* c) { c->cap_permitted.word[0] &= ~0x80u; }, false},
        {"effective dropped", [](credentials* c) { c->cap_effective.word[0] = 0; }, false},
    };
    static address_space_record space_record;
    auto* space = &space_record;
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Start from a record that lacks capability 32 so that adding it is a gain.
        credentials* base = creds_prepare();
        base->cap_permitted.word[1] &= ~0x1u;
        creds_commit(base);
        self->own_address_space = space;
        self->parent_death_signal = 9;
        setuid_dump_mode = 2;
        mm_dumpable_set(space, 1);
        credentials* c = creds_prepare();
        k.change(c);
        creds_commit(c);
        EXPECT_EQ(mm_dumpable_get(space), k.dump_mode ? 2u : 1u);
        EXPECT_EQ(self->parent_death_signal, k.dump_mode ? 0u : 9u);
        become(0, 0, true);
    }
    self->own_address_space = nullptr;
}

TEST_F(creds_test, a_commit_moves_the_process_count_to_the_new_user) {
    per_user_record* root = creds()->user;
    per_user_record* other = user_record_get_or_add(&initial_user_namespace, 500);
    s32 root_procs = root->process_count;
    credentials* c = creds_prepare();
    user_record_put(c->user);
    c->user = other;
    creds_commit(c);
    EXPECT_EQ(other->process_count, 1);
    EXPECT_EQ(root->process_count, root_procs - 1);
}

TEST_F(creds_test, other_tasks_read_the_real_record_with_a_use_taken) {
    task_record* other = make_task(self, 300, 300);
    credentials* c = creds_of_task(other);
    EXPECT_EQ(c, other->real_credentials);
    EXPECT_EQ(c->use_count, 3);
    creds_put(c);
}

TEST_F(creds_test, kernel_service_and_exec_copies_start_fresh_thread_group_parts) {
    credentials* k = creds_for_kernel_service(nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->use_count, 1);
    EXPECT_EQ(k->default_keyring, 1);
    EXPECT_NE(k->thread_group, initial_credentials.thread_group);
    EXPECT_TRUE(capability_set_has(k->cap_effective, 36));
    creds_put(k);
    credentials* e = creds_prepare_for_exec();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->thread_group, creds()->thread_group);
    EXPECT_EQ(e->thread_group->use_count, 1);
    creds_abort(e);
    credentials* b = creds_alloc_blank();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->real_uid, 0u);
    EXPECT_TRUE(capability_subset(b->cap_effective, {}));
    creds_abort(b);
    EXPECT_EQ(creds_set_security_context(creds_prepare(), "x"), -eopnotsupp);
}

using creds_death_test = identity_test;

TEST_F(creds_death_test, freeing_a_record_in_use_halts) {
    credentials* c = creds_prepare();
    EXPECT_DEATH(creds_free_after_grace(&c->rcu), "freed with use count 1");
    creds_abort(c);
}

TEST_F(creds_death_test, releasing_the_running_tasks_own_record_or_committing_under_an_override_traps) {
    EXPECT_DEATH(
        {
            credentials* c = self->real_credentials;
            c->use_count = 0;
            creds_release(c);
        },
        "own record");
    credentials* over = creds_prepare();
    const credentials* saved = creds_override(over);
    EXPECT_DEATH(creds_commit(creds_prepare()), "override");
    creds_revert(saved);
    creds_put(over);
}

}  // namespace
}  // namespace kern
