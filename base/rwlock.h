#pragma once
// Reader/writer spin locks. Readers share the lock, a writer has it alone. Once a writer
// waits, newcomers queue behind it on a ticket lock, so a stream of readers cannot starve it:
//
//   state: | readers (bits 8-31, 0x100 each) | writer byte (0xff held, 0x01 waiting) |
//
// Uncontended readers only add to the state; everyone else queues on wait_lock in order.
// A reader in interrupt context ignores a waiting writer (it may have interrupted a reader
// on its own CPU, which the writer waits for) and only waits for a writer holding the lock.
#include "base/spinlock.h"

namespace kern {

struct rwlock {
    u32 state;
    spinlock wait_lock;
};
static_assert(sizeof(rwlock) == 20);

#define RWLOCK_INIT(lock_name) ::kern::rwlock { .state = 0, .wait_lock = SPINLOCK_INIT(lock_name) }

void rwlock_init_named(rwlock* lock, const char* name, const lock_class_key* lock_class);

void rwlock_read_acquire(rwlock* lock);
void rwlock_read_release(rwlock* lock);
void rwlock_read_acquire_irq(rwlock* lock);
void rwlock_read_release_irq(rwlock* lock);
u32 rwlock_read_acquire_irqsave(rwlock* lock);
void rwlock_read_release_irqrestore(rwlock* lock, u32 flags);
void rwlock_read_acquire_bh(rwlock* lock);
void rwlock_read_release_bh(rwlock* lock);
int rwlock_read_try_acquire(rwlock* lock);  // nonzero if taken

void rwlock_write_acquire(rwlock* lock);
void rwlock_write_release(rwlock* lock);
void rwlock_write_acquire_irq(rwlock* lock);
void rwlock_write_release_irq(rwlock* lock);
u32 rwlock_write_acquire_irqsave(rwlock* lock);
void rwlock_write_release_irqrestore(rwlock* lock, u32 flags);
void rwlock_write_acquire_bh(rwlock* lock);
void rwlock_write_release_bh(rwlock* lock);
int rwlock_write_try_acquire(rwlock* lock);  // nonzero if taken

inline bool rwlock_is_write_held(const rwlock* lock) {
    return (__atomic_load_n(&lock->state, __ATOMIC_RELAXED) & 0xff) == 0xff;
}

class rwlock_read_guard {
public:
    explicit rwlock_read_guard(rwlock& lock) : rwlock_read_guard(&lock) {}
    explicit rwlock_read_guard(rwlock* lock) : lock_(lock) { rwlock_read_acquire(lock_); }
    ~rwlock_read_guard() { rwlock_read_release(lock_); }
    rwlock_read_guard(const rwlock_read_guard&) = delete;
    rwlock_read_guard& operator=(const rwlock_read_guard&) = delete;
private:
    rwlock* lock_;
};

class rwlock_write_guard {
public:
    explicit rwlock_write_guard(rwlock& lock) : rwlock_write_guard(&lock) {}
    explicit rwlock_write_guard(rwlock* lock) : lock_(lock) { rwlock_write_acquire(lock_); }
    ~rwlock_write_guard() { rwlock_write_release(lock_); }
    rwlock_write_guard(const rwlock_write_guard&) = delete;
    rwlock_write_guard& operator=(const rwlock_write_guard&) = delete;
private:
    rwlock* lock_;
};

}  // namespace kern
