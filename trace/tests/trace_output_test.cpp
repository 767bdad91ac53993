// Record lines: every core record type in the text, raw, hex and binary forms as one table;
// the context prefixes and latency marks; the record-type registry's ids.
#include <cstring>

#include "base/lib/binary_printf.h"
#include "trace/tests/trace_core_fixture.h"

namespace kern {
namespace trace_testing {
namespace {

// The tests put hand-built record bodies into the ring, read them back as text under chosen
// options and compare the result exactly. The context test also reads through an iterator of its
// own, because latency marks depend on the record that follows. The last two tests skip the ring:
// one prints flag columns into a text buffer, the other registers record types and follows the ids
// handed out from the shared next-id counter.
class trace_output : public trace_core_test {};

// Builds a record body from 32-bit words in the host's byte order; a 64-bit field is given as two
// words, low word first.
std::vector<u8> bytes_of(std::initializer_list<u32> words) {
    std::vector<u8> v(words.size() * 4);
    size_t i = 0;
    for (u32 w : words) memcpy(&v[4 * i++], &w, 4);
    return v;
}

TEST_F(trace_output, every_core_record_in_every_form) {
    // Static because the record holds only the format's address, which is read again when the line
    // is printed.
    static const char fmt[] = "value %d of %s";
    u32 packed[8];
    u32 nw = binary_printf_pack_args(packed, 8, fmt, 42, "six");
    std::vector<u8> bprint = bytes_of({0x3000, u32(uptr(fmt))});
    // Only the nw words the packing filled are copied, not the whole array.
    bprint.insert(bprint.end(), reinterpret_cast<u8*>(packed), reinterpret_cast<u8*>(packed + nw));
    std::vector<u8> text = bytes_of({0x3000});
    const char hello[] = "hello\n";
    // sizeof takes in the terminating zero, so the stored text is a complete string.
    text.insert(text.end(), hello, hello + sizeof hello);
    // prev 5 prio 120 state 1 (S), next 6 on CPU 1 prio 100 state 0 (R)
    std::vector<u8> sw = bytes_of({5, 6, 1, 120u | 1u << 8 | 100u << 16 | 0u << 24});
    // The pairs 5, 0 and 9, 0 are 64-bit values, which is why the hex form prints each with 16
    // digits.
    std::vector<u8> ret = bytes_of({0x1000, 5, 0, 9, 0, 0, 2});
    // The count of 2 and the 0xffffffff end mark agree, so 0x4000 behind them must not show up in
    // the output.
    std::vector<u8> stack = bytes_of({2, 0x1000, 0x2000, 0xffffffff, 0x4000});
    std::vector<u8> ustack = bytes_of({7, 0x8048000, 0, 0xffffffff, 0, 0, 0, 0, 0});
    struct row {
        u16 type;
        std::vector<u8> body;
        u32 options;
        // A std::string with an explicit length where needed, as binary output contains zero bytes
        // that would end a C string early.
        std::string expected;
    } rows[] = {
        {1, bytes_of({0x1000, 0x2000}), trace_opt_print_parent, "0x1000 <-0x2000\n"},
        {1, bytes_of({0x1000, 0x2000}), 0, "0x1000\n"},
        {1, bytes_of({0x1000, 0}), trace_opt_print_parent, "0x1000\n"},
        {1, bytes_of({0x1000, 0x2000}), trace_opt_sym_addr, "0x1000 <0x00001000>\n"},
        {1, bytes_of({0x1000, 0x2000}), trace_opt_raw, "1000 2000\n"},
        {1, bytes_of({0x1000, 0x2000}), trace_opt_hex, "00001000 00002000 \n"},
        {1, bytes_of({0x1000, 0x2000}), trace_opt_bin | trace_opt_hex, std::string("\0\x10\0\0\0\x20\0\0", 8)},
        {2, sw, 0, "     5:120:S ==> [001]     6:100:R <...>\n"},
        {2, sw, trace_opt_raw, "5 120 S 1 6 100 R\n"},
        {2, sw, trace_opt_hex, "00000005 78 53 00000001 00000006 64 00000052 \n"},
        {2, sw, trace_opt_bin, std::string("\5\0\0\0\x78\1\6\0\0\0\x64\0", 12)},
        {3, sw, 0, "     5:120:S   + [001]     6:100:R <...>\n"},
        {3, sw, trace_opt_raw, "5 120 + 1 6 100 R\n"},
        {3, sw, trace_opt_hex, "00000005 78 2b 00000001 00000006 64 00000052 \n"},
        {4, stack, 0, "<stack trace>\n => 0x1000\n => 0x2000\n"},
        {4, stack, trace_opt_raw, "type: 4\n"},
        {5, text, 0, "0x3000: hello\n"},
        {5, text, trace_opt_raw, "# 3000 hello\n"},
        {5, text, trace_opt_printk | trace_opt_printk_msgonly, "hello\n"},
        {5, text, trace_opt_printk_msgonly, "0x3000: hello\n"},
        {6, bprint, 0, "0x3000: value 42 of six"},
        {6, bprint, trace_opt_raw, ": 3000 : value 42 of six"},
        {6, bprint, trace_opt_printk | trace_opt_printk_msgonly, "value 42 of six"},
        {10, ret, 0, "<-- 0x1000\n"},
        {10, ret, trace_opt_raw, "1000 5 9 0 2\n"},
        {10, ret, trace_opt_hex, "00001000 0000000000000005 0000000000000009 00000000 00000002 \n"},
        {11, bytes_of({0x1000, 3}), 0, "--> 0x1000\n"},
        {11, bytes_of({0x1000, 3}), trace_opt_raw, "1000 3\n"},
        {11, bytes_of({0x1000, 3}), trace_opt_hex, "00001000 00000003 \n"},
        {12, ustack, 0, "<user stack trace>\n => 0x08048000\n => ??\n"},
        {12, ustack, trace_opt_sym_userobj, "<user stack trace>\n => 0x08048000\n => ??\n"},   // no task 7
        {99, bytes_of({1}), 0, "Unknown type 99\n"},
        {99, bytes_of({1}), trace_opt_raw, "Unknown type 99\n"},
        {99, bytes_of({1}), trace_opt_bin, ""},
    };
    for (const row& r : rows) {
        record(r.type, r.body.data(), u32(r.body.size()));
        // Draining consumes the record, so the next row starts with an empty ring and its output
        // stands alone.
        EXPECT_EQ(drain(r.options), r.expected) << "type " << r.type << " options " << std::hex << r.options;
    }
}

TEST_F(trace_output, context_prefix_and_latency_marks) {
    task_record t{};
    t.id_number = 100;
    t.thread_group_id = 100;
    strcpy(t.command_name, "worker");
    // Without a saved name the line would show "<...>", as the switch rows above do for task 6.
    command_name_save(&t);
    std::vector<u8> fn = bytes_of({0x1000, 0});
    clock_now = 1234567891ull;   // 1.234568 s after rounding
    record(1, fn.data(), 8);
    EXPECT_EQ(drain(trace_opt_context_info), "          worker-100   [000]     1.234568: 0x1000\n");
    // The first drain consumed the record, so it has to be written again before the other prefix
    // can be checked.
    EXPECT_EQ(drain(trace_opt_context_info | trace_opt_irq_info), "");
    record(1, fn.data(), 8);
    EXPECT_EQ(drain(trace_opt_context_info | trace_opt_irq_info), "          worker-100   [000] ....     1.234568: 0x1000\n")
        << "interrupts on, no resched, no interrupt context, preemption 0";

    // Latency format: the mark looks at the gap to the next record.
    trace_global.start_time = 2000000000ull;
    // The gaps are 101, 2 and 0.5 microseconds, one for each mark: '!', '+' and blank. Times are
    // printed relative to the start time in whole microseconds, so 103.5 shows as 103.
    for (u64 at : {2000000000ull, 2000101000ull, 2000103000ull, 2000103500ull}) {
        clock_now = at;
        record(1, fn.data(), 8);
    }
    // Read through the pipe, which prints each record before it consumes it.
    auto* iter = new trace_iterator;
    trace_iterator_init(iter, &trace_global, trace_all_cpus);
    iter->iter_flags |= trace_iter_latency_format;
    // This read bypasses drain, which takes the options as an argument, so the global word is set
    // and restored by hand.
    u32 saved = trace_option_word;
    trace_option_word = trace_opt_context_info;
    std::vector<char> buf(4095);
    std::string text;
    // The read is non-blocking, so the loop ends with a negative result once the ring is empty.
    for (long n; (n = trace_pipe_read_iter(iter, true, buf.data(), 4095)) > 0;) text.append(buf.data(), size_t(n));
    trace_option_word = saved;
    delete iter;
    std::vector<std::string> marks;
    // Keeps each line up to its first colon, which leaves the prefix with its mark and drops the
    // record's text.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        marks.push_back(text.substr(at, text.find(':', at) - at));
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0], "  worker-100     0....    0us!") << "101 us to the next";
    EXPECT_EQ(marks[1], "  worker-100     0....  101us+") << "2 us to the next";
    EXPECT_EQ(marks[2], "  worker-100     0....  103us ") << "0.5 us to the next";
    EXPECT_EQ(marks[3], "  worker-100     0....  103us ") << "none follows";
}

TEST_F(trace_output, latency_flags_from_the_header) {
    // The four columns are interrupts, reschedule, interrupt context and preemption depth. The
    // last shows only the low hex digit, so 0x1f prints as 'f', and a zero prints as a dot. Both
    // context flags together give 'H' instead of 'h' or 's'.
    struct row {
        u8 flags, preempt;
        const char* expected;
    } rows[] = {
        {0, 0, "...."},
        {trace_flag_irqs_off | trace_flag_need_resched, 2, "dN.2"},
        {trace_flag_irqs_unknown, 0, "X..."},
        {trace_flag_in_interrupt, 0x1f, "..h1f"},
        {trace_flag_in_soft_interrupt, 0, "..s."},
        {trace_flag_in_interrupt | trace_flag_in_soft_interrupt, 0, "..H."},
    };
    auto* b = new tracetext_buffer;
    for (const row& r : rows) {
        // Starts the buffer afresh for each row; otherwise the columns would pile up behind those
        // of the row before.
        tracetext_init(b);
        trace_print_lat_flags(b, r.flags, r.preempt);
        EXPECT_EQ(std::string(b->text, b->length), r.expected);
    }
    delete b;
    EXPECT_EQ(trace_state_letter(0), 'R');
    EXPECT_EQ(trace_state_letter(2), 'D');
    EXPECT_EQ(trace_state_letter(1u << 8), 'W');
    // A bit with no letter of its own prints as '?'.
    EXPECT_EQ(trace_state_letter(1u << 9), '?');
}

TEST_F(trace_output, type_ids_dynamic_from_15_fixed_below_and_gaps_reused_after_65535) {
    static const trace_event_output_ops ops = {trace_output_nop, nullptr, nullptr, nullptr};
    // Sized once and never grown, because the registry keeps pointers to these elements.
    std::vector<trace_event_type> types(5);
    for (auto& t : types) t = {nullptr, nullptr, {}, 0, &ops};
    // A type of 0 asks for a dynamic id. The return value is the id given, and 0 means refused.
    EXPECT_EQ(trace_event_type_register(&types[0]), 15u);
    EXPECT_EQ(trace_event_type_register(&types[1]), 16u);
    EXPECT_EQ(trace_event_type_find(16), &types[1]);
    // Missing functions print the type number.
    EXPECT_NE(trace_event_type_ops(&types[1])->raw, nullptr);
    trace_event_type fixed = {nullptr, nullptr, {}, 15, &ops};
    EXPECT_EQ(trace_event_type_register(&fixed), 0u) << "fixed ids end at 14";
    trace_event_type again = {nullptr, nullptr, {}, trace_type_function, &ops};
    EXPECT_EQ(trace_event_type_register(&again), 0u) << "id 1 is the core's";
    // A type without an ops table is refused.
    trace_event_type none = {nullptr, nullptr, {}, 0, nullptr};
    EXPECT_EQ(trace_event_type_register(&none), 0u);

    // After 65535 was handed out, the lowest free id from 15 up.
    trace_event_next_type = 65535;
    EXPECT_EQ(trace_event_type_register(&types[2]), 65535u);
    // 15 and 16 are still held by the first two types, so the search from 15 upwards stops at 17.
    EXPECT_EQ(trace_event_type_register(&types[3]), 17u);
    trace_event_type_unregister(&types[0]);
    EXPECT_EQ(trace_event_type_find(15), nullptr);
    EXPECT_EQ(trace_event_type_register(&types[4]), 15u);
    types[0].type = 0;   // asks for a dynamic id again
    // By now 15 belongs to types[4], and 16 and 17 are taken as well, which leaves 18.
    EXPECT_EQ(trace_event_type_register(&types[0]), 18u);
    // The types are locals, so each has to leave the registry before they go out of scope. The
    // three refused ones were never in it.
    for (auto& t : types) trace_event_type_unregister(&t);
}

}  // namespace
}  // namespace trace_testing
}  // namespace kern
