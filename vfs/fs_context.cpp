// Setting a file-system context's root and current directory.
#include "vfs/fs_context.h"

#include "core/task_record.h"
#include "irq_time/seq_count.h"

namespace kern {

namespace {
void set_path(fs_context* fs, path_pair* slot, const path_pair* path) {
    // Taken before the swap, so the slot never holds a path without its reference, even when the
    // new path equals the old.
    path_hold(path);
    spinlock_acquire(&fs->lock);
    seq_write_begin(&fs->sequence);
    path_pair old = *slot;
    *slot = *path;
    seq_write_end(&fs->sequence);
    spinlock_release(&fs->lock);
    // An empty slot has no reference to drop.
    if (old.entry)
        path_drop(&old);
}
}  // namespace

void fs_context_set_root(fs_context* fs, const path_pair* path) { set_path(fs, &fs->root, path); }
void fs_context_set_pwd(fs_context* fs, const path_pair* path) { set_path(fs, &fs->pwd, path); }

// Without a task or context the mask is 0022, turning mode 0666 into 0644.
u32 current_umask_get() {
    task_record* t = current_task();
    return t && t->fs ? t->fs->umask : 0022;
}

}  // namespace kern
