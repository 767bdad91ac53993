// Timer descriptors.
#include "vfs/events/timer_fd.h"

#include "base/hw.h"
#include "base/user_copy.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

// Any id other than realtime reads the monotonic clock; creation lets no third clock through.
s64 clock_now_real(int clock_id) { return clock_id == clock_id_realtime ? wall_time_ns() : mono_time_ns(); }

// Taken with soft interrupts off at least: a leap second walks the list from the precise-timer
// soft interrupt.
spinlock cancel_lock = SPINLOCK_INIT("timerfd.cancel");
list_node cancel_list = KERN_LIST_HEAD_INIT(cancel_list);

timer_fd_context* context_of(open_file* f) { return static_cast<timer_fd_context*>(f->private_data); }

bool setting_valid(s32 seconds, s32 nanoseconds) {
    // Negative nanoseconds are as wrong as too many.
    return seconds >= 0 && nanoseconds >= 0 && nanoseconds <= 999'999'999;
}

// Seconds are widened before the multiplication, as 3 s in nanoseconds already overflows 32 bits.
// The largest s32 gives about 2.1e18, which fits in an s64.
s64 to_ns(s32 seconds, s32 nanoseconds) { return s64(seconds) * ns_per_second + nanoseconds; }

void split(s64 ns, s32* seconds, s32* nanoseconds) {
    time_spec t = ns_to_time_spec(ns);
    *seconds = s32(t.seconds);
    *nanoseconds = s32(t.nanoseconds);
}

// Puts the descriptor on the cancel list or takes it off, so that it is listed exactly when
// may_cancel is set. It needs a realtime clock and both flags; flags of 0 always remove it. Call
// it without the queue lock, because the clock-change walk takes the queue lock while holding
// cancel_lock.
void cancel_membership(timer_fd_context* c, u32 flags) {
    spinlock_bh_guard g(&cancel_lock);
    bool want = c->clock_id == clock_id_realtime && (flags & timer_fd_absolute) && (flags & timer_fd_cancel_on_set);
    if (want && !c->may_cancel) {
        c->may_cancel = 1;
        list_add_tail(&c->cancel_link, &cancel_list);
    } else if (!want && c->may_cancel) {
        c->may_cancel = 0;
        list_del_init(&c->cancel_link);
    }
}

// An expired interval timer moved past now: the further periods that passed (beyond the one
// already counted). The queue lock is held.
u64 forward_and_restart(timer_fd_context* c) {
    // With an expiry of 101 s, an interval of 1 s and a time of 103.5 s, the forward counts 3
    // periods and leaves 104 s as the expiry. The expiry routine has already counted the first, so
    // 2 is returned.
    u64 n = precise_timer_forward(&c->timer, timer_fd_clock_now(c->clock_id), c->interval);
    precise_timer_start(&c->timer, c->timer.expiry_ns, precise_mode_abs);
    return n ? n - 1 : 0;
}

s64 remaining(timer_fd_context* c) {
    // An expiry of 0 marks a disarmed timer. One that is due but not yet forwarded also reads as
    // 0, never as a negative time.
    if (!c->timer.expiry_ns) return 0;
    s64 left = c->timer.expiry_ns - timer_fd_clock_now(c->clock_id);
    return left > 0 ? left : 0;
}

void setting_read(timer_fd_context* c, timer_fd_setting* out) {
    split(remaining(c), &out->value_seconds, &out->value_nanoseconds);
    split(c->interval, &out->interval_seconds, &out->interval_nanoseconds);
}

// The descriptor with a reference: -9, or -22 for another kind of file.
open_file* timer_file_get(int fd) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f) return err_ptr<open_file>(-9);
    // The ops pointer identifies the kind of file, and must be compared before private_data is
    // treated as a timer context. On success the caller owes a file_put.
    if (f->ops != &timer_fd_file_ops) {
        file_put(f);
        return err_ptr<open_file>(-22);
    }
    return f;
}

