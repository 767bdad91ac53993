// A small program for debugger checks: a global counter a watchpoint can follow and a
// function a breakpoint can stop in, built with debug information like every program here.
// `debug_target threads` waits (up to 30 s) for a debugger to attach and set `go`, then has four
// threads call one function over and over, so that several reach a breakpoint in it at once.
#include "user/include/syscall.h"

using namespace user;

volatile int ticks;
// Set by the debugger once it is attached (threads mode).
volatile int go;

__attribute__((noinline)) void step_once(int by) { ticks = ticks + by; }

namespace {

constexpr int extra_threads = 3, thread_rounds = 1000;
volatile int thread_ticks;
volatile int tids[extra_threads];
alignas(16) char stacks[extra_threads][8192];

}  // namespace

__attribute__((noinline)) void thread_step() { __atomic_add_fetch(&thread_ticks, 1, __ATOMIC_RELAXED); }

void thread_loop(void*) {
    for (int i = 0; i < thread_rounds; i++) thread_step();
}

int threads_main() {
    for (int i = 0; i < 3000 && !go; i++) {
        const u32 ten_ms[2] = {0, 10000000};
        syscall_call(sys_nanosleep, long(ten_ms), 0);
    }
    if (!go) return 3;
    for (int i = 0; i < extra_threads; i++) {
        tids[i] = -1;
        if (thread_spawn_tid(clone_thread_flags | clone_child_set_tid | clone_child_clear_tid,
                             stacks[i] + sizeof stacks[i], thread_loop, nullptr, &tids[i]) <= 0)
            return 2;
    }
    thread_loop(nullptr);
    for (int i = 0; i < extra_threads; i++)
        while (__atomic_load_n(&tids[i], __ATOMIC_ACQUIRE)) syscall_call(sys_sched_yield);
    bool all = thread_ticks == (extra_threads + 1) * thread_rounds;
    const char line[] = "threads done\n";
    if (all) syscall_call(sys_write, 1, long(line), sizeof line - 1);
    return all ? 0 : 1;
}

int main(int argc, char** argv, char**) {
    if (argc > 1 && argv[1][0] == 't') return threads_main();
    for (int i = 1; i <= 3; i++) step_once(i);
    char line[] = "ticks 6\n";
    if (ticks != 6) line[6] = '?';
    syscall_call(sys_write, 1, long(line), sizeof line - 1);
    return ticks == 6 ? 0 : 1;
}
