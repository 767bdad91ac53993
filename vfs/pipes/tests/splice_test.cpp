// Splice between a memory-backed file and pipes, between pipes and between a pipe and user
// memory: end of file, short files, offsets, a reader-less pipe, non-blocking fills, partial
// slots, duplication that leaves the input intact, and user pages, gifted or not.
#include <cstring>
#include <string>
#include <vector>

#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/space/remote_access.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/files/read_write.h"
#include "vfs/pipes/splice.h"
#include "vfs/tests/pipe_fixture.h"
#include "x86/paging/fixmap.h"

namespace kern {
namespace {

// A file of up to 64 KB held in memory, read and written at positions.
std::string store;
long store_read(open_file*, char* buf, u32 n, s64* pos) {
    if (*pos >= s64(store.size())) return 0;
    u32 k = u32(store.size() - size_t(*pos));
    if (k > n) k = n;
    memcpy(buf, store.data() + *pos, k);
    *pos += k;
    return k;
}
long store_write(open_file*, const char* buf, u32 n, s64* pos) {
    if (store.size() < size_t(*pos + n)) store.resize(size_t(*pos + n));
    memcpy(store.data() + *pos, buf, n);
    *pos += n;
    return n;
}
const file_ops store_ops = {.read = store_read, .write = store_write};

class splice_test : public pipe_test {
protected:
    void SetUp() override {
        pipe_test::SetUp();
        store.clear();
    }
    int install(open_file* f) {
        int fd = fd_alloc(0, 0);
        fd_slot_install(u32(fd), f);
        return fd;
    }
    int file(u32 mode = file_mode_read | file_mode_write | file_mode_pread | file_mode_pwrite) {
        open_file* f = file_object_alloc();
        f->ops = &store_ops;
        f->mode = mode;
        return install(f);
    }
    struct fds {
        int r, w;
    };
    fds pipe_fds(u32 flags = 0) {
        ends e = make_pipe(flags);
        return {install(e.r), install(e.w)};
    }
    long put(int fd, const char* s) { return write_call(u32(fd), s, u32(strlen(s))); }
    std::string take(int fd, u32 n = 256) {
        char* b = reinterpret_cast<char*>(user_good) + 12288;
        long k = read_call(u32(fd), b, n);
        return k > 0 ? std::string(b, size_t(k)) : std::string();
    }
    open_file* table_file(int fd) { return files.current->files[fd]; }
    u64 pending() { return self->pending.signals.bits | self->signal_record->shared_pending.signals.bits; }
};

TEST_F(splice_test, a_file_through_a_pipe_into_another_file) {
    store = "abcdef";
    int in = file();
    fds p = pipe_fds(0x800);
    EXPECT_EQ(splice_call(in, nullptr, p.w, nullptr, 10, 0), 6);  // 10 asked of 6 bytes
    EXPECT_EQ(splice_call(in, nullptr, p.w, nullptr, 10, 0), 0);  // at the end
    s64& off = *reinterpret_cast<s64*>(user_good);
    off = 3;
    EXPECT_EQ(splice_call(in, &off, p.w, nullptr, 2, 0), 2);
    EXPECT_EQ(off, 5);
    EXPECT_EQ(table_file(in)->position, 6);
    int out = file();
    s64& out_off = *reinterpret_cast<s64*>(user_good + 8);
    out_off = 6;
    EXPECT_EQ(splice_call(p.r, nullptr, out, &out_off, 100, splice_flag_nonblock), 8);
    EXPECT_EQ(out_off, 14);
    EXPECT_EQ(store, "abcdefabcdefde");
}

TEST_F(splice_test, bad_ends_and_offsets_are_refused) {
    int f = file();
    int ro = file(file_mode_read);
    fds p = pipe_fds();
    fds q = pipe_fds();
    s64* off_p = reinterpret_cast<s64*>(user_good);
    *off_p = 0;
    s64& off = *off_p;
    EXPECT_EQ(splice_call(f, nullptr, p.w, nullptr, 0, 0), 0);
    EXPECT_EQ(splice_call(p.r, &off, q.w, nullptr, 1, 0), -29);
    EXPECT_EQ(splice_call(f, nullptr, p.w, &off, 1, 0), -29);
    EXPECT_EQ(splice_call(p.r, &off, f, nullptr, 1, 0), -29);
    EXPECT_EQ(splice_call(p.r, nullptr, p.w, nullptr, 1, 0), -22);
    EXPECT_EQ(splice_call(f, nullptr, f, nullptr, 1, 0), -22);
    EXPECT_EQ(splice_call(p.w, nullptr, f, nullptr, 1, 0), -9);
    EXPECT_EQ(splice_call(p.r, nullptr, ro, nullptr, 1, 0), -9);
    EXPECT_EQ(splice_call(77, nullptr, f, nullptr, 1, 0), -9);
    EXPECT_EQ(splice_call(ro, reinterpret_cast<s64*>(user_bad), p.w, nullptr, 1, 0), -22);  // no positional reads
    EXPECT_EQ(splice_call(f, reinterpret_cast<s64*>(user_bad), p.w, nullptr, 1, 0), -14);
    table_file(f)->status_flags |= file_status_append;
    put(p.w, "x");
    EXPECT_EQ(splice_call(p.r, nullptr, f, nullptr, 1, 0), -22);
    EXPECT_EQ(pipe_duplicate_call(f, p.w, 1, 0), -22);
    EXPECT_EQ(pipe_duplicate_call(p.r, p.w, 1, 0), -22);
    EXPECT_EQ(splice_user_pages_call(p.w, user_good, 1025, 0), -22);
    EXPECT_EQ(splice_user_pages_call(f, user_good, 1, 0), -9);
}

TEST_F(splice_test, a_pipe_without_readers_signals_and_a_full_one_does_not_block) {
    store = std::string(70000, 'z');
    int in = file();
    fds p = pipe_fds();
    // Sixteen slots of a page each fill the pipe; the next non-blocking splice gives -11.
    EXPECT_EQ(splice_call(in, nullptr, p.w, nullptr, 65536, splice_flag_nonblock), 65536);
    EXPECT_EQ(splice_call(in, nullptr, p.w, nullptr, 10, splice_flag_nonblock), -11);
    close_call(p.r);
    self->blocked.bits |= signal_bit(13);
    EXPECT_EQ(splice_call(in, nullptr, p.w, nullptr, 10, splice_flag_nonblock), -32);
    EXPECT_TRUE(pending() & signal_bit(13));
    signal_flush_all(self);
}

TEST_F(splice_test, pipe_to_pipe_moves_whole_slots_and_splits_the_last) {
    fds a = pipe_fds(0x800);
    fds b = pipe_fds(0x800);
    put(a.w, "0123456789");
    EXPECT_EQ(splice_call(a.r, nullptr, b.w, nullptr, 3, splice_flag_nonblock), 3);
    EXPECT_EQ(take(b.r), "012");
    EXPECT_EQ(take(a.r), "3456789");
    EXPECT_EQ(splice_call(a.r, nullptr, b.w, nullptr, 3, splice_flag_nonblock), -11);
    close_call(a.w);
    EXPECT_EQ(splice_call(a.r, nullptr, b.w, nullptr, 3, 0), 0);  // no writers: end of data
}

TEST_F(splice_test, duplicating_leaves_the_input_as_it_was) {
    fds a = pipe_fds(0x800);
    fds b = pipe_fds(0x800);
    put(a.w, "hello");
    EXPECT_EQ(pipe_duplicate_call(a.r, b.w, 4, 0), 4);
    EXPECT_EQ(take(b.r), "hell");
    EXPECT_EQ(take(a.r), "hello");
    EXPECT_EQ(pipe_duplicate_call(a.r, b.w, 4, splice_flag_nonblock), -11);
}

// A slot split off by a partial splice, or linked by a tee, shares its page with the slot it
// came from. Small writes that follow into either pipe must land in fresh space, never in the
// shared page over bytes the other pipe's reader has still to read.
TEST_F(splice_test, writes_after_a_split_or_a_tee_never_reach_the_other_pipes_bytes) {
    struct row {
        const char* what;
        bool tee;
        u32 length;
        bool source_written_first;
    } rows[] = {
        {"partial splice", false, 4, false}, {"partial splice, source first", false, 4, true},
        {"tee of a part", true, 4, false},   {"tee of a part, source first", true, 4, true},
        {"tee of it all", true, 100, false}, {"tee of it all, source first", true, 100, true},
    };
    for (const row& r : rows) {
        // Both directions: the first pipe feeds the second, then the second the first.
        for (int dir = 0; dir < 2; dir++) {
            fds a = pipe_fds(0x800);
            fds b = pipe_fds(0x800);
            fds src = dir ? b : a;
            fds dst = dir ? a : b;
            ASSERT_EQ(put(src.w, "0123456789"), 10);
            long n = r.tee ? pipe_duplicate_call(src.r, dst.w, r.length, 0)
                           : splice_call(src.r, nullptr, dst.w, nullptr, r.length, 0);
            u32 moved = r.length < 10 ? r.length : 10;
            ASSERT_EQ(n, long(moved)) << r.what;
            if (r.source_written_first) {
                EXPECT_EQ(put(src.w, "SSSS"), 4);
                EXPECT_EQ(put(dst.w, "DDDD"), 4);
            } else {
                EXPECT_EQ(put(dst.w, "DDDD"), 4);
                EXPECT_EQ(put(src.w, "SSSS"), 4);
            }
            std::string source_left = r.tee ? "0123456789" : std::string("0123456789").substr(moved);
            EXPECT_EQ(take(src.r), source_left + "SSSS") << r.what << " dir " << dir;
            EXPECT_EQ(take(dst.r), std::string("0123456789").substr(0, moved) + "DDDD") << r.what << " dir " << dir;
            for (int fd : {a.r, a.w, b.r, b.w}) close_call(fd);
        }
    }
}

// An output that takes pages by reference: what it was handed, with the message flags.
struct sent_page {
    u32 offset, size;
    int more;
};
std::vector<sent_page> sent;
std::string sent_bytes;
long record_send(open_file*, page_record* page, int offset, u32 size, s64*, int more) {
    sent.push_back({u32(offset), size, more});
    char* a = static_cast<char*>(temp_map_atomic(page));
    sent_bytes.append(a + offset, size);
    temp_map_atomic_release(a);
    return size;
}
const file_ops sending_ops = {.sendpage = record_send, .splice_write = splice_send_pages};
const file_ops no_send_ops = {.write = store_write, .splice_write = splice_send_pages};

TEST_F(splice_test, pages_go_to_a_sending_output_with_the_more_and_not_last_flags) {
    std::string data(8292, 0);  // two full slots and one of 100 bytes
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 23);
    struct row {
        u32 length, flags;
        std::vector<sent_page> expect;
    } rows[] = {
        {8292, 0, {{0, 4096, send_page_not_last}, {0, 4096, send_page_not_last}, {0, 100, 0}}},
        {8292, splice_flag_more,
         {{0, 4096, send_page_more | send_page_not_last}, {0, 4096, send_page_more | send_page_not_last},
          {0, 100, send_page_more}}},
        // The step that ends the transfer is the last page, though the pipe holds more.
        {5000, 0, {{0, 4096, send_page_not_last}, {0, 904, 0}}},
    };
    for (const row& r : rows) {
        sent.clear();
        sent_bytes.clear();
        fds p = pipe_fds(0x800);
        std::memcpy(user_good, data.data(), data.size());
        ASSERT_EQ(write_call(u32(p.w), reinterpret_cast<char*>(user_good), u32(data.size())), long(data.size()));
        open_file* f = file_object_alloc();
        f->ops = &sending_ops;
        f->mode = file_mode_write;
        int out = install(f);
        EXPECT_EQ(splice_call(p.r, nullptr, out, nullptr, r.length, r.flags), long(r.length)) << r.length;
        ASSERT_EQ(sent.size(), r.expect.size()) << r.length;
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].offset, r.expect[i].offset) << r.length << " page " << i;
            EXPECT_EQ(sent[i].size, r.expect[i].size) << r.length << " page " << i;
            EXPECT_EQ(sent[i].more, r.expect[i].more) << r.length << " page " << i;
        }
        EXPECT_EQ(sent_bytes, data.substr(0, r.length));
        EXPECT_EQ(table_file(out)->position, s64(r.length));
        // What was not asked for stays in the pipe, from the byte after the last one sent.
        EXPECT_EQ(take(p.r, 8192), data.substr(r.length, 8192)) << r.length;
        for (int fd : {p.r, p.w, out}) close_call(fd);
    }
    // An output without the operation refuses, and the bytes stay.
    fds p = pipe_fds(0x800);
    open_file* f = file_object_alloc();
    f->ops = &no_send_ops;
    f->mode = file_mode_write;
    int out = install(f);
    put(p.w, "kept");
    EXPECT_EQ(splice_call(p.r, nullptr, out, nullptr, 4, 0), -22);
    EXPECT_EQ(take(p.r), "kept");
}

