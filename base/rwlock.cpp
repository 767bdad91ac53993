#include "base/rwlock.h"

#include "base/lock_text.h"

namespace kern {

namespace {

constexpr u32 reader_unit = 0x100;
constexpr u32 writer_mask = 0xff;
constexpr u32 writer_held = 0xff;
constexpr u32 writer_waiting = 0x01;

KERN_LOCK_TEXT u32 load(const rwlock* lock) { return __atomic_load_n(&lock->state, __ATOMIC_ACQUIRE); }

KERN_LOCK_TEXT void read_lock_raw(rwlock* lock) {
    u32 s = __atomic_add_fetch(&lock->state, reader_unit, __ATOMIC_ACQUIRE);
    if (kern_likely(!(s & writer_mask))) return;

    if (in_interrupt()) {
        // Our reader count already holds off new writers; wait only for the current one.
        while ((load(lock) & writer_mask) == writer_held) cpu_relax();
        return;
    }
    __atomic_sub_fetch(&lock->state, reader_unit, __ATOMIC_RELAXED);
    spinlock_raw_acquire(&lock->wait_lock);
    __atomic_add_fetch(&lock->state, reader_unit, __ATOMIC_ACQUIRE);
    // The queue head: a writer may still hold the lock (none can be waiting, it would hold
    // wait_lock).
    while ((load(lock) & writer_mask) == writer_held) cpu_relax();
    spinlock_raw_release(&lock->wait_lock);
}

KERN_LOCK_TEXT bool read_try_raw(rwlock* lock) {
    u32 s = __atomic_load_n(&lock->state, __ATOMIC_RELAXED);
    while (!(s & writer_mask)) {
        if (__atomic_compare_exchange_n(&lock->state, &s, s + reader_unit, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

KERN_LOCK_TEXT void read_unlock_raw(rwlock* lock) {
    __atomic_sub_fetch(&lock->state, reader_unit, __ATOMIC_RELEASE);
}

KERN_LOCK_TEXT bool write_try_raw(rwlock* lock) {
    u32 expected = 0;
    return __atomic_compare_exchange_n(&lock->state, &expected, writer_held, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

KERN_LOCK_TEXT void write_lock_raw(rwlock* lock) {
    if (write_try_raw(lock)) return;
    spinlock_raw_acquire(&lock->wait_lock);
    // Announce the wait (only we can set it: we hold wait_lock), but not over a writer that
    // came in by the fast path: its release clears the whole byte and would drop the mark.
    u32 s = __atomic_load_n(&lock->state, __ATOMIC_RELAXED);
    for (;;) {
        if (s & writer_mask) {
            cpu_relax();
            s = __atomic_load_n(&lock->state, __ATOMIC_RELAXED);
        } else if (__atomic_compare_exchange_n(&lock->state, &s, s | writer_waiting, false,
                                               __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
            break;
        }
    }
    // Then let the readers drain.
    for (;;) {
        u32 expected = writer_waiting;
        if (__atomic_compare_exchange_n(&lock->state, &expected, writer_held, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            break;
        cpu_relax();
    }
    spinlock_raw_release(&lock->wait_lock);
}

KERN_LOCK_TEXT void write_unlock_raw(rwlock* lock) {
    // Readers may be adding to the upper bits meanwhile: clear only the writer byte.
    __atomic_fetch_and(&lock->state, ~writer_mask, __ATOMIC_RELEASE);
}

}  // namespace

KERN_LOCK_TEXT void rwlock_init_named(rwlock* lock, const char* name, const lock_class_key* lock_class) {
    lock->state = 0;
    spinlock_init_named(&lock->wait_lock, name, lock_class);
}

KERN_LOCK_TEXT void rwlock_read_acquire(rwlock* lock) {
    preempt_disable();
    read_lock_raw(lock);
}
KERN_LOCK_TEXT void rwlock_read_release(rwlock* lock) {
    read_unlock_raw(lock);
    preempt_enable();
}
KERN_LOCK_TEXT void rwlock_read_acquire_irq(rwlock* lock) {
    irq_disable();
    preempt_disable();
    read_lock_raw(lock);
}
KERN_LOCK_TEXT void rwlock_read_release_irq(rwlock* lock) {
    read_unlock_raw(lock);
    irq_enable();
    preempt_enable();
}
KERN_LOCK_TEXT u32 rwlock_read_acquire_irqsave(rwlock* lock) {
    u32 flags = irq_save();
    preempt_disable();
    read_lock_raw(lock);
    return flags;
}
KERN_LOCK_TEXT void rwlock_read_release_irqrestore(rwlock* lock, u32 flags) {
    read_unlock_raw(lock);
    irq_restore(flags);
    preempt_enable();
}
KERN_LOCK_TEXT void rwlock_read_acquire_bh(rwlock* lock) {
    local_bh_disable();
    read_lock_raw(lock);
}
KERN_LOCK_TEXT void rwlock_read_release_bh(rwlock* lock) {
    read_unlock_raw(lock);
    local_bh_enable();
}
KERN_LOCK_TEXT int rwlock_read_try_acquire(rwlock* lock) {
    preempt_disable();
    if (read_try_raw(lock)) return 1;
    preempt_enable();
    return 0;
}

KERN_LOCK_TEXT void rwlock_write_acquire(rwlock* lock) {
    preempt_disable();
    write_lock_raw(lock);
}
KERN_LOCK_TEXT void rwlock_write_release(rwlock* lock) {
    write_unlock_raw(lock);
    preempt_enable();
}
KERN_LOCK_TEXT void rwlock_write_acquire_irq(rwlock* lock) {
    irq_disable();
    preempt_disable();
    write_lock_raw(lock);
}
KERN_LOCK_TEXT void rwlock_write_release_irq(rwlock* lock) {
    write_unlock_raw(lock);
    irq_enable();
    preempt_enable();
}
KERN_LOCK_TEXT u32 rwlock_write_acquire_irqsave(rwlock* lock) {
    u32 flags = irq_save();
    preempt_disable();
    write_lock_raw(lock);
    return flags;
}
KERN_LOCK_TEXT void rwlock_write_release_irqrestore(rwlock* lock, u32 flags) {
    write_unlock_raw(lock);
    irq_restore(flags);
    preempt_enable();
}
KERN_LOCK_TEXT void rwlock_write_acquire_bh(rwlock* lock) {
    local_bh_disable();
    write_lock_raw(lock);
}
KERN_LOCK_TEXT void rwlock_write_release_bh(rwlock* lock) {
    write_unlock_raw(lock);
    local_bh_enable();
}
KERN_LOCK_TEXT int rwlock_write_try_acquire(rwlock* lock) {
    preempt_disable();
    if (write_try_raw(lock)) return 1;
    preempt_enable();
    return 0;
}

}  // namespace kern
