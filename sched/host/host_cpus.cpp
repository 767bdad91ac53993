#include "sched/host/host_cpus.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/assertion.h"
#include "base/host/hw_fake.h"
#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread.h"

// The idle task's first resumption lands here from the stack swap, with the task switched away
// from in eax; the stack is aligned as a call expects before entering the loop.
asm(R"(
    .text
    .globl kern_host_idle_entry
    .type kern_host_idle_entry, @function
kern_host_idle_entry:
    andl $-16, %esp
    call kern_host_idle_start
    ud2
    .size kern_host_idle_entry, . - kern_host_idle_entry
)");
extern "C" void kern_host_idle_entry();

namespace kern {

void new_task_first_run(task_record* prev);

namespace {

struct host_cpu {
    task_record task;
    thread_record thread;
    task_record idle;
    thread_record* idle_stack;  // kernel_stack_size bytes, its record at the base
    std::mutex lock;
    std::condition_variable wake;
    bool kicked;
    bool body_done;  // its task has returned: other threads run this CPU's callbacks
    u32 parks;
};

host_cpu* host_cpu_table[max_cpus];
u32 last_parks[max_cpus];

void task_basics(task_record& t, int cpu, const sched_class_ops* cls, int priority) {
    t.use_count = 1;
    t.fair.weight = 1024;
    list_init(&t.fair.task_link);
    list_init(&t.rt.list_link);
    t.allowed_cpus.bits = 1u << cpu;
    spinlock_init(&t.inherit_lock, "host_cpu.inherit");
    spinlock_init(&t.task_pointer_lock, "host_cpu.pointer");
    t.class_ops = cls;
    t.priority = t.static_priority = t.normal_priority = priority;
    t.stack->owner_task = &t;
    t.stack->cpu_number = u32(cpu);
}

// The reschedule interrupt: the host thread of the CPU stops parking.
void host_cpu_kick(int cpu) {
    host_cpu* c = cpu >= 0 && cpu < max_cpus ? host_cpu_table[cpu] : nullptr;
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->kicked = true;
    }
    c->wake.notify_one();
}

[[noreturn]] void idle_loop(host_cpu* c) {
    for (;;) {
        {
            // The waker sets the flag before it kicks, and the kick is taken under the lock:
            // neither can slip between this test and the wait.
            std::unique_lock<std::mutex> g(c->lock);
            if (!c->kicked && !need_resched()) {
                g.unlock();
                rcu_host_idle_callbacks_run();
                g.lock();
            }
            while (!c->kicked && !need_resched()) {
                c->parks++;
                c->wake.wait(g);
            }
            c->kicked = false;
        }
        {
            irq_guard g;
            resched_ipi_handler();  // queues what was handed over through the wake list
        }
        if (need_resched())
            run_scheduler();
    }
}

void setup_cpu(host_cpu* c, int cpu, u32 user_limit) {
    c->idle_stack = static_cast<thread_record*>(std::aligned_alloc(kernel_stack_size, kernel_stack_size));
    KERN_ASSERT(c->idle_stack);
    std::memset(c->idle_stack, 0, kernel_stack_size);
    c->idle.stack = c->idle_stack;
    task_basics(c->idle, cpu, &idle_sched_class, 140);
    // As a new task's: one preemption unit, dropped by the switch tail on its first run.
    c->idle_stack->nesting_count = preempt_unit;
    uptr top = (reinterpret_cast<uptr>(c->idle_stack) + kernel_stack_size - 64) & ~uptr(15);
    c->idle.arch.saved_stack_pointer = u32(top);
    c->idle.arch.resume_ip = u32(reinterpret_cast<uptr>(&kern_host_idle_entry));
    c->idle.arch.kernel_stack_top = u32(reinterpret_cast<uptr>(c->idle_stack) + kernel_stack_size);

    c->task.stack = &c->thread;
    c->thread.user_address_limit = user_limit;
    task_basics(c->task, cpu, &fair_sched_class, 120);

    std::memset(cpu_run_queue(cpu), 0, sizeof(run_queue));
    run_queue_init(cpu, &c->idle);
    run_queue* rq = cpu_run_queue(cpu);
    spinlock_acquire_irq(&rq->lock);
    task_enqueue(rq, &c->task, 0);
    c->task.queued = 1;
    spinlock_release_irq(&rq->lock);
    rq->active_task = &c->task;
    c->task.running_on_cpu = 1;
    c->idle.running_on_cpu = 0;
    per_cpu(running_task, cpu) = &c->task;
}

struct saved_cpu {
    run_queue queue;
    task_record* running;
    int cache_domain;
};

}  // namespace

