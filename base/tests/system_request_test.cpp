// The system-request table and its trigger file: one handler per printable key, the trigger's
// first byte runs it, only the administrator may write, and an unreadable buffer is -14.
#include <gtest/gtest.h>

#include <cstring>

#include "base/host/user_fault.h"
#include "base/system_request.h"
#include "core/identity/capability.h"
#include "core/tests/identity_fixture.h"

namespace kern {
namespace {

// -1 stands for "no handler has run"; the tests put it back before each step that must run
// nothing.
int ran_key = -1;
void record(int key) { ran_key = key; }
const system_request_handler handler = {record, "test(t)", "test key"};
const system_request_handler other = {record, "other(t)", "other key"};

class system_request_test : public identity_test {
protected:
    // Frees the key for the next test and removes the fault hook, which is global and would
    // otherwise make later user accesses fail too.
    void TearDown() override {
        system_request_unregister('t', &handler);
        host_user_fault = nullptr;
        identity_test::TearDown();
    }
};

TEST_F(system_request_test, one_handler_per_printable_key) {
    EXPECT_EQ(system_request_register('t', &handler), 0);
    EXPECT_EQ(system_request_register('t', &other), -16);
    // 0x1f and 0x7f lie just outside the printable range 0x20 to 0x7e.
    for (int key : {0x1f, 0x7f, 0x80, -1}) EXPECT_EQ(system_request_register(key, &other), -22) << key;
    EXPECT_EQ(system_request_register('u', nullptr), -22);
    // Removal has to name the registered handler; the run below shows that the refused attempt
    // left it in place.
    EXPECT_EQ(system_request_unregister('t', &other), -2);
    system_request_run('t');
    EXPECT_EQ(ran_key, 't');
    ran_key = -1;
    system_request_run('u');   // no handler: the list of keys, nothing run
    EXPECT_EQ(ran_key, -1);
}

TEST_F(system_request_test, the_trigger_runs_its_first_byte_for_the_administrator_only) {
    ASSERT_EQ(system_request_register('t', &handler), 0);
    char* text = reinterpret_cast<char*>(user_good);
    std::strcpy(text, "tx");
    EXPECT_EQ(system_request_trigger_write(text, 2), 2);
    EXPECT_EQ(ran_key, 't');
    ran_key = -1;
    EXPECT_EQ(system_request_trigger_write(text, 0), 0);
    EXPECT_EQ(ran_key, -1);

    // A stack copy loses the one capability, so the shared credentials stay intact; the saved
    // pointer must go back before this copy dies.
    credentials plain = *self->active_credentials;
    plain.cap_effective.word[0] &= ~(1u << capability_sys_admin);
    credentials* saved = self->active_credentials;
    self->active_credentials = &plain;
    EXPECT_EQ(system_request_trigger_write(text, 2), -1);
    self->active_credentials = saved;
    EXPECT_EQ(ran_key, -1);

    // The buffer still holds "tx" and the rights are restored, so only the simulated fault can
    // cause the -14.
    host_user_fault = [](const void*) { return true; };
    EXPECT_EQ(system_request_trigger_write(text, 2), -14);
    EXPECT_EQ(ran_key, -1);
}

}  // namespace
}  // namespace kern
