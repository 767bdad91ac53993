#pragma once
// Wait queues: a sleeper links an entry into a queue, sets its run state and enters the
// scheduler; the producer of the event walks the queue and calls each entry's wake routine.
// Non-exclusive entries sit at the front and are all woken; exclusive entries sit at the back
// and a wake-up names how many of them it wakes, in the order they queued:
//
//   head -> [nonexcl] [nonexcl] ... [excl 1st] [excl 2nd] ...
#include "base/lib/list.h"
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct task_record;
struct wait_entry_record;

// Returns nonzero when it woke the waiter. mode: the run-state mask (3: both sleep kinds);
// wake flag 1: the waker is about to sleep.
using wait_wake_fn = int (*)(wait_entry_record* entry, u32 mode, int wake_flags, void* key);

struct wait_head_record {
    spinlock lock;
    list_node entries;
};

constexpr u32 wait_entry_exclusive = 0x1;

struct wait_entry_record {
    u32 flags;
    void* private_data;    // the waiting task for the standard wake routines
    wait_wake_fn wake;
    list_node link;        // points at itself while not queued
};

// Wake modes and flags.
constexpr u32 wake_mode_normal = 3;   // interruptible and uninterruptible sleepers
constexpr int wake_flag_sync = 1;

// A queue defined statically: WAIT_HEAD_INIT(my_queue).
#define WAIT_HEAD_INIT(head_name)                                                      \
    ::kern::wait_head_record {                                                         \
        .lock = SPINLOCK_INIT(#head_name),                                             \
        .entries = {&(head_name).entries, &(head_name).entries}                        \
    }

void wait_head_init(wait_head_record* head);
inline bool wait_head_has_waiters(const wait_head_record* head) {
    return __atomic_load_n(&head->entries.next, __ATOMIC_ACQUIRE) != &head->entries;
}

int wait_entry_default_wake(wait_entry_record* entry, u32 mode, int wake_flags, void* key);
int wake_entry_and_unlink(wait_entry_record* entry, u32 mode, int wake_flags, void* key);

// An entry for the running task with the given wake routine.
void wait_entry_init(wait_entry_record* entry, task_record* task, wait_wake_fn wake);

void wait_entry_add(wait_head_record* head, wait_entry_record* entry);
void wait_entry_add_exclusive(wait_head_record* head, wait_entry_record* entry);
void wait_entry_remove(wait_head_record* head, wait_entry_record* entry);
void wait_entry_prepare(wait_head_record* head, wait_entry_record* entry, u32 state);
void wait_entry_prepare_exclusive(wait_head_record* head, wait_entry_record* entry, u32 state);
void wait_entry_finish(wait_head_record* head, wait_entry_record* entry);
void wait_entry_abort_exclusive(wait_head_record* head, wait_entry_record* entry, u32 mode,
                                void* key);

// The waking side. The _walk and _locked forms expect the caller to hold the queue's lock.
void wait_queue_wake_walk(wait_head_record* head, u32 mode, int exclusive_count, int wake_flags,
                          void* key);
void wait_queue_wake(wait_head_record* head, u32 mode, int exclusive_count, void* key);
void wait_queue_wake_locked(wait_head_record* head, u32 mode, int exclusive_count);
void wait_queue_wake_locked_keyed(wait_head_record* head, u32 mode, void* key);
void wait_queue_wake_sync_keyed(wait_head_record* head, u32 mode, int exclusive_count, void* key);
void wait_queue_wake_sync(wait_head_record* head, u32 mode, int exclusive_count);

// Bit waits: a task waiting for a bit of a word to clear sleeps on a shared queue chosen by
// hashing the word's address and the bit; the key filters out the other words' sleepers.
struct bit_wait_key {
    void* word;
    u32 bit;
};
struct bit_wait_entry {
    bit_wait_key key;
    wait_entry_record entry;
};

constexpr u32 bit_wait_table_bits = 8;
constexpr u32 bit_wait_table_size = 1u << bit_wait_table_bits;

int bit_wait_wake_callback(wait_entry_record* entry, u32 mode, int wake_flags, void* key);
wait_head_record* bit_wait_queue_of(const void* word, u32 bit);
// The table index a word and bit hash to, for a table of 2^table_bits heads.
u32 bit_wait_hash(const void* word, u32 bit, u32 table_bits);
void bit_wait_entry_init(bit_wait_entry* entry, void* word, u32 bit);
// The queue is looked at without its lock: the caller clears the bit first and puts a full
// barrier between the clear and the call (a locked read-modify-write clear is one; a plain
// store or a lock release is not, as the store may still wait in the store buffer when the
// queue is read, while the waiter, queued, reads the old word: each would miss the other).
void bit_waiters_wake_on_queue(wait_head_record* head, void* word, u32 bit);
void bit_waiters_wake(void* word, u32 bit);

}  // namespace kern
