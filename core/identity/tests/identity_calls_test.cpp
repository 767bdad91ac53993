// The identity-change calls as one table (old ids, call, arguments, capable -> result and
// new ids), their effect on the capability sets and the per-user counts, the 16-bit reads,
// and the priority calls.
#include "base/security_hooks.h"
#include "core/identity/capability.h"
#include "core/identity/group_list.h"
#include "core/identity/identity_calls.h"
#include "core/process/process_control.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "core/tests/identity_fixture.h"
#include "sched/classes/nice.h"

namespace kern {
namespace {

using ids_test = identity_test;

constexpr u32 K = id_keep;
constexpr u32 NK = 0xffff;  // keep, in the 16-bit forms

enum call_kind {
    setuid_k, setreuid_k, setresuid_k, setfsuid_k, setgid_k, setregid_k, setresgid_k, setfsgid_k,
    n_setuid_k, n_setreuid_k, n_setresuid_k, n_setfsuid_k, n_setgid_k, n_setregid_k, n_setresgid_k, n_setfsgid_k,
};
bool is_gid_call(call_kind k) { return (k >= setgid_k && k <= setfsgid_k) || k >= n_setgid_k; }

long invoke(call_kind k, u32 a, u32 b, u32 c) {
    switch (k) {
    case setuid_k: return setuid_call(a);
    case setreuid_k: return setreuid_call(a, b);
    case setresuid_k: return set_three_user_ids_call(a, b, c);
    case setfsuid_k: return set_fs_user_id_call(a);
    case setgid_k: return setgid_call(a);
    case setregid_k: return setregid_call(a, b);
    case setresgid_k: return set_three_group_ids_call(a, b, c);
    case setfsgid_k: return set_fs_group_id_call(a);
    case n_setuid_k: return narrow_setuid_call(a);
    case n_setreuid_k: return narrow_setreuid_call(a, b);
    case n_setresuid_k: return narrow_set_three_user_ids_call(a, b, c);
    case n_setfsuid_k: return narrow_set_fs_user_id_call(a);
    case n_setgid_k: return narrow_setgid_call(a);
    case n_setregid_k: return narrow_setregid_call(a, b);
    case n_setresgid_k: return narrow_set_three_group_ids_call(a, b, c);
    case n_setfsgid_k: return narrow_set_fs_group_id_call(a);
    }
    return 0;
}

struct id_four {
    u32 r, e, s, fs;
    bool operator==(const id_four&) const = default;
};

TEST_F(ids_test, every_identity_change_call_as_one_table) {
    const id_four mixed = {1000, 2000, 500, 2000};
    const id_four root = {0, 0, 0, 0};
    struct {
        const char* what;
        id_four old;
        bool capable;
        call_kind call;
        u32 a, b, c;
        long result;
        id_four want;
    } rows[] = {
        {"setuid capable sets all", root, true, setuid_k, 1000, 0, 0, 0, {1000, 1000, 1000, 1000}},
        {"setuid to saved: effective and fs only", mixed, false, setuid_k, 500, 0, 0, 0, {1000, 500, 500, 500}},
        {"setuid to real", mixed, false, setuid_k, 1000, 0, 0, 0, {1000, 1000, 500, 1000}},
        {"setuid other refused", mixed, false, setuid_k, 0, 0, 0, -eperm, mixed},
        {"setreuid real from effective", mixed, false, setreuid_k, 2000, K, 0, 0, {2000, 2000, 2000, 2000}},
        {"setreuid effective from saved", mixed, false, setreuid_k, K, 500, 0, 0, {1000, 500, 500, 500}},
        {"setreuid effective back to real keeps saved", mixed, false, setreuid_k, K, 1000, 0, 0, {1000, 1000, 500, 1000}},
        {"setreuid real from saved refused", mixed, false, setreuid_k, 500, K, 0, -eperm, mixed},
        {"setreuid capable", mixed, true, setreuid_k, 7, 8, 0, 0, {7, 8, 8, 8}},
        {"setreuid keep both", mixed, false, setreuid_k, K, K, 0, 0, mixed},
        {"setresuid permuted", mixed, false, setresuid_k, 500, 1000, 2000, 0, {500, 1000, 2000, 1000}},
        {"setresuid other refused", mixed, false, setresuid_k, K, 3, K, -eperm, mixed},
        {"setresuid capable saved only", mixed, true, setresuid_k, K, K, 9, 0, {1000, 2000, 9, 2000}},
        {"setfsuid to saved returns old", mixed, false, setfsuid_k, 500, 0, 0, 2000, {1000, 2000, 500, 500}},
        {"setfsuid refused still returns old", mixed, false, setfsuid_k, 3, 0, 0, 2000, mixed},
        {"setfsuid capable", mixed, true, setfsuid_k, 3, 0, 0, 2000, {1000, 2000, 500, 3}},
        {"setfsuid query", mixed, true, setfsuid_k, K, 0, 0, 2000, mixed},
        {"setgid capable sets all", root, true, setgid_k, 5, 0, 0, 0, {5, 5, 5, 5}},
        {"setgid to saved", mixed, false, setgid_k, 500, 0, 0, 0, {1000, 500, 500, 500}},
        {"setgid other refused", mixed, false, setgid_k, 3, 0, 0, -eperm, mixed},
        {"setregid real from effective", mixed, false, setregid_k, 2000, K, 0, 0, {2000, 2000, 2000, 2000}},
        {"setregid effective refused", mixed, false, setregid_k, K, 3, 0, -eperm, mixed},
        {"setresgid permuted", mixed, false, setresgid_k, 500, 1000, 2000, 0, {500, 1000, 2000, 1000}},
        {"setresgid other refused", mixed, false, setresgid_k, 3, K, K, -eperm, mixed},
        {"setfsgid to real", mixed, false, setfsgid_k, 1000, 0, 0, 2000, {1000, 2000, 500, 1000}},
        {"setfsgid refused returns old", mixed, false, setfsgid_k, 3, 0, 0, 2000, mixed},
        {"16-bit setuid takes the low half", mixed, false, n_setuid_k, 0x70000 | 500, 0, 0, 0, {1000, 500, 500, 500}},
        {"16-bit setreuid keeps 0xffff", mixed, false, n_setreuid_k, NK, 500, 0, 0, {1000, 500, 500, 500}},
        {"16-bit setresuid all kept", mixed, false, n_setresuid_k, NK, NK, NK, 0, mixed},
        {"16-bit setfsuid returns old in full", {1000, 70000, 500, 70000}, false, n_setfsuid_k, 500, 0, 0, 70000,
         {1000, 70000, 500, 500}},
        {"16-bit setgid refused", mixed, false, n_setgid_k, 3, 0, 0, -eperm, mixed},
        {"16-bit setregid", mixed, false, n_setregid_k, 2000, NK, 0, 0, {2000, 2000, 2000, 2000}},
        {"16-bit setresgid", mixed, false, n_setresgid_k, 500, NK, NK, 0, {500, 2000, 500, 2000}},
        {"16-bit setfsgid", mixed, false, n_setfsgid_k, 500, 0, 0, 2000, {1000, 2000, 500, 500}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        credentials* c = creds_prepare();
        c->real_uid = c->real_gid = row.old.r;
        c->effective_uid = c->effective_gid = row.old.e;
        c->saved_uid = c->saved_gid = row.old.s;
        c->fs_uid = c->fs_gid = row.old.fs;
        c->cap_permitted = c->cap_effective = row.capable ? initial_credentials.cap_permitted : capability_set{};
        creds_commit(c);
        const credentials* before = creds();
        EXPECT_EQ(invoke(row.call, row.a, row.b, row.c), row.result);
        const credentials* now = creds();
        id_four got = is_gid_call(row.call) ? id_four{now->real_gid, now->effective_gid, now->saved_gid, now->fs_gid}
                                            : id_four{now->real_uid, now->effective_uid, now->saved_uid, now->fs_uid};
        EXPECT_EQ(got, row.want) << got.r << " " << got.e << " " << got.s << " " << got.fs;
        if (row.result < 0) {
            EXPECT_EQ(now, before);  // refused: the installed record stays
        }
    }
}

TEST_F(ids_test, leaving_and_returning_to_root_moves_the_capability_sets) {
    const capability_set full = initial_credentials.cap_permitted;
    // Effective uid away from 0 and back: permitted stays, effective follows.
    ASSERT_EQ(set_three_user_ids_call(K, 1000, K), 0);
    EXPECT_TRUE(capability_subset(creds()->cap_effective, {}));
    EXPECT_TRUE(capability_subset(full, creds()->cap_permitted));
    ASSERT_EQ(set_three_user_ids_call(K, 0, K), 0);
    EXPECT_TRUE(capability_subset(full, creds()->cap_effective));

    // The file-system uid takes only the file-system capabilities along.
    EXPECT_EQ(set_fs_user_id_call(1000), 0);
    EXPECT_FALSE(capability_set_has(creds()->cap_effective, 0));
    EXPECT_FALSE(capability_set_has(creds()->cap_effective, 27));
    EXPECT_FALSE(capability_set_has(creds()->cap_effective, 32));
    EXPECT_TRUE(capability_set_has(creds()->cap_effective, capability_sys_admin));
    EXPECT_EQ(set_fs_user_id_call(0), 1000);
    EXPECT_TRUE(capability_subset(full, creds()->cap_effective));

    // Keeping capabilities across the change of every uid, if asked.
    credentials* c = creds_prepare();
    c->secure_bits |= secure_keep_capabilities;
    creds_commit(c);
    ASSERT_EQ(set_three_user_ids_call(1000, 1000, 1000), 0);
    EXPECT_TRUE(capability_subset(full, creds()->cap_permitted));
    EXPECT_TRUE(capability_subset(creds()->cap_effective, {}));

    // Otherwise every uid leaving 0 gives them all up.
    become(0, 0, true);
    c = creds_prepare();
    c->secure_bits = 0;
    creds_commit(c);
    ASSERT_EQ(setuid_call(1000), 0);
    EXPECT_TRUE(capability_subset(creds()->cap_permitted, {}));
    EXPECT_EQ(setuid_call(0), -eperm);
}

// The capability options of process control: keep-capabilities (which a later change of every
// uid then honours), the bounding set and the secure bits with their locks.
TEST_F(ids_test, process_control_keeps_capabilities_reads_and_drops_the_bounding_set_and_locks_secure_bits) {
    become(0, 0, true);
    struct call {
        int option;
        u32 a2;
        long result;
    } cases[] = {
        {pctl_get_keep_caps, 0, 0},
        {pctl_set_keep_caps, 2, -einval},
        {pctl_set_keep_caps, 1, 0},
        {pctl_get_keep_caps, 0, 1},
        {pctl_read_bounding, capability_setpcap, 1},
        {pctl_read_bounding, capability_max + 1, -einval},
        {pctl_drop_bounding, capability_sys_boot, 0},
        {pctl_read_bounding, capability_sys_boot, 0},
        {pctl_get_secure_bits, 0, 0x10},
        {pctl_set_secure_bits, 0x40, -eperm},       // no such bit
        {pctl_set_secure_bits, 0x30, 0},            // keep-capabilities, locked
        {pctl_set_keep_caps, 0, -eperm},
        {pctl_set_secure_bits, 0x20, -eperm},       // a locked flag keeps its value
        {pctl_set_secure_bits, 0x10, -eperm},       // a lock stays
        {pctl_set_secure_bits, 0x31, 0},            // another flag may still change
        {pctl_get_secure_bits, 0, 0x31},
    };
    for (const call& c : cases)
        EXPECT_EQ(process_control_call(c.option, c.a2, 0, 0, 0), c.result) << c.option << " " << c.a2;
    EXPECT_FALSE(capability_set_has(creds()->cap_bounding, capability_sys_boot));
    // Kept across every uid leaving 0, as asked.
    ASSERT_EQ(set_three_user_ids_call(1000, 1000, 1000), 0);
    EXPECT_TRUE(capability_set_has(creds()->cap_permitted, capability_setuid));
    // Without the capability to set capabilities nothing of the bounding set or the bits moves.
    become(1000, 1000, false);
    EXPECT_EQ(process_control_call(pctl_drop_bounding, capability_kill, 0, 0, 0), -eperm);
    EXPECT_EQ(process_control_call(pctl_set_secure_bits, 0x35, 0, 0, 0), -eperm);
    EXPECT_TRUE(capability_set_has(creds()->cap_bounding, capability_kill));
}

TEST_F(ids_test, a_real_uid_change_moves_the_process_count_and_marks_the_limit_only_when_committed) {
    task_record* other = make_task(self, 1000, 1000);
    per_user_record* root = creds()->user;
    per_user_record* user = other->real_credentials->user;
    s32 root_procs = root->process_count;
    process_signal_record limits{};
    resource_limits_default(limits.limits);
    limits.limits[resource_limit_processes].current = 1;
    self->signal_record = &limits;
    ASSERT_EQ(set_three_user_ids_call(1000, K, K), 0);
    EXPECT_EQ(creds()->user, user);
    EXPECT_EQ(user->process_count, 2);
    EXPECT_EQ(root->process_count, root_procs - 1);
    EXPECT_TRUE(self->task_flags & task_flag_over_process_limit);

    // A refused change leaves the mark and the counts alone.
    become(1000, 1000, false);
    self->task_flags |= task_flag_over_process_limit;
    EXPECT_EQ(setreuid_call(3, K), -eperm);
    EXPECT_TRUE(self->task_flags & task_flag_over_process_limit);

    become(1000, 1000, true);
    ASSERT_EQ(set_three_user_ids_call(0, K, K), 0);  // user 0 is never over the limit
    EXPECT_FALSE(self->task_flags & task_flag_over_process_limit);
    limits.limits[resource_limit_processes].current = resource_unlimited;
    ASSERT_EQ(set_three_user_ids_call(1000, K, K), 0);
    EXPECT_FALSE(self->task_flags & task_flag_over_process_limit);
    self->signal_record = nullptr;
}

TEST_F(ids_test, reads_write_three_ids_and_16_bit_forms_report_large_ids_as_overflow) {
    credentials* c = creds_prepare();
    c->real_uid = 70000;
    c->effective_uid = 5;
    c->saved_uid = 65535;
    c->real_gid = 1;
    c->effective_gid = 80000;
    c->saved_gid = 2;
    creds_commit(c);
    EXPECT_EQ(narrow_getuid_call(), 65534);
    EXPECT_EQ(narrow_geteuid_call(), 5);
    EXPECT_EQ(narrow_getgid_call(), 1);
    EXPECT_EQ(narrow_getegid_call(), 65534);
    auto* w = reinterpret_cast<u32*>(user_good);
    ASSERT_EQ(get_three_user_ids_call(w, w + 1, w + 2), 0);
    EXPECT_EQ(w[0], 70000u);
    EXPECT_EQ(w[2], 65535u);
    auto* h = reinterpret_cast<u16*>(user_good + 64);
    ASSERT_EQ(narrow_get_three_user_ids_call(h, h + 1, h + 2), 0);
    EXPECT_EQ(h[0], 65534);
    EXPECT_EQ(h[1], 5);
    EXPECT_EQ(h[2], 65535);
    ASSERT_EQ(narrow_get_three_group_ids_call(h, h + 1, h + 2), 0);
    EXPECT_EQ(h[1], 65534);
    auto* bad = reinterpret_cast<u32*>(user_bad);
    EXPECT_EQ(get_three_group_ids_call(w, w + 1, bad), -efault);
    EXPECT_EQ(w[1], 80000u);  // written before the fault
    EXPECT_EQ(narrow_get_three_user_ids_call(reinterpret_cast<u16*>(user_bad), h, h), -efault);
}

TEST_F(ids_test, sixteen_bit_group_lists) {
    auto* in = reinterpret_cast<u16*>(user_good);
    in[0] = 40;
    in[1] = 0xffff;
    in[2] = 7;
    ASSERT_EQ(narrow_supplementary_groups_set_call(3, in), 0);
    EXPECT_EQ(group_list_search(creds()->groups, id_keep), 1);  // 0xffff reads as -1
    EXPECT_EQ(narrow_supplementary_groups_set_call(-1, in), -einval);
    EXPECT_EQ(narrow_supplementary_groups_set_call(65537, in), -einval);
    EXPECT_EQ(narrow_supplementary_groups_set_call(2, reinterpret_cast<u16*>(user_bad)), -efault);
    auto* out = reinterpret_cast<u16*>(user_good + 64);
    EXPECT_EQ(narrow_getgroups_call(0, out), 3);
    EXPECT_EQ(narrow_getgroups_call(2, out), -einval);
    EXPECT_EQ(narrow_getgroups_call(-1, out), -einval);
    ASSERT_EQ(narrow_getgroups_call(3, out), 3);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 40);
    EXPECT_EQ(out[2], 65534);  // 4294967295 does not fit
    EXPECT_EQ(narrow_getgroups_call(3, reinterpret_cast<u16*>(user_bad)), -efault);
    become(1000, 1000, false);
    EXPECT_EQ(narrow_supplementary_groups_set_call(1, in), -eperm);
}

TEST_F(ids_test, priorities_clamp_and_walk_processes_groups_and_users) {
    EXPECT_EQ(priority_set_call(0, 0, 25), 0);
    EXPECT_EQ(task_nice(self), 19);
    EXPECT_EQ(priority_get_call(0, 0), 1);
    EXPECT_EQ(priority_set_call(0, 0, -30), 0);
    EXPECT_EQ(priority_get_call(0, 0), 40);
    EXPECT_EQ(priority_set_call(3, 0, 0), -einval);
    EXPECT_EQ(priority_get_call(-1, 0), -einval);
    EXPECT_EQ(priority_set_call(2, 4242, 0), -esrch);  // a user with no process
    EXPECT_EQ(priority_get_call(2, 4242), -esrch);
    EXPECT_EQ(priority_set_call(0, 9999, 0), -esrch);

    task_record* a = make_task(self, 1000, 1000);  // in our group
    task_record* a2 = make_thread(a);
    task_record* b = make_task(nullptr, 1000, 1000);  // a group of its own
    task_record* c = make_task(nullptr, 2000, 2000);
    EXPECT_EQ(priority_set_call(1, 0, 5), 0);
    EXPECT_EQ(task_nice(self), 5);
    EXPECT_EQ(task_nice(a), 5);
    EXPECT_EQ(task_nice(a2), 5);
    EXPECT_EQ(task_nice(b), 0);
    EXPECT_EQ(priority_set_call(2, 1000, 7), 0);
    EXPECT_EQ(task_nice(a2), 7);
    EXPECT_EQ(task_nice(b), 7);
    EXPECT_EQ(task_nice(c), 0);
    EXPECT_EQ(priority_get_call(1, pid_of(b)), 13);
    task_nice_set(a, -3);
    EXPECT_EQ(priority_get_call(2, 1000), 23);  // the highest priority found

    // Without the capability: only one's own user's tasks, and never a lower nice value.
    process_signal_record b_process{};   // b's limits: the default nice ceiling
    resource_limits_default(b_process.limits);
    b->signal_record = &b_process;
    become(1000, 1000, false);
    EXPECT_EQ(priority_set_call(0, pid_of(c), 10), -eperm);
    EXPECT_EQ(priority_set_call(0, pid_of(b), 3), -eacces);
    EXPECT_EQ(priority_set_call(0, pid_of(b), 12), 0);
    EXPECT_EQ(task_nice(b), 12);
    EXPECT_EQ(task_nice(c), 0);
    b->signal_record = nullptr;
}

}  // namespace
}  // namespace kern
