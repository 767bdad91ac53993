// I/O priorities: which values a caller may set, the better of two, and the calls over a
// process, a process group and a user's processes.
#include <gtest/gtest.h>

#include "core/process/process_id.h"
#include "core/tests/identity_fixture.h"
#include "vfs/block/io_context.h"
#include "vfs/block/io_priority.h"

namespace kern {
namespace {

class io_priority_test : public identity_test {
protected:
    void TearDown() override {
        io_context_refusals = 0;
        identity_test::TearDown();
    }
    static s32 pid_of(task_record* t) { return task_number_ns(t, id_link_task, &initial_id_namespace); }
    static u32 rt(u32 l) { return io_priority_value(1, l); }
    static u32 be(u32 l) { return io_priority_value(2, l); }
};

TEST_F(io_priority_test, values_are_checked_by_class_and_level) {
    struct row {
        u32 value;
        bool capable;
        int want;
    } rows[] = {
        {rt(0), true, 0},  {rt(0), false, -1},  {rt(8), true, -22},  {be(7), false, 0},
        {be(8), false, -22}, {io_priority_value(3, 100), false, 0}, {io_priority_value(0, 0), false, 0},
        {io_priority_value(0, 1), false, -22}, {io_priority_value(4, 0), true, -22},
    };
    for (const row& r : rows) {
        become(r.capable ? 0 : 1000, 0, r.capable);
        EXPECT_EQ(io_priority_set_call(io_which_process, 0, r.value), r.want) << std::hex << r.value;
    }
}

TEST_F(io_priority_test, the_better_of_two_counts_no_class_as_best_effort) {
    struct row {
        u32 a, b, best;
    } rows[] = {
        {be(4), rt(6), rt(6)}, {be(4), be(2), be(2)}, {io_priority_value(0, 0), rt(7), rt(7)},
        {io_priority_value(0, 0), io_priority_value(3, 0), io_priority_value(0, 0)}, {io_priority_value(3, 0), be(7), be(7)},
    };
    for (const row& r : rows) {
        EXPECT_EQ(io_priority_best(r.a, r.b), r.best);
        EXPECT_EQ(io_priority_best(r.b, r.a), r.best);
    }
}

TEST_F(io_priority_test, calls_walk_processes_groups_and_users) {
    EXPECT_EQ(io_priority_get_call(io_which_process, 0), 4);  // never had a context
    task_record* a = make_task(self, 1000, 1000);  // in our group
    task_record* a2 = make_thread(a);
    task_record* b = make_task(nullptr, 1000, 1000);
    task_record* c = make_task(nullptr, 2000, 2000);
    EXPECT_EQ(io_priority_set_call(io_which_group, 0, be(4)), 0);
    EXPECT_EQ(task_io_priority_get(a2), int(be(4)));
    EXPECT_EQ(task_io_priority_get(b), 4);
    EXPECT_EQ(task_io_priority_set(a, rt(6)), 0);
    EXPECT_EQ(io_priority_get_call(io_which_group, 0), long(rt(6)));
    EXPECT_EQ(io_priority_set_call(io_which_user, 1000, be(2)), 0);
    EXPECT_EQ(task_io_priority_get(b), int(be(2)));
    EXPECT_EQ(task_io_priority_get(c), 4);
    EXPECT_EQ(task_io_priority_get(self), int(be(4)));
    EXPECT_EQ(io_priority_get_call(io_which_process, pid_of(b)), long(be(2)));
    // User 0 means the caller's own user.
    run_as(c);
    EXPECT_EQ(io_priority_set_call(io_which_user, 0, be(6)), 0);
    EXPECT_EQ(task_io_priority_get(c), int(be(6)));
    EXPECT_EQ(task_io_priority_get(b), int(be(2)));
    // Another user's task needs the nice capability.
    EXPECT_EQ(io_priority_set_call(io_which_process, pid_of(b), be(1)), -1);
    run_as(self);
    EXPECT_EQ(io_priority_set_call(io_which_process, 99999, be(1)), -3);
    EXPECT_EQ(io_priority_get_call(io_which_user, 4242), -3);
    EXPECT_EQ(io_priority_set_call(io_which_group, 99999, be(1)), -3);
    EXPECT_EQ(io_priority_set_call(0, 0, be(1)), -22);
    EXPECT_EQ(io_priority_get_call(4, 0), -22);
}

// A context that cannot be made leaves the priority unset: the caller hears -12, not 0.
TEST_F(io_priority_test, a_context_that_cannot_be_made_is_reported) {
    task_record* a = make_task(self, 0, 0);
    io_context_refusals = 1;
    EXPECT_EQ(io_priority_set_call(io_which_process, pid_of(a), be(3)), -12);
    EXPECT_EQ(task_io_priority_get(a), 4);
}

}  // namespace
}  // namespace kern
