// Fuzz target for what ext4 reads from a disk before trusting it: the superblock and its
// geometry, the descriptors and their checksums, the journal's load and replay, block and
// inode bitmaps, and the inodes mount and allocation touch. The input is the image (at most
// 4 MB) behind a memory-backed block device: it is mounted (read-write, else read-only),
// every group's bitmaps are read, inodes are read by number and every block of an extent-mapped
// file is looked up; on a read-write mount an inode and a few blocks are taken and given back
// inside handles, a block is added past the end of an extent file, then the volume is remounted
// read-only and unmounted, and mounted read-only again. Any error return is fine; a crash, a
// hang, a sanitizer report or a kernel warning is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/host/hw_fake.h"
#include "base/log.h"
#include "core/log/taint.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/mount/e4_tuning.h"
#include "pseudofs/kofs.h"
#include "pseudofs/pifs.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/cache/truncate.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/rwsem.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

constexpr u32 max_inodes = 48;
constexpr u32 max_groups = 32;
constexpr u32 max_image = 4u << 20;
constexpr u32 max_lookups = 8192;

int image_fd = -1;
char image_path[64];
u32 next_minor = 0;
bool verbose;  // EXT4_DISK_VERBOSE=1: results and the kernel log on standard error
u32 extent_file;  // an extent-mapped regular file seen by the walk, or 0

bool extent_mapped(inode_record* inode) {
    return mode_is_regular(inode->mode) && e4_has_extents(e4_i(inode));
}

// Every block of the file, one by one and in runs: a mapped run must lie inside the volume.
void lookups(inode_record* inode) {
    e4_fs_info* fs = e4_sb(inode->sb);
    u64 blocks = (u64(inode_size_read(inode)) + fs->block_size - 1) >> fs->block_bits;
    if (blocks > max_lookups)
        blocks = max_lookups;
    for (u32 b = 0; b < blocks; ++b) {
        e4_map_request mr{0, b, u32(blocks - b), 0};
        int n = e4_blocks_map(nullptr, inode, &mr, 0);
        if (n > 0 && (mr.flags & e4_map_mapped) && mr.physical + u32(n) > e4_blocks_count(fs))
            __builtin_trap();
    }
}

void walk(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    for (u32 g = 0; g < fs->groups && g < max_groups; ++g) {
        if (block_buffer* b = e4_block_bitmap_read(fs, g))
            buffer_release(b);
        if (block_buffer* b = e4_inode_bitmap_read(fs, g))
            buffer_release(b);
    }
    u32 count = fs->disk->inodes_count < max_inodes ? fs->disk->inodes_count : max_inodes;
    // The root and the ordinary inodes (the reserved rest hold no files); numbers the bitmap
    // calls free are not read (a deleted inode's read is refused).
    for (u32 ino = ext_root_inode; ino <= count; ino = ino == ext_root_inode ? fs->first_inode : ino + 1) {
        u32 group = (ino - 1) / fs->inodes_per_group, bit = (ino - 1) % fs->inodes_per_group;
        block_buffer* bitmap = e4_inode_bitmap_read(fs, group);
        if (!bitmap)
            continue;
        bool used = static_cast<const u8*>(buffer_address(bitmap))[bit >> 3] & (1u << (bit & 7));
        buffer_release(bitmap);
        if (!used)
            continue;
        inode_record* inode = e4_inode_get(sb, ino);
        if (is_err(inode))
            continue;
        if (extent_mapped(inode)) {
            lookups(inode);
            extent_file = ino;
        }
        inode_put(inode);
    }
    fs_stats_record st{};
    sb->ops->statfs(sb->root, &st);
}

