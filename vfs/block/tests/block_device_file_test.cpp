// Block-device files: exclusive claims, opening by path, block sizes from the device size,
// block-size changes, freeze/thaw counts, and writes through the device file.
#include "vfs/block/async_request.h"
#include "vfs/block/block_device_file.h"
#include "vfs/block/block_device_ioctl.h"
#include "vfs/files/read_write.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/splice.h"
#include "memory/pages/page_alloc.h"
#include "vfs/objects/direntry.h"
#include "core/tests/identity_fixture.h"
#include "memory/cache/file_io.h"
#include "x86/task/thread.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

using block_device_file_test = block_test;

TEST_F(block_device_file_test, exclusive_claims_by_holder) {
    open_image(1 << 20, true);
    int a, b;
    struct {
        void* holder;
        u32 mode;
        int result;
    } opens[] = {
        {&a, 0x81, 0},        // first exclusive holder
        {&a, 0x83, 0},        // the same holder again
        {&b, 0x81, -ebusy},   // another holder
        {nullptr, 0x1, 0},    // plain opens are not claims
    };
    for (auto& o : opens) {
        block_device_hold(dev);
        EXPECT_EQ(block_device_open_mode(dev, o.mode, o.holder), o.result);
    }
    EXPECT_EQ(dev->holder, &a);
    EXPECT_EQ(dev->holders, 4);  // a whole disk counts itself and its whole
    EXPECT_EQ(dev->openers, 3);
    block_device_close(dev, 0x81);
    block_device_close(dev, 0x81);
    EXPECT_EQ(dev->holder, nullptr);
    EXPECT_EQ(dev->holders, 0);
    block_device_hold(dev);
    EXPECT_EQ(block_device_open_mode(dev, 0x81, &b), 0);  // free again
    block_device_close(dev, 0x81);
    block_device_close(dev, 0x1);
    EXPECT_EQ(dev->openers, 0);
}

TEST_F(block_device_file_test, open_by_path_and_unknown_devices) {
    open_image(1 << 20, true);
    int h;
    EXPECT_EQ(ptr_err(block_device_open_by_path(nullptr, 1, nullptr)), -einval);
    EXPECT_EQ(ptr_err(block_device_open_by_path("", 1, nullptr)), -einval);
    EXPECT_EQ(ptr_err(block_device_open_by_path("/dev/nothing", 1, nullptr)), -enoent);
    std::string path = std::string("/dev/") + disk->disk.name;
    block_device_record* d = block_device_open_by_path(path.c_str(), 0x81, &h);
    ASSERT_FALSE(is_err(d));
    EXPECT_EQ(d, dev);
    EXPECT_EQ(ptr_err(block_device_open_by_path(path.c_str(), 0x81, &d)), -ebusy);
    block_device_close(d, 0x81);
    block_device_put(d);  // the fixture's own reference stays
    // A number no disk answers to.
    EXPECT_EQ(ptr_err(block_device_open_by_number(device_number_of(7, 999), 1, nullptr)), -enxio);
}

TEST_F(block_device_file_test, block_size_follows_device_size_and_changes_are_checked) {
    open_image(1536, true);
    block_device_hold(dev);
    ASSERT_EQ(block_device_open_mode(dev, 1, nullptr), 0);
    EXPECT_EQ(dev->block_size, 512u);  // 1536 = 3 x 512
    EXPECT_EQ(block_device_max_block(dev), 3u);
    struct {
        u32 size;
        int result;
    } sizes[] = {{256, -einval}, {1000, -einval}, {8192, -einval}, {1024, 0}, {4096, 0}, {512, 0}};
    for (auto& s : sizes) {
        EXPECT_EQ(block_device_block_size_set(dev, s.size), s.result) << s.size;
        if (s.result == 0) {
            EXPECT_EQ(dev->block_size, s.size);
        }
    }
    block_device_close(dev, 1);
    // A device of whole pages gets 4096 when opened again.
    block_device_size_set(dev, 4096 * 5);
    EXPECT_EQ(dev->block_size, 4096u);
    block_device_size_set(dev, 4096 * 5 + 2048);
    EXPECT_EQ(dev->block_size, 2048u);
}

