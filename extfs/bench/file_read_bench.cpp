// Sequential reads of a 64 MB file on an mke2fs image, opened by name on the mounted volume
// and read in 64 KB pieces with nothing of it cached (our caches are emptied before each
// pass; the image file stays in the build machine's cache), beside the device's own reads of
// the same blocks: pread of the image file at the file's blocks and block-map blocks (as
// debugfs lists them) in the request sizes our pass sent the device, and beside the floor that
// adds the copy out of page frames. The same reads with the window limit at 0, and scattered
// 4 KB reads with and without readahead, beside their floor: each read's block read from the
// image into a frame and copied out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "extfs/ext2/e2_fs.h"
#include "extfs/ext2/e2_inode.h"
#include "memory/cache/readahead.h"
#include "sched/rcu/rcu.h"
#include "vfs/bench/bench_task.h"
#include "vfs/bench/file_read_pass.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/file_open.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

constexpr u32 file_bytes = 64u << 20;
constexpr u32 piece = 64u << 10;
constexpr u32 block = 4096;

file_block_device* disk;
block_device_record* dev;
open_file* file;
// The file's blocks as debugfs lists them: its data and the block-map blocks that lead to it
// (every one of which our pass reads too).
std::vector<u32> file_blocks;
std::string dir;

bool make_image() {
    char tmpl[] = "/tmp/e2benchXXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir = tmpl;
    std::string tree = dir + "/tree", image = dir + "/disk.img";
    if (std::system(("mkdir " + tree).c_str()) != 0)
        return false;
    if (!bench_pattern_file(tree + "/big", file_bytes))
        return false;
    if (std::system(("mke2fs -q -F -t ext2 -b 4096 -d " + tree + " " + image + " 96M >/dev/null 2>&1").c_str()) != 0)
        return false;
    std::istringstream in(bench_shell("debugfs -R 'blocks /big' " + image));
    u32 b;
    while (in >> b)
        file_blocks.push_back(b);
    if (file_blocks.size() < file_bytes / block) {
        std::fprintf(stderr, "debugfs listed %zu blocks\n", file_blocks.size());
        return false;
    }
    disk = file_block_device_open(image, device_number_of(7, 1), 0, false);
    // Only the open file is needed from here on: nothing stays behind in /tmp.
    (void)std::system(("rm -rf " + dir).c_str());
    return disk != nullptr;
}

bool ready() {
    static bool ok = [] {
        // The read's buffer may lie anywhere in the 32-bit process.
        if (!bench_task_ready(0xfffffffe) || fstype_register(&e2_fs_type) || !make_image())
            return false;
        dev = block_device_get_by_number(device_number_of(7, 1));
        static char options[] = "";
        mount_public* m = fstype_mount_into(&e2_fs_type, e2_sb_read_only, disk->disk.name, options);
        if (!dev || is_err(m)) {
            std::fprintf(stderr, "mount: %ld\n", is_err(m) ? ptr_err(m) : 0L);
            return false;
        }
        bench_task_root(m);
        file = open_from_root(m->root, m, "big", 0);
        if (is_err(file))
            std::fprintf(stderr, "open: %ld\n", ptr_err(file));
        return !is_err(file);
    }();
    return ok;
}

file_read_pass reader;

// The shared pass over the open file, set up once the file is open.
file_read_pass& pass_of() {
    if (!reader.file) {
        reader.disk = disk;
        reader.dev = dev;
        reader.file = file;
        reader.blocks = file_blocks;
        reader.file_bytes = file_bytes;
        reader.piece = piece;
        reader.block = block;
    }
    return reader;
}

void drop_our_caches() { pass_of().drop_caches(); }
bool read_pass() { return pass_of().pass(); }
u32 request_bytes() { return pass_of().request_bytes(); }
char* buffer_start() { return pass_of().buf(); }

// Window limit 0 reads only the pages asked for: the figure readahead must beat sequentially
// and match on random reads.
void window_apply(bool readahead) {
    if (!readahead)
        file->readahead.window_limit = 0;
}

