// The generic control commands and the extent-map protocol over a scripted get-block routine.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vfs/files/descriptor_table.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/ioctl.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// File block -> device block; contiguous device blocks map as one run up to the asked size.
std::map<u64, u64> script;
u32 zero_sized_maps;  // when set, mapped answers carry size 0
u32 asked_size;

// A hole returns 0 and leaves the buffer unmapped with its size as asked. A mapped block reports
// its device block and the length of the run in bytes.
int scripted(inode_record* inode, u64 block, block_buffer* b, int) {
    asked_size = b->size;
    auto it = script.find(block);
    if (it == script.end())
        return 0;
    // Asked for 49152 bytes at block 0, want is 12, but the script ends the run after 100 and 101,
    // so n is 2 and the answer is 8192 bytes. The count test must come before the indexing,
    // because operator[] would insert the absent block and turn a hole into a mapping.
    u32 want = b->size >> inode->block_bits, n = 1;
    while (n < want && script.count(block + n) && script[block + n] == it->second + n) n++;
    b->block_number = it->second;
    b->size = zero_sized_maps ? 0 : n << inode->block_bits;
    bb_set(b, bb_mapped);
    return 0;
}

int scripted_extent_map(inode_record* inode, void* state, u64 start, u64 length) {
    return extent_map_block_walk(inode, static_cast<extent_map_state*>(state), start, length, scripted);
}
const inode_ops mapped_inode_ops = {.extent_map = scripted_extent_map};

// Builds the superblock, inode and file by hand, without a descriptor table, so the tests pass the
// file straight to ioctl_dispatch and alter single fields to reach other branches.
struct ioctl_test : ::testing::Test {
    superblock_record sb{};
    inode_record inode{};
    open_file file{};
    u32 saved_limit = 0;
    void SetUp() override {
        saved_limit = current_thread()->user_address_limit;
        // The argument buffers are locals of the tests, so the limit is raised to the top of the
        // 32-bit range to let their addresses pass as user memory. It belongs to the thread, which
        // outlives the fixture, hence the restore in TearDown.
        current_thread()->user_address_limit = 0xffffffff;
        sb.block_size = 4096;
        sb.max_file_size = s64(1) << 40;
        inode.sb = &sb;
        inode.mode = inode_mode_regular | 0644;
        inode.block_bits = 12;
        inode.ops = &mapped_inode_ops;
        inode.mapping = &inode.data;
        mutex_init(&inode.mutex);
        file.inode = &inode;
        // Data at blocks 0-1, 5, 8-9 of a 12-block file: three extents, then a trailing hole.
        script = {{0, 100}, {1, 101}, {5, 300}, {8, 500}, {9, 501}};
        inode_size_write(&inode, 12 * 4096);
        zero_sized_maps = 0;
    }
    void TearDown() override { current_thread()->user_address_limit = saved_limit; }
};

// The extent array has to follow the header directly, since the dispatcher gets one address for
// both.
struct request_buffer {
    extent_map_request head{};
    extent_record records[8]{};
};

TEST_F(ioctl_test, extent_maps_count_fill_and_mark_the_last_extent) {
    request_buffer rb;
    auto run = [&](u64 start, u64 length, u32 array) {
        // With the whole buffer cleared, a zero length in a record shows that the call left it
        // alone.
        rb = {};
        rb.head = {start, length, 0, 0, array, 0};
        return ioctl_dispatch(&file, 3, ioctl_extent_map, uptr(&rb));
    };
    // The length 2^63 - 1 is far beyond the maximum file size and still accepted, unlike a start
    // beyond that size.
    EXPECT_EQ(run(0, ~0ull >> 1, 0), 0);  // count only: nothing written
    EXPECT_EQ(rb.head.mapped_count, 3u);
    EXPECT_EQ(rb.records[0].length, 0u);
    EXPECT_EQ(run(0, ~0ull >> 1, 1), 0);  // one of three
    EXPECT_EQ(rb.head.mapped_count, 1u);
    EXPECT_EQ(rb.records[0].physical, 100u * 4096);
    EXPECT_EQ(rb.records[0].length, 2u * 4096);
    EXPECT_EQ(rb.records[1].length, 0u);
    EXPECT_EQ(run(0, ~0ull >> 1, 8), 0);  // all: the last before the trailing hole is last
    ASSERT_EQ(rb.head.mapped_count, 3u);
    EXPECT_EQ(rb.records[1].logical, 5u * 4096);
    EXPECT_EQ(rb.records[2].logical, 8u * 4096);
    EXPECT_EQ(rb.records[2].flags, extent_merged | extent_last);
    EXPECT_EQ(rb.records[0].flags, extent_merged);
    EXPECT_EQ(run(0, 6 * 4096, 8), 0);  // a range ending inside the file marks none last
    ASSERT_EQ(rb.head.mapped_count, 2u);
    EXPECT_EQ(rb.records[1].flags, extent_merged);
}

