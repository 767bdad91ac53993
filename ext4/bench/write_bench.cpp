// 64 MB written in 1 MB pieces into a new file of a journalled volume (ordered data, delayed
// allocation) and fsynced, beside pwrite of the same bytes in the same pieces to the image
// file itself (into a stretch past the volume's end), without and with fdatasync. The image
// is in memory (/dev/shm, when there is one): both sides copy into the same host pages, and
// neither waits for the build machine's disk. Between passes (untimed) the file is unlinked
// and its blocks are given back by a commit.
#include <benchmark/benchmark.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/user_copy.h"
#include "ext4/bench/e4_bench_setup.h"
#include "ext4/inode/e4_handle.h"
#include "memory/cache/dirty_limits.h"
#include "vfs/files/file_open.h"
#include "vfs/files/file_sync.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/names/name_ops.h"

namespace kern {

namespace {

constexpr u32 file_bytes = 64u << 20;
constexpr u32 piece = 1u << 20;
constexpr u64 volume_bytes = 256ull << 20;

file_block_device* wdisk;
mount_public* wmount;

bool write_ready() {
    static bool ok = [] {
        if (!e4_bench_ready())
            return false;
        // The image file is larger than the volume: the stretch past it takes the reference's
        // writes.
        wdisk = e4_bench_image("-t ext4 -O ^metadata_csum -b 4096 -E nodiscard", "", "256M", 6, "", nullptr,
                               "/dev/shm");
        if (!wdisk || ftruncate(wdisk->fd, off_t(volume_bytes + file_bytes)) != 0)
            return false;
        wmount = e4_bench_mount(wdisk, 0);
        // No flusher runs here: limits far above the file keep the throttle from waiting for
        // one (fsync writes the file out).
        dirty_setting.dirty_bytes = 1u << 30;
        dirty_setting.background_bytes = 1u << 29;
        return wmount != nullptr;
    }();
    return ok;
}

const std::vector<char>& source() {
    static std::vector<char> b = [] {
        std::vector<char> v(file_bytes);
        for (u32 i = 0; i < file_bytes; ++i)
            v[i] = char(i * 13 / 4096 + i);
        return v;
    }();
    return b;
}

void e4_write_fsync(benchmark::State& st) {
    if (!write_ready())
        return st.SkipWithError("setup");
    bench_task_root(wmount);
    const char* data = source().data();
    // The write loop's and the fsync's shares, shown beside the total.
    double write_s = 0, sync_s = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        open_file* f = open_by_kernel_path("/w", open_create | open_truncate | 0x1, 0644);
        if (is_err(f))
            return st.SkipWithError("create");
        s64 pos = 0;
        for (u32 off = 0; off < file_bytes; off += piece)
            if (file_write(f, data + off, piece, &pos) != long(piece))
                return st.SkipWithError("short write");
        auto t1 = std::chrono::steady_clock::now();
        if (file_sync_all(f))
            return st.SkipWithError("fsync");
        auto t2 = std::chrono::steady_clock::now();
        write_s += std::chrono::duration<double>(t1 - t0).count();
        sync_s += std::chrono::duration<double>(t2 - t1).count();
        st.PauseTiming();
        file_close(f, nullptr);
        if (unlink_call("/w") || e4_commit_force(wmount->sb))
            return st.SkipWithError("unlink");
        st.ResumeTiming();
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
    st.counters["write_ms"] = benchmark::Counter(write_s * 1e3, benchmark::Counter::kAvgIterations);
    st.counters["fsync_ms"] = benchmark::Counter(sync_s * 1e3, benchmark::Counter::kAvgIterations);
}

void image_pwrite(benchmark::State& st, bool sync) {
    if (!write_ready())
        return st.SkipWithError("setup");
    const char* data = source().data();
    for (auto _ : st) {
        for (u32 off = 0; off < file_bytes; off += piece)
            if (pwrite(wdisk->fd, data + off, piece, off_t(volume_bytes + off)) != ssize_t(piece))
                return st.SkipWithError("short pwrite");
        if (sync && fdatasync(wdisk->fd))
            return st.SkipWithError("fdatasync");
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

// The least any buffered write and write-out of the file can cost: the same 1 MB pieces
// copied a page at a time into page frames of a buffer, then written to the image file in
// requests of the write-back's largest size (128 pages), with the copy routine a write uses
// for whole pages (the next page of the piece asked into the cache as a write asks it).
// No bookkeeping at all.
void copy_then_pwrite(benchmark::State& st) {
    if (!write_ready())
        return st.SkipWithError("setup");
    constexpr u32 request_pages = 128;
    const char* data = source().data();
    static std::vector<char> frames(file_bytes, 1);  // touched once: no host faults timed
    for (auto _ : st) {
        for (u32 off = 0; off < file_bytes; off += piece)
            for (u32 p = 0; p < piece; p += page_size)
                copy_from_user_space_streaming_nocheck(frames.data() + off + p, data + off + p, page_size,
                                                       p + page_size < piece ? page_size : 0);
        for (u32 off = 0; off < file_bytes; off += request_pages * page_size) {
            iovec iov[request_pages];
            for (u32 i = 0; i < request_pages; ++i)
                iov[i] = {frames.data() + off + i * page_size, page_size};
            if (pwritev(wdisk->fd, iov, int(request_pages), off_t(volume_bytes + off)) !=
                ssize_t(request_pages * page_size))
                return st.SkipWithError("short pwritev");
        }
    }
    st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
}

BENCHMARK(e4_write_fsync)->Name("e4_write_fsync_64m")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(image_pwrite, plain, false)->Name("image_pwrite_64m")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(image_pwrite, synced, true)
    ->Name("image_pwrite_fdatasync_64m")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(copy_then_pwrite)->Name("copy_then_pwrite_64m")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kern
