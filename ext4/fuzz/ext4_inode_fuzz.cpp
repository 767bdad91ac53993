// Fuzz target for what the ext4 inode code reads from a disk: inode records (extra sizes,
// attribute blocks, block slots), extent-tree nodes (the root in the inode and the nodes in
// blocks), blocks of pointers of indirect files and the orphan chain. The input is the image
// (1 KB blocks, at most 4 MB) behind a memory-backed block device, mounted through a small
// test type (read-write, else read-only): inodes are read by number, the first blocks and the
// last block of each regular file and directory are mapped, files are read through the page
// cache; on a read-write mount the first regular file is cut to half, after one block past its
// end was added when it is block-mapped. Also every input's first 60 bytes go through the
// extent node check as a root. Any error return is fine; a crash, a hang, a sanitizer report
// or a kernel warning is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/host/file_block_device.h"
#include "base/host/hw_fake.h"
#include "base/log.h"
#include "core/log/taint.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/tests/e4_test_volume.h"
#include "extfs/fuzz/e2_volume_device.h"
#include "irq_time/timers/wheel_timer.h"
#include "memory/pages/page_record.h"
#include "sched/rcu/rcu.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/mount.h"

namespace {

using namespace kern;

constexpr u32 max_inodes = 64;
constexpr u32 head_pages = 8;
constexpr u32 max_image = 4u << 20;

int image_fd = -1;
char image_path[64];
u32 next_minor = 0;
bool verbose;  // E4_INODE_VERBOSE=1: results and the kernel log on standard error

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

void map_some(inode_record* inode) {
    s64 size = inode_size_read(inode);
    u64 blocks = (u64(size) + inode->sb->block_size - 1) >> inode->sb->block_bits;
    for (u32 b = 0; b < 16; ++b) {
        e4_map_request mr{0, b, 64, 0};
        if (e4_blocks_map(nullptr, inode, &mr, 0) < 0)
            break;
    }
    if (blocks > 0 && blocks <= 0xFFFFFFFFull) {
        e4_map_request mr{0, u32(blocks - 1), 1, 0};
        (void)e4_blocks_map(nullptr, inode, &mr, 0);
    }
}

void read_file(inode_record* inode) {
    s64 size = inode_size_read(inode);
    if (size <= 0 || !inode->data.ops || !inode->data.ops->read_page)
        return;
    u64 last = u64(size - 1) / page_size;
    for (u64 n = 0; n <= last && n < head_pages; ++n)
        read_page(inode, u32(n));
    if (last >= head_pages && last <= 0xffffffffull)
        read_page(inode, u32(last));
}

void change(superblock_record* sb, inode_record* inode) {
    journal2_handle* h = e4_handle_start(sb, 40);
    if (is_err(h))
        return;
    s64 size = inode_size_read(inode);
    u64 next = (u64(size) + sb->block_size - 1) >> sb->block_bits;
    // An extent file is only cut: its removal walks the nodes the reads checked.
    if (next < 0xFFFFFFFFull && !e4_has_extents(e4_i(inode))) {
        e4_map_request mr{0, u32(next), 2, 0};
        if (e4_blocks_map(h, inode, &mr, e4_get_create) > 0) {
            s64 grown = s64(next + mr.length) << sb->block_bits;
            inode_size_write(inode, grown);
            e4_i(inode)->disk_size = grown;
            (void)e4_inode_mark_dirty(h, inode);
        }
    }
    (void)e4_handle_stop("fuzz", 0, h);
    direntry e{};
    e.inode = inode;
    e.sb = sb;
    attr_change_request r{};
    r.valid = attr_size;
    r.size = inode_size_read(inode) / 2;
    (void)inode->ops->setattr(&e, &r);
}

u32 walk(superblock_record* sb, bool writable) {
    e4_fs_info* fs = e4_sb(sb);
    u32 count = fs->disk->inodes_count < max_inodes ? fs->disk->inodes_count : max_inodes;
    u32 read = 0;
    bool changed = false;
    for (u32 ino = 1; ino <= count; ++ino) {
        inode_record* inode = e4_inode_get(sb, ino);
        if (is_err(inode))
            continue;
        ++read;
        u16 mode = inode->mode;
        if ((mode_is_regular(mode) || mode_is_dir(mode)) && ino != fs->disk->journal_inode &&
            ino != ext_journal_inode) {
            map_some(inode);
            read_file(inode);
            if (writable && !changed && mode_is_regular(mode)) {
                changed = true;
                change(sb, inode);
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
    static u32 options = 0;
    mount_public* m = fstype_mount_into(&e4t_fs_type, 0, disk->disk.name, &options);
    if (is_err(m))
        m = fstype_mount_into(&e4t_fs_type, sb_read_only, disk->disk.name, &options);
    if (verbose)
        fprintf(stderr, "mount: %ld\n", is_err(m) ? ptr_err(m) : 0);
    if (!is_err(m)) {
        bool writable = !(m->sb->flags & sb_read_only);
        u32 n = walk(m->sb, writable);
        if (verbose)
            fprintf(stderr, "read %u inodes (%s)\n", n, writable ? "read-write" : "read-only");
        mount_release(m);
        rcu_callbacks_run();
    }
    e2_volume_device_close(disk);
}

bool root_range_valid(void* ctx, u64 first, u32 count) {
    u64 limit = *static_cast<u64*>(ctx);
    return first > 0 && first + count <= limit && first + count > first;
}

// The node check and searches over raw bytes: a node that passes must be searchable.
void node_bytes(const u8* data, size_t size) {
    if (size < 60)
        return;
    alignas(4) u8 root[60];
    memcpy(root, data, 60);
    auto* h = reinterpret_cast<e4_extent_header*>(root);
    u64 limit = 1ull << 32;
    e4_ext_check_env env{ext_extent_root_entries, root_range_valid, &limit};
    if (e4_ext_node_problem(h, h->depth, &env))
        return;
    for (u32 b : {0u, 1u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        if (h->depth == 0) {
            e4_extent_leaf* e = e4_ext_search_leaf(h, b);
            if (h->entries && (!e || e < e4_ext_first_leaf(h) || e >= e4_ext_first_leaf(h) + h->entries))
                __builtin_trap();
        } else {
            e4_extent_index* ix = e4_ext_search_index(h, b);
            if (ix < e4_ext_first_index(h) || ix >= e4_ext_first_index(h) + h->entries)
                __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_fd = memfd_create("e4-inode", 0);
    if (image_fd < 0)
        __builtin_trap();
    snprintf(image_path, sizeof image_path, "/proc/self/fd/%d", image_fd);
    verbose = getenv("E4_INODE_VERBOSE") != nullptr;
    log_set_sink(verbose ? ext_fuzz_log_to_stderr : ext_fuzz_log_drop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    node_bytes(data, size);
    if (size < 2 * ext_superblock_size || size > max_image)
        return 0;
    size_t bytes = size & ~size_t(1023);
    if (ftruncate(image_fd, 0) != 0 || ftruncate(image_fd, off_t(bytes)) != 0 ||
        pwrite(image_fd, data, bytes, 0) != ssize_t(bytes))
        __builtin_trap();
    if (!ext_fuzz_world_build(&e4t_fs_type, "e4inotest"))
        __builtin_trap();
    wheel_base_init(0);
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
