// Random name lookups in a directory of 100,000 names that carries the hashed index, beside the
// same lookups in a directory of one block. mke2fs -d makes the volume with the small
// directory full and the large one empty; the mounted volume then creates the large one's
// names, indexing it as it grows (mke2fs links names one by one into an unindexed directory,
// which takes minutes at this size). Each lookup goes to the directory's own entry search, so
// no name cache answers it; the directory blocks stay in the buffer cache, as they would for
// a busy directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/host/file_block_device.h"
#include "ext4/bench/e4_bench_setup.h"
#include "ext4/mount/e4_mount.h"
#include "ext4/dir/e4_namei.h"
#include "extfs/bench/ext_dir_lookup.h"
#include "sched/rcu/rcu.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

constexpr u32 large_names = 100000;
// Names of 11 bytes take 20 bytes each: 150 of them and the two dots fill most of a 4 KB block.
constexpr u32 small_names = 150;

file_block_device* disk;
inode_record* large_dir;
inode_record* small_dir;

bool ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        disk = ext_bench_dir_image("-t ext4 -O ^metadata_csum -b 4096 -N 110000", "128M", small_names, 2);
        if (!disk)
            return false;
        mount_public* m = ext_bench_mount_and_fill(&e4_fs_type, disk->disk.name, "", large_names);
        return m && ext_bench_dirs_open(m, e4_dirs, &large_dir, &small_dir);
    }();
    return ok;
}

void dir_lookup(benchmark::State& st, bool large) {
    if (!ready())
        return st.SkipWithError("setup");
    inode_record* dir = large ? large_dir : small_dir;
    ext_bench_lookup_loop(st, e4_dirs(dir), dir, large ? large_names : small_names);
}

BENCHMARK_CAPTURE(dir_lookup, large, true)->Name("e4_lookup_indexed_100k");
BENCHMARK_CAPTURE(dir_lookup, small, false)->Name("e4_lookup_one_block");

}  // namespace
}  // namespace kern
