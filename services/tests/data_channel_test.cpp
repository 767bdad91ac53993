// Data channels: the sub-buffer switch and the reader's position rules as one table of edge
// cases (sizes that wrap, a write of exactly a sub-buffer and one byte more, a full buffer with
// the default callback, a reader lapped by an overwriting writer, a position inside padding,
// a faulting read), then a writer thread on another CPU against a reader taking records whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/host/hw_fake.h"
#include "vfs/tests/pipe_fixture.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/run_queue.h"
#include "services/data_channel.h"
#include "vfs/pipes/splice.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

// A stand-in buffer file: the entry the create callback hands back, and a file opened on it.
struct fake_file {
    inode_record inode{};
    direntry entry{};
    open_file file{};
};
std::vector<std::unique_ptr<fake_file>> made_files;

direntry* create_file(const char*, direntry*, u16 mode, data_channel_buffer* buf, int*) {
    EXPECT_EQ(mode, 0400);
    made_files.push_back(std::make_unique<fake_file>());
    fake_file& f = *made_files.back();
    mutex_init(&f.inode.mutex);
    f.inode.private_data = buf;
    f.entry.inode = &f.inode;
    return &f.entry;
}
int remove_file(direntry*) { return 0; }
int overwrite(data_channel_buffer*, void*, void*, u32) { return 1; }

const datachan_callbacks with_files = {.create_buf_file = create_file, .remove_buf_file = remove_file};
const datachan_callbacks overwriting = {.subbuffer_start = overwrite, .create_buf_file = create_file,
                                        .remove_buf_file = remove_file};

class data_channel_test : public pipe_test {
public:
    using pipe_test::get;
    using pipe_test::make_pipe;
    using pipe_test::pipe_of;
    u32 saved_online = 0;
    void SetUp() override {
        pipe_test::SetUp();
        saved_online = cpu_online_word;
        cpu_online_word = 1;
        made_files.clear();
        wheel_base_init(0);   // the buffers' wake-up timers live there
    }
    void TearDown() override {
        wheel_base_init(0);
        cpu_online_word = saved_online;
        pipe_test::TearDown();
    }
    // CPU 0's buffer opened as a file.
    open_file* open_buffer(data_channel* chan) {
        data_channel_buffer* buf = chan->buffers[0];
        open_file* f = nullptr;
        for (auto& m : made_files)
            if (m->inode.private_data == buf) f = &m->file;
        EXPECT_NE(f, nullptr);
        f->path.entry = buf->file;
        f->mode = file_mode_read | file_mode_seekable;
        EXPECT_EQ(datachan_file_ops.open(buf->file->inode, f), 0);
        return f;
    }
    void close_buffer(open_file* f) { datachan_file_ops.release(f->path.entry->inode, f); }
    void write(data_channel* chan, char fill, u32 n) {
        std::vector<char> bytes(n, fill);
        datachan_write(chan, bytes.data(), n);
    }
    // What a read of up to n bytes gives, as text.
    std::string read(open_file* f, u32 n, long* result = nullptr) {
        char* u = reinterpret_cast<char*>(user_good);
        long r = datachan_file_ops.read(f, u, n, &f->position);
        if (result) *result = r;
        return r > 0 ? std::string(u, size_t(r)) : std::string();
    }
};

