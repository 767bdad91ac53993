// A null system call (an empty slot) by the int 0x80 entry's C part, from a task whose system-
// call events were enabled and disabled again (the flag set and cleared on every task by the
// events' own enable and disable), beside the same call from a task whose flag was never set.
#include <benchmark/benchmark.h>

#include "base/user_return.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "trace/tracepoint.h"
#include "x86/debug/trace_hooks.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"
#include "x86/task/thread.h"

namespace {

using namespace kern;

struct caller {
    task_record task{};
    thread_record thread{};
    address_space_record* space_marker = nullptr;
};
caller events_were_on, never_flagged;

register_frame user_frame() {
    register_frame f{};
    f.cs = user_code_selector;
    f.ss = user_data_selector;
    f.flags = 0x202;
    f.ip = 0x10424;
    return f;
}

void caller_start(caller& c) {
    c.task.stack = &c.thread;
    c.thread.owner_task = &c.task;
    c.thread.user_address_limit = 0xbfffffff;
    host_current_thread = &c.thread;
}

void null_calls(benchmark::State& state) {
    register_frame f = user_frame();
    for (auto _ : state) {
        f.orig_ax = 17;
        kern_syscall_int80(&f);
        benchmark::DoNotOptimize(f.ax);
    }
}

void syscall_events_off(benchmark::State& state) {
    caller_start(events_were_on);
    // The events' enable walks every thread with a user space: this one alone, for the while.
    task_record* t = &events_were_on.task;
    t->own_address_space = reinterpret_cast<address_space_record*>(&events_were_on.space_marker);
    if (!all_tasks.next) list_init(&all_tasks);
    list_add(&t->all_tasks_link, &all_tasks);
    syscall_tracepoints_ref_get();
    bool set = thread_flag_test(&events_were_on.thread, tif_syscall_tracepoint);
    syscall_tracepoints_ref_put();
    list_del_init(&t->all_tasks_link);
    t->own_address_space = nullptr;
    if (!set || thread_flag_test(&events_were_on.thread, tif_syscall_tracepoint))
        return state.SkipWithError("the events' enable and disable did not move the flag");
    null_calls(state);
}
BENCHMARK(syscall_events_off)->Name("syscall/null_events_off");

void syscall_floor_flag_never_set(benchmark::State& state) {
    caller_start(never_flagged);
    null_calls(state);
}
BENCHMARK(syscall_floor_flag_never_set)->Name("syscall/null_floor_flag_never_set");

}  // namespace
