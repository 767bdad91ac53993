#pragma once
// Everything that sleeps or switches tasks, as the rest of the kernel calls it. The records
// belong to the scheduler and are defined with it; here they are only named.
#include "base/types.h"

namespace kern {

struct task_record;
struct sleeping_mutex;
struct pi_mutex;
struct rw_semaphore_record;
struct counting_semaphore;
struct completion_record;
struct wait_head_record;
struct bit_wait_entry;
struct notify_block;

// Run states a sleeper sets before it calls run_scheduler.
constexpr u32 task_running = 0;
constexpr u32 task_interruptible = 1;
constexpr u32 task_uninterruptible = 2;
constexpr u32 task_wakekill = 0x80;
constexpr u32 task_killable = task_wakekill | task_uninterruptible;

// Ticks meaning "no limit" for the timed sleeps.
constexpr long sleep_no_limit = 0x7fffffff;

// Sleeping mutexes.
void mutex_acquire(sleeping_mutex* m);
int mutex_acquire_signalable(sleeping_mutex* m);  // 0, or -4 when a signal interrupted
int mutex_acquire_killable(sleeping_mutex* m);    // 0, or negative on a fatal signal
int mutex_try_acquire(sleeping_mutex* m);         // 1 taken, 0 busy
void mutex_release(sleeping_mutex* m);
void pi_mutex_release(pi_mutex* m);
int pi_mutex_try_acquire(pi_mutex* m);            // 1 taken, 0 busy

// Reader/writer semaphores: slow paths, entered when the fast path found contention.
void rwsem_read_acquire(rw_semaphore_record* sem);   // returns with read access granted
void rwsem_write_acquire(rw_semaphore_record* sem);  // returns with write access granted
void rwsem_wake_waiters(rw_semaphore_record* sem);   // a release found waiters, or a downgrade

// Counting semaphores: slow paths behind the take and release operations.
void counting_semaphore_sleep(counting_semaphore* sem);
int counting_semaphore_sleep_interruptible(counting_semaphore* sem);  // 0 or -4
int counting_semaphore_sleep_killable(counting_semaphore* sem);       // 0 or negative
int counting_semaphore_sleep_timeout(counting_semaphore* sem, long ticks);  // 0 or a negative time-out error
void counting_semaphore_hand_over(counting_semaphore* sem);           // wakes the first waiter

// Completions.
void completion_wait(completion_record* c);
int completion_wait_killable(completion_record* c);  // 0, or negative on a fatal signal

// Bit waits. The action sleeps (normally by entering the scheduler) and returns 0 to keep
// waiting or a negative error to give up, which the wait then returns.
using bit_wait_action = int (*)(bit_wait_entry* entry);
// Sleeps on the word's hashed queue until the bit is clear.
int bit_wait_word(void* word, int bit, bit_wait_action action, u32 state);
// The same on a given queue, with the caller's bit-wait entry.
int bit_wait_queued(wait_head_record* queue, bit_wait_entry* entry, bit_wait_action action, u32 state);
// Waits until the bit is clear and sets it; returns with the bit set (or the action's error).
int bit_lock_wait_queued(wait_head_record* queue, bit_wait_entry* entry, bit_wait_action action,
                         u32 state);

// Scheduling.
void run_scheduler();               // the caller set its run state first
void run_scheduler_preempt_off();   // the caller holds exactly one preemption unit, kept
void resched_point();               // preemption re-enabled with the reschedule flag set
int voluntary_resched();            // switches only if the flag is set; nonzero if it did
// The way out of an interrupt or exception, interrupts off: switches while the interrupted
// context had them on, nothing holds preemption off and the flag is set. Returns with them off.
void resched_on_interrupt_return(u32 interrupted_flags);
void yield_cpu();

// Sleeps; return the ticks left (0 when the time ran out).
long sleep_timeout(long ticks);     // in the run state the caller set
long sleep_timeout_uninterruptible(long ticks);
long sleep_timeout_interruptible(long ticks);
// Nanosecond sleeps: mode 0 absolute expiry, 1 relative; 0 when the time expired.
constexpr int hires_mode_absolute = 0;
constexpr int hires_mode_relative = 1;
int hires_sleep(u64* expiry_ns, int mode);
int hires_sleep_range(u64* expiry_ns, u64 slack_ns, int mode);

// Notifier walks: verdicts 0 not interested, 1 handled, 2 bad; the stop bit ends the walk.
constexpr int notify_done = 0;
constexpr int notify_ok = 1;
constexpr int notify_bad = 2;
constexpr int notify_stop_mask = 0x8000;
constexpr int notify_stop = notify_stop_mask | notify_ok;
inline int notify_from_errno(int err) { return err ? notify_stop_mask | (1 - err) : notify_ok; }
inline int notify_to_errno(int verdict) {
    verdict &= ~notify_stop_mask;
    return verdict > notify_ok ? notify_ok - verdict : 0;
}
// Calls the blocks from *first on with (block, event, data) until a verdict carries the stop
// bit or nr_to_call blocks ran (-1: all); *nr_calls (may be null) gets the number called.
int notifier_chain_run(notify_block** first, unsigned long event, void* data, int nr_to_call,
                       int* nr_calls);
// The same for a chain walked in atomic context, all blocks, stopping at the stop bit.
int notifier_chain_call_atomic(notify_block** first, unsigned long event, void* data);

}  // namespace kern