// Returns the number of expirations since the last read as eight bytes and resets it. With none,
// it waits or answers -11. The count, the expired flag and the timer change together under the
// queue lock, which the expiry routine also takes.
long timer_fd_read(open_file* file, char* user_buffer, u32 count, s64*) {
    if (count < 8) return -22;
    timer_fd_context* c = context_of(file);
    irq_disable();
    spinlock_acquire(&c->queue.lock);
    int rc = 0;
    if (!c->count) {
        if (file->status_flags & anon_flag_nonblock) rc = -11;
        else rc = event_wait_locked(&c->queue, [&] { return c->count != 0; });
    }
    u64 taken = 0;
    // Tested before the count is used: the clock-change walk raised the count just to end the
    // wait, so it is no number of expirations. Recording the current offset makes this
    // cancellation reported once.
    if (!rc && c->may_cancel && c->offset == timer_fd_cancelled) {
        c->offset = timer_fd_mono_offset();
        c->count = 0;
        c->expired = 0;
        rc = -125;
    } else if (!rc) {
        taken = c->count;
        // An interval timer is not running after it expires; this read works out the periods
        // missed since then and starts it again.
        if (taken && c->expired && c->interval) taken += forward_and_restart(c);
        c->expired = 0;
        c->count = 0;
    }
    spinlock_release(&c->queue.lock);
    irq_enable();
    // Copying to user space may fault and sleep, so it waits until the lock is released and
    // interrupts are back on.
    if (taken) return copy_to_user_space(user_buffer, &taken, 8) ? -14 : 8;
    return rc;
}

u32 timer_fd_poll(open_file* file, poll_table_record* table) {
    timer_fd_context* c = context_of(file);
    // The caller is put on the queue before the count is looked at, so an expiry between the two
    // steps still wakes it.
    poll_wait(file, &c->queue, table);
    u32 f = spinlock_acquire_irqsave(&c->queue.lock);
    u32 mask = c->count ? poll_in : 0;
    spinlock_release_irqrestore(&c->queue.lock, f);
    return mask;
}

void context_free(rcu_callback_head* head) { object_free(container_of(head, timer_fd_context, rcu)); }

int timer_fd_release(inode_record*, open_file* file) {
    timer_fd_context* c = context_of(file);
    // Leaving the list comes first, so no new clock-change walk finds the context. The timer is
    // then stopped before the memory is given up.
    cancel_membership(c, 0);
    precise_timer_cancel(&c->timer);
    // The clock-change walk may still look at it.
    rcu_defer_call(&c->rcu, context_free);
    return 0;
}

}  // namespace

// The clock and offset are read through these pointers so that a test can put its own time in
// their place.
s64 (*timer_fd_clock_now)(int clock_id) = clock_now_real;
s64 (*timer_fd_mono_offset)() = mono_offset_ns;

const file_ops timer_fd_file_ops = {
    .read = timer_fd_read,
    .poll = timer_fd_poll,
    .release = timer_fd_release,
};

// Counts one expiry and wakes readers and pollers. It does not requeue the timer, even one with an
// interval: the expired flag leaves that to the next read or setting call, so a descriptor nobody
// reads causes no further timer interrupts.
int timer_fd_expired(precise_timer* t) {
    timer_fd_context* c = container_of(t, timer_fd_context, timer);
    u32 f = spinlock_acquire_irqsave(&c->queue.lock);
    c->count++;
    c->expired = 1;
    wait_queue_wake_walk(&c->queue, wake_mode_normal, 1, 0, nullptr);
    spinlock_release_irqrestore(&c->queue.lock, f);
    return precise_done;
}

long timer_fd_create_call(int clock, u32 flags) {
    if ((flags & ~(anon_flag_cloexec | anon_flag_nonblock)) || (clock != clock_id_realtime && clock != clock_id_monotonic))
        return -22;
    // Zeroed memory gives the right starting state: no count, no interval, and a timer that reads
    // as disarmed.
    auto* c = static_cast<timer_fd_context*>(sized_alloc(sizeof(timer_fd_context), alloc_kernel | alloc_zero));
    if (!c) return -12;
    wait_head_init(&c->queue);
    list_init(&c->cancel_link);
    c->clock_id = clock;
    precise_timer_init(&c->timer, clock, precise_mode_abs);
    c->timer.routine = timer_fd_expired;
    c->offset = timer_fd_mono_offset();
    int fd = anonymous_fd_create("[timerfd]", &timer_fd_file_ops, c, 2 | flags);
    // No descriptor refers to the context and it is on no list, so it can be freed at once,
    // without waiting for RCU.
    if (fd < 0) object_free(c);
    return fd;
}

