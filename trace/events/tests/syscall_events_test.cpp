// System-call events from synthetic register frames: entry records of the call's argument
// count (none: 16 bytes), exit records of 20, calls without metadata or with a negative
// number record nothing, two enabled calls share one attached routine, and the lines read
// as the call with its arguments and its result.
#include "trace/event_filter.h"
#include "trace/events/syscall_events.h"
#include "trace/events/tests/event_fixture.h"
#include "x86/debug/trace_hooks.h"
#include "x86/entry/register_frame.h"

namespace kern {
namespace event_testing {
namespace {

class syscall_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_syscall_entry, &tracepoint_syscall_exit});
        syscall_metadata_table_build();
        for (long n : {3L, 20L}) {
            install_listed(&meta(n)->enter_event);
            install_listed(&meta(n)->exit_event);
        }
    }
    static syscall_metadata* meta(long n) { return syscall_metadata_of(n); }
    static register_frame frame(s32 number, u32 result = 0) {
        register_frame f{};
        f.bx = 0x11;
        f.cx = 0x22;
        f.dx = 0x33;
        f.si = 0x44;
        f.orig_ax = u32(number);
        f.ax = result;
        return f;
    }
    static void call(s32 number, u32 result) {
        register_frame f = frame(number, result);
        tracepoint_fire(tracepoint_syscall_entry, &f, long(number));
        f.ax = result;
        tracepoint_fire(tracepoint_syscall_exit, &f, long(s32(result)));
    }
    static void set(trace_event_desc& d, int on) {
        mutex_acquire(&trace_event_mutex);
        ASSERT_EQ(trace_event_enable_set(&d, on), 0);
        mutex_release(&trace_event_mutex);
    }
};

TEST_F(syscall_events_test, metadata_follows_the_published_table) {
    ASSERT_NE(meta(3), nullptr);
    EXPECT_STREQ(meta(3)->name, "read");
    EXPECT_EQ(meta(3)->argument_count, 3u);
    EXPECT_STREQ(meta(3)->names[1], "buffer");
    EXPECT_EQ(meta(20)->argument_count, 0u);
    EXPECT_EQ(meta(17), nullptr);    // a number with no handler
    EXPECT_EQ(meta(-1), nullptr);
    EXPECT_EQ(meta(349), nullptr);
    EXPECT_STREQ(meta(3)->enter_event.print_format,
                 "\"fd: 0x%08lx, buffer: 0x%08lx, count: 0x%08lx\", ((unsigned long)(REC->fd)), "
                 "((unsigned long)(REC->buffer)), ((unsigned long)(REC->count))");
}

TEST_F(syscall_events_test, records_have_the_sizes_and_words_of_their_calls) {
    set(meta(3)->enter_event, 1);
    set(meta(3)->exit_event, 1);
    set(meta(20)->enter_event, 1);
    EXPECT_EQ(tracepoint_syscall_entry.enabled, 1);
    call(3, 5);
    call(20, 77);     // its exit event is off
    call(17, 0);      // no metadata
    call(-1, 0);      // not entered through a system call
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r[0].size(), 28u);
    EXPECT_EQ(at<u16>(r[0], 0), meta(3)->enter_event.output.type);
    EXPECT_EQ(at<s32>(r[0], 12), 3);
    EXPECT_EQ(at<u32>(r[0], 16), 0x11u);
    EXPECT_EQ(at<u32>(r[0], 24), 0x33u);
    ASSERT_EQ(r[1].size(), 20u);
    EXPECT_EQ(at<u16>(r[1], 0), meta(3)->exit_event.output.type);
    EXPECT_EQ(at<s32>(r[1], 16), 5);
    ASSERT_EQ(r[2].size(), 16u);
    EXPECT_EQ(at<s32>(r[2], 12), 20);
    // One call off: the other still records; both off: the routine leaves the trace point.
    set(meta(3)->enter_event, 0);
    EXPECT_EQ(tracepoint_syscall_entry.enabled, 1);
    call(3, 5);
    call(20, 1);
    r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(at<u16>(r[0], 0), meta(3)->exit_event.output.type);
    EXPECT_EQ(at<s32>(r[1], 12), 20);
    set(meta(20)->enter_event, 0);
    EXPECT_EQ(tracepoint_syscall_entry.enabled, 0);
    set(meta(3)->exit_event, 0);
}

TEST_F(syscall_events_test, lines_show_the_call_arguments_and_result) {
    set(meta(3)->enter_event, 1);
    set(meta(3)->exit_event, 1);
    call(3, u32(-9));
    std::string text = listing();
    EXPECT_NE(text.find(": read(fd: 11, buffer: 22, count: 33)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": read -> 0xfffffff7\n"), std::string::npos) << text;
    set(meta(3)->enter_event, 0);
    set(meta(3)->exit_event, 0);
}

TEST_F(syscall_events_test, the_entry_filter_selects_by_argument) {
    set(meta(3)->enter_event, 1);
    ASSERT_EQ(event_filter_apply(&meta(3)->enter_event, "fd == 0x12"), 0);
    call(3, 0);
    register_frame f = frame(3);
    f.bx = 0x12;
    tracepoint_fire(tracepoint_syscall_entry, &f, 3L);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(at<u32>(r[0], 16), 0x12u);
    set(meta(3)->enter_event, 0);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
