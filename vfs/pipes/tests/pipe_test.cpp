// Pipes: merging and packets, the full ring, end of file, resizing, the named-pipe open
// protocol, the readable count and the broken-pipe signal.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernel/setting.h"
#include "core/signals/signal.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/poll.h"
#include "vfs/files/read_write.h"
#include "vfs/tests/pipe_fixture.h"

namespace kern {
namespace {

class pipe_rw_test : public pipe_test {};

TEST_F(pipe_rw_test, small_writes_merge_but_packets_stay_whole) {
    char buf[1000];
    std::memset(buf, 'a', sizeof(buf));
    for (u32 packet : {0u, pipe_flag_packet}) {
        ends p = make_pipe(packet);
        ASSERT_EQ(put(p.w, buf, 100), 100);
        ASSERT_EQ(put(p.w, buf, 100), 100);
        pipe_record* pipe = pipe_of(p.r);
        if (packet) {
            EXPECT_EQ(pipe->used, 2u);
            // The request for 1000 bytes ends at the packet boundary, although 100 more are
            // waiting in the next slot.
            EXPECT_EQ(get(p.r, buf, 1000), 100);
            EXPECT_EQ(get(p.r, buf, 10), 10);   // the rest of the second packet is dropped
            EXPECT_EQ(pipe->used, 0u);
        } else {
            EXPECT_EQ(pipe->used, 1u);
            // The second write was appended to the slot of the first, whose page still had room,
            // so 200 bytes take one slot.
            EXPECT_EQ(pipe->slots[pipe->current].length, 200u);
            EXPECT_EQ(get(p.r, buf, 1000), 200);
        }
        file_put(p.r);
        file_put(p.w);
    }
}

TEST_F(pipe_rw_test, sixteen_slots_fill_at_65536_and_a_blocked_writer_finishes_after_a_read) {
    std::vector<u8> data(70000);
    for (size_t i = 0; i < data.size(); i++) data[i] = u8(i * 7 + 3);
    // Non-blocking: the ring takes 65536, the next write none.
    ends nb = make_pipe(pipe_flag_nonblock);
    // Sixteen slots of 4096 bytes hold 65536, so the call reports a short count and 4464 bytes
    // stay unwritten.
    EXPECT_EQ(put(nb.w, data.data(), 70000), 65536);
    EXPECT_EQ(pipe_of(nb.r)->used, 16u);
    EXPECT_EQ(put(nb.w, data.data(), 1), -11);
    file_put(nb.r);
    file_put(nb.w);

    // Blocking: the writer sleeps with the lock released; one read lets it finish.
    ends p = make_pipe();
    // Hand-over between the threads: 0 until the writer has to wait, 1 while the hook holds it
    // there, 2 once the read has made room. Static, since the hook captures nothing.
    static std::atomic<int> phase;
    phase = 0;
    pipe_wait_hook = [](pipe_record*) {
        if (phase != 0) return;   // once: the read below makes room for the rest
        phase = 1;
        while (phase == 1) std::this_thread::yield();
    };
    task_record* writer = make_task(self, 0, 0);
    long written = 0;
    std::memcpy(user_good + 100000, data.data(), data.size());
    std::thread t([&] {
        // The CPU must be chosen first: this_cpu then refers to CPU 1, and the writer becomes the
        // running task there without displacing the test's own task. The current thread record has
        // to belong to that same task.
        host_set_current_cpu(1);
        this_cpu(running_task) = writer;
        host_current_thread = writer->stack;
        written = p.w->ops->write(p.w, reinterpret_cast<char*>(user_good + 100000), 70000, nullptr);
    });
    while (phase != 1) std::this_thread::yield();
    EXPECT_EQ(pipe_of(p.r)->waiting_writers, 1u);
    std::vector<u8> back(70000);
    // Frees two slots, just what the remaining 4464 bytes need: 4096 in one and 368 in the other.
    EXPECT_EQ(get(p.r, back.data(), 8192), 8192);
    phase = 2;
    t.join();
    EXPECT_EQ(written, 70000);
    EXPECT_EQ(get(p.r, back.data() + 8192, 70000), 70000 - 8192);
    EXPECT_EQ(back, data);
    file_put(p.r);
    file_put(p.w);
}

TEST_F(pipe_rw_test, end_of_file_after_draining_and_broken_pipe_with_signal_13) {
    char buf[64] = "hello";
    ends p = make_pipe();
    ASSERT_EQ(put(p.w, buf, 5), 5);
    EXPECT_EQ(p.w->ops->read(p.w, reinterpret_cast<char*>(user_good), 5, nullptr), -9);
    EXPECT_EQ(p.r->ops->write(p.r, reinterpret_cast<char*>(user_good), 5, nullptr), -9);
    // 0x541b: the readable byte count, -14 for a bad pointer.
    EXPECT_EQ(p.r->ops->ioctl(p.r, pipe_readable_count, uptr(user_good + 1000)), 0);
    EXPECT_EQ(*reinterpret_cast<u32*>(user_good + 1000), 5u);
    EXPECT_EQ(p.r->ops->ioctl(p.r, pipe_readable_count, uptr(user_bad)), -14);
    EXPECT_EQ(p.r->ops->ioctl(p.r, 0x5401, uptr(user_good)), -22);
    file_put(p.w);
    // Closing the writer leaves the five bytes readable. The read after them gives 0 at once
    // instead of waiting, as no writer is left.
    EXPECT_EQ(get(p.r, buf, 64), 5);
    EXPECT_EQ(get(p.r, buf, 64), 0);

    ends q = make_pipe();
    file_put(q.r);
    EXPECT_FALSE(self->pending.signals.bits & signal_bit(13));
    EXPECT_EQ(put(q.w, buf, 5), -32);
    // The task's own set and the shared one both count, so the check does not depend on where the
    // signal is queued.
    EXPECT_TRUE((self->pending.signals.bits | self->signal_record->shared_pending.signals.bits) & signal_bit(13));
    file_put(q.w);
}

TEST_F(pipe_rw_test, a_vector_is_one_call_one_packet_and_never_waits_after_data) {
    static int waits;
    waits = 0;
    static thread_record* waiter;
    waiter = self->stack;
    // A wait that would be needed ends at once by a signal, so that it is seen, not hung in.
    pipe_wait_hook = [](pipe_record*) { waits++, thread_flag_set(waiter, tif_signal_pending); };
    auto* segs = reinterpret_cast<io_segment*>(user_good + 2048);
    u32 base = u32(uptr(user_good));
    s64 pos = 0;
    // Written: two segments make one packet, read whole by one read.
    ends p = make_pipe(pipe_flag_packet);
    std::memcpy(user_good, "abc", 3);
    std::memcpy(user_good + 100, "defg", 4);
    segs[0] = {base, 3};
    segs[1] = {base + 100, 4};
    // Both segments belong to one call and share one slot. As two separate writes on a packet pipe
    // they would be two packets, and the read below would return 3.
    EXPECT_EQ(file_writev(p.w, segs, 2, &pos), 7);
    EXPECT_EQ(pipe_of(p.r)->used, 1u);
    char back[16] = {};
    EXPECT_EQ(get(p.r, back, 1000, 400), 7);
    EXPECT_STREQ(back, "abcdefg");
    // Read: the 100 bytes there fill the first segment; the second does not wait for more.
    file_put(p.r);
    file_put(p.w);
    ends q = make_pipe();
    char data[100];
    ASSERT_EQ(put(q.w, std::memset(data, 'x', 100), 100), 100);
    segs[0] = {base + 400, 100};
    segs[1] = {base + 600, 100};
    // The pipe is a blocking one and its writer is still open, so handling the second segment as a
    // read of its own would enter the wait and raise waits.
    EXPECT_EQ(file_readv(q.r, segs, 2, &pos), 100);
    EXPECT_EQ(waits, 0);
    thread_flag_clear(self->stack, tif_signal_pending);
    file_put(q.r);
    file_put(q.w);
}

TEST_F(pipe_rw_test, a_fault_in_user_memory_gives_minus_14_and_keeps_the_data) {
    ends p = make_pipe(pipe_flag_nonblock);
    EXPECT_EQ(p.w->ops->write(p.w, reinterpret_cast<char*>(user_bad), 10, nullptr), -14);
    // The failed copy must not leave an empty slot behind that counts as used.
    EXPECT_EQ(pipe_of(p.r)->used, 0u);
    char buf[8] = "abcdef";
    ASSERT_EQ(put(p.w, buf, 6), 6);
    EXPECT_EQ(p.r->ops->read(p.r, reinterpret_cast<char*>(user_bad), 10, nullptr), -14);
    char back[8] = {};
    EXPECT_EQ(get(p.r, back, 8), 6);
    EXPECT_STREQ(back, "abcdef");
    EXPECT_EQ(get(p.r, back, 8), -11);
    file_put(p.r);
    file_put(p.w);
}

TEST_F(pipe_rw_test, resizing_rounds_to_power_of_two_pages_and_refuses_below_the_used_slots) {
    ends p = make_pipe(pipe_flag_nonblock);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_get, 0), 65536);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 5000), 8192);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 0), -22);
    EXPECT_EQ(pipe_resize(p.w, 1033, 0), -22);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 16384), 16384);
    // Slots 1, 2, 3 and 0 (wrapped) in use; shrinking below them fails, growing unwraps them.
    char buf[4096];
    // Letters a to d fill slots 0 to 3. Reading a frees slot 0 and e then goes there, so the ring
    // holds b, c, d, e starting at slot 1.
    for (int i = 0; i < 4; i++) ASSERT_EQ(put(p.w, std::memset(buf, 'a' + i, 4096), 4096), 4096);
    ASSERT_EQ(get(p.r, buf, 4096), 4096);
    ASSERT_EQ(put(p.w, std::memset(buf, 'e', 4096), 4096), 4096);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 8192), -16);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 32768), 32768);
    // In a ring of eight the slot after 3 is 4, not 0, so keeping the wrapped layout would lose e.
    // The used slots have to be laid out again in reading order.
    EXPECT_EQ(pipe_of(p.r)->current, 0u);
    for (char c = 'b'; c <= 'e'; c++) {
        ASSERT_EQ(get(p.r, buf, 4096), 4096);
        EXPECT_EQ(buf[0], c);
    }
    // Beyond the limit needs the resource capability.
    task_record* plain = make_task(self, 1000, 1000);
    run_as(plain);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, pipe_size_limit * 2), -1);
    run_as(self);
    file_put(p.r);
    file_put(p.w);
}

