// Waiting on, waking and requeueing user words. A queued waiter's lock pointer is the
// handshake with wakers: it names the bucket lock while the waiter is queued, and a waker
// that dequeues it stores null last, after which the waiter may return and free its record.
#include "sched/user_locks/user_lock.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_atomic.h"
#include "base/user_copy.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/timers/nanosleep.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/user_locks/robust_walk.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Returned negated by a wait without a timeout that a signal cuts short. Nothing is saved for it,
// unlike the timed case, which fills the restart record.
constexpr long erestartsys = 512;

// Valid only for a lock embedded in a bucket, which is what a queued waiter's lock pointer names.
// A null pointer must be ruled out first.
user_lock_bucket* bucket_of_lock(spinlock* l) { return container_of(l, user_lock_bucket, lock); }

// Two buckets, the lower address first; one lock when they are the same.
void lock_pair(user_lock_bucket* a, user_lock_bucket* b) {
    if (a > b) {
        user_lock_bucket* t = a;
        a = b;
        b = t;
    }
    spinlock_acquire(&a->lock);
    if (a != b) spinlock_acquire(&b->lock);
}
// Takes the same pair in either order, since the order of release cannot deadlock.
void unlock_pair(user_lock_bucket* a, user_lock_bucket* b) {
    spinlock_release(&a->lock);
    if (a != b) spinlock_release(&b->lock);
}

// Any one of the three fields marks the waiter. The plain wake paths test this before dequeuing,
// because such waiters must not be woken or moved as ordinary ones.
bool is_pi_waiter(const user_lock_waiter* w) { return w->pi_state || w->pi_waiter || w->requeue_target; }

}  // namespace

// On 0 the waiter is queued, the task is already marked interruptible and w->key holds a reference
// that the caller must release. On any error nothing is queued and no key is held.
int user_lock_wait_setup(u32* address, u32 flags, u32 value, user_lock_waiter* w, u32 bitset) {
    bool shared = flags & user_lock_flag_shared;
    task_record* self = current_task();
    for (;;) {
        int r = user_lock_key_of(address, shared, &w->key, 0);
        if (r) return r;
        for (;;) {
            user_lock_bucket* b = user_lock_hash_bucket(&w->key);
            // The word is compared under the bucket lock, which wakers also take. A waker that
            // changes the word and then wakes either finds this waiter queued or has made the
            // compare fail, so no wake is lost.
            spinlock_acquire(&b->lock);
            u32 cur;
            // Preemption is off: a fault is not resolved here but reported.
            if (user_load_4_raw(address, &cur)) {
                // Resolving the fault may sleep, so the lock goes first. The value read below is
                // thrown away: it was fetched without the lock, and the word must be loaded again
                // under it.
                spinlock_release(&b->lock);
                if (user_read_4(address, &cur)) {
                    user_lock_key_release(&w->key);
                    return -efault;
                }
                if (!shared) continue;
                break;
            }
            if (cur != value) {
                spinlock_release(&b->lock);
                user_lock_key_release(&w->key);
                return -eagain;
            }
            // Set before the waiter becomes visible on the chain. Were it set after the unlock, a
            // wake in between would be overwritten and the task could sleep with nobody left to
            // wake it.
            __atomic_store_n(&self->run_state, s32(task_interruptible), __ATOMIC_SEQ_CST);
            // Real-time tasks queue by their own priority and the rest share 100: priority 20
            // stays 20, while 120 becomes 100, so niceness does not affect the order.
            prio_list_node_init(&w->list, self->normal_priority < 100 ? self->normal_priority : 100);
            w->task = self;
            w->bitset = bitset;
            w->lock_ptr = &b->lock;
            prio_list_add(&w->list, &b->chain);
            spinlock_release(&b->lock);
            return 0;
        }
        user_lock_key_release(&w->key);   // shared: the page may have moved; key it again
    }
}

