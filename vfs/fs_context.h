#pragma once
// A task's file-system context (least record: the users count, the in-exec word and the
// file-creation mask; root and working directory come with the path walk).
#include "base/spinlock.h"
#include "base/types.h"

namespace kern {

struct task_record;

struct fs_context {
    s32 users;       // under lock
    spinlock lock;
    u32 in_exec;
    u32 umask;       // atomic
};

extern fs_context initial_fs_context;

// A private copy of old with one user; null when out of memory.
fs_context* fs_context_copy(fs_context* old);
// Drops a use; the last one frees the context (never the initial one).
void fs_context_put(fs_context* fs);
// Detaches the task's context and drops its use; the last one frees it.
void fs_context_exit(task_record* task);
// Changes the mask atomically; returns the old one.
u32 fs_context_umask_swap(fs_context* fs, u32 mask);

}  // namespace kern
