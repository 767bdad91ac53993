// The graph tracer's return stacks: one of 50 records per task (and per idle CPU), the return
// hook that swaps a return address for the trampoline, the pop the trampoline calls, and the
// registration of the one pair of callbacks. Runs on every traced call: built without the
// entry call.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "memory/cache/fault_safe_access.h"
#include "core/log/warn.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "sched/waits/notifier.h"
#include "services/power_notifier.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/function_trace.h"
#include "trace/trace_clock.h"
#include "trace/trace_core.h"
#include "trace/tracepoint.h"

namespace kern {

// Keeps a stack of pending return addresses for each traced task and lets the trampoline find its
// way back. On a function's entry graph_return_hook replaces the return address with the
// trampoline, asks the entry callback and pushes the old address; when the function returns,
// graph_return_pop checks the top record, reports the call and hands the old address back.
// Registration gives out the stacks before it installs the callbacks and starts the hook, and
// unregistering swaps in the stubs first. The per-task depth, -1 when empty, ties push, pop and
// the scheduler probe together.
graph_entry_func graph_entry_callback_slot = graph_entry_stub;
graph_return_func graph_return_callback_slot = graph_return_stub;
// Written under fnhook_mutex with release order; the task and idle stack setup read it without the
// mutex, with acquire order.
int graph_active;
// The first graph_filter_count entries are the ones compared. The list counts only while
// graph_filter_on is set, and then an empty list lets no call start a trace.
uptr graph_filter_functions[graph_filter_max];
int graph_filter_count;
int graph_filter_on;

namespace {

// Holds the mutex for a scope, so the early returns in register and unregister release it too.
struct fnhook_mutex_hold {
    fnhook_mutex_hold() { mutex_acquire(&fnhook_mutex); }
    ~fnhook_mutex_hold() { mutex_release(&fnhook_mutex); }
};

notify_block graph_power_notifier = {.callback = graph_power_event, .next = nullptr, .priority = 0};
// One stack per CPU for its idle thread, kept when the tracer is unregistered and used again at
// the next registration.
graph_return_record* graph_idle_stacks[max_cpus];
constexpr int graph_batch = 32;

graph_return_record* stack_of(task_record* t) { return static_cast<graph_return_record*>(t->graph_stack); }

// Resets a task's tracing state and then publishes the stack. The pointer goes last, because
// graph_return_push takes a non-null stack as leave to use the depth; a hook running in between
// finds either no stack or an empty one at depth -1.
void stack_give(task_record* t, void* stack) {
    __atomic_store_n(&t->graph_pause, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&t->graph_overrun, 0, __ATOMIC_RELAXED);
    t->graph_timestamp = 0;
    t->graph_depth = -1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&t->graph_stack, stack, __ATOMIC_RELEASE);
}

// Corruption: stop all function tracing for good and continue where nothing returns.
uptr stack_corrupt() {
    fnhook_pause_all();
    return uptr(graph_return_halt);
}

// Hands out up to 32 stacks per pass under the task-list lock; -12, or 0 once every thread has one.
int stacks_give_all() {
    void** list = static_cast<void**>(sized_alloc(graph_batch * sizeof(void*), alloc_kernel | alloc_zero));
    if (!list) return -enomem;
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!(cpu_online_word & (1u << cpu))) continue;
        task_record* idle = cpu_run_queue(cpu)->idle_thread;
        // Idle threads take their stack from the per-CPU table. This works here because
        // graph_active is already set; otherwise the call would return without giving one.
        if (idle && !idle->graph_stack) graph_idle_stack_init(idle, cpu);
    }
    int r = 0;
    for (;;) {
        for (int i = 0; i < graph_batch; i++) {
            list[i] = sized_alloc(graph_stack_bytes, alloc_kernel);
            if (!list[i]) {
                for (int j = 0; j < i; j++) object_free(list[j]);
                r = -enomem;
                goto done;
            }
        }
        int used = 0;
        bool again = false;
        u32 flags = rwlock_read_acquire_irqsave(&task_list_lock);
        for (list_node* n = all_tasks.next; n != &all_tasks && !again; n = n->next) {
            task_record* leader = container_of(n, task_record, all_tasks_link);
            task_record* t = leader;
            do {
                if (!t->graph_stack) {
                    if (used == graph_batch) {
                        // The break leaves the thread loop, and the condition on again then ends
                        // the walk over the leaders. The next pass starts from the head and skips
                        // the threads already served.
                        again = true;
                        break;
                    }
                    stack_give(t, list[used]);
                    // A cleared slot now belongs to the task; the slots from used upward are still
                    // ours and are freed after the lock is dropped.
                    list[used++] = nullptr;
                }
                t = thread_group_next(t);
            } while (t != leader);
        }
        rwlock_read_release_irqrestore(&task_list_lock, flags);
        for (int i = used; i < graph_batch; i++) object_free(list[i]);
        if (!again) break;
    }
