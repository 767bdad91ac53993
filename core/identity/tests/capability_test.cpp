// Capability tests, the header versions and the get and set calls, with the arithmetic of
// the security hooks on the sets.
#include "base/security_hooks.h"
#include "core/identity/capability.h"
#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

using cap_test = identity_test;

capability_user_header* header_at(u8* p, u32 version, s32 pid) {
    auto* h = reinterpret_cast<capability_user_header*>(p);
    *h = {version, pid};
    return h;
}

TEST_F(cap_test, a_successful_test_marks_the_task_and_a_failed_one_does_not) {
    self->task_flags = 0;
    EXPECT_TRUE(capability_check(capability_sys_admin));
    EXPECT_TRUE(self->task_flags & task_flag_used_privilege);
    become(1000, 1000, false);
    self->task_flags = 0;
    EXPECT_FALSE(capability_check(capability_sys_admin));
    EXPECT_FALSE(capability_check_own_ns(capability_setuid));
    EXPECT_EQ(self->task_flags & task_flag_used_privilege, 0u);
    // Another task's real credentials, without marking anyone.
    task_record* root = make_task(nullptr, 0, 0);
    root->task_flags = 0;
    EXPECT_TRUE(task_capability_test_init_ns(root, capability_kill));
    EXPECT_TRUE(task_capability_test_quiet(root, &initial_user_namespace, 36));
    EXPECT_FALSE(task_capability_test_quiet_init_ns(self, capability_kill));
    EXPECT_EQ(root->task_flags, 0u);
}

using cap_death_test = identity_test;

TEST_F(cap_death_test, numbers_outside_0_to_36_trap) {
    EXPECT_DEATH(capability_check(37), "invalid capability 37");
    EXPECT_DEATH(capability_check(-1), "invalid capability -1");
    EXPECT_DEATH(task_capability_test_init_ns(self, 1000), "invalid capability 1000");
}

TEST_F(cap_test, header_versions_are_answered_and_never_trusted) {
    struct {
        u32 version;
        int result, words;
        u32 version_after;
    } cases[] = {{capability_version_1, 0, 1, capability_version_1},
                 {capability_version_2, 0, 2, capability_version_2},
                 {capability_version_3, 0, 2, capability_version_3},
                 {0x12345678, -einval, 0, capability_version_3},
                 {0, -einval, 0, capability_version_3}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto* h = header_at(user_good, c.version, 0);
        int words = 0;
        EXPECT_EQ(capability_version_check(h, &words), c.result);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(h->version, c.version_after);
    }
    int words;
    EXPECT_EQ(capability_version_check(reinterpret_cast<capability_user_header*>(user_bad), &words), -efault);
    // Probing with null data: the preferred version comes back, and success.
    auto* h = header_at(user_good, 0x1, 0);
    EXPECT_EQ(capability_get_call(h, nullptr), 0);
    EXPECT_EQ(h->version, capability_version_3);
    h = header_at(user_good, 0x1, 0);
    EXPECT_EQ(capability_get_call(h, reinterpret_cast<capability_user_data*>(user_good + 64)), -einval);
    EXPECT_EQ(capability_get_call(reinterpret_cast<capability_user_header*>(user_bad), nullptr), -efault);
}

TEST_F(cap_test, get_reports_the_sets_of_the_caller_or_a_named_task) {
    auto* data = reinterpret_cast<capability_user_data*>(user_good + 64);
    task_record* other = make_task(self, 1000, 1000);
    struct {
        u32 version;
        s32 pid;
        int result;
        u32 eff1;  // effective word 1 written (0xdead: not written)
    } cases[] = {{capability_version_3, 0, 0, 0x1f},
                 {capability_version_3, 1, 0, 0x1f},
                 {capability_version_3, -1, -einval, 0xdead},
                 {capability_version_3, 9999, -esrch, 0xdead},
                 {capability_version_1, 0, 0, 0xdead},
                 {capability_version_3, 2, 0, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.pid);
        data[0] = data[1] = {0xdead, 0xdead, 0xdead};
        s32 pid = c.pid == 2 ? pid_of(other) : c.pid;
        EXPECT_EQ(capability_get_call(header_at(user_good, c.version, pid), data), c.result);
        EXPECT_EQ(data[1].effective, c.eff1);
        if (c.result == 0) {
            EXPECT_EQ(data[0].effective, c.pid == 2 ? 0u : 0xffffffffu);
        }
    }
    EXPECT_EQ(capability_get_call(header_at(user_good, capability_version_3, 0),
                                  reinterpret_cast<capability_user_data*>(user_bad - 12)),
              -efault);
}

TEST_F(cap_test, set_changes_only_the_callers_own_sets_within_the_arithmetic) {
    auto* data = reinterpret_cast<capability_user_data*>(user_good + 64);
    task_record* other = make_task(self, 0, 0);
    // Start below the full sets, so that there is something to gain.
    credentials* c = creds_prepare();
    c->cap_permitted = {{0xff, 0}};
    c->cap_effective = {{0x0f, 0}};
    c->cap_inheritable = {{0x01, 0}};
    c->cap_bounding = {{0xffff, 0}};
    creds_commit(c);
    struct {
        const char* what;
        s32 pid;
        capability_user_data word0;
        int result;
    } cases[] = {
        {"another process", 2, {0x0f, 0xff, 0x01}, -eperm},
        {"permitted gained", 0, {0x0f, 0x1ff, 0x01}, -eperm},
        {"effective beyond permitted", 0, {0x1f0, 0xff, 0x01}, -eperm},
        {"inheritable beyond permitted and bounding", 0, {0x0f, 0xff, 0x10000}, -eperm},
        {"drop and move", 0, {0x03, 0x0f, 0x0f}, 0},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        const credentials* before = creds();
        data[0] = k.word0;
        data[1] = {};
        s32 pid = k.pid == 2 ? pid_of(other) : k.pid;
        EXPECT_EQ(capability_set_call(header_at(user_good, capability_version_3, pid), data), k.result);
        if (k.result) {
            EXPECT_EQ(creds(), before);
        }
    }
    EXPECT_EQ(creds()->cap_effective.word[0], 0x03u);
    EXPECT_EQ(creds()->cap_permitted.word[0], 0x0fu);
    EXPECT_EQ(creds()->cap_inheritable.word[0], 0x0fu);
    EXPECT_EQ(capability_set_call(header_at(user_good, capability_version_3, 0),
                                  reinterpret_cast<capability_user_data*>(user_bad - 12)),
              -efault);
    EXPECT_EQ(capability_set_call(header_at(user_good, 7, 0), data), -einval);
}

}  // namespace
}  // namespace kern