TEST_F(ioctl_test, extent_map_bad_requests) {
    request_buffer rb;
    struct {
        u64 start, length;
        u32 flags, array;
        long result;
    } cases[] = {
        {0, 0, 0, 0, -einval},                          // length 0
        {0, 4096, 0, extent_map_max_records + 1, -einval},
        {(u64(1) << 40) + 1, 4096, 0, 0, -efbig},       // beyond the maximum file size
        {0, 4096, 0x6, 0, -53},                         // flags the walk does not take
    };
    for (auto& c : cases) {
        rb = {};
        rb.head = {c.start, c.length, c.flags, 0, c.array, 0};
        EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_extent_map, uptr(&rb)), c.result) << c.start << " " << c.length;
    }
    // Relies on the row with flags 0x6 being the last in the table, because each round overwrites
    // the buffer.
    EXPECT_EQ(rb.head.flags, 0x6u);  // the unsupported bits written back
    // An array past the address limit, a header that faults, no routine.
    rb = {};
    rb.head = {0, 4096, 0, 0, 8, 0};
    // The header and the first three records lie below the limit, but the header announces eight.
    // The announced array is checked as a whole, although a 4096-byte range cannot fill it.
    current_thread()->user_address_limit = u32(uptr(&rb.records[3]));
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_extent_map, uptr(&rb)), -efault);
    current_thread()->user_address_limit = 0x1000;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_extent_map, uptr(&rb)), -efault);
    current_thread()->user_address_limit = 0xffffffff;
    inode.ops = &inode_ops_empty;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_extent_map, uptr(&rb)), -eopnotsupp);
}

TEST_F(ioctl_test, block_walk_bounds_its_buffer_and_ends_on_a_routine_that_maps_nothing) {
    extent_record one[1];
    extent_map_state st{0, 0, 1, one};  // full after one record: the walk stops there
    inode_size_write(&inode, s64(1) << 41);
    script = {{0, 7}, {2, 9}};
    EXPECT_EQ(extent_map_by_blocks(&inode, &st, 0, u64(1) << 40, scripted), 0);
    // 2^40 is a multiple of 2^32, so the low 32 bits, all that a u32 size can hold, are zero. The
    // walk has to cap the length before narrowing it.
    EXPECT_NE(asked_size, 0u);  // a 2^40 length did not truncate to 0
    EXPECT_EQ(asked_size % 4096, 0u);
    EXPECT_EQ(st.mapped, 1u);
    // A mapped answer of size 0 gives the walk no distance to advance, so it must end with -eio
    // instead of asking for the same block again.
    zero_sized_maps = 1;
    st = {0, 0, 1, one};
    EXPECT_EQ(extent_map_by_blocks(&inode, &st, 0, u64(1) << 40, scripted), -eio);
}

// Knows one command and answers others with -515, an internal code that the dispatcher turns into
// -enotty for the caller.
long own_ioctl(open_file*, u32 cmd, uptr) { return cmd == 0x1234 ? 77 : -515; }
int switches;
// Updates the status flag itself, since the dispatcher looks at that flag to decide whether a
// switch is needed at all. The return of 1 counts as success and reaches the caller as 0.
int counting_fasync(int, open_file* f, int on) {
    switches++;
    if (on)
        f->status_flags |= file_status_async;
    else
        f->status_flags &= ~file_status_async;
    return 1;
}
const file_ops driver = {.ioctl = own_ioctl, .fasync = counting_fasync};

TEST_F(ioctl_test, dispatcher_commands) {
    u32 word = 0;
    u64 wide = 0;
    file.ops = &driver;
    EXPECT_EQ(ioctl_dispatch(&file, 3, 0x1234, 0), 77);
    EXPECT_EQ(ioctl_dispatch(&file, 3, 0x4321, 0), -enotty);  // the driver's "not mine"
    file.ops = nullptr;
    EXPECT_EQ(ioctl_dispatch(&file, 3, 0x4321, 0), -enotty);
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_block_size, uptr(&word)), 0);
    EXPECT_EQ(word, 4096u);
    current_thread()->user_address_limit = 0x1000;  // the argument now lies beyond it
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_block_size, uptr(&word)), -efault);
    // This command takes its value from user memory, so it fails on reading where the one above
    // fails on writing.
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_nonblock, uptr(&word)), -efault);
    current_thread()->user_address_limit = 0xffffffff;
    inode.blocks = 3;
    inode.bytes_in_last_block = 100;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_queued_bytes, uptr(&wide)), 0);
    EXPECT_EQ(wide, 3u * 512 + 100);
    file.position = 13 * 4096;  // beyond the end: a negative count
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_readable_bytes, uptr(&word)), 0);
    EXPECT_EQ(s32(word), -4096);
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_block_map, uptr(&word)), -einval);  // no block map
    word = 1;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_nonblock, uptr(&word)), 0);
    EXPECT_TRUE(file.status_flags & 0x800);
    // The asynchronous switch: absent -25; with the state already set no call.
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_async, uptr(&word)), -enotty);
    file.ops = &driver;
    switches = 0;
    // word is still 1, so the first call switches on and sets the flag; the second finds the state
    // as asked and skips the driver.
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_async, uptr(&word)), 0);
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_async, uptr(&word)), 0);
    EXPECT_EQ(switches, 1);
    // Character devices: no queued-size answer, other regular-file commands go to the driver.
    inode.mode = inode_mode_char_device | 0600;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_queued_bytes, uptr(&wide)), -enotty);
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_readable_bytes, uptr(&word)), -enotty);
}

