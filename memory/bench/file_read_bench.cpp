// Buffered reads of a cached 64 MB file in 64 KB pieces through the generic read, beside the
// floor every such read must pay: a memcpy of the same bytes in the same pieces, with the
// kernel's own copy (which the read's copy to the user buffer is built on too).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/lib/string.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/async_request.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "x86/task/thread.h"

namespace kern {

bool bench_node_ready();

namespace {

constexpr u32 file_bytes = 64u << 20;
constexpr u32 piece = 64u << 10;

struct cached_file {
    inode_record inode{};
    open_file file{};
    std::vector<page_record*> pages;
};

cached_file* file_ready() {
    static cached_file* f = [] {
        if (!bench_node_ready())
            return static_cast<cached_file*>(nullptr);
        auto* c = new cached_file;
        inode_init_once_fields(&c->inode);
        c->inode.mapping = &c->inode.data;
        file_mapping_init(&c->inode.data, &c->inode, alloc_kernel, nullptr);
        c->inode.block_bits = 12;
        c->inode.size = file_bytes;
        for (u32 i = 0; i < file_bytes / page_size; ++i) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            if (!p || page_cache_insert_lru(p, &c->inode.data, i, alloc_kernel))
                return static_cast<cached_file*>(nullptr);
            std::memset(page_address(p), int(i), page_size);
            page_flag_set(p, pg_uptodate);
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
        c->file.mapping = &c->inode.data;
        c->file.mode = file_mode_read;
        c->file.status_flags = file_status_no_atime;
        return c;
    }();
    return f;
}

std::vector<char>& user_buffer() {
    static std::vector<char> b(piece);
    return b;
}

void cached_read_64k(benchmark::State& state) {
    cached_file* c = file_ready();
    if (!c)
        return state.SkipWithError("no node");
    char* buf = user_buffer().data();
    // The buffer may lie anywhere in the 32-bit process: no user limit below it.
    current_thread()->user_address_limit = 0xfffffffe;
    for (auto _ : state) {
        for (u32 pos = 0; pos < file_bytes; pos += piece) {
            async_request r;
            async_request_init_sync(&r, &c->file, pos, piece);
            io_segment s = {u32(uptr(buf)), piece};
            long n = file_read_through_cache(&r, &s, 1, pos);
            if (n != long(piece))
                return state.SkipWithError("short read");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(s64(state.iterations()) * file_bytes);
}
BENCHMARK(cached_read_64k)->Unit(benchmark::kMillisecond);

void memcpy_64k_floor(benchmark::State& state) {
    cached_file* c = file_ready();
    if (!c)
        return state.SkipWithError("no node");
    // The same source pages, found once up front: the floor has no lookups.
    std::vector<char*> src(file_bytes / page_size);
    for (u32 i = 0; i < src.size(); ++i) {
        page_record* p = page_cache_find(&c->inode.data, i);
        src[i] = static_cast<char*>(page_address(p));
        page_ref_drop(p);
    }
    char* buf = user_buffer().data();
    for (auto _ : state) {
        for (u32 pos = 0; pos < file_bytes; pos += piece)
            for (u32 off = 0; off < piece; off += page_size)
                memcpy(buf + off, src[(pos + off) / page_size], page_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(s64(state.iterations()) * file_bytes);
}
BENCHMARK(memcpy_64k_floor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
