// Reading another thread's robust-list head: allowed to whoever may inspect it (all of its user
// and group ids the caller's real ones, a space it may dump) or holds the capability, and to the
// threads of its own process; refused (-1) otherwise, and -3 for a number nobody has.
#include "core/tests/identity_fixture.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "sched/user_locks/user_lock_pi.h"

namespace kern {
namespace {

class robust_list_access_test : public identity_test {
protected:
    u32* head = reinterpret_cast<u32*>(user_good);
    u32* length = reinterpret_cast<u32*>(user_good + 4);
    address_space_record undumpable{};   // flags 0: a space that may not be dumped

    static void set_ids(task_record* t, u32 ruid, u32 euid, u32 suid, u32 gid) {
        credentials* c = t->real_credentials;
        c->real_uid = ruid;
        c->effective_uid = euid;
        c->saved_uid = suid;
        c->real_gid = gid;
        c->effective_gid = gid;
        c->saved_gid = gid;
    }
};

TEST_F(robust_list_access_test, another_threads_head_is_read_only_by_one_who_may_inspect_it) {
    task_record* target = make_task(self, 1000, 100);
    target->robust_lock_list = 0x0804a000;
    s32 tid = pid_of(target);
    struct row {
        u32 ruid, euid, suid, gid;    // the target's ids
        bool space_undumpable;
        u32 caller_uid;
        bool caller_capable;
        long result;
    } rows[] = {
        {1000, 1000, 1000, 100, false, 1000, false, 0},
        {1000, 0, 0, 100, false, 1000, false, -eperm},        // a set-user-ID program it runs
        {1000, 1000, 0, 100, false, 1000, false, -eperm},     // a saved id of another user
        {1000, 1000, 1000, 0, false, 1000, false, -eperm},    // another group
        {1000, 1000, 1000, 100, true, 1000, false, -eperm},   // a space it may not dump
        {2000, 2000, 2000, 100, false, 1000, false, -eperm},
        {2000, 2000, 2000, 100, false, 0, false, -eperm},     // user 0 without the capability
        {2000, 2000, 2000, 100, true, 0, true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ruid << " " << r.euid << " " << r.suid << " " << r.gid << " "
                                        << r.space_undumpable << " " << r.caller_uid << " " << r.caller_capable);
        run_as(self);
        become(0, 0, true);
        set_ids(target, r.ruid, r.euid, r.suid, r.gid);
        target->own_address_space = r.space_undumpable ? &undumpable : nullptr;
        become(r.caller_uid, 100, r.caller_capable);
        *head = *length = 0;
        EXPECT_EQ(robust_list_get_call(tid, head, length), r.result);
        EXPECT_EQ(*head, r.result ? 0u : 0x0804a000u);
        EXPECT_EQ(*length, r.result ? 0u : 12u);
    }
    target->own_address_space = nullptr;
    // A thread of the caller's own process reads it whatever its ids.
    become(1000, 100, false);
    task_record* sibling = make_thread(self);
    sibling->robust_lock_list = 0x0804b000;
    EXPECT_EQ(robust_list_get_call(pid_of(sibling), head, length), 0);
    EXPECT_EQ(*head, 0x0804b000u);
    EXPECT_EQ(robust_list_get_call(30000, head, length), -esrch);
    list_init(&all_tasks);   // the fake tasks go with the fixture
}

}  // namespace
}  // namespace kern
