#pragma once
// A process's file-system context: its root, its current directory and its file-creation
// mask. Lock-free path walks read root and current directory under the sequence count. Fork
// shares or copies it, exit drops it.
#include "base/spinlock.h"
#include "base/types.h"
#include "vfs/objects/mount.h"

namespace kern {

struct task_record;

struct fs_context {
    s32 users;   // under lock
    spinlock lock;
    u32 sequence;
    u32 umask;   // atomic
    u32 in_exec;
    path_pair root;
    path_pair pwd;
};

extern fs_context initial_fs_context;

// A private copy of old with one user, holding the same root and current directory; null when
// out of memory.
fs_context* fs_context_copy(fs_context* old);
// Drops a use; the last one drops root and current directory and frees the context (never the
// initial one).
void fs_context_put(fs_context* fs);
// Drops root and current directory and frees the record: for a context no one uses any more,
// never the initial one.
void fs_context_free(fs_context* fs);
// Detaches the task's context and drops its use.
void fs_context_exit(task_record* task);
// Moves the running task onto the initial context (kernel threads leaving a user's root and
// current directory behind), dropping its own; a task without a context keeps none.
void fs_context_to_initial();
// Changes the mask atomically; returns the old one.
u32 fs_context_umask_swap(fs_context* fs, u32 mask);
// Makes a held path the root (or current directory): own references taken, the old dropped.
void fs_context_root_set(fs_context* fs, const path_pair* path);
void fs_context_pwd_set(fs_context* fs, const path_pair* path);
// The running task's file-creation mask (0022 for a task without a context).
u32 current_umask_get();

}  // namespace kern
