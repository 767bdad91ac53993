// select and poll over fake pollable files: descriptor checks, masks, counting, chunks, the
// sleep and its wake-up, slack, deadlines and the remaining time.
#include <cstring>

#include "core/signals/signal.h"
#include "irq_time/timers/nanosleep.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/pipes/poll.h"
#include "vfs/tests/pipe_fixture.h"

namespace kern {
namespace {

time_spec fake_now;
void fake_clock(time_spec* now) { *now = fake_now; }

struct fake_pollable {
    u32 mask = 0;
    wait_head_record queue;
};
fake_pollable fakes[4];

u32 fake_poll(open_file* f, poll_table_record* table) {
    auto* p = static_cast<fake_pollable*>(f->private_data);
    poll_wait(f, &p->queue, table);
    return p->mask;
}
const file_ops fake_pollable_ops = {.poll = fake_poll};
const file_ops no_poll_ops = {};

class poll_test : public pipe_test {
protected:
    void SetUp() override {
        pipe_test::SetUp();
        fake_now = {1000, 0};
        poll_clock_read = fake_clock;
        for (auto& f : fakes) {
            f.mask = 0;
            wait_head_init(&f.queue);
        }
    }
    void TearDown() override {
        poll_clock_read = mono_time_read;
        poll_sleep_hook = nullptr;
        pipe_test::TearDown();
    }
    // A descriptor for fakes[i] (null ops: a file without a poll operation).
    int install(int i, const file_ops* ops = &fake_pollable_ops) {
        open_file* f = file_object_alloc();
        f->ops = ops;
        f->private_data = &fakes[i];
        int fd = fd_alloc(0, 0);
        fd_slot_install(u32(fd), f);
        return fd;
    }
    u32* user_words(u32 at, std::initializer_list<u32> words) {
        u32* p = reinterpret_cast<u32*>(user_good + at);
        u32 i = 0;
        for (u32 w : words) p[i++] = w;
        return p;
    }
};

TEST_F(poll_test, select_checks_every_set_and_counts_each_readiness) {
    int a = install(0), b = install(1), c = install(2, &no_poll_ops);
    ASSERT_EQ(a, 0);
    fakes[0].mask = poll_in | poll_out;
    time_spec zero{0, 0};
    u32 bits = (1u << a) | (1u << b) | (1u << c);
    u32 *in = user_words(0, {bits}), *out = user_words(8, {bits}), *ex = user_words(16, {bits});
    // a ready both ways: 2; c without a poll operation: readable and writable, never exceptional.
    EXPECT_EQ(select_sets_copy(3, in, out, ex, &zero), 4);
    EXPECT_EQ(*in, (1u << a) | (1u << c));
    EXPECT_EQ(*out, (1u << a) | (1u << c));
    EXPECT_EQ(*ex, 0u);
    EXPECT_FALSE(wait_head_has_waiters(&fakes[1].queue));   // a zero time-out queues nothing
    // A descriptor at or above n is ignored; a closed one in any set is -9 even beside ready ones.
    EXPECT_EQ(select_sets_copy(1, user_words(0, {bits}), nullptr, nullptr, &zero), 1);
    EXPECT_EQ(select_sets_copy(8, user_words(0, {1u << a}), nullptr, user_words(16, {1u << 7}), &zero), -9);
    EXPECT_EQ(select_sets_copy(-1, nullptr, nullptr, nullptr, &zero), -22);
    EXPECT_EQ(select_sets_copy(3, reinterpret_cast<u32*>(user_bad), nullptr, nullptr, &zero), -14);
}

TEST_F(poll_test, poll_reports_closed_descriptors_errors_and_hang_ups_and_ignores_negative_ones) {
    int a = install(0), b = install(1, &no_poll_ops);
    fakes[0].mask = poll_hangup | poll_error | poll_read_band;
    auto* e = reinterpret_cast<user_poll_entry*>(user_good);
    e[0] = {a, u16(poll_in), 0xffff};
    e[1] = {b, u16(poll_in | poll_urgent), 0xffff};
    e[2] = {-1, u16(poll_in), 0xffff};
    e[3] = {9, u16(poll_in), 0xffff};
    time_spec zero{0, 0};
    EXPECT_EQ(poll_core(e, 4, &zero), 3);
    EXPECT_EQ(e[0].returned, poll_hangup | poll_error);   // not requested, still reported
    EXPECT_EQ(e[1].returned, poll_in);                     // 0x145 & what was asked
    EXPECT_EQ(e[2].returned, 0);
    EXPECT_EQ(e[3].returned, poll_invalid);
    EXPECT_EQ(poll_core(reinterpret_cast<user_poll_entry*>(user_bad), 1, &zero), -14);
    EXPECT_EQ(poll_core(e, task_limit_current(self, resource_limit_open_files) + 1, &zero), -22);
}

TEST_F(poll_test, long_entry_arrays_go_through_every_chunk) {
    int a = install(0);
    fakes[0].mask = poll_out;
    auto* e = reinterpret_cast<user_poll_entry*>(user_good);
    time_spec zero{0, 0};
    for (u32 n : {31u, 32u, 543u}) {
        for (u32 i = 0; i < n; i++) e[i] = {i % 2 ? a : -1, u16(poll_out), 0xffff};
        EXPECT_EQ(poll_core(e, n, &zero), long(n / 2));
        u32 right = 0;
        for (u32 i = 0; i < n; i++) right += e[i].returned == (i % 2 ? poll_out : 0);
        EXPECT_EQ(right, n);
    }
}

TEST_F(poll_test, a_wake_up_with_a_matching_key_ends_the_sleep_and_the_entries_leave_the_queues) {
    int a = install(0), b = install(1);
    static int sleeps;
    sleeps = 0;
    // Another CPU's write: the readable key reaches the entry that wants to read.
    poll_sleep_hook = [](poll_wait_record* r, const s64*, u64) {
        sleeps++;
        // The sleeper cannot leave the host CPU: it counts as awake, the flag is what matters.
        __atomic_store_n(&current_task()->run_state, s32(task_running), __ATOMIC_SEQ_CST);
        EXPECT_TRUE(wait_head_has_waiters(&fakes[0].queue));
        EXPECT_TRUE(wait_head_has_waiters(&fakes[1].queue));
        wait_queue_wake(&fakes[1].queue, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_in)));
        EXPECT_EQ(r->triggered, 0u);   // fakes[1] waits for writing only: no interest
        fakes[0].mask = poll_in;
        wait_queue_wake(&fakes[0].queue, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_in)));
        EXPECT_EQ(r->triggered, 1u);
        return -4;
    };
    auto* e = reinterpret_cast<user_poll_entry*>(user_good);
    e[0] = {a, u16(poll_in), 0};
    e[1] = {b, u16(poll_out), 0};
    EXPECT_EQ(poll_core(e, 2, nullptr), 1);
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(e[0].returned, poll_in);
    EXPECT_FALSE(wait_head_has_waiters(&fakes[0].queue));
    EXPECT_FALSE(wait_head_has_waiters(&fakes[1].queue));
}

