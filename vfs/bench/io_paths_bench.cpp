// The data paths that bypass or share the page cache, each beside the least work the same
// bytes need:
//
//   direct_read_64m/1m       64 MB of a block device over an image in memory (/dev/shm), read
//                            directly in 1 MB requests into pinned pages
//   memcpy_64m/1m            the same 1 MB pieces copied from memory into the same buffer
//   device_read_64m/1m       the floor: the device's own reads of the same 1 MB pieces into
//                            the same pages, one vector read of the image a piece
//   splice_64m               a 64 MB memory file moved into another through a pipe (the
//                            internal pipe of send-file: file -> pipe -> file)
//   read_write_64m/64k       the same bytes read and written through a 64 KB buffer
//   async_read_64x4k         64 direct 4 KB reads of the device file queued by one submit
//                            and reaped by one get-events call
//   sync_read_64x4k          the same 64 reads, one direct read call each
//
// Host "user memory" is a run of kernel pages, pinned by taking a reference on each page.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/block/block_layer.h"
#include "base/host/file_block_device.h"
#include "memory/cache/file_io.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "vfs/block/async_io.h"
#include "vfs/block/block_device_file.h"
#include "vfs/files/descriptor_table.h"
#include "memory/ramstore/ramstore.h"
#include "vfs/bench/bench_task.h"
#include "vfs/block/async_request.h"
#include "vfs/block/block_device.h"
#include "vfs/block/direct_io.h"
#include "vfs/block/tests/kernel_pages_pin.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"

