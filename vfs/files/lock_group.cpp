// Per-CPU lock groups, instantiated for the mount tree and the open-file lists.
#include "vfs/files/lock_group.h"

#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {
// Implements the groups as one 16-bit ticket lock per CPU. The local and single-CPU forms take one
// word, while the global forms walk the CPUs in ascending order, so two global lockers cannot each
// hold a word the other needs. The online form also holds mask_lock from lock to unlock, which
// keeps the CPU mask still in between. lock_group_init zeroes the words and so must run before a
// group is used.
KERN_PERCPU(u16, mount_lock_words);
KERN_PERCPU(u16, open_file_list_words);
}  // namespace

lock_group mount_lock_group = {&mount_lock_words, 0, SPINLOCK_INIT("mount_lock_mask_lock")};
lock_group open_file_list_lock = {&open_file_list_words, 0, SPINLOCK_INIT("open_file_list_mask_lock")};

// Adding 0x100 draws a ticket and leaves the served byte alone. From 0x0201 the word becomes
// 0x0301 and the caller waits with ticket 2 until the low byte is 2. After ticket 255 the carry
// falls off the top of the word, so both bytes wrap alike.
void lock_group_ticket_lock(u16* word) {
    u16 old = __atomic_fetch_add(word, u16(0x100), __ATOMIC_ACQUIRE);
    u8 ticket = u8(old >> 8);
    // The low byte is the ticket served; only the holder advances it.
    u8* serving = reinterpret_cast<u8*>(word);
    while (__atomic_load_n(serving, __ATOMIC_ACQUIRE) != ticket)
        cpu_relax();
}

void lock_group_ticket_unlock(u16* word) {
    u8* serving = reinterpret_cast<u8*>(word);
    // Only the low byte is stored: a write of the whole word could lose a ticket drawn at the same
    // moment.
    __atomic_store_n(serving, u8(*serving + 1), __ATOMIC_RELEASE);
}

void lock_group_local_lock(lock_group* g) {
    // Preemption goes off first, so the task cannot move to another CPU between picking the word
    // and unlocking it.
    preempt_disable();
    lock_group_ticket_lock(this_cpu_ptr(g->percpu_word));
}

void lock_group_local_unlock(lock_group* g) {
    lock_group_ticket_unlock(this_cpu_ptr(g->percpu_word));
    preempt_enable();
}

void lock_group_cpu_lock(lock_group* g, int cpu) {
    preempt_disable();
    lock_group_ticket_lock(per_cpu_ptr(g->percpu_word, cpu));
}

void lock_group_cpu_unlock(lock_group* g, int cpu) {
    lock_group_ticket_unlock(per_cpu_ptr(g->percpu_word, cpu));
    preempt_enable();
}

void lock_group_global_online_lock(lock_group* g) {
    spinlock_acquire(&g->mask_lock);
    for (int c = 0; c < max_cpus; ++c)
        if (g->cpu_mask & (1u << c))
            lock_group_ticket_lock(per_cpu_ptr(g->percpu_word, c));
}

void lock_group_global_online_unlock(lock_group* g) {
    for (int c = 0; c < max_cpus; ++c)
        if (g->cpu_mask & (1u << c))
            lock_group_ticket_unlock(per_cpu_ptr(g->percpu_word, c));
    spinlock_release(&g->mask_lock);
}

// Ignores the mask and takes the word of every possible CPU, so mask_lock is not needed.
void lock_group_global_all_lock(lock_group* g) {
    preempt_disable();
    for (int c = 0; c < max_cpus; ++c)
        lock_group_ticket_lock(per_cpu_ptr(g->percpu_word, c));
}

void lock_group_global_all_unlock(lock_group* g) {
    for (int c = 0; c < max_cpus; ++c)
        lock_group_ticket_unlock(per_cpu_ptr(g->percpu_word, c));
    preempt_enable();
}

int lock_group_cpu_notify(lock_group* g, unsigned long event, int cpu) {
    unsigned long e = event & ~0x10ul;
    if (e == 3 || e == 4 || e == 7) {
        // Waits for a global online holder to finish, so that its unlock releases the same words
        // it locked.
        spinlock_guard l(&g->mask_lock);
        if (e == 3)
            g->cpu_mask |= 1u << cpu;
        else
            g->cpu_mask &= ~(1u << cpu);
    }
    return 1;
}

void lock_group_init(lock_group* g) {
    for (int c = 0; c < max_cpus; ++c)
        *per_cpu_ptr(g->percpu_word, c) = 0;
    // CPUs never go offline here, so no hot-plug chain exists to register with: the mask is
    // set once from the CPUs online now and follows later arrivals through the notify call.
    spinlock_guard l(&g->mask_lock);
    g->cpu_mask = 0;
    for (int c = 0; c < max_cpus; ++c)
        if (cpu_is_online(c))
            g->cpu_mask |= 1u << c;
}

u16 lock_group_word(lock_group* g, int cpu) { return __atomic_load_n(per_cpu_ptr(g->percpu_word, cpu), __ATOMIC_RELAXED); }

}  // namespace kern
