// Block allocation on an aged volume: half its clusters taken in runs of 1-64 clusters with
// free holes of 1-64 between them (made on the mounted volume, no journal), then a recorded
// trace of 4096 data requests (1-16 blocks at scattered goals) served by e4_alloc_blocks,
// beside a first-fit of the same requests over a copy of the same bitmaps (the lowest free run
// long enough, goals ignored), and beside a goal-first fit (from the goal, the first free run
// long enough in the goal's group, then the next groups). After each pass the
// blocks go back (untimed), so every pass starts from the same picture.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "ext4/bench/e4_bench_setup.h"
#include "ext4/alloc/e4_alloc.h"
#include "ext4/alloc/e4_mb.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr u32 trace_length = 4096;
constexpr u32 request_flags = mb_data | mb_no_prealloc;

struct request {
    u64 goal;
    u32 length;
};

struct aged_volume {
    superblock_record* sb = nullptr;
    e4_fs_info* fs = nullptr;
    inode_record* inode = nullptr;
    std::vector<request> trace;
    std::vector<std::vector<u32>> bitmaps;  // per group, bit set = cluster in use
    double taken_share = 0;
};

aged_volume vol;

u64 allocate(u64 goal, u32 length, u32 flags, u32* got, int* err) {
    e4_alloc_request r{};
    r.inode = vol.inode;
    r.goal = goal;
    r.length = length;
    r.flags = flags;
    u64 b = e4_alloc_blocks(nullptr, &r, err);
    *got = r.length;
    return b;
}

// Every cluster taken in runs of 1-64, every other run then given back.
bool age() {
    std::mt19937 rng(44);
    std::vector<std::pair<u64, u32>> runs;
    u64 goal = 0;
    for (;;) {
        u32 got = 0;
        int err = 0;
        u64 b = allocate(goal, 1 + rng() % 64, request_flags | mb_try_goal, &got, &err);
        if (err == -enospc)
            break;
        if (err || !got)
            return false;
        runs.push_back({b, got});
        goal = b + got;
    }
    for (size_t i = 1; i < runs.size(); i += 2)
        if (e4_blocks_free(nullptr, vol.inode, runs[i].first, runs[i].second, 0))
            return false;
    return true;
}

bool bitmaps_copy() {
    u64 used = 0, all = 0;
    vol.bitmaps.assign(vol.fs->groups, {});
    for (u32 g = 0; g < vol.fs->groups; ++g) {
        e4_mb_buddy_handle b;
        if (e4_mb_buddy_load(vol.sb, g, &b))
            return false;
        u32 n = e4_group_cluster_count(vol.fs, g);
        std::vector<u32>& words = vol.bitmaps[g];
        words.assign((n + 31) / 32, ~0u);  // clusters past the group's end stay in use
        for (u32 c = 0; c < n; ++c)
            if (!(b.bitmap[c / 8] & (1u << (c % 8))))
                words[c / 32] &= ~(1u << (c % 32));
            else
                ++used;
        all += n;
        e4_mb_buddy_unload(&b);
    }
    vol.taken_share = double(used) / double(all);
    return true;
}

bool aged_ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        file_block_device* d = e4_bench_image("-t ext4 -O ^metadata_csum,^has_journal -b 4096", "", "512M", 5);
        mount_public* m = d ? e4_bench_mount(d, 0) : nullptr;
        if (!m)
            return false;
        bench_task_root(m);
        open_file* f = open_by_kernel_path("/aged", open_create | open_exclusive | 0x2, 0644);
        if (is_err(f))
            return false;
        vol.sb = m->sb;
        vol.fs = e4_sb(m->sb);
        vol.inode = f->inode;  // the open file keeps it; it owns no blocks itself
        if (vol.fs->cluster_bits || !age() || !bitmaps_copy())
            return false;
        std::mt19937 rng(4444);
        u64 blocks = e4_blocks_count(vol.fs);
        for (u32 i = 0; i < trace_length; ++i)
            vol.trace.push_back({rng() % blocks, 1 + rng() % 16});
        return true;
    }();
    return ok;
}

