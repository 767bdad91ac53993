// Extent lookups and extent-mapped reads.
//
//   e4_extent_lookup_random / _sequential   one-block lookups in a 1 GB sparse file of 32768
//       four-block extents, one every 8 blocks (4 KB blocks, a tree of depth 2), beside
//       std::map::upper_bound over the same extents. Random blocks miss the inode's extent
//       cache and walk the tree (its blocks stay in the buffer cache); sequential blocks hit it.
//   e4_read_64m/64k   a 64 MB extent-mapped file read into the page cache through the
//       multi-page read with e4_block_map_cb, 64 KB (16 pages) a call as read-ahead asks for them,
//       nothing of it cached, beside pread of the image file at the same device blocks in the
//       request sizes our pass sent the device (e4_pread_same_blocks_64m). Only the read into the
//       cache is timed: no copy out to a caller's buffer.
//   e4_read_syscall_64m/64k   the same file through read(2) in 64 KB pieces (read-ahead windows,
//       then the copy into the caller's buffer), beside pread in the request sizes that pass
//       sent; shown, not judged.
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
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/inode/e4_inode.h"
#include "ext4/inode/e4_inode_env.h"
#include "ext4/mount/e4_mount.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "memory/pages/page_alloc.h"
#include "ext4/bench/e4_bench_setup.h"
#include "vfs/bench/bench_task.h"
#include "vfs/bench/file_read_pass.h"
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

file_read_pass big;

bool big_ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        char tmpl[] = "/tmp/e4treeXXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        std::string tree = tmpl;
        if (!bench_pattern_file(tree + "/big", file_bytes))
            return false;
        std::string listed;
        big.disk = e4_bench_image("-t ext4 -O ^metadata_csum -b 4096", tree, "96M", 4, "blocks /big", &listed);
        (void)std::system(("rm -rf " + tree).c_str());
        if (!big.disk)
            return false;
        std::istringstream in(listed);
        u32 b;
        while (in >> b)
            big.blocks.push_back(b);
        if (big.blocks.size() != file_bytes / block) {
            std::fprintf(stderr, "debugfs listed %zu blocks\n", big.blocks.size());
            return false;
        }
        big.file_bytes = file_bytes;
        big.piece = piece;
        big.block = block;
        big.dev = block_device_get_by_number(device_number_of(7, 4));
        mount_public* m = e4_bench_mount(big.disk, sb_read_only);
        if (!big.dev || !m)
            return false;
        big.file = open_from_root(m->root, m, "big", 0);
        if (is_err(big.file))
            std::fprintf(stderr, "open: %ld\n", ptr_err(big.file));
        return !is_err(big.file) && e4_has_extents(e4_i(big.file->inode));
    }();
    return ok;
}

// The read-ahead unit: pages not cached are allocated and handed to the mapping's read-pages
// operation (the multi-page read with e4_block_map_cb), under one plug.
constexpr u32 window_pages = piece / 4096;

// One pass of the file into the page cache; the device reads it took.
u64 cache_pass() {
    u64 before = big.disk->reads;
    file_mapping_record* m = big.file->mapping;
    for (u32 first = 0; first < file_bytes / 4096; first += window_pages) {
        readahead_pages_submit(m, big.file, first, window_pages, 0);
        block_completions_run();
    }
    return big.disk->reads - before;
}

// The pass must leave every page of the file up to date with the file's bytes.
bool cache_pass_checked() {
    big.drop_caches();
    cache_pass();
    bool ok = true;
    for (u32 i = 0; ok && i < file_bytes / 4096; ++i) {
        page_record* p = page_cache_find(big.file->mapping, i);
        ok = p && page_flag_test(p, pg_uptodate);
        for (u32 j = 0; ok && j < 4096; j += 512) {
            u32 off = i * 4096 + j;
            ok = static_cast<const char*>(page_address(p))[j] == char(off * 7 / 4096);
        }
        if (p)
            page_ref_drop(p);
    }
    if (!ok)
        std::fprintf(stderr, "multi-page read left a page missing, not up to date or wrong\n");
    big.drop_caches();
    return ok;
}

// The reference in the request sizes of the cache pass.
file_read_pass& cache_reference() {
    static file_read_pass r = [] {
        file_read_pass p = big;
        u64 reads = cache_pass();
        big.drop_caches();
        u32 s = reads ? u32(file_bytes / reads) / block * block : block;
        p.request_size = s ? s : block;
        return p;
    }();
    return r;
}

void e4_read_cache(benchmark::State& st) {
    static bool checked = big_ready() && cache_pass_checked();
    if (!checked)
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = cache_reference().request_bytes();
    for (auto _ : st) {
        cache_pass();
        st.PauseTiming();
        big.drop_caches();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

void pread_cache_blocks(benchmark::State& st) {
    if (!big_ready())
        return st.SkipWithError("setup");
    cache_reference().pread_bench(st);
}

void e4_read_syscall(benchmark::State& st) {
    if (!big_ready())
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = big.request_bytes();
    big.drop_caches();
    for (auto _ : st) {
        if (!big.pass())
            return st.SkipWithError("short read");
        benchmark::ClobberMemory();
        st.PauseTiming();
        big.drop_caches();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
    big.drop_caches();
}

void pread_syscall_blocks(benchmark::State& st) {
    if (!big_ready())
        return st.SkipWithError("setup");
    big.pread_bench(st);
}

BENCHMARK(e4_read_cache)->Name("e4_read_64m/64k")->Unit(benchmark::kMillisecond);
BENCHMARK(pread_cache_blocks)->Name("e4_pread_same_blocks_64m")->Unit(benchmark::kMillisecond);
BENCHMARK(e4_read_syscall)->Name("e4_read_syscall_64m/64k")->Unit(benchmark::kMillisecond);
BENCHMARK(pread_syscall_blocks)->Name("e4_pread_same_blocks_64m/syscall_requests")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
