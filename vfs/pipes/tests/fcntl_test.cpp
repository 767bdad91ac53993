// Descriptor control: the command table, duplication, owners, the asynchronous switch and
// the I/O signals it leads to; and the pipe calls' descriptors.
#include <cstring>

#include "base/vfs_security_hooks.h"
#include "core/signals/signal.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/objects/inode.h"
#include "vfs/tests/pipe_fixture.h"

namespace kern {
namespace {

int released;
int count_release(inode_record*, open_file*) { return ++released, 0; }
const file_ops plain_ops = {.release = count_release};

class fcntl_test : public pipe_test {
protected:
    void SetUp() override {
        pipe_test::SetUp();
        released = 0;
    }
    int install(const file_ops* ops = &plain_ops, u32 status = 2) {
        open_file* f = file_object_alloc();
        f->ops = ops;
        f->status_flags = status;
        int fd = fd_alloc(0, 0);
        fd_slot_install(u32(fd), f);
        return fd;
    }
    open_file* at(int fd) {
        rcu_reader_enter();
        open_file* f = fd_slot_lookup_rcu(u32(fd));
        rcu_reader_exit();
        return f;
    }
    int* user_fds() { return reinterpret_cast<int*>(user_good + 512); }
};

TEST_F(fcntl_test, duplicates_respect_the_limit_reservations_and_close_what_they_replace) {
    int a = install(), b = install();
    u32 limit = task_limit_current(self, resource_limit_open_files);
    EXPECT_EQ(fcntl_call(a, 0, limit), -22);
    EXPECT_EQ(fcntl_call(a, 0, 10), 10);
    EXPECT_EQ(fcntl_call(a, 0x406, 10), 11);
    EXPECT_EQ(fcntl_call(11, 1, 0), 1);
    EXPECT_EQ(fcntl_call(10, 1, 0), 0);
    EXPECT_EQ(fcntl_call(10, 2, 3), 0);
    EXPECT_EQ(fcntl_call(10, 1, 0), 1);
    EXPECT_EQ(dup_call(a), 2);
    EXPECT_EQ(dup_call(7), -9);
    EXPECT_EQ(dup2_call(a, a), a);
    EXPECT_EQ(dup2_call(7, 7), -9);
    EXPECT_EQ(dup3_call(a, a, 0), -22);
    EXPECT_EQ(dup3_call(a, 5, 0x800), -22);
    EXPECT_EQ(dup3_call(9, 5, 0), -9);
    int reserved = fd_alloc(0, 0);   // an open in progress
    EXPECT_EQ(dup3_call(a, reserved, 0), -16);
    fd_number_release(u32(reserved));
    // Onto an open descriptor: its file is closed after the table is unlocked.
    EXPECT_EQ(dup3_call(a, b, 0x80000), b);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(at(b), at(a));
    EXPECT_EQ(fcntl_call(b, 1, 0), 1);
    EXPECT_EQ(dup2_call(a, 300), 300);   // grows the table
    EXPECT_EQ(at(300), at(a));
}

TEST_F(fcntl_test, status_flags_keep_the_access_mode_and_honour_append_only_and_direct_io) {
    int fd = install(&plain_ops, 2 | 0x40);   // read-write, created
    EXPECT_EQ(fcntl_call(fd, 4, 0x800 | 0x1 | 0x200), 0);
    EXPECT_EQ(fcntl_call(fd, 3, 0), 2 | 0x40 | 0x800);
    EXPECT_EQ(fcntl_call(fd, 4, 0x4000), -22);   // no direct-I/O routine
    inode_record inode{};
    inode.flags = 0x4;   // append-only
    at(fd)->inode = &inode;
    EXPECT_EQ(fcntl_call(fd, 4, 0x800 | 0x400), -1);
    inode.flags = 0;
    EXPECT_EQ(fcntl_call(fd, 4, 0x400), 0);
    EXPECT_EQ(fcntl_call(fd, 3, 0), 2 | 0x40 | 0x400);
    at(fd)->inode = nullptr;
    // Unknown commands, the 64-bit lock commands through the plain call, locks and leases on
    // a file without an inode, and path-only files.
    EXPECT_EQ(fcntl_call(fd, 1234, 0), -22);
    EXPECT_EQ(fcntl_call(fd, 12, 0), -22);
    EXPECT_EQ(fcntl64_call(fd, 12, 0), -22);
    EXPECT_EQ(fcntl_call(fd, 6, 0), -22);
    EXPECT_EQ(fcntl_call(fd, 0x401, 0), 2);
    EXPECT_EQ(fcntl_call(fd, 0x400, 0), -22);
    EXPECT_EQ(fcntl_call(99, 3, 0), -9);
    at(fd)->mode |= file_mode_path_only;
    EXPECT_EQ(fcntl_call(fd, 4, 0), -9);
    EXPECT_EQ(fcntl_call(fd, 3, 0), 2 | 0x40 | 0x400);
}

TEST_F(fcntl_test, owners_from_numbers_and_records) {
    int fd = install();
    EXPECT_EQ(fcntl_call(fd, 10, 65), -22);
    EXPECT_EQ(fcntl_call(fd, 10, 40), 0);
    EXPECT_EQ(fcntl_call(fd, 11, 0), 40);
    s32 me = self->id_number;
    EXPECT_EQ(fcntl_call(fd, 8, uptr(me)), 0);
    EXPECT_EQ(fcntl_call(fd, 9, 0), me);
    s32* rec = reinterpret_cast<s32*>(user_good + 256);
    EXPECT_EQ(fcntl_call(fd, 16, uptr(rec)), 0);
    EXPECT_EQ(rec[0], 1);   // a process
    EXPECT_EQ(rec[1], me);
    rec[0] = 2;
    rec[1] = me;
    EXPECT_EQ(fcntl_call(fd, 15, uptr(rec)), 0);
    EXPECT_EQ(fcntl_call(fd, 9, 0), -me);   // a process group reads back negated
    rec[0] = 0;
    rec[1] = 31000;
    EXPECT_EQ(fcntl_call(fd, 15, uptr(rec)), -3);
    rec[0] = 3;
    EXPECT_EQ(fcntl_call(fd, 15, uptr(rec)), -22);
    EXPECT_EQ(fcntl_call(fd, 15, uptr(user_bad)), -14);
    rec[0] = 0;
    rec[1] = 0;
    EXPECT_EQ(fcntl_call(fd, 15, uptr(rec)), 0);
    EXPECT_EQ(fcntl_call(fd, 9, 0), 0);
}

TEST_F(fcntl_test, the_async_switch_signals_owners_the_sender_may_signal) {
    ends p = make_pipe();
    int fd = fd_alloc(0, 0);
    fd_slot_install(u32(fd), p.r);
    EXPECT_EQ(fcntl_call(fd, 8, uptr(self->id_number)), 0);
    EXPECT_EQ(fcntl_call(fd, 4, 0x2000), 0);
    pipe_record* pipe = pipe_of(p.r);
    ASSERT_NE(pipe->readers_async, nullptr);
    EXPECT_EQ(pipe->readers_async->fd, fd);
    EXPECT_TRUE(p.r->status_flags & file_status_async);
    // A second switch-on updates the descriptor; off without an entry answers 0.
    EXPECT_EQ(async_notify_switch(7, p.r, 1, &pipe->readers_async), 0);
    EXPECT_EQ(pipe->readers_async->fd, 7);
    EXPECT_EQ(async_notify_switch(7, p.w, 0, &pipe->readers_async), 0);

    // A write makes the read end readable: signal 29 to the owner.
    char b[4] = "abc";
    ASSERT_EQ(put(p.w, b, 3), 3);
    auto pending = [&] { return self->pending.signals.bits | self->signal_record->shared_pending.signals.bits; };
    EXPECT_TRUE(pending() & signal_bit(29));
    signal_flush_all(self);
    // Urgent data skips an owner that set no signal number, reaches one that did.
    async_notify_signal_all(&pipe->readers_async, urgent_signal, io_reason_priority);
    EXPECT_FALSE(pending() & (signal_bit(23) | signal_bit(29)));
    p.r->owner.signal = 40;
    async_notify_signal_all(&pipe->readers_async, urgent_signal, io_reason_priority);
    EXPECT_TRUE(pending() & signal_bit(40));
    signal_flush_all(self);
    // An owner set by another user may not signal this root task.
    task_record* other = make_task(self, 1000, 1000);
    run_as(other);
    EXPECT_EQ(file_owner_set_pid(p.r, self->id_number, 1), 0);
    run_as(self);
    io_signal_send(&p.r->owner, fd, io_reason_in);
    EXPECT_FALSE(pending() & (signal_bit(40) | signal_bit(29)));
    // Switching off at the last close.
    EXPECT_EQ(dup3_call(install(), fd, 0), fd);
    EXPECT_EQ(pipe->readers_async, nullptr);
    file_put(p.w);
}

// A stacked policy that refuses every descriptor-control decision and says which it saw.
int refusals;
int last_sigio_signal;
int refuse_fcntl(open_file*, u32, uptr) { return ++refusals, -13; }
int refuse_set_owner(open_file*) { return ++refusals, -13; }
int refuse_sigio(task_record*, open_file_owner*, int sig) { return ++refusals, last_sigio_signal = sig, -13; }
const file_control_hooks_record refusing = {refuse_fcntl, refuse_set_owner, refuse_sigio};

TEST_F(fcntl_test, a_refusing_policy_stops_control_commands_owner_changes_and_io_signals) {
    ends p = make_pipe();
    int fd = fd_alloc(0, 0);
    fd_slot_install(u32(fd), p.r);
    s32 me = self->id_number;
    ASSERT_EQ(fcntl_call(fd, 8, uptr(me)), 0);
    ASSERT_EQ(fcntl_call(fd, 4, 0x2000), 0);
    auto pending = [&] { return self->pending.signals.bits | self->signal_record->shared_pending.signals.bits; };
    // Urgent data is ignored by default: blocked, it stays pending where it can be seen.
    self->blocked.bits |= signal_bit(urgent_signal);
    refusals = 0;
    file_control_hooks = &refusing;
    // The call answers with the policy's error and runs no command: no duplicate, no flag change.
    EXPECT_EQ(fcntl_call(fd, 0, 0), -13);
    EXPECT_EQ(fcntl64_call(fd, 12, 0), -13);
    EXPECT_EQ(fcntl_call(fd, 4, 0), -13);
    EXPECT_EQ(at(fd + 1), nullptr);
    EXPECT_TRUE(p.r->status_flags & file_status_async);
    // Setting the owner: refused, the old owner stays.
    EXPECT_EQ(file_owner_set_pid(p.r, 0, 1), -13);
    EXPECT_EQ(file_owner_set(p.r, nullptr, owner_type_process, 1), -13);
    EXPECT_NE(p.r->owner.pid, nullptr);
    // The readiness signal and the urgent-data signal: asked with their numbers, not sent.
    char b[4] = "abc";
    ASSERT_EQ(put(p.w, b, 3), 3);
    EXPECT_EQ(last_sigio_signal, 0);   // the plain I/O signal
    EXPECT_EQ(io_urgent_signal_send(&p.r->owner), 1);
    EXPECT_EQ(last_sigio_signal, urgent_signal);
    EXPECT_FALSE(pending() & (signal_bit(29) | signal_bit(23)));
    EXPECT_EQ(refusals, 7);
    file_control_hooks = nullptr;
    // Allowed again, each path does its work (the ring drained, so the write wakes the reader).
    EXPECT_EQ(fcntl_call(fd, 9, 0), me);
    ASSERT_EQ(get(p.r, b, 3), 3);
    ASSERT_EQ(put(p.w, b, 3), 3);
    EXPECT_TRUE(pending() & signal_bit(29));
    signal_flush_all(self);
    EXPECT_EQ(io_urgent_signal_send(&p.r->owner), 1);
    EXPECT_TRUE(pending() & signal_bit(23));
    signal_flush_all(self);
    self->blocked.bits &= ~signal_bit(urgent_signal);
    EXPECT_EQ(file_owner_set_pid(p.r, 0, 1), 0);
    EXPECT_EQ(p.r->owner.pid, nullptr);
    file_put(p.w);
}

TEST_F(fcntl_test, pipe_calls_check_flags_and_undo_both_descriptors_on_a_fault) {
    EXPECT_EQ(pipe_flags_call(user_fds(), 0x1), -22);
    EXPECT_EQ(pipe_flags_call(user_fds(), 0x80000 | 0x800 | 0x4000), 0);
    int r = user_fds()[0], w = user_fds()[1];
    EXPECT_EQ(fcntl_call(r, 1, 0), 1);
    EXPECT_EQ(fcntl_call(w, 3, 0), 1 | 0x800 | 0x4000);
    EXPECT_EQ(fcntl_call(r, 3, 0), 0x800);
    EXPECT_EQ(fcntl_call(w, 0x408, 0), 65536);
    EXPECT_EQ(pipe_call(reinterpret_cast<int*>(user_bad)), -14);
    EXPECT_EQ(at(2), nullptr);
    EXPECT_EQ(fd_alloc(0, 0), 2);   // both numbers are free again
}

}  // namespace
}  // namespace kern
