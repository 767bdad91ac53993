// The least kernel tasks: static records and stacks, started through the same first-run
// path a forked task takes (switch tail, then its function).
#include "base/kthread_least.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/identity_init.h"
#include "core/task_list.h"
#include "sched/completion.h"
#include "irq_time/tick_layer.h"
#include "irq_time/time_init.h"
#include "sched/run_queue.h"
#include "sched/sched_assert.h"
#include "x86/idle_loop.h"

namespace kern {


namespace {

struct alignas(kernel_stack_size) kernel_stack {
    u8 bytes[kernel_stack_size];
};

kernel_stack stacks[kthread_least_pool + 1];
task_record tasks[kthread_least_pool + 1];   // the last is the idle task
task_record boot_task;
bool boot_done;

// A slot is free, in use, or ended: an ended record is taken again once its task is dead and
// off every CPU (its last switch ran on its own stack).
constexpr u8 slot_free = 0, slot_used = 1, slot_ended = 2;
u8 slot_state[kthread_least_pool];

struct start_args {
    void (*fn)(void*);
    int (*int_fn)(void*);
    void* arg;
    int result;
    u8 halt_wanted;   // spawned: the record goes back when halted, not when the task ends
    u8 stop_requested;
    completion_record ended;
};
start_args args_of[kthread_least_pool];

int slot_of(const task_record* t) {
    int slot = int(t - tasks);
    return slot >= 0 && slot < kthread_least_pool ? slot : -1;
}

int slot_take() {
    for (int i = 0; i < kthread_least_pool; i++) {
        u8 st = __atomic_load_n(&slot_state[i], __ATOMIC_ACQUIRE);
        if (st == slot_ended &&
            !(__atomic_load_n(&tasks[i].run_state, __ATOMIC_ACQUIRE) == task_state_dead &&
              !__atomic_load_n(&tasks[i].running_on_cpu, __ATOMIC_ACQUIRE)))
            continue;
        if (st != slot_used && __atomic_compare_exchange_n(&slot_state[i], &st, slot_used, false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return i;
    }
    return -1;
}

[[noreturn]] void task_exit_least() {
    task_record* t = current_task();
    int slot = slot_of(t);
    preempt_disable();  // from here to the switch: no one reuses the record under us
    if (slot >= 0) {
        completion_signal(&args_of[slot].ended);
        if (!args_of[slot].halt_wanted) __atomic_store_n(&slot_state[slot], slot_ended, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&t->run_state, task_state_dead, __ATOMIC_SEQ_CST);
    run_scheduler_preempt_off();
    panic_halt("dead task %s ran again", t->command_name);
}

void task_defaults(task_record* t, thread_record* stack, const char* name);
}  // namespace
extern "C" void kern_kthread_entry_stub();
namespace {
task_record* slot_prepare(int slot, const char* name) {
    task_record* t = &tasks[slot];
    auto* stack = reinterpret_cast<thread_record*>(&stacks[slot]);
    // A reused record is still on the list of every task: take it off before wiping it.
    if (t->all_tasks_link.next) {
        u32 f = irq_save();
        rwlock_write_acquire(&task_list_lock);
        list_del(&t->all_tasks_link);
        rwlock_write_release(&task_list_lock);
        irq_restore(f);
    }
    *t = task_record{};
    task_defaults(t, stack, name);
    stack->cpu_number = u32(this_cpu_id());
    task_stack_prepare(t, stack, kern_kthread_entry_stub);
    fork_sched_setup(t);
    return t;
}

void task_defaults(task_record* t, thread_record* stack, const char* name) {
    t->stack = stack;
    stack->owner_task = t;
    t->use_count = 2;
    t->task_flags = task_flag_kernel_thread;
    t->priority = t->static_priority = t->normal_priority = 120;
    t->class_ops = &fair_sched_class;
    t->fair.weight = 1024;
    list_init(&t->fair.task_link);
    list_init(&t->rt.list_link);
    t->allowed_cpus.bits = ~0u;
    spinlock_init(&t->inherit_lock, "task.inherit_lock");
    spinlock_init(&t->task_pointer_lock, "task.pointer_lock");
    prio_list_head_init(&t->inherit_waiters);
    prio_list_node_init(&t->pushable_node, 140);
    t->arch.fpu_last_cpu = fpu_no_cpu;
    t->arch.sysenter_code_selector = kernel_code_selector;
    t->arch.kernel_stack_top = u32(reinterpret_cast<uptr>(stack) + stack_top_offset);
    t->exit_notify_signal = -1;
    strlcpy(t->command_name, name, sizeof(t->command_name));
    task_boot_identity_set(t);
    // Each least task leads a group of its own on the list of every task.
    u32 f = irq_save();
    rwlock_write_acquire(&task_list_lock);
    list_add_tail(&t->all_tasks_link, &all_tasks);
    rwlock_write_release(&task_list_lock);
    irq_restore(f);
}

// First code of a new task: the stack swap returns here with prev in eax.
extern "C" KERN_ASMLINKAGE void kern_kthread_first_run(task_record* prev) {
    task_switch_finish(this_run_queue(), prev);
    preempt_enable_no_resched();   // the unit fork set-up gave the new thread
    task_record* t = current_task();
    int slot = slot_of(t);
    if (slot < 0) idle_task_main_loop();
    start_args& a = args_of[slot];
    if (a.int_fn) a.result = a.int_fn(a.arg);
    else a.fn(a.arg);
    task_exit_least();
}

}  // namespace

asm(R"(
    .text
    .globl kern_kthread_entry_stub
    .type kern_kthread_entry_stub, @function
kern_kthread_entry_stub:
    pushl %eax
    call kern_kthread_first_run
    ud2
    .size kern_kthread_entry_stub, . - kern_kthread_entry_stub
)");
extern "C" void kern_kthread_entry_stub();
extern "C" char kern_switch_resume[];

void task_stack_prepare(task_record* t, thread_record* stack, void (*entry)()) {
    // The words the stack swap pops when it resumes a task: frame pointer, flags (interrupts
    // off), ebx, then the return address: the entry stub.
    auto* top = reinterpret_cast<u32*>(reinterpret_cast<uptr>(stack) + stack_top_offset);
    top -= 4;
    top[0] = 0;
    top[1] = 0x2;
    top[2] = 0;
    top[3] = u32(reinterpret_cast<uptr>(entry));
    t->arch.saved_stack_pointer = u32(reinterpret_cast<uptr>(top));
    t->arch.resume_ip = u32(reinterpret_cast<uptr>(&kern_switch_resume));
}

void sched_boot_init() {
    if (boot_done) return;
    boot_done = true;
    thread_record* cur = current_thread();
    task_defaults(&boot_task, cur, "boot");
    boot_task.running_on_cpu = 1;
    this_cpu(running_task) = &boot_task;

    task_record* idle = &tasks[kthread_least_pool];
    auto* idle_stack = reinterpret_cast<thread_record*>(&stacks[kthread_least_pool]);
    task_defaults(idle, idle_stack, "idle");
    idle->priority = idle->static_priority = idle->normal_priority = 140;
    idle->class_ops = &idle_sched_class;
    idle_stack->cpu_number = u32(this_cpu_id());
    idle_stack->nesting_count = preempt_unit;
    task_stack_prepare(idle, idle_stack, kern_kthread_entry_stub);

    int cpu = this_cpu_id();
    cur->cpu_number = u32(cpu);
    run_queue_init(cpu, idle);
    timers_cpu_init(cpu);
    idle->running_on_cpu = 0;
    run_queue* rq = cpu_run_queue(cpu);
    u32 f = irq_save();
    spinlock_raw_acquire(&rq->lock);
    task_enqueue(rq, &boot_task, 0);
    boot_task.queued = 1;
    rq->active_task = &boot_task;
    // The boot task runs from here without a pick: make it its class's current task, so that
    // its run time is charged and the tick can end its slice like anyone's.
    run_queue_clock_update(rq);
    boot_task.class_ops->current_reset(rq);
    spinlock_raw_release(&rq->lock);
    irq_restore(f);
}

task_record* kthread_least_start(void (*fn)(void*), void* arg, const char* name) {
    return kthread_least_start_on(fn, arg, name, -1);
}

task_record* kthread_least_start_on(void (*fn)(void*), void* arg, const char* name, int cpu) {
    sched_boot_init();
    int slot = slot_take();
    if (slot < 0) return nullptr;
    start_args& a = args_of[slot];
    a = {};
    a.fn = fn;
    a.arg = arg;
    completion_init(&a.ended);
    task_record* t = slot_prepare(slot, name);
    if (cpu >= 0 && cpu < max_cpus) {
        t->allowed_cpus.bits = 1u << cpu;
        t->stack->cpu_number = u32(cpu);
    }
    task_wake_new(t);
    return t;
}

task_record* kthread_least_spawn(int (*fn)(void*), void* arg, const char* name) {
    sched_boot_init();
    int slot = slot_take();
    if (slot < 0) return nullptr;
    start_args& a = args_of[slot];
    a = {};
    a.int_fn = fn;
    a.arg = arg;
    a.halt_wanted = 1;
    completion_init(&a.ended);
    task_record* t = slot_prepare(slot, name);
    // Never queued yet: the first task_wake places it like any sleeper.
    __atomic_store_n(&t->run_state, task_state_uninterruptible, __ATOMIC_RELEASE);
    return t;
}

void kthread_least_pin(task_record* t, int cpu) {
    u32 f = spinlock_acquire_irqsave(&t->inherit_lock);
    t->allowed_cpus.bits = 1u << cpu;
    t->task_flags |= task_flag_bound_cpu;
    task_cpu_set(t, cpu);
    spinlock_release_irqrestore(&t->inherit_lock, f);
}

int kthread_least_halt(task_record* t) {
    int slot = slot_of(t);
    if (slot < 0 || !args_of[slot].halt_wanted) return -einval;
    start_args& a = args_of[slot];
    __atomic_store_n(&a.stop_requested, u8(1), __ATOMIC_RELEASE);
    task_wake(t);
    completion_wait(&a.ended);
    int result = a.result;
    __atomic_store_n(&slot_state[slot], slot_ended, __ATOMIC_RELEASE);
    return result;
}

void* kthread_least_data(const task_record* t) {
    int slot = slot_of(t);
    return slot >= 0 ? args_of[slot].arg : nullptr;
}

int system_thread_stop_requested() {
    int slot = slot_of(current_task());
    return slot >= 0 && __atomic_load_n(&args_of[slot].stop_requested, __ATOMIC_ACQUIRE);
}

}  // namespace kern
