#pragma once
// A process's file-system context: its root, its current directory and its file-creation
// mask. Lock-free path walks read root and current directory under the sequence count.
#include "base/spinlock.h"
#include "base/types.h"
#include "vfs/mount.h"

namespace kern {

struct fs_context {
    s32 users;
    spinlock lock;
    u32 sequence;
    u32 umask;
    u32 in_exec;
    path_pair root;
    path_pair pwd;
};

// Makes a held path the root (or current directory): own references taken, the old dropped.
void fs_context_set_root(fs_context* fs, const path_pair* path);
void fs_context_set_pwd(fs_context* fs, const path_pair* path);
// The running task's file-creation mask (0022 for a task without a context).
u32 current_umask_get();

}  // namespace kern
