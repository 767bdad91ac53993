// File-system contexts: sharing, copying and dropping them, and setting their root and current
// directory.
#include "vfs/objects/fs_context.h"

#include "core/process/task_record.h"
#include "irq_time/time/seq_count.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

fs_context initial_fs_context = {.users = 1, .lock = SPINLOCK_INIT("initial_fs.lock"), .sequence = 0, .umask = 022,
                                 .in_exec = 0, .root = {}, .pwd = {}};

fs_context* fs_context_copy(fs_context* old) {
    auto* fs = static_cast<fs_context*>(sized_alloc(sizeof(fs_context), alloc_kernel | alloc_zero));
    if (!fs) return nullptr;
    fs->users = 1;
    spinlock_init(&fs->lock, "fs_context.lock");
    fs->umask = __atomic_load_n(&old->umask, __ATOMIC_RELAXED);
    spinlock_acquire(&old->lock);
    fs->root = old->root;
    fs->pwd = old->pwd;
    if (fs->root.entry) path_hold(&fs->root);
    if (fs->pwd.entry) path_hold(&fs->pwd);
    spinlock_release(&old->lock);
    return fs;
}

void fs_context_put(fs_context* fs) {
    bool last;
    {
        spinlock_irqsave_guard g(&fs->lock);
        last = --fs->users == 0;
    }
    if (!last || fs == &initial_fs_context) return;
    fs_context_free(fs);
}

void fs_context_free(fs_context* fs) {
    if (fs->root.entry) path_drop(&fs->root);
    if (fs->pwd.entry) path_drop(&fs->pwd);
    object_free(fs);
}

void fs_context_exit(task_record* task) {
    fs_context* fs;
    {
        spinlock_irqsave_guard g(&task->task_pointer_lock);
        fs = task->fs;
        task->fs = nullptr;
    }
    if (fs) fs_context_put(fs);
}

void fs_context_to_initial() {
    task_record* self = current_task();
    fs_context* own;
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        own = self->fs;
        if (!own) return;
        {
            spinlock_irqsave_guard i(&initial_fs_context.lock);
            initial_fs_context.users++;
        }
        self->fs = &initial_fs_context;
    }
    // Dropped outside the task lock: the last use puts root and current directory, which sleeps.
    fs_context_put(own);
}

u32 fs_context_umask_swap(fs_context* fs, u32 mask) { return __atomic_exchange_n(&fs->umask, mask, __ATOMIC_RELAXED); }

namespace {
void set_path(fs_context* fs, path_pair* slot, const path_pair* path) {
    path_hold(path);
    spinlock_acquire(&fs->lock);
    seq_write_begin(&fs->sequence);
    path_pair old = *slot;
    *slot = *path;
    seq_write_end(&fs->sequence);
    spinlock_release(&fs->lock);
    if (old.entry)
        path_drop(&old);
}
}  // namespace

void fs_context_root_set(fs_context* fs, const path_pair* path) { set_path(fs, &fs->root, path); }
void fs_context_pwd_set(fs_context* fs, const path_pair* path) { set_path(fs, &fs->pwd, path); }

u32 current_umask_get() {
    task_record* t = current_task();
    return t && t->fs ? t->fs->umask : 0022;
}

}  // namespace kern
