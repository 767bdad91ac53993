#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/preempt.h"
#include "trace/trace_clock.h"

namespace kern {
namespace {

TEST(trace_clock, counter_gives_consecutive_numbers) {
    u64 a = tclock_counter();
    u64 b = tclock_counter();
    EXPECT_EQ(b, a + 1);
}

// The global clock never hands out a value below the last one, whatever this CPU's own
// clock says; an NMI bypasses the shared state and its lock.
TEST(trace_clock, global_clock_never_goes_back) {
    u64 local = tclock_global();
    const u64 ahead = local + (u64(1) << 40);
    tclock_global_state.last_value = ahead;   // another CPU's clock ran ahead
    EXPECT_EQ(tclock_global(), ahead);
    EXPECT_GE(tclock_global(), ahead);
    preempt_add(nmi_unit);
    EXPECT_LT(tclock_global(), ahead);
    preempt_sub(nmi_unit);
    EXPECT_GE(tclock_global_state.last_value, ahead);
    u16 w = tclock_global_state.ticket_word;
    EXPECT_EQ(u8(w), u8(w >> 8));   // every ticket drawn was served
    tclock_global_state.last_value = 0;
}

TEST(trace_clock, names_select_entries) {
    struct {
        const char* text;
        int index;
    } cases[] = {
        {"local", 0},   {"global\n", 1}, {"  counter \n", 2}, {"glob", -22},
        {"", -22},      {"localx", -22}, {"Local", -22},
    };
    for (auto& c : cases) EXPECT_EQ(trace_clock_lookup(c.text, strlen(c.text)), c.index) << c.text;
    std::string long_name(64, ' ');
    long_name.replace(0, 5, "local");
    EXPECT_EQ(trace_clock_lookup(long_name.data(), long_name.size()), -22);   // 64 bytes
    EXPECT_EQ(trace_clock_lookup(long_name.data(), 63), 0);
    EXPECT_EQ(trace_clock_table[0].clock, tclock_local);

    char buf[64];
    trace_clock_index = 1;
    trace_clock_names_show(buf, sizeof buf);
    EXPECT_STREQ(buf, "local [global] counter\n");
    trace_clock_index = 0;
    EXPECT_EQ(trace_clock_names_show(buf, 8), 7u);
    EXPECT_STREQ(buf, "[local]");
}

}  // namespace
}  // namespace kern