// (Pinning user pages needs an address space: the image probe covers user memory into a pipe.)
TEST_F(splice_test, a_pipe_into_user_memory_and_gifts_that_are_not_aligned) {
    fds p = pipe_fds(0x800);
    auto* segs = reinterpret_cast<io_segment*>(user_good);
    char* data = reinterpret_cast<char*>(user_good) + 4096;
    segs[0] = {u32(uptr(data + 1)), 4096};
    EXPECT_EQ(splice_user_pages_call(p.w, segs, 1, splice_flag_gift), -22);
    segs[0] = {u32(uptr(data)), 100};
    EXPECT_EQ(splice_user_pages_call(p.w, segs, 1, splice_flag_gift), -22);
    put(p.w, "user bytes");
    char* back = reinterpret_cast<char*>(user_good) + 8192;
    segs[2] = {u32(uptr(back)), 7};
    segs[3] = {u32(uptr(back + 7)), 100};
    EXPECT_EQ(splice_user_pages_call(p.r, segs + 2, 2, splice_flag_nonblock), 10);
    EXPECT_EQ(std::string(back, 10), "user bytes");
    segs[2] = {0, 7};
    put(p.w, "x");
    EXPECT_EQ(splice_user_pages_call(p.r, segs + 2, 1, 0), -14);
}

}  // namespace
}  // namespace kern