TEST_F(block_device_file_test, file_opens_ask_read_and_write_for_access_mode_3) {
    open_image(1 << 20, true);
    inode_record node{};
    inode_init_once_fields(&node);
    inode_init_fields(nullptr, &node);
    inode_special_init(&node, inode_mode_block_device | 0600, number);
    struct {
        u32 access, status;
        u32 mode;
    } cases[] = {
        {3, 0, 0x3},          // read and write, no write-control bit by itself
        {1, 0x80, 0x81},      // exclusive
        {2, 0x800, 0x42},     // no delay
    };
    for (auto& c : cases) {
        open_file f{};
        f.mode = c.access;
        f.status_flags = c.status;
        ASSERT_EQ(block_device_file_open(&node, &f), 0);
        EXPECT_EQ(u32(uptr(f.private_data)), c.mode);
        EXPECT_TRUE(f.status_flags & 0x8000);  // always a large-file open
        EXPECT_EQ(f.mapping, dev->inode->mapping);
        block_device_file_release(&node, &f);
    }
    EXPECT_EQ(dev->openers, 0);
    EXPECT_EQ(dev->holders, 0);
    block_device_forget(&node);
}

TEST_F(block_device_file_test, freeze_and_thaw_count) {
    open_image(1 << 20, true);
    EXPECT_EQ(block_device_thaw(dev, nullptr), -einval);  // not frozen: nothing changes
    EXPECT_EQ(dev->freeze_count, 0);
    EXPECT_EQ(block_device_freeze(dev), nullptr);  // nothing mounted
    EXPECT_EQ(block_device_freeze(dev), nullptr);
    EXPECT_EQ(dev->freeze_count, 2);
    EXPECT_EQ(block_device_thaw(dev, nullptr), 0);
    EXPECT_EQ(block_device_thaw(dev, nullptr), 0);
    EXPECT_EQ(dev->freeze_count, 0);
    EXPECT_EQ(block_device_thaw(dev, nullptr), -einval);
    // The superblock a freeze handed out is not trusted at the thaw: whatever the caller passes,
    // the one mounted now (none here) is thawed.
    superblock_record stale{};
    EXPECT_EQ(block_device_freeze(dev), nullptr);
    EXPECT_EQ(block_device_thaw(dev, &stale), 0);
    EXPECT_EQ(dev->freeze_count, 0);
}

// Writes through a device file, as the write call makes them from a running task's buffer. The
// host has no scheduler to sleep in while a plugged read completes: the pages a write covers
// in part are read into the device cache first.
class device_file_write_test : public identity_test {
protected:
    std::string dir = [] {
        char tmpl[] = "/tmp/devwriteXXXXXX";
        return std::string(mkdtemp(tmpl) ? tmpl : "");
    }();
    std::string image = dir + "/disk.img";
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    u32 number = device_number_of(7, 900);

    void TearDown() override {
        block_completions_run();
        buffer_lookup_caches_invalidate();
        if (dev)
            block_device_evict(dev);
        if (disk)
            file_block_device_close(disk);
        radix_preload_drain();
        rcu_callbacks_run();
        (void)std::system(("rm -rf " + dir).c_str());
        identity_test::TearDown();
    }
    long write(open_file* f, const std::string& bytes, s64 pos) {
        memcpy(user_good, bytes.data(), bytes.size());
        async_request r;
        async_request_init_sync(&r, f, pos, u32(bytes.size()));
        io_segment seg = {u32(uptr(user_good)), u32(bytes.size())};
        return f->ops->aio_write(&r, &seg, 1, pos);
    }
};

