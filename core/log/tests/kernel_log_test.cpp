#include <algorithm>
#include <thread>

#include "base/host/hw_fake.h"
#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/kernel/init_runner.h"
#include "core/tests/log_fixture.h"
#include "core/log/warn.h"
#include "irq_time/time/tick.h"
#include "sched/core/run_queue.h"

namespace kern::testing {
namespace {

TEST(log_prefix, parse_table) {
    struct row {
        const char* text;
        bool letters;
        int len;
        s32 level;
        char special;
    } rows[] = {
        {"<3>x", false, 3, 3, 0},   {"<7>", false, 3, 7, 0},    {"<8>x", false, 0, -1, 0},
        {"<9>x", true, 0, -1, 0},   {"<12>x", false, 4, 4, 0},  {"<>x", false, 2, 0, 0},
        {"<c>x", true, 3, -1, 'c'}, {"<d>x", true, 3, -1, 'd'}, {"<c>x", false, 0, -1, 0},
        {"<", false, 0, -1, 0},     {"<5", false, 0, -1, 0},    {"<x>", true, 0, -1, 0},
        {"<15", false, 0, -1, 0},   {"<99999999999999999999>", false, 22, 7, 0},
    };
    for (const row& r : rows) {
        s32 level = -1;
        char special = 'z';
        int n = log_level_prefix_parse(r.text, &level, r.letters ? &special : nullptr);
        EXPECT_EQ(n, r.len) << r.text;
        if (n) {
            EXPECT_EQ(level, r.level) << r.text;
            if (r.letters) {
                EXPECT_EQ(special, r.special) << r.text;
            }
        }
    }
}

TEST_F(log_test, level_prefix_repeats_on_every_line_and_consoles_get_bare_lines) {
    capture_console c("cap");
    console_driver_add(&c.con);
    c.text.clear();
    u32 before = log_end_index;
    log_core_printf(KERN_ERR "one\ntwo\n");
    EXPECT_EQ(std::string(ring + (before & (ring_size - 1)), 14), "<3>one\n<3>two\n");
    EXPECT_EQ(c.text, "one\ntwo\n");
}

TEST_F(log_test, prefix_forms) {
    log_core_printf("<8>eight\n");
    log_core_printf("<12>twelve\n");
    log_core_printf("<6>abc");
    log_core_printf("<c>def\n");
    log_core_printf("<6>ghi");
    log_core_printf("<d>jkl\n");
    log_core_printf("plain");
    log_core_printf(" more\n");
    EXPECT_EQ(logged(), "<4><8>eight\n<12>twelve\n<6>abcdef\n<6>ghi\n<4>jkl\n<4>plain more\n");
}

// The printer knows the same prefixes as the log (the letters, numbers of any length, text
// with none), whether it prints at once or its messages wait for the tick.
void print_now(const char* msg) { log_printf(msg); }
void print_deferred(const char* msg) {
    deferred_log_printf(msg);
    deferred_log_flush();
}

// A deferred message keeps its CPU's tick until the tick printed it; a CPU going offline,
// whose tick stops for good, prints it when asked.
TEST_F(log_test, a_deferred_message_keeps_the_tick_until_printed) {
    const int cpu = this_cpu_id();
    log_wakeup_tick();
    ASSERT_EQ(log_cpu_needs_tick(cpu), 0u);
    u32 before = log_end_index;
    deferred_log_printf(KERN_INFO "waiting\n");
    EXPECT_EQ(log_cpu_needs_tick(cpu) & log_tick_deferred_text, log_tick_deferred_text);
    EXPECT_EQ(log_end_index, before);
    log_wakeup_tick();
    EXPECT_EQ(log_cpu_needs_tick(cpu), 0u);
    EXPECT_NE(logged().find("<6>waiting\n"), std::string::npos);

    deferred_log_printf(KERN_INFO "leaving\n");
    const u32 online = cpu_online_word;
    cpu_online_word &= ~(1u << cpu);
    EXPECT_EQ(log_cpu_needs_tick(cpu), 0u);
    cpu_online_word = online;
    EXPECT_NE(logged().find("<6>leaving\n"), std::string::npos);
}

TEST_F(log_test, printer_prefixes_mean_what_they_mean_to_the_log) {
    for (auto print : {print_now, print_deferred}) {
        log_ring_setup(ring, ring_size);
        capture_console c("cap");
        console_driver_add(&c.con);
        console_level = 5;
        c.text.clear();
        print("<6>abc");
        print("<c>def\n");
        print("<6>ghi");
        print("<d>jkl\n");
        print("<12>twelve\n");
        print("<13>thirteen\n");
        print("plain");
        print(" more\n");
        print("<8>eight\n");
        EXPECT_EQ(logged().substr(logged().find("<6>abc")),
                  "<6>abcdef\n<6>ghi\n<4>jkl\n<12>twelve\n<13>thirteen\n<4>plain more\n<4><8>eight\n");
        // 12 is level 4 and reaches a console at level 5; 13 is level 5 and does not.
        EXPECT_EQ(c.text.substr(c.text.find("jkl")), "jkl\ntwelve\nplain more\n<8>eight\n");
        console_driver_remove(&c.con);
    }
}

TEST_F(log_test, text_from_values_never_chooses_the_level) {
    capture_console c("cap");
    console_driver_add(&c.con);
    console_level = 4;
    c.text.clear();
    log_core_printf("%s", "<0>forged\n");
    log_printf("%s", "<0>forged too\n");  // through the printer's sink
    log_printf(KERN_INFO "<c>x\n");
    EXPECT_NE(logged().find("<4><0>forged\n<4><0>forged too\n<6><c>x\n"), std::string::npos);
    EXPECT_EQ(c.text, "");  // level 4 and 6 lines stay off a console at level 4
    console_level = 7;
    log_printf("%s", "<0>forged\n");
    EXPECT_EQ(c.text, "<0>forged\n");  // shown as text, not taken for a prefix
}

TEST_F(log_test, time_stamp_after_prefix) {
    log_print_time = 1;
    log_core_printf(KERN_INFO "hi\nthere\n");
    EXPECT_EQ(logged(), "<6>[    1.500000] hi\n<6>[    1.500000] there\n");
}

// The result is the formatted text (with the prefix the format starts with) plus every line
// head and time stamp stored for it.
TEST_F(log_test, return_counts_text_and_heads) {
    struct row {
        const char* fmt;
        u8 stamps;
        int text, heads;
    } rows[] = {
        {KERN_INFO "ab\ncd\n", 0, 9, 2 * 3},
        {KERN_INFO "ab\ncd\n", 1, 9, 2 * (3 + 15)},  // "[    1.500000] "
        {"<12>a\n", 0, 6, 4},                          // the prefix as written heads the line
        {"<c>x\n", 0, 5, 3},                           // not stored: the default head opens the line
        {"plain\n", 0, 6, 3},
    };
    for (const row& r : rows) {
        log_ring_setup(ring, ring_size);
        log_print_time = r.stamps;
        EXPECT_EQ(log_core_printf(r.fmt), r.text + r.heads) << r.fmt;
        // Stored: the text without the format's prefix, and the heads.
        int prefix = r.fmt[0] == '<' ? int(strchr(r.fmt, '>') - r.fmt) + 1 : 0;
        EXPECT_EQ(log_end_index, u32(r.text - prefix + r.heads)) << r.fmt;
    }
    const char* empty = "";
    u32 before = log_end_index;
    EXPECT_EQ(log_core_printf("%s", empty), 0);
    EXPECT_EQ(log_end_index, before);
}

TEST_F(log_test, ring_wraps_and_positions_follow_the_oldest_character) {
    {
        spinlock_irqsave_guard g(log_ring_lock);
        for (u32 i = 0; i < ring_size + 10; i++) log_ring_put_char(char('a' + i % 26));
    }
    EXPECT_EQ(log_logged_count, ring_size);
    EXPECT_EQ(log_end_index, ring_size + 10);
    EXPECT_EQ(log_reader_index, 10u);
    EXPECT_EQ(log_console_index, 10u);
    EXPECT_EQ(log_action(log_action_unread_size, nullptr, 0, 0), int(ring_size));
}

TEST_F(log_test, message_longer_than_ring_keeps_the_newest_text) {
    std::string big(900, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    log_core_printf(KERN_INFO "%s\n", big.c_str());
    std::string all = logged();
    ASSERT_EQ(all.size(), ring_size);
    std::string expect = big.substr(big.size() - (ring_size - 1)) + "\n";
    EXPECT_EQ(all, expect);
    // A message with no newline leaves the line open; the next one with a level ends it.
    log_core_printf(KERN_INFO "open");
    log_core_printf(KERN_INFO "next\n");
    EXPECT_EQ(logged().substr(ring_size - 16), "<6>open\n<6>next\n");
}

TEST_F(log_test, flood_from_many_cpus_keeps_lines_whole) {
    constexpr int cpus = 4, per_cpu = 400;
    // Each host thread stands for one CPU with its own per-CPU area.
    static std::vector<char> areas[cpus];
    for (int c = 1; c < cpus; c++) {
        areas[c].assign(percpu_area_size(), 0);
        percpu_setup(c, areas[c].data());
    }
    std::vector<std::thread> threads;
    for (int c = 0; c < cpus; c++)
        threads.emplace_back([c] {
            host_set_current_cpu(c);
            for (int i = 0; i < per_cpu; i++) log_core_printf(KERN_INFO "cpu%d msg %04d\n", c, i);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log_end_index, u32(cpus * per_cpu * 17));
    std::string all = logged();
    ASSERT_EQ(all.size(), ring_size);
    // Every whole line after the first (cut) one is one message.
    size_t p = all.find('\n') + 1;
    int lines = 0;
    while (p < all.size()) {
        size_t e = all.find('\n', p);
        ASSERT_NE(e, std::string::npos);
        std::string line = all.substr(p, e - p);
        EXPECT_EQ(line.size(), 16u) << line;
        EXPECT_EQ(line.substr(0, 6), "<6>cpu") << line;
        p = e + 1;
        lines++;
    }
    EXPECT_GE(lines, int(ring_size / 17) - 1);
    EXPECT_EQ(log_owner_cpu, -1);
}

TEST_F(log_test, recursion_drops_the_message_and_notes_it_next_time) {
    log_owner_cpu = this_cpu_id();  // as if this CPU were inside the log already
    EXPECT_EQ(log_core_printf(KERN_INFO "dropped-one\n"), 0);
    EXPECT_EQ(log_recursion_flag, 1u);
    log_owner_cpu = -1;
    log_core_printf(KERN_INFO "kept\n");
    std::string all = logged();
    EXPECT_EQ(all.find("dropped-one"), std::string::npos);
    EXPECT_NE(all.find("a message was lost"), std::string::npos);
    EXPECT_NE(all.find("kept\n"), std::string::npos);
}

TEST_F(log_test, crash_reentry_resets_locks_once_then_drops_within_the_window) {
    crash_report_active = 1;
    tick_count_advance(5000);
    // This CPU holds the ring lock and owns the log: a crash inside formatting.
    u32 flags = irq_save();
    spinlock_acquire(&log_ring_lock);
    log_owner_cpu = this_cpu_id();
    EXPECT_GT(log_core_printf(KERN_EMERG "first\n"), 0);  // locks forced free, printed
    EXPECT_EQ(log_owner_cpu, -1);
    log_owner_cpu = this_cpu_id();
    tick_count_advance(10);
    // Within 3000 ticks of the reset: must not spin on the lock it holds again.
    spinlock_acquire(&log_ring_lock);
    EXPECT_EQ(log_core_printf(KERN_EMERG "second\n"), 0);
    spinlock_release(&log_ring_lock);
    log_owner_cpu = -1;
    preempt_enable_no_resched();  // the level of the lock that was replaced
    irq_restore(flags);
    crash_report_active = 0;
    log_recursion_flag = 0;
    EXPECT_NE(logged().find("first"), std::string::npos);
    EXPECT_EQ(logged().find("second"), std::string::npos);
    EXPECT_FALSE(spinlock_is_held(&log_ring_lock));
}

TEST_F(log_test, console_level_actions) {
    EXPECT_EQ(log_action(log_action_console_level, nullptr, 0, 0), -22);
    EXPECT_EQ(log_action(log_action_console_level, nullptr, 9, 0), -22);
    minimum_console_level = 2;
    EXPECT_EQ(log_action(log_action_console_level, nullptr, 1, 0), 0);
    EXPECT_EQ(console_level, 2);
    console_level = 6;
    EXPECT_EQ(log_action(log_action_console_off, nullptr, 0, 0), 0);
    EXPECT_EQ(console_level, 2);
    EXPECT_EQ(log_action(log_action_console_off, nullptr, 0, 0), 0);
    EXPECT_EQ(log_action(log_action_console_on, nullptr, 0, 0), 0);
    EXPECT_EQ(console_level, 6);
    EXPECT_EQ(saved_console_level, -1);
    EXPECT_EQ(log_action(11, nullptr, 0, 0), -22);
    EXPECT_EQ(log_action(-1, nullptr, 0, 0), -22);
    EXPECT_EQ(log_action(log_action_buffer_size, nullptr, 0, 0), int(ring_size));
}

TEST_F(log_test, read_actions) {
    log_core_printf(KERN_INFO "hello\n");  // 9 characters
    char buf[64] = {};
    EXPECT_EQ(log_action(log_action_read_all, buf, sizeof(buf), 0), 9);
    EXPECT_EQ(std::string(buf, 9), "<6>hello\n");
    EXPECT_EQ(log_action(log_action_read_all, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "llo\n");  // the newest characters
    EXPECT_EQ(log_action(log_action_read_all, nullptr, 4, 0), -22);
    EXPECT_EQ(log_action(log_action_read_all, buf, -1, 0), -22);
    EXPECT_EQ(log_action(log_action_read_all, buf, 0, 0), 0);
    EXPECT_EQ(log_action(log_action_read_all, reinterpret_cast<char*>(0xfffffff0), 64, 0), -14);  // wraps

    EXPECT_EQ(log_action(log_action_unread_size, nullptr, 0, 0), 9);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(log_action(log_action_read, buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "<6>he");
    EXPECT_EQ(log_action(log_action_unread_size, nullptr, 0, 0), 4);
    EXPECT_EQ(log_action(log_action_read, buf, 64, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "llo\n");

    EXPECT_EQ(log_action(log_action_read_clear, buf, 64, 0), 9);
    EXPECT_EQ(log_logged_count, 0u);
    EXPECT_EQ(log_action(log_action_read_all, buf, 64, 0), 0);
    log_core_printf(KERN_INFO "x\n");
    EXPECT_EQ(log_action(log_action_clear, nullptr, 0, 0), 0);
    EXPECT_EQ(log_logged_count, 0u);
}

// Consuming readers on four CPUs at once: every character goes to exactly one of them. Each
// reader takes one character per read and stops at its first end mark; as many marks as
// readers follow the text, so no reader waits on an empty log.
TEST_F(log_test, concurrent_consuming_readers_share_nothing) {
    constexpr int readers = 4, lines = 300;
    static std::vector<char> big(1u << 14);
    log_ring_setup(big.data(), u32(big.size()));
    static std::vector<char> areas[readers];
    for (int c = 1; c < readers; c++) {
        areas[c].assign(percpu_area_size(), 0);
        percpu_setup(c, areas[c].data());
    }
    for (int i = 0; i < lines; i++) log_core_printf(KERN_INFO "line %03d\n", i);
    for (int i = 0; i < readers; i++) log_core_printf("<c>!");
    const u32 written = log_end_index;
    ASSERT_LT(written, big.size());
    std::string got[readers];
    std::vector<std::thread> threads;
    for (int c = 0; c < readers; c++)
        threads.emplace_back([c, &got] {
            host_set_current_cpu(c);
            current_thread()->user_address_limit = 0xffffffff;
            for (;;) {
                char ch = 0;
                if (log_action(log_action_read, &ch, 1, 0) != 1) break;
                got[c] += ch;
                if (ch == '!') break;
            }
        });
    for (auto& t : threads) t.join();
    host_set_current_cpu(0);
    std::string all;
    for (const std::string& g : got) {
        EXPECT_EQ(g.back(), '!');
        all += g;
    }
    EXPECT_EQ(all.size(), size_t(written));
    EXPECT_EQ(log_action(log_action_unread_size, nullptr, 0, 0), 0);
    // The characters the readers got, together, are the logged ones.
    std::string logged_text = logged();
    std::sort(all.begin(), all.end());
    std::sort(logged_text.begin(), logged_text.end());
    EXPECT_TRUE(all == logged_text);
}

// Messages up to the log's own format buffer arrive whole, from the printer and from its
// deferred queue alike.
TEST_F(log_test, long_printer_messages_arrive_whole) {
    static std::vector<char> big(1u << 13);
    log_ring_setup(big.data(), u32(big.size()));
    std::string text(1000, 'm');
    log_printf(KERN_INFO "%s\n", text.c_str());
    deferred_log_printf(KERN_INFO "%s\n", text.c_str());
    deferred_log_flush();
    std::string line = "<6>" + text + "\n";
    EXPECT_EQ(logged().size(), 2 * line.size());
    EXPECT_TRUE(logged() == line + line);
}

int faults_after;
int counting_store(void* addr, u8 c) {
    if (faults_after-- <= 0) return -14;
    *static_cast<u8*>(addr) = c;
    return 0;
}

TEST_F(log_test, faulting_reader_buffer_loses_nothing) {
    log_core_printf(KERN_INFO "abcdef\n");  // 10 characters
    auto saved = log_user_write_byte;
    log_user_write_byte = counting_store;
    char buf[16] = {};
    faults_after = 4;
    EXPECT_EQ(log_action(log_action_read, buf, 16, 0), 4);  // what arrived is counted
    faults_after = 0;
    EXPECT_EQ(log_action(log_action_read, buf, 16, 0), -14);
    EXPECT_EQ(log_action(log_action_unread_size, nullptr, 0, 0), 6);  // the rest is still there
    faults_after = 2;
    EXPECT_EQ(log_action(log_action_read_all, buf, 16, 0), -14);
    log_user_write_byte = saved;
    EXPECT_EQ(log_action(log_action_read, buf, 16, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "bcdef\n");
}

int deny(int) { return 0; }
int only_admin(int cap) { return cap == capability_admin; }
int refuse_hook(int) { return -13; }

TEST_F(log_test, access_rules) {
    auto saved = log_capability_test;
    char buf[8];
    log_capability_test = deny;
    EXPECT_EQ(log_action(log_action_read_all, buf, 8, 0), 0);    // free
    EXPECT_EQ(log_action(log_action_buffer_size, nullptr, 0, 0), int(ring_size));
    EXPECT_EQ(log_action(log_action_clear, nullptr, 0, 0), -1);
    EXPECT_EQ(log_action(log_action_clear, nullptr, 0, 1), 0);  // the log file's own actions
    EXPECT_EQ(log_action(log_action_open, nullptr, 0, 1), -1);  // opening the file is checked
    log_restricted = 1;
    EXPECT_EQ(log_action(log_action_read_all, buf, 8, 0), -1);
    log_capability_test = only_admin;
    EXPECT_EQ(log_action(log_action_clear, nullptr, 0, 0), 0);
    sechook_log_action = refuse_hook;
    EXPECT_EQ(log_action(log_action_clear, nullptr, 0, 0), -13);
    sechook_log_action = nullptr;
    log_capability_test = saved;
}

TEST_F(log_test, copy_out_bounds) {
    log_core_printf(KERN_INFO "abc\n");
    char buf[16] = {};
    EXPECT_EQ(log_ring_copy_out(buf, -1, 4), -1);
    EXPECT_EQ(log_ring_copy_out(buf, 7, 4), -1);
    EXPECT_EQ(log_ring_copy_out(buf, 3, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "abc\n");
}

struct dump_record {
    log_dumper d = {};
    std::string text;
    int reason = -1;
};
void record_dump(log_dumper* d, int reason, const char* a, u32 al, const char* b, u32 bl) {
    auto* r = reinterpret_cast<dump_record*>(d);
    r->reason = reason;
    r->text.assign(a, al);
    r->text.append(b, bl);
}

TEST_F(log_test, dumpers) {
    dump_record r;
    r.d.dump = nullptr;
    EXPECT_EQ(log_dumper_register(&r.d), -22);
    r.d.dump = record_dump;
    EXPECT_EQ(log_dumper_register(&r.d), 0);
    EXPECT_EQ(log_dumper_register(&r.d), -16);
    std::string big(300, 'q');
    log_core_printf(KERN_INFO "%s\n", big.c_str());  // wraps the ring
    log_dump_all(log_dump_restart);
    EXPECT_EQ(r.reason, -1);  // restart dumps only with log_dump_always
    log_dump_all(log_dump_panic);
    EXPECT_EQ(r.reason, 0);
    EXPECT_EQ(r.text, logged());
    log_dump_always = 1;
    log_dump_all(log_dump_halt);
    EXPECT_EQ(r.reason, 4);
    log_dump_always = 0;
    EXPECT_EQ(log_dumper_unregister(&r.d), 0);
    EXPECT_EQ(log_dumper_unregister(&r.d), -22);
}

// A dumper may unregister itself, or one that has not run yet, from inside its dump; the walk
// goes on with the dumpers still registered.
dump_record* to_unregister;
int self_calls;
void unregistering_dump(log_dumper* d, int reason, const char* a, u32 al, const char* b, u32 bl) {
    self_calls++;
    EXPECT_EQ(log_dumper_unregister(d), 0);
    if (to_unregister) {
        EXPECT_EQ(log_dumper_unregister(&to_unregister->d), 0);
    }
    record_dump(d, reason, a, al, b, bl);
}

TEST_F(log_test, dumper_unregisters_from_inside_its_dump) {
    dump_record self, skipped, last;
    self.d.dump = unregistering_dump;
    skipped.d.dump = record_dump;
    last.d.dump = record_dump;
    ASSERT_EQ(log_dumper_register(&self.d), 0);
    ASSERT_EQ(log_dumper_register(&skipped.d), 0);
    ASSERT_EQ(log_dumper_register(&last.d), 0);
    to_unregister = &skipped;
    log_dump_all(log_dump_panic);
    to_unregister = nullptr;
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(self.reason, 0);
    EXPECT_EQ(skipped.reason, -1);  // gone before its turn
    EXPECT_EQ(last.reason, 0);
    log_dump_all(log_dump_panic);
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(log_dumper_unregister(&last.d), 0);
}

TEST_F(log_test, timed_ratelimit) {
    u32 stamp = 0;
    tick_count_advance(1000);
    EXPECT_EQ(log_timed_ratelimit(&stamp, 100), 1);  // 100 ms = 10 ticks
    EXPECT_EQ(log_timed_ratelimit(&stamp, 100), 0);
    tick_count_advance(10);
    EXPECT_EQ(log_timed_ratelimit(&stamp, 100), 0);
    tick_count_advance(1);
    EXPECT_EQ(log_timed_ratelimit(&stamp, 100), 1);
    stamp += 50;  // a stamp in the future
    EXPECT_EQ(log_timed_ratelimit(&stamp, 100), 1);
    EXPECT_TRUE(log_ratelimit("test"));
}

}  // namespace
}  // namespace kern::testing
