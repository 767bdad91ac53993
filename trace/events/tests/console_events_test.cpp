// The console event: the text of a range of a ring, put back together where the range wraps
// round the ring's end, without the line feed that ends it, and cut to one message's worth
// when the range is longer.
#include "core/log/console.h"
#include "core/log/console_trace.h"
#include "core/log/kernel_log.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_console;

namespace event_testing {
namespace {

class console_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_console});
        install_listed(&trace_event_console);
    }
};

TEST_F(console_events_test, a_range_records_its_text) {
    // Positions only grow: 44 is index 12 of a 16-byte ring, and "hello\n" runs past its end.
    static const char ring[] = "o\nxxxxxxxxxxhell";
    static char long_ring[4096];
    memset(long_ring, 'a', sizeof long_ring);
    const u32 cut = log_format_buffer_size;
    // The ring keeps a string's record length in 4-byte units.
    auto rounded = [](u32 n) { return (n + 3) & ~3u; };
    const event_row rows[] = {
        {"console", [&] { tracepoint_fire(tracepoint_console, ring, 44u, 50u, 16u); }, rounded(16 + 6),
         {{12, 16 | (6u << 16)}, {16, 6, 0x006f6c6c6568ull}}, "console: msg=hello"},
        {"console", [&] { tracepoint_fire(tracepoint_console, ring, 2u, 6u, 16u); }, rounded(16 + 5),
         {{12, 16 | (5u << 16)}, {16, 0x78787878}, {20, 1, 0}}, "console: msg=xxxx"},
        {"console", [&] { tracepoint_fire(tracepoint_console, static_cast<const char*>(long_ring), 100u, 3100u, 4096u); },
         rounded(16 + cut + 1), {{12, 16 | ((cut + 1) << 16)}, {16 + cut - 1, 1, 'a'}, {16 + cut, 1, 0}},
         "console: msg=" + std::string(cut, 'a')},
    };
    check_event_rows(rows, "console");
    EXPECT_EQ(tracepoint_console.enabled, 0);
}

// The flush hands the consoles the ring line by line without the level prefixes: each line is
// a record, even with no console to take it.
TEST_F(console_events_test, a_flush_records_each_line_it_gives_the_consoles) {
    char* saved_ring = log_ring;
    const u32 saved_size = log_ring_size;
    alignas(64) static char ring[64];
    log_ring_setup(ring, sizeof ring);
    console_state_reset();
    const char text[] = "<4>one\n<7>two\n";
    memcpy(ring, text, sizeof text - 1);
    log_end_index = sizeof text - 1;
    ASSERT_EQ(events_set_clear_by_name(nullptr, "console", nullptr, 1), 0);
    console_take();
    console_release_and_flush();
    events_set_clear_by_name(nullptr, "console", nullptr, 0);
    log_ring_setup(saved_ring, saved_size);
    console_state_reset();
    std::string lines = listing();
    EXPECT_NE(lines.find("console: msg=one\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("console: msg=two\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
