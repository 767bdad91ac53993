// The C part of a null system call (an empty slot: table lookup, thunk, result, return work)
// as each entry runs it, with a hand-built frame from user mode; beside it, the floor of any
// dispatch: an empty handler called through a function pointer with the same frame.
#include <benchmark/benchmark.h>

#include "base/user_return.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"
#include "x86/task/thread.h"

namespace {

using namespace kern;

register_frame user_frame(u32 bp) {
    register_frame f{};
    f.cs = user_code_selector;
    f.ss = user_data_selector;
    f.flags = 0x202;
    f.ip = 0x10424;
    f.bp = bp;
    return f;
}

thread_record bench_thread;

void null_call_int80(benchmark::State& state) {
    host_current_thread = &bench_thread;
    bench_thread.user_address_limit = 0xbfffffff;
    register_frame f = user_frame(0);
    for (auto _ : state) {
        f.orig_ax = 17;
        kern_syscall_int80(&f);
        benchmark::DoNotOptimize(f.ax);
    }
}

void null_call_sysenter(benchmark::State& state) {
    host_current_thread = &bench_thread;
    bench_thread.user_address_limit = 0xbfffffff;
    bench_thread.sysenter_return_ip = 0x10424;
    static u32 sixth = 0;
    register_frame f = user_frame(u32(uptr(&sixth)));
    for (auto _ : state) {
        f.orig_ax = 17;
        f.bp = u32(uptr(&sixth));
        benchmark::DoNotOptimize(kern_syscall_sysenter(&f));
    }
}

// Kept out of line and reached through a pointer the compiler cannot see through.
__attribute__((noinline)) long empty_handler(register_frame* f) {
    benchmark::DoNotOptimize(f);
    return 0;
}
long (*volatile handler_slot)(register_frame*) = empty_handler;

void empty_handler_call(benchmark::State& state) {
    register_frame f = user_frame(0);
    for (auto _ : state) {
        f.ax = u32(handler_slot(&f));
        benchmark::DoNotOptimize(f.ax);
    }
}

BENCHMARK(empty_handler_call)->Name("syscall/null/empty_handler_call");
BENCHMARK(null_call_int80)->Name("syscall/null/int80_c_part");
BENCHMARK(null_call_sysenter)->Name("syscall/null/sysenter_c_part");

}  // namespace
