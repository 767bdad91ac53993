/*
 * Builds a ticket lock from atomic operations on one 32-bit word, then wraps it in variants that
 * also hold off preemption, interrupts or soft interrupts. The raw functions do the queueing:
 * acquire draws a ticket from the upper half and spins until the lower half reaches it, and
 * release moves the lower half on by one. The wrappers shut out the local CPU before drawing a
 * ticket and let it back in after the release, so an acquire needs the release of the same form.
 */
#include "base/spinlock.h"

#include "base/lock_text.h"
#include "base/percpu.h"

namespace kern {

namespace {
// One ticket in the upper half. A carry out of 0xffff falls off the top of the word, so the
// serving half is untouched.
constexpr u32 next_ticket = 0x10000;

KERN_LOCK_TEXT u32 this_cpu_for_owner() { return u32(this_cpu_id()); }
}  // namespace

KERN_LOCK_TEXT void spinlock_init_named(spinlock* lock, const char* name, const lock_class_key* lock_class) {
    *lock = SPINLOCK_INIT(name);
    lock->lock_class = lock_class;
}

KERN_LOCK_TEXT void spinlock_raw_acquire(spinlock* lock) {
    // With the word at 0x00050003 this draws ticket 5 while 3 is being served, so ticket 4 goes
    // first.
    u32 old = __atomic_fetch_add(&lock->tickets.word, next_ticket, __ATOMIC_ACQUIRE);
    u16 mine = u16(old >> 16);
    while (__atomic_load_n(&lock->tickets.half.serving, __ATOMIC_ACQUIRE) != mine) cpu_relax();
    lock->owner_cpu = this_cpu_for_owner();
}

KERN_LOCK_TEXT bool spinlock_raw_try_acquire(spinlock* lock) {
    u32 old = __atomic_load_n(&lock->tickets.word, __ATOMIC_RELAXED);
    if (u16(old) != u16(old >> 16)) return false;
    // Takes a ticket just when the word has not moved since the load, so a failed try leaves none
    // behind to stall the queue.
    if (!__atomic_compare_exchange_n(&lock->tickets.word, &old, old + next_ticket, false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    lock->owner_cpu = this_cpu_for_owner();
    return true;
}

KERN_LOCK_TEXT void spinlock_raw_release(spinlock* lock) {
    // Cleared while the lock is still held: after the store below, the next holder may be writing
    // its own CPU here.
    lock->owner_cpu = spinlock_no_owner;
    // Only the holder writes the serving half.
    u16 serving = lock->tickets.half.serving;
    __atomic_store_n(&lock->tickets.half.serving, u16(serving + 1), __ATOMIC_RELEASE);
}

KERN_LOCK_TEXT void spinlock_wait_unlocked(const spinlock* lock) {
    while (spinlock_is_held(lock)) cpu_relax();
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
}

KERN_LOCK_TEXT void spinlock_acquire(spinlock* lock) {
    preempt_disable();
    spinlock_raw_acquire(lock);
}

KERN_LOCK_TEXT void spinlock_release(spinlock* lock) {
    spinlock_raw_release(lock);
    preempt_enable();
}

KERN_LOCK_TEXT void spinlock_acquire_irq(spinlock* lock) {
    irq_disable();
    preempt_disable();
    spinlock_raw_acquire(lock);
}

KERN_LOCK_TEXT void spinlock_release_irq(spinlock* lock) {
    // Unlock before interrupts return: a handler on this CPU wanting the same lock would otherwise
    // spin on top of its holder.
    spinlock_raw_release(lock);
    irq_enable();
    preempt_enable();
}

KERN_LOCK_TEXT u32 spinlock_acquire_irqsave(spinlock* lock) {
    u32 flags = irq_save();
    preempt_disable();
    spinlock_raw_acquire(lock);
    return flags;
}

KERN_LOCK_TEXT void spinlock_release_irqrestore(spinlock* lock, u32 flags) {
    spinlock_raw_release(lock);
    irq_restore(flags);
    preempt_enable();
}

KERN_LOCK_TEXT void spinlock_acquire_bh(spinlock* lock) {
    local_bh_disable();
    spinlock_raw_acquire(lock);
}

KERN_LOCK_TEXT void spinlock_release_bh(spinlock* lock) {
    spinlock_raw_release(lock);
    local_bh_enable();
}

KERN_LOCK_TEXT int spinlock_try_acquire(spinlock* lock) {
    preempt_disable();
    if (spinlock_raw_try_acquire(lock)) return 1;
    preempt_enable();
    return 0;
}

KERN_LOCK_TEXT int spinlock_try_acquire_irqsave(spinlock* lock, u32* flags) {
    *flags = irq_save();
    preempt_disable();
    if (spinlock_raw_try_acquire(lock)) return 1;
    irq_restore(*flags);
    preempt_enable();
    return 0;
}

KERN_LOCK_TEXT int spinlock_try_acquire_bh(spinlock* lock) {
    local_bh_disable();
    if (spinlock_raw_try_acquire(lock)) return 1;
    local_bh_enable();
    return 0;
}

}  // namespace kern
