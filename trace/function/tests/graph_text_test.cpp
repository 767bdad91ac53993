// The graph tracer's text from synthetic records written through the plugin's callbacks:
// leaves on one line, blocks opened and closed, durations and their marks, the overrun count,
// a task switch's banner, and an entry line cut by a full buffer printed again.
#include <cstdio>

#include "trace/function/graph_tracer.h"
#include "trace/tests/trace_core_fixture.h"
#include "trace/trace_iterator.h"
#include "trace/trace_text.h"

namespace kern {
namespace {

class graph_text : public trace_testing::trace_core_test {
protected:
    tracer_ops* saved_tracer = nullptr;
    u32 saved_flags = 0;
    void SetUp() override {
        trace_core_test::SetUp();
        graph_trace_array = &trace_global;
        saved_tracer = trace_current_tracer;
        trace_current_tracer = &graph_tracer;
        saved_flags = graph_tracer_options.value;
        current_task()->id_number = 7;
    }
    void TearDown() override {
        graph_tracer_options.value = saved_flags;
        trace_current_tracer = saved_tracer;
        graph_trace_array = nullptr;
        trace_core_test::TearDown();
    }
    static void entry(u32 f, s32 depth) {
        graph_entry_info info = {f, depth};
        ASSERT_EQ(graph_entry_callback(&info), 1);
    }
    static void ret(u32 f, s32 depth, u64 ns, u32 overrun = 0) {
        graph_return_info info = {f, 1000, 1000 + ns, overrun, depth};
        graph_return_callback(&info);
    }
    // The pipe's reader, with the listing's state as its open gives it.
    static std::string listing(u32 chunk = 4095) {
        auto* iter = new trace_iterator;
        trace_iterator_init(iter, &trace_global, trace_all_cpus);
        iter->options = trace_opt_context_info;
        graph_listing_open(iter);
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            long n = trace_pipe_read_iter(iter, true, buf.data(), chunk);
            if (n <= 0) break;
            out.append(buf.data(), size_t(n));
        }
        graph_listing_close(iter);
        delete iter;
        return out;
    }
};

TEST_F(graph_text, durations_keep_seven_digits_and_one_column_width) {
    struct case_ {
        u64 ns;
        const char* text;
    } cases[] = {
        {1234, "1.234 us    "},
        {123456789, "123456.7 us "},
        {12345678000ull, "12345678 us "},
        {0, "0.000 us    "},
    };
    for (const case_& c : cases) {
        tracetext_buffer b;
        tracetext_init(&b);
        EXPECT_EQ(graph_duration_print(c.ns, &b), 1);
        EXPECT_EQ(std::string(b.text, b.length), c.text) << c.ns;
    }
}

TEST_F(graph_text, a_call_returning_next_is_a_leaf_others_open_and_close_a_block) {
    entry(0x1000, 0);
    entry(0x2000, 1);
    ret(0x2000, 1, 1234);
    entry(0x3000, 1);
    entry(0x4000, 2);
    ret(0x4000, 2, 10001);
    ret(0x3000, 1, 100001);
    ret(0x1000, 0, 10000);
    EXPECT_EQ(listing(),
              " 0)               |  0x1000() {\n"
              " 0)   1.234 us    |    0x2000();\n"
              " 0)               |    0x3000() {\n"
              " 0) + 10.001 us   |      0x4000();\n"
              " 0) ! 100.001 us  |    }\n"
              " 0)   10.000 us   |  }\n");
}

TEST_F(graph_text, interrupt_entry_functions_get_arrows_or_are_hidden_with_what_runs_below_them) {
    uptr saved_start = graph_irq_text_start, saved_end = graph_irq_text_end;
    graph_irq_text_start = 0x8000;
    graph_irq_text_end = 0x9000;
    auto script = [] {
        entry(0x1000, 0);
        entry(0x8010, 1);   // the interrupt entry
        entry(0x2000, 2);
        ret(0x2000, 2, 1000);
        ret(0x8010, 1, 3000);
        entry(0x3000, 1);
        ret(0x3000, 1, 1000);
        ret(0x1000, 0, 9000);
    };
    graph_tracer_options.value |= graph_opt_irqs;
    script();
    std::string shown = listing();
    size_t in = shown.find("==========>"), out = shown.find("<==========");
    ASSERT_NE(in, std::string::npos) << shown;
    ASSERT_NE(out, std::string::npos) << shown;
    EXPECT_LT(in, shown.find("0x8010() {"));
    EXPECT_LT(shown.find("0x2000();"), out);
    EXPECT_LT(out, shown.find("0x3000();"));
    graph_tracer_options.value &= ~graph_opt_irqs;
    script();
    EXPECT_EQ(listing(),
              " 0)               |  0x1000() {\n"
              " 0)   1.000 us    |    0x3000();\n"
              " 0)   9.000 us    |  }\n");
    graph_irq_text_start = saved_start;
    graph_irq_text_end = saved_end;
}

TEST_F(graph_text, a_return_without_its_entry_names_its_function_and_the_overrun_option_shows_the_count) {
    graph_tracer_options.value |= graph_opt_overrun;
    ret(0x5000, 0, 2000, 3);
    EXPECT_EQ(listing(), " 0)   2.000 us    |  } /* 0x5000 */ (Overruns: 3)\n");
}

TEST_F(graph_text, a_task_switch_prints_the_banner_once_and_not_for_the_first_line) {
    entry(0x1000, 0);
    ret(0x1000, 0, 1000);
    current_task()->id_number = 8;
    entry(0x2000, 0);
    ret(0x2000, 0, 1000);
    entry(0x3000, 0);
    ret(0x3000, 0, 1000);
    std::string out = listing();
    EXPECT_EQ(out.find("=>"), out.rfind("=>"));
    size_t banner = out.find("=>");
    EXPECT_LT(out.find("-7 "), banner) << out;
    EXPECT_LT(banner, out.find("0x2000")) << out;
    EXPECT_EQ(out.find(" 0)   1.000 us    |  0x1000();\n"), 0u) << out;
}

TEST_F(graph_text, an_entry_line_cut_by_a_full_text_buffer_is_printed_at_the_next_read) {
    std::string expected;
    for (u32 i = 0; i < 180; i++) {
        entry(0x1000 + 16 * i, 0);
        char line[64];
        snprintf(line, sizeof line, " 0)               |  0x%x() {\n", 0x1000 + 16 * i);
        expected += line;
    }
    ret(0x1000, 0, 1000);
    expected += " 0)   1.000 us    |  } /* 0x1000 */\n";
    EXPECT_EQ(listing(), expected);
}

TEST_F(graph_text, without_context_information_only_the_tree_is_printed) {
    entry(0x1000, 0);
    entry(0x2000, 1);
    ret(0x2000, 1, 1000);
    ret(0x1000, 0, 3000);
    auto* iter = new trace_iterator;
    trace_iterator_init(iter, &trace_global, trace_all_cpus);
    graph_listing_open(iter);
    std::vector<char> buf(4095);
    u32 saved = trace_option_word;
    trace_option_word = 0;
    long n = trace_pipe_read_iter(iter, true, buf.data(), 4095);
    trace_option_word = saved;
    graph_listing_close(iter);
    delete iter;
    EXPECT_EQ(std::string(buf.data(), size_t(n > 0 ? n : 0)), "0x1000() {\n  0x2000();\n}\n");
}

TEST_F(graph_text, with_a_threshold_only_calls_as_long_as_it_leave_a_return_record) {
    trace_threshold_ns = 1000;
    graph_entry_info info = {0x1000, 0};
    EXPECT_EQ(graph_thresh_entry(&info), 1);   // traced, but no entry record
    graph_return_info short_call = {0x1000, 1000, 1999, 0, 0}, long_call = {0x2000, 1000, 2000, 0, 0};
    graph_thresh_return(&short_call);
    graph_thresh_return(&long_call);
    trace_threshold_ns = 0;
    EXPECT_EQ(listing(), " 0)   1.000 us    |  } /* 0x2000 */\n");
}

}  // namespace
}  // namespace kern
