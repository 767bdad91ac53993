// Limits, process control and usage on a root process and an unprivileged one.
#include <gtest/gtest.h>

#include <cstring>

#include "core/identity/credentials.h"
#include "core/process/process_control.h"
#include "core/process/resource_limits.h"
#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

// Runs the calls on self, which starts with root's rights, and then repeats some of them with
// fewer rights to see them refused. SetUp hangs the fixture's own signal record and handler table
// on the task, so a test can read a limit straight from sig after a call. Arguments that stand for
// user memory are placed at user_good, while user_bad provokes the fault results. Tests that need
// a second process attach records to it with give_records and must detach them before those
// records go out of scope.
class limits_test : public identity_test {
protected:
    process_signal_record sig{};
    signal_handler_table handlers{};

    void SetUp() override {
        identity_test::SetUp();
        give_records(self, &sig, &handlers);
    }
    // The records are members of this fixture, so the task lets go of them before the base class
    // tears it down.
    void TearDown() override {
        self->signal_record = nullptr;
        self->handler_table = nullptr;
        identity_test::TearDown();
    }
    // Fills in the default limits and sets up the locks before the task can reach the records. The
    // task only borrows them, so they must outlive its pointers.
    static void give_records(task_record* t, process_signal_record* s, signal_handler_table* h) {
        resource_limits_default(s->limits);
        spinlock_init(&h->lock, "test.handlers");
        spinlock_init(&t->task_pointer_lock, "test.task_pointer");
        t->signal_record = s;
        t->handler_table = h;
    }
    // Clears the effective and permitted sets but leaves the user and group ids alone. A later
    // -eperm thus comes from the missing capability, although the task is still root by number.
    void drop_capabilities() {
        credentials* c = creds_prepare();
        c->cap_effective = c->cap_permitted = {};
        creds_commit(c);
    }
};

TEST_F(limits_test, bad_changes_are_refused_and_leave_the_limit) {
    // Resource 7 is the one that two of the cases aim at; its values must survive each refusal.
    resource_limit_pair before = sig.limits[7];
    // Valid resources run from 0 to 15. The pair {5, 4} has a current limit above its maximum, and
    // the last case exceeds open_files_max, which is refused even with full capabilities.
    struct bad {
        u32 resource;
        resource_limit_pair pair;
        int err;
    } cases[] = {
        {16, {1, 1}, -einval},
        {0xffffffffu, {1, 1}, -einval},   // a negative resource compares above 15
        {7, {5, 4}, -einval},
        {7, {10, open_files_max + 1}, -eperm},
    };
    for (const bad& c : cases) {
        EXPECT_EQ(rlimit_change(self, c.resource, &c.pair, nullptr), c.err) << c.resource;
        EXPECT_EQ(sig.limits[7].current, before.current);
        EXPECT_EQ(sig.limits[7].maximum, before.maximum);
    }
    // An exited task (no handler table) has no limits to change.
    self->handler_table = nullptr;
    // The pair and the resource are valid here, so -esrch can come only from the cleared handler
    // table.
    resource_limit_pair p{1, 2};
    EXPECT_EQ(rlimit_change(self, 1, &p, nullptr), -esrch);
}

TEST_F(limits_test, cpu_limit_zero_becomes_one_and_raising_needs_the_capability) {
    resource_limit_pair zero{0, 100};
    ASSERT_EQ(rlimit_change(self, resource_limit_cpu, &zero, nullptr), 0);
    EXPECT_EQ(sig.limits[0].current, 1u);

    drop_capabilities();
    // Lowering the maximum from 100 to 60 needs no capability, but it cannot be undone without
    // one: 61 is refused although it is below the earlier 100.
    resource_limit_pair lower{50, 60}, raise{50, 61}, old{};
    ASSERT_EQ(rlimit_change(self, 0, &lower, &old), 0);
    EXPECT_EQ(old.maximum, 100u);
    EXPECT_EQ(rlimit_change(self, 0, &raise, nullptr), -eperm);
    EXPECT_EQ(sig.limits[0].maximum, 60u);

    // The user calls: the old form clamps, faults give -14.
    auto* user = reinterpret_cast<resource_limit_pair*>(user_good);
    // Resource 1 still has its unlimited default. The old call reports that as 0x7fffffff, the
    // largest positive 32-bit value, and the newer call returns it unchanged.
    ASSERT_EQ(getrlimit_old_call(1, user), 0);
    EXPECT_EQ(user->current, 0x7fffffffu);
    ASSERT_EQ(getrlimit_call(1, user), 0);
    EXPECT_EQ(user->current, resource_unlimited);
    EXPECT_EQ(getrlimit_call(1, reinterpret_cast<resource_limit_pair*>(user_bad)), -efault);
    EXPECT_EQ(getrlimit_call(16, user), -einval);
    *user = {20, 30};
    // This works without the capability because the maximum only goes down, from 60 to 30.
    ASSERT_EQ(setrlimit_call(0, user), 0);
    EXPECT_EQ(sig.limits[0].current, 20u);
    EXPECT_EQ(setrlimit_call(0, reinterpret_cast<resource_limit_pair*>(user_bad)), -efault);
}

