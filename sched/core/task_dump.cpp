// The task-state dump: one line per task with its state letter, where it stopped, how much of
// its stack it never used and who it is, then its call stack.
#include "base/lib/format.h"
#include "base/log.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "sched/rcu/rcu.h"
#include "sched/core/tick.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"
#include "x86/entry/traps.h"

#include "sched/core/sched_stats.h"

namespace kern {

namespace {

// By the lowest set state bit: index = bit number + 1 (running has no bit).
constexpr char state_letters[] = "RSDTtZXxKW";
constexpr u32 state_letter_count = sizeof(state_letters) - 1;

// A saved stack pointer a switch left inside the task's own stack, above its record.
bool saved_sp_usable(const task_record* t) {
    uptr s = reinterpret_cast<uptr>(t->stack), sp = t->arch.saved_stack_pointer;
    return s && sp >= s + sizeof(thread_record) && sp + 16 <= s + kernel_stack_size;
}

}  // namespace

char task_state_letter(s32 state) {
    if (state == 0) return 'R';
    u32 i = u32(__builtin_ctz(u32(state))) + 1;
    return i < state_letter_count ? state_letters[i] : '?';
}

u32 task_stack_free_bytes(const task_record* t) {
    // The word right after the record is the stack-end marker: not looked at.
    auto* base = reinterpret_cast<const u32*>(reinterpret_cast<uptr>(t->stack) + sizeof(thread_record));
    auto* end = reinterpret_cast<const u32*>(reinterpret_cast<uptr>(t->stack) + kernel_stack_size);
    const u32* p = base + 1;
    while (p < end && *p == 0) ++p;
    return u32(reinterpret_cast<uptr>(p) - reinterpret_cast<uptr>(base));
}

void task_print_state(task_record* t) {
    bool on_cpu = __atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE);
    bool stack_known = !on_cpu && saved_sp_usable(t);
    char where[12];
    if (on_cpu)
        snprintf(where, sizeof(where), " running  ");
    else
        snprintf(where, sizeof(where), " %08x ", stack_known ? sleeping_task_pc(t) : 0u);
    s32 parent = t->natural_parent ? t->natural_parent->id_number : 0;
    log_printf(KERN_INFO "%-15s %c%s%5u %5d %6d 0x%08x\n", t->command_name, task_state_letter(t->run_state), where,
               task_stack_free_bytes(t), t->id_number, parent, __atomic_load_n(&t->stack->flag_word, __ATOMIC_RELAXED));
    // Another CPU's running task has a stack that changes under us: no trace of it.
    if (t == current_task())
        dump_call_stack();
    else if (stack_known)
        task_stack_show(t, t->arch.saved_stack_pointer);
}

void tasks_state_dump(u32 state_filter) {
    log_printf(KERN_INFO "  task            state  pc        free   pid   ppid flags\n");
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
    for (list_node* n = all_tasks.next; n != &all_tasks; n = n->next) {
        task_record* leader = container_of(n, task_record, all_tasks_link);
        task_record* t = leader;
        do {
            if (state_filter == 0 || (u32(t->run_state) & state_filter)) task_print_state(t);
            t = thread_group_next(t);
        } while (t != leader);
    }
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    // Lockup detectors to touch arrive with their subsystem; a full dump ends with the
    // scheduler's own listing.
    if (!state_filter) sched_debug_dump();
}

}  // namespace kern
