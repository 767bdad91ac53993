// Extent lookups and extent-mapped reads.
//
//   e4_extent_lookup_random / _sequential   one-block lookups in a 1 GB sparse file of 32768
//       four-block extents, one every 8 blocks (4 KB blocks, a tree of depth 2), beside
//       std::map::upper_bound over the same extents. Random blocks miss the inode's extent
//       cache and walk the tree (its blocks stay in the buffer cache); sequential blocks hit it.
//   e4_read_64m/64k   a 64 MB extent-mapped file read in 64 KB pieces through the multi-page
//       read, nothing of it cached, beside pread of the image file at the same device blocks in
//       the request sizes our pass sent the device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "ext4/e4_extent_ops.h"
#include "ext4/e4_inode.h"
#include "ext4/e4_inode_env.h"
#include "ext4/e4_mount.h"
#include "memory/cache/readahead.h"
#include "ext4/bench/e4_bench_setup.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

constexpr u32 block = 4096;

// ---- Lookups in a sparse file of many extents ----

constexpr u32 extents = 32768;
constexpr u32 extent_len = 4;
constexpr u32 extent_step = 8;
constexpr u32 file_blocks_sparse = extents * extent_step;  // 1 GB
constexpr u32 lookups = 4096;

inode_record* sparse;
std::map<u32, std::pair<u32, u64>> model;  // first block -> (length, physical)

// The file is made on the mounted volume: each extent preallocated, then marked written as I/O
// would (nothing is written: the lookups never read data). Its extents are read back through
// our lookup into the model and the tree's depth checked against debugfs on the image.
bool sparse_ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        file_block_device* d = e4_bench_image("-t ext4 -O ^metadata_csum,^has_journal -b 4096", "", "768M", 3);
        mount_public* m = d ? e4_bench_mount(d, 0) : nullptr;
        if (!m)
            return false;
        bench_task_root(m);
        open_file* f = open_by_kernel_path("/sparse", open_create | open_exclusive | 0x2, 0644);
        if (is_err(f)) {
            std::fprintf(stderr, "create: %ld\n", ptr_err(f));
            return false;
        }
        for (u32 i = 0; i < extents; ++i) {
            s64 off = s64(i) * extent_step * block, len = s64(extent_len) * block;
            long e = e4_space_preallocate(f, 0, off, len);
            int c = e ? 0 : e4_unwritten_convert(f->inode, off, len);
            if (e || c) {
                std::fprintf(stderr, "extent %u: %ld %d\n", i, e, c);
                return false;
            }
        }
        sparse = f->inode;  // the open file keeps it for the whole run
        for (u32 b = 0; b < file_blocks_sparse;) {
            e4_map_request mr{0, b, file_blocks_sparse - b, 0};
            int n = e4_blocks_map(nullptr, sparse, &mr, 0);
            if (n < 0)
                return false;
            if (n == 0 || !(mr.flags & e4_map_mapped)) {
                b += n ? u32(n) : 1;
                continue;
            }
            model[b] = {u32(n), mr.physical};
            b += u32(n);
        }
        u32 depth = e4_ext_tree_depth(e4_i(sparse)->block_map);
        // An extent whose blocks straddle an allocation boundary is split in two: a few more than asked.
        if (model.size() < extents || model.size() > extents + extents / 100 || depth != 2) {
            std::fprintf(stderr, "%zu extents, depth %u\n", model.size(), depth);
            return false;
        }
        return true;
    }();
    return ok;
}

// A fixed scattered sequence of blocks over the whole file, holes included.
const std::vector<u32>& random_blocks() {
    static std::vector<u32> v = [] {
        std::vector<u32> r;
        u32 x = 12345;
        for (u32 i = 0; i < lookups; ++i) {
            x = x * 1103515245u + 12345u;
            r.push_back((x >> 4) % file_blocks_sparse);
        }
        return r;
    }();
    return v;
}

// Blocks looked up: the random sequence, or `lookups` blocks in a row from a rotating start.
template <typename F>
bool lookup_pass(bool random, u32 round, F one) {
    if (random) {
        for (u32 b : random_blocks())
            if (!one(b))
                return false;
        return true;
    }
    u32 start = (round * lookups) % file_blocks_sparse;
    for (u32 b = start; b < start + lookups; ++b)
        if (!one(b))
            return false;
    return true;
}

void extent_lookup(benchmark::State& st, bool random) {
    if (!sparse_ready())
        return st.SkipWithError("setup");
    u32 round = 0;
    u64 mapped = 0;
    for (auto _ : st) {
        bool ok = lookup_pass(random, round++, [&](u32 b) {
            e4_map_request mr{0, b, 1, 0};
            int n = e4_blocks_map(nullptr, sparse, &mr, 0);
            if (n < 0)
                return false;
            mapped += (mr.flags & e4_map_mapped) ? 1 : 0;
            benchmark::DoNotOptimize(mr.physical);
            return true;
        });
        if (!ok)
            return st.SkipWithError("lookup failed");
    }
    st.counters["mapped_share"] = double(mapped) / double(st.iterations() * lookups);
    st.SetItemsProcessed(s64(st.iterations()) * lookups);
}