TEST_F(pipe_rw_test, the_size_limit_setting_keeps_its_bounds_and_whole_power_of_two_pages) {
    u32 saved = pipe_size_limit;
    // Feeds text to the setting's handler as a write. No terminator is copied: "4095" written
    // after "1073741825" leaves older digits right behind it, so the handler has to stop at len.
    auto write = [&](const char* text) {
        size_t len = std::strlen(text);
        std::memcpy(user_good, text, len);
        u64 pos = 0;
        return pipe_size_limit_setting.handler(&pipe_size_limit_setting, 1, user_good, &len, &pos);
    };
    // Out of bounds or no number: refused, the limit stays as it was.
    struct row {
        const char* text;
        int result;
        u32 stored;
    } rows[] = {
        {"5000", 0, 8192},          {"4096", 0, 4096},        {"12289\n", 0, 16384},
        {"1048577", 0, 2097152},    {"1073741824", 0, 1u << 30}, {"1073741825", -22, 1u << 30},
        {"4095", -22, 1u << 30},    {"-1", -22, 1u << 30},    {"pages", -22, 1u << 30},
        {"65536", 0, 65536},
    };
    // Rows build on each other: a refused one expects the value stored before it, and the last
    // leaves 65536 for the checks below. Accepted values round up: 12289 is three pages and a
    // byte, so four pages or 16384; 1048577 needs 257 pages, so 512 or 2097152. Both bounds, 4096
    // and 2^30, are themselves accepted.
    for (const row& r : rows) {
        EXPECT_EQ(write(r.text), r.result) << r.text;
        EXPECT_EQ(pipe_size_limit, r.stored) << r.text;
    }
    char* text = reinterpret_cast<char*>(user_good + 64);
    size_t len = 32;
    u64 pos = 0;
    ASSERT_EQ(pipe_size_limit_setting.handler(&pipe_size_limit_setting, 0, text, &len, &pos), 0);
    EXPECT_EQ(std::string(text, len), "65536\n");
    // The limit is what an unprivileged resize may reach.
    ends p = make_pipe();
    task_record* plain = make_task(self, 1000, 1000);
    run_as(plain);
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 65536), 65536);
    // The limit itself is allowed; one byte more would round up to 131072, beyond it.
    EXPECT_EQ(pipe_resize(p.w, pipe_size_set, 65537), -1);
    run_as(self);
    file_put(p.r);
    file_put(p.w);
    pipe_size_limit = saved;
}

