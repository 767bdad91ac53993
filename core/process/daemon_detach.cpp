// A kernel thread started from a user process lets go of it: nothing the process owns (its
// memory, files, terminal, session, credentials) stays pinned by the thread, and the thread
// becomes a child of the kernel-thread creator, which collects it.
#include "core/process/daemon_detach.h"

#include <cstdarg>

#include "base/lib/format.h"
#include "base/lib/list.h"
#include "base/lib/string.h"
#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "base/spinlock.h"
#include "core/identity/credentials.h"
#include "core/identity/namespace_set.h"
#include "core/kernel/system_thread.h"
#include "core/process/process_groups.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_address_space.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "sched/classes/nice.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/objects/fs_context.h"

namespace kern {

namespace {

// Does nothing for a task without a handler table. Blocking and flushing share one hold of the
// lock, so no signal accepted under the old mask stays queued.
void signals_shut_out(task_record* self) {
    u32 f;
    signal_handler_table* h = task_handler_table_lock(self, &f);
    if (!h) return;
    self->signal_record->terminal = nullptr;
    self->blocked.bits = ~u64(0);
    signal_flush_all_locked(self);
    task_handler_table_unlock(h, f);
}

void boot_contexts_take(task_record* self) {
    fs_context_to_initial();
    task_files_exit(self);
    // The reference is counted before the pointer is published, so the shared table is never in
    // use by this task uncounted.
    __atomic_fetch_add(&initial_descriptor_table.count, 1, __ATOMIC_RELAXED);
    spinlock_irqsave_guard g(&self->task_pointer_lock);
    self->files = &initial_descriptor_table;
}

}  // namespace

// Works on the calling task only. The steps that change ids and parents take task_list_lock for
// writing, in two separate holds.
void daemon_detach(const char* name_format, ...) {
    task_record* self = current_task();
    {
        char name[task_name_size];
        va_list ap;
        va_start(ap, name_format);
        // Formatted into a local buffer first, so the lock, held with interrupts off, covers only
        // a short copy. Longer names are cut to the buffer.
        vsnprintf(name, sizeof(name), name_format, ap);
        va_end(ap);
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        strlcpy(self->command_name, name, task_name_size);
    }
    if (self->own_address_space) address_space_leave(self);
    // Atomic, because other bits of this word may be changed by others at the same time.
    __atomic_fetch_or(&self->task_flags, task_flag_no_freeze | task_flag_kernel_thread, __ATOMIC_RELAXED);
    if (self->namespaces != &initial_namespace_set) nsset_switch(self, nsset_get(&initial_namespace_set));
    rwlock_write_acquire_irq(&task_list_lock);
    task_set_special_ids(&initial_id_record, &initial_id_record);
    rwlock_write_release_irq(&task_list_lock);
    terminal_detach_current();
    signals_shut_out(self);
    boot_contexts_take(self);
    // No tracer can be attached in this system, so there is none to unlink from.
    rwlock_write_acquire_irq(&task_list_lock);
    // Only a group leader is moved, since it is the leader that sits on its parent's list of
    // children. Without a creator the old parent stays.
    if (task_record* creator = thread_creator_task; creator && self->leader_task == self) {
        self->natural_parent = self->parent = creator;
        list_move_tail(&self->sibling_link, &creator->children);
    }
    self->exit_notify_signal = sig_chld;
    rwlock_write_release_irq(&task_list_lock);
    // Only a raised priority is taken back: nice -5 becomes 0, while 10 stays 10.
    if (task_nice(self) < 0) task_nice_set(self, 0);
    if (self->signal_record) {
        // The limits belong to the whole process, so the lock is the leader's, whichever thread is
        // calling.
        spinlock_irqsave_guard g(&self->leader_task->task_pointer_lock);
        memcpy(self->signal_record->limits, boot_resource_limits(), sizeof(self->signal_record->limits));
    }
    creds_commit(creds_get(&initial_credentials));
}

}  // namespace kern