TEST_F(data_channel_test, edge_cases) {
    struct row {
        const char* what;
        std::function<void(data_channel_test&)> check;
    };
    const row rows[] = {
        {"sizes of 0, past 4 GB, or that wrap when rounded to pages give no channel",
         [](data_channel_test&) {
             EXPECT_EQ(datachan_open(nullptr, nullptr, 0, 4, nullptr, nullptr), nullptr);
             EXPECT_EQ(datachan_open(nullptr, nullptr, 64, 0, nullptr, nullptr), nullptr);
             EXPECT_EQ(datachan_open(nullptr, nullptr, 0x10000, 0x10001, nullptr, nullptr), nullptr);
             EXPECT_EQ(datachan_open(nullptr, nullptr, 0xfffff001u, 1, nullptr, nullptr), nullptr);
             EXPECT_EQ(datachan_open(nullptr, nullptr, 0x7ffff801u, 2, nullptr, nullptr), nullptr);
         }},
        {"a write of exactly a sub-buffer fits after a switch; one byte more is refused and kept",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 64, 4, &with_files, nullptr);
             ASSERT_NE(chan, nullptr);
             EXPECT_EQ(chan->alloc_size, 4096u);
             data_channel_buffer* buf = chan->buffers[0];
             t.write(chan, 'a', 10);
             t.write(chan, 'b', 64);   // switches, leaving 54 bytes of padding
             EXPECT_EQ(buf->produced, 1u);
             EXPECT_EQ(buf->padding[0], 54u);
             EXPECT_EQ(buf->offset, 64u);
             t.write(chan, 'c', 65);
             EXPECT_EQ(chan->last_refused_length, 65u);
             EXPECT_EQ(buf->produced, 1u);
             EXPECT_EQ(inode_size_read(buf->file->inode), 10);
             open_file* f = t.open_buffer(chan);
             EXPECT_EQ(t.read(f, 1000), std::string(10, 'a') + std::string(64, 'b'));
             t.close_buffer(f);
             datachan_close(chan);
         }},
        {"with the default callback and no reader the fourth switch is refused until one is consumed",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 64, 4, &with_files, nullptr);
             ASSERT_NE(chan, nullptr);
             data_channel_buffer* buf = chan->buffers[0];
             for (char c = 'a'; c <= 'd'; c++) t.write(chan, c, 64);   // fills all four
             t.write(chan, 'e', 8);   // leaving the fourth: refused, dropped
             EXPECT_EQ(buf->produced, 4u);
             EXPECT_EQ(buf->offset, 65u);
             EXPECT_EQ(datachan_buffer_full(buf), 1);
             t.write(chan, 'f', 8);   // still dropped; no second produced count
             EXPECT_EQ(buf->produced, 4u);
             datachan_subbuffers_consumed(chan, 0, 1);
             t.write(chan, 'g', 8);
             EXPECT_EQ(buf->produced, 4u);   // the pending switch finished nothing new
             EXPECT_EQ(buf->offset, 8u);
             EXPECT_EQ(static_cast<char*>(buf->data), static_cast<char*>(buf->start));   // sub-buffer 0 again
             datachan_subbuffers_consumed(chan, 0, 99);   // more than a buffer: ignored
             datachan_subbuffers_consumed(chan, 7, 1);    // no such CPU: ignored
             EXPECT_EQ(buf->consumed, 1u);
             datachan_close(chan);
         }},
        {"a reader a whole buffer behind resumes at the oldest sub-buffer still intact",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 64, 4, &overwriting, nullptr);
             ASSERT_NE(chan, nullptr);
             for (char c = 'a'; c <= 'f'; c++) t.write(chan, c, 64);   // sub-buffers a..e done, f current
             data_channel_buffer* buf = chan->buffers[0];
             EXPECT_EQ(buf->produced, 5u);
             open_file* f = t.open_buffer(chan);
             // produced - count + 1 = 2: c, d, e, then the current f
             EXPECT_EQ(t.read(f, 64 * 8), std::string(64, 'c') + std::string(64, 'd') + std::string(64, 'e') +
                                              std::string(64, 'f'));
             EXPECT_EQ(buf->consumed, 5u);
             t.close_buffer(f);
             datachan_close(chan);
         }},
        {"a position inside a sub-buffer's padding continues at the next sub-buffer",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 64, 4, &with_files, nullptr);
             ASSERT_NE(chan, nullptr);
             t.write(chan, 'a', 40);
             open_file* f = t.open_buffer(chan);
             EXPECT_EQ(t.read(f, 100), std::string(40, 'a'));   // the reader stops at 40
             t.write(chan, 'b', 30);   // the switch leaves 40..63 as padding
             datachan_flush(chan);
             EXPECT_EQ(f->position, 40);
             EXPECT_EQ(t.read(f, 100), std::string(30, 'b'));
             t.close_buffer(f);
             datachan_close(chan);
         }},
        {"a read that faults before copying anything is -14 and consumes nothing",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 64, 4, &with_files, nullptr);
             ASSERT_NE(chan, nullptr);
             t.write(chan, 'a', 20);
             open_file* f = t.open_buffer(chan);
             EXPECT_EQ(datachan_file_ops.read(f, reinterpret_cast<char*>(user_bad), 20, &f->position), -efault);
             EXPECT_EQ(t.read(f, 0), "");   // a count of 0 reads nothing
             EXPECT_EQ(t.read(f, 100), std::string(20, 'a'));
             long r = 1;
             EXPECT_EQ(t.read(f, 100, &r), "");
             EXPECT_EQ(r, 0);   // nothing more: end of data, not an error
             t.close_buffer(f);
             datachan_close(chan);
         }},
        {"a splice lends one sub-buffer's data a round and its return consumes it with the padding",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 64, 4, &with_files, nullptr);
             ASSERT_NE(chan, nullptr);
             data_channel_buffer* buf = chan->buffers[0];
             t.write(chan, 'a', 40);
             t.write(chan, 'b', 64);   // sub-buffer 0: 40 bytes and 24 of padding
             datachan_flush(chan);
             open_file* f = t.open_buffer(chan);
             auto p = t.make_pipe();
             s64 pos = 0;
             EXPECT_EQ(datachan_file_ops.splice_read(f, &pos, t.pipe_of(p.w), 1000, splice_flag_nonblock), 40);
             EXPECT_EQ(pos, 64);   // past the padding
             EXPECT_EQ(buf->consumed, 0u);   // until the pipe gives the page back
             EXPECT_EQ(datachan_file_ops.splice_read(f, &pos, t.pipe_of(p.w), 10, splice_flag_nonblock), 10);
             EXPECT_EQ(pos, 74);
             char back[100] = {};
             EXPECT_EQ(t.get(p.r, back, sizeof back), 50);
             EXPECT_EQ(std::string(back, 50), std::string(40, 'a') + std::string(10, 'b'));
             EXPECT_EQ(buf->consumed, 1u);
             EXPECT_EQ(buf->bytes_consumed, 10u);
             EXPECT_EQ(datachan_file_ops.splice_read(f, &pos, t.pipe_of(p.w), 1000, splice_flag_nonblock), 54);
             EXPECT_EQ(t.get(p.r, back, sizeof back), 54);
             EXPECT_EQ(buf->consumed, 2u);
             EXPECT_EQ(datachan_file_ops.splice_read(f, &pos, t.pipe_of(p.w), 1000, splice_flag_nonblock), -eagain);
             EXPECT_EQ(datachan_file_ops.splice_read(f, &pos, t.pipe_of(p.w), 1000, 0), 0);
             file_put(p.r);
             file_put(p.w);
             t.close_buffer(f);
             datachan_close(chan);
         }},
        {"a mapping of another length than the buffer is refused",
         [](data_channel_test& t) {
             data_channel* chan = datachan_open("cpu", nullptr, 1000, 5, &with_files, nullptr);
             ASSERT_NE(chan, nullptr);
             EXPECT_EQ(chan->alloc_size, 8192u);
             open_file* f = t.open_buffer(chan);
             region_record r{};
             r.start = 0x10000000;
             r.end = r.start + 4096;
             EXPECT_EQ(datachan_file_ops.mmap(f, &r), -einval);
             r.end = r.start + 8192;
             EXPECT_EQ(datachan_file_ops.mmap(f, &r), 0);
             EXPECT_NE(r.flags & rf_dont_expand, 0u);
             fault_request req{.page_offset = 1};
             EXPECT_EQ(r.ops->fault(&r, &req), 0u);
             EXPECT_EQ(req.page, chan->buffers[0]->pages[1]);
             page_ref_drop(req.page);
             req.page_offset = 2;
             EXPECT_EQ(r.ops->fault(&r, &req), 2u);   // past the buffer: a bus error
             r.ops->close(&r);
             t.close_buffer(f);
             datachan_close(chan);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.check(*this);
    }
}