// Returns 1 if the waiter was still queued and this call removed it, or 0 if a waker had already
// done so. The caller relies on this to tell a real wake from a timeout, signal or spurious
// return.
int user_lock_unqueue(user_lock_waiter* w) {
    for (;;) {
        spinlock* l = __atomic_load_n(&w->lock_ptr, __ATOMIC_ACQUIRE);
        if (!l) return 0;
        spinlock_acquire(l);
        // A requeue may have moved the waiter between the load and the lock.
        if (l != __atomic_load_n(&w->lock_ptr, __ATOMIC_ACQUIRE)) {
            spinlock_release(l);
            continue;
        }
        if (w->pi_state) __builtin_trap();
        prio_list_del(&w->list, &bucket_of_lock(l)->chain);
        spinlock_release(l);
        return 1;
    }
}

// The caller holds the lock of the bucket the waiter is queued on. A refused waiter stays queued.
void user_lock_wake_one(user_lock_waiter* w) {
    if (is_pi_waiter(w)) {
        log_printf(KERN_WARNING "user lock: refused to wake a waiter of a priority-inheriting operation\n");
        return;
    }
    task_record* t = w->task;
    // The reference keeps the task record alive past the null store, after which the waiter may
    // run on and even exit before task_wake is reached.
    task_record_get(t);
    // Must come before the null store, since the bucket is found through lock_ptr.
    prio_list_del(&w->list, &bucket_of_lock(w->lock_ptr)->chain);
    // The waiter may return (and its record go) as soon as it sees null.
    __atomic_store_n(&w->lock_ptr, static_cast<spinlock*>(nullptr), __ATOMIC_RELEASE);
    task_wake(t);
    task_record_put(t);
}

int user_lock_wait(u32* address, u32 flags, u32 value, const s64* abs_time, u32 bitset) {
    // A wake by bitset needs a common bit, so a waiter with no bits could never match one.
    if (!bitset) return -einval;
    task_record* self = current_task();
    precise_sleeper s;
    if (abs_time) {
        precise_timer_init(&s.timer, (flags & user_lock_flag_realtime) ? clock_id_realtime : clock_id_monotonic,
                           precise_mode_abs);
        precise_sleeper_init(&s, self);
    }
    // Real-time tasks get no slack, so their expiry is not delayed to be grouped with others.
    u64 slack = self->priority <= 99 ? 0 : self->timer_slack;
    user_lock_waiter w{};
    int r;
    for (;;) {
        r = user_lock_wait_setup(address, flags, value, &w, bitset);
        if (r) break;
        if (abs_time) precise_timer_start_core(&s.timer, *abs_time, slack, precise_mode_abs, true);
        // Both tests catch events that came before the sleep: a null lock pointer means already
        // woken, a null s.task means the timer has fired. An event after the tests sets the task
        // running again, so the scheduler does not leave it asleep.
        if (__atomic_load_n(&w.lock_ptr, __ATOMIC_ACQUIRE) && (!abs_time || __atomic_load_n(&s.task, __ATOMIC_ACQUIRE)))
            run_scheduler();
        __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_RELEASE);
        // The timer lives in this stack frame and must be stopped before the function returns or
        // the loop starts it again.
        if (abs_time) precise_timer_cancel(&s.timer);
        // Tested first, so a wake wins over a timeout or signal that arrives with it. Otherwise a
        // waker would have counted a wake that the waiter reports as a failure.
        if (!user_lock_unqueue(&w)) {
            r = 0;
        } else if (abs_time && !__atomic_load_n(&s.task, __ATOMIC_ACQUIRE)) {
            r = -etimedout;
        } else if (!thread_flag_test(self->stack, tif_signal_pending)) {
            user_lock_key_release(&w.key);   // a spurious wake: wait again
            continue;
        } else if (!abs_time) {
            r = -int(erestartsys);
        } else {
            // Repeat the wait after the handler, to the same absolute expiry.
            restart_record* rb = &current_thread()->restart;
            rb->callback = user_lock_wait_restart;
            rb->args[0] = u32(uptr(address));
            rb->args[1] = value;
            rb->args[2] = bitset;
            // The 64-bit expiry is split over two 32-bit slots. For 5000000000 the low slot gets
            // 705032704 and the high slot 1, and the restart joins them again.
            rb->args[3] = u32(u64(*abs_time));
            rb->args[4] = u32(u64(*abs_time) >> 32);
            rb->args[5] = flags | user_lock_flag_has_timeout;
            r = -int(erestart_restartblock);
        }
        // Released only after the unqueue, because a requeue may have replaced the key; the
        // reference dropped is the one for the word the waiter ended on.
        user_lock_key_release(&w.key);
        break;
    }
    return r;
}

