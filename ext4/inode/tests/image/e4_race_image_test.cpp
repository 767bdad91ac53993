// ext4 on QEMU's IDE disk with four CPUs (tools/run-ext4-disk-test.sh, run-ext4-cut-test.sh).
//
// "test.ext4race=<first inode>" with "test.ext4files=<count>": the volume was made with its
// inode tables left for lazy zeroing, and the mount zeroes them (no wait between groups); once
// the first is done, four threads take inodes until none is left, each number at most once, then give them all
// back, and a fifth truncates the block-mapped files first..first+count-1 step by step down to
// 5000 bytes. The host then wants e2fsck -fn clean, the free counts as before and each file's
// first 5000 bytes as mke2fs wrote them.
//
// "test.ext4cut=<inode>": writes that empty file with the pattern and fsyncs it, prints
// "ext4 cut: fsynced", then takes and gives back inodes and blocks in committed rounds,
// printing "ext4 cut: round <n>" after each. The host kills QEMU at a chosen line and checks a
// copy after the checker's own log replay.
#include "base/image_test.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/tests/image/e4_image_file.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_type.h"

namespace kern {
namespace {

constexpr int takers = 4;

struct race_state {
    superblock_record* sb;
    e4_fs_info* fs;
    u8* claimed;  // one byte per inode number
    u32 claimed_size;
    u32 duplicates;  // atomic
    u32 taken;       // atomic
    u32 finished;    // atomic: takers done taking
    u32 errors;      // atomic: results other than an inode or -28
    u32 first_file, files;
    completion_record done;
};

void taker(void* data) {
    auto* s = static_cast<race_state*>(data);
    superblock_record* sb = s->sb;
    u32 most = s->claimed_size;  // any one taker may end up with them all
    auto* mine = static_cast<u32*>(sized_alloc(most * sizeof(u32), alloc_kernel));
    u32 n = 0;
    s32 last = -1;
    while (mine && n < most) {
        journal2_handle* h = e4_handle_start(sb, 8);
        if (is_err(h)) {
            __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
            break;
        }
        s64 ino = e4_inode_bits_alloc(h, s->fs, 0, ext_root_inode, &last, false, 0, nullptr, 0, false);
        E4_HANDLE_STOP(h);
        if (ino == -enospc)
            break;
        if (ino <= 0 || u64(ino) >= s->claimed_size) {
            __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
            break;
        }
        if (__atomic_exchange_n(&s->claimed[ino], u8(1), __ATOMIC_ACQ_REL))
            __atomic_fetch_add(&s->duplicates, 1, __ATOMIC_RELAXED);
        mine[n++] = u32(ino);
    }
    __atomic_fetch_add(&s->taken, n, __ATOMIC_RELAXED);
    // Nothing goes back before every taker has found none left: all free inodes are held at
    // once, each by one taker.
    __atomic_fetch_add(&s->finished, 1, __ATOMIC_ACQ_REL);
    while (__atomic_load_n(&s->finished, __ATOMIC_ACQUIRE) < u32(takers))
        yield_cpu();
    for (u32 i = 0; i < n; ++i) {
        journal2_handle* h = e4_handle_start(sb, 8);
        if (is_err(h) || e4_inode_bits_free(h, s->fs, mine[i], false))
            __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
        if (!is_err(h))
            E4_HANDLE_STOP(h);
    }
    object_free(mine);
    completion_signal(&s->done);
}

void truncater(void* data) {
    auto* s = static_cast<race_state*>(data);
    superblock_record* sb = s->sb;
    for (u32 k = 0; k < s->files; ++k) {
        inode_record* inode = e4_inode_get(sb, s->first_file + k);
        if (is_err(inode)) {
            __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
            continue;
        }
        direntry* e = direntry_obtain_alias(inode);  // takes over the inode's use
        if (is_err(e) || !e) {
            __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
            continue;
        }
        for (s64 size = inode->size / 2; size > 5000; size /= 2)
            if (truncate_core(e, size, 0, nullptr))
                __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
        if (truncate_core(e, 5000, 0, nullptr))
            __atomic_fetch_add(&s->errors, 1, __ATOMIC_RELAXED);
        direntry_put(e);
    }
    completion_signal(&s->done);
}

bool group_zeroed(e4_fs_info* fs, u32 group) {
    e4_disk_group_desc* d = e4_group_desc_get(fs, group, nullptr);
    return d && (__atomic_load_n(&d->flags, __ATOMIC_ACQUIRE) & ext_bg_inode_zeroed);
}

// Waits (at most 30 s) until groups 1..last have their tables zeroed.
bool tables_zeroed_wait(e4_fs_info* fs, u32 last) {
    for (u32 waited = 0; waited < 3000; ++waited) {
        u32 g = 1;
        while (g <= last && group_zeroed(fs, g))
            ++g;
        if (g > last)
            return true;
        sleep_timeout_uninterruptible(1);
    }
    return false;
}

mount_public* mount_hdb(const char* options) {
    static char text[64];
    strlcpy(text, options, sizeof text);
    mount_public* m = fstype_mount_into(&e4_fs_type, 0, "hdb", text);
    image_expect(!is_err(m));
    return is_err(m) ? nullptr : m;
}

KERN_IMAGE_TEST(ext4_races_on_ide_disk_last_inodes_and_truncates_while_zeroing) {
    u32 first = e4_image_option("test.ext4race");
    if (!first)
        return;
    mount_public* m = mount_hdb("init_itable=0");
    if (!m)
        return;
    static race_state s;
    s = {};
    s.sb = m->sb;
    s.fs = e4_sb(m->sb);
    s.first_file = first;
    s.files = e4_image_option("test.ext4files");
    s.claimed_size = s.fs->disk->inodes_count + 1;
    s.claimed = static_cast<u8*>(sized_alloc(s.claimed_size, alloc_kernel | alloc_zero));
    image_expect(s.claimed != nullptr);
    completion_init(&s.done);
    // The zeroing starts at a random moment within a few seconds of the mount: the race starts
    // once the first table is done, while the others are being zeroed.
    image_expect(tables_zeroed_wait(s.fs, 1));
    image_expect(!group_zeroed(s.fs, s.fs->groups - 1));
    u32 started = 0;
    u32 free_before = u32(e4_free_inodes_total(s.fs));
    if (s.claimed) {
        for (int i = 0; i < takers; ++i) {
            bool ok = !is_err(system_thread_run(taker, &s, "e4taker", -1));
            started += ok;
            if (!ok)
                __atomic_fetch_add(&s.finished, 1, __ATOMIC_ACQ_REL);  // nobody waits for it
        }
        started += !is_err(system_thread_run(truncater, &s, "e4trunc", -1));
    }
    image_expect_eq(started, u32(takers + 1));
    for (u32 i = 0; i < started; ++i)
        completion_wait(&s.done);
    image_expect_eq(s.duplicates, 0u);
    image_expect_eq(s.errors, 0u);
    // Every inode the volume had free went to exactly one taker.
    image_expect_eq(s.taken, free_before);
    log_printf(KERN_INFO "ext4 race: %u inodes taken and given back\n", s.taken);
    image_expect(tables_zeroed_wait(s.fs, s.fs->groups - 1));
    object_free(s.claimed);
    e4_image_unmount(m);
}

KERN_IMAGE_TEST(ext4_cut_on_ide_disk_after_fsync) {
    u32 ino = e4_image_option("test.ext4cut");
    if (!ino)
        return;
    mount_public* m = mount_hdb("");
    if (!m)
        return;
    e4_image_file_write(m, ino, e4_image_file_bytes, nullptr);
    log_printf(KERN_INFO "ext4 cut: fsynced\n");
    superblock_record* sb = m->sb;
    e4_fs_info* fs = e4_sb(sb);
    inode_record* root = sb->root->inode;
    for (u32 round = 0; round < 400; ++round) {
        journal2_handle* h = e4_handle_start(sb, 64);
        image_expect(!is_err(h));
        if (is_err(h))
            break;
        s32 last = -1;
        s64 got[8];
        for (s64& g : got)
            g = e4_inode_bits_alloc(h, fs, 0, ext_root_inode, &last, false, 0, nullptr, 0, false);
        int err = 0;
        e4_alloc_request req{root, 0, 32, 0, 0};
        u64 block = e4_alloc_blocks(h, &req, &err);
        image_expect_eq(err, 0);
        if (block)
            image_expect_eq(e4_blocks_free(h, root, block, req.length, 0), 0);
        for (s64 g : got)
            if (g > 0)
                image_expect_eq(e4_inode_bits_free(h, fs, u32(g), false), 0);
        image_expect_eq(E4_HANDLE_STOP(h), 0);
        image_expect_eq(journal2_force_commit(fs->journal), 0);
        log_printf(KERN_INFO "ext4 cut: round %u\n", round);
    }
    e4_image_unmount(m);
}

}  // namespace
}  // namespace kern