TEST_F(device_file_write_test, writes_reach_the_disk_and_stop_at_its_end) {
    constexpr u64 bytes = 1 << 20;
    disk = file_block_device_open(image, number, bytes, true);
    ASSERT_NE(disk, nullptr);
    fill_image_pattern(image, bytes);
    dev = block_device_get_by_number(number);
    ASSERT_NE(dev, nullptr);
    // Buffers of 1024 bytes cached before the open, which makes the block size 4096: the
    // last page must not keep them, or its write-back would skip three quarters of it.
    ASSERT_EQ(block_device_set_block_size(dev, 1024), 0);
    for (u64 b = bytes / 1024 - 4; b < bytes / 1024; ++b) {
        block_buffer* bh = buffer_read_block(dev, b, 1024);
        ASSERT_NE(bh, nullptr);
        buffer_release(bh);
    }
    inode_record node{};
    inode_init_once_fields(&node);
    inode_init_fields(nullptr, &node);
    inode_special_init(&node, inode_mode_block_device | 0600, number);
    node.flags |= inode_flag_no_setid_check | inode_flag_no_cmtime;  // a node on no file system
    direntry name{};
    name.inode = &node;
    open_file f{};
    f.mode = 3;
    f.inode = &node;
    f.path.entry = &name;
    f.ops = &block_device_file_operations;
    ASSERT_EQ(block_device_file_open(&node, &f), 0);
    EXPECT_EQ(dev->block_size, 4096u);
    file_mapping_record* cache = f.mapping;
    for (u32 index : {0u, 1u, u32((bytes - 1) >> page_shift)}) {
        page_record* p = page_cache_read_wait(cache, index, reinterpret_cast<page_filler_fn>(cache->ops->read_page), nullptr);
        ASSERT_FALSE(is_err(p));
        page_ref_drop(p);
    }
    const std::string across = std::string(300, 'a') + std::string(300, 'b');
    EXPECT_EQ(write(&f, "x", 7), 1);
    EXPECT_EQ(write(&f, across, 4096 - 300), long(across.size()));  // over a page boundary
    EXPECT_EQ(write(&f, "end!", bytes - 4), 4);                     // the last bytes
    EXPECT_EQ(write(&f, "end!", bytes - 2), 2);                     // cut at the end
    EXPECT_EQ(write(&f, "end!", bytes), -enospc);
    EXPECT_EQ(write(&f, "end!", bytes + 512), -enospc);
    EXPECT_EQ(f.ops->fsync(&f, 0, s64(bytes) - 1, 0), 0);
    // The disk holds the new bytes and, around them, its pattern untouched.
    std::vector<u8> want(bytes);
    for (u64 i = 0; i < bytes; ++i)
        want[i] = image_pattern_byte(i);
    want[7] = 'x';
    memcpy(&want[4096 - 300], across.data(), across.size());
    memcpy(&want[bytes - 4], "enen", 4);
    std::vector<u8> got(bytes);
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, got.data(), bytes, 0), ssize_t(bytes));
    ::close(fd);
    EXPECT_EQ(got, want);
    block_device_file_release(&node, &f);
    block_device_forget(&node);
}

