// The read and write layer on a scripted file: count and position checks, the transfer cap,
// positional and vectored forms, 32-bit seek results and send-file's 32-bit position.
#include <cstring>
#include <vector>

#include "vfs/block/async_request.h"
#include "vfs/files/read_write.h"
#include "vfs/tests/fd_fixture.h"

namespace kern {
namespace {

struct script_io {
    std::vector<u32> counts;  // what each routine call was asked for
    bool touch = false;       // fill / read the buffer (only when it is real memory)
    long result = -1;         // -1: the full count
    char data[64] = {};
};
script_io io;

long io_read(open_file*, char* buffer, u32 count, s64* position) {
    io.counts.push_back(count);
    long n = io.result < 0 ? long(count) : io.result;
    if (io.touch) memset(buffer, 'r', size_t(n));
    *position += n;
    return n;
}
long io_write(open_file*, const char* buffer, u32 count, s64* position) {
    io.counts.push_back(count);
    if (io.touch) memcpy(io.data, buffer, count < sizeof(io.data) ? count : sizeof(io.data));
    *position += count;
    return long(count);
}
const file_ops io_ops = {.seek = seek_generic, .read = io_read, .write = io_write};

// An asynchronous-only file: the first call asks for a retry with the kick already given.
int aio_calls = 0;
long aio_read(async_request* r, const void* segments, u32 count, s64 position) {
    if (aio_calls++ == 0) {
        r->flags |= async_flag_kicked;
        return async_retry;
    }
    auto* segs = static_cast<const io_segment*>(segments);
    u32 total = 0;
    for (u32 i = 0; i < count; ++i) total += segs[i].length;
    r->position = position + total;
    return long(total);
}
const file_ops aio_ops = {.aio_read = aio_read};

constexpr u32 all_modes = file_mode_read | file_mode_write | file_mode_seekable | file_mode_pread | file_mode_pwrite;

class read_write_test : public fd_test {
protected:
    inode_record* inode = nullptr;
    mount_public* m = nullptr;
    direntry* e = nullptr;

