// Control-group events on the host: the open call's refusals with the group flag, and a
// CPU-wide task clock bound to a group that counts on the fake clock only while a task of
// exactly that group runs (a task of a child group does not count for the parent's event).
#include "services/control_group.h"
#include "services/group_internal.h"
#include "trace/perf/pmc_group.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

// Two groups, the second below the first, each with its own state and a set its tasks use.
struct fake_group {
    control_group group{};
    membership_set set{};
    inode_record inode{};
    direntry entry{};
};

class pmc_group_test : public pmc_test {
protected:
    fake_group parent, child;
    task_record* worker = nullptr;
    std::vector<int> dirs;

    void SetUp() override {
        pmc_test::SetUp();
        for (fake_group* g : {&parent, &child}) {
            group_subsystem_state* s = pmc_group_subsystem.create(&pmc_group_subsystem, &g->group);
            ASSERT_FALSE(is_err(s));
            s->group = &g->group;
            s->flags = group_state_top;  // no reference counting on these
            g->group.states[pmc_group_subsystem_id] = s;
            g->set.states[pmc_group_subsystem_id] = s;
            g->inode.ops = &group_dir_inode_ops;
            g->inode.private_data = &g->group;
            g->entry.inode = &g->inode;
        }
        child.group.parent = &parent.group;
        worker = fake_child(self);
        mutex_init(&worker->event_mutex);
        list_init(&worker->event_list);
        worker->group_set = &child.set;
        event_paranoia = -1;
    }
    void TearDown() override {
        for (int fd : dirs) file_at(fd)->path.entry = nullptr;
        worker->group_set = nullptr;
        self->group_set = nullptr;
        run_as(self);
        pmc_test::TearDown();
        for (fake_group* g : {&parent, &child}) pmc_group_subsystem.destroy(&pmc_group_subsystem, &g->group);
    }
    // An open descriptor of the group's directory.
    int dir_of(fake_group* g) {
        int fd = open_at(0);
        file_at(fd)->path.entry = &g->entry;
        dirs.push_back(fd);
        return fd;
    }
    int open_task_clock(int dir, u32 at = 1024) {
        return open(attr(pmc_kind_software, sw_task_clock, at), dir, this_cpu_id(), -1, open_control_group);
    }
    static pmc_group_state* state(fake_group* g) {
        return reinterpret_cast<pmc_group_state*>(g->group.states[pmc_group_subsystem_id]);
    }
    u64 value(int fd) { return event_count_read(event_of(fd)); }
};

TEST_F(pmc_group_test, the_open_call_refuses_what_is_not_a_group_event_and_keeps_nothing) {
    int dir = dir_of(&child);
    int plain = open_at(0);
    int event = open(attr(pmc_kind_software, sw_page_faults));
    ASSERT_GE(event, 0);
    int other = open_task_clock(dir_of(&parent));
    ASSERT_GE(other, 0);
    long users = pmc_task_switch_users;
    s32 here = pmc_group_events[this_cpu_id()];
    struct {
        int pid, cpu, group;
        int expect;
    } cases[] = {
        {dir, -1, -1, -22},      // a per-task event cannot be a group event
        {-1, this_cpu_id(), -1, -22},
        {plain, this_cpu_id(), -1, -9},  // not a directory of the group file system
        {event, this_cpu_id(), -1, -9},
        {60, this_cpu_id(), -1, -9},     // not open
        {dir, this_cpu_id(), other, -22},  // the leader counts for another group
    };
    for (auto& c : cases) {
        EXPECT_EQ(open(attr(pmc_kind_software, sw_task_clock), c.pid, c.cpu, c.group, open_control_group), c.expect)
            << c.pid << " " << c.cpu << " " << c.group;
        EXPECT_EQ(pmc_task_switch_users, users);
        EXPECT_EQ(pmc_group_events[this_cpu_id()], here);
    }
    // A directory without this subsystem's state.
    group_subsystem_state* s = child.group.states[pmc_group_subsystem_id];
    child.group.states[pmc_group_subsystem_id] = nullptr;
    EXPECT_EQ(open_task_clock(dir), -2);
    child.group.states[pmc_group_subsystem_id] = s;
    // Accepted, then closed: the counters go back.
    int fd = open_task_clock(dir);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(event_of(fd)->control_group, state(&child));
    EXPECT_EQ(pmc_group_events[this_cpu_id()], here + 1);
    EXPECT_EQ(close_call(fd), 0);
    rcu_callbacks_run();
    EXPECT_EQ(pmc_group_events[this_cpu_id()], here);
    EXPECT_EQ(pmc_task_switch_users, users);
}

// self (no group) -> worker (child group) -> self: the child's event counts the 300 ns the
// worker ran, the parent's event nothing, since only exactly its group matches.
TEST_F(pmc_group_test, a_group_clock_counts_only_while_a_task_of_exactly_its_group_runs) {
    int in_child = open_task_clock(dir_of(&child));
    int in_parent = open_task_clock(dir_of(&parent), 1536);
    ASSERT_GE(in_child, 0);
    ASSERT_GE(in_parent, 0);
    pmc_test_now += 1000;
    EXPECT_EQ(value(in_child), 0u);
    switch_to(self, worker);
    pmc_cpu_context* cpuctx = cpu_context_of(event_of(in_child)->context->unit, this_cpu_id());
    EXPECT_EQ(cpuctx->control_group, state(&child));
    EXPECT_EQ(event_of(in_child)->state, pmc_state_active);
    EXPECT_EQ(event_of(in_parent)->state, pmc_state_inactive);
    // The time records read from the clock: the group's 0 ns so far.
    EXPECT_EQ(pmc_test_now + event_of(in_child)->shadow_time, 0u);
    pmc_test_now += 300;
    switch_to(worker, self);
    EXPECT_EQ(cpuctx->control_group, nullptr);
    pmc_test_now += 5000;
    EXPECT_EQ(value(in_child), 300u);
    EXPECT_EQ(value(in_parent), 0u);
    u64 enabled = 0, running = 0;
    event_value_read(event_of(in_child), &enabled, &running);
    EXPECT_EQ(enabled, 300u);
    EXPECT_EQ(running, 300u);
    // Back in: the count goes on from where it stopped.
    switch_to(self, worker);
    pmc_test_now += 50;
    switch_to(worker, self);
    EXPECT_EQ(value(in_child), 350u);
    EXPECT_EQ(state(&child)->times[this_cpu_id()].time, 350u);
    EXPECT_EQ(state(&parent)->times[this_cpu_id()].time, 0u);
}

// Enabled while its group is elsewhere: deferred, and counting from the group's next run.
TEST_F(pmc_group_test, an_enable_while_the_group_is_elsewhere_completes_when_it_runs) {
    pmc_attributes* a = attr(pmc_kind_software, sw_task_clock);
    a->flags = pmc_start_off;
    int fd = open(a, dir_of(&child), this_cpu_id(), -1, open_control_group);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(control(fd, event_request_enable, 0), 0);
    EXPECT_EQ(event_of(fd)->group_enable_deferred, 1);
    EXPECT_EQ(event_of(fd)->state, pmc_state_inactive);
    pmc_test_now += 700;
    switch_to(self, worker);
    EXPECT_EQ(event_of(fd)->group_enable_deferred, 0);
    EXPECT_EQ(event_of(fd)->state, pmc_state_active);
    pmc_test_now += 40;
    switch_to(worker, self);
    EXPECT_EQ(value(fd), 40u);
}

}  // namespace
}  // namespace kern