void ours(benchmark::State& st) {
    if (!aged_ready())
        return st.SkipWithError("setup");
    std::vector<std::pair<u64, u32>> got_runs;
    got_runs.reserve(trace_length);
    u64 blocks = 0;
    for (auto _ : st) {
        for (const request& r : vol.trace) {
            u32 got = 0;
            int err = 0;
            u64 b = allocate(r.goal, r.length, request_flags, &got, &err);
            if (err)
                return st.SkipWithError("allocation failed");
            got_runs.push_back({b, got});
            blocks += got;
        }
        st.PauseTiming();
        for (auto [b, n] : got_runs)
            if (e4_blocks_free(nullptr, vol.inode, b, n, 0))
                return st.SkipWithError("free failed");
        got_runs.clear();
        st.ResumeTiming();
    }
    st.counters["taken_share"] = vol.taken_share;
    st.counters["blocks_per_request"] = double(blocks) / double(st.iterations() * trace_length);
    st.SetItemsProcessed(s64(st.iterations()) * trace_length);
}

// The first free run of `length` clusters at or after `from` in one group's bitmap, whole
// words in use skipped; the run's first cluster, or `n` when there is none.
u32 first_fit_in(const std::vector<u32>& words, u32 n, u32 from, u32 length) {
    u32 c = from;
    while (c + length <= n) {
        if (words[c / 32] == ~0u) {
            c = (c / 32 + 1) * 32;
            continue;
        }
        if (words[c / 32] & (1u << (c % 32))) {
            ++c;
            continue;
        }
        u32 end = c;
        while (end < c + length && !(words[end / 32] & (1u << (end % 32))))
            ++end;
        if (end == c + length)
            return c;
        c = end;
    }
    return n;
}

void mark(std::vector<u32>& words, u32 first, u32 length, bool used) {
    for (u32 c = first; c < first + length; ++c)
        if (used)
            words[c / 32] |= 1u << (c % 32);
        else
            words[c / 32] &= ~(1u << (c % 32));
}

void first_fit(benchmark::State& st, bool from_goal) {
    if (!aged_ready())
        return st.SkipWithError("setup");
    std::vector<std::vector<u32>> maps = vol.bitmaps;
    struct taken {
        u32 group, first, length;
    };
    std::vector<taken> runs;
    runs.reserve(trace_length);
    u32 groups = vol.fs->groups;
    u64 per_group = vol.fs->blocks_per_group;
    u64 first_data = vol.fs->disk->first_data_block;
    for (auto _ : st) {
        for (const request& r : vol.trace) {
            u64 rel = r.goal > first_data ? r.goal - first_data : 0;
            u32 g0 = from_goal ? u32(rel / per_group) : 0, off = from_goal ? u32(rel % per_group) : 0;
            bool found = false;
            for (u32 i = 0; i <= groups && !found; ++i) {
                u32 g = (g0 + i) % groups;
                u32 n = e4_group_cluster_count(vol.fs, g);
                u32 from = i == 0 ? off : 0;
                u32 c = first_fit_in(maps[g], n, from, r.length);
                if (c < n) {
                    mark(maps[g], c, r.length, true);
                    runs.push_back({g, c, r.length});
                    found = true;
                }
            }
            if (!found)
                return st.SkipWithError("first fit found no room");
        }
        st.PauseTiming();
        for (const taken& t : runs)
            mark(maps[t.group], t.first, t.length, false);
        runs.clear();
        st.ResumeTiming();
    }
    st.SetItemsProcessed(s64(st.iterations()) * trace_length);
}

BENCHMARK(ours)->Name("e4_alloc_blocks_aged");
BENCHMARK_CAPTURE(first_fit, lowest, false)->Name("first_fit_aged");
BENCHMARK_CAPTURE(first_fit, from_goal, true)->Name("goal_first_fit_aged");

}  // namespace
}  // namespace kern
