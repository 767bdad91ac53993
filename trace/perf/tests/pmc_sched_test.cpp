// Group scheduling on a unit of two counters: groups go on whole or not at all, pinned groups
// that cannot fit are in error, exclusive groups keep the others off, and the tick rotates
// flexible groups that do not all fit.
#include "trace/perf/tests/pmc_fixture.h"

namespace kern {
namespace {

class pmc_sched_test : public pmc_test {
protected:
    // A group of `size` raw events on CPU 0; the leader's descriptor.
    int group(int size, u64 leader_flags = 0) {
        pmc_attributes* a = attr(pmc_kind_raw, 0);
        a->flags = leader_flags;
        a->read_layout = read_time_enabled | read_time_running;
        int leader = open(a, -1, 0);
        EXPECT_GE(leader, 0);
        for (int i = 1; i < size; i++) {
            pmc_attributes* m = attr(pmc_kind_raw, u64(i), 2048);
            EXPECT_GE(open(m, -1, 0, leader), 0);
        }
        return leader;
    }
    s32 state(int fd) { return event_of(fd)->state; }
};

TEST_F(pmc_sched_test, a_pinned_group_that_cannot_fit_is_in_error_and_reads_nothing) {
    int fits = group(2, pmc_must_run);
    EXPECT_EQ(state(fits), pmc_state_active);
    EXPECT_EQ(fake.used, 2);
    int leader = group(1, pmc_must_run);
    EXPECT_EQ(state(leader), pmc_state_error);
    EXPECT_EQ(read_fd(leader, 64), 0);
    // Enabling again tries again: still no room.
    EXPECT_EQ(control(leader, event_request_enable, 0), 0);
    EXPECT_EQ(state(leader), pmc_state_error);
    // Once the first group is off there is room.
    EXPECT_EQ(control(fits, event_request_disable, 0), 0);
    EXPECT_EQ(fake.used, 0);
    EXPECT_EQ(control(leader, event_request_enable, 0), 0);
    EXPECT_EQ(state(leader), pmc_state_active);
    EXPECT_EQ(fake.used, 1);
}

TEST_F(pmc_sched_test, a_group_too_big_is_never_partly_on_and_counts_as_waiting) {
    int big = group(3);
    pmc_event* leader = event_of(big);
    EXPECT_EQ(leader->state, pmc_state_inactive);
    EXPECT_EQ(fake.used, 0);
    pmc_test_now += 500;
    EXPECT_EQ(read_fd(big, 24), 24);
    u64 v[3];
    std::memcpy(v, user_good, sizeof(v));
    EXPECT_EQ(v[0], 0u);    // count
    EXPECT_EQ(v[2], 0u);    // never running
    // A software-only group after the failure still goes on.
    int sw = open(attr(1, sw_page_faults), -1, 0);
    EXPECT_EQ(state(sw), pmc_state_active);
    // Every enable and schedule pass disabled the unit around its changes, and balanced.
    EXPECT_EQ(fake.disables, fake.enables);
}

TEST_F(pmc_sched_test, an_exclusive_group_keeps_the_other_hardware_groups_off) {
    int alone = group(1, pmc_runs_alone);
    int other = group(1);
    EXPECT_EQ(state(alone), pmc_state_active);
    EXPECT_EQ(state(other), pmc_state_inactive);
    EXPECT_EQ(fake.used, 1);
    // Rotation puts the other first: now the exclusive one waits for an idle unit.
    tick();
    EXPECT_EQ(state(other), pmc_state_active);
    EXPECT_EQ(state(alone), pmc_state_inactive);
    tick();
    EXPECT_EQ(state(alone), pmc_state_active);
    EXPECT_EQ(state(other), pmc_state_inactive);
}

TEST_F(pmc_sched_test, three_full_groups_take_turns_at_the_tick) {
    int g[3] = {group(2), group(2), group(2)};
    auto on = [&] {
        int n = -1, count = 0;
        for (int i = 0; i < 3; i++)
            if (state(g[i]) == pmc_state_active) {
                n = i;
                count++;
            }
        EXPECT_EQ(count, 1);
        return n;
    };
    EXPECT_EQ(on(), 0);
    tick();
    EXPECT_EQ(on(), 1);
    tick();
    EXPECT_EQ(on(), 2);
    tick();
    EXPECT_EQ(on(), 0);
    // Each group ran a third of the time it was enabled.
    pmc_test_now += 300;
    for (int i = 0; i < 3; i++) {
        tick();
        pmc_test_now += 300;
    }
    EXPECT_EQ(read_fd(g[1], 24), 24);
    u64 v[3];
    std::memcpy(v, user_good, sizeof(v));
    EXPECT_EQ(v[1], 1200u);
    EXPECT_EQ(v[2], 300u);
}

TEST_F(pmc_sched_test, a_cpu_without_events_leaves_the_rotation_list) {
    int fd = group(1);
    EXPECT_FALSE(list_empty(rotation_list(0)));
    EXPECT_EQ(close_call(fd), 0);
    tick();
    bool listed = false;
    list_for_each(n, rotation_list(0)) listed |= container_of(n, pmc_cpu_context, rotation_link)->unique_unit == &fake_unit;
    EXPECT_FALSE(listed);
}

TEST_F(pmc_sched_test, a_member_enabled_while_its_leader_is_off_waits_for_the_leader) {
    pmc_attributes* a = attr(pmc_kind_raw, 0);
    a->flags = pmc_start_off;
    int leader = open(a, -1, 0);
    pmc_attributes* m = attr(pmc_kind_raw, 1, 2048);
    m->flags = pmc_start_off;
    int member = open(m, -1, 0, leader);
    EXPECT_EQ(control(member, event_request_enable, 0), 0);
    EXPECT_EQ(state(member), pmc_state_inactive);
    EXPECT_EQ(fake.used, 0);
    EXPECT_EQ(control(leader, event_request_enable, 0), 0);
    EXPECT_EQ(state(leader), pmc_state_active);
    EXPECT_EQ(state(member), pmc_state_active);
}

TEST_F(pmc_sched_test, task_contexts_follow_the_running_task) {
    int fd = open(attr(1, sw_page_faults));
    pmc_event* e = event_of(fd);
    EXPECT_EQ(e->state, pmc_state_active);
    faults(2);
    task_record* other = fake_child(self);
    mutex_init(&other->event_mutex);
    list_init(&other->event_list);
    switch_to(self, other);
    EXPECT_EQ(e->state, pmc_state_inactive);
    faults(5);  // another task's faults
    switch_to(other, self);
    EXPECT_EQ(e->state, pmc_state_active);
    faults(1);
    EXPECT_EQ(event_count_read(e), 3u);
}

}  // namespace
}  // namespace kern