    void SetUp() override {
        fd_test::SetUp();
        io = {};
        m = mount_fresh();
        e = add_child(m->root, "rw-file");
        inode = e->inode;
        // Nothing is touched through the fake user addresses used here; they only must pass the
        // range checks. Addresses from 0xc0000000 fail them.
        ASSERT_LT(uptr(user_area + user_area_size), 0xbfff0000u);
        current_thread()->user_address_limit = 0xbfffffff;
    }
    void TearDown() override {
        direntry_subtree_release(m->root);
        unmount(m);
        fd_test::TearDown();
    }
    int open_io(u32 mode = all_modes) { return open_at(0, 0, mode, &io_ops, inode); }
    char* fake_user(u32 at = 0x1000) { return reinterpret_cast<char*>(uptr(at)); }
};

TEST_F(read_write_test, counts_positions_and_the_transfer_cap) {
    int fd = open_io(all_modes | file_mode_unsigned_offset);
    open_file* f = file_at(fd);
    struct {
        s64 position;
        u32 mode_off;  // mode bits taken away
        u32 count;
        long result;
        u32 asked;     // the count the routine saw
    } cases[] = {
        {0, 0, 0x80000000u, -einval, 0},
        {0, 0, 0x7fffffff, 0x7ffff000, 0x7ffff000},
        {0, 0, 100, 100, 100},
        {-1, file_mode_unsigned_offset, 1, -einval, 0},
        {-100, 0, 99, 99, 99},            // unsigned offsets: stays below 2^64
        {-100, 0, 100, -eoverflow, 0},    // reaches 2^64
        {0x7fffffffffffff00, file_mode_unsigned_offset, 0x1000, -einval, 0},
        {0, file_mode_read, 1, -ebadf, 0},
    };
    for (auto& c : cases) {
        io.counts.clear();
        f->mode = (all_modes | file_mode_unsigned_offset) & ~c.mode_off;
        s64 pos = c.position;
        EXPECT_EQ(file_read(f, fake_user(), c.count, &pos), c.result) << c.position << " " << c.count;
        EXPECT_EQ(io.counts.empty() ? 0u : io.counts[0], c.asked);
    }
    f->mode = all_modes;
    // A user range past the address limit.
    EXPECT_EQ(read_call(u32(fd), fake_user(0xbffff000), 0x2000), -efault);
    EXPECT_EQ(read_call(99, fake_user(), 1), -ebadf);
}

TEST_F(read_write_test, positional_forms_and_accounting) {
    int fd = open_io();
    int pipe_like = open_io(file_mode_read | file_mode_write);
    file_at(fd)->position = 7;
    self->io_accounting[io_read_calls] = self->io_accounting[io_bytes_read] = 0;
    EXPECT_EQ(pread_call(u32(fd), fake_user(), 10, 1000), 10);
    EXPECT_EQ(file_at(fd)->position, 7);  // untouched by the positional form
    EXPECT_EQ(read_call(u32(fd), fake_user(), 5), 5);
    EXPECT_EQ(file_at(fd)->position, 12);
    EXPECT_EQ(self->io_accounting[io_read_calls], 2u);
    EXPECT_EQ(self->io_accounting[io_bytes_read], 15u);
    EXPECT_EQ(pread_call(u32(pipe_like), fake_user(), 10, 0), -espipe);
    EXPECT_EQ(pwrite_call(u32(pipe_like), fake_user(), 10, 0), -espipe);
    EXPECT_EQ(pread_call(u32(fd), fake_user(), 10, -1), -einval);
    EXPECT_EQ(pread64_call(u32(fd), fake_user(), 10, 0, 0x80000000u), -einval);
    // Failed checks count no call.
    EXPECT_EQ(self->io_accounting[io_read_calls], 2u);
}

TEST_F(read_write_test, seeks_and_32_bit_results) {
    int fd = open_io();
    open_file* f = file_at(fd);
    inode->size = s64(3) << 30;
    inode->sb->max_file_size = s64(1) << 40;
    f->version = 9;
    // The position moves even though the 32-bit call cannot report it.
    EXPECT_EQ(lseek_call(u32(fd), 0, seek_end), -eoverflow);
    EXPECT_EQ(f->position, s64(3) << 30);
    EXPECT_EQ(f->version, 0u);
    s64* result = reinterpret_cast<s64*>(user_good);
    EXPECT_EQ(lseek_split_call(u32(fd), 0, 16, result, seek_end), 0);
    EXPECT_EQ(*result, (s64(3) << 30) + 16);
    EXPECT_EQ(lseek_split_call(u32(fd), 0, 0, reinterpret_cast<s64*>(uptr(0xc0000000)), seek_set), -efault);
    struct {
        s32 offset;
        u32 whence;
        long result;
    } cases[] = {
        {100, seek_set, 100},     {-50, seek_current, 50}, {-51, seek_current, -einval},
        {10, 5, -einval},         {-1, seek_set, -einval}, {4096, seek_data, 4096},
        {4096, seek_hole, -eoverflow},  // the size does not fit 32 bits
    };
    for (auto& c : cases) {
        EXPECT_EQ(lseek_call(u32(fd), c.offset, c.whence), c.result) << c.offset << " " << c.whence;
    }
    inode->size = 10000;
    EXPECT_EQ(lseek_call(u32(fd), 4096, seek_hole), 10000);
    EXPECT_EQ(lseek_call(u32(fd), 10000, seek_data), -enxio);
    EXPECT_EQ(lseek_call(u32(fd), 10000, seek_hole), -enxio);
    EXPECT_EQ(lseek_call(77, 0, seek_set), -ebadf);
    // Without a seek routine, or not seekable: -29.
    f->mode &= ~file_mode_seekable;
    EXPECT_EQ(lseek_call(u32(fd), 0, seek_set), -espipe);
}

TEST_F(read_write_test, vectors_limits_and_clipping) {
    int fd = open_io();
    auto* segs = reinterpret_cast<io_segment*>(user_good);
    for (u32 i = 0; i < 1025; ++i) segs[i] = {0x1000, 1};
    self->io_accounting[io_read_calls] = 0;
    EXPECT_EQ(readv_call(u32(fd), segs, 1025), -einval);
    EXPECT_EQ(readv_call(u32(fd), segs, 0), 0);
    EXPECT_EQ(readv_call(99, segs, 1), -ebadf);
    EXPECT_EQ(self->io_accounting[io_read_calls], 3u);  // counted even when they fail
    EXPECT_EQ(readv_call(u32(fd), segs, 1024), 1024);  // more than the stack's 8
    // Lengths adding up past the cap are cut to exactly the cap.
    segs[0] = {0x1000, 0x40000000};
    segs[1] = {0x1000, 0x40000000};
    segs[2] = {0x1000, 0x40000000};
    io.counts.clear();
    EXPECT_EQ(readv_call(u32(fd), segs, 3), long(rw_transfer_cap));
    EXPECT_EQ(io.counts, (std::vector<u32>{0x40000000, 0x3ffff000, 0}));
    segs[1].length = 0x80000000u;
    EXPECT_EQ(readv_call(u32(fd), segs, 3), -einval);
    segs[1] = {0xbffff000, 0x2000};
    EXPECT_EQ(readv_call(u32(fd), segs, 3), -efault);
    EXPECT_EQ(readv_call(u32(fd), reinterpret_cast<io_segment*>(uptr(0xbffffffc)), 2), -efault);
    // A short transfer ends the loop.
    segs[0] = {0x1000, 100};
    segs[1] = {0x1000, 100};
    io.result = 40;
    io.counts.clear();
    EXPECT_EQ(preadv_call(u32(fd), segs, 2, 0, 0), 40);
    EXPECT_EQ(io.counts.size(), 1u);
}

TEST_F(read_write_test, asynchronous_only_files_run_through_the_synchronous_adapter) {
    int fd = open_at(0, 0, all_modes, &aio_ops, inode);
    aio_calls = 0;
    EXPECT_EQ(read_call(u32(fd), fake_user(), 300), 300);
    EXPECT_EQ(aio_calls, 2);
    EXPECT_EQ(file_at(fd)->position, 300);
    auto* segs = reinterpret_cast<io_segment*>(user_good);
    segs[0] = {0x1000, 10};
    segs[1] = {0x2000, 20};
    EXPECT_EQ(readv_call(u32(fd), segs, 2), 30);
    EXPECT_EQ(file_at(fd)->position, 330);
    EXPECT_EQ(write_call(u32(fd), fake_user(), 1), -einval);  // no write routine of either kind
}

TEST_F(read_write_test, trim_keeps_segments_up_to_the_limit) {
    io_segment s[] = {{0, 10}, {0, 20}, {0, 30}};
    EXPECT_EQ(iovec_trim(s, 3, 25), 2u);
    EXPECT_EQ(s[1].length, 15u);
    io_segment t[] = {{0, 10}, {0, 20}};
    EXPECT_EQ(iovec_trim(t, 2, 100), 2u);
    EXPECT_EQ(t[1].length, 20u);
}

TEST_F(read_write_test, send_file_with_a_32_bit_position_stops_below_2_gb) {
    int in = open_io();
    int out = open_io();
    io.touch = true;
    auto* pos = reinterpret_cast<s32*>(user_good);
    *pos = 0x7ffffff0;
    self->io_accounting[io_write_calls] = 0;
    EXPECT_EQ(file_send_call(u32(out), u32(in), pos, 100), 15);
    EXPECT_EQ(*pos, 0x7fffffff);
    EXPECT_EQ(memcmp(io.data, "rrrrrrrrrrrrrrr", 15), 0);
    EXPECT_EQ(file_at(out)->position, 15);
    EXPECT_EQ(file_send_call(u32(out), u32(in), pos, 100), -eoverflow);
    EXPECT_EQ(self->io_accounting[io_write_calls], 1u);
    EXPECT_EQ(file_send_call(u32(out), 99, pos, 1), -ebadf);
    file_at(in)->mode &= ~file_mode_pread;
    EXPECT_EQ(file_send_call(u32(out), u32(in), pos, 1), -espipe);
    // Without a pointer the input's own position moves.
    EXPECT_EQ(file_send64_call(u32(out), u32(in), nullptr, 20), 20);
    EXPECT_EQ(file_at(in)->position, 20);
}

// A directory opened for reading has neither read routine; nor has a file without a write one.
TEST_F(read_write_test, send_file_between_files_without_routines_is_refused) {
    static const file_ops seek_only = {.seek = seek_generic};
    int plain = open_io();
    int bare = open_at(0, 0, all_modes, &seek_only, inode);
    EXPECT_EQ(file_send64_call(u32(plain), u32(bare), nullptr, 10), -einval);
    EXPECT_EQ(file_send64_call(u32(bare), u32(plain), nullptr, 10), -einval);
    EXPECT_EQ(file_send_call(u32(plain), u32(bare), nullptr, 10), -einval);
    EXPECT_TRUE(io.counts.empty());
}

}  // namespace
}  // namespace kern
