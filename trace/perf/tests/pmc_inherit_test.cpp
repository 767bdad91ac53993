// Inheritance: copies in children and grandchildren point at the opener's event, and their
// counts fold into it at exit; a failed fork leaves nothing behind.
#include "trace/perf/tests/pmc_fixture.h"

namespace kern {
namespace {

class pmc_inherit_test : public pmc_test {
protected:
    // The fork path's part: the child's contexts copied while the parent runs.
    task_record* fork_from(task_record* parent) {
        task_record* child = fake_child(parent);
        EXPECT_EQ(event_task_init(child), 0);
        return child;
    }
    // The child runs, faults n times, and exits; the parent runs again.
    void run_and_exit(task_record* parent, task_record* child, u64 n) {
        switch_to(parent, child);
        faults(n);
        event_task_exit(child);
        switch_to(child, parent);
    }
};

TEST_F(pmc_inherit_test, a_fork_tree_folds_into_the_openers_event) {
    pmc_attributes* a = attr(1, sw_page_faults);
    a->flags = pmc_to_children;
    a->read_layout = read_time_enabled;
    long users = pmc_task_switch_users;
    int fd = open(a);
    pmc_event* top = event_of(fd);
    faults(1);

    task_record* child = fork_from(self);
    auto* cctx = static_cast<pmc_context*>(child->event_contexts[1]);
    ASSERT_NE(cctx, nullptr);
    EXPECT_EQ(cctx->parent_context, top->context);  // every group was copied: a clone
    switch_to(self, child);
    task_record* grandchild = fork_from(child);
    auto* gctx = static_cast<pmc_context*>(grandchild->event_contexts[1]);
    ASSERT_NE(gctx, nullptr);
    auto* gcopy = container_of(gctx->event_list.next, pmc_event, context_link);
    EXPECT_EQ(gcopy->parent, top);  // not the child's copy
    faults(10);
    run_and_exit(child, grandchild, 100);
    event_task_exit(child);
    switch_to(child, self);

    EXPECT_EQ(event_count_read(top), 111u);
    EXPECT_TRUE(list_empty(&top->child_list));
    EXPECT_EQ(read_fd(fd, 16), 16);
    u64 v[2];
    std::memcpy(v, user_good, 16);
    EXPECT_EQ(v[0], 111u);
    // Copies never counted among the switch hooks' users; the opener's event did until closed.
    EXPECT_EQ(pmc_task_switch_users, users + 1);
    EXPECT_EQ(close_call(fd), 0);
    EXPECT_EQ(pmc_task_switch_users, users);
}

TEST_F(pmc_inherit_test, a_context_with_an_event_not_inherited_is_no_clone) {
    pmc_attributes* a = attr(1, sw_page_faults);
    a->flags = pmc_to_children;
    open(a);
    open(attr(1, sw_minor_faults, 2048));
    task_record* child = fork_from(self);
    auto* cctx = static_cast<pmc_context*>(child->event_contexts[1]);
    ASSERT_NE(cctx, nullptr);
    EXPECT_EQ(cctx->parent_context, nullptr);
    EXPECT_EQ(cctx->event_count, 1);
    event_task_exit(child);
}

TEST_F(pmc_inherit_test, a_failed_fork_frees_the_copies_without_folding) {
    pmc_attributes* a = attr(1, sw_page_faults);
    a->flags = pmc_to_children;
    int fd = open(a);
    int member = open(attr(1, sw_minor_faults, 2048), 0, -1, fd);
    ASSERT_GE(member, 0);
    task_record* child = fork_from(self);
    EXPECT_FALSE(list_empty(&event_of(fd)->child_list));
    event_task_contexts_free(child);
    EXPECT_EQ(child->event_contexts[1], nullptr);
    EXPECT_TRUE(list_empty(&event_of(fd)->child_list));
    EXPECT_EQ(event_of(fd)->refs, 1);
    EXPECT_EQ(event_count_read(event_of(fd)), 0u);
}

}  // namespace
}  // namespace kern
