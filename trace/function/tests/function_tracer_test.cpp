// The function tracer: one entry record per call into the global array (through the trace
// core's rings), no second record from a nested call on the same CPU, the stack option; and
// the trace-on / trace-off commands with counts on real traced functions.
#include "trace/function/function_tracer.h"
#include "trace/function/tests/fnhook_fixture.h"
#include "trace/tests/trace_core_fixture.h"

namespace kern {
namespace {

class function_tracer_records : public trace_testing::trace_core_test {
protected:
    void SetUp() override {
        trace_core_test::SetUp();
        fnhook_forget();
        fn_tracer_options.value = 0;
    }
    void TearDown() override {
        fnhook_forget();
        trace_core_test::TearDown();
    }
};

TEST_F(function_tracer_records, each_call_writes_one_entry_record_and_a_nested_one_none) {
    ASSERT_EQ(fn_tracer_start(&trace_global), 0);
    EXPECT_EQ(fnhook_current_function, fnhook_shared_ops.function);
    EXPECT_EQ(fnhook_shared_ops.function, fn_tracer_callback);
    fn_tracer_callback(0x1000, 0x2000, nullptr);
    // A call nested on this CPU (as from an interrupt while one is written) is dropped.
    __atomic_add_fetch(&trace_global.data[0]->disabled, 1, __ATOMIC_SEQ_CST);
    fn_tracer_callback(0x3000, 0x4000, nullptr);
    __atomic_sub_fetch(&trace_global.data[0]->disabled, 1, __ATOMIC_SEQ_CST);
    fn_tracer_callback_preempt_only(0x5000, 0x6000, nullptr);
    EXPECT_EQ(drain(trace_opt_print_parent | trace_opt_raw), "1000 2000\n5000 6000\n");
    // Option 1 to its current value changes nothing; on, the stack record joins.
    EXPECT_EQ(fn_tracer_option_set(0, 1, 0), 0);
    EXPECT_EQ(fn_tracer_option_set(0, 2, 1), -einval);
    EXPECT_EQ(fn_tracer_option_set(0, 1, 1), 0);
    EXPECT_EQ(fnhook_shared_ops.function, fn_tracer_callback_stack);
    fn_tracer_stop(&trace_global);
    EXPECT_EQ(fnhook_current_function, fnhook_stub);
    EXPECT_EQ(fn_tracing_on, 0);
    fn_tracer_callback(0x1000, 0x2000, nullptr);
    EXPECT_EQ(drain(trace_opt_raw), "");
}

using namespace fnhook_testing;

class trace_onoff : public fnhook_test {
protected:
    void SetUp() override {
        fnhook_test::SetUp();
        ASSERT_EQ(fnhook_filter_init(), 0);
        ASSERT_EQ(fn_tracer_commands_register(), 0);
        trace_recording_start();
    }
    void TearDown() override {
        trace_recording_start();
        fnhook_test::TearDown();
    }
    long write_filter(const char* word) {
        long err = 0;
        fnhook_filter_file* f = fnhook_filter_file_open(1, false, &err);
        s64 pos = 0;
        long r = fnhook_filter_write(f, word, u32(strlen(word)), &pos);
        fnhook_filter_file_release(f);
        return r;
    }
};

TEST_F(trace_onoff, a_trace_off_with_count_two_stops_recording_twice_then_does_nothing) {
    EXPECT_EQ(write_filter("beta:traceoff:2\n"), 16);
    EXPECT_EQ(write_filter("gamma:traceon\n"), 14);
    int beta = index_of("beta"), gamma = index_of("gamma");
    EXPECT_EQ(page().call_target(beta), uptr(fnhook_trace_entry));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        page().call(beta);
        EXPECT_EQ(tracing_is_on(), round == 2);
        page().call(gamma);  // unlimited: back on every time
        EXPECT_EQ(tracing_is_on(), 1);
    }
    // While recording is off the trace-off probe keeps its count.
    // The negated form removes only that kind's probes.
    EXPECT_EQ(write_filter("!beta:traceoff\n"), 15);
    EXPECT_EQ(write_filter("!beta:traceon\n"), 14);
    EXPECT_EQ(page().call_target(gamma), uptr(fnhook_trace_entry));
    trace_recording_stop();
    page().call(gamma);
    EXPECT_EQ(tracing_is_on(), 1);
    // Only the filter file takes them; bad counts are refused.
    long err = 0;
    fnhook_filter_file* f = fnhook_filter_file_open(0, false, &err);
    s64 pos = 0;
    EXPECT_EQ(fnhook_filter_write(f, "beta:traceoff\n", 14, &pos), -einval);
    fnhook_filter_file_release(f);
    EXPECT_EQ(write_filter("beta:traceoff:x2\n"), -einval);
    EXPECT_EQ(write_filter("nothing:traceoff\n"), 17);  // no function: nothing attached, no error
}

}  // namespace
}  // namespace kern