TEST_F(limits_test, another_process_needs_matching_ids_or_the_capability) {
    task_record* other = make_task(self, 1000, 1000);
    process_signal_record other_sig{};
    signal_handler_table other_handlers{};
    give_records(other, &other_sig, &other_handlers);
    other->use_count = 1;   // the fixture's own use
    auto* user = reinterpret_cast<resource_limit_pair64*>(user_good);
    // Plain truncation would turn 1 << 40 into 0, the tightest limit there is. Values too large
    // for 32 bits have to become unlimited instead.
    user[0] = {~u64(0), u64(1) << 40};   // both unlimited once narrowed
    // Root changes it, and reads the old pair widened.
    ASSERT_EQ(limit_any_process_call(pid_of(other), 1, &user[0], &user[1]), 0);
    EXPECT_EQ(user[1].current, ~u64(0));
    EXPECT_EQ(other_sig.limits[1].maximum, resource_unlimited);
    EXPECT_EQ(limit_any_process_call(30000, 1, nullptr, &user[1]), -esrch);

    // With neither matching ids nor the capability, even reading the limits is refused, since no
    // new pair is passed here.
    become(1001, 1001, false);
    EXPECT_EQ(limit_any_process_call(pid_of(other), 1, nullptr, &user[1]), -eperm);
    become(1000, 1000, false);
    EXPECT_EQ(limit_any_process_call(pid_of(other), 1, nullptr, &user[1]), 0);
    EXPECT_EQ(limit_any_process_call(pid_of(other), 1, nullptr, reinterpret_cast<resource_limit_pair64*>(user_bad)),
              -efault);
    // The records are locals of this test and are gone before TearDown runs, so the task must drop
    // its pointers now.
    other->signal_record = nullptr;
    other->handler_table = nullptr;
}