namespace kern {
namespace {

constexpr u32 total = 64u << 20;
constexpr u32 request = 1u << 20;
constexpr u32 chunk = 64u << 10;

u8 pattern_byte(u32 off) { return u8(off * 7 / 4096 + off); }

// The device, its bytes also held in memory for the copy, and a 1 MB buffer of pinnable pages.
struct direct_setup {
    file_block_device* disk = nullptr;
    block_device_record* dev = nullptr;
    std::vector<u8> bytes;
    u8* buffer = nullptr;
};

direct_setup* direct_ready() {
    static direct_setup s;
    static bool ok = [] {
        if (!bench_task_ready(0xfffffffe))
            return false;
        char tmpl[] = "/dev/shm/iobenchXXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        std::string image = std::string(tmpl) + "/disk.img";
        s.disk = file_block_device_open(image, device_number_of(7, 21), total, true);
        unlink(image.c_str());
        rmdir(tmpl);
        if (!s.disk)
            return false;
        s.bytes.resize(total);
        for (u32 i = 0; i < total; ++i)
            s.bytes[i] = pattern_byte(i);
        if (pwrite(s.disk->fd, s.bytes.data(), total, 0) != ssize_t(total))
            return false;
        s.dev = block_device_get_by_number(device_number_of(7, 21));
        s.buffer = static_cast<u8*>(pages_alloc_exact(request, alloc_kernel));
        direct_io_pin = kernel_pages_pin;
        return s.dev && s.buffer && block_device_set_block_size(s.dev, 4096) == 0;
    }();
    return ok ? &s : nullptr;
}

// As a read of the device file opened for direct I/O reaches the device cache's operation.
long direct_read(direct_setup* s, u8* into, u32 bytes, s64 at) {
    static open_file device_file{};
    file_mapping_record* m = s->dev->inode->mapping;
    device_file.mapping = m;
    io_segment seg{u32(uptr(into)), bytes};
    async_request r;
    async_request_init_sync(&r, &device_file, at, bytes);
    return m->ops->direct_io(0, &r, &seg, at, 1);
}

void direct_read_64m(benchmark::State& st) {
    direct_setup* s = direct_ready();
    if (!s)
        return st.SkipWithError("setup");
    for (auto _ : st) {
        for (u32 off = 0; off < total; off += request)
            if (direct_read(s, s->buffer, request, off) != long(request))
                return st.SkipWithError("short read");
        benchmark::ClobberMemory();
    }
    if (std::memcmp(s->buffer, s->bytes.data() + total - request, request))
        return st.SkipWithError("the last request read other bytes");
    st.SetBytesProcessed(s64(st.iterations()) * total);
}

void memcpy_64m(benchmark::State& st) {
    direct_setup* s = direct_ready();
    if (!s)
        return st.SkipWithError("setup");
    for (auto _ : st) {
        for (u32 off = 0; off < total; off += request)
            std::memcpy(s->buffer, s->bytes.data() + off, request);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(s64(st.iterations()) * total);
}

// What the device itself costs for the same pieces: the image read straight into the pinned
// pages, a vector of pages a piece, as the device model reads a request.
void device_read_64m(benchmark::State& st) {
    direct_setup* s = direct_ready();
    if (!s)
        return st.SkipWithError("setup");
    constexpr u32 pages = request / page_size;
    iovec iov[pages];
    for (u32 i = 0; i < pages; ++i)
        iov[i] = {s->buffer + i * page_size, page_size};
    for (auto _ : st) {
        for (u32 off = 0; off < total; off += request)
            if (preadv(s->disk->fd, iov, int(pages), off_t(off)) != ssize_t(request))
                return st.SkipWithError("short read");
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(s64(st.iterations()) * total);
}

// Two 64 MB files of a memory file system: the source filled once, the target overwritten
// in place by every pass.
struct memory_files {
    open_file* source = nullptr;
    open_file* target = nullptr;
};

memory_files* files_ready() {
    static memory_files f;
    static bool ok = [] {
        if (!bench_task_ready(0xfffffffe) || (!fstype_find(ramstore_type.name) && fstype_register(&ramstore_type)))
            return false;
        static char options[] = "";
        mount_public* ram = fstype_mount_into(&ramstore_type, 0, "iobench", options);
        if (is_err(ram))
            return false;
        bench_task_root(ram);
        constexpr u32 open_create_read_write = 0x40 | 0x2;
        f.source = open_by_kernel_path("source", open_create_read_write, 0644);
        f.target = open_by_kernel_path("target", open_create_read_write, 0644);
        if (is_err(f.source) || is_err(f.target))
            return false;
        std::vector<char> piece(chunk);
        s64 pos = 0, tpos = 0;
        for (u32 off = 0; off < total; off += chunk) {
            for (u32 i = 0; i < chunk; ++i)
                piece[i] = char(pattern_byte(off + i));
            if (file_write(f.source, piece.data(), chunk, &pos) != long(chunk) ||
                file_write(f.target, piece.data(), chunk, &tpos) != long(chunk))
                return false;
        }
        return true;
    }();
    return ok ? &f : nullptr;
}

void splice_64m(benchmark::State& st) {
    memory_files* f = files_ready();
    if (!f)
        return st.SkipWithError("setup");
    for (auto _ : st) {
        s64 in = 0, out = 0;
        while (in < total) {
            long n = splice_direct(f->source, &in, f->target, &out, u32(total - in), 0);
            if (n <= 0)
                return st.SkipWithError("splice moved nothing");
        }
    }
    st.SetBytesProcessed(s64(st.iterations()) * total);
}

void read_write_64m(benchmark::State& st) {
    memory_files* f = files_ready();
    if (!f)
        return st.SkipWithError("setup");
    static std::vector<char> buf(chunk);
    for (auto _ : st) {
        s64 in = 0, out = 0;
        for (u32 off = 0; off < total; off += chunk)
            if (file_read(f->source, buf.data(), chunk, &in) != long(chunk) ||
                file_write(f->target, buf.data(), chunk, &out) != long(chunk))
                return st.SkipWithError("short read or write");
    }
    st.SetBytesProcessed(s64(st.iterations()) * total);
}

// The device file opened for direct reads in the task's descriptor table, a context of 64
// events whose ring lies in pinned pages, and 64 control blocks of 4 KB reads 1 MB apart.
constexpr u32 queued = 64;
constexpr u32 small = 4096;

struct queued_setup {
    open_file* file = nullptr;
    int fd = -1;
    u32 context = 0;
    async_io_block blocks[queued]{};
    u32 pointers[queued]{};
    async_io_event events[queued]{};
    u8* buffer = nullptr;  // one page per request
};

queued_setup* queued_ready() {
    static queued_setup q;
    static bool ok = [] {
        direct_setup* s = direct_ready();
        if (!s)
            return false;
        static address_space_record space{};
        space.structural_count = space.user_count = 1;
        task_record& self = bench_task.task;
        self.own_address_space = &space;
        auto* table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        if (!table)
            return false;
        fd_table_init(table);
        self.files = table;
        open_file* f = file_object_alloc();
        if (!f)
            return false;
        f->mode = file_mode_read;
        f->status_flags = file_status_direct | file_status_no_atime;
        f->ops = &block_device_file_operations;
        f->inode = s->dev->inode;
        f->mapping = s->dev->inode->mapping;
        q.fd = fd_alloc(0, 0);
        if (q.fd < 0)
            return false;
        fd_slot_install(u32(q.fd), f);
        q.file = f;
        async_ring_map = kernel_ring_map;
        async_ring_unmap = kernel_ring_unmap;
        if (async_io_setup_call(queued, &q.context) != 0)
            return false;
        q.buffer = static_cast<u8*>(pages_alloc_exact(queued * small, alloc_kernel));
        if (!q.buffer)
            return false;
        for (u32 i = 0; i < queued; ++i) {
            async_io_block& b = q.blocks[i];
            b.user_data = i;
            b.opcode = async_op_read;
            b.descriptor = u32(q.fd);
            b.buffer = uptr(q.buffer + i * small);
            b.count = small;
            b.offset = s64(i) * request;
            q.pointers[i] = u32(uptr(&b));
        }
        return true;
    }();
    return ok ? &q : nullptr;
}

void async_read_64(benchmark::State& st) {
    queued_setup* q = queued_ready();
    if (!q)
        return st.SkipWithError("setup");
    for (auto _ : st) {
        if (async_io_submit_call(q->context, queued, reinterpret_cast<async_io_block**>(q->pointers)) != long(queued))
            return st.SkipWithError("submit");
        // The disk's finished requests, delivered as its interrupt would deliver them.
        block_completions_run();
        if (async_io_getevents_call(q->context, queued, queued, q->events, nullptr) != long(queued))
            return st.SkipWithError("reap");
        for (const async_io_event& e : q->events)
            if (e.result != long(small))
                return st.SkipWithError("a short read");
    }
    st.SetItemsProcessed(s64(st.iterations()) * queued);
}

void sync_read_64(benchmark::State& st) {
    queued_setup* q = queued_ready();
    if (!q)
        return st.SkipWithError("setup");
    for (auto _ : st) {
        for (u32 i = 0; i < queued; ++i) {
            s64 pos = s64(i) * request;
            if (file_read(q->file, reinterpret_cast<char*>(q->buffer + i * small), small, &pos) != long(small))
                return st.SkipWithError("a short read");
        }
    }
    st.SetItemsProcessed(s64(st.iterations()) * queued);
}

BENCHMARK(direct_read_64m)->Name("direct_read_64m/1m")->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_64m)->Name("memcpy_64m/1m")->Unit(benchmark::kMillisecond);
BENCHMARK(device_read_64m)->Name("device_read_64m/1m")->Unit(benchmark::kMillisecond);
BENCHMARK(splice_64m)->Name("splice_64m")->Unit(benchmark::kMillisecond);
BENCHMARK(read_write_64m)->Name("read_write_64m/64k")->Unit(benchmark::kMillisecond);
BENCHMARK(async_read_64)->Name("async_read_64x4k")->Unit(benchmark::kMicrosecond);
BENCHMARK(sync_read_64)->Name("sync_read_64x4k")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kern
