// 64 MB written in 64 KB pieces and synced on a 4 KB ext3 volume, ordered and journalled
// data, over an image in memory (a file in /dev/shm), beside the device's own writes of the
// same blocks: pwrite of the image at the file's blocks (as its block map names them) in the
// sizes our ordered pass sent the device for the file's data, then a flush; and beside the floor
// of each pass, the copy into cold page frames before those writes. Each pass starts
// from an empty file (truncated and committed untimed), so every pass allocates the blocks,
// journals the metadata and, journalled, writes each data block twice (log, then home).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/host/file_block_device.h"
#include "base/user_copy.h"
#include "extfs/ext3/e3_mount.h"
#include "memory/cache/dirty_limits.h"
#include "memory/cache/page_cache.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/block_device.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {
namespace {

constexpr u32 file_bytes = 64u << 20;
constexpr u32 piece = 64u << 10;
constexpr u32 block = 4096;
constexpr u32 open_write_truncate = 0x1 | 0x200;

struct volume {
    file_block_device* disk = nullptr;
    mount_public* mount = nullptr;
    bool failed = false;
};

// One image per data mode, made and mounted at its first use; the image file is unlinked
// once open, so nothing stays in /dev/shm.
volume* volume_for(bool journalled) {
    static volume volumes[2];
    volume& v = volumes[journalled];
    if (v.mount || v.failed)
        return v.failed ? nullptr : &v;
    v.failed = true;
    // No flusher runs here: a pass's 64 MB stays dirty until its sync, under limits that
    // never hold the writer back (the figure is the file system's, not the throttle's).
    dirty_setting.dirty_bytes = 512u << 20;
    dirty_setting.background_bytes = 384u << 20;
    if (!bench_task_ready(0xfffffffe) || (!fstype_find("ext3") && fstype_register(&e3_fs_type)))
        return nullptr;
    char tmpl[] = "/dev/shm/e3benchXXXXXX";
    if (!mkdtemp(tmpl))
        return nullptr;
    std::string dir = tmpl, tree = dir + "/tree", image = dir + "/disk.img";
    // 64 MB of log: a pass's journalled data fits in it, as the log of a volume this size would
    // be chosen to hold one burst of writes.
    std::string make = "mkdir " + tree + " && touch " + tree + "/big && mke2fs -q -F -t ext3 -b 4096 -J size=64 -d " +
                       tree + " " + image + " 160M >/dev/null 2>&1";
    bool made = std::system(make.c_str()) == 0;
    if (made)
        v.disk = file_block_device_open(image, device_number_of(7, journalled ? 12 : 11), 0, false);
    (void)std::system(("rm -rf " + dir).c_str());
    if (!v.disk)
        return nullptr;
    static char options[2][32] = {"data=ordered", "data=journal"};
    v.mount = fstype_mount_into(&e3_fs_type, 0, v.disk->disk.name, options[journalled]);
    if (is_err(v.mount)) {
        std::fprintf(stderr, "mount: %ld\n", ptr_err(v.mount));
        v.mount = nullptr;
        return nullptr;
    }
    bench_task_root(v.mount);
    v.failed = false;
    return &v;
}

const std::vector<char>& source() {
    static std::vector<char> b = [] {
        std::vector<char> v(piece);
        for (u32 i = 0; i < piece; ++i)
            v[i] = char(i * 7 / 4096 + 1);
        return v;
    }();
    return b;
}

// An empty file, its freeing committed: the start of every pass.
open_file* fresh_file(volume* v) {
    open_file* f = open_from_root(v->mount->root, v->mount, "big", open_write_truncate);
    if (is_err(f)) {
        std::fprintf(stderr, "open: %ld\n", ptr_err(f));
        return nullptr;
    }
    sync_filesystem_pass(v->mount->sb, 1);
    v->disk->log.clear();
    return f;
}

// One pass: written and synced; false on a short write or a failed sync.
bool write_pass(open_file* f) {
    s64 pos = 0;
    for (u32 off = 0; off < file_bytes; off += piece)
        if (file_write(f, source().data(), piece, &pos) != long(piece))
            return false;
    return file_sync_all(f, 0) == 0;
}

// The file's device blocks, in file order.
std::vector<u32> blocks_of(open_file* f) {
    std::vector<u32> out;
    file_mapping_record* m = f->mapping;
    for (u32 b = 0; b < file_bytes / block; ++b)
        out.push_back(u32(m->ops->block_map(m, b)));
    return out;
}

// The file's blocks and the mean size of the requests that wrote them, from one ordered pass.
struct reference_layout {
    std::vector<u32> blocks;
    u32 request_bytes = block;
};

const reference_layout* layout() {
    static reference_layout r;
    static bool done = false, ok = false;
    if (done)
        return ok ? &r : nullptr;
    done = true;
    volume* v = volume_for(false);
    open_file* f = v ? fresh_file(v) : nullptr;
    if (!f)
        return nullptr;
    ok = write_pass(f);
    r.blocks = blocks_of(f);
    std::vector<bool> data(v->disk->disk.capacity / 8 + 1);
    for (u32 b : r.blocks)
        if (b < data.size())
            data[b] = true;
    u64 requests = 0;
    for (const file_block_log_entry& e : v->disk->log)
        if (e.kind == file_block_log_entry::write && e.sector / 8 < data.size() && data[e.sector / 8])
            ++requests;
    if (requests)
        r.request_bytes = u32(file_bytes / requests) / block * block;
    if (!r.request_bytes)
        r.request_bytes = block;
    file_put(f);
    return ok ? &r : nullptr;
}

void e3_write(benchmark::State& st, bool journalled) {
    const reference_layout* r = layout();
    volume* v = volume_for(journalled);
    if (!r || !v)
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = r->request_bytes;
    u64 writes = 0;
    for (auto _ : st) {
        st.PauseTiming();
        open_file* f = fresh_file(v);
        if (!f)
            return st.SkipWithError("open");
        st.ResumeTiming();
        bool ok = write_pass(f);
        st.PauseTiming();
        for (const file_block_log_entry& e : v->disk->log)
            writes += e.kind == file_block_log_entry::write;
        file_put(f);
        st.ResumeTiming();
        if (!ok)
            return st.SkipWithError("short write or failed sync");
    }
    st.counters["device_writes_per_pass"] = double(writes) / double(st.iterations());
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

// The reference: the file's blocks written into the ordered volume's image, each contiguous
// run in requests of our size, then the device's flush. From one request-sized buffer (which
// stays in the processor's cache), or, shown beside it, from 64 MB of memory as our pass's
// device writes are (each block from its own page of the file's cache).
void pwrite_blocks(benchmark::State& st, bool whole_source) {
    const reference_layout* r = layout();
    volume* v = volume_for(false);
    if (!r || !v)
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = r->request_bytes;
    std::vector<char> buf(whole_source ? file_bytes : r->request_bytes);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = source()[i % piece];
    const std::vector<u32>& b = r->blocks;
    for (auto _ : st) {
        u32 i = 0;
        while (i < b.size()) {
            u32 run = 1;
            while (i + run < b.size() && b[i + run] == b[i] + run && (run + 1) * block <= r->request_bytes)
                ++run;
            const char* from = whole_source ? buf.data() + size_t(i) * block : buf.data();
            if (pwrite(v->disk->fd, from, run * block, off_t(u64(b[i]) * block)) != ssize_t(run * block))
                return st.SkipWithError("short pwrite");
            i += run;
        }
        fdatasync(v->disk->fd);
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

// The floor each pass is judged against, the work no write and sync of the file can avoid:
// each 64 KB piece copied into 64 MB of page frames a page at a time with the copy routine a
// write uses for whole pages (cold: the frames are far larger than the processor's caches),
// then the device's writes from those frames at the file's blocks in our request sizes and a
// flush; journalled data writes the frames twice (the log, then the blocks' homes), here both
// times at the file's blocks.
void copy_then_pwrite_blocks(benchmark::State& st, bool journalled) {
    const reference_layout* r = layout();
    volume* v = volume_for(false);
    if (!r || !v)
        return st.SkipWithError("setup");
    st.counters["request_bytes"] = r->request_bytes;
    static std::vector<char> frames(file_bytes, 1);  // touched once: no host faults timed
    const char* data = source().data();
    const std::vector<u32>& b = r->blocks;
    for (auto _ : st) {
        for (u32 off = 0; off < file_bytes; off += piece)
            for (u32 p = 0; p < piece; p += page_size)
                copy_from_user_space_streaming_nocheck(frames.data() + off + p, data + p, page_size,
                                                       p + page_size < piece ? page_size : 0);
        for (int copy = 0; copy < (journalled ? 2 : 1); ++copy) {
            u32 i = 0;
            while (i < b.size()) {
                u32 run = 1;
                while (i + run < b.size() && b[i + run] == b[i] + run && (run + 1) * block <= r->request_bytes)
                    ++run;
                if (pwrite(v->disk->fd, frames.data() + size_t(i) * block, run * block, off_t(u64(b[i]) * block)) !=
                    ssize_t(run * block))
                    return st.SkipWithError("short pwrite");
                i += run;
            }
        }
        fdatasync(v->disk->fd);
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

BENCHMARK_CAPTURE(e3_write, ordered, false)->Name("ext3_write_64m/ordered")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(e3_write, journal, true)->Name("ext3_write_64m/journal")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pwrite_blocks, shm, false)->Name("pwrite_same_blocks_64m/shm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pwrite_blocks, from_64m, true)
    ->Name("pwrite_same_blocks_64m/shm/from_64m")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_then_pwrite_blocks, ordered, false)
    ->Name("copy_then_pwrite_same_blocks_64m/ordered")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_then_pwrite_blocks, journal, true)
    ->Name("copy_then_pwrite_same_blocks_64m/journal")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kern
