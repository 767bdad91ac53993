#pragma once
// Priority-inheriting user locks and robust lists: the lock commands of the user-lock call
// and the clean-up a thread's exit does for the locks it still holds.
#include "base/types.h"

namespace kern {

struct task_record;

// The lock word of a priority-inheriting or robust user lock.
constexpr u32 user_lock_waiters_bit = 0x80000000u;
constexpr u32 user_lock_owner_died_bit = 0x40000000u;
constexpr u32 user_lock_tid_mask = 0x3fffffffu;
constexpr u32 robust_list_max_entries = 2048;

long user_lock_pi_lock(u32* address, u32 flags, const s64* abs_time, bool try_lock);
long user_lock_pi_unlock(u32* address, u32 flags);
long user_lock_wait_requeue_pi(u32* address, u32 flags, u32 value, const s64* abs_time, u32* target);
// Compare and requeue onto a PI lock: the number woken (as owner) plus moved, or an error.
long user_lock_requeue_pi(u32* address, u32 flags, u32* address2, int wake_count, int requeue_count, u32 compare);

// The robust list head a thread registers (12 bytes).
struct robust_list_head {
    u32 first;     // first entry; the list is circular through the head
    s32 offset;    // from an entry to its lock word
    u32 pending;   // entry whose lock operation is in progress, or 0
};

long robust_list_set_call(u32 head, u32 length);
long robust_list_get_call(s32 tid, u32* user_head, u32* user_length);

// Thread exit: the robust walk, then the lock states still held.
void user_lock_exit_robust_walk(task_record* task);
void user_lock_exit_pi_states(task_record* task);
// One word of the walk: 0, or -14 when it could not be read or changed.
int robust_word_handle(u32* word, u32 tid, bool pi);

}  // namespace kern
