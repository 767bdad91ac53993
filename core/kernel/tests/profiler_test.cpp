// The profiler on four fake CPUs: where a hit lands in a CPU's hash buffer, what a full buffer
// does, folding every CPU's idle half, the profile file's layout and reset, the CPU mask file,
// the tick sample's filters, the boot option's texts, the timer hook and the hand-off chain.
#include <gtest/gtest.h>

#include <cstring>

#include "core/kernel/profiler.h"
#include "core/process/task_record.h"
#include "vfs/files/open_file.h"
#include "core/tests/identity_fixture.h"
#include "sched/tests/cpu_machine.h"
#include "sched/waits/notifier.h"
#include "x86/entry/register_frame.h"

namespace kern {

extern u32 cpu_possible_word;

namespace {

constexpr uptr text_base = 0xc1200000;
constexpr u32 counter_count = 4096;
u32 counters[counter_count];
profile_hit_entry halves[max_cpus][2][profile_buffer_entries];

class profiler_test : public cpu_machine {
protected:
    u32 saved_possible = 0;
    void SetUp() override {
        cpu_machine::SetUp();
        saved_possible = cpu_possible_word;
        cpu_possible_word = 0xf;
        memset(counters, 0, sizeof counters);
        memset(halves, 0, sizeof halves);
        for (int c = 0; c < max_cpus; c++) {
            profile_cpu_buffers* b = per_cpu_ptr(&profile_cpu_hits, c);
            b->buffer[0] = halves[c][0];
            b->buffer[1] = halves[c][1];
            b->flip = 0;
        }
        profile_text_start = text_base;
        profile_shift = 2;
        profile_length = counter_count;
        profile_hit_array = counters;
        profile_cpu_mask = ~0u;
        profiling_mode = profile_mode_cpu;
    }
    void TearDown() override {
        profiling_mode = 0;
        profile_hit_array = nullptr;
        for (int c = 0; c < max_cpus; c++) *per_cpu_ptr(&profile_cpu_hits, c) = {};
        cpu_possible_word = saved_possible;
        cpu_machine::TearDown();
    }
    static u32 counted() {
        u32 sum = 0;
        for (u32 v : counters) sum += v;
        return sum;
    }
    static u32 buffered(int cpu, int half) {
        u32 sum = 0;
        for (const auto& e : halves[cpu][half]) sum += e.hits;
        return sum;
    }
};

TEST_F(profiler_test, a_hit_lands_in_its_group_then_in_the_group_its_step_reaches) {
    on_cpu(0, [] {
        // Offset 0x1234 at shift 2 is counter 0x48d; its first group is 0x48d mod 64 = 13.
        profile_hit_record(profile_mode_cpu, text_base + 0x1234, 1);
        profile_hit_record(profile_mode_cpu, text_base + 0x1235, 2);   // same counter
        // Eight counters sharing group 5 fill it; a ninth (517) steps (NOT(1034) mod 64) = 53
        // groups on: entry (40 + 424) mod 512.
        for (u32 k = 0; k < 9; k++) profile_hit_record(profile_mode_cpu, text_base + (5 + 64 * k) * 4, 1);
    });
    EXPECT_EQ(halves[0][0][13 * 8].index, 0x48du);
    EXPECT_EQ(halves[0][0][13 * 8].hits, 3u);
    for (u32 k = 0; k < 8; k++) EXPECT_EQ(halves[0][0][40 + k].index, 5 + 64 * k);
    EXPECT_EQ(halves[0][0][464].index, 517u);
    EXPECT_EQ(halves[0][0][464].hits, 1u);
    EXPECT_EQ(counted(), 0u);   // nothing shared touched yet
}

TEST_F(profiler_test, hits_outside_the_text_other_types_and_missing_buffers) {
    struct hit_case {
        u32 mode;
        u32 type;
        uptr address;
        bool buffers;
        int counter;   // -1: not counted
    } cases[] = {
        {profile_mode_cpu, profile_mode_cpu, text_base + 0x1234, true, 0x48d},
        {profile_mode_cpu, profile_mode_cpu, text_base + 0x100000, true, counter_count - 1},   // past the end
        {profile_mode_cpu, profile_mode_cpu, text_base - 4, true, counter_count - 1},          // below the start
        {profile_mode_cpu, profile_mode_sleep, text_base, true, -1},
        {profile_mode_sleep, profile_mode_sleep, text_base + 8, true, 2},
        {0, 0, text_base, true, -1},                                      // off
        {profile_mode_cpu, profile_mode_cpu, text_base, false, -1},       // no buffer on this CPU
    };
    for (const hit_case& c : cases) {
        memset(counters, 0, sizeof counters);
        profiling_mode = c.mode;
        profile_cpu_buffers* b = per_cpu_ptr(&profile_cpu_hits, 1);
        if (!c.buffers) b->buffer[0] = b->buffer[1] = nullptr;
        on_cpu(1, [&] { profile_hit_record(c.type, c.address, 1); });
        on_cpu(0, [] { profile_buffers_fold(); });
        b->buffer[0] = halves[1][0];
        b->buffer[1] = halves[1][1];
        if (c.counter < 0) {
            EXPECT_EQ(counted(), 0u) << c.address;
        } else {
            EXPECT_EQ(counters[c.counter], 1u) << c.address;
            EXPECT_EQ(counted(), 1u) << c.address;
        }
    }
}

TEST_F(profiler_test, a_hit_that_finds_every_group_full_folds_the_whole_buffer) {
    on_cpu(2, [] {
        for (u32 i = 0; i < profile_buffer_entries; i++) profile_hit_record(profile_mode_cpu, text_base + i * 4, 2);
    });
    EXPECT_EQ(buffered(2, 0), 2 * profile_buffer_entries);   // 512 counters fill all 512 entries
    EXPECT_EQ(counted(), 0u);
    on_cpu(2, [] { profile_hit_record(profile_mode_cpu, text_base + 600 * 4, 1); });
    EXPECT_EQ(buffered(2, 0), 0u);
    EXPECT_EQ(counted(), 2 * profile_buffer_entries + 1);
    EXPECT_EQ(counters[600], 1u);
    EXPECT_EQ(counters[511], 2u);
}

TEST_F(profiler_test, a_fold_flips_every_cpu_and_adds_the_idle_halves_of_online_cpus) {
    for (int c = 0; c < max_cpus; c++)
        on_cpu(c, [c] { profile_hit_record(profile_mode_cpu, text_base + 4 * u32(c + 1), u32(c + 1)); });
    cpu_online_word = 0x7;   // CPU 3 offline: its buffer stays as it is
    on_cpu(0, [] { profile_buffers_fold(); });
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(counters[c + 1], u32(c + 1));
        EXPECT_EQ(per_cpu_ptr(&profile_cpu_hits, c)->flip, 1u);
        EXPECT_EQ(buffered(c, 0), 0u);
    }
    EXPECT_EQ(counters[4], 0u);
    EXPECT_EQ(buffered(3, 0), 4u);
    cpu_online_word = 0xf;
    // After the flip hits go to the other half, and the next fold takes that one.
    on_cpu(1, [] { profile_hit_record(profile_mode_cpu, text_base + 4 * 9, 5); });
    EXPECT_EQ(buffered(1, 1), 5u);
    // CPU 3 back online flips for the first time: its half 0 becomes idle and is folded.
    on_cpu(0, [] { profile_buffers_fold(); });
    EXPECT_EQ(counters[9], 5u);
    EXPECT_EQ(counters[4], 4u);
    EXPECT_EQ(per_cpu_ptr(&profile_cpu_hits, 3)->flip, 1u);
}

TEST_F(profiler_test, the_profile_file_holds_the_step_then_the_counters_and_a_write_clears_them) {
    counters[0] = 0x11223344;
    counters[counter_count - 1] = 7;
    on_cpu(3, [] { profile_hit_record(profile_mode_cpu, text_base + 4, 3); });
    // User memory: static, below the user limit.
    static u8 out[(counter_count + 1) * 4 + 16];
    static u8 mid[6];
    static u32 last;
    memset(out, 0xee, sizeof out);
    long n = 0, tail = 0, past = 0, inside = 0;
    on_cpu(0, [&] {
        s64 pos = 0;
        n = profile_buffer_show(reinterpret_cast<char*>(out), sizeof out, &pos);
        s64 p2 = 2;
        inside = profile_buffer_show(reinterpret_cast<char*>(mid), sizeof mid, &p2);
        s64 p3 = s64(counter_count) * 4;
        tail = profile_buffer_show(reinterpret_cast<char*>(&last), 4, &p3);
        EXPECT_EQ(last, 7u);
        past = profile_buffer_show(reinterpret_cast<char*>(&last), 4, &p3);
    });
    ASSERT_EQ(n, long((counter_count + 1) * 4));   // cut at the end of the content
    u32 words[3];
    memcpy(words, out, sizeof words);
    EXPECT_EQ(words[0], 4u);          // step 2^2
    EXPECT_EQ(words[1], 0x11223344u);
    EXPECT_EQ(words[2], 3u);          // the CPU 3 hit, folded by the read
    EXPECT_EQ(out[n], 0xee);
    EXPECT_EQ(inside, 6);
    const u8 expect_mid[6] = {0, 0, 0x44, 0x33, 0x22, 0x11};   // step bytes 2 and 3, then counter 0
    EXPECT_EQ(memcmp(mid, expect_mid, 6), 0);
    EXPECT_EQ(tail, 4);
    EXPECT_EQ(past, 0);

    // A 4-byte write asks for a timer multiplier, which the processor refuses: nothing cleared.
    static u32 multiplier = 2;
    long w4 = 0, w1 = 0;
    on_cpu(1, [] { profile_hit_record(profile_mode_cpu, text_base + 8, 1); });
    on_cpu(0, [&] { w4 = profile_buffer_write(reinterpret_cast<const char*>(&multiplier), 4); });
    EXPECT_EQ(w4, -22);
    EXPECT_EQ(counters[0], 0x11223344u);
    EXPECT_EQ(buffered(1, 0) + buffered(1, 1), 1u);
    on_cpu(0, [&] { w1 = profile_buffer_write("0", 1); });
    EXPECT_EQ(w1, 1);
    EXPECT_EQ(counted(), 0u);
    EXPECT_EQ(buffered(1, 0) + buffered(1, 1), 0u);   // the buffered hit went with them
}

register_frame frame_at(u32 cs, u32 ip) {
    register_frame f{};
    f.cs = cs;
    f.ip = ip;
    f.bp = 0;
    return f;
}

TEST_F(profiler_test, the_mask_file_takes_hexadecimal_bitmaps_of_possible_cpus_and_filters_ticks) {
    struct mask_case {
        const char* text;
        long result;
        u32 mask;
    } cases[] = {
        {"5\n", 2, 5}, {"f", 1, 0xf}, {"0", 1, 0}, {"00000002", 8, 2}, {"10", -22, 2},
        {"1f", -22, 2}, {"xyz", -22, 2}, {"", -22, 2}, {"\n", -22, 2}, {"100000002", -22, 2},
    };
    cpu_possible_word = 0xf;
    on_cpu(0, [&] {
        for (const mask_case& c : cases) {
            profile_cpu_mask = 2;
            EXPECT_EQ(profile_cpu_mask_write(c.text, u32(strlen(c.text))), c.result) << c.text;
            EXPECT_EQ(profile_cpu_mask, c.result > 0 ? c.mask : 2u) << c.text;
            profile_cpu_mask = 2;
        }
        char text[16];
        EXPECT_EQ(profile_cpu_mask_show(text, sizeof text), 2);
        EXPECT_STREQ(text, "2\n");
    });
    // Ticks: only kernel frames on masked CPUs count, at the interrupted instruction.
    register_frame kernel = frame_at(0x60, u32(text_base + 0x40));
    register_frame user = frame_at(0x73, u32(text_base + 0x40));
    on_cpu(0, [&] { profiler_tick_sample_frame(profile_mode_cpu, &kernel); });   // not in the mask
    on_cpu(1, [&] {
        profiler_tick_sample_frame(profile_mode_cpu, &kernel);
        profiler_tick_sample_frame(profile_mode_cpu, &user);
    });
    on_cpu(0, [] { profile_buffers_fold(); });
    EXPECT_EQ(counters[0x10], 1u);
    EXPECT_EQ(counted(), 1u);
}

TEST_F(profiler_test, the_timer_hook_sees_every_tick_and_one_hook_at_a_time) {
    static std::atomic<u32> calls;
    static std::atomic<u32> seen_cs;
    calls = 0;
    auto hook = [](register_frame* f) {
        calls++;
        seen_cs = f->cs;
    };
    auto other = [](register_frame*) {};
    EXPECT_EQ(profile_timer_hook_set(hook), 0);
    EXPECT_EQ(profile_timer_hook_set(other), -16);
    register_frame user = frame_at(0x73, 0x8048000);
    profiling_mode = 0;   // the hook runs even with counting off
    on_cpu(2, [&] { profiler_tick_sample_frame(profile_mode_cpu, &user); });
    EXPECT_EQ(calls.load(), 1u);
    EXPECT_EQ(seen_cs.load(), 0x73u);
    profile_timer_hook = nullptr;   // the clear's grace-period wait needs a running scheduler
}

TEST_F(profiler_test, the_event_chains_by_type_and_the_hand_off_of_a_released_task) {
    static int taken;
    notify_block keep = {[](notify_block*, unsigned long, void*) { return notify_ok; }, nullptr, 0};
    notify_block exit_seen = {[](notify_block*, unsigned long, void* d) {
                                  taken = d ? 1 : 0;
                                  return notify_done;
                              },
                              nullptr, 0};
    EXPECT_EQ(profile_event_hook_add(2, &exit_seen), -22);
    EXPECT_EQ(profile_event_hook_remove(-1, &exit_seen), -22);
    task_record t{};
    EXPECT_EQ(profile_task_free_handoff(&t), 0);
    ASSERT_EQ(profile_task_free_hook_add(&keep), 0);
    EXPECT_EQ(profile_task_free_handoff(&t), 1);
    on_cpu(0, [&] { EXPECT_EQ(profile_task_free_hook_remove(&keep), 0); });
    EXPECT_EQ(profile_task_free_handoff(&t), 0);
    on_cpu(0, [&] {
        ASSERT_EQ(profile_event_hook_add(0, &exit_seen), 0);
        taken = 0;
        profile_task_exit_notify(&t);
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(profile_event_hook_remove(0, &exit_seen), 0);
    });
}

TEST(profiler_option, words_shifts_and_refusals) {
    struct option_case {
        const char* text;
        int result;
        u32 mode, shift;
    } cases[] = {
        {"2", 0, profile_mode_cpu, 2},          {"0", 0, profile_mode_cpu, 0},
        {"31", 0, profile_mode_cpu, 31},        {"sleep", 0, profile_mode_sleep, 0},
        {"sleep,4", 0, profile_mode_sleep, 4},  {"schedule,31", 0, profile_mode_sched, 31},
        {"external,1", 0, profile_mode_outside, 1},
        {"32", -22, 0, 0},                      {"4294967298", -22, 0, 0},
        {"sleep,32", -22, 0, 0},                {"sleep,", -22, 0, 0},
        {"sleepy", -22, 0, 0},                  {"abc", -22, 0, 0},
        {"", -22, 0, 0},                        {"-1", -22, 0, 0},
        {"2x", -22, 0, 0},                      {"schedule,x", -22, 0, 0},
    };
    for (const option_case& c : cases) {
        u32 mode = 0, shift = 0;
        EXPECT_EQ(profile_option_parse(c.text, u32(strlen(c.text)), &mode, &shift), c.result) << c.text;
        if (!c.result) {
            EXPECT_EQ(mode, c.mode) << c.text;
            EXPECT_EQ(shift, c.shift) << c.text;
        }
    }
    // The boot option leaves profiling off for a text it refuses.
    profiling_mode = 0;
    EXPECT_EQ(profile_boot_option("40"), 1);
    EXPECT_EQ(profiling_mode, 0u);
    EXPECT_EQ(profile_boot_option("schedule,3"), 1);
    EXPECT_EQ(profiling_mode, profile_mode_sched);
    EXPECT_EQ(profile_shift, 3u);
    profiling_mode = 0;
    profile_shift = 0;
    // The store refuses the same texts (a trailing line feed is the writer's, not the text's).
    EXPECT_EQ(profile_start_from_text("32\n", 3), -22);
    EXPECT_EQ(profiling_mode, 0u);
}

class profiler_rights_test : public identity_test {};

TEST_F(profiler_rights_test, writes_need_the_administrator_capability) {
    task_record* user = make_task(self, 1000, 1000);
    run_as(user);
    EXPECT_EQ(profile_cpu_mask_file_ops.write(nullptr, reinterpret_cast<const char*>(user_good), 1, nullptr), -1);
    EXPECT_EQ(profile_file_ops.write(nullptr, reinterpret_cast<const char*>(user_good), 1, nullptr), -1);
    run_as(self);
}

}  // namespace
}  // namespace kern
