#pragma once
// Kernel threads: one creator thread forks them all, so each starts from a clean context; a
// new thread parks until its creator's caller wakes it. A thread is asked to stop through a
// small control record on its own stack, found through its vfork_waiter. Worker threads run
// the works queued on their worker record one at a time.
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/waits/completion.h"
#include "sched/waits/wait.h"

namespace kern {

struct task_record;

using system_thread_fn = int (*)(void* data);

struct system_thread_request {
    system_thread_fn fn;
    void* data;
    s32 node;
    task_record* result;
    completion_record done;
    list_node link;
};

struct system_thread_control {
    u32 stop;
    void* data;
    completion_record exited;
};

extern task_record* thread_creator_task;

// A new thread running fn(data), parked until woken (task_wake); the creator's error as an
// error value. The name is formatted into the task's 16-byte command name.
task_record* system_thread_spawn(system_thread_fn fn, void* data, s32 node, const char* name_format, ...)
    __attribute__((format(printf, 4, 5)));
// Asks the thread to stop, wakes it and waits for its exit; its exit code (-4 when it was
// stopped before it first ran). A thread that may end on its own is reaped at once and its
// record freed: whoever halts such a thread holds a use of it (task_record_get) from before it
// was woken until after the halt.
int system_thread_halt(task_record* task);
int system_thread_stop_requested();
bool system_thread_stop_or_freeze_check(u8* was_frozen);
void system_thread_pin_cpu(task_record* task, int cpu);
void* system_thread_own_data(task_record* task);
int system_thread_trampoline(void* request);
int system_thread_spawner_main(void*);
// A thread running fn(arg) at once (cpu >= 0: bound to that CPU); ends when fn returns.
task_record* system_thread_run(void (*fn)(void*), void* arg, const char* name, int cpu);
// The same, parked until woken (task_wake): its policy can be set before its first turn.
// Creating sleeps until the creator thread has forked it, so it needs preemption on.
task_record* system_thread_prepare(void (*fn)(void*), void* arg, const char* name, int cpu);

struct thread_work;

struct thread_worker {
    spinlock lock;   // interrupts off
    list_node works;
    task_record* task;
    thread_work* current;
};

struct thread_work {
    list_node link;
    void (*fn)(thread_work* work);
    wait_head_record done_wait;   // not used here
    thread_worker* worker;
};

void thread_worker_init(thread_worker* worker);
int thread_worker_main(void* worker);
int thread_worker_queue(thread_worker* worker, thread_work* work);
void thread_worker_flush_item(thread_work* work);
void thread_worker_flush(thread_worker* worker);

}  // namespace kern
