// 64 MB through a pipe in 64 KB writes beside one memcpy of the same bytes (a pipe copies each
// byte twice: in from the writer, out to the reader).
//
//   pipe_64m              one host thread plays both ends, each write read back at once
//   pipe_64m_two_threads  a writer and a reader on two host threads (CPUs 0 and 1)
//
// The host has no scheduler to put a thread to sleep, neither on the pipe's queue nor on its
// lock: in the two-thread form a host lock is taken around every pipe call and given up, with
// the pipe lock, while a side waits for the other, so the pipe lock is never contended and a
// wait is a yield until the other side moved.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/host/hw_fake.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/bench/bench_node.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

constexpr u32 total = 64u << 20;
constexpr u32 chunk = 64u << 10;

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

// A pipe inode of no file system with its two ends.
struct bench_pipe {
    inode_record inode{};
    direntry entry{};
    open_file r{}, w{};
    pipe_record* pipe = nullptr;

    bench_pipe() {
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_fifo | 0600;
        // No time stamps: they would want a mounted path, and are not what is measured.
        inode.flags |= inode_flag_no_cmtime;
        entry.inode = &inode;
        pipe = pipe_record_alloc(&inode);
        pipe->readers = pipe->writers = 1;
        inode.special = pipe;
        r.inode = w.inode = &inode;
        w.path.entry = &entry;
        r.status_flags = file_status_no_atime;
        r.mode = file_mode_read;
        w.mode = file_mode_write;
        r.ops = &pipe_read_end_ops;
        w.ops = &pipe_write_end_ops;
    }
    ~bench_pipe() {
        inode.special = nullptr;
        pipe_record_free(pipe);
    }
};

void pipe_write_read(benchmark::State& state) {
    if (!bench_node_ready()) {
        state.SkipWithError("no memory node");
        return;
    }
    std::vector<char> src(chunk, 'p'), dst(chunk);
    for (auto _ : state) {
        auto* p = new bench_pipe;
        static host_task t;
        thread_record* saved_thread = host_current_thread;
        task_record* saved_task = this_cpu(running_task);
        t.enter(0);
        for (u32 moved = 0; moved < total; moved += chunk) {
            if (p->w.ops->write(&p->w, src.data(), chunk, nullptr) != long(chunk)) std::abort();
            if (p->r.ops->read(&p->r, dst.data(), chunk, nullptr) != long(chunk)) std::abort();
        }
        host_current_thread = saved_thread;
        this_cpu(running_task) = saved_task;
        benchmark::DoNotOptimize(dst.data());
        delete p;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
}
BENCHMARK(pipe_write_read)->Name("pipe_64m")->Unit(benchmark::kMillisecond)->UseRealTime();

// Held around every pipe call of the two-thread form; given up while a side waits. A spinning
// lock: a sleeping one would measure the host's sleeping-lock hand-offs rather than the pipe.
struct call_lock_record {
    std::atomic<bool> held{false};
    void lock() {
        while (held.exchange(true, std::memory_order_acquire))
            while (held.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
    void unlock() { held.store(false, std::memory_order_release); }
} call_lock;

// A side that cannot go on waits until the other one changed the ring (with the host's
// scheduler asked now and then, should the other side not be running).
void wait_for_other_side(pipe_record* pipe) {
    u32 seen = __atomic_load_n(&pipe->used, __ATOMIC_ACQUIRE);
    call_lock.unlock();
    for (u32 spins = 0; __atomic_load_n(&pipe->used, __ATOMIC_ACQUIRE) == seen; spins++) {
        if (spins % 4096 == 4095)
            std::this_thread::yield();
        else
            __builtin_ia32_pause();
    }
    call_lock.lock();
}

void pipe_two_threads(benchmark::State& state) {
    if (!bench_node_ready()) {
        state.SkipWithError("no memory node");
        return;
    }
    std::vector<char> src(chunk, 'p');
    for (auto _ : state) {
        auto* p = new bench_pipe;
        task_record* saved_tasks[2] = {per_cpu(running_task, 0), per_cpu(running_task, 1)};
        void (*saved_hook)(pipe_record*) = pipe_wait_hook;
        pipe_wait_hook = wait_for_other_side;
        bool ok = true;
        std::thread writer([&] {
            host_task t;
            t.enter(0);
            for (u32 moved = 0; moved < total;) {
                std::lock_guard g(call_lock);
                long n = p->w.ops->write(&p->w, src.data(), chunk, nullptr);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                moved += u32(n);
            }
        });
        std::thread reader([&] {
            host_task t;
            t.enter(1);
            std::vector<char> dst(chunk);
            for (u32 moved = 0; moved < total;) {
                std::lock_guard g(call_lock);
                long n = p->r.ops->read(&p->r, dst.data(), chunk, nullptr);
                if (n <= 0) {
                    ok = false;
                    break;
                }
                moved += u32(n);
            }
            benchmark::DoNotOptimize(dst.data());
        });
        writer.join();
        reader.join();
        pipe_wait_hook = saved_hook;
        per_cpu(running_task, 0) = saved_tasks[0];
        per_cpu(running_task, 1) = saved_tasks[1];
        delete p;
        if (!ok) {
            state.SkipWithError("a pipe call failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * total);
}
BENCHMARK(pipe_two_threads)->Name("pipe_64m_two_threads")->Unit(benchmark::kMillisecond)->UseRealTime();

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
