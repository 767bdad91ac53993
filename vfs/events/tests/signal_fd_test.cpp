/*
 * Checks descriptors that hand pending signals to a reader as 128-byte records: creation and mask
 * updates, reading and polling, blocking, the layout of a record, and the unlinking of event-poll
 * entries when a handler table goes away. The fixture swaps its own signal record and handler
 * table into the current task, and tests raise signals by setting pending bits. That queues no
 * record and wakes nobody, so a test that needs a wake issues it or raises the signal from the
 * sleep step.
 */
#include "vfs/events/signal_fd.h"

#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "vfs/events/event_poll.h"
#include "vfs/events/tests/events_fixture.h"

namespace kern {
namespace {

class signal_fd_test : public events_test {
protected:
    process_signal_record sig{};
    signal_handler_table handlers{};
    process_signal_record* saved_record = nullptr;
    void SetUp() override {
        events_test::SetUp();
        spinlock_init(&handlers.lock, "handlers");
        wait_head_init(&handlers.signal_file_waiters);
        saved_record = self->signal_record;
        // The limits stay the fixture's: only the pending sets are new.
        if (saved_record) sig = *saved_record;
        else sig.limits[7] = {1024, 1024};   // open files
        // The copy above also brought list links that point into the saved record, so the head is
        // made empty again after it, not before.
        list_init(&sig.shared_pending.queued);
        sig.shared_pending.signals.bits = 0;
        list_init(&self->pending.queued);
        self->handler_table = &handlers;
        self->signal_record = &sig;
    }
    void TearDown() override {
        events_test::TearDown();
        // The table and record are members of this fixture and die with it, so the task must not
        // keep pointing at them.
        self->handler_table = nullptr;
        self->signal_record = saved_record;
    }
    // The mask goes to offset 3000, clear of the start of the user page where reads place their
    // records. With fd -1 a new descriptor is made; otherwise the given one gets the new mask.
    long make(u64 mask, int fd = -1, u32 flags = 0, u32 size = 8) {
        std::memcpy(user_good + 3000, &mask, 8);
        return signal_fd_flags_call(fd, user_good + 3000, size, flags);
    }
    void raise_private(int s) { self->pending.signals.bits |= signal_bit(s); }
    void raise_shared(int s) { sig.shared_pending.signals.bits |= signal_bit(s); }
};

TEST_F(signal_fd_test, creation_checks_flags_size_and_mask) {
    EXPECT_EQ(make(1, -1, 0x1), -22);
    EXPECT_EQ(make(1, -1, 0, 4), -22);
    EXPECT_EQ(signal_fd_flags_call(-1, user_bad, 8, 0), -22);   // a mask fault reads as -22
    int fd = int(make(signal_bit(10) | signal_bit(9) | signal_bit(19)));
    ASSERT_GE(fd, 0);
    auto* c = static_cast<signal_fd_context*>(file_of(fd)->private_data);
    EXPECT_EQ(c->not_taken.bits, ~signal_bit(10));   // kill and stop are never taken
    // Updating: the same descriptor with a new mask.
    EXPECT_EQ(make(signal_bit(12), fd), fd);
    EXPECT_EQ(c->not_taken.bits, ~signal_bit(12));
    EXPECT_EQ(make(1, 99), -9);
    int other = open_at(0, 0, file_mode_read);
    EXPECT_EQ(make(1, other), -22);
}

TEST_F(signal_fd_test, reads_take_the_masked_signals_as_records) {
    int fd = int(make(signal_bit(10) | signal_bit(12), -1, 0x800));
    EXPECT_EQ(poll_of(fd), 0u);
    EXPECT_EQ(read_fd(fd, 128), -11);
    raise_private(10);
    raise_shared(12);
    raise_private(14);   // not in the mask
    EXPECT_EQ(poll_of(fd), 0x1u);
    // One byte short of a record is refused even with signals pending, and takes none of them: the
    // next read still finds both.
    EXPECT_EQ(read_fd(fd, 127), -22);
    // 300 bytes: at most two records.
    EXPECT_EQ(read_fd(fd, 300), 256);
    signal_fd_record r[2];
    std::memcpy(r, user_good, sizeof(r));
    EXPECT_EQ(r[0].signal_number, 10u);
    EXPECT_EQ(r[1].signal_number, 12u);
    EXPECT_EQ(poll_of(fd), 0u);
    EXPECT_EQ(self->pending.signals.bits, signal_bit(14));
}

TEST_F(signal_fd_test, a_blocking_read_waits_for_a_signal_of_the_mask) {
    int fd = int(make(signal_bit(10)));
    events_sleep_step = [&] { raise_private(10); };
    EXPECT_EQ(read_fd(fd, 128), 128);
    EXPECT_EQ(events_sleeps, 1);
    // Another signal, one the caller does not block, ends the wait.
    events_sleep_step = [&] {
        raise_private(14);
        signal_pending(true);
    };
    // The wait ends with -512 and no record, and signal 14 stays pending because it is outside the
    // mask.
    EXPECT_EQ(read_fd(fd, 256), -512);
    EXPECT_EQ(self->pending.signals.bits, signal_bit(14));
    self->pending.signals.bits = 0;
    signal_pending(false);
}

// Records by the class of the code, against offsets written out by hand.
TEST_F(signal_fd_test, golden_records_per_code_class) {
    // The same input is filled in for every code, so the table shows which fields a class exposes
    // and where: the 77 stored as sender_pid lands at offset 12, 24, 28 or 72 depending on the
    // class.
    struct {
        s32 code;
        std::vector<std::pair<u32, u64>> fields;   // offset -> value (4 bytes below 48, else 8; 80 is 2)
    } cases[] = {
        {0, {{12, 77}, {16, 1000}}},
        {signal_code(1, 5), {{8, 5}, {24, 77}, {32, 1000}, {44, 0xfffffff0u}, {48, 0xfffffffffffffff0ull}}},
        {signal_code(2, 1), {{8, 1}, {28, 77}, {20, 1000}}},
        {fault_code(1), {{8, 1}, {72, 77}}},
        {fault_code(4), {{8, 4}, {72, 77}, {80, 1000}}},
        {child_code(child_exited), {{8, 1}, {12, 77}, {16, 1000}, {40, 0xfffffff0u}, {56, 9}, {64, 0xffffffffffffffffull}}},
        {code_queued, {{8, 0xffffffffu}, {12, 77}, {16, 1000}, {44, 0xfffffff0u}, {48, 0xfffffffffffffff0ull}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.code);
        signal_info_record info{};
        info.signal_number = 34;
        info.error_number = -3;
        info.code = c.code;
        info.sender_pid = 77;
        info.sender_uid = 1000;
        // The top bit is set to show widening: the value appears as 0xfffffff0 in four bytes at 44
        // and sign-extended to 0xfffffffffffffff0 in eight at 48. The system time does the same at
        // 64.
        info.value = 0xfffffff0u;
        info.user_time = 9;
        info.system_time = 0xffffffffu;
        signal_fd_record r;
        // Filled with a pattern first, so a byte the fill leaves unwritten differs from the zero
        // expected there.
        std::memset(&r, 0xaa, sizeof(r));
        signal_fd_record_fill(&r, 34, &info);
        u8 want[128] = {};
        want[0] = 34;
        std::memcpy(want + 4, "\xfd\xff\xff\xff", 4);
        // Copies the low bytes of a 64-bit value, which relies on a little-endian host, as do the
        // bytes of -3 written out above.
        for (auto [off, v] : c.fields) std::memcpy(want + off, &v, off == 80 ? 2 : off < 48 ? 4 : 8);
        EXPECT_EQ(std::memcmp(&r, want, 128), 0);
    }
}

TEST_F(signal_fd_test, a_table_going_away_unlinks_event_poll_entries) {
    int fd = int(make(signal_bit(10)));
    int ep = int(event_poll_create_call(1));
    event_poll_event ev{0x1, 5};
    std::memcpy(user_good + 2000, &ev, sizeof(ev));
    ASSERT_EQ(event_poll_control_call(ep, 1, fd, reinterpret_cast<event_poll_event*>(user_good + 2000)), 0);
    EXPECT_TRUE(wait_head_has_waiters(&handlers.signal_file_waiters));
    raise_private(10);
    EXPECT_EQ(event_poll_wait_call(ep, reinterpret_cast<event_poll_event*>(user_good), 4, 0), 0);  // no wake yet
    wait_queue_wake(&handlers.signal_file_waiters, wake_mode_normal, 1, nullptr);
    EXPECT_EQ(event_poll_wait_call(ep, reinterpret_cast<event_poll_event*>(user_good), 4, 0), 1);
    // After this the poll item is no longer linked on the table's queue, which may then be freed
    // while the event poll still holds the item.
    signal_fd_task_exit_wake(&handlers);
    EXPECT_FALSE(wait_head_has_waiters(&handlers.signal_file_waiters));
    // Removing the item later touches no queue.
    EXPECT_EQ(event_poll_control_call(ep, 2, fd, nullptr), 0);
}

}  // namespace
}  // namespace kern
