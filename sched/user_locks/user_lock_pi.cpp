// Priority-inheriting user locks. A contended lock is backed by a lock state holding a
// pi_mutex owned on behalf of the user-space owner; waiters queue in the user-lock bucket
// (where later lockers find the state) and block on the mutex, boosting the owner. The user
// word is changed only by compare-and-exchange under the bucket lock.
#include "sched/user_locks/user_lock_pi.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_atomic.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/timers/precise_timer.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/pi_mutex.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_state.h"

namespace kern {

namespace {

constexpr long erestartnointr = 513;

user_lock_bucket* bucket_of_lock(spinlock* l) { return container_of(l, user_lock_bucket, lock); }

// A lock word holds thread numbers of its users' id namespace, which is the caller's: a thread
// of a child namespace writes its own number there, never its initial-namespace one.
u32 tid_of(const task_record* t) {
    return u32(task_number_ns(t, id_link_task, task_id_namespace(current_task()))) & user_lock_tid_mask;
}

int state_refill(task_record* self) {
    if (self->inherit_state_cache) return 0;
    auto* s = static_cast<user_lock_pi_state*>(sized_alloc(sizeof(user_lock_pi_state), alloc_kernel));
    if (!s) return -enomem;
    *s = {};
    list_init(&s->owner_link);
    self->inherit_state_cache = s;
    return 0;
}

user_lock_pi_state* state_take_spare() {
    task_record* self = current_task();
    auto* s = static_cast<user_lock_pi_state*>(self->inherit_state_cache);
    if (!s) __builtin_trap();   // refilled before any bucket lock was taken
    self->inherit_state_cache = nullptr;
    list_init(&s->owner_link);
    s->owner = nullptr;
    s->refs = 1;
    return s;
}

void link_to(user_lock_pi_state* s, task_record* owner) {
    u32 f = spinlock_acquire_irqsave(&owner->inherit_lock);
    if (!list_empty(&s->owner_link)) log_printf(KERN_WARNING "user lock: state linked twice\n");
    list_add(&s->owner_link, &owner->inherit_state_list);
    s->owner = owner;
    spinlock_release_irqrestore(&owner->inherit_lock, f);
}

void unlink_from_owner(user_lock_pi_state* s) {
    task_record* owner = s->owner;
    if (!owner) return;
    u32 f = spinlock_acquire_irqsave(&owner->inherit_lock);
    if (list_empty(&owner->inherit_state_list)) log_printf(KERN_WARNING "user lock: owner's state list empty\n");
    list_del_init(&s->owner_link);
    s->owner = nullptr;
    spinlock_release_irqrestore(&owner->inherit_lock, f);
}

// A reference less; the last one unlinks the state and keeps it as the spare or frees it.
void state_put(user_lock_pi_state* s) {
    if (__atomic_sub_fetch(&s->refs, 1, __ATOMIC_ACQ_REL)) return;
    unlink_from_owner(s);
    pi_mutex_proxy_unlock(&s->mutex);
    task_record* self = current_task();
    if (!self->inherit_state_cache)
        self->inherit_state_cache = s;
    else
        object_free(s);
}

// The task of a thread id with a reference, or null.
task_record* task_by_tid(u32 tid) {
    rcu_reader_enter();
    task_record* t = id_record_first_task(id_record_lookup(s32(tid)), id_link_task);
    if (t) task_record_get(t);
    rcu_reader_exit();
    return t;
}

}  // namespace

void user_lock_state_cache_free(task_record* task) {
    if (task->inherit_state_cache) object_free(task->inherit_state_cache);
    task->inherit_state_cache = nullptr;
}

int user_lock_pi_state_lookup(u32 value, user_lock_bucket* b, const user_lock_key* key, user_lock_pi_state** out) {
    u32 tid = value & user_lock_tid_mask;
    for (prio_list_node* n = prio_list_empty(&b->chain) ? nullptr : prio_list_first(&b->chain); n;
         n = prio_list_next(&b->chain, n)) {
        user_lock_waiter* w = container_of(n, user_lock_waiter, list);
        if (!user_lock_key_equal(w->key, *key) || !w->pi_state) continue;
        user_lock_pi_state* s = w->pi_state;
        if (__atomic_load_n(&s->refs, __ATOMIC_ACQUIRE) == 0) log_printf(KERN_WARNING "user lock: state unused\n");
        if (tid && s->owner && tid_of(s->owner) != tid) return -einval;
        __atomic_fetch_add(&s->refs, 1, __ATOMIC_ACQ_REL);
        *out = s;
        return 0;
    }
    if (!tid) return -esrch;
    task_record* owner = task_by_tid(tid);
    if (!owner) return -esrch;
    // A kernel thread never takes user locks: a word naming one is refused, not adopted.
    if (__atomic_load_n(&owner->task_flags, __ATOMIC_ACQUIRE) & task_flag_kernel_thread) {
        task_record_put(owner);
        return -eperm;
    }
    // The exit marks the task exiting and then waits for its PI lock: under that lock the
    // task either is not exiting yet (its exit will release this state) or is.
    u32 f = spinlock_acquire_irqsave(&owner->inherit_lock);
    u32 tf = __atomic_load_n(&owner->task_flags, __ATOMIC_ACQUIRE);
    if (tf & task_flag_exiting) {
        spinlock_release_irqrestore(&owner->inherit_lock, f);
        task_record_put(owner);
        return (tf & task_flag_exit_done) ? -esrch : -eagain;
    }
    user_lock_pi_state* s = state_take_spare();
    pi_mutex_init_proxy_locked(&s->mutex, owner);
    s->key = *key;
    if (!list_empty(&s->owner_link)) log_printf(KERN_WARNING "user lock: new state already linked\n");
    list_add(&s->owner_link, &owner->inherit_state_list);
    s->owner = owner;
    spinlock_release_irqrestore(&owner->inherit_lock, f);
    task_record_put(owner);
    *out = s;
    return 0;
}

int user_lock_pi_lock_atomic(u32* word, user_lock_bucket* b, const user_lock_key* key, user_lock_pi_state** out,
                             task_record* task, bool set_waiters) {
    u32 tid = tid_of(task);
    bool force = false;
    for (;;) {
        u32 cur;
        if (user_word_cmpxchg(word, 0, tid | (set_waiters ? user_lock_waiters_bit : 0), &cur)) return -efault;
        if ((cur & user_lock_tid_mask) == tid) return -edeadlk;
        if (cur == 0) return 1;
        u32 want = cur | user_lock_waiters_bit;
        // The owner is gone (or a stale waiters bit): take it over, keeping bits 30-31.
        if (force) want = (cur & ~user_lock_tid_mask) | tid;
        u32 seen;
        if (user_word_cmpxchg(word, cur, want, &seen)) return -efault;
        // User space changed the word meanwhile: the caller drops the bucket lock and tries
        // again, so that a word changed without pause cannot keep it here.
        if (seen != cur) return -eagain;
        if (force) return 1;
        int r = user_lock_pi_state_lookup(cur, b, key, out);
        if (r == -esrch) {
            u32 now;
            if (user_load_4_raw(word, &now)) return -efault;
            if (!(now & user_lock_tid_mask)) {
                force = true;
                continue;
            }
        }
        return r;
    }
}

// Compare-and-exchange attempts on a changing word under one hold of the bucket lock.
constexpr int owner_fix_tries = 16;

// Rewrites the word and the state for a new owner; the bucket lock (q's) is held and may be
// dropped and retaken around a fault.
int user_lock_pi_owner_fix(u32* word, user_lock_waiter* q, task_record* new_owner) {
    user_lock_pi_state* s = q->pi_state;
    task_record* old_owner = s->owner;
    for (;;) {
        u32 nv = tid_of(new_owner) | user_lock_waiters_bit;
        if (!s->owner) nv |= user_lock_owner_died_bit;
        u32 cur;
        int r = user_load_4_raw(word, &cur);
        // A word user space keeps changing is let go after a few tries: the bucket lock is
        // dropped for a moment, as for a fault, and the fix starts again.
        bool busy = false;
        for (int tries = 0; !r; tries++) {
            u32 seen;
            r = user_word_cmpxchg(word, cur, (cur & user_lock_owner_died_bit) | nv, &seen);
            if (!r && seen == cur) break;
            cur = seen;
            if (!r && tries == owner_fix_tries) {
                busy = true;
                break;
            }
        }
        if (!r && !busy) {
            unlink_from_owner(s);
            link_to(s, new_owner);
            return 0;
        }
        spinlock* l = q->lock_ptr;
        spinlock_release(l);
        int f = 0;
        if (busy)
            voluntary_resched();
        else
            f = user_lock_fault_in(word);
        spinlock_acquire(l);
        if (s->owner != old_owner) return 0;   // another task made the fix
        if (f) return f;
    }
}

int user_lock_pi_fixup(u32* word, user_lock_waiter* q, bool locked) {
    task_record* self = current_task();
    user_lock_pi_state* s = q->pi_state;
    if (locked) {
        if (s->owner != self) {
            int r = user_lock_pi_owner_fix(word, q, self);
            return r ? r : 1;
        }
        return 1;
    }
    if (s->owner == self) {
        // Handed over while this task was leaving after a time-out or a signal.
        if (pi_mutex_try_acquire(&s->mutex)) return 1;
        u32 f = spinlock_acquire_irqsave(&s->mutex.wait_lock);
        task_record* owner = pi_mutex_owner(&s->mutex);
        if (!owner) owner = pi_mutex_next_owner(&s->mutex);
        spinlock_release_irqrestore(&s->mutex.wait_lock, f);
        if (!owner || owner == self) return 0;
        int r = user_lock_pi_owner_fix(word, q, owner);
        return r ? r : 0;
    }
    if (pi_mutex_owner(&s->mutex) == self)
        log_printf(KERN_WARNING "user lock: mutex owner %p, state owner %p\n",
                   reinterpret_cast<void*>(s->mutex.owner_word), static_cast<void*>(s->owner));
    return 0;
}

namespace {

void queue_pi(user_lock_waiter* q, user_lock_bucket* b) {
    task_record* self = current_task();
    prio_list_node_init(&q->list, self->normal_priority < 100 ? self->normal_priority : 100);
    q->task = self;
    q->bitset = user_lock_bitset_any;
    q->lock_ptr = &b->lock;
    prio_list_add(&q->list, &b->chain);
}

// Takes the waiter off its bucket (lock held) and drops its state reference.
void unqueue_pi(user_lock_waiter* q) {
    prio_list_del(&q->list, &bucket_of_lock(q->lock_ptr)->chain);
    user_lock_pi_state* s = q->pi_state;
    q->pi_state = nullptr;
    if (s) state_put(s);
}

}  // namespace

long user_lock_pi_lock(u32* address, u32 flags, const s64* abs_time, bool try_lock) {
    task_record* self = current_task();
    bool shared = flags & user_lock_flag_shared;
    if (state_refill(self)) return -enomem;
    precise_sleeper s;
    precise_sleeper* sleeper = nullptr;
    if (abs_time) {
        precise_timer_init(&s.timer, clock_id_realtime, precise_mode_abs);
        precise_sleeper_init(&s, self);
        precise_timer_start_core(&s.timer, *abs_time, self->priority <= 99 ? 0 : self->timer_slack, precise_mode_abs,
                                 true);
        sleeper = &s;
    }
    user_lock_waiter q{};
    long r;
    for (;;) {
        r = user_lock_key_of(address, shared, &q.key, 1);
        if (r) goto out;
        for (;;) {
            user_lock_bucket* b = user_lock_hash_bucket(&q.key);
            spinlock_acquire(&b->lock);
            r = user_lock_pi_lock_atomic(address, b, &q.key, &q.pi_state, self, false);
            if (r == 0) {
                queue_pi(&q, b);
                spinlock_release(&b->lock);
                goto block;
            }
            spinlock_release(&b->lock);
            if (r == -efault) {
                int f = user_lock_fault_in(address);
                if (f) {
                    user_lock_key_release(&q.key);
                    r = f;
                    goto out;
                }
                if (!shared) continue;
                break;
            }
            user_lock_key_release(&q.key);
            if (r == 1) {
                r = 0;
                goto out;
            }
            if (r == -eagain) {
                // The owner is exiting but has not released its states yet.
                yield_cpu();
                break;
            }
            goto out;
        }
        if (r == -efault) user_lock_key_release(&q.key);
    }
block:
    if (try_lock)
        r = pi_mutex_try_acquire(&q.pi_state->mutex) ? 0 : -eagain;
    else
        r = pi_mutex_acquire_precise(&q.pi_state->mutex, sleeper, 1);
    {
        spinlock* l;
        for (;;) {
            l = q.lock_ptr;
            spinlock_acquire(l);
            if (l == q.lock_ptr) break;
            spinlock_release(l);
        }
        int f = user_lock_pi_fixup(address, &q, r == 0);
        if (f == 1)
            r = 0;
        else if (f < 0)
            r = f;
        if (r && pi_mutex_owner(&q.pi_state->mutex) == self) pi_mutex_release(&q.pi_state->mutex);
        unqueue_pi(&q);
        spinlock_release(q.lock_ptr);
    }
    user_lock_key_release(&q.key);
    if (r == -eintr) r = -erestartnointr;
out:
    if (sleeper) precise_timer_cancel(&s.timer);
    return r;
}

long user_lock_pi_unlock(u32* address, u32 flags) {
    task_record* self = current_task();
    bool shared = flags & user_lock_flag_shared;
    u32 tid = tid_of(self);
    for (;;) {
        u32 v;
        if (user_read_4(address, &v)) return -efault;
        if ((v & user_lock_tid_mask) != tid) return -eperm;
        user_lock_key key;
        int r = user_lock_key_of(address, shared, &key, 1);
        if (r) return r;
        user_lock_bucket* b = user_lock_hash_bucket(&key);
        spinlock_acquire(&b->lock);
        u32 seen;
        // Free when nobody waits: the word held exactly this thread's id.
        if (user_word_cmpxchg(address, tid, 0, &seen)) goto fault;
        if (seen == tid) {
            r = 0;
            goto done;
        }
        v = seen;
        if ((v & user_lock_tid_mask) != tid) {
            r = -eperm;
            goto done;
        }
        r = 1;
        for (prio_list_node* n = prio_list_empty(&b->chain) ? nullptr : prio_list_first(&b->chain); n;
             n = prio_list_next(&b->chain, n)) {
            user_lock_waiter* w = container_of(n, user_lock_waiter, list);
            if (!user_lock_key_equal(w->key, key)) continue;
            user_lock_pi_state* s = w->pi_state;
            if (!s || s->owner != self) {
                r = -einval;
                break;
            }
            u32 f = spinlock_acquire_irqsave(&s->mutex.wait_lock);
            task_record* next = pi_mutex_next_owner(&s->mutex);
            if (!next) next = w->task;
            // The word always names the new owner: a stale owner field would let the next
            // locker attach to a task that does not hold the lock.
            u32 nv = user_lock_waiters_bit | tid_of(next);
            int cr = user_word_cmpxchg(address, v, nv, &seen);
            spinlock_release_irqrestore(&s->mutex.wait_lock, f);
            if (cr) goto fault;
            if (seen != v) {
                r = -einval;
                break;
            }
            unlink_from_owner(s);
            link_to(s, next);
            pi_mutex_release(&s->mutex);
            r = 0;
            break;
        }
        if (r == 1) {
            // No waiter: the word is cleared, owner-died with it.
            if (user_word_cmpxchg(address, v, 0, &seen)) goto fault;
            r = seen == v ? 0 : -eagain;
        }
    done:
        spinlock_release(&b->lock);
        user_lock_key_release(&key);
        return r;
    fault:
        spinlock_release(&b->lock);
        user_lock_key_release(&key);
        r = user_lock_fault_in(address);
        if (r) return r;
    }
}

long user_lock_wait_requeue_pi(u32* address, u32 flags, u32 value, const s64* abs_time, u32* target) {
    task_record* self = current_task();
    bool shared = flags & user_lock_flag_shared;
    if (address == target) return -einval;
    if (state_refill(self)) return -enomem;
    precise_sleeper s;
    precise_sleeper* sleeper = nullptr;
    if (abs_time) {
        precise_timer_init(&s.timer, (flags & user_lock_flag_realtime) ? clock_id_realtime : clock_id_monotonic,
                           precise_mode_abs);
        precise_sleeper_init(&s, self);
        sleeper = &s;
    }
    user_lock_key target_key;
    long r = user_lock_key_of(target, shared, &target_key, 1);
    if (r) return r;
    pi_mutex_waiter pw{};
    user_lock_waiter q{};
    q.pi_waiter = &pw;
    q.requeue_target = &target_key;
    r = user_lock_wait_setup(address, flags, value, &q, user_lock_bitset_any);
    if (r) {
        user_lock_key_release(&target_key);
        return r;
    }
    if (sleeper)
        precise_timer_start_core(&s.timer, *abs_time, self->priority <= 99 ? 0 : self->timer_slack, precise_mode_abs,
                                 true);
    if (__atomic_load_n(&q.lock_ptr, __ATOMIC_ACQUIRE) && (!sleeper || __atomic_load_n(&s.task, __ATOMIC_ACQUIRE)))
        run_scheduler();
    __atomic_store_n(&self->run_state, task_state_running, __ATOMIC_RELEASE);

    spinlock* l;
    for (;;) {
        l = __atomic_load_n(&q.lock_ptr, __ATOMIC_ACQUIRE);
        spinlock_acquire(l);
        if (l == __atomic_load_n(&q.lock_ptr, __ATOMIC_ACQUIRE)) break;
        spinlock_release(l);
    }
    if (!user_lock_key_equal(q.key, target_key)) {
        // Woken (or timed out) before any requeue: still on the first word.
        if (prio_list_node_queued(&q.list)) prio_list_del(&q.list, &bucket_of_lock(l)->chain);
        spinlock_release(l);
        if (sleeper && !__atomic_load_n(&s.task, __ATOMIC_ACQUIRE))
            r = -etimedout;
        else if (thread_flag_test(self->stack, tif_signal_pending))
            r = -erestartnointr;
        else
            r = -eagain;
        user_lock_key_release(&q.key);
        user_lock_key_release(&target_key);
        if (sleeper) precise_timer_cancel(&s.timer);
        return r;
    }
    if (!q.pi_waiter) {
        // The requeue took the lock for this task already.
        r = 0;
        if (q.pi_state && q.pi_state->owner != self) r = user_lock_pi_owner_fix(target, &q, self);
        if (q.pi_state) {
            user_lock_pi_state* ps = q.pi_state;
            q.pi_state = nullptr;
            state_put(ps);
        }
        spinlock_release(q.lock_ptr);
    } else {
        if (!q.pi_state) log_printf(KERN_WARNING "user lock: requeued waiter without a lock state\n");
        spinlock_release(l);
        r = q.pi_state ? pi_mutex_finish_proxy_lock_precise(&q.pi_state->mutex, sleeper, &pw) : -einval;
        for (;;) {
            l = q.lock_ptr;
            spinlock_acquire(l);
            if (l == q.lock_ptr) break;
            spinlock_release(l);
        }
        if (q.pi_state) {
            int f = user_lock_pi_fixup(target, &q, r == 0);
            if (f == 1)
                r = 0;
            else if (f < 0)
                r = f;
            if (r == -efault && pi_mutex_owner(&q.pi_state->mutex) == self) pi_mutex_release(&q.pi_state->mutex);
            else if (r && pi_mutex_owner(&q.pi_state->mutex) == self) pi_mutex_release(&q.pi_state->mutex);
        }
        unqueue_pi(&q);
        spinlock_release(q.lock_ptr);
        if (r == -eintr) r = -eagain;   // no restart: the condition may have changed meanwhile
    }
    user_lock_key_release(&q.key);
    user_lock_key_release(&target_key);
    if (sleeper) precise_timer_cancel(&s.timer);
    return r;
}

namespace {

// The requeue took the target lock for the waiter: it leaves the first bucket keyed on the
// target, its PI waiter unused, and is woken to return as the owner.
void requeue_pi_wake(user_lock_waiter* w, const user_lock_key* k2, user_lock_bucket* b2) {
    prio_list_del(&w->list, &bucket_of_lock(w->lock_ptr)->chain);
    w->key = *k2;
    user_lock_key_hold(k2);
    w->pi_waiter = nullptr;
    task_record* t = w->task;
    task_record_get(t);
    __atomic_store_n(&w->lock_ptr, &b2->lock, __ATOMIC_RELEASE);
    task_wake(t);
    task_record_put(t);
}

bool is_waiter_for(const user_lock_waiter* w, const user_lock_key* k2) {
    return w->requeue_target && w->pi_waiter && user_lock_key_equal(*w->requeue_target, *k2);
}

}  // namespace

long user_lock_requeue_pi(u32* address, u32 flags, u32* address2, int wake_count, int requeue_count, u32 compare) {
    task_record* self = current_task();
    bool shared = flags & user_lock_flag_shared;
    if (wake_count != 1) return -einval;
    if (requeue_count < 0) return -einval;
    if (state_refill(self)) return -enomem;
    for (;;) {
        user_lock_key k1, k2;
        long r = user_lock_key_of(address, shared, &k1, 0);
        if (r) return r;
        r = user_lock_key_of(address2, shared, &k2, 1);
        if (r) {
            user_lock_key_release(&k1);
            return r;
        }
        if (user_lock_key_equal(k1, k2)) {
            user_lock_key_release(&k1);
            user_lock_key_release(&k2);
            return -einval;
        }
        user_lock_bucket* b1 = user_lock_hash_bucket(&k1);
        user_lock_bucket* b2 = user_lock_hash_bucket(&k2);
        user_lock_bucket* lo = b1 < b2 ? b1 : b2;
        user_lock_bucket* hi = b1 < b2 ? b2 : b1;
        spinlock_acquire(&lo->lock);
        if (lo != hi) spinlock_acquire(&hi->lock);
        auto unlock = [&] {
            spinlock_release(&lo->lock);
            if (lo != hi) spinlock_release(&hi->lock);
        };
        u32 cur;
        int retry = 0;   // 1 fault on the first word, 2 on the second, 3 back off
        long woken = 0, moved = 0, result = 0;
        user_lock_pi_state* ps = nullptr;
        user_lock_waiter* top = nullptr;
        if (user_load_4_raw(address, &cur)) {
            retry = 1;
            goto unlock_out;
        }
        if (cur != compare) {
            result = -eagain;
            goto unlock_out;
        }
        for (prio_list_node* n = prio_list_empty(&b1->chain) ? nullptr : prio_list_first(&b1->chain); n;
             n = prio_list_next(&b1->chain, n)) {
            user_lock_waiter* w = container_of(n, user_lock_waiter, list);
            if (user_lock_key_equal(w->key, k1)) {
                top = w;
                break;
            }
        }
        if (top) {
            // Only a waiter that asked to be requeued onto this lock may be made its owner.
            if (!is_waiter_for(top, &k2)) {
                result = -einval;
                goto unlock_out;
            }
            int a = user_lock_pi_lock_atomic(address2, b2, &k2, &ps, top->task, true);
            if (a == 1) {
                requeue_pi_wake(top, &k2, b2);
                woken = 1;
                if (requeue_count > 0) {
                    u32 v;
                    if (user_load_4_raw(address2, &v)) {
                        result = -efault;   // the woken owner sees its word when it runs
                        goto unlock_out;
                    }
                    a = user_lock_pi_state_lookup(v, b2, &k2, &ps);
                    if (a == -eagain) a = -esrch;
                }
            }
            if (a == -efault) {
                retry = 2;
                goto unlock_out;
            }
            if (a == -eagain) {
                retry = 3;
                goto unlock_out;
            }
            if (a < 0) {
                result = a;
                goto unlock_out;
            }
        }
        for (prio_list_node* n = prio_list_empty(&b1->chain) ? nullptr : prio_list_first(&b1->chain); n && ps;) {
            if (moved >= requeue_count) break;
            prio_list_node* next = prio_list_next(&b1->chain, n);
            user_lock_waiter* w = container_of(n, user_lock_waiter, list);
            if (!user_lock_key_equal(w->key, k1)) {
                n = next;
                continue;
            }
            if (!is_waiter_for(w, &k2)) {
                result = -einval;
                break;
            }
            __atomic_fetch_add(&ps->refs, 1, __ATOMIC_ACQ_REL);
            w->pi_state = ps;
            int p = pi_mutex_start_proxy_lock(&ps->mutex, w->pi_waiter, w->task, 1);
            if (p == 1) {
                requeue_pi_wake(w, &k2, b2);
                moved++;
            } else if (p < 0) {
                w->pi_state = nullptr;
                state_put(ps);
                result = p;
                break;
            } else {
                if (b1 != b2) {
                    prio_list_del(&w->list, &b1->chain);
                    prio_list_add(&w->list, &b2->chain);
                    __atomic_store_n(&w->lock_ptr, &b2->lock, __ATOMIC_RELEASE);
                }
                w->key = k2;
                user_lock_key_hold(&k2);
                moved++;
            }
            n = next;
        }
        if (ps) state_put(ps);   // the reference the lookup took for this call
    unlock_out:
        unlock();
        for (long i = 0; i < woken + moved; i++) {
            user_lock_key tmp = k1;
            user_lock_key_release(&tmp);
        }
        user_lock_key_release(&k1);
        user_lock_key_release(&k2);
        if (retry == 1) {
            u32 v;
            if (user_read_4(address, &v)) return -efault;
            continue;
        }
        if (retry == 2) {
            int f = user_lock_fault_in(address2);
            if (f) return f;
            continue;
        }
        if (retry == 3) {
            yield_cpu();
            continue;
        }
        return result ? result : woken + moved;
    }
}

void user_lock_exit_pi_states(task_record* task) {
    u32 f = spinlock_acquire_irqsave(&task->inherit_lock);
    while (!list_empty(&task->inherit_state_list)) {
        user_lock_pi_state* s = list_first_entry(&task->inherit_state_list, user_lock_pi_state, owner_link);
        user_lock_key key = s->key;
        user_lock_bucket* b = user_lock_hash_bucket(&key);
        spinlock_release_irqrestore(&task->inherit_lock, f);
        spinlock_acquire(&b->lock);
        f = spinlock_acquire_irqsave(&task->inherit_lock);
        // Another task may have taken the state over while no lock was held.
        if (list_empty(&task->inherit_state_list) ||
            list_first_entry(&task->inherit_state_list, user_lock_pi_state, owner_link) != s) {
            spinlock_release_irqrestore(&task->inherit_lock, f);
            spinlock_release(&b->lock);
            f = spinlock_acquire_irqsave(&task->inherit_lock);
            continue;
        }
        list_del_init(&s->owner_link);
        s->owner = nullptr;
        spinlock_release_irqrestore(&task->inherit_lock, f);
        // A waiter takes the mutex; the word shows owner-died once the robust walk ran.
        if (pi_mutex_owner(&s->mutex) == task) pi_mutex_release(&s->mutex);
        spinlock_release(&b->lock);
        f = spinlock_acquire_irqsave(&task->inherit_lock);
    }
    spinlock_release_irqrestore(&task->inherit_lock, f);
}

}  // namespace kern