done:
    object_free(list);
    return r;
}

}  // namespace

int graph_entry_stub(graph_entry_info*) { return 0; }
void graph_return_stub(graph_return_info*) {}

#if !KERN_IMAGE
// The host build has no trampoline to return through: tests call the pop themselves.
extern "C" void graph_return_trampoline() { __builtin_trap(); }
#endif

extern "C" [[noreturn]] KERN_ASMLINKAGE void graph_return_halt() {
    panic_halt("function graph: corrupted return stack, return address unknown");
}

// Returns 0 and the index used, or -16 when the task has no stack or the stack is full. Indexes
// run from 0 to graph_stack_depth - 1; a call beyond that is counted in graph_overrun and runs
// untraced.
int graph_return_push(uptr ret, uptr function, s32* depth, uptr frame_pointer) {
    task_record* t = current_task();
    graph_return_record* stack = stack_of(t);
    if (!stack) return -ebusy;
    if (t->graph_depth >= graph_stack_depth - 1) {
        __atomic_fetch_add(&t->graph_overrun, 1, __ATOMIC_RELAXED);
        return -ebusy;
    }
    u64 now = tclock_local();
    // The index first: an interrupt arriving now uses the next entry, not this one.
    s32 index = ++t->graph_depth;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    stack[index] = {u32(ret), u32(function), now, 0, u32(frame_pointer)};
    *depth = index;
    return 0;
}

// Runs at a function's entry with slot pointing at its return address. The slot is changed first
// and put back when the entry callback refuses or the push fails; the trampoline must not stay in
// a slot without a pushed record, or the pop would take another call's address.
extern "C" KERN_ASMLINKAGE void graph_return_hook(uptr* slot, uptr function, uptr frame_pointer) {
    task_record* t = current_task();
    // A paused task takes no new hooks, but calls hooked before the pause still return through the
    // pop, which doesn't look at the counter.
    if (__atomic_load_n(&t->graph_pause, __ATOMIC_RELAXED)) return;
    uptr old;
    uptr tramp = uptr(graph_return_trampoline);
    // Both accesses may fault, so they go through the fault-tolerant helpers; a failure pauses
    // function tracing before the warning is printed.
    if (fault_safe_kernel_read(&old, slot, sizeof old) || fault_safe_kernel_write(slot, &tramp, sizeof tramp)) {
        fnhook_pause_all();
        warn_file_line_fmt(__FILE__, __LINE__, "function graph: return address at %p unreadable\n",
                           static_cast<void*>(slot));
        return;
    }
    // The depth is the index the push will use: an empty stack at -1 gives depth 0.
    graph_entry_info info = {u32(function), t->graph_depth + 1};
    s32 depth;
    if (!graph_entry_callback_slot(&info) || graph_return_push(old, function, &depth, frame_pointer) == -ebusy)
        *slot = old;
}

