#pragma once
// Ticket spin locks. A CPU takes the next ticket and spins until the lock serves it, so
// waiters are served in arrival order:
//
//   word:  | next (bits 16-31) | serving (bits 0-15) |      free when next == serving
//
// Holding a lock keeps preemption off; the _irq/_irqsave forms also turn interrupts off and
// the _bh forms hold off soft interrupts.
#include "base/hw.h"
#include "base/preempt.h"
#include "base/types.h"

namespace kern {

// Lock checking groups locks by class; a class is the address of a key.
struct lock_class_key {
    char unused;
};

struct spinlock {
    union {
        u32 word;
        struct {
            u16 serving;
            u16 next;
        } half;
    } tickets;
    u32 owner_cpu;  // the holder's CPU, spinlock_no_owner when free (for checks and reports)
    const char* name;
    const lock_class_key* lock_class;
};
static_assert(sizeof(spinlock) == 16);

constexpr u32 spinlock_no_owner = 0xffffffffu;

#define SPINLOCK_INIT(lock_name)                                                   \
    ::kern::spinlock {                                                             \
        .tickets = {.word = 0}, .owner_cpu = ::kern::spinlock_no_owner,            \
        .name = (lock_name), .lock_class = nullptr                                 \
    }

// A lock every CPU takes, alone in its cache line: each acquisition takes the line from the
// last holder, and whatever the linker put beside the lock (a sequence count every walk reads,
// say) would go with it.
struct alignas(64) spinlock_line : spinlock {
    u8 pad[64 - sizeof(spinlock)];
};
static_assert(sizeof(spinlock_line) == 64);

void spinlock_init_named(spinlock* lock, const char* name, const lock_class_key* lock_class);
inline void spinlock_init(spinlock* lock, const char* name) { spinlock_init_named(lock, name, nullptr); }

// The bare ticket operations, without preemption or interrupt handling (lock builders only).
void spinlock_raw_acquire(spinlock* lock);
bool spinlock_raw_try_acquire(spinlock* lock);
void spinlock_raw_release(spinlock* lock);
// Two locks of the same kind, the lower address first (interrupts already off); released
// in the other order.
inline void spinlock_raw_acquire_pair(spinlock* a, spinlock* b) {
    spinlock_raw_acquire(a < b ? a : b);
    spinlock_raw_acquire(a < b ? b : a);
}
inline void spinlock_raw_release_pair(spinlock* a, spinlock* b) {
    spinlock_raw_release(a < b ? b : a);
    spinlock_raw_release(a < b ? a : b);
}

void spinlock_acquire(spinlock* lock);
void spinlock_release(spinlock* lock);
void spinlock_acquire_irq(spinlock* lock);
void spinlock_release_irq(spinlock* lock);
u32 spinlock_acquire_irqsave(spinlock* lock);
void spinlock_release_irqrestore(spinlock* lock, u32 flags);
void spinlock_acquire_bh(spinlock* lock);
void spinlock_release_bh(spinlock* lock);
int spinlock_try_acquire(spinlock* lock);      // nonzero if taken
int spinlock_try_acquire_irqsave(spinlock* lock, u32* flags);
int spinlock_try_acquire_bh(spinlock* lock);

// Taken by anyone (a snapshot; meaningful for assertions by the holder).
inline bool spinlock_is_held(const spinlock* lock) {
    u32 w = __atomic_load_n(&lock->tickets.word, __ATOMIC_RELAXED);
    return u16(w) != u16(w >> 16);
}
// Spins until the lock is free, without taking it.
void spinlock_wait_unlocked(const spinlock* lock);

class spinlock_guard {
public:
    explicit spinlock_guard(spinlock& lock) : spinlock_guard(&lock) {}
    explicit spinlock_guard(spinlock* lock) : lock_(lock) { spinlock_acquire(lock_); }
    ~spinlock_guard() { spinlock_release(lock_); }
    spinlock_guard(const spinlock_guard&) = delete;
    spinlock_guard& operator=(const spinlock_guard&) = delete;
private:
    spinlock* lock_;
};

class spinlock_irq_guard {
public:
    explicit spinlock_irq_guard(spinlock& lock) : spinlock_irq_guard(&lock) {}
    explicit spinlock_irq_guard(spinlock* lock) : lock_(lock) { spinlock_acquire_irq(lock_); }
    ~spinlock_irq_guard() { spinlock_release_irq(lock_); }
    spinlock_irq_guard(const spinlock_irq_guard&) = delete;
    spinlock_irq_guard& operator=(const spinlock_irq_guard&) = delete;
private:
    spinlock* lock_;
};

class spinlock_irqsave_guard {
public:
    explicit spinlock_irqsave_guard(spinlock& lock) : spinlock_irqsave_guard(&lock) {}
    explicit spinlock_irqsave_guard(spinlock* lock) : lock_(lock), flags_(spinlock_acquire_irqsave(lock)) {}
    ~spinlock_irqsave_guard() { spinlock_release_irqrestore(lock_, flags_); }
    spinlock_irqsave_guard(const spinlock_irqsave_guard&) = delete;
    spinlock_irqsave_guard& operator=(const spinlock_irqsave_guard&) = delete;
private:
    spinlock* lock_;
    u32 flags_;
};

class spinlock_bh_guard {
public:
    explicit spinlock_bh_guard(spinlock& lock) : spinlock_bh_guard(&lock) {}
    explicit spinlock_bh_guard(spinlock* lock) : lock_(lock) { spinlock_acquire_bh(lock_); }
    ~spinlock_bh_guard() { spinlock_release_bh(lock_); }
    spinlock_bh_guard(const spinlock_bh_guard&) = delete;
    spinlock_bh_guard& operator=(const spinlock_bh_guard&) = delete;
private:
    spinlock* lock_;
};

}  // namespace kern
