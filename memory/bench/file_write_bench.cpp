// Buffered writes over a cached 64 MB file in 64 KB pieces through the generic write, each
// page becoming dirty and counted as such, beside the floor every such write must pay: a
// memcpy of the same bytes into the same pages. Between rounds (untimed) the pages are made
// clean again, so that every timed round dirties and accounts every page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/lib/string.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/writeback/backing_device.h"
#include "core/process/task_record.h"
#include "x86/task/thread.h"

namespace kern {

bool bench_node_ready();

namespace {

constexpr u32 file_bytes = 64u << 20;
constexpr u32 piece = 64u << 10;

int cached_write_begin(open_file*, file_mapping_record* m, s64 pos, u32, u32, page_record** out, void**) {
    page_record* p = page_cache_find_locked(m, u32(pos >> page_shift));
    if (!p)
        return -enomem;
    *out = p;
    return 0;
}

int cached_write_end(open_file*, file_mapping_record*, s64, u32, u32 copied, page_record* page, void*) {
    page_mark_dirty(page);
    page_unlock_and_wake(page);
    page_ref_drop(page);
    return int(copied);
}

const file_mapping_operation_table cached_ops = {.write_begin = cached_write_begin, .write_end = cached_write_end};

struct cached_file {
    file_mapping_record mapping{};
    open_file file{};
    std::vector<page_record*> pages;
};

cached_file* file_ready() {
    static cached_file* f = [] {
        if (!bench_node_ready())
            return static_cast<cached_file*>(nullptr);
        auto* c = new cached_file;
        file_mapping_init(&c->mapping, nullptr, alloc_kernel, &cached_ops);
        c->mapping.backing_device = &default_backing_device;  // dirty pages are accounted
        for (u32 i = 0; i < file_bytes / page_size; ++i) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            if (!p || page_cache_insert_lru(p, &c->mapping, i, alloc_kernel))
                return static_cast<cached_file*>(nullptr);
            page_flag_set(p, pg_uptodate);
            page_unlock_and_wake(p);
            c->pages.push_back(p);
            page_ref_drop(p);
        }
        c->file.mapping = &c->mapping;
        c->file.mode = file_mode_write;
        // Limits far above the file: the throttle never pauses the benchmark.
        dirty_setting.dirty_bytes = 1u << 30;
        dirty_setting.background_bytes = 1u << 29;
        return c;
    }();
    return f;
}

void clean_all(cached_file* c) {
    for (page_record* p : c->pages) {
        page_lock(p);
        page_dirty_clear_before_io(p);
        page_unlock_and_wake(p);
    }
}

std::vector<char>& user_buffer() {
    static std::vector<char> b(piece, 'w');
    return b;
}

void buffered_write_64k(benchmark::State& state) {
    cached_file* c = file_ready();
    if (!c)
        return state.SkipWithError("no node");
    // A task of its own: the write looks at the writer's signals after every page.
    static task_record task;
    static thread_record thread;
    task = {};
    thread = {};
    task.stack = &thread;
    task_record* saved = this_cpu(running_task);
    this_cpu(running_task) = &task;
    char* buf = user_buffer().data();
    current_thread()->user_address_limit = 0xfffffffe;
    for (auto _ : state) {
        state.PauseTiming();
        clean_all(c);
        state.ResumeTiming();
        for (u32 pos = 0; pos < file_bytes; pos += piece) {
            async_request r;
            async_request_init_sync(&r, &c->file, pos, piece);
            io_segment s = {u32(uptr(buf)), piece};
            s64 out = 0;
            long n = file_write_buffered(&r, &s, 1, pos, &out, piece, 0);
            if (n != long(piece)) {
                this_cpu(running_task) = saved;
                return state.SkipWithError("short write");
            }
        }
        benchmark::ClobberMemory();
    }
    this_cpu(running_task) = saved;
    state.SetBytesProcessed(s64(state.iterations()) * file_bytes);
}
BENCHMARK(buffered_write_64k)->Unit(benchmark::kMillisecond);

void memcpy_write_64k_floor(benchmark::State& state) {
    cached_file* c = file_ready();
    if (!c)
        return state.SkipWithError("no node");
    std::vector<char*> dst(c->pages.size());
    for (u32 i = 0; i < dst.size(); ++i) dst[i] = static_cast<char*>(page_address(c->pages[i]));
    char* buf = user_buffer().data();
    for (auto _ : state) {
        for (u32 pos = 0; pos < file_bytes; pos += piece)
            for (u32 off = 0; off < piece; off += page_size)
                memcpy(dst[(pos + off) / page_size], buf + off, page_size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(s64(state.iterations()) * file_bytes);
}
BENCHMARK(memcpy_write_64k_floor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