extern "C" __attribute__((regparm(3), used, noreturn)) void kern_host_idle_start(task_record* prev) {
    new_task_first_run(prev);
    idle_loop(host_cpu_table[host_current_cpu()]);
}

void host_cpus_run(int cpus, host_cpu_body body, void* arg, host_cpu_prepare prepare) {
    KERN_ASSERT(cpus >= 1 && cpus <= max_cpus);
    auto* saved = static_cast<saved_cpu*>(std::malloc(sizeof(saved_cpu) * size_t(cpus)));
    KERN_ASSERT(saved);
    u32 online = cpu_online_word;
    void (*ipi)(int) = send_resched_ipi;
    u32 user_limit = current_thread()->user_address_limit;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        std::memcpy(&saved[cpu].queue, cpu_run_queue(cpu), sizeof(run_queue));
        saved[cpu].running = per_cpu(running_task, cpu);
        saved[cpu].cache_domain = cpu_cache_domain_id(cpu);
        host_cpu_table[cpu] = new host_cpu();
        setup_cpu(host_cpu_table[cpu], cpu, user_limit);
        if (prepare)
            prepare(&host_cpu_table[cpu]->task, cpu, arg);
    }
    send_resched_ipi = host_cpu_kick;
    // The caller's own sections are not counted with the threads': none may be open across.
    KERN_ASSERT(!current_task() || current_task()->rcu_read_nesting == 0);
    __atomic_store_n(&rcu_host_cpus_running, true, __ATOMIC_SEQ_CST);
    std::thread threads[max_cpus];
    for (int cpu = 0; cpu < cpus; ++cpu)
        threads[cpu] = std::thread([cpu, body, arg] {
            host_set_current_cpu(cpu);
            host_current_thread = &host_cpu_table[cpu]->thread;
            body(cpu, arg);
            __atomic_store_n(&host_cpu_table[cpu]->body_done, true, __ATOMIC_SEQ_CST);
            rcu_host_idle_callbacks_run();
            host_current_thread = nullptr;
        });
    for (int cpu = 0; cpu < cpus; ++cpu)
        threads[cpu].join();
    __atomic_store_n(&rcu_host_cpus_running, false, __ATOMIC_SEQ_CST);
    // Every thread's sections are closed: what they queued and no closing thread ran (its CPU's
    // thread was still running when the last section closed) has had its grace period.
    if (!__atomic_load_n(&rcu_scheduler_started, __ATOMIC_ACQUIRE) && !rcu_boot_reader_inside())
        rcu_callbacks_run();
    send_resched_ipi = ipi;
    cpu_online_word = online;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        host_cpu* c = host_cpu_table[cpu];
        last_parks[cpu] = c->parks;
        host_cpu_table[cpu] = nullptr;
        std::free(c->idle_stack);  // parked inside the scheduler; never resumed again
        delete c;
        std::memcpy(cpu_run_queue(cpu), &saved[cpu].queue, sizeof(run_queue));
        per_cpu(running_task, cpu) = saved[cpu].running;
        cpu_cache_domain_set(cpu, saved[cpu].cache_domain);
    }
    std::free(saved);
}

bool host_cpu_runs_its_task(int cpu) {
    host_cpu* c = host_cpu_table[cpu];
    return c && !__atomic_load_n(&c->body_done, __ATOMIC_SEQ_CST) &&
           __atomic_load_n(&cpu_run_queue(cpu)->active_task, __ATOMIC_RELAXED) == &c->task;
}

u32 host_cpu_parks(int cpu) { return cpu >= 0 && cpu < max_cpus ? last_parks[cpu] : 0; }

u32 host_cpu_parks_now(int cpu) {
    host_cpu* c = cpu >= 0 && cpu < max_cpus ? host_cpu_table[cpu] : nullptr;
    if (!c) return 0;
    std::lock_guard<std::mutex> g(c->lock);
    return c->parks;
}

}  // namespace kern
