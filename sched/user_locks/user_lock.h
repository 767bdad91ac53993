#pragma once
// Fast user-space locks: tasks sleep on the address of a 32-bit user word while it holds an
// expected value, and are woken, moved (requeued) or woken after an operation on a second
// word. Sleepers wait in a fixed hash table of chains keyed by the word's identity.
#include "base/lib/prio_list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct task_record;
struct pi_mutex_waiter;
struct user_lock_pi_state;
struct restart_record;
struct time_spec;

// Commands (low bits of the command word) and the flags beside them.
constexpr u32 user_lock_cmd_wait = 0;
constexpr u32 user_lock_cmd_wake = 1;
constexpr u32 user_lock_cmd_requeue = 3;
constexpr u32 user_lock_cmd_cmp_requeue = 4;
constexpr u32 user_lock_cmd_wake_op = 5;
constexpr u32 user_lock_cmd_lock_pi = 6;
constexpr u32 user_lock_cmd_unlock_pi = 7;
constexpr u32 user_lock_cmd_trylock_pi = 8;
constexpr u32 user_lock_cmd_wait_bitset = 9;
constexpr u32 user_lock_cmd_wake_bitset = 10;
constexpr u32 user_lock_cmd_wait_requeue_pi = 11;
constexpr u32 user_lock_cmd_cmp_requeue_pi = 12;
constexpr u32 user_lock_private_flag = 128;
constexpr u32 user_lock_realtime_flag = 256;
constexpr u32 user_lock_bitset_any = 0xffffffff;

// Flags of the operations.
constexpr u32 user_lock_flag_shared = 1;
constexpr u32 user_lock_flag_realtime = 2;
constexpr u32 user_lock_flag_has_timeout = 4;

// Key kinds (low two bits of the third word; the word's page offset above them).
constexpr u32 user_lock_key_private = 0;
constexpr u32 user_lock_key_file = 1;
constexpr u32 user_lock_key_anon = 2;

struct user_lock_key {
    uptr first;    // page address, or the page index in the file
    uptr second;   // address space, or the file's inode
    u32 third;     // kind | offset in the page
};
inline bool user_lock_key_equal(const user_lock_key& a, const user_lock_key& b) {
    return a.first == b.first && a.second == b.second && a.third == b.third;
}

struct user_lock_bucket {
    spinlock lock;
    prio_list_head chain;   // queued waiters, most urgent first, arrival order among equals
};
constexpr u32 user_lock_bucket_count = 256;
extern user_lock_bucket user_lock_buckets[user_lock_bucket_count];

struct user_lock_waiter {
    prio_list_node list;
    task_record* task;
    spinlock* lock_ptr;               // bucket lock while queued; null once a waker took it
    user_lock_key key;
    user_lock_pi_state* pi_state;     // priority-inheriting operations only
    pi_mutex_waiter* pi_waiter;
    user_lock_key* requeue_target;    // the wait-then-requeue command's target
    u32 bitset;
};

void user_lock_buckets_init();

long user_lock_call(u32* address, u32 command_word, u32 value, const time_spec* timeout, u32* address2, u32 value3);
long user_lock_dispatch(u32* address, u32 command_word, u32 value, const s64* abs_time, u32* address2, u32 value2,
                        u32 value3);

// 0, -22 (unaligned), -14. Access 0 read, 1 write.
int user_lock_key_of(u32* address, bool shared, user_lock_key* key, int access);
void user_lock_key_hold(const user_lock_key* key);
void user_lock_key_release(user_lock_key* key);
user_lock_bucket* user_lock_hash_bucket(const user_lock_key* key);
u32 user_lock_key_hash(const user_lock_key* key);

// The set-up half of a wait: with 0 the waiter is queued (bucket unlocked, run state set to
// interruptible sleep) and its key held; -11, -14 or -22 otherwise (nothing queued).
int user_lock_wait_setup(u32* address, u32 flags, u32 value, user_lock_waiter* w, u32 bitset);
// Takes a waiter that is still queued off its bucket: 1 when it was still queued, 0 when a
// waker already took it.
int user_lock_unqueue(user_lock_waiter* w);

int user_lock_wait(u32* address, u32 flags, u32 value, const s64* abs_time, u32 bitset);
long user_lock_wait_restart(restart_record* record);
long user_lock_wake(u32* address, u32 flags, int count, u32 bitset);
long user_lock_requeue(u32* address, u32 flags, u32* address2, int wake_count, int requeue_count,
                       const u32* compare, bool onto_pi);
long user_lock_wake_op(u32* address, u32 flags, u32* address2, int count, int count2, u32 encoded);
// The operation half of wake-with-operation, decoded: 0/1 whether the comparison holds,
// -38 for an unknown operation or comparison, -14 on a fault.
int user_lock_atomic_op(u32 encoded, u32* address);
// Wakes one dequeued-to-be waiter: the bucket lock is held.
void user_lock_wake_one(user_lock_waiter* w);
// Makes the page of a word present and writable: 0 or the fault error.
int user_lock_fault_in(u32* address);

}  // namespace kern
