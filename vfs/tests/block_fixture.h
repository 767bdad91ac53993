#pragma once
// Host fixture for the block paths: a fake memory node with the object allocator, an image
// file in a temporary directory behind a file block device, its block-device record, and a
// regular file whose blocks map to device blocks through a scripted table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "memory/host/testing/fake_node.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_page_io.h"
#include "vfs/objects/inode.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/mpage.h"

namespace kern {

// A pattern with no zero byte, so that zeroed ranges stand out.
inline u8 image_pattern_byte(u64 off) { return u8(0x80 | (off * 7 % 127)); }
inline void fill_image_pattern(const std::string& path, u64 bytes) {
    std::vector<u8> v(bytes);
    for (u64 i = 0; i < bytes; ++i)
        v[i] = image_pattern_byte(i);
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, v.data(), v.size(), 0), ssize_t(v.size()));
    ::close(fd);
}

// n bytes of an image file from off.
inline std::vector<u8> image_file_bytes(const std::string& path, u64 off, size_t n) {
    std::vector<u8> v(n);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, v.data(), n, off_t(off)), ssize_t(n));
    ::close(fd);
    return v;
}

struct scripted_file {
    inode_record inode{};
    block_device_record* dev = nullptr;
    std::map<u64, u64> blocks;  // file block -> device block; absent: hole
    int fail_at = -1;           // file block whose mapping fails with fail_error
    int fail_error = -enospc;
    u32 calls = 0;
};
inline scripted_file* current_file;

inline int scripted_get_block(inode_record* inode, u64 block, block_buffer* b, int create) {
    scripted_file* f = current_file;
    EXPECT_EQ(inode, &f->inode);
    f->calls++;
    if (int(block) == f->fail_at)
        return f->fail_error;
    auto it = f->blocks.find(block);
    if (it == f->blocks.end()) {
        (void)create;
        return 0;  // hole
    }
    // Map as many following blocks as are contiguous, within what was asked.
    u32 want = b->size >> inode->block_bits;
    u32 n = 1;
    while (n < want) {
        auto nx = f->blocks.find(block + n);
        if (nx == f->blocks.end() || nx->second != it->second + n)
            break;
        ++n;
    }
    b->device = f->dev;
    b->block_number = it->second;
    b->size = n << inode->block_bits;
    bb_set(b, bb_mapped);
    return 0;
}

inline int scripted_write_page(page_record* page, writeout_request* wbc) {
    return block_page_write_full(page, scripted_get_block, wbc);
}
inline int scripted_read_page(void*, page_record* page) { return block_page_read_full(page, scripted_get_block); }
inline int scripted_write_pages(file_mapping_record* m, writeout_request* wbc) {
    return multipage_write_pages(m, wbc, scripted_get_block);
}
inline constexpr file_mapping_operation_table scripted_ops = {
    .write_page = scripted_write_page,
    .read_page = scripted_read_page,
    .write_pages = scripted_write_pages,
    .set_page_dirty = page_buffers_mark_dirty,
};

class block_test : public fake_slab_test {
protected:
    std::string dir, image;
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    u32 number = 0;
    static inline u32 next_minor = 1;

    void open_image(u64 bytes, bool create) {
        number = device_number_of(7, next_minor++);
        disk = file_block_device_open(image, number, bytes, create);
        ASSERT_NE(disk, nullptr);
        dev = block_device_get_by_number(number);
        ASSERT_NE(dev, nullptr);
    }
    void SetUp() override {
        fake_slab_test::SetUp();
        char tmpl[] = "/tmp/blocktestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = dir + "/disk.img";
    }
    void TearDown() override {
        block_completions_run();
        buffer_lookup_caches_invalidate();
        if (dev)
            block_device_evict(dev);
        file_block_device_close(disk);
        radix_preload_drain();
        rcu_callbacks_run();
        std::string cmd = "rm -rf " + dir;
        (void)std::system(cmd.c_str());
        fake_slab_test::TearDown();
    }
    std::vector<u8> file_bytes(u64 off, size_t n) { return image_file_bytes(image, off, n); }
    void make_file(scripted_file& f, u8 block_bits, s64 size) {
        inode_init_once_fields(&f.inode);
        inode_init_fields(nullptr, &f.inode);
        f.inode.mode = inode_mode_regular;
        f.inode.block_bits = block_bits;
        f.inode.data.flags = (f.inode.data.flags & ~mapping_alloc_mask) | alloc_kernel;
        f.inode.data.ops = &scripted_ops;
        inode_size_write(&f.inode, size);
        f.dev = dev;
        current_file = &f;
    }
};

}  // namespace kern
