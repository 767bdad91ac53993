// The boot task and the boot CPU's idle task: static records, the idle task started through
// the same first-run path a forked task takes (switch tail, then its loop).
#include "base/boot_task.h"

#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/identity/identity_init.h"
#include "core/process/task_list.h"
#include "irq_time/time/time_init.h"
#include "sched/core/run_queue.h"
#include "sched/core/sched_assert.h"
#include "x86/cpu/idle_loop.h"

namespace kern {

namespace {

struct alignas(kernel_stack_size) kernel_stack {
    u8 bytes[kernel_stack_size];
};

kernel_stack idle_stack_area;
task_record idle_task;
task_record boot_task;
bool boot_done;

void task_defaults(task_record* t, thread_record* stack, const char* name) {
    t->stack = stack;
    stack->owner_task = t;
    t->use_count = 2;   // static records that never end
    // They never pass a freezing check: idle and the boot task's end are not safe points.
    t->task_flags = task_flag_kernel_thread | task_flag_no_freeze;
    t->priority = t->static_priority = t->normal_priority = 120;
    t->class_ops = &fair_sched_class;
    t->fair.weight = 1024;
    list_init(&t->fair.task_link);
    list_init(&t->rt.list_link);
    t->allowed_cpus.bits = ~0u;
    t->allowed_memory_nodes = 1;  // the one memory node
    t->page_spread_rotor = t->slab_spread_rotor = -1;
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
    // Each leads a group of its own on the list of every task.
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
    idle_task_main_loop();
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

    task_record* idle = &idle_task;
    auto* idle_stack = reinterpret_cast<thread_record*>(&idle_stack_area);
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

}  // namespace kern
