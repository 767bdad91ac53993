// A lock owner reaped while the chain walk holds a use of it: the walk's use is then the last
// one, and dropping it frees the record with its stack, credentials and signal record.
#include "core/tests/process_fixture.h"
#include "sched/waits/pi_mutex.h"

namespace kern {
namespace {

class reaped_owner_test : public process_test {
protected:
    u32* status = reinterpret_cast<u32*>(user_good);

    void SetUp() override {
        process_test::SetUp();
        initial_id_namespace.reaper = self;
        // One fork and reap first, so the object caches hold their slabs before counting.
        task_record* c = fork_from(self);
        exit_as(c, 0);
        ASSERT_EQ(wait4_call(-1, status, wait_no_hang, nullptr), pid(c));
        last_switch(c);
    }
    void TearDown() override {
        initial_id_namespace.reaper = nullptr;
        process_test::TearDown();
        list_init(&all_tasks);   // the fake tasks go with the fixture
    }
};

TEST_F(reaped_owner_test, the_walks_last_use_frees_the_record) {
    counters before = snapshot();
    task_record* c = fork_from(self);
    task_record_get(c);   // the walk's, taken while the owner still ran
    exit_as(c, 0);
    ASSERT_EQ(wait4_call(-1, status, wait_no_hang, nullptr), pid(c));
    last_switch(c);
    EXPECT_NE(snapshot(), before);   // held by the walk alone
    EXPECT_EQ(pi_chain_walk(c, 0, nullptr, nullptr, c), 0);   // not blocked: the walk stops at once
    rcu_callbacks_run();
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kern
