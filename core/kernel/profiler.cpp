// Counting hits: each CPU adds into its current hash buffer with interrupts off, so the common
// case touches no shared line; a buffer whose probe finds no room is folded into the shared
// counters at once. Readers flip every CPU's buffers and fold the idle halves.
#include "core/kernel/profiler.h"

#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "sched/waits/mutex.h"
#include "sched/waits/notifier.h"
#include "sched/work/cross_call.h"
#include "x86/entry/irq_stack.h"

namespace kern {

u32 profiling_mode;
u32 profile_shift;
u32* profile_hit_array;
u32 profile_length;
u32 profile_cpu_mask = ~0u;
void (*profile_timer_hook)(register_frame* frame);
uptr profile_text_start;
KERN_PERCPU(profile_cpu_buffers, profile_cpu_hits);

sleeping_mutex profile_buffers_mutex = SLEEPING_MUTEX_INIT(profile_buffers_mutex);

namespace {

notify_chain_blocking task_exit_chain = NOTIFY_CHAIN_BLOCKING_INIT(task_exit_chain);
notify_chain_blocking unmap_chain = NOTIFY_CHAIN_BLOCKING_INIT(unmap_chain);
notify_chain_atomic task_free_chain = NOTIFY_CHAIN_ATOMIC_INIT(task_free_chain);

void counter_add(u32 index, u32 hits) { __atomic_fetch_add(&profile_hit_array[index], hits, __ATOMIC_RELAXED); }

// Every entry of a buffer into the shared counters, and the buffer emptied.
void buffer_fold(profile_hit_entry* hits) {
    for (u32 i = 0; i < profile_buffer_entries; i++) {
        if (hits[i].hits) counter_add(hits[i].index, hits[i].hits);
        hits[i].index = hits[i].hits = 0;
    }
}

}  // namespace

// The probe visits the 64 groups of 8 in an order set by the index: first group (index mod 64),
// then steps of (NOT(2 x index) mod 64) groups, an odd step, so every group is seen once.
//
//   entry position: [group 0: 0..7][group 1: 8..15] ... [group 63: 504..511]
//   primary = (index & 63) * 8, step = (~(index << 1) & 63) * 8, next = (pos + step) & 511
void profile_hit_record(u32 type, uptr address, u32 hits) {
    if (!type || __atomic_load_n(&profiling_mode, __ATOMIC_RELAXED) != type) return;
    u32* counters = __atomic_load_n(&profile_hit_array, __ATOMIC_ACQUIRE);
    if (!counters) return;
    u32 index = u32((address - profile_text_start) >> profile_shift);
    if (index >= profile_length || address < profile_text_start) index = profile_length - 1;
    preempt_guard no_preempt;
    profile_cpu_buffers* b = this_cpu_ptr(&profile_cpu_hits);
    profile_hit_entry* buf = b->buffer[b->flip];
    if (!buf) return;
    const u32 primary = (index & (profile_group_count - 1)) * profile_group_entries;
    const u32 step = (~(index << 1) & (profile_group_count - 1)) * profile_group_entries;
    irq_guard no_irqs;
    u32 j = primary;
    do {
        for (u32 i = 0; i < profile_group_entries; i++) {
            profile_hit_entry& e = buf[i + j];
            if (e.index == index) {
                e.hits += hits;
                return;
            }
            if (!e.hits) {
                e.index = index;
                e.hits = hits;
                return;
            }
        }
        j = (j + step) & (profile_buffer_entries - 1);
    } while (j != primary);
    // Every group it may use is full: this hit and the buffer go to the shared counters.
    counter_add(index, hits);
    buffer_fold(buf);
}

void profiler_tick_sample_frame(u32 type, register_frame* frame) {
    if (!frame) return;
    if (type == profile_mode_cpu) {
        auto hook = __atomic_load_n(&profile_timer_hook, __ATOMIC_ACQUIRE);
        if (hook) hook(frame);
    }
    if ((frame->cs & 3) == 3) return;
    if (!(__atomic_load_n(&profile_cpu_mask, __ATOMIC_RELAXED) & (1u << this_cpu_id()))) return;
    profile_hit_record(type, profiling_sample_pc(frame), 1);
}

void profiler_tick_sample(u32 type) {
    // Nothing to do while off and no tool listens: the tick pays one load and test.
    if (!__atomic_load_n(&profiling_mode, __ATOMIC_RELAXED) && !__atomic_load_n(&profile_timer_hook, __ATOMIC_RELAXED))
        return;
    profiler_tick_sample_frame(type, this_cpu(irq_register_frame));
}

int profile_timer_hook_set(void (*hook)(register_frame* frame)) {
    void (*expected)(register_frame*) = nullptr;
    if (!__atomic_compare_exchange_n(&profile_timer_hook, &expected, hook, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED))
        return -ebusy;
    return 0;
}

void profile_timer_hook_clear(void (*hook)(register_frame* frame)) {
    KERN_WARN_IF(__atomic_load_n(&profile_timer_hook, __ATOMIC_RELAXED) != hook);
    __atomic_store_n(&profile_timer_hook, nullptr, __ATOMIC_RELEASE);
    // The tick calls the hook with interrupts off: a scheduler grace period outlasts every call.
    rcu_wait_grace_sched_flavour();
}

int profile_event_hook_add(int type, notify_block* block) {
    if (type == 0) return notify_chain_blocking_add(&task_exit_chain, block);
    if (type == 1) return notify_chain_blocking_add(&unmap_chain, block);
    return -einval;
}

int profile_event_hook_remove(int type, notify_block* block) {
    if (type == 0) return notify_chain_blocking_remove(&task_exit_chain, block);
    if (type == 1) return notify_chain_blocking_remove(&unmap_chain, block);
    return -einval;
}

int profile_task_free_hook_add(notify_block* block) { return notify_chain_atomic_add(&task_free_chain, block); }
int profile_task_free_hook_remove(notify_block* block) { return notify_chain_atomic_remove(&task_free_chain, block); }

void profile_task_exit_notify(task_record* task) { notify_chain_blocking_run(&task_exit_chain, 0, task); }
void profile_unmap_notify(uptr address) {
    notify_chain_blocking_run(&unmap_chain, 0, reinterpret_cast<void*>(address));
}

int profile_task_free_handoff(task_record* task) {
    return notifier_chain_call_atomic(&task_free_chain.first, 0, task) == notify_ok ? 1 : 0;
}

void profiler_hit_buffers_flip(void*) {
    profile_cpu_buffers* b = this_cpu_ptr(&profile_cpu_hits);
    b->flip ^= 1;
}

void profile_buffers_fold() {
    if (!__atomic_load_n(&profile_hit_array, __ATOMIC_ACQUIRE)) return;
    mutex_acquire(&profile_buffers_mutex);
    // The half that counted until now becomes idle on every CPU; the flips finish before the
    // call returns, so no CPU still writes the halves folded below. Only this mutex's holder
    // flips, so each CPU's flip word stays as the call left it.
    cross_call_all(profiler_hit_buffers_flip, nullptr, true);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        profile_cpu_buffers* b = per_cpu_ptr(&profile_cpu_hits, cpu);
        profile_hit_entry* buf = b->buffer[__atomic_load_n(&b->flip, __ATOMIC_ACQUIRE) ^ 1];
        if (buf) buffer_fold(buf);
    }
    mutex_release(&profile_buffers_mutex);
}

}  // namespace kern
