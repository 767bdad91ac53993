// Sequential read of a 64 MB image file through the buffers and through multi-page requests,
// each beside plain reads of the same request sizes (4 KB for buffers, the multi-page requests'
// own size for those) and beside the memory limit (the same bytes copied from the image held in
// memory); warm (the file in the build machine's cache) and cold (dropped before each pass).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "memory/pages/zone_setup.h"
#include "vfs/bench/bench_node.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/block/mpage.h"

namespace kern {
namespace {

constexpr u64 image_bytes = 64ull << 20;
std::string image_path;
file_block_device* disk;
block_device_record* dev;

bool ready() {
    static bool ok = [] {
        if (!bench_node_ready())
            return false;
        char tmpl[] = "/tmp/blockbenchXXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        image_path = std::string(tmpl) + "/disk.img";
        disk = file_block_device_open(image_path, device_number_of(7, 1), image_bytes, true);
        // Only the open file is needed: nothing is left behind in /tmp when the run ends.
        unlink(image_path.c_str());
        rmdir(tmpl);
        if (!disk)
            return false;
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = char(i * 7);
        for (u64 off = 0; off < image_bytes; off += chunk.size())
            if (pwrite(disk->fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size()))
                return false;
        fdatasync(disk->fd);  // clean, so the cold passes can drop it from the cache
        dev = block_device_get_by_number(device_number_of(7, 1));
        return dev && block_device_set_block_size(dev, 4096) == 0;
    }();
    return ok;
}

// Cold passes start with the image file out of the build machine's cache (its pages were
// written back at set-up, so the advice drops them) and, for our paths, our page cache empty.
void drop_host_cache() { posix_fadvise(disk->fd, 0, 0, POSIX_FADV_DONTNEED); }

void drop_our_cache() {
    buffer_lookup_caches_invalidate();
    mapping_drop_clean_pages(dev->inode->mapping);
}

void drop_caches(bool cold) {
    drop_our_cache();
    if (cold) drop_host_cache();
}

void between_passes(benchmark::State& st, bool cold) {
    st.PauseTiming();
    drop_caches(cold);
    st.ResumeTiming();
}

// The references: the same bytes in reads of a given size straight from the file.
std::vector<char> read_target(image_bytes);

template <bool cold>
void reads_of(benchmark::State& st, u32 size) {
    if (cold) drop_host_cache();
    for (auto _ : st) {
        for (u64 off = 0; off < image_bytes; off += size)
            benchmark::DoNotOptimize(pread(disk->fd, read_target.data() + off, size, off_t(off)));
        if (cold) {
            st.PauseTiming();
            drop_host_cache();
            st.ResumeTiming();
        }
    }
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
    st.counters["request_bytes"] = size;
}

template <bool cold>
void bm_pread_4k(benchmark::State& st) {
    if (!ready()) return st.SkipWithError("setup");
    reads_of<cold>(st, 4096);
}

template <bool cold>
void bm_buffers(benchmark::State& st) {
    if (!ready()) return st.SkipWithError("setup");
    drop_caches(cold);
    for (auto _ : st) {
        for (u64 b = 0; b < image_bytes / 4096; ++b) {
            block_buffer* bh = buffer_read_block(dev, b, 4096);
            // The handle goes to DoNotOptimize as a value read, not read-and-written: GCC at -O1 with the
            // sanitizers wrote the read-and-written form's result to a spill slot and passed on the
            // variable's own, never written, slot instead.
            benchmark::DoNotOptimize(std::as_const(bh));
            buffer_release(bh);
        }
        between_passes(st, cold);
    }
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
}

int identity_get_block(inode_record* inode, u64 block, block_buffer* b, int) {
    b->device = inode->block_device;
    b->block_number = block;
    bb_set(b, bb_mapped);
    return 0;
}

constexpr u32 batch = 64;  // pages a read-ahead window asks for at once

// One pass through multi-page reads; returns the device reads it took.
u64 multipage_pass() {
    file_mapping_record* m = dev->inode->mapping;
    u64 before = disk->reads;
    for (u32 first = 0; first < image_bytes / 4096; first += batch) {
        list_node pages;
        list_init(&pages);
        for (u32 i = 0; i < batch; ++i) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            p->index = first + i;
            list_add(&p->link, &pages);
        }
        multipage_read_pages(m, &pages, batch, identity_get_block);
        block_completions_run();
    }
    return disk->reads - before;
}

// The size of the requests multi-page reads send the device (they are all alike: whole
// batches of contiguous blocks).
u32 multipage_request_bytes() {
    static u32 size = [] {
        drop_our_cache();
        u64 reads = multipage_pass();
        drop_our_cache();
        return reads ? u32(image_bytes / reads) : 4096u;
    }();
    return size;
}

template <bool cold>
void bm_pread_request(benchmark::State& st) {
    if (!ready()) return st.SkipWithError("setup");
    reads_of<cold>(st, multipage_request_bytes());
}

template <bool cold>
void bm_multipage(benchmark::State& st) {
    if (!ready()) return st.SkipWithError("setup");
    st.counters["request_bytes"] = multipage_request_bytes();
    drop_caches(cold);
    for (auto _ : st) {
        multipage_pass();
        between_passes(st, cold);
    }
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
}

// The limit: the image held in memory, copied in the same request sizes.
void bm_memory_limit(benchmark::State& st) {
    if (!ready()) return st.SkipWithError("setup");
    static std::vector<char> held = [] {
        std::vector<char> v(image_bytes);
        for (u64 off = 0; off < image_bytes; off += 1 << 20)
            if (pread(disk->fd, v.data() + off, 1 << 20, off_t(off)) < 0) v.clear();
        return v;
    }();
    if (held.size() != image_bytes) return st.SkipWithError("cannot hold the image");
    u32 size = multipage_request_bytes();
    for (auto _ : st) {
        for (u64 off = 0; off < image_bytes; off += size) memcpy(read_target.data() + off, held.data() + off, size);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
}

BENCHMARK(bm_pread_4k<false>)->Name("pread_4k/warm")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_buffers<false>)->Name("buffers/warm")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_pread_request<false>)->Name("pread_request/warm")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_multipage<false>)->Name("multipage/warm")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_memory_limit)->Name("memory_limit")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_pread_4k<true>)->Name("pread_4k/cold")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_buffers<true>)->Name("buffers/cold")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_pread_request<true>)->Name("pread_request/cold")->Unit(benchmark::kMillisecond);
BENCHMARK(bm_multipage<true>)->Name("multipage/cold")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
