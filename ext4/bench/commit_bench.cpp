// A journal commit of 64 dirty 4 KB metadata blocks beside the device writing 66 blocks (the 64
// copies, the descriptor and the commit block) in one batch and flushing its cache once. The
// volume lives in memory-backed storage, so that a flush costs what the kernel does for it and
// not what the build machine's disk does. Each pass dirties its blocks untimed; the log is
// emptied (checkpointed) untimed too, so that no pass pays for another's write-back.
// The commit writes where the log has got to, a new place each pass: the second device
// reference does the same, walking its 66 blocks through a region the log's size, so that the
// build machine's caches treat both alike (the first rewrites the same blocks every pass).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_handle.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/journal2/journal2.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_request.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"

namespace kern {
namespace {

constexpr u32 dirty_blocks = 64;
constexpr u32 logged_blocks = dirty_blocks + 2;  // with the descriptor and the commit block
constexpr u32 block_size = 4096;

file_block_device* disk;
mount_public* mount;
block_buffer* meta[dirty_blocks];
block_buffer* plain[logged_blocks];

bool make_image(std::string* image) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm/e4commitXXXXXX" : "/tmp/e4commitXXXXXX";
    std::string tmpl = base;
    if (!mkdtemp(tmpl.data()))
        return false;
    *image = tmpl + "/disk.img";
    bool ok = std::system(("mke2fs -q -F -t ext4 -O ^metadata_csum -b 4096 -J size=16 " + *image +
                           " 64M >/dev/null 2>&1").c_str()) == 0;
    if (ok)
        disk = file_block_device_open(*image, device_number_of(7, 7), 0, false);
    // Only the open file is needed from here on.
    unlink(image->c_str());
    rmdir(tmpl.c_str());
    return ok && disk;
}

bool ready() {
    static bool ok = [] {
        std::string image;
        if (!bench_task_ready(0xfffffffe))
            return false;
        // Another benchmark of the program may have registered the type already.
        if (!fstype_find(e4_fs_type.name) && fstype_register(&e4_fs_type))
            return false;
        if (!make_image(&image))
            return false;
        static char options[] = "";
        mount = fstype_mount_into(&e4_fs_type, 0, disk->disk.name, options);
        if (is_err(mount)) {
            std::fprintf(stderr, "mount: %ld\n", ptr_err(mount));
            return false;
        }
        e4_fs_info* fs = e4_sb(mount->sb);
        if (!fs->journal || fs->block_size != block_size)
            return false;
        // The logged blocks: the first inode-table blocks of group 0, which nothing else of the
        // run touches. The plain writes go to free blocks at the volume's end.
        u64 table = e4_gd_inode_table(fs, e4_group_desc_get(fs, 0, nullptr));
        u64 end = e4_sb_blocks_count64(fs->disk);
        for (u32 i = 0; i < dirty_blocks; ++i)
            if (!(meta[i] = buffer_read_block(fs->device, table + i, block_size)))
                return false;
        for (u32 i = 0; i < logged_blocks; ++i)
            if (!(plain[i] = buffer_read_block(fs->device, end - logged_blocks + i, block_size)))
                return false;
        return true;
    }();
    return ok;
}

void commit_64(benchmark::State& st) {
    if (!ready())
        return st.SkipWithError("setup");
    superblock_record* sb = mount->sb;
    journal2_journal* j = e4_sb(sb)->journal;
    u8 stamp = 0;
    for (auto _ : st) {
        st.PauseTiming();
        journal2_lock_updates(j);
        int err = journal2_flush(j);
        journal2_unlock_updates(j);
        journal2_handle* h = e4_handle_start(sb, dirty_blocks + 4);
        if (err || is_err(h))
            return st.SkipWithError("handle");
        ++stamp;
        for (block_buffer* b : meta) {
            if (E4_JNL_WRITE_ACCESS(h, b))
                return st.SkipWithError("write access");
            // A byte the inode table keeps unused (the tail of a free inode's record).
            static_cast<u8*>(buffer_address(b))[block_size - 1] = stamp;
            if (E4_JNL_DIRTY_METADATA(h, nullptr, b))
                return st.SkipWithError("dirty");
        }
        if (E4_HANDLE_STOP(h))
            return st.SkipWithError("stop");
        st.ResumeTiming();
        if (journal2_force_commit(j))
            return st.SkipWithError("commit");
    }
    st.SetBytesProcessed(s64(st.iterations()) * logged_blocks * block_size);
}

void write_66_and_flush(benchmark::State& st) {
    if (!ready())
        return st.SkipWithError("setup");
    block_device_record* dev = e4_sb(mount->sb)->device;
    u8 stamp = 0;
    for (auto _ : st) {
        st.PauseTiming();
        ++stamp;
        for (block_buffer* b : plain) {
            static_cast<u8*>(buffer_address(b))[0] = stamp;
            buffer_mark_dirty(b);
        }
        st.ResumeTiming();
        buffers_submit_batch(blk_mode_write | blk_mode_sync, logged_blocks, plain);
        for (block_buffer* b : plain)
            buffer_wait_unlocked(b);
        if (block_flush_cache(dev, alloc_kernel, nullptr))
            return st.SkipWithError("flush");
    }
    st.SetBytesProcessed(s64(st.iterations()) * logged_blocks * block_size);
}

void write_66_moving_and_flush(benchmark::State& st) {
    if (!ready())
        return st.SkipWithError("setup");
    e4_fs_info* fs = e4_sb(mount->sb);
    block_device_record* dev = fs->device;
    journal2_journal* j = fs->journal;
    // Free blocks below the plain ones, as many as the log has.
    u32 span = j->last - j->first;
    u64 base = e4_sb_blocks_count64(fs->disk) - logged_blocks - span;
    u32 at = 0;
    block_request* r[logged_blocks];
    block_sync_wait w[logged_blocks];
    u8 stamp = 0;
    for (auto _ : st) {
        st.PauseTiming();
        ++stamp;
        for (block_buffer* b : plain)
            static_cast<u8*>(buffer_address(b))[0] = stamp;
        if (at + logged_blocks > span)
            at = 0;
        st.ResumeTiming();
        int err = 0;
        for (u32 i = 0; i < logged_blocks; ++i) {
            block_buffer* b = plain[i];
            if (!(r[i] = blockreq_alloc(alloc_may_sleep, 1)))
                return st.SkipWithError("request");
            blockreq_one_piece(r[i], dev, (base + at + i) * (block_size / 512),
                               {b->page, block_size, buffer_page_offset(b)}, block_sync_wait_done, &w[i]);
            w[i] = {1, 0};
            blockreq_get(r[i]);
            submit_block_io(blk_mode_write | blk_mode_sync, r[i]);
        }
        for (u32 i = 0; i < logged_blocks; ++i) {
            err |= block_sync_wait_for(&w[i]);
            blockreq_put(r[i]);
            blockreq_put(r[i]);
        }
        if (err || block_flush_cache(dev, alloc_kernel, nullptr))
            return st.SkipWithError("write");
        at += logged_blocks;
    }
    st.SetBytesProcessed(s64(st.iterations()) * logged_blocks * block_size);
}

BENCHMARK(commit_64)->Name("e4_commit_64_blocks")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(write_66_and_flush)->Name("device_write_66_blocks_flush")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(write_66_moving_and_flush)
    ->Name("device_write_66_blocks_moving_flush")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace kern
