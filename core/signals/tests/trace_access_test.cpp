// The tracing access check: matching ids, the tracing capability, spaces that may not be
// dumped, the override, and the address space handed out for a remote access.
#include <gtest/gtest.h>

#include "core/process/task_access.h"
#include "core/signals/trace_access.h"
#include "core/tests/signal_fixture.h"
#include "vfs/exec/dumpable.h"

namespace kern {
namespace {

class trace_access_test : public signal_test {
protected:
    void SetUp() override {
        signal_test::SetUp();
        self->own_address_space = self->active_address_space = address_space_alloc();
        ASSERT_NE(self->own_address_space, nullptr);
    }
};

void set_ids(task_record* t, u32 ruid, u32 euid, u32 suid, u32 gid) {
    credentials* c = t->real_credentials;
    c->real_uid = ruid;
    c->effective_uid = euid;
    c->saved_uid = suid;
    c->real_gid = c->effective_gid = c->saved_gid = gid;
}

TEST_F(trace_access_test, ids_capability_dumpability_and_override) {
    task_record* target = fork_from(self);
    // The child's credentials are its own copy: change them without touching the caller's.
    credentials* fresh = creds_prepare();
    creds_put(target->real_credentials);
    creds_put(target->active_credentials);
    target->real_credentials = creds_get(fresh);
    target->active_credentials = fresh;
    become(1000, 100, false);
    struct row {
        u32 ruid, euid, suid, gid;
        bool capable;
        u32 dump_mode;
        int result;
    } rows[] = {
        {1000, 1000, 1000, 100, false, 1, 0},
        {1000, 1000, 0, 100, false, 1, -eperm},     // a saved id of another user
        {1000, 0, 1000, 100, false, 1, -eperm},
        {1000, 1000, 1000, 101, false, 1, -eperm},  // another group
        {0, 0, 0, 0, true, 1, 0},
        {1000, 1000, 1000, 100, false, 0, -eperm},  // not dumpable: the capability is needed
        {1000, 1000, 1000, 100, false, 2, -eperm},
        {1000, 1000, 1000, 100, true, 0, 0},
    };
    for (const row& r : rows) {
        set_ids(target, r.ruid, r.euid, r.suid, r.gid);
        become(1000, 100, r.capable);
        mm_dumpable_set(target->own_address_space, r.dump_mode);
        EXPECT_EQ(trace_access_check(target, trace_mode_attach), r.result) << r.ruid << " " << r.euid;
        EXPECT_EQ(trace_access_allowed(target, trace_mode_read | trace_mode_no_audit), r.result == 0);
    }
    EXPECT_EQ(trace_access_check(self, trace_mode_attach), 0);  // oneself, always
    trace_inspect_override = 1;
    EXPECT_EQ(trace_access_check(target, trace_mode_attach), 0);
    trace_inspect_override = 0;

    // The space for a remote access: refused without the resource capability, else referenced.
    become(1000, 100, false);
    address_space_record* space = task_address_space_for_access(target, task_access_attach);
    EXPECT_EQ(space, err_ptr<address_space_record>(-eacces));
    set_ids(target, 1000, 1000, 1000, 100);
    mm_dumpable_set(target->own_address_space, 1);
    space = task_address_space_for_access(target, task_access_attach);
    ASSERT_FALSE(is_err_or_null(space));
    EXPECT_EQ(space, target->own_address_space);
    address_space_put(space);
    become(0, 0, true);
    exit_as(target, 0);
}

}  // namespace
}  // namespace kern