void change(superblock_record* sb) {
    e4_fs_info* fs = e4_sb(sb);
    inode_record* root = sb->root->inode;
    journal2_handle* h = e4_handle_start(sb, 32);
    if (is_err(h))
        return;
    s32 last = -1;
    s64 ino = e4_inode_bits_alloc(h, fs, 0, ext_root_inode, &last, false, 0, nullptr, 0, false);
    int err = 0;
    e4_alloc_request req{root, 0, 4, 0, 0};
    u64 first = e4_alloc_blocks(h, &req, &err);
    if (first && !err)
        e4_blocks_free(h, root, first, req.length, 0);
    if (ino > 0)
        e4_inode_bits_free(h, fs, u32(ino), false);
    E4_HANDLE_STOP(h);
    if (extent_file) {
        // One block past the end of the file through the tree's insertion.
        inode_record* inode = e4_inode_get(sb, extent_file);
        if (!is_err(inode)) {
            u64 end = (u64(inode_size_read(inode)) + fs->block_size - 1) >> fs->block_bits;
            if (end < 0xFFFFFFF0u) {
                journal2_handle* hh = e4_handle_start_inode(inode, e4_chunk_credits(inode, 1) + 8);
                if (!is_err(hh)) {
                    e4_map_request mr{0, u32(end), 1, 0};
                    e4_blocks_map(hh, inode, &mr, e4_get_create);
                    E4_HANDLE_STOP(hh);
                }
            }
            // The middle third punched out, then the file cut to half its size.
            u64 blocks = (u64(inode_size_read(inode)) + fs->block_size - 1) >> fs->block_bits;
            if (blocks >= 3 && blocks < 0xFFFFFFF0u) {
                e4_inode_mem* ei = e4_i(inode);
                rw_sem_write(&ei->data_sem);
                e4_ext_range_remove(inode, u32(blocks / 3), u32(2 * blocks / 3));
                rw_sem_release_write(&ei->data_sem);
            }
            inode_set_size_and_truncate(inode, inode_size_read(inode) / 2);
            e4_size_truncate(inode);
            inode_put(inode);
        }
    }
    u32 flags = sb_read_only;
    char none[] = "";
    sb->ops->remount_fs(sb, &flags, none);
}

void run() {
    file_block_device* disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
    if (!disk)
        __builtin_trap();
    static char options[] = "errors=continue";
    mount_public* m = fstype_mount_into(&e4_fs_type, 0, disk->disk.name, options);
    if (is_err(m))
        m = fstype_mount_into(&e4_fs_type, sb_read_only, disk->disk.name, options);
    if (verbose)
        fprintf(stderr, "mount: %ld\n", is_err(m) ? ptr_err(m) : 0);
    if (is_err(m)) {
        e2_volume_device_close(disk);
        return;
    }
    bool writable = !(m->sb->flags & sb_read_only);
    extent_file = 0;
    walk(m->sb);
    if (writable)
        change(m->sb);
    mount_release(m);
    rcu_callbacks_run();
    if (writable) {
        e2_volume_device_close(disk);
        disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
        if (!disk)
            __builtin_trap();
        m = fstype_mount_into(&e4_fs_type, sb_read_only, disk->disk.name, options);
        if (!is_err(m)) {
            walk(m->sb);
            mount_release(m);
            rcu_callbacks_run();
        }
    }
    e2_volume_device_close(disk);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_fd = memfd_create("ext4-disk", 0);
    if (image_fd < 0)
        __builtin_trap();
    snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    verbose = getenv("EXT4_DISK_VERBOSE") != nullptr;
    log_set_sink(verbose ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 * ext_superblock_size || size > max_image)
        return 0;
    size_t bytes = size & ~size_t(1023);
    if (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(bytes)) != 0 ||
        pwrite(image_fd, data, bytes, 0) != ssize_t(bytes))
        __builtin_trap();
    if (!ext_fuzz_world_build(&e4_fs_type, "ext4"))
        __builtin_trap();
    wheel_base_init(0);  // the error-report timer is armed by errors
    // Mounts publish files: the registries start empty, as the memory does.
    kofs_reset();
    pifs_registry_reset();
    e4_volume_files_reset();
    taint_bits = 0;
    run();
    e4_inode_cache_exit();  // the next input gets fresh memory
    if (taint_flag_test(taint_warning)) {
        fprintf(stderr, "the volume raised a kernel warning\n");
        __builtin_trap();
    }
    this_cpu(running_task) = nullptr;
    host_current_thread = nullptr;
    return 0;
}