// Opens one named-pipe inode several times. The pipe record hangs from inode.special while an end
// is open; a failed first open or the last close clears the pointer, which the tests use as
// evidence.
class fifo_test : public pipe_test {
public:
    inode_record inode{};
    void SetUp() override {
        pipe_test::SetUp();
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_fifo | 0644;
    }
    // Returns the opened file, or the error number encoded in the pointer, which the tests read
    // back by casting to long. After a failed open the file is dropped without a call to release,
    // because it holds no end of the pipe. On success open has replaced ops with those of the end.
    open_file* open_fifo(u32 mode, u32 status) {
        open_file* f = file_object_alloc();
        f->inode = &inode;
        f->mode = mode;
        f->status_flags = status;
        f->ops = &named_pipe_ops;
        int r = f->ops->open(&inode, f);
        if (r) {
            file_put_unopened(f);
            return err_ptr<open_file>(r);
        }
        return f;
    }
    void close(open_file* f) { f->ops->release(&inode, f), file_put_unopened(f); }
};

TEST_F(fifo_test, open_protocol_without_partners_and_the_hidden_hang_up) {
    EXPECT_EQ(long(open_fifo(file_mode_write, pipe_flag_nonblock)), -6);
    EXPECT_EQ(inode.special, nullptr);   // the record went with the failed open
    EXPECT_EQ(long(open_fifo(0, 0)), -22);

    open_file* r = open_fifo(file_mode_read, pipe_flag_nonblock);
    ASSERT_FALSE(is_err(r));
    EXPECT_EQ(r->ops, &pipe_read_end_ops);
    EXPECT_EQ(pipe_readiness_poll(r, nullptr), 0u);   // no writer yet: no hang-up

    open_file* w = open_fifo(file_mode_write, pipe_flag_nonblock);
    ASSERT_FALSE(is_err(w));
    EXPECT_EQ(pipe_readiness_poll(w, nullptr), poll_out | poll_write_normal);
    close(w);
    EXPECT_EQ(pipe_readiness_poll(r, nullptr), poll_hangup);   // a writer came and went

    open_file* rw = open_fifo(file_mode_read | file_mode_write, 0);   // never blocks
    ASSERT_FALSE(is_err(rw));
    // r and rw each count as a reader. rw is also its own writer, which is why its blocking open
    // did not wait.
    EXPECT_EQ(pipe_of_file(rw)->readers, 2u);
    close(rw);
    close(r);
    EXPECT_EQ(inode.special, nullptr);
}