void map_lookup(benchmark::State& st, bool random) {
    if (!sparse_ready())
        return st.SkipWithError("setup");
    u32 round = 0;
    for (auto _ : st) {
        lookup_pass(random, round++, [&](u32 b) {
            auto it = model.upper_bound(b);
            u64 physical = 0;
            if (it != model.begin()) {
                --it;
                if (b - it->first < it->second.first)
                    physical = it->second.second + (b - it->first);
            }
            benchmark::DoNotOptimize(physical);
            return true;
        });
    }
    st.SetItemsProcessed(s64(st.iterations()) * lookups);
}

BENCHMARK_CAPTURE(extent_lookup, random, true)->Name("e4_extent_lookup_random");
BENCHMARK_CAPTURE(map_lookup, random, true)->Name("map_upper_bound_random");
BENCHMARK_CAPTURE(extent_lookup, sequential, false)->Name("e4_extent_lookup_sequential");
BENCHMARK_CAPTURE(map_lookup, sequential, false)->Name("map_upper_bound_sequential");

// ---- A 64 MB extent-mapped file read through the multi-page read ----

constexpr u32 file_bytes = 64u << 20;
constexpr u32 piece = 64u << 10;

file_block_device* read_disk;
block_device_record* read_dev;
open_file* big;
std::vector<u32> big_blocks;  // the file's blocks as debugfs lists them

bool big_ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        char tmpl[] = "/tmp/e4treeXXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        std::string tree = tmpl;
        int fd = ::open((tree + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        std::vector<char> chunk(1 << 20);
        for (u32 off = 0; off < file_bytes; off += u32(chunk.size())) {
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = char((off + i) * 7 / 4096);
            if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                return false;
        }
        ::close(fd);
        std::string listed;
        read_disk = e4_bench_image("-t ext4 -O ^metadata_csum -b 4096", tree, "96M", 4, "blocks /big", &listed);
        (void)std::system(("rm -rf " + tree).c_str());
        if (!read_disk)
            return false;
        std::istringstream in(listed);
        u32 b;
        while (in >> b)
            big_blocks.push_back(b);
        if (big_blocks.size() != file_bytes / block) {
            std::fprintf(stderr, "debugfs listed %zu blocks\n", big_blocks.size());
            return false;
        }
        read_dev = block_device_get_by_number(device_number_of(7, 4));
        mount_public* m = e4_bench_mount(read_disk, sb_read_only);
        if (!read_dev || !m)
            return false;
        big = open_from_root(m->root, m, "big", 0);
        if (is_err(big))
            std::fprintf(stderr, "open: %ld\n", ptr_err(big));
        return !is_err(big) && e4_has_extents(e4_i(big->inode));
    }();
    return ok;
}

// Nothing of the file stays cached between passes.
void drop_our_caches() {
    buffer_lookup_caches_invalidate();
    mapping_drop_clean_pages(big->mapping);
    mapping_drop_clean_pages(read_dev->inode->mapping);
    readahead_state_init(&big->readahead, big->mapping);
}

std::vector<char>& buffer() {
    static std::vector<char> b(file_bytes);
    return b;
}

bool read_pass() {
    char* buf = buffer().data();
    s64 pos = 0;
    for (u32 off = 0; off < file_bytes; off += piece)
        if (file_read(big, buf + off, piece, &pos) != long(piece))
            return false;
    return true;
}

// The device requests' size in our pass, in whole blocks.
u32 request_bytes() {
    static u32 size = [] {
        drop_our_caches();
        u64 before = read_disk->reads;
        read_pass();
        u64 reads = read_disk->reads - before;
        drop_our_caches();
        u32 s = reads ? u32(file_bytes / reads) / block * block : block;
        return s ? s : block;
    }();
    return size;
}

void e4_read(benchmark::State& st) {
    if (!big_ready())
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = request_bytes();
    drop_our_caches();
    for (auto _ : st) {
        if (!read_pass())
            return st.SkipWithError("short read");
        benchmark::ClobberMemory();
        st.PauseTiming();
        drop_our_caches();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
    drop_our_caches();
}

void pread_blocks(benchmark::State& st) {
    if (!big_ready())
        return st.SkipWithError("setup");
    u32 size = request_bytes();
    st.counters["request_bytes"] = size;
    char* buf = buffer().data();
    for (auto _ : st) {
        u32 i = 0;
        while (i < big_blocks.size()) {
            u32 n = 1;
            while (i + n < big_blocks.size() && big_blocks[i + n] == big_blocks[i] + n && (n + 1) * block <= size)
                ++n;
            if (pread(read_disk->fd, buf + u64(i) * block, n * block, off_t(u64(big_blocks[i]) * block)) !=
                ssize_t(n * block))
                return st.SkipWithError("short pread");
            i += n;
        }
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

BENCHMARK(e4_read)->Name("e4_read_64m/64k")->Unit(benchmark::kMillisecond);
BENCHMARK(pread_blocks)->Name("e4_pread_same_blocks_64m")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