// Called by the trampoline; the result is the address to continue at. If the index, the frame
// pointer or the saved address is wrong, there is no known place to return to, and the result is
// graph_return_halt, which panics.
extern "C" KERN_ASMLINKAGE uptr graph_return_pop(uptr frame_pointer) {
    task_record* t = current_task();
    graph_return_record* stack = stack_of(t);
    s32 index = t->graph_depth;
    if (!stack || index < 0 || index >= graph_stack_depth) {
        uptr to = stack_corrupt();
        warn_file_line_fmt(__FILE__, __LINE__, "function graph: return with index %d\n", index);
        return to;
    }
    graph_return_record* e = &stack[index];
    // The frame pointer stored at entry has to match the one at return. A mismatch means this
    // record belongs to another call, and its address would lead to the wrong caller.
    if (e->fp != u32(frame_pointer)) {
        uptr to = stack_corrupt();
        warn_file_line_fmt(__FILE__, __LINE__,
                           "function graph: frame pointer %#x expected, %#x found (function %#x, return %#x)\n",
                           e->fp, u32(frame_pointer), e->func, e->ret);
        return to;
    }
    graph_return_info info = {e->func, e->calltime, 0, u32(__atomic_load_n(&t->graph_overrun, __ATOMIC_RELAXED)),
                              index};
    // Copied out before the callback and before the record is given up below.
    uptr ret = e->ret;
    info.rettime = tclock_local();
    graph_return_callback_slot(&info);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    // Lowered only after the callback, so that an interrupt arriving meanwhile pushes above this
    // record and doesn't overwrite it. The fence keeps the compiler from moving the store up.
    t->graph_depth = index - 1;
    if (!ret) {
        uptr to = stack_corrupt();
        warn_file_line_fmt(__FILE__, __LINE__, "function graph: zero return address (function %#x)\n", info.func);
        return to;
    }
    return ret;
}

// The fields are cleared first, so a new task doesn't go on using a stack pointer copied from
// another. If the allocation fails, the task runs on untraced, since the push refuses a null
// stack.
void graph_return_stack_init_task(task_record* t) {
    t->graph_stack = nullptr;
    t->graph_depth = -1;
    if (!__atomic_load_n(&graph_active, __ATOMIC_ACQUIRE)) return;
    if (void* stack = sized_alloc(graph_stack_bytes, alloc_kernel)) stack_give(t, stack);
}

void graph_return_stack_free_task(task_record* t) {
    void* stack = t->graph_stack;
    // Cleared before the memory is freed, so a traced call in between finds no stack.
    t->graph_stack = nullptr;
    object_free(stack);
}

void graph_idle_stack_init(task_record* t, int cpu) {
    t->graph_depth = -1;
    if (t->graph_stack && t->graph_stack != graph_idle_stacks[cpu])
        warn_file_line_fmt(__FILE__, __LINE__, "function graph: idle task of CPU %d has another stack\n", cpu);
    if (!__atomic_load_n(&graph_active, __ATOMIC_ACQUIRE)) return;
    // Allocated once per CPU and then reused; stack_give below empties it again each time.
    if (!graph_idle_stacks[cpu])
        graph_idle_stacks[cpu] = static_cast<graph_return_record*>(sized_alloc(graph_stack_bytes, alloc_kernel));
    if (graph_idle_stacks[cpu]) stack_give(t, graph_idle_stacks[cpu]);
}

// Takes the time a task was switched out off its open calls by moving their start times forward. A
// call begun at 100, switched out at 150, back at 400 and returning at 420 gets the start 350 and
// the duration 70. With the option bit set nothing is moved, and the time away counts.
void graph_switch_probe(void*, task_record* prev, task_record* next) {
    if (trace_option_word & trace_opt_graph_1) return;
    u64 now = tclock_local();
    prev->graph_timestamp = now;
    graph_return_record* stack = stack_of(next);
    // A timestamp of 0 means the task has not been switched out since it got its stack, so there
    // is no time to take off.
    if (!next->graph_timestamp || !stack) return;
    u64 slept = now - next->graph_timestamp;
    for (s32 i = next->graph_depth; i >= 0; i--) stack[i].calltime += slept;
}