// Runs the wait again from the saved arguments. The expiry is absolute, so time spent in the
// handler is not added to the wait.
long user_lock_wait_restart(restart_record* rb) {
    s64 t = s64(u64(rb->args[3]) | (u64(rb->args[4]) << 32));
    u32 flags = rb->args[5];
    // Cleared before the wait, which may install the callback again if another signal interrupts
    // it.
    rb->callback = nullptr;
    return user_lock_wait(reinterpret_cast<u32*>(uptr(rb->args[0])), flags & ~user_lock_flag_has_timeout, rb->args[1],
                          (flags & user_lock_flag_has_timeout) ? &t : nullptr, rb->args[2]);
}

// Returns the number woken, or -einval on meeting a priority-inheriting waiter with this key, even
// if others were woken before it.
long user_lock_wake(u32* address, u32 flags, int count, u32 bitset) {
    if (!bitset) return -einval;
    user_lock_key key;
    int r = user_lock_key_of(address, flags & user_lock_flag_shared, &key, 0);
    if (r) return r;
    user_lock_bucket* b = user_lock_hash_bucket(&key);
    long woken = 0;
    spinlock_acquire(&b->lock);
    for (prio_list_node* n = prio_list_empty(&b->chain) ? nullptr : prio_list_first(&b->chain); n;) {
        // Fetched before the wake, which unlinks n and lets the waiter's record disappear.
        prio_list_node* next = prio_list_next(&b->chain, n);
        user_lock_waiter* w = container_of(n, user_lock_waiter, list);
        // Different words can hash to one bucket, so the chain may hold waiters for other keys.
        if (user_lock_key_equal(w->key, key)) {
            if (is_pi_waiter(w)) {
                woken = -einval;
                break;
            }
            // With waiter bits 4 and wake bits 3 the result is 0: the waiter stays queued and does
            // not use up the count.
            if (w->bitset & bitset) {
                user_lock_wake_one(w);
                if (++woken >= count) break;
            }
        }
        n = next;
    }
    spinlock_release(&b->lock);
    user_lock_key_release(&key);
    return woken;
}

// Wakes up to wake_count waiters of the first word and moves up to requeue_count more to the
// second without waking them. With five waiters, wake 1 and requeue 2, the first is woken, the
// next two move, and the result is 3.
long user_lock_requeue(u32* address, u32 flags, u32* address2, int wake_count, int requeue_count, const u32* compare,
                       bool onto_pi) {
    if (onto_pi) return -enosys;   // the priority-inheriting form is the PI code's
    bool shared = flags & user_lock_flag_shared;
    user_lock_key k1, k2;
    int r = user_lock_key_of(address, shared, &k1, 0);
    if (r) return r;
    r = user_lock_key_of(address2, shared, &k2, 0);
    if (r) {
        user_lock_key_release(&k1);
        return r;
    }
    user_lock_bucket* b1 = user_lock_hash_bucket(&k1);
    user_lock_bucket* b2 = user_lock_hash_bucket(&k2);
    long woken = 0, moved = 0, result = 0;
    for (;;) {
        lock_pair(b1, b2);
        // Checked with both buckets locked, so no waiter can join or leave either chain between
        // the compare and the walk.
        if (compare) {
            u32 cur;
            if (user_load_4_raw(address, &cur)) {
                unlock_pair(b1, b2);
                if (user_read_4(address, &cur)) {
                    result = -efault;
                    goto out;
                }
                continue;
            }
            if (cur != *compare) {
                result = -eagain;
                break;
            }
        }
        for (prio_list_node* n = prio_list_empty(&b1->chain) ? nullptr : prio_list_first(&b1->chain); n;) {
            // In 64 bits: a broadcast's wake one, requeue the largest int would wrap.
            if (s64(woken) + moved >= s64(wake_count) + requeue_count) break;
            prio_list_node* next = prio_list_next(&b1->chain, n);
            user_lock_waiter* w = container_of(n, user_lock_waiter, list);
            if (user_lock_key_equal(w->key, k1)) {
                if (is_pi_waiter(w)) {
                    result = -einval;
                    break;
                }
                if (woken < wake_count) {
                    user_lock_wake_one(w);
                    woken++;
                } else {
                    // In a shared bucket the chain and lock stay the same and changing the key is
                    // enough.
                    if (b1 != b2) {
                        prio_list_del(&w->list, &b1->chain);
                        prio_list_add(&w->list, &b2->chain);
                        __atomic_store_n(&w->lock_ptr, &b2->lock, __ATOMIC_RELEASE);
                    }
                    w->key = k2;
                    // Taken while the locks are held, since the moved waiter can be woken and
                    // release this reference once they are dropped.
                    user_lock_key_hold(&k2);
                    moved++;
                }
            }
            n = next;
        }
        break;
    }
    unlock_pair(b1, b2);
    // The moved waiters held the first key; each now holds the second instead.
    for (long i = 0; i < moved; i++) {
        user_lock_key tmp = k1;
        user_lock_key_release(&tmp);
    }
out:
    user_lock_key_release(&k1);
    user_lock_key_release(&k2);
    return result ? result : woken + moved;
}