// Replaces the setting and optionally reports the old one. Input is checked before the descriptor
// is looked up, so a bad setting on a closed descriptor gives -22, not -9.
long timer_fd_settime_call(int fd, u32 flags, const timer_fd_setting* user_new, timer_fd_setting* user_old) {
    timer_fd_setting v;
    if (copy_from_user_space(&v, user_new, sizeof(v))) return -14;
    if (flags & ~(timer_fd_absolute | timer_fd_cancel_on_set)) return -22;
    if (!setting_valid(v.interval_seconds, v.interval_nanoseconds) || !setting_valid(v.value_seconds, v.value_nanoseconds))
        return -22;
    open_file* file = timer_file_get(fd);
    if (is_err(file)) return long(file);
    timer_fd_context* c = context_of(file);
    cancel_membership(c, flags);

    irq_disable();
    spinlock_acquire(&c->queue.lock);
    while (precise_timer_try_cancel(&c->timer) < 0) {
        // Its callback runs now, and takes this lock.
        spinlock_release(&c->queue.lock);
        cpu_relax();
        spinlock_acquire(&c->queue.lock);
    }
    // Done for the old setting's sake: it moves the expiry past now, so the time reported is that
    // to the next period instead of 0. Nothing is restarted, as the timer is set up afresh below.
    if (c->expired && c->interval) precise_timer_forward(&c->timer, timer_fd_clock_now(c->clock_id), c->interval);
    timer_fd_setting old;
    setting_read(c, &old);

    c->expired = 0;
    c->count = 0;
    c->interval = to_ns(v.interval_seconds, v.interval_nanoseconds);
    precise_timer_init(&c->timer, c->clock_id, precise_mode_abs);
    c->timer.routine = timer_fd_expired;
    s64 value = to_ns(v.value_seconds, v.value_nanoseconds);
    long result = 0;
    // A zero value disarms the timer, whatever the interval says. A relative value is added to the
    // current time, so 1.5 s at 100 s is stored as 101.5 s; the sum saturates instead of wrapping
    // into the past.
    if (value) {
        // Kept absolute, so that the time left reads from the same clock.
        s64 expiry = (flags & timer_fd_absolute) ? value : time_add_saturating(timer_fd_clock_now(c->clock_id), value);
        c->timer.expiry_ns = c->timer.soft_expiry_ns = expiry;
        precise_timer_start(&c->timer, expiry, precise_mode_abs);
        if (c->may_cancel && c->offset == timer_fd_cancelled) {
            c->offset = timer_fd_mono_offset();
            // The timer has already been started, so the caller learns of the clock change while
            // the new setting stays in force.
            result = -125;
        }
    } else {
        c->timer.expiry_ns = c->timer.soft_expiry_ns = 0;
    }
    spinlock_release(&c->queue.lock);
    irq_enable();
    file_put(file);
    // The new setting is in force by now, so -14 here does not undo it.
    if (user_old && copy_to_user_space(user_old, &old, sizeof(old))) result = -14;
    return result;
}

// Reading the setting can change state: an expired interval timer is forwarded and restarted, and
// the periods found are added to the count for the next read.
long timer_fd_gettime_call(int fd, timer_fd_setting* user_value) {
    open_file* file = timer_file_get(fd);
    if (is_err(file)) return long(file);
    timer_fd_context* c = context_of(file);
    timer_fd_setting out;
    irq_disable();
    spinlock_acquire(&c->queue.lock);
    if (c->expired && c->interval) {
        c->count += forward_and_restart(c);
        // Forwarded once: a later read must not count these periods again.
        c->expired = 0;
    }
    setting_read(c, &out);
    spinlock_release(&c->queue.lock);
    irq_enable();
    file_put(file);
    return copy_to_user_space(user_value, &out, sizeof(out)) ? -14 : 0;
}

// Marks each listed descriptor whose recorded offset differs from the current one. Raising the
// count makes a blocked read's condition true, and the read then sees the mark and returns -125.
// If the offset has not moved since it was recorded, nothing is reported.
void timer_fd_clock_set_notify() {
    s64 now = timer_fd_mono_offset();
    u32 f = spinlock_acquire_irqsave(&cancel_lock);
    list_for_each_entry(c, &cancel_list, timer_fd_context, cancel_link) {
        if (!c->may_cancel) continue;
        spinlock_acquire(&c->queue.lock);
        if (c->offset != now) {
            c->offset = timer_fd_cancelled;
            c->count++;
            wait_queue_wake_walk(&c->queue, wake_mode_normal, 1, 0, nullptr);
        }
        spinlock_release(&c->queue.lock);
    }
    spinlock_release_irqrestore(&cancel_lock, f);
}

}  // namespace kern