TEST_F(limits_test, process_control_options_check_their_arguments) {
    // The rows run in order on one task, and later rows read what earlier ones left behind, so
    // they cannot be reordered freely. The get rows for pctl_get_mce_kill, for example, give 2, 0,
    // 1 and 2 as the set rows between them change the state.
    struct call {
        int option;
        u32 a2, a3, a4, a5;
        long result;
    } cases[] = {
        {-1, 0, 0, 0, 0, -einval},   // compared unsigned
        {38, 0, 0, 0, 0, -einval},
        {0, 0, 0, 0, 0, -einval},
        {35, 0, 0, 0, 0, -einval},
        {pctl_set_parent_death_signal, 65, 0, 0, 0, -einval},
        {pctl_set_parent_death_signal, 0xffffffffu, 0, 0, 0, -einval},
        {pctl_set_parent_death_signal, 64, 0, 0, 0, 0},
        {pctl_zero_only, 1, 0, 0, 0, -einval},
        {pctl_zero_only, 0, 0, 0, 0, 0},
        {pctl_no_op, 7, 7, 7, 7, 0},
        {pctl_set_dumpable, 2, 0, 0, 0, -einval},
        {pctl_set_dumpable, 1, 0, 0, 0, -einval},  // this task has no address space to mark
        {pctl_set_mce_kill, 0, 1, 0, 0, -einval},
        {pctl_set_mce_kill, 1, 0, 0, 1, -einval},
        {pctl_set_mce_kill, 2, 0, 0, 0, -einval},
        {pctl_get_mce_kill, 0, 0, 0, 0, 2},
        {pctl_set_mce_kill, 1, 3, 0, 0, -einval},   // leaves the per-process flag set
        {pctl_get_mce_kill, 0, 0, 0, 0, 0},
        {pctl_set_mce_kill, 1, 1, 0, 0, 0},
        {pctl_get_mce_kill, 0, 0, 0, 0, 1},
        {pctl_get_mce_kill, 1, 0, 0, 0, -einval},
        {pctl_set_mce_kill, 1, 2, 0, 0, 0},
        {pctl_get_mce_kill, 0, 0, 0, 0, 2},
        {pctl_get_parent_death_signal, u32(uptr(user_bad)), 0, 0, 0, -efault},
    };
    for (const call& c : cases)
        EXPECT_EQ(process_control_call(c.option, c.a2, c.a3, c.a4, c.a5), c.result) << c.option << " " << c.a2;
    // Signal 64 is the highest one accepted. It is still stored after the last row, whose fault
    // must not disturb it.
    EXPECT_EQ(self->parent_death_signal, 64u);

    auto* word = reinterpret_cast<u32*>(user_good);
    ASSERT_EQ(process_control_call(pctl_get_parent_death_signal, u32(uptr(word)), 0, 0, 0), 0);
    EXPECT_EQ(*word, 64u);

    // Names: at most 15 bytes are taken, and a fault changes nothing.
    char* name = reinterpret_cast<char*>(user_good) + 64;
    // The text has 23 characters, and the first 15 end at the t of task. The buffer lies 64 bytes
    // in, clear of word, and the copy read back 32 bytes later does not overlap it.
    strcpy(name, "a-rather-long-task-name");
    ASSERT_EQ(process_control_call(pctl_set_name, u32(uptr(name)), 0, 0, 0), 0);
    EXPECT_STREQ(self->command_name, "a-rather-long-t");
    EXPECT_EQ(process_control_call(pctl_set_name, u32(uptr(user_bad)), 0, 0, 0), -efault);
    EXPECT_STREQ(self->command_name, "a-rather-long-t");
    ASSERT_EQ(process_control_call(pctl_get_name, u32(uptr(name + 32)), 0, 0, 0), 0);
    EXPECT_STREQ(name + 32, "a-rather-long-t");

    // Timer slack: 0 restores the default.
    self->timer_slack_default = 50000;
    ASSERT_EQ(process_control_call(pctl_set_timer_slack, 7, 0, 0, 0), 0);
    // The slack comes back as the call's own result, not through a pointer as the death signal and
    // the name do.
    EXPECT_EQ(process_control_call(pctl_get_timer_slack, 0, 0, 0, 0), 7);
    ASSERT_EQ(process_control_call(pctl_set_timer_slack, 0, 0, 0, 0), 0);
    EXPECT_EQ(process_control_call(pctl_get_timer_slack, 0, 0, 0, 0), 50000);

    // Any non-zero argument turns the flag on, so 5 reads back as 1.
    ASSERT_EQ(process_control_call(pctl_set_subreaper, 5, 0, 0, 0), 0);
    ASSERT_EQ(process_control_call(pctl_get_subreaper, u32(uptr(word)), 0, 0, 0), 0);
    EXPECT_EQ(*word, 1u);
}

// The accepted values are -1, 0 and 1, so 2 and -2 test both edges. Times are kept in ticks of 10
// ms: 250 gives 2 s and 500,000 us, and 101 gives 1 s and 10,000 us. The process total adds the 4
// faults of reaped threads to the task's 3, while the thread form reports the 3 alone.
TEST_F(limits_test, usage_accepts_three_whos_and_sums_the_process) {
    auto* user = reinterpret_cast<resource_usage_record*>(user_good);
    EXPECT_EQ(getrusage_call(2, user), -einval);
    EXPECT_EQ(getrusage_call(-2, user), -einval);
    self->user_time = 250;   // 2.5 s
    self->minor_faults = 3;
    sig.minor_faults = 4;    // of reaped threads
    sig.children_user_time = 101;
    ASSERT_EQ(getrusage_call(rusage_self, user), 0);
    EXPECT_EQ(user->user_seconds, 2u);
    EXPECT_EQ(user->user_microseconds, 500000u);
    EXPECT_EQ(user->minor_faults, 7u);
    ASSERT_EQ(getrusage_call(rusage_children, user), 0);
    EXPECT_EQ(user->user_seconds, 1u);
    EXPECT_EQ(user->user_microseconds, 10000u);
    ASSERT_EQ(getrusage_call(rusage_thread, user), 0);
    EXPECT_EQ(user->minor_faults, 3u);
    EXPECT_EQ(getrusage_call(rusage_self, reinterpret_cast<resource_usage_record*>(user_bad)), -efault);

    // Times never go backwards, even when a count is lowered.
    process_times_record t;
    times_fill(&t);
    EXPECT_EQ(t.user, 250u);
    EXPECT_EQ(t.children_user, 101u);
    self->user_time = 10;
    // The count is now 10, yet 250 has already been reported, so the earlier total has to be
    // remembered and returned again.
    times_fill(&t);
    EXPECT_EQ(t.user, 250u);
}

}  // namespace
}  // namespace kern
