// Reading: the merge across CPUs by time stamp, the pipe's limits, its wait and end of file,
// the listing over the text-file layer, and the dump on fatal errors.
#include <cstring>
#include <string>

#include "base/log.h"
#include "trace/tests/trace_core_fixture.h"
#include "trace/trace_files.h"

namespace kern {
namespace trace_testing {
namespace {

class trace_pipe : public trace_core_test {};

void marker(const std::string& text, int cpu = 0) {
    host_set_current_cpu(cpu);
    EXPECT_EQ(trace_marker_write_text(text.data(), u32(text.size())), long(text.size() > 1024 ? 1024 : text.size()));
    host_set_current_cpu(0);
}

constexpr u32 plain = 0;   // no context prefix: just the records' own text

std::string line(const std::string& text) {
    char b[32];
    snprintf(b, sizeof b, "0x%x: ", unsigned(uptr(&trace_marker_write_text)));
    return b + text + "\n";
}

TEST_F(trace_pipe, merged_by_time_with_the_lower_cpu_first_on_equal_stamps) {
    clock_now = 5000;
    marker("c2-a", 2);
    marker("c0-a", 0);
    clock_now = 4000;
    marker("c3-early", 3);   // its own CPU's first: earliest of all
    clock_now = 7000;
    marker("c0-b", 0);
    marker("c1-b", 1);
    EXPECT_EQ(drain(plain), line("c3-early") + line("c0-a") + line("c2-a") + line("c0-b") + line("c1-b"));
}

TEST_F(trace_pipe, reads_stop_at_4095_bytes_and_keep_the_rest_for_later) {
    std::string big(1000, 'x');
    for (int i = 0; i < 10; i++) marker(big);
    auto* iter = new trace_iterator;
    trace_iterator_init(iter, &trace_global, trace_all_cpus);
    trace_option_word = plain;
    std::vector<char> buf(10000);
    std::string all;
    long n = trace_pipe_read_iter(iter, true, buf.data(), 10000);
    EXPECT_LE(n, 4095);
    EXPECT_GT(n, 3000);
    all.append(buf.data(), size_t(n));
    // Small reads hand out the rest of a line piece by piece.
    n = trace_pipe_read_iter(iter, true, buf.data(), 7);
    EXPECT_EQ(n, 7);
    all.append(buf.data(), 7);
    while ((n = trace_pipe_read_iter(iter, true, buf.data(), 10000)) > 0) all.append(buf.data(), size_t(n));
    EXPECT_EQ(n, -11) << "non-blocking and empty";
    std::string expected;
    for (int i = 0; i < 10; i++) expected += line(big);
    EXPECT_EQ(all, expected);
    marker("kept");
    EXPECT_EQ(trace_pipe_read_iter(iter, true, buf.data(), 0), 0) << "a read of nothing takes nothing";
    EXPECT_EQ(drain(plain), line("kept"));
    delete iter;
}

TEST_F(trace_pipe, a_line_longer_than_the_buffer_is_handed_out_cut_and_consumed) {
    std::vector<u32> stack(301, 0x10000000);
    stack[0] = 300;   // 300 frames of " => 0x10000000\n": about 4500 bytes
    record(trace_type_kernel_stack, stack.data(), u32(stack.size() * 4));
    marker("after");
    std::string out = drain(plain);
    EXPECT_EQ(out.substr(0, 14), "<stack trace>\n");
    EXPECT_LT(out.size(), 4095u + 20);
    EXPECT_EQ(out.substr(out.size() - line("after").size()), line("after"));
}

// The tracer's wait stands for the reader's sleep: the first call writes a record, as a
// writer on another CPU would, and the read returns it.
int waits;
void wait_then_write(trace_iterator*) {
    if (waits++ == 0) marker("woken", 1);
}
void wait_then_stop(trace_iterator*) {
    waits++;
    trace_recording_stop();
}

TEST_F(trace_pipe, a_blocking_read_waits_for_records_and_ends_once_recording_is_off) {
    tracer_ops waiter = {.name = "waiter", .wait_pipe = wait_then_write};
    ASSERT_EQ(tracer_add(&waiter), 0);
    ASSERT_EQ(trace_tracer_switch("waiter"), 0);
    auto* iter = new trace_iterator;
    trace_iterator_init(iter, &trace_global, trace_all_cpus);
    trace_option_word = plain;
    char buf[256];
    waits = 0;
    long n = trace_pipe_read_iter(iter, false, buf, sizeof buf);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), line("woken"));

    // Something was read: once recording stops, an empty pipe is at its end.
    waiter.wait_pipe = wait_then_stop;
    iter->trace_copy.wait_pipe = wait_then_stop;
    waits = 0;
    EXPECT_EQ(trace_pipe_read_iter(iter, false, buf, sizeof buf), 0);
    EXPECT_EQ(waits, 1);
    trace_recording_start();
    delete iter;
    trace_tracer_switch("nop");
    tracer_remove(&waiter);
}

TEST_F(trace_pipe, a_marker_is_cut_at_1024_bytes_and_ends_with_a_newline) {
    std::string big(2000, 'q');
    marker(big);
    marker("already ended\n");
    marker("");
    std::string out = drain(plain);
    EXPECT_EQ(out, line(big.substr(0, 1024)) + line("already ended") + line(""));
    // A faulting user buffer records nothing.
    current_thread()->user_address_limit = 0x1000;
    EXPECT_EQ(trace_marker_write_text(reinterpret_cast<const char*>(0x2000), 4), -14);
    EXPECT_TRUE(ring_empty(trace_global.ring));
}

std::string logged;
void log_capture(const char* text, size_t len) { logged.append(text, len); }

TEST_F(trace_pipe, a_fatal_error_dumps_the_buffers_once) {
    marker("before the end", 1);
    marker("last words", 2);
    logged.clear();
    log_set_sink(log_capture);
    trace_dump_to_log(1);
    trace_dump_to_log(1);
    log_set_sink(nullptr);
    EXPECT_NE(logged.find("before the end"), std::string::npos) << logged;
    EXPECT_LT(logged.find("before the end"), logged.find("last words"));
    EXPECT_EQ(logged.find("last words"), logged.rfind("last words")) << "dumped once";
    EXPECT_FALSE(tracing_is_on()) << "recording stays off";
    EXPECT_EQ(trace_global.data[0]->disabled, 1);
}

}  // namespace
}  // namespace trace_testing
}  // namespace kern
