// Timer usage statistics: the control write's rules, counts kept by a second switch-on, the
// table's capacity with the overflow count, and the shown totals.
#include <gtest/gtest.h>

#include <string>

#include "irq_time/timers/timer_usage.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// Written from a buffer that the user-copy routines take as user memory.
char control[4];

long control_write(const char* text, u32 count, s64 position = 0) {
    __builtin_memcpy(control, text, count);
    return timer_usage_write(nullptr, control, count, &position);
}

std::string shown() {
    static char buffer[1 << 17];
    text_iterator it = {};
    it.buffer = buffer;
    it.size = sizeof buffer;
    EXPECT_EQ(timer_usage_show(&it, nullptr), 0);
    return std::string(buffer, it.count);
}

char name[16] = "worker";
void note(uptr timer, u32 times = 1) {
    for (u32 i = 0; i < times; i++) timer_usage_note(reinterpret_cast<void*>(timer), 7, 0x1000, 0x2000, name, 0);
}

TEST(timer_usage, control_writes_are_two_bytes_at_the_start) {
    EXPECT_EQ(control_write("1\n\n", 3), -einval);
    EXPECT_EQ(control_write("1\n", 2, 1), -einval);
    EXPECT_EQ(control_write("x\n", 2), -einval);
    EXPECT_EQ(control_write("0\n", 2), 2);  // off while off: nothing changes
    EXPECT_EQ(timer_statistics_active, 0u);
    note(0x10);  // not counting
    EXPECT_EQ(timer_usage_count, 0u);
}

TEST(timer_usage, a_second_switch_on_keeps_the_counts_and_a_full_table_counts_overflow) {
    ASSERT_EQ(control_write("1\n", 2), 2);
    note(0x10, 3);
    ASSERT_EQ(control_write("1\n", 2), 2);
    note(0x10);
    EXPECT_EQ(timer_usage_count, 1u);
    std::string one = shown();
    EXPECT_NE(one.find("       4 timer      pid 7 worker"), std::string::npos) << one;
    EXPECT_NE(one.find("4 expiries in all\n"), std::string::npos) << one;  // under a second: no rate
    for (uptr t = 1; t <= timer_usage_capacity; t++) note(0x10 + 16 * t);
    EXPECT_EQ(timer_usage_count, timer_usage_capacity);
    EXPECT_EQ(timer_usage_overflow, 1u);  // the 1025th distinct key
    note(0x10 + 16 * timer_usage_capacity, 2);
    EXPECT_EQ(timer_usage_overflow, 3u);
    EXPECT_NE(shown().find("expiries not counted (table full): 3\n"), std::string::npos);
    ASSERT_EQ(control_write("0\n", 2), 2);
    note(0x10);
    EXPECT_EQ(timer_usage_overflow, 3u);
    // A new run starts from an empty table.
    ASSERT_EQ(control_write("1\n", 2), 2);
    EXPECT_EQ(timer_usage_count, 0u);
    EXPECT_EQ(timer_usage_overflow, 0u);
    ASSERT_EQ(control_write("0\n", 2), 2);
}

}  // namespace
}  // namespace kern
