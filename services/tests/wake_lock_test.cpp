// User-space wake locks: names as prefixes of each other, the lock text's forms, the lock
// limit, the reclaim pass every 101st unlock, and the listing's bound.
#include <string>

#include "sched/work/tests/work_fixture.h"
#include "irq_time/time/timekeeping.h"
#include "services/wake_lock.h"

namespace kern {
namespace {

class wake_lock_test : public work_test {
protected:
    void TearDown() override {
        wake_locks_drop_all();
        EXPECT_EQ(wake_sources_active(), 0u);
        work_test::TearDown();
    }
    static user_wake_lock* find(const char* name) { return user_wake_lock_lookup(name, u32(strlen(name)), false); }
    static std::string listing(bool active) {
        char buf[wake_locks_show_size];
        int n = wake_locks_show(buf, active);
        return std::string(buf, size_t(n));
    }
};

TEST_F(wake_lock_test, a_name_and_its_prefix_are_two_locks) {
    EXPECT_EQ(wake_lock_write("abcd"), 0);
    EXPECT_TRUE(is_err(find("abc")));
    EXPECT_EQ(wake_unlock_write("abc"), -22);
    EXPECT_EQ(wake_lock_write("abc\n"), 0);
    EXPECT_EQ(wake_locks_count(), 2u);
    EXPECT_EQ(listing(true), "abc abcd\n");
    EXPECT_EQ(wake_unlock_write("abcd\n"), 0);
    EXPECT_EQ(listing(true), "abc\n");
    EXPECT_EQ(listing(false), "abcd\n");
    EXPECT_EQ(wake_unlock_write("abcd"), 0);  // already inactive: allowed
    EXPECT_EQ(wake_unlock_write("abc"), 0);
    EXPECT_EQ(listing(true), "\n");
    EXPECT_EQ(wake_locks_count(), 2u);        // kept for reuse
}

TEST_F(wake_lock_test, lock_text_forms) {
    struct {
        const char* text;
        int result;
        bool held;   // active without an end
        bool timed;
    } cases[] = {
        {"", -22, false, false},
        {" name", -22, false, false},
        {"\nname", -22, false, false},
        {"plain", 0, true, false},
        {"newline\n", 0, true, false},
        {"one_ns 1", 0, false, true},
        {"tabbed\t\t2000000", 0, false, true},
        {"with_newline 5\n", 0, false, true},
        {"near_max 18446744073709551615", 0, false, true},
        {"junk 12x", -22, false, false},
        {"two 1 2", -22, false, false},
        {"negative -5", -22, false, false},
        {"overflow 18446744073709551616", -22, false, false},
        {"blank_then_nothing \n", -22, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wake_lock_write(c.text), c.result);
        if (c.result) continue;
        std::string name(c.text, strcspn(c.text, " \t\n"));
        user_wake_lock* l = find(name.c_str());
        ASSERT_FALSE(is_err(l));
        EXPECT_TRUE(wake_source_active(&l->source));
        EXPECT_EQ(l->source.timed, c.timed);
        EXPECT_EQ(c.held, !c.timed);
    }
    // Refused texts made no lock.
    EXPECT_EQ(wake_locks_count(), 6u);
    // 1 ns keeps the lock for a millisecond (one tick here); the largest value saturates
    // instead of wrapping to a short time.
    user_wake_lock* one = find("one_ns");
    EXPECT_EQ(one->source.timed_until, u32(tick_count) + 1);
    user_wake_lock* big = find("near_max");
    EXPECT_GT(s32(big->source.timed_until - u32(tick_count)), 1000 * 1000);
    // The timed end releases a timed lock, never a held one.
    one->source.timer.callback(one->source.timer.data);
    EXPECT_FALSE(wake_source_active(&one->source));
    EXPECT_EQ(wake_lock_write("plain 1"), 0);  // held stays held
    user_wake_lock* plain = find("plain");
    EXPECT_FALSE(plain->source.timed);
    plain->source.timer.callback(plain->source.timer.data);
    EXPECT_TRUE(wake_source_active(&plain->source));
}

TEST_F(wake_lock_test, at_most_101_locks) {
    char name[16];
    for (int i = 0; i < 101; i++) {
        snprintf(name, sizeof name, "l%03d", i);
        ASSERT_EQ(wake_lock_write(name), 0) << i;
    }
    EXPECT_EQ(wake_lock_write("one_more"), -28);
    EXPECT_TRUE(is_err(find("one_more")));
    EXPECT_EQ(wake_lock_write("l050"), 0);  // an existing one is no new lock
    EXPECT_EQ(wake_locks_count(), 101u);
}

// The 101st unlock walks from the least recently used end: idle inactive locks go, an active
// one is skipped, and the first lock used within five minutes ends the walk even with idle
// locks beyond it.
TEST_F(wake_lock_test, reclaim_on_the_101st_unlock) {
    for (const char* n : {"a", "b", "c", "d", "e"}) ASSERT_EQ(wake_lock_write(n), 0);
    for (const char* n : {"a", "c", "d", "e"}) wakeup_release(&find(n)->source);
    // Recency, least recent first: a b c d e; then "u", unlocked 101 times, in front.
    ASSERT_EQ(wake_lock_write("u"), 0);
    for (int i = 0; i < 100; i++) ASSERT_EQ(wake_unlock_write("u"), 0);
    s64 old = mono_time_ns() - wake_lock_idle_ns - 1;
    for (const char* n : {"a", "b", "c", "e"}) find(n)->source.last_activity_ns = old;
    EXPECT_EQ(wake_locks_count(), 6u) << "no pass before the 101st unlock";
    ASSERT_EQ(wake_unlock_write("u"), 0);
    EXPECT_TRUE(is_err(find("a")));
    EXPECT_FALSE(is_err(find("b")));   // active: skipped
    EXPECT_TRUE(is_err(find("c")));
    EXPECT_FALSE(is_err(find("d")));   // used recently: the walk stops here
    EXPECT_FALSE(is_err(find("e")));   // idle, but beyond d
    EXPECT_EQ(wake_locks_count(), 4u);
    // The count starts again: the next 100 unlocks reclaim nothing.
    find("e")->source.last_activity_ns = old;
    find("d")->source.last_activity_ns = old;
    for (int i = 0; i < 100; i++) ASSERT_EQ(wake_unlock_write("u"), 0);
    EXPECT_EQ(wake_locks_count(), 4u);
}

TEST_F(wake_lock_test, listing_stays_in_its_buffer) {
    std::string base(60, 'n');
    for (int i = 0; i < 101; i++) ASSERT_EQ(wake_lock_write((base + std::to_string(1000 + i)).c_str()), 0);
    char buf[wake_locks_show_size + 16];
    memset(buf, 0x5a, sizeof buf);
    int n = wake_locks_show(buf, true);
    EXPECT_LE(n, int(wake_locks_show_size));
    EXPECT_GT(n, int(wake_locks_show_size) - 64);  // filled, not stopped early
    EXPECT_EQ(buf[n - 1], '\n');
    for (u32 i = wake_locks_show_size; i < sizeof buf; i++) EXPECT_EQ(buf[i], 0x5a);
}

}  // namespace
}  // namespace kern
