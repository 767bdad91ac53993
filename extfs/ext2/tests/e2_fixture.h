#pragma once
// Host fixture for ext2: a running root task (for the reserved-blocks and ownership checks),
// an mke2fs image behind a file block device, and the per-mount record loaded from it. The
// log is captured so that tests can look for the reports.
#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "base/log.h"
#include "core/tests/identity_fixture.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_fs.h"
#include "extfs/shared/tests/ext_image.h"
#include "base/lib/radix_tree.h"
#include "sched/rcu/rcu.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"

namespace kern {

inline std::string e2_log_text;
inline void e2_log_capture(const char* text, size_t len) { e2_log_text.append(text, len); }

class e2_test : public identity_test {
protected:
    ext_scratch s;
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    e2_fs_info* fs = nullptr;
    static inline u32 next_minor = 200;

    void SetUp() override {
        identity_test::SetUp();
        e2_log_text.clear();
        log_set_sink(e2_log_capture);
    }
    void TearDown() override {
        close_device();
        log_set_sink(nullptr);
        identity_test::TearDown();
        fake_slab_test::TearDown();
    }
    void open_device() {
        disk = file_block_device_open(s.image, device_number_of(7, next_minor), 0, false);
        ASSERT_NE(disk, nullptr);
        dev = block_device_get_by_number(device_number_of(7, next_minor++));
        ASSERT_NE(dev, nullptr);
    }
    // Loads the record; the result of the load.
    int load(const char* options = "", u32 sb_flags = 0, int silent = 0) {
        if (!dev)
            open_device();
        return e2_fs_info_load(dev, options, sb_flags, silent, &fs);
    }
    void unmount() {
        if (fs)
            e2_fs_info_release(fs);
        fs = nullptr;
        if (dev)
            block_device_sync(dev);
    }
    // Unmounts and lets go of the device, so that the host tools see every write.
    void close_device() {
        unmount();
        block_completions_run();
        buffer_lookup_caches_invalidate();
        if (dev)
            block_device_evict(dev);
        dev = nullptr;
        if (disk)
            file_block_device_close(disk);
        disk = nullptr;
        radix_preload_drain();
        rcu_callbacks_run();
    }
    // Rewrites superblock fields in the image file before the mount reads it.
    template <typename F>
    void patch_superblock(F change) {
        e4_disk_superblock sb = s.superblock();
        change(sb);
        int fd = ::open(s.image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, &sb, sizeof sb, ext_superblock_offset), ssize_t(sizeof sb));
        ::close(fd);
    }
    void patch_bytes(u64 off, const void* p, size_t n) {
        int fd = ::open(s.image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, p, n, off_t(off)), ssize_t(n));
        ::close(fd);
    }
    bool logged(const std::string& what) const { return e2_log_text.find(what) != std::string::npos; }
};

}  // namespace kern