// Suspend's prepare and post events: the task that suspends keeps its return addresses across
// the sleep.
int graph_power_event(notify_block*, unsigned long event, void*) {
    // A counter on the suspending task itself: the hook leaves return addresses alone while it is
    // not 0, and the done event takes back what prepare added.
    if (event == power_event_suspend_prepare) __atomic_fetch_add(&current_task()->graph_pause, 1, __ATOMIC_SEQ_CST);
    else if (event == power_event_suspend_done) __atomic_fetch_sub(&current_task()->graph_pause, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// Accepts one pair at a time; a second caller gets -16 until the first unregisters.
int graph_tracer_register(graph_return_func ret, graph_entry_func entry) {
    fnhook_mutex_hold hold;
    if (graph_active) return -ebusy;
    power_notifier_register(&graph_power_notifier);
    // Set before the walk, so a task created meanwhile gets its stack from
    // graph_return_stack_init_task even if the walk misses it.
    __atomic_store_n(&graph_active, 1, __ATOMIC_RELEASE);
    int r = stacks_give_all();
    if (!r) {
        r = tracepoint_probe_add("sched_switch", reinterpret_cast<void*>(graph_switch_probe), nullptr);
        if (r) log_printf("function graph: scheduler probe not attached (%d)\n", r);
    }
    if (r) {
        power_notifier_unregister(&graph_power_notifier);
        __atomic_store_n(&graph_active, 0, __ATOMIC_RELEASE);
        return r;
    }
    // Both slots are filled before the hook starts, so the first traced call already meets the new
    // pair.
    graph_return_callback_slot = ret;
    graph_entry_callback_slot = entry;
    r = fnhook_startup(&fnhook_shared_ops, fnhook_start_graph_caller);
    if (r) {
        // Nothing was started: leave no pair behind that would refuse the next registration.
        graph_return_callback_slot = graph_return_stub;
        graph_entry_callback_slot = graph_entry_stub;
        tracepoint_probe_remove("sched_switch", reinterpret_cast<void*>(graph_switch_probe), nullptr);
        power_notifier_unregister(&graph_power_notifier);
        __atomic_store_n(&graph_active, 0, __ATOMIC_RELEASE);
    }
    return r;
}

void graph_tracer_unregister() {
    fnhook_mutex_hold hold;
    if (!graph_active) return;
    // Cleared first, so new tasks stop getting stacks. The existing stacks are not freed here:
    // calls still open have the trampoline as their return address and need their records, and the
    // return stub takes their reports.
    __atomic_store_n(&graph_active, 0, __ATOMIC_RELEASE);
    graph_return_callback_slot = graph_return_stub;
    graph_entry_callback_slot = graph_entry_stub;
    fnhook_shutdown(&fnhook_shared_ops, fnhook_stop_graph_caller);
    power_notifier_unregister(&graph_power_notifier);
    tracepoint_probe_remove("sched_switch", reinterpret_cast<void*>(graph_switch_probe), nullptr);
}

#if !KERN_IMAGE
void graph_forget() {
    {
        u32 flags = rwlock_read_acquire_irqsave(&task_list_lock);
        for (list_node* n = all_tasks.next; n != &all_tasks; n = n->next) {
            task_record* leader = container_of(n, task_record, all_tasks_link);
            task_record* t = leader;
            do {
                bool idle = false;
                // A task holding a per-CPU idle stack only loses its pointer here; the memory is
                // freed once, from the table, in the last loop.
                for (int cpu = 0; cpu < max_cpus; cpu++) idle |= t->graph_stack && t->graph_stack == graph_idle_stacks[cpu];
                if (!idle) object_free(t->graph_stack);
                t->graph_stack = nullptr;
                t = thread_group_next(t);
            } while (t != leader);
        }
        rwlock_read_release_irqrestore(&task_list_lock, flags);
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (task_record* idle = cpu_run_queue(cpu)->idle_thread; idle && idle->graph_stack == graph_idle_stacks[cpu])
            idle->graph_stack = nullptr;
        object_free(graph_idle_stacks[cpu]);
        graph_idle_stacks[cpu] = nullptr;
    }
}
#endif

}  // namespace kern
