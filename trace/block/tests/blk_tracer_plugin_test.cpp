// The block tracer as the current tracer: records go into the trace ring as type 13 and read
// back as text lines through the listing's pipe; the classic option swaps the listing's context
// for the tracer's own prefix; nothing is recorded once the tracer is reset.
#include "trace/block/blk_trace.h"
#include "trace/tests/trace_core_fixture.h"

namespace kern {
namespace {

class blk_tracer_plugin : public trace_testing::trace_core_test {
protected:
    blk_trace_state st{};
    void SetUp() override {
        trace_core_test::SetUp();
        ASSERT_EQ(blk_tracer_register(), 0);
        st.category_mask = 0xffff;
        st.last_sector = ~0ull;
        st.device = 8u << 20 | 16;
        st.state = blk_state_stopped;  // the plugin records whatever the trace's own state
    }
    void TearDown() override {
        blk_tracer.reset(&trace_global);
        blk_tracer_options = 0;
        trace_core_test::TearDown();
    }
};

TEST_F(blk_tracer_plugin, records_read_back_as_lines_until_reset) {
    ASSERT_EQ(blk_tracer.init(&trace_global), 0);
    blk_trace_add(&st, 8, 4096, blk_rq_write, blk_ta_issue | blk_tc_act(blk_tc_issue | blk_tc_fs), 0, 0, nullptr);
    std::string text = drain(trace_option_word);
    EXPECT_NE(text.find("  8,16  "), std::string::npos) << text;
    EXPECT_NE(text.find(" D   W 8 + 8 ["), std::string::npos) << text;

    // Classic: the tracer prints the line, with its own short prefix.
    u32 saved = trace_option_word;
    ASSERT_EQ(blk_tracer.set_flag(0, 1, 1), 0);
    EXPECT_FALSE(trace_option_word & trace_opt_context_info);
    trace_current_tracer = &blk_tracer;
    blk_trace_add(&st, 16, 512, 0, blk_ta_complete | blk_tc_act(blk_tc_complete | blk_tc_fs), 0, 0, nullptr);
    text = drain(trace_option_word);
    EXPECT_EQ(text, "  8,16   C   R 16 + 1 [0]\n");
    ASSERT_EQ(blk_tracer.set_flag(1, 1, 0), 0);
    EXPECT_TRUE(trace_option_word & trace_opt_context_info);
    trace_current_tracer = &nop_tracer;
    trace_option_word = saved;

    blk_tracer.reset(&trace_global);
    blk_trace_add(&st, 8, 4096, blk_rq_write, blk_ta_issue | blk_tc_act(blk_tc_issue), 0, 0, nullptr);
    EXPECT_EQ(drain(trace_option_word), "");
}

}  // namespace
}  // namespace kern