TEST_F(ioctl_test, space_reservation_checks) {
    // Static, because a lambda that converts to a plain function pointer has no captures and
    // cannot reach automatic locals.
    static long seen_mode;
    static const file_ops fops = {.fallocate = [](open_file*, int mode, s64, s64) -> long {
        seen_mode = mode;
        return 0;
    }};
    file.ops = &fops;
    file.mode = file_mode_write;
    // Mode bit 2 is refused alone and accepted together with bit 1, hence the rows for 2 and 3.
    // One byte at offset 2^40 ends past the maximum file size; one byte at 2^63 - 1 would overflow
    // the signed end and gives -efbig as well.
    struct {
        int mode;
        s64 offset, length;
        int result;
    } cases[] = {
        {1, -1, 10, -einval}, {1, 0, 0, -einval}, {4, 0, 10, -eopnotsupp}, {2, 0, 10, -eopnotsupp},
        {3, 0, 10, 0},        {1, s64(1) << 40, 1, -efbig}, {1, 0x7fffffffffffffff, 1, -efbig},
    };
    for (auto& c : cases) EXPECT_EQ(space_allocate_core(&file, c.mode, c.offset, c.length), c.result) << c.mode;
    space_reserve_request req{};
    req.whence = 2;
    req.length = 100;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_reserve_space, uptr(&req)), 0);
    // The accepted table row left 3 in seen_mode, so this 1 comes from the request, which was
    // given no mode.
    EXPECT_EQ(seen_mode, 1);
    req.whence = 3;
    EXPECT_EQ(ioctl_dispatch(&file, 3, ioctl_reserve_space, uptr(&req)), -einval);
    file.mode = file_mode_read;
    EXPECT_EQ(space_allocate_core(&file, 1, 0, 10), -ebadf);
    inode.mode = inode_mode_fifo | 0600;
    // Write mode is put back so that the file type, not the mode, decides the result.
    file.mode = file_mode_write;
    EXPECT_EQ(space_allocate_core(&file, 1, 0, 10), -espipe);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Goes through ioctl_call with a real descriptor table on the test task, so descriptor lookup and
// the per-descriptor flag take part too.
class ioctl_call_test : public vfs_test {
protected:
    descriptor_table* table = nullptr;
    void SetUp() override {
        vfs_test::SetUp();
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    u32 saved_limit = 0;
    void TearDown() override {
        current_thread()->user_address_limit = saved_limit;
        // Order matters: leaving the table can queue RCU callbacks, and these have to run before
        // the base fixture is taken down.
        task_files_exit(self);
        rcu_callbacks_run();
        vfs_test::TearDown();
    }
};

TEST_F(ioctl_call_test, descriptors_reach_the_dispatcher_and_close_on_exec_switches) {
    superblock_record sb{};
    sb.block_size = 1024;
    inode_record inode{};
    inode.sb = &sb;
    inode.mode = inode_mode_regular | 0644;
    int fd = fd_alloc(0, 0);
    ASSERT_GE(fd, 0);
    open_file* f = file_object_alloc();
    f->mode = file_mode_read;
    f->inode = &inode;
    fd_slot_install(u32(fd), f);
    u32 word = 0;
    EXPECT_EQ(ioctl_call(fd, ioctl_block_size, uptr(&word)), 0);
    EXPECT_EQ(word, 1024u);
    // Close-on-exec belongs to the descriptor, not to the open file, so it is read back by number.
    // The command needs no argument.
    EXPECT_EQ(ioctl_call(fd, ioctl_cloexec_on, 0), 0);
    EXPECT_TRUE(fd_cloexec_get(u32(fd)));
    EXPECT_EQ(ioctl_call(fd, ioctl_cloexec_off, 0), 0);
    EXPECT_FALSE(fd_cloexec_get(u32(fd)));
    EXPECT_EQ(ioctl_call(fd + 1, ioctl_block_size, uptr(&word)), -ebadf);
    EXPECT_EQ(ioctl_call(-1, ioctl_block_size, uptr(&word)), -ebadf);
}

}  // namespace
}  // namespace kern