TEST_F(data_channel_test, a_file_open_past_close_keeps_its_buffer_until_released) {
    data_channel* chan = datachan_open("cpu", nullptr, 128, 2, &with_files, nullptr);
    ASSERT_NE(chan, nullptr);
    write(chan, 'z', 50);
    open_file* f = open_buffer(chan);
    datachan_close(chan);
    EXPECT_EQ(datachan_file_ops.poll(f, nullptr), 8u);   // finalised
    EXPECT_EQ(read(f, 100), std::string(50, 'z'));
    close_buffer(f);   // the last use: buffer and channel go
}

// Records of 16 bytes: a sequence number and its complement, then filler.
struct record {
    u32 sequence, check;
    u32 filler[2];
};

TEST_F(data_channel_test, a_writer_thread_on_another_cpu_and_a_reader_see_every_record_whole_and_in_order) {
    cpu_online_word = 0x3;
    // 64 sub-buffers of 100 bytes: six records each, and 4 bytes of padding.
    data_channel* chan = datachan_open("cpu", nullptr, 100, 64, &with_files, nullptr);
    ASSERT_NE(chan, nullptr);
    ASSERT_NE(chan->buffers[1], nullptr);
    data_channel_buffer* buf = chan->buffers[1];
    open_file* f = nullptr;
    for (auto& m : made_files)
        if (m->inode.private_data == buf) f = &m->file;
    ASSERT_NE(f, nullptr);
    f->path.entry = buf->file;
    f->mode = file_mode_read;
    ASSERT_EQ(datachan_file_ops.open(buf->file->inode, f), 0);

    constexpr u32 total = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        host_set_current_cpu(1);
        // The writer backs off while the next switch would find the buffer full, so that
        // nothing is dropped and the reader must see every record once.
        for (u32 i = 0; i < total; i++) {
            while (__atomic_load_n(&buf->produced, __ATOMIC_ACQUIRE) - __atomic_load_n(&buf->consumed, __ATOMIC_ACQUIRE) >=
                   chan->subbuf_count - 1)
                std::this_thread::yield();
            record r = {i, ~i, {i, i}};
            datachan_write(chan, &r, sizeof r);
        }
        done = true;
    });
    std::vector<char> got;
    char* u = reinterpret_cast<char*>(user_good);
    for (;;) {
        bool finished = done.load();
        // Reads reach into the sub-buffer being written, racing its switches.
        long n = datachan_file_ops.read(f, u, 4096, &f->position);
        EXPECT_GE(n, 0);
        if (n < 0) break;
        got.insert(got.end(), u, u + n);
        if (finished && n == 0) break;
    }
    writer.join();
    ASSERT_EQ(got.size() % sizeof(record), 0u);
    u32 previous = 0;
    bool first = true;
    for (size_t at = 0; at < got.size(); at += sizeof(record)) {
        record r;
        std::memcpy(&r, &got[at], sizeof r);
        ASSERT_EQ(r.check, ~r.sequence) << at;
        ASSERT_EQ(r.sequence, first ? 0u : previous + 1) << at;
        previous = r.sequence;
        first = false;
    }
    EXPECT_EQ(got.size(), total * sizeof(record));
    close_buffer(f);
    datachan_close(chan);
}

}  // namespace
}  // namespace kern
