// Splices out of the trace: whole ring pages of one CPU, and the pipe's lines in pages. The
// rings get their pages from the page allocator here, as the pipe's slots hold page records.
#include <cstring>
#include <string>

#include "memory/host/testing/fake_node.h"
#include "memory/pages/page_record.h"
#include "trace/tests/trace_core_fixture.h"
#include "trace/trace_files.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"

namespace kern {
namespace trace_testing {
namespace {

ring_data_page* allocator_page() { return static_cast<ring_data_page*>(page_get_zeroed(alloc_kernel)); }
void allocator_page_free(ring_data_page* p) { pages_free_by_address(p, 0); }
const ring_environment allocator_environment = {
    .page_alloc = allocator_page, .page_free = allocator_page_free, .record_alloc = ring_testing::record_alloc,
    .record_free = ring_testing::record_free, .grace_wait = ring_testing::grace_wait,
};

class trace_splice : public trace_core_test {
protected:
    pipe_record* pipe = nullptr;
    void memory_setup() override {
        ASSERT_TRUE(linear_window_map(linear_window_default_mb));
        fake_node_build(true);
        ring_env = &allocator_environment;
    }
    void SetUp() override {
        trace_core_test::SetUp();
        pipe = pipe_record_alloc(nullptr);
        ASSERT_NE(pipe, nullptr);
        pipe->readers = pipe->writers = 1;
        trace_option_word = 0;   // lines without the context prefix
    }
    void TearDown() override {
        drain();
        pipe_record_free(pipe);
        trace_core_test::TearDown();
    }
    pipe_buffer_slot* slot(u32 k) { return &pipe->slots[(pipe->current + k) & (pipe->count - 1)]; }
    std::string slot_bytes(u32 k) {
        pipe_buffer_slot* s = slot(k);
        char* a = static_cast<char*>(s->ops->map(pipe, s, 0));
        std::string out(a + s->offset, s->length);
        s->ops->unmap(pipe, s, a);
        return out;
    }
    void drain() {
        while (pipe->used) {
            pipe_buffer_slot* s = slot(0);
            const pipe_buffer_ops* ops = s->ops;
            s->ops = nullptr;
            ops->release(pipe, s);
            pipe->current = (pipe->current + 1) & (pipe->count - 1);
            pipe->used--;
        }
    }
    static void marker(const std::string& text, int cpu = 0) {
        host_set_current_cpu(cpu);
        EXPECT_EQ(trace_marker_write_text(text.data(), u32(text.size())), long(text.size()));
        host_set_current_cpu(0);
    }
};

// Data events on a raw page (its commit word's length), padding skipped.
u32 page_events(const ring_data_page* p) {
    u32 n = 0, used = p->commit & ring_commit_mask;
    for (u32 off = 0; off < used;) {
        auto* e = reinterpret_cast<const ring_event*>(p->data + off);
        if (ring_event_code(e) <= ring_code_short_max) n++;
        off += ring_event_total_length(e);
    }
    return n;
}

// Whole pages only: the commit page stays behind, to be read (partly) as it is; every event
// is in exactly one of the two; pages go back to the allocator once the pipe lets them go.
TEST_F(trace_splice, raw_pages_hand_over_whole_pages_only) {
    const std::string text(100, 'r');
    const u32 written = 100;   // three pages and part of a fourth
    for (u32 i = 0; i < written; i++, clock_now += 10) marker(text, 1);
    trace_raw_reader* r = trace_raw_reader_make(1);
    ASSERT_NE(r, nullptr);
    u32 free_before = free_pages_everywhere();
    s64 pos = 100;
    EXPECT_EQ(trace_cpu_raw_splice(r, &pos, pipe, 4096, 0), -22) << "not at a page boundary";
    pos = 0;
    EXPECT_EQ(trace_cpu_raw_splice(r, &pos, pipe, 4095, 0), -22) << "less than a page";
    EXPECT_EQ(pipe->used, 0u);
    EXPECT_EQ(trace_cpu_raw_splice(r, &pos, pipe, 4096 + 5, 0), 4096) << "rounded down to one page";
    EXPECT_EQ(trace_cpu_raw_splice(r, &pos, pipe, 16 * 4096, 0), 2 * 4096) << "the rest but the commit page";
    EXPECT_EQ(pos, 3 * 4096);
    ASSERT_EQ(pipe->used, 3u);
    EXPECT_EQ(trace_cpu_raw_splice(r, &pos, pipe, 4096, splice_flag_nonblock), -11);
    EXPECT_EQ(trace_cpu_raw_splice(r, &pos, pipe, 4096, 0), 0);
    u32 seen = 0;
    u64 stamp = 0;
    for (u32 k = 0; k < 3; k++) {
        std::string bytes = slot_bytes(k);
        ASSERT_EQ(bytes.size(), 4096u);
        auto* p = reinterpret_cast<const ring_data_page*>(bytes.data());
        EXPECT_EQ(p->commit & ~ring_commit_mask, 0u) << "nothing lost";
        EXPECT_GT(p->time_stamp, stamp);
        stamp = p->time_stamp;
        u32 used = p->commit & ring_commit_mask;
        EXPECT_EQ(std::string(bytes.data() + 12 + used, 4096 - 12 - used), std::string(4096 - 12 - used, '\0'));
        seen += page_events(p);
    }
    // The commit page's events through a read of the same file.
    std::string rest(4096, '\0');
    ASSERT_EQ(trace_raw_pages_read(r, rest.data(), 4096), 4096);
    seen += page_events(reinterpret_cast<const ring_data_page*>(rest.data()));
    EXPECT_EQ(seen, written);
    drain();
    EXPECT_EQ(free_pages_everywhere(), free_before) << "each page handed out freed once";
    trace_raw_reader_free(r);
}

// The pipe in pages: whole lines that fit the length asked for, consumed as they are taken;
// the line that would pass the end stays for the next splice, and a line longer than the
// length goes out cut with its rest handed out first next time.
TEST_F(trace_splice, pipe_lines_fill_pages_and_the_rest_waits) {
    auto line = [](const std::string& text) {
        char b[32];
        snprintf(b, sizeof b, "0x%x: ", unsigned(uptr(&trace_marker_write_text)));
        return b + text + "\n";
    };
    const std::string a = line("first line"), b = line("second"), c = line(std::string(200, 'c'));
    marker("first line");
    marker("second");
    marker(std::string(200, 'c'));
    auto* iter = new trace_iterator;
    trace_iterator_init(iter, &trace_global, trace_all_cpus);
    // Room for the first two lines and part of the third: the third waits.
    EXPECT_EQ(trace_pipe_splice_iter(iter, true, pipe, u32(a.size() + b.size() + 10), 0), long(a.size() + b.size()));
    ASSERT_EQ(pipe->used, 1u);
    EXPECT_EQ(slot_bytes(0), a + b);
    // A length below the line: the first 50 bytes now, the rest on the next splice.
    EXPECT_EQ(trace_pipe_splice_iter(iter, true, pipe, 50, 0), 50);
    EXPECT_EQ(trace_pipe_splice_iter(iter, true, pipe, 4096, 0), long(c.size() - 50));
    ASSERT_EQ(pipe->used, 3u);
    EXPECT_EQ(slot_bytes(1) + slot_bytes(2), c);
    EXPECT_EQ(trace_pipe_splice_iter(iter, true, pipe, 4096, 0), -11) << "non-blocking and empty";
    drain();
    // A full page and a partial one: lines never split across the two.
    const std::string big(1000, 'x');
    std::string expected;
    for (int i = 0; i < 6; i++) {
        marker(big);
        expected += line(big);
    }
    long n = trace_pipe_splice_iter(iter, true, pipe, 3 * 4096, 0);
    EXPECT_EQ(n, long(expected.size()));
    ASSERT_EQ(pipe->used, 2u);
    EXPECT_EQ(slot_bytes(0).size(), 4 * line(big).size());
    EXPECT_EQ(slot_bytes(0) + slot_bytes(1), expected);
    EXPECT_EQ(trace_pipe_splice_iter(iter, true, pipe, 0, 0), 0);
    delete iter;
}

}  // namespace
}  // namespace trace_testing
}  // namespace kern