void ext2_read(benchmark::State& st, bool readahead) {
    if (!ready())
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = request_bytes();
    drop_our_caches();
    window_apply(readahead);
    for (auto _ : st) {
        if (!read_pass())
            return st.SkipWithError("short read");
        benchmark::ClobberMemory();
        st.PauseTiming();
        drop_our_caches();
        window_apply(readahead);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
    drop_our_caches();
}

// 4 KB reads at scattered page-aligned positions (a fixed sequence), nothing cached before.
constexpr u32 random_reads = 2048;

const std::vector<u32>& random_pages() {
    static std::vector<u32> pages = [] {
        std::vector<u32> v;
        u32 x = 12345;
        for (u32 i = 0; i < random_reads; ++i) {
            x = x * 1103515245u + 12345u;
            v.push_back((x >> 8) % (file_bytes / block));
        }
        return v;
    }();
    return pages;
}

void ext2_random(benchmark::State& st, bool readahead) {
    if (!ready())
        return st.SkipWithError("setup");
    char* buf = buffer_start();
    drop_our_caches();
    window_apply(readahead);
    u64 before = disk->reads;
    for (auto _ : st) {
        for (u32 page : random_pages()) {
            s64 pos = s64(page) * block;
            if (file_read(file, buf, block, &pos) != long(block))
                return st.SkipWithError("short read");
        }
        benchmark::ClobberMemory();
        st.PauseTiming();
        drop_our_caches();
        window_apply(readahead);
        st.ResumeTiming();
    }
    // Device requests per read: readahead may add a few where a read lands just past cached pages.
    st.counters["requests_per_read"] = double(disk->reads - before) / double(st.iterations() * random_reads);
    st.SetBytesProcessed(s64(st.iterations()) * random_reads * block);
    drop_our_caches();
}

// The file's blocks read from the image file: each contiguous run in requests of our size.
void pread_blocks(benchmark::State& st) {
    if (!ready())
        return st.SkipWithError("setup");
    pass_of().pread_bench(st);
}

// The same reads into page frames, each request's pages then copied to the caller's buffer.
void pread_copy_blocks(benchmark::State& st) {
    if (!ready())
        return st.SkipWithError("setup");
    pass_of().pread_copy_bench(st);
}

// The scattered reads' floor: each page's block (as the file's block map names it) read from
// the image into a frame of its own, then copied to the caller's buffer.
void pread_copy_random(benchmark::State& st) {
    if (!ready())
        return st.SkipWithError("setup");
    static std::vector<u32> data_blocks;
    if (data_blocks.empty()) {
        file_mapping_record* m = file->mapping;
        for (u32 b = 0; b < file_bytes / block; ++b)
            data_blocks.push_back(u32(m->ops->block_map(m, b)));
        drop_our_caches();
    }
    static std::vector<char> frames(file_bytes, 1);  // touched once: no host faults timed
    char* buf = buffer_start();
    for (auto _ : st) {
        for (u32 page : random_pages()) {
            char* f = frames.data() + u64(page) * block;
            if (pread(disk->fd, f, block, off_t(u64(data_blocks[page]) * block)) != ssize_t(block))
                return st.SkipWithError("short pread");
            copy_to_user_space_nocheck(buf, f, block);
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(s64(st.iterations()) * random_reads * block);
}

BENCHMARK_CAPTURE(ext2_read, readahead, true)->Name("ext2_read_64m/64k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ext2_read, no_window, false)->Name("ext2_read_64m/64k/no_window")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ext2_random, readahead, true)->Name("ext2_random_4k")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ext2_random, no_window, false)->Name("ext2_random_4k/no_window")->Unit(benchmark::kMillisecond);
BENCHMARK(pread_blocks)->Name("pread_same_blocks_64m")->Unit(benchmark::kMillisecond);
BENCHMARK(pread_copy_blocks)->Name("pread_copy_same_blocks_64m")->Unit(benchmark::kMillisecond);
BENCHMARK(pread_copy_random)->Name("pread_copy_random_4k")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