// The same writes made through splice from a pipe: the disk ends the same, and the pipe
// keeps what the device's end cut off.
TEST_F(device_file_write_test, splice_writes_reach_the_disk_as_plain_writes_do) {
    constexpr u64 bytes = 1 << 20;
    disk = file_block_device_open(image, number, bytes, true);
    ASSERT_NE(disk, nullptr);
    fill_image_pattern(image, bytes);
    dev = block_device_get_by_number(number);
    ASSERT_NE(dev, nullptr);
    inode_record node{};
    inode_init_once_fields(&node);
    inode_init_fields(nullptr, &node);
    inode_special_init(&node, inode_mode_block_device | 0600, number);
    node.flags |= inode_flag_no_setid_check | inode_flag_no_cmtime;
    direntry name{};
    name.inode = &node;
    open_file f{};
    f.mode = 3;
    f.inode = &node;
    f.path.entry = &name;
    f.ops = &block_device_file_operations;
    ASSERT_EQ(block_device_file_open(&node, &f), 0);
    file_mapping_record* cache = f.mapping;
    for (u32 index : {0u, 1u, u32((bytes - 1) >> page_shift)}) {
        page_record* p = page_cache_read_wait(cache, index, reinterpret_cast<page_filler_fn>(cache->ops->read_page), nullptr);
        ASSERT_FALSE(is_err(p));
        page_ref_drop(p);
    }
    pipe_record* pipe = pipe_record_alloc(nullptr);
    ASSERT_NE(pipe, nullptr);
    pipe->readers = pipe->writers = 1;
    // One kernel page per piece, as a pipe write would have left them.
    auto fill = [&](const std::string& piece) {
        page_record* pg = pages_alloc(alloc_kernel, 0);
        memcpy(page_address(pg), piece.data(), piece.size());
        page_record* pages[1] = {pg};
        splice_partial partial[1] = {{0, u32(piece.size()), 0}};
        splice_desc d{pages, partial, 1, 1, 0, &pipe_anon_buffer_ops, splice_desc_page_release};
        EXPECT_EQ(splice_pages_into_pipe(pipe, &d), long(piece.size()));
    };
    auto put = [&](s64 at, u32 n) {
        s64 pos = at;
        long r = f.ops->splice_write(pipe, &f, &pos, n, splice_flag_nonblock);
        EXPECT_EQ(pos, at + (r > 0 ? r : 0));
        return r;
    };
    const std::string across = std::string(300, 'a') + std::string(300, 'b');
    fill("x");
    EXPECT_EQ(put(7, 1), 1);
    fill(across);
    EXPECT_EQ(put(4096 - 300, u32(across.size())), long(across.size()));
    fill("end!");
    EXPECT_EQ(put(bytes - 4, 4), 4);
    fill("end!");
    EXPECT_EQ(put(bytes - 2, 4), 2);  // cut at the end; "d!" stays in the pipe
    EXPECT_EQ(pipe->used, 1u);
    EXPECT_EQ(put(bytes, 2), -enospc);
    EXPECT_EQ(pipe->used, 1u);
    EXPECT_EQ(f.ops->fsync(&f, 0, s64(bytes) - 1, 0), 0);
    std::vector<u8> want(bytes);
    for (u64 i = 0; i < bytes; ++i)
        want[i] = image_pattern_byte(i);
    want[7] = 'x';
    memcpy(&want[4096 - 300], across.data(), across.size());
    memcpy(&want[bytes - 4], "enen", 4);
    std::vector<u8> got(bytes);
    int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, got.data(), bytes, 0), ssize_t(bytes));
    ::close(fd);
    EXPECT_TRUE(got == want);
    pipe_record_free(pipe);  // releases the slot left over
    block_device_file_release(&node, &f);
    block_device_forget(&node);
}

TEST_F(block_device_file_test, a_mapping_that_takes_no_writes_refuses_them) {
    open_image(1 << 20, true);
    scripted_file sf;
    make_file(sf, 12, 4096);
    open_file f{};
    f.mode = 3;
    f.inode = &sf.inode;
    f.mapping = &sf.inode.data;
    f.ops = &block_device_file_operations;
    u32 saved = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xfffffffe;
    async_request r;
    async_request_init_sync(&r, &f, 0, 1);
    static char byte = 'x';
    io_segment seg = {u32(uptr(&byte)), 1};
    EXPECT_EQ(f.ops->aio_write(&r, &seg, 1, 0), -einval);
    current_thread()->user_address_limit = saved;
    EXPECT_EQ(sf.inode.data.page_count, 0u);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(block_device_file_test, control_requests_answer_sizes_and_a_read_only_device_refuses_write_opens) {
    open_image(3 << 20, true);
    u64 bytes = 0;
    u32 sectors = 0;
    s32 word = -1;
    {
        kernel_address_limit_guard kernel_pointers;
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_size_bytes, uptr(&bytes)), 0);
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_size_sectors, uptr(&sectors)), 0);
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_sector_size, uptr(&word)), 0);
        EXPECT_EQ(word, 512);
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_read_only_get, uptr(&word)), 0);
        EXPECT_EQ(word, 0);
        EXPECT_EQ(block_device_ioctl(dev, 0, 0x4321, uptr(&word)), -25);
        dev->read_only = 1;
        EXPECT_EQ(block_device_ioctl(dev, 0, blk_ioctl_read_only_get, uptr(&word)), 0);
        EXPECT_EQ(word, 1);
    }
    EXPECT_EQ(bytes, u64(3) << 20);
    EXPECT_EQ(sectors, 6144u);
    std::string path = std::string("/dev/") + disk->disk.name;
    EXPECT_EQ(ptr_err(block_device_open_by_path(path.c_str(), 0x3, nullptr)), -13);
    EXPECT_EQ(dev->openers, 0);   // closed again
    block_device_record* d = block_device_open_by_path(path.c_str(), 0x1, nullptr);
    ASSERT_FALSE(is_err(d));
    block_device_close(d, 0x1);
    dev->read_only = 0;
}

}  // namespace
}  // namespace kern
