#pragma once
// The lock state behind a contended priority-inheriting user lock.
#include "base/lib/list.h"
#include "sched/waits/pi_mutex.h"
#include "sched/user_locks/user_lock.h"

namespace kern {

struct user_lock_pi_state {
    list_node owner_link;   // in the owner's inherit_state_list
    pi_mutex mutex;         // owned on behalf of the user-space owner
    task_record* owner;     // null once the owner died
    s32 refs;               // one per waiter using it
    user_lock_key key;
};

// The bucket lock is held for these.
int user_lock_pi_state_lookup(u32 value, user_lock_bucket* b, const user_lock_key* key, user_lock_pi_state** out);
// 1 taken, 0 the state found or made (a waiter may block on it), or -14, -35, -3, -1 (the word
// names a kernel thread), -22, or -11: back off and retry outside the lock (the owner is exiting,
// or user space changed the word meanwhile).
int user_lock_pi_lock_atomic(u32* word, user_lock_bucket* b, const user_lock_key* key, user_lock_pi_state** out,
                             task_record* task, bool set_waiters);
int user_lock_pi_fixup(u32* word, user_lock_waiter* q, bool locked);
int user_lock_pi_owner_fix(u32* word, user_lock_waiter* q, task_record* new_owner);
// Thread exit: the spare state goes.
void user_lock_state_cache_free(task_record* task);

}  // namespace kern
