// The control files' writes: options by name (with the negating prefix) as one table, the
// current-tracer name's length limit, the buffer size, and the word parser across writes.
#include <cstring>
#include <string>

#include "memory/host/testing/fake_node.h"
#include "trace/tests/trace_core_fixture.h"
#include "trace/trace_files.h"

namespace kern {
namespace trace_testing {
namespace {

// These tests call the control files' write handlers directly, with no open file, and check the
// returned byte count or negative error against the state behind it: the option word, the current
// tracer and the ring. One test reads raw pages back through a reader and walks their events. The
// last group feeds the word parser alone, where one parser and one position carry over from call
// to call.
class trace_files : public trace_core_test {};

// Each call starts at position 0, so a string stands for one complete write. The length comes from
// the string, so no terminating zero reaches the handler.
long write_text(long (*write)(open_file*, const char*, u32, s64*), const std::string& text) {
    s64 pos = 0;
    return write(nullptr, text.data(), u32(text.size()), &pos);
}

TEST_F(trace_files, options_by_name_as_a_table) {
    const std::string long64(64, 'a');
    // A successful result is the full byte count, blanks and newline included: "  raw  " gives 7.
    // Rows that fail have both masks 0, so the option word must come through unchanged.
    struct row {
        const char* text;
        long result;
        u32 set_bits, clear_bits;
    } rows[] = {
        {"noparent", 8, 0, trace_opt_print_parent},
        {"parent\n", 7, trace_opt_print_parent, 0},
        {"  raw  ", 7, trace_opt_raw, 0},
        {"noraw", 5, 0, trace_opt_raw},
        {"nooverwrite", 11, 0, trace_opt_overwrite},
        {"overwrite", 9, trace_opt_overwrite, 0},
        {"block", 5, trace_opt_block, 0},
        {"nosuch", -22, 0, 0},
        {"no", -22, 0, 0},
        {"", -22, 0, 0},
        {"noparentx", -22, 0, 0},
        {long64.c_str(), -22, 0, 0},
    };
    for (const row& r : rows) {
        // Rows run on the word the previous row left, so the expectation is built from a snapshot:
        // "noraw" clears the bit that "raw" has just set.
        u32 before = trace_option_word;
        EXPECT_EQ(write_text(trace_options_write, r.text), r.result) << r.text;
        u32 expect = (before | r.set_bits) & ~r.clear_bits;
        EXPECT_EQ(trace_option_word, expect) << r.text;
    }
    // Overwrite follows the option.
    ASSERT_EQ(trace_option_by_name("overwrite", 0), 0);
    EXPECT_FALSE(trace_global.ring->flags & ring_flag_overwrite);
    ASSERT_EQ(trace_option_by_name("overwrite", 1), 0);
    EXPECT_TRUE(trace_global.ring->flags & ring_flag_overwrite);
    // A tracer may refuse a change; its own options come after the core's.
    static tracer_opt opts[] = {{"deep", 1u << 3}, {nullptr, 0}};
    // The tracer's options live in this separate word, so "deep" changes bit 3 here and not in
    // trace_option_word.
    static tracer_option set = {0, opts};
    tracer_ops t = {.name = "opts", .flag_changed = tracer_refuse_overwrite_clear, .flags = &set};
    ASSERT_EQ(tracer_add(&t), 0);
    ASSERT_EQ(trace_tracer_switch("opts"), 0);
    EXPECT_EQ(write_text(trace_options_write, "nooverwrite"), -22);
    // The refusal must leave the bit as it was. It is on because overwrite was switched back on
    // above.
    EXPECT_TRUE(trace_option_word & trace_opt_overwrite);
    EXPECT_EQ(write_text(trace_options_write, "deep"), 4);
    EXPECT_EQ(set.value, 1u << 3);
    EXPECT_EQ(write_text(trace_options_write, "nodeep"), 6);
    EXPECT_EQ(set.value, 0u);
    // The tracer record is a local, so it has to be switched away from and removed before the test
    // returns.
    trace_tracer_switch("nop");
    tracer_remove(&t);
    EXPECT_EQ(write_text(trace_options_write, "deep"), -22) << "gone with its tracer";
}

TEST_F(trace_files, current_tracer_takes_up_to_100_bytes) {
    // 3 + 97 = 100 bytes. The trailing blanks count towards the limit but not towards the name,
    // and one more blank is refused.
    std::string nop100 = "nop" + std::string(97, ' ');
    EXPECT_EQ(write_text(trace_current_tracer_write, nop100), 100);
    EXPECT_EQ(write_text(trace_current_tracer_write, nop100 + " "), -22);
    EXPECT_EQ(write_text(trace_current_tracer_write, "nop\n"), 4);
    EXPECT_EQ(write_text(trace_current_tracer_write, "unknown\n"), -22);
    EXPECT_EQ(trace_current_tracer, &nop_tracer);
    s64 pos = 0;
    // With the limit below 0x2000 the copy from the caller fails, so the error is -14 and not the
    // -22 of an unknown name.
    current_thread()->user_address_limit = 0x1000;
    EXPECT_EQ(trace_current_tracer_write(nullptr, reinterpret_cast<const char*>(0x2000), 3, &pos), -14);
}

TEST_F(trace_files, buffer_size_in_kilobytes) {
    EXPECT_EQ(write_text(trace_buffer_size_write, "0\n"), -22);
    EXPECT_EQ(write_text(trace_buffer_size_write, "x"), -22);
    EXPECT_EQ(write_text(trace_buffer_size_write, "-1"), -22);
    EXPECT_EQ(write_text(trace_buffer_size_write, "1\n"), 2);
    EXPECT_EQ(trace_global.entries, 1024u);
    // 1024 bytes would fit in one page, so this is the ring's minimum for each CPU.
    EXPECT_EQ(ring_size_bytes(trace_global.ring), 2 * ring_data_size) << "two pages each";
    EXPECT_EQ(write_text(trace_buffer_size_write, "64"), 2);
    EXPECT_EQ(trace_global.entries, 65536u);
    // 16 pages of 4096 bytes are exactly 65536, but each page loses some bytes to its header, so a
    // 17th is needed.
    EXPECT_EQ(ring_size_bytes(trace_global.ring), 17 * ring_data_size);
}

TEST_F(trace_files, raw_pages_come_out_whole_in_pieces_of_any_size) {
    // The markers go to CPU 1's ring, the one the reader below is made for, while the reading is
    // done from CPU 0.
    host_set_current_cpu(1);
    for (int i = 0; i < 300; i++) {
        std::string text = "raw marker " + std::to_string(i);
        ASSERT_GT(trace_marker_write_text(text.data(), u32(text.size())), 0);
    }
    host_set_current_cpu(0);
    trace_raw_reader* r = trace_raw_reader_make(1);
    ASSERT_NE(r, nullptr);
    std::vector<u8> got;
    char buf[1000];
    long n;
    std::vector<long> sizes;
    // 1000 does not divide 4096, so the first page takes four full reads and one of 96. A read
    // stops at the page's end instead of running on into the next page.
    while ((n = trace_raw_pages_read(r, buf, sizeof buf)) > 0) {
        sizes.push_back(n);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(n, 0);
    ASSERT_EQ(got.size() % ring_page_size, 0u) << "whole pages only";
    ASSERT_GE(got.size(), 2 * ring_page_size);
    EXPECT_EQ(sizes[0], 1000);
    EXPECT_EQ(sizes[4], 96) << "the rest of the first page";
    // Each page: its header, then events whose records are the markers, in order.
    u32 next = 0;
    for (size_t at = 0; at < got.size(); at += ring_page_size) {
        auto* page = reinterpret_cast<ring_data_page*>(&got[at]);
        u32 used = page->commit & ring_commit_mask;
        ASSERT_LE(used, ring_data_size);
        for (u32 off = 0; off < used;) {
            auto* e = reinterpret_cast<ring_event*>(page->data + off);
            // Codes above the short maximum, such as padding, carry no record to check, but their
            // length still has to be stepped over.
            if (ring_event_code(e) <= ring_code_short_max) {
                auto* h = static_cast<trace_record_header*>(ring_event_payload(e));
                EXPECT_EQ(h->type, trace_type_text);
                // The text begins 16 bytes into the record, behind the header and the address
                // word. The running number catches lost, repeated and reordered markers alike.
                EXPECT_EQ(std::string(reinterpret_cast<char*>(h) + 16), "raw marker " + std::to_string(next++) + "\n");
            }
            off += ring_event_total_length(e);
        }
    }
    EXPECT_EQ(next, 300u);
    host_set_current_cpu(1);
    // The reader has reached the end, so it needs a fresh record; otherwise the read would have
    // nothing to copy and could not fault.
    ASSERT_EQ(trace_marker_write_text("x", 1), 1);
    host_set_current_cpu(0);
    current_thread()->user_address_limit = 0x1000;
    EXPECT_EQ(trace_raw_pages_read(r, reinterpret_cast<char*>(0x2000), 10), -14) << "nothing could be copied";
    trace_raw_reader_free(r);
}

class trace_parser_test : public fake_slab_test {};

TEST_F(trace_parser_test, words_split_across_writes) {
    trace_parser p;
    // A size of 8 leaves room for 7 characters and the terminator.
    ASSERT_EQ(trace_parser_init(&p, 8), 0);
    u32 saved = current_thread()->user_address_limit;
    // The fed strings are ordinary host memory, so the limit is opened fully for them and put back
    // at the end.
    current_thread()->user_address_limit = 0xffffffffu;
    s64 pos = 0;
    auto feed = [&](const char* s) { return trace_parser_get(&p, s, u32(strlen(s)), &pos); };
    EXPECT_EQ(feed("ab"), 2);
    EXPECT_TRUE(trace_parser_cont(&p));
    // The 3 bytes taken are "cd" and the blank. The unread "e" is passed again by the next feed,
    // as a caller would do with the bytes left over.
    EXPECT_EQ(feed("cd e"), 3) << "the word ends at the blank, the rest is the next call's";
    EXPECT_FALSE(trace_parser_cont(&p));
    EXPECT_STREQ(p.buffer, "abcd");
    EXPECT_EQ(feed("e"), 1);
    EXPECT_TRUE(trace_parser_cont(&p)) << "held open";
    EXPECT_STREQ(p.buffer, "e");
    EXPECT_EQ(feed("f\n"), 2);
    EXPECT_STREQ(p.buffer, "ef");
    EXPECT_EQ(feed("   \n"), 4) << "blanks alone: consumed, no word";
    EXPECT_FALSE(trace_parser_loaded(&p));
    EXPECT_EQ(feed("  toolongword "), -22) << "more than size - 1 characters";
    pos = 0;
    EXPECT_EQ(feed("x y"), 2) << "position 0 resets";
    EXPECT_STREQ(p.buffer, "x");
    // A length of zero returns before the null pointer is touched.
    EXPECT_EQ(trace_parser_get(&p, nullptr, 0, &pos), 0);
    current_thread()->user_address_limit = 0x1000;
    EXPECT_EQ(trace_parser_get(&p, reinterpret_cast<const char*>(0x2000), 3, &pos), -14);
    current_thread()->user_address_limit = saved;
    trace_parser_free(&p);
}

}  // namespace
}  // namespace trace_testing
}  // namespace kern
