// The C part of a null system call (an empty slot: table lookup, thunk, result, return work)
// as each entry runs it, with a hand-built frame from user mode.
#include <benchmark/benchmark.h>

#include "base/user_return.h"
#include "x86/register_frame.h"
#include "x86/segments.h"
#include "x86/thread.h"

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

BENCHMARK(null_call_int80)->Name("syscall/null/int80_c_part");
BENCHMARK(null_call_sysenter)->Name("syscall/null/sysenter_c_part");

}  // namespace
