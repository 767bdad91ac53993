// Printing a saved call chain: at most the capacity, never the end marker.
#include <gtest/gtest.h>

#include "core/log/call_chain.h"
#include "core/tests/log_fixture.h"

namespace kern::testing {
namespace {

using call_chain_test = log_test;

TEST_F(call_chain_test, prints_at_most_the_capacity_and_never_the_end_marker) {
    u32 entries[3] = {0x1234, 0x5678, stack_trace_end};
    stack_trace_record r = {9, 3, entries, 0};   // a count past the array
    stack_trace_print(&r, 2);
    std::string text = logged();
    EXPECT_NE(text.find("   [<00001234>] 0x1234"), std::string::npos) << text;
    EXPECT_NE(text.find("[<00005678>]"), std::string::npos);
    EXPECT_EQ(text.find("ffffffff"), std::string::npos) << text;
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << text;
}

}  // namespace
}  // namespace kern::testing
