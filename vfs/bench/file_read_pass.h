#pragma once
// What the sequential-read benchmarks of the file systems share: a file on a mounted image read
// in fixed pieces with nothing of it cached, the size of the device requests that pass sent,
// and the reference: pread of the image file at the file's blocks (as debugfs lists them) in
// requests of that size. The floor a cold read is judged against adds the one copy every read
// through a cache makes: the same preads into page frames of their own, each request's bytes
// then copied out to the caller's buffer a page at a time with the copy routine reads use.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/host/file_block_device.h"
#include "base/user_copy.h"
#include "memory/cache/readahead.h"
#include "vfs/block/block_buffer.h"
#include "vfs/block/block_device.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"

namespace kern {

// A shell command's standard output (its errors dropped).
inline std::string bench_shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A host file of `bytes` bytes of a fixed pattern (a staging tree's file for mke2fs -d).
inline bool bench_pattern_file(const std::string& path, u32 bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<char> chunk(1 << 20);
    bool ok = true;
    for (u32 off = 0; ok && off < bytes; off += u32(chunk.size())) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = char((off + i) * 7 / 4096);
        ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    }
    return std::fclose(f) == 0 && ok;
}

struct file_read_pass {
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    open_file* file = nullptr;
    std::vector<u32> blocks;  // the file's blocks (and map blocks) as debugfs lists them
    u32 file_bytes = 0;
    u32 piece = 0;
    u32 block = 4096;
    u32 request_size = 0;  // measured once
    std::vector<char> buffer;
    std::vector<char> frames;  // the floor's page frames, one per block of the file

    char* buf() {
        if (buffer.size() < blocks.size() * block)
            buffer.resize(blocks.size() * block);
        return buffer.data();
    }
    // Nothing of the file or its block map stays cached.
    void drop_caches() {
        buffer_lookup_caches_invalidate();
        mapping_drop_clean_pages(file->mapping);
        mapping_drop_clean_pages(dev->inode->mapping);
        readahead_state_init(&file->readahead, file->mapping);
    }
    // One pass through the file; false on a short read.
    bool pass() {
        char* b = buf();
        s64 pos = 0;
        for (u32 off = 0; off < file_bytes; off += piece)
            if (file_read(file, b + off, piece, &pos) != long(piece))
                return false;
        return true;
    }
    // The device requests' size in our pass: the file's bytes over the reads it took (the few
    // block-map reads among them count too), in whole blocks.
    u32 request_bytes() {
        if (!request_size) {
            drop_caches();
            u64 before = disk->reads;
            pass();
            u64 reads = disk->reads - before;
            drop_caches();
            u32 s = reads ? u32(file_bytes / reads) / block * block : block;
            request_size = s ? s : block;
        }
        return request_size;
    }
    // The file's blocks read from the image file: each contiguous run in requests of our size.
    bool pread_pass() {
        u32 size = request_bytes();
        char* b = buf();
        u32 i = 0;
        while (i < blocks.size()) {
            u32 run = 1;
            while (i + run < blocks.size() && blocks[i + run] == blocks[i] + run && (run + 1) * block <= size)
                ++run;
            if (pread(disk->fd, b + u64(i) * block, run * block, off_t(u64(blocks[i]) * block)) !=
                ssize_t(run * block))
                return false;
            i += run;
        }
        return true;
    }
    // The floor's pass: each request read into the frames, then its pages copied out.
    bool pread_copy_pass() {
        u32 size = request_bytes();
        char* b = buf();
        if (frames.size() < blocks.size() * block)
            frames.assign(blocks.size() * block, 1);  // touched once: no host faults timed
        u32 i = 0;
        while (i < blocks.size()) {
            u32 run = 1;
            while (i + run < blocks.size() && blocks[i + run] == blocks[i] + run && (run + 1) * block <= size)
                ++run;
            char* f = frames.data() + u64(i) * block;
            if (pread(disk->fd, f, run * block, off_t(u64(blocks[i]) * block)) != ssize_t(run * block))
                return false;
            for (u32 p = 0; p < run; ++p)
                copy_to_user_space_nocheck(b + u64(i + p) * block, f + u64(p) * block, block);
            i += run;
        }
        return true;
    }
    void pread_copy_bench(benchmark::State& st) {
        st.counters["request_bytes"] = request_bytes();
        for (auto _ : st) {
            if (!pread_copy_pass())
                return st.SkipWithError("short pread");
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
    }
    void pread_bench(benchmark::State& st) {
        st.counters["request_bytes"] = request_bytes();
        for (auto _ : st) {
            if (!pread_pass())
                return st.SkipWithError("short pread");
            benchmark::ClobberMemory();
        }
        st.SetBytesProcessed(s64(st.iterations()) * file_bytes);
    }
};

}  // namespace kern
