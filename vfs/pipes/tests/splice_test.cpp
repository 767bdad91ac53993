// Splice between a memory-backed file and pipes, between pipes and between a pipe and user
// memory: end of file, short files, offsets, a reader-less pipe, non-blocking fills, partial
// slots, duplication that leaves the input intact, and user pages, gifted or not.
#include <cstring>
#include <string>

#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/space/remote_access.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/files/read_write.h"
#include "vfs/pipes/splice.h"
#include "vfs/tests/pipe_fixture.h"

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
