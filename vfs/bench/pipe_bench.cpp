// 64 MB through a pipe in 64 KB writes from one thread to another, beside one memcpy of the
// same bytes (a pipe copies each byte twice: in from the writer, out to the reader).
//
// The host cannot put a thread to sleep on the pipe's inode mutex, so the two threads also
// take one host mutex around their pipe calls and give it up while the pipe makes them wait:
// the kernel mutex is then never contended, and the pipe's own blocking decides the hand-over.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/task_record.h"
#include "memory/sized_alloc.h"
#include "vfs/bench/bench_node.h"
#include "vfs/direntry.h"
#include "vfs/inode.h"
#include "vfs/open_file.h"
#include "vfs/pipe.h"
#include "x86/thread.h"

namespace kern {
namespace {

constexpr u32 total = 64u << 20;
constexpr u32 chunk = 64u << 10;

std::mutex turn;
void hand_over(pipe_record*) {
    turn.unlock();
    std::this_thread::yield();
    turn.lock();
}

struct host_task {
    task_record task{};
    thread_record thread{};
    void enter(int cpu) {
        task.stack = &thread;
        thread.owner_task = &task;
        thread.user_address_limit = ~0u;
        host_set_current_cpu(cpu);
        this_cpu(running_task) = &task;
        host_current_thread = &thread;
    }
};

void pipe_two_threads(benchmark::State& state) {
    if (!bench_node_ready()) {
        state.SkipWithError("no memory node");
        return;
    }
    static inode_record inode{};
    static direntry entry{};
    inode_init_once_fields(&inode);
    inode_init_fields(nullptr, &inode);
    inode.mode = inode_mode_fifo | 0600;
    // No time stamps: they would want a mounted path, and are not what is measured.
    inode.flags |= inode_flag_no_cmtime;
    entry.inode = &inode;
    std::vector<char> src(chunk, 'p'), dst(chunk);
    pipe_wait_hook = hand_over;
    for (auto _ : state) {
        pipe_record* pipe = pipe_record_alloc(&inode);
        pipe->readers = pipe->writers = 1;
        inode.special = pipe;
        open_file r{}, w{};
        r.inode = w.inode = &inode;
        w.path.entry = &entry;
        r.status_flags = file_status_no_atime;
        r.mode = file_mode_read;
        w.mode = file_mode_write;
        r.ops = &pipe_read_end_ops;
        w.ops = &pipe_write_end_ops;
        std::thread writer([&] {
            host_task t;
            t.enter(1);
            std::lock_guard g(turn);
            for (u32 sent = 0; sent < total; sent += chunk)
                if (w.ops->write(&w, src.data(), chunk, nullptr) != long(chunk)) std::abort();
        });
        host_task t;
        t.enter(0);
        {
            std::lock_guard g(turn);
            for (u32 got = 0; got < total;) {
                long n = r.ops->read(&r, dst.data(), chunk, nullptr);
                if (n <= 0) std::abort();
                got += u32(n);
            }
        }
        writer.join();
        benchmark::DoNotOptimize(dst.data());
        inode.special = nullptr;
        pipe_record_free(pipe);
    }
    pipe_wait_hook = nullptr;
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
}
BENCHMARK(pipe_two_threads)->Name("pipe_64m")->Unit(benchmark::kMillisecond)->UseRealTime();

void memcpy_once(benchmark::State& state) {
    std::vector<char> src(total, 'p'), dst(total);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), total);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
}
BENCHMARK(memcpy_once)->Name("memcpy_64m")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kern