// Returns a negative error, or the outcome of comparing the word's value from before the
// operation. The caller holds the bucket locks, so a fault comes back as an error to be resolved
// after unlocking.
int user_lock_atomic_op(u32 encoded, u32* address) {
    user_lock_wake_op_code code;
    int r = user_lock_wake_op_decode(encoded, &code);
    if (r) return r;
    u32 old;
    r = user_word_op(code.op, address, u32(code.oparg), &old);
    if (r) return r;
    return user_lock_wake_op_compare(&code, old);
}

// Changes the second word, wakes up to count waiters of the first, and wakes up to count2 of the
// second only if the old value passed the comparison. Both buckets stay locked throughout, so no
// waiter can queue between the change and the wakes.
long user_lock_wake_op(u32* address, u32 flags, u32* address2, int count, int count2, u32 encoded) {
    bool shared = flags & user_lock_flag_shared;
    long result = 0;
    for (;;) {
        user_lock_key k1, k2;
        int r = user_lock_key_of(address, shared, &k1, 0);
        if (r) return r;
        r = user_lock_key_of(address2, shared, &k2, 1);
        if (r) {
            user_lock_key_release(&k1);
            return r;
        }
        user_lock_bucket* b1 = user_lock_hash_bucket(&k1);
        user_lock_bucket* b2 = user_lock_hash_bucket(&k2);
        for (;;) {
            lock_pair(b1, b2);
            int cmp = user_lock_atomic_op(encoded, address2);
            if (cmp == -efault) {
                unlock_pair(b1, b2);
                int f = user_lock_fault_in(address2);
                if (f) {
                    user_lock_key_release(&k1);
                    user_lock_key_release(&k2);
                    return f;
                }
                // A private key stays valid after the fault, so only the locked part is repeated.
                // A shared one is released and both words are keyed again.
                if (!shared) continue;
                break;
            }
            if (cmp < 0) {
                result = cmp;
            } else {
                long woken = 0;
                // Returns nonzero on a priority-inheriting waiter, which turns the whole result
                // into -einval; waiters already woken stay woken. When both words share a bucket,
                // the two calls walk the same chain and the key tells their waiters apart.
                auto wake_key = [&](user_lock_bucket* b, const user_lock_key& k, int limit) {
                    int done = 0;
                    for (prio_list_node* n = prio_list_empty(&b->chain) ? nullptr : prio_list_first(&b->chain);
                         n && done < limit;) {
                        prio_list_node* next = prio_list_next(&b->chain, n);
                        user_lock_waiter* w = container_of(n, user_lock_waiter, list);
                        if (user_lock_key_equal(w->key, k)) {
                            if (is_pi_waiter(w)) return -1;
                            user_lock_wake_one(w);
                            done++;
                        }
                        n = next;
                    }
                    woken += done;
                    return 0;
                };
                if (wake_key(b1, k1, count) || (cmp && wake_key(b2, k2, count2)))
                    result = -einval;
                else
                    result = woken;
            }
            unlock_pair(b1, b2);
            user_lock_key_release(&k1);
            user_lock_key_release(&k2);
            return result;
        }
        user_lock_key_release(&k1);
        user_lock_key_release(&k2);
    }
}

}  // namespace kern