TEST_F(fifo_test, a_blocking_reader_waits_for_a_writer_and_a_signal_ends_the_wait) {
    static std::atomic<int> waits;
    waits = 0;
    static thread_record* waiter_thread;
    waiter_thread = self->stack;
    // The first wait sees a signal arrive.
    pipe_wait_hook = [](pipe_record*) { waits++, thread_flag_set(waiter_thread, tif_signal_pending); };
    EXPECT_EQ(long(open_fifo(file_mode_read, 0)), -512);
    EXPECT_EQ(waits.load(), 1);
    EXPECT_EQ(inode.special, nullptr);
    thread_flag_clear(self->stack, tif_signal_pending);

    // A writer opening during the wait lets it end.
    static fifo_test* me;
    me = this;
    static open_file* w;
    pipe_wait_hook = [](pipe_record*) {
        // The first wait alone opens the writer. That nested open finds the reader already counted
        // and does not wait; if it did, it would enter this hook again and push waits to 2, which
        // the check below would show.
        if (!waits++) w = me->open_fifo(file_mode_write, 0);   // a reader is there: no wait
    };
    waits = 0;
    open_file* r = open_fifo(file_mode_read, 0);
    ASSERT_FALSE(is_err(r));
    ASSERT_FALSE(is_err(w));
    EXPECT_EQ(waits.load(), 1);
    close(w);
    close(r);
}

}  // namespace
}  // namespace kern