TEST_F(poll_test, time_outs_end_at_their_deadline_and_signals_restart_poll_with_the_same_one) {
    int a = install(0);
    static s64 seen_deadline;
    poll_sleep_hook = [](poll_wait_record*, const s64* d, u64) {
        seen_deadline = d ? *d : -1;
        fake_now = ns_to_time_spec(*d);
        return 0;
    };
    auto* e = reinterpret_cast<user_poll_entry*>(user_good);
    e[0] = {a, u16(poll_in), 0};
    EXPECT_EQ(poll_call(e, 1, 5000), 0);
    EXPECT_EQ(seen_deadline, time_spec_to_ns({1005, 0}));

    // A signal: -516 with the absolute deadline kept for the restart.
    fake_now = {2000, 0};
    thread_flag_set(self->stack, tif_signal_pending);
    poll_sleep_hook = [](poll_wait_record*, const s64*, u64) { return -4; };
    EXPECT_EQ(poll_call(e, 1, 5000), -erestart_restartblock);
    restart_record* rb = &current_thread()->restart;
    EXPECT_EQ(rb->callback, poll_restart);
    thread_flag_clear(self->stack, tif_signal_pending);
    fake_now = {2002, 0};
    poll_sleep_hook = [](poll_wait_record*, const s64* d, u64) {
        seen_deadline = *d;
        return 0;
    };
    EXPECT_EQ(rb->callback(rb), 0);
    EXPECT_EQ(seen_deadline, time_spec_to_ns({2005, 0}));
}

