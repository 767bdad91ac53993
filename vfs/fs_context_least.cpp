// Least file-system contexts and open-files tables: counted records that fork shares or
// copies and exit drops, standing in until paths and descriptors live in them.
#include "base/spinlock.h"
#include "core/task_record.h"
#include "memory/sized_alloc.h"
#include "vfs/descriptor_table.h"
#include "vfs/fs_context.h"

namespace kern {

// Static storage, so the put functions compare against its address and never free it, even at
// count zero.
fs_context initial_fs_context = {.users = 1, .lock = SPINLOCK_INIT("initial_fs.lock"), .in_exec = 0, .umask = 022};
descriptor_table initial_descriptor_table = {.count = 1};

fs_context* fs_context_copy(fs_context* old) {
    auto* fs = static_cast<fs_context*>(sized_alloc(sizeof(fs_context), alloc_kernel));
    if (!fs) return nullptr;
    fs->users = 1;
    spinlock_init(&fs->lock, "fs_context.lock");
    fs->in_exec = 0;
    // Only the mask is inherited; an atomic load suffices, so old's lock is not taken.
    fs->umask = __atomic_load_n(&old->umask, __ATOMIC_RELAXED);
    return fs;
}

void fs_context_put(fs_context* fs) {
    bool last;
    {
        spinlock_irqsave_guard g(&fs->lock);
        last = --fs->users == 0;
    }
    // Freed after the guard's scope ends, because the lock lives inside the record.
    if (last && fs != &initial_fs_context) object_free(fs);
}

void fs_context_exit(task_record* task) {
    fs_context* fs;
    {
        spinlock_irqsave_guard g(&task->task_pointer_lock);
        fs = task->fs;
        // Clearing the pointer under the lock passes the task's use to this call; a repeated exit
        // finds null and drops nothing.
        task->fs = nullptr;
    }
    if (fs) fs_context_put(fs);
}

u32 fs_context_umask_swap(fs_context* fs, u32 mask) { return __atomic_exchange_n(&fs->umask, mask, __ATOMIC_RELAXED); }

descriptor_table* fd_table_dup(descriptor_table*) {
    auto* t = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
    // Failure is an error pointer, unlike fs_context_copy's null, so callers must not test for
    // null.
    if (!t) return err_ptr<descriptor_table>(-enomem);
    t->count = 1;
    return t;
}

void files_table_put(descriptor_table* table) {
    // Release publishes each holder's writes, and acquire lets the last one see them before
    // freeing.
    if (__atomic_sub_fetch(&table->count, 1, __ATOMIC_ACQ_REL) == 0 && table != &initial_descriptor_table)
        object_free(table);
}

descriptor_table* task_files_get(task_record* task) {
    spinlock_irqsave_guard g(&task->task_pointer_lock);
    descriptor_table* t = task->files;
    // Counted under the lock that exit and replace detach under, so the task's own use still keeps
    // the table alive here.
    if (t) __atomic_fetch_add(&t->count, 1, __ATOMIC_RELAXED);
    return t;
}

void files_table_replace(descriptor_table* table) {
    task_record* self = current_task();
    descriptor_table* old;
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        old = self->files;
        // The caller's use of the new table passes to the task; no count is added.
        self->files = table;
    }
    if (old) files_table_put(old);
}

void task_files_exit(task_record* task) {
    descriptor_table* t;
    {
        spinlock_irqsave_guard g(&task->task_pointer_lock);
        t = task->files;
        task->files = nullptr;
    }
    // Dropped outside the task's lock, as the last put frees the table.
    if (t) files_table_put(t);
}

}  // namespace kern
