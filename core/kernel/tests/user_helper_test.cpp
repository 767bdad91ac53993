// Helper programs on host: the capability limits' tunable, the runaway limit of module
// requests, and the waits for helpers enabled where they need not sleep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/identity/capability.h"
#include "core/kernel/setting.h"
#include "core/process/task_life.h"
#include "core/tests/identity_fixture.h"
#include "core/kernel/user_helper.h"

namespace kern {
namespace {

// Checks the limits on helper capabilities, the cap on module requests running at once, and the
// state and semaphore that decide whether helpers may start. All of these are globals that outlive
// a test, so the fixture saves and restores both limits and enables helpers again. The limits are
// reached through tunable entries, with the text passed in user memory as a real write would pass
// it. The semaphore is probed from outside, by trying to take its write side.
class user_helper_test : public identity_test {
protected:
    capability_set saved_bounding{}, saved_inheritable{};
    // The data field carries a small selector cast to a pointer, not the address of the limit; the
    // handler uses it to choose which limit to work on. The length of 8 is two 32-bit words.
    tunable_entry bounding{.name = "bounding", .data = reinterpret_cast<void*>(user_helper_caps_bounding), .max_length = 8, .mode = 0600,
                           .handler = user_helper_caps_setting, .bound_min = nullptr, .bound_max = nullptr};
    tunable_entry inheritable{.name = "inheritable", .data = reinterpret_cast<void*>(user_helper_caps_inheritable), .max_length = 8, .mode = 0600,
                              .handler = user_helper_caps_setting, .bound_min = nullptr, .bound_max = nullptr};
    void SetUp() override {
        identity_test::SetUp();
        saved_bounding = user_helper_bounding_limit;
        saved_inheritable = user_helper_inheritable_limit;
    }
    void TearDown() override {
        user_helper_bounding_limit = saved_bounding;
        user_helper_inheritable_limit = saved_inheritable;
        user_helpers_state = user_helpers_enabled;
        identity_test::TearDown();
    }
    // Copies the text without its terminator, so the handler has to stop at the length it is
    // given. An empty text arrives as length 0. The result is the handler's status, not a byte
    // count.
    int write(tunable_entry* e, const char* text) {
        size_t len = strlen(text);
        memcpy(user_good, text, len);
        u64 pos = 0;
        return e->handler(e, 1, user_good, &len, &pos);
    }
    // Uses memory 1024 bytes past the area for written text. The length goes in as the room, 63,
    // and comes back as the number of bytes produced, which bounds the returned string.
    std::string read(tunable_entry* e) {
        char* buf = reinterpret_cast<char*>(user_good + 1024);
        memset(buf, 0, 64);
        size_t len = 63;
        u64 pos = 0;
        EXPECT_EQ(e->handler(e, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    }
    // The write side can be taken only while nobody holds either side, so success means that no
    // reader is left. It is released at once to leave the semaphore as it was.
    static bool sem_free() {
        if (!rw_sem_try_write(&user_helpers_sem)) return false;
        rw_sem_release_write(&user_helpers_sem);
        return true;
    }
};

TEST_F(user_helper_test, a_capability_limit_is_only_ever_narrowed) {
    user_helper_bounding_limit = {{~0u, ~0u}};
    user_helper_inheritable_limit = {{~0u, 0xff}};
    EXPECT_EQ(read(&bounding), "4294967295\t4294967295\n");
    struct row {
        // The rows run in order on one limit, and each written word is ANDed into it. After
        // 0xfffffffe and 7, "-1 3" leaves the low word and makes the high one 7 & 3 = 3. Then "5"
        // gives 0xfffffffe & 5 = 4, and the later rows change nothing.
        const char* text;
        int result;
        u32 low, high;
    } rows[] = {
        {"4294967295 4294967295", 0, ~0u, ~0u},   // all ones leave it as it is
        {"0xfffffffe 7\n", 0, 0xfffffffe, 7},
        {"-1 3", 0, 0xfffffffe, 3},              // a negative word is skipped
        {"5", 0, 4, 3},                           // one word: the other stays
        {"1 x", -einval, 4, 3},                   // a bad word changes nothing
        {"", 0, 4, 3},                            // an empty write stores nothing
        {"0x1ffffffff", -einval, 4, 3},          // wider than a word
    };
    for (const row& r : rows) {
        EXPECT_EQ(write(&bounding, r.text), r.result) << r.text;
        EXPECT_EQ(user_helper_bounding_limit.word[0], r.low) << r.text;
        EXPECT_EQ(user_helper_bounding_limit.word[1], r.high) << r.text;
    }
    EXPECT_EQ(read(&bounding), "4\t3\n");
    // The other limit is its own.
    EXPECT_EQ(user_helper_inheritable_limit.word[1], 0xffu);
    // 0xff & 0xf0 = 0xf0 in the high word, while the zero clears the low word completely.
    EXPECT_EQ(write(&inheritable, "0 0xf0"), 0);
    EXPECT_EQ(user_helper_inheritable_limit.word[0], 0u);
    EXPECT_EQ(user_helper_inheritable_limit.word[1], 0xf0u);
    tunable_entry unknown = bounding;
    // A selector that names neither limit is refused.
    unknown.data = reinterpret_cast<void*>(uptr(3));
    EXPECT_EQ(write(&unknown, "0 0"), -einval);
}

TEST_F(user_helper_test, writing_a_limit_needs_both_capabilities_reading_does_not) {
    user_helper_bounding_limit = {{~0u, ~0u}};
    task_record* plain = make_task(self, 1000, 1000);
    run_as(plain);
    EXPECT_EQ(write(&bounding, "0 0"), -eperm);
    EXPECT_EQ(read(&bounding), "4294967295\t4294967295\n");
    run_as(self);
    // Either capability alone is not enough.
    for (int drop : {int(capability_setpcap), int(capability_sys_module)}) {
        credentials* c = self->active_credentials;
        capability_set saved = c->cap_effective;
        // The set is an array of 32-bit words: the upper part of the number picks the word and the
        // low five bits the bit. Number 33, for example, would be bit 1 of word 1.
        c->cap_effective.word[drop >> 5] &= ~(1u << (drop & 31));
        EXPECT_EQ(write(&bounding, "0 0"), -eperm) << drop;
        // Put back before the next pass, so each capability is missing on its own.
        c->cap_effective = saved;
    }
    // Still all ones after three refused writes; the same text then succeeds with both
    // capabilities present.
    EXPECT_EQ(user_helper_bounding_limit.word[0], ~0u);
    EXPECT_EQ(write(&bounding, "0 0"), 0);
    EXPECT_EQ(user_helper_bounding_limit.word[0], 0u);
}

TEST_F(user_helper_test, module_requests_past_the_runaway_limit_fail_and_report_five_times) {
    s32 saved_max = thread_count_max;
    // The limit is half of this, 30, as long as that is below 50.
    thread_count_max = 60;
    // The report count is global, so it must start at zero for the exact count of five below.
    module_request_runaway_reports = 0;
    // A name of 59 characters fits with its terminator in 60 bytes, and one of 60 does not.
    std::string name59(59, 'm'), name60(60, 'm');
    struct row {
        s32 running;
        const char* name;
        int result;
    } rows[] = {
        {29, name59.c_str(), -ebusy},   // the 30th runs (no helper queue on the host: refused)
        {29, name60.c_str(), -enametoolong},
        {30, "fmt-7f45", -enomem},     // the 31st is a runaway
        {49, "fmt-7f45", -enomem},
    };
    for (const row& r : rows) {
        module_requests_running = r.running;
        EXPECT_EQ(module_loader_request(true, r.name), r.result) << r.running;
        // A request counts itself while it runs and must take that back on each way out, refusals
        // included.
        EXPECT_EQ(module_requests_running, r.running) << "the count comes back";
    }
    // The running count is still 49 from the last row, above the limit of 30, so all ten are
    // refused. With the two runaways in the table that makes twelve, of which five are reported.
    for (int i = 0; i < 10; i++) module_loader_request(false, "fmt-7f45");
    EXPECT_EQ(module_request_runaway_reports, 5u);
    // With room for more than 50, 50 stays the limit.
    thread_count_max = 4096;
    // Half of 4096 would allow 2048, but the fixed cap of 50 is lower, so the 51st request is
    // refused.
    module_requests_running = 50;
    EXPECT_EQ(module_loader_request(true, "fmt-7f45"), -enomem);
    module_requests_running = 0;
    thread_count_max = saved_max;
}

// A result of 0 means opposite things in the two waits: the untimed one has succeeded and holds
// the read side, while the timed one has run out of time and holds nothing. A timed success
// returns the time left, here the full 7 because no sleep was needed.
TEST_F(user_helper_test, waits_for_enabled_helpers_hold_the_read_side_only_on_success) {
    struct row {
        u32 state;
        long timeout;   // -2: the untimed wait
        long result;
        bool held;
    } rows[] = {
        {user_helpers_enabled, -2, 0, true},
        {user_helpers_disabled, -2, -eagain, false},
        {user_helpers_enabled, 7, 7, true},
        {user_helpers_enabled, 0, 0, false},   // no time at all: nothing held
        {user_helpers_disabled, 0, 0, false},
        {user_helpers_freezing, 0, 0, false},
        {user_helpers_enabled, -1, -einval, false},
    };
    for (const row& r : rows) {
        user_helpers_set_disabled(r.state);
        long got = r.timeout == -2 ? user_helpers_wait_enabled() : user_helpers_wait_enabled_timed(r.timeout);
        EXPECT_EQ(got, r.result) << r.state << " " << r.timeout;
        EXPECT_EQ(!sem_free(), r.held) << r.state << " " << r.timeout;
        // A successful wait leaves the caller owning the read side, so it must be released before
        // the check that the semaphore is free.
        if (r.held) user_helpers_read_release();
        EXPECT_TRUE(sem_free());
        // The waits must leave the task marked as running, even when they give up.
        EXPECT_EQ(self->run_state, task_state_running);
    }
}

TEST_F(user_helper_test, forbidding_sets_the_state_and_refuses_state_zero) {
    // Enabled is not a way to forbid helpers, so it is refused and the state stays as it was.
    EXPECT_EQ(user_helpers_forbid(user_helpers_enabled), -einval);
    EXPECT_EQ(user_helpers_state, user_helpers_enabled);
    EXPECT_EQ(user_helpers_forbid(user_helpers_disabled), 0);   // nothing running
    EXPECT_EQ(user_helpers_state, user_helpers_disabled);
    user_helper_request* r = user_helper_prepare("/sbin/helper", nullptr, nullptr, alloc_kernel);
    ASSERT_NE(r, nullptr);
    // Preparing a request works while helpers are disabled; the refusal comes when it is run, and
    // the running count ends at zero.
    EXPECT_EQ(user_helper_run(r, user_helper_mode_exec), -ebusy);
    EXPECT_EQ(user_helpers_running, 0);
    user_helpers_set_disabled(user_helpers_enabled);
    EXPECT_EQ(user_helpers_state, user_helpers_enabled);
    // Neither forbidding nor enabling may leave the semaphore held.
    EXPECT_TRUE(sem_free());
}

}  // namespace
}  // namespace kern