TEST_F(poll_test, slack_follows_the_remaining_time_nice_value_and_policy) {
    struct {
        s32 seconds;
        int nice;
        s32 priority;
        u32 timer_slack;
        u64 slack;
    } cases[] = {
        {10, 0, 120, 0, 10'000'000},     // 0.1 per cent
        {10, 5, 125, 0, 50'000'000},     // 0.5 per cent when niced
        {200, 0, 120, 0, 100'000'000},   // long waits: 100 ms
        {30, 5, 125, 0, 100'000'000},
        {10, 0, 50, 50'000, 0},          // real time: none
        {0, 0, 120, 50'000, 50'000},     // at least the task's own
    };
    for (auto& c : cases) {
        self->static_priority = 120 + c.nice;
        self->priority = c.priority;
        self->timer_slack = c.timer_slack;
        time_spec d{fake_now.seconds + c.seconds, 0};
        EXPECT_EQ(poll_deadline_slack(&d), c.slack) << c.seconds << " s, nice " << c.nice;
    }
    self->static_priority = self->priority = 120;
    self->timer_slack = 0;
}

TEST_F(poll_test, select_time_outs_carry_microseconds_in_64_bits_and_write_back_the_rest) {
    int a = install(0);
    static s64 seen;
    poll_sleep_hook = [](poll_wait_record*, const s64* d, u64) {
        seen = *d;
        fake_now = {fake_now.seconds + 1, 0};   // a signal a second later
        thread_flag_set(current_task()->stack, tif_signal_pending);
        return -4;
    };
    u32* in = user_words(0, {1u << a});
    s32* tv = reinterpret_cast<s32*>(user_good + 64);
    tv[0] = 1;
    tv[1] = 2'500'000;
    EXPECT_EQ(select_call(1, in, nullptr, nullptr, tv), -514);
    thread_flag_clear(self->stack, tif_signal_pending);
    EXPECT_EQ(seen, time_spec_to_ns({1003, 500'000'000}));
    EXPECT_EQ(tv[0], 2);   // 3.5 s less the second that passed
    EXPECT_EQ(tv[1], 500'000);

    tv[0] = 0;
    tv[1] = -1;
    EXPECT_EQ(select_call(1, in, nullptr, nullptr, tv), -22);
    // The largest second count plus carried microseconds saturates instead of wrapping.
    time_spec d;
    EXPECT_EQ(poll_deadline_from_timeout(&d, s64(0x7fffffff) + 2, 0), 0);
    EXPECT_EQ(d.seconds, 0x7fffffff);
    EXPECT_EQ(poll_deadline_from_timeout(&d, 0, 1'000'000'000), -22);

    // Sticky time-outs: nothing written, and -514 becomes -4.
    self->personality |= personality_sticky_timeouts;
    tv[0] = 7;
    tv[1] = 0;
    time_spec later{1010, 0};
    EXPECT_EQ(poll_timeout_restore_user(&later, tv, true, -514), -4);
    EXPECT_EQ(tv[0], 7);
    self->personality &= ~personality_sticky_timeouts;
    EXPECT_EQ(poll_timeout_restore_user(&later, tv, true, -514), -514);
    EXPECT_EQ(tv[0], 10 - (fake_now.seconds - 1000));
}

}  // namespace
}  // namespace kern
