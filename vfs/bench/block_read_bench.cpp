// Sequential read of a 64 MB image file: through the buffers, through multi-page requests,
// and with plain pread, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "memory/page_alloc.h"
#include "memory/slab.h"
#include "memory/zone_setup.h"
#include "vfs/block_buffer.h"
#include "vfs/block_device.h"
#include "vfs/mpage.h"

namespace kern {
namespace {

constexpr u32 frames = 256u << 8;  // 256 MB node
constexpr u64 image_bytes = 64ull << 20;
std::vector<page_record> records;
std::string image_path;
file_block_device* disk;
block_device_record* dev;

bool ready() {
    static bool ok = [] {
        void* want = reinterpret_cast<void*>(kernel_linear_base);
        if (mmap(want, size_t(frames) << page_shift, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0) != want)
            return false;
        records.assign(frames, page_record{});
        const u32 zone_end[zone_count] = {4096, frames, frames, frames};
        memory_node_init(records.data(), 256, frames, zone_end);
        memory_range_present(256, frames);
        memory_range_free(256, frames);
        memory_node_finish();
        slab_bootstrap();
        char tmpl[] = "/tmp/blockbenchXXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        image_path = std::string(tmpl) + "/disk.img";
        disk = file_block_device_open(image_path, device_number_of(7, 1), image_bytes, true);
        if (!disk)
            return false;
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = char(i * 7);
        for (u64 off = 0; off < image_bytes; off += chunk.size())
            if (pwrite(disk->fd, chunk.data(), chunk.size(), off_t(off)) != ssize_t(chunk.size()))
                return false;
        dev = block_device_get_by_number(device_number_of(7, 1));
        return dev && block_device_set_block_size(dev, 4096) == 0;
    }();
    return ok;
}

void bm_pread(benchmark::State& st) {
    if (!ready()) { st.SkipWithError("setup"); return; }
    std::vector<char> buf(4096);
    for (auto _ : st)
        for (u64 off = 0; off < image_bytes; off += 4096)
            benchmark::DoNotOptimize(pread(disk->fd, buf.data(), 4096, off_t(off)));
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
}

void bm_buffers(benchmark::State& st) {
    if (!ready()) { st.SkipWithError("setup"); return; }
    for (auto _ : st) {
        for (u64 b = 0; b < image_bytes / 4096; ++b) {
            block_buffer* bh = buffer_read_block(dev, b, 4096);
            benchmark::DoNotOptimize(bh);
            buffer_release(bh);
        }
        st.PauseTiming();
        buffer_lookup_caches_invalidate();
        mapping_drop_clean_pages(dev->inode->mapping);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
}

int identity_get_block(inode_record* inode, u64 block, block_buffer* b, int) {
    b->device = inode->block_device;
    b->block_number = block;
    bb_set(b, bb_mapped);
    return 0;
}

void bm_multipage(benchmark::State& st) {
    if (!ready()) { st.SkipWithError("setup"); return; }
    file_mapping_record* m = dev->inode->mapping;
    constexpr u32 batch = 64;
    for (auto _ : st) {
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
        st.PauseTiming();
        mapping_drop_clean_pages(m);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * s64(image_bytes));
}

BENCHMARK(bm_pread)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_buffers)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_multipage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
