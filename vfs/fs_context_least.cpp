// Least open-files tables: counted records that fork shares or copies and exit drops,
// standing in until descriptors live in them.
#include "base/spinlock.h"
#include "core/task_record.h"
#include "memory/sized_alloc.h"
#include "vfs/descriptor_table.h"

namespace kern {

descriptor_table initial_descriptor_table = {.count = 1};

descriptor_table* fd_table_dup(descriptor_table*) {
    auto* t = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
    if (!t) return err_ptr<descriptor_table>(-enomem);
    t->count = 1;
    return t;
}

void files_table_put(descriptor_table* table) {
    if (__atomic_sub_fetch(&table->count, 1, __ATOMIC_ACQ_REL) == 0 && table != &initial_descriptor_table)
        object_free(table);
}

descriptor_table* task_files_get(task_record* task) {
    spinlock_irqsave_guard g(&task->task_pointer_lock);
    descriptor_table* t = task->files;
    if (t) __atomic_fetch_add(&t->count, 1, __ATOMIC_RELAXED);
    return t;
}

void files_table_replace(descriptor_table* table) {
    task_record* self = current_task();
    descriptor_table* old;
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        old = self->files;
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
    if (t) files_table_put(t);
}

}  // namespace kern
