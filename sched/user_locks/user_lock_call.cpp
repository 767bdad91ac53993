// The user-lock system call: decodes the command word and the time-out, then dispatches.
#include "base/user_atomic.h"
#include "base/user_copy.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/timekeeping.h"
#include "sched/user_locks/user_lock.h"
#include "sched/user_locks/user_lock_pi.h"

namespace kern {

// Turns the raw arguments of the system call into one call of a wait, wake, requeue or
// priority-inheriting operation. user_lock_call runs first and copies a time-out into a local
// variable, whose address it passes on, or null for no limit. user_lock_dispatch then splits the
// command word into command and flags, and returns the chosen operation's result unchanged.
// Commands it does not know end in -enosys.
long user_lock_dispatch(u32* address, u32 command_word, u32 value, const s64* abs_time, u32* address2, u32 value2,
                        u32 value3) {
    u32 cmd = command_word & ~(user_lock_private_flag | user_lock_realtime_flag);
    // The sense is inverted: without the private bit the key is shared. Command word 129 is a
    // private wake with flags 0, plain 1 a shared one.
    u32 flags = (command_word & user_lock_private_flag) ? 0 : user_lock_flag_shared;
    if (command_word & user_lock_realtime_flag) {
        if (cmd != user_lock_cmd_wait_bitset && cmd != user_lock_cmd_wait_requeue_pi) return -enosys;
        flags |= user_lock_flag_realtime;
    }
    bool pi = cmd == user_lock_cmd_lock_pi || cmd == user_lock_cmd_unlock_pi || cmd == user_lock_cmd_trylock_pi ||
              cmd == user_lock_cmd_wait_requeue_pi || cmd == user_lock_cmd_cmp_requeue_pi;
    if (pi && !user_lock_cmpxchg_available) return -enosys;
    switch (cmd) {
    case user_lock_cmd_wait: return user_lock_wait(address, flags, value, abs_time, user_lock_bitset_any);
    case user_lock_cmd_wait_bitset: return user_lock_wait(address, flags, value, abs_time, value3);
    case user_lock_cmd_wake: return user_lock_wake(address, flags, int(value), user_lock_bitset_any);
    case user_lock_cmd_wake_bitset: return user_lock_wake(address, flags, int(value), value3);
    case user_lock_cmd_requeue:
        return user_lock_requeue(address, flags, address2, int(value), int(value2), nullptr, false);
    case user_lock_cmd_cmp_requeue:
        // The address of value3 asks for the comparison; the plain requeue above passes null to go
        // without.
        return user_lock_requeue(address, flags, address2, int(value), int(value2), &value3, false);
    case user_lock_cmd_wake_op: return user_lock_wake_op(address, flags, address2, int(value), int(value2), value3);
    case user_lock_cmd_lock_pi: return user_lock_pi_lock(address, flags, abs_time, false);
    case user_lock_cmd_trylock_pi: return user_lock_pi_lock(address, flags, nullptr, true);
    case user_lock_cmd_unlock_pi: return user_lock_pi_unlock(address, flags);
    case user_lock_cmd_wait_requeue_pi:
        return user_lock_wait_requeue_pi(address, flags, value, abs_time, address2);
    case user_lock_cmd_cmp_requeue_pi:
        return user_lock_requeue_pi(address, flags, address2, int(value), int(value2), value3);
    default: return -enosys;
    }
}

long user_lock_call(u32* address, u32 command_word, u32 value, const time_spec* timeout, u32* address2, u32 value3) {
    u32 cmd = command_word & ~(user_lock_private_flag | user_lock_realtime_flag);
    s64 t = 0;
    const s64* abs_time = nullptr;
    u32 value2 = 0;
    if (timeout && (cmd == user_lock_cmd_wait || cmd == user_lock_cmd_lock_pi || cmd == user_lock_cmd_wait_bitset ||
                    cmd == user_lock_cmd_wait_requeue_pi)) {
        time_spec ts;
        if (copy_from_user_space(&ts, timeout, sizeof(ts))) return -efault;
        // The cast turns -1 nanoseconds into 4294967295, so one comparison refuses it just as it
        // does 1000000000.
        if (ts.seconds < 0 || u32(ts.nanoseconds) > 999'999'999) return -einval;
        t = time_spec_to_ns(ts);
        // Only the plain wait gives a relative time: 2 s at monotonic time 5 s becomes a deadline
        // of 7 s. The others are already absolute. Saturating keeps a huge wait from wrapping into
        // the past.
        if (cmd == user_lock_cmd_wait) t = time_add_saturating(mono_time_ns(), t);
        abs_time = &t;
    }
    // These commands pass a count in the time-out's place, so the pointer is converted and never
    // read through.
    if (cmd == user_lock_cmd_requeue || cmd == user_lock_cmd_cmp_requeue || cmd == user_lock_cmd_wake_op ||
        cmd == user_lock_cmd_cmp_requeue_pi)
        value2 = u32(uptr(timeout));
    return user_lock_dispatch(address, command_word, value, abs_time, address2, value2, value3);
}

}  // namespace kern
