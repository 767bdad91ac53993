// Fuzz target for a whole ext3 volume: the superblock and descriptors, the journal (its log
// superblock and the recovery scan over whatever the log holds, replayed onto the image), the
// orphan chain, and inode decoding. The input is the image (1 KB blocks, at most 4 MB) behind
// a memory-backed block device: it is mounted (read-write, else read-only), inodes are read
// by number and regular files read through their block maps (head and tail pages); on a
// read-write mount one file is written past its end and cut to half; after the unmount a
// read-only mount reads everything again. Any error return is fine; a crash, a hang, a
// sanitizer report or a kernel warning is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/host/file_block_device.h"
#include "base/host/hw_fake.h"
#include "base/log.h"
#include "core/log/taint.h"
#include "extfs/ext3/e3_inode.h"
#include "extfs/ext3/e3_mount.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_record.h"
#include "sched/rcu/rcu.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"

namespace {

using namespace kern;

constexpr u32 max_inodes = 64;
constexpr u32 head_pages = 8;
constexpr u32 max_image = 4u << 20;

int image_fd = -1;
char image_path[64];
u32 next_minor = 0;
bool verbose;  // E3_VOLUME_VERBOSE=1: results and the kernel log on standard error

void read_page(inode_record* inode, u32 index) {
    file_mapping_record* mp = &inode->data;
    page_record* p = page_cache_lookup_or_add(mp, index, alloc_kernel);
    if (!p)
        return;
    if (!page_flag_test(p, pg_uptodate)) {
        if (mp->ops->read_page(nullptr, p) == 0)
            page_bit_clear_wait(p, pg_locked);
    } else {
        page_unlock_and_wake(p);
    }
    page_ref_drop(p);
}

void read_file(inode_record* inode) {
    s64 size = inode_size_read(inode);
    if (size <= 0 || !inode->data.ops)
        return;
    u64 last = u64(size - 1) / page_size;
    for (u64 n = 0; n <= last && n < head_pages; ++n)
        read_page(inode, u32(n));
    if (last >= head_pages && last <= 0xffffffffull)
        read_page(inode, u32(last));
}

int write_at(inode_record* inode, s64 pos, u32 len) {
    file_mapping_record* mp = &inode->data;
    page_record* page = nullptr;
    void* priv = nullptr;
    u32 off = u32(pos % page_size);
    if (len > page_size - off)
        len = page_size - off;
    int err = mp->ops->write_begin(nullptr, mp, pos, len, 0, &page, &priv);
    if (err)
        return err;
    std::memset(static_cast<char*>(page_address(page)) + off, 0x5a, len);
    int n = mp->ops->write_end(nullptr, mp, pos, len, len, page, priv);
    return n < 0 ? n : 0;
}

// Every inode number up to a bound: read, and on a writable mount the first regular file
// changed.
u32 walk(superblock_record* sb, bool change) {
    e3_fs_info* fs = e3_sb(sb);
    u32 count = fs->e2.disk->inodes_count < max_inodes ? fs->e2.disk->inodes_count : max_inodes;
    u32 read = 0;
    bool changed = false;
    // The root, the journal's inode and the ordinary ones (the reserved rest is never read).
    u32 first = fs->e2.first_inode;
    for (u32 ino = ext_root_inode; ino <= count; ino = ino == ext_root_inode ? ext_journal_inode
                                                      : ino == ext_journal_inode && first > ino ? first
                                                                                                : ino + 1) {
        inode_record* inode = e3_inode_get(sb, ino);
        if (is_err(inode))
            continue;
        ++read;
        if (mode_is_regular(inode->mode) && ino != ext_journal_inode && ino != fs->e2.disk->journal_inode) {
            read_file(inode);
            if (change && !changed && !(sb->flags & sb_read_only)) {
                changed = true;
                s64 size = inode_size_read(inode);
                if (write_at(inode, size + 100, 3000) == 0) {
                    direntry e{};
                    e.inode = inode;
                    e.sb = sb;
                    attr_change_request r{};
                    r.valid = attr_size;
                    r.size = inode_size_read(inode) / 2;
                    (void)inode->ops->setattr(&e, &r);
                }
            }
        }
        inode_put(inode);
    }
    return read;
}

void run() {
    file_block_device* disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
    if (!disk)
        __builtin_trap();
    static char options[] = "errors=continue";
    mount_public* m = fstype_mount_into(&e3_fs_type, 0, disk->disk.name, options);
    if (is_err(m))
        m = fstype_mount_into(&e3_fs_type, sb_read_only, disk->disk.name, options);
    if (verbose)
        fprintf(stderr, "mount: %ld\n", is_err(m) ? ptr_err(m) : 0);
    if (is_err(m)) {
        e2_volume_device_close(disk);
        return;
    }
    bool writable = !(m->sb->flags & sb_read_only);
    u32 n = walk(m->sb, true);
    if (verbose)
        fprintf(stderr, "read %u inodes (%s)\n", n, writable ? "read-write" : "read-only");
    mount_release(m);
    rcu_callbacks_run();
    if (writable) {
        e2_volume_device_close(disk);
        disk = e2_volume_device_open(image_path, 50 + next_minor++ % 200);
        if (!disk)
            __builtin_trap();
        m = fstype_mount_into(&e3_fs_type, sb_read_only, disk->disk.name, options);
        if (!is_err(m)) {
            walk(m->sb, false);
            mount_release(m);
            rcu_callbacks_run();
        }
    }
    e2_volume_device_close(disk);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_fd = memfd_create("e3-volume", 0);
    if (image_fd < 0)
        __builtin_trap();
    snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    verbose = getenv("E3_VOLUME_VERBOSE") != nullptr;
    log_set_sink(verbose ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 * ext_superblock_size || size > max_image)
        return 0;
    size_t bytes = size & ~size_t(1023);
    if (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(ext_fuzz_device_bytes(data, bytes, max_image))) != 0 ||
        pwrite(image_fd, data, bytes, 0) != ssize_t(bytes))
        __builtin_trap();
    if (!ext_fuzz_world_build(&e3_fs_type, "ext3"))
        __builtin_trap();
    taint_bits = 0;
    run();
    if (taint_flag_test(taint_warning)) {
        fprintf(stderr, "the volume raised a kernel warning\n");
        __builtin_trap();
    }
    this_cpu(running_task) = nullptr;
    host_current_thread = nullptr;
    return 0;
}
