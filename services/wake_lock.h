#pragma once
// User-space wake locks: a program writes a name to take a lock (optionally for a time) and
// the same name to let it go; while any lock is held the system does not suspend. Each name
// becomes a lock on first use and is kept for reuse; locks idle for five minutes are reclaimed
// every hundred unlocks, and at most 101 exist.
#include "base/lib/list.h"
#include "base/lib/rbtree.h"
#include "base/types.h"
#include "base/wake_source.h"

namespace kern {

struct user_wake_lock {
    char* name;
    rbtree_node tree_node;   // in wake_lock_tree, by name
    wake_source source;
    list_node lru_link;      // in wake_lock_lru, most recently used first
};

constexpr u32 wake_lock_limit = 100;            // locks beyond it are refused; also the reclaim period
constexpr s64 wake_lock_idle_ns = 300ll * 1000 * 1000 * 1000;
constexpr u32 wake_locks_show_size = 4096;

// Called with wake_lock_mutex held: the lock of that name, created when asked; -22 (not found),
// -28 (too many), -12.
user_wake_lock* user_wake_lock_lookup(const char* name, u32 length, bool create);
// "name" or "name nanoseconds": 0, -22, -28, -12.
int wake_lock_write(const char* text);
// "name": 0, -22 (empty or unknown).
int wake_unlock_write(const char* text);
// The names of the locks whose activity equals `active`, in name order, space-separated, then
// a newline, in a buffer of wake_locks_show_size bytes: the length.
int wake_locks_show(char* buffer, bool active);
// How many locks exist.
u32 wake_locks_count();
// Frees every lock, held or not: a fresh start for the host tests.
void wake_locks_drop_all();

}  // namespace kern
