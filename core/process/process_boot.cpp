// Start-up of process life: the boot task's process records, then process 1 (the reaper of
// orphans) and the kernel-thread creator, in that order so that process 1 gets the number 1.
#include "base/init_calls.h"
#include "core/signals/interval_timer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/rwlock.h"
#include "base/sched_api.h"
#include "core/process/clone_flags.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/process/wait_child.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/exec/exec_init.h"
#include "vfs/objects/fs_context.h"
#include "x86/task/thread_copy.h"

namespace kern {

namespace {

signal_handler_table boot_handler_table;
process_signal_record boot_signal_record;

void boot_records_set(task_record* t) {
    boot_handler_table.ref_count = 1;
    spinlock_init(&boot_handler_table.lock, "boot.handler_table");
    wait_head_init(&boot_handler_table.signal_file_waiters);
    process_signal_record& s = boot_signal_record;
    s.use_count = s.live_threads = s.thread_count = 1;
    wait_head_init(&s.child_wait);
    list_init(&s.shared_pending.queued);
    list_init(&s.posix_timers);
    for (auto& l : s.cpu_timer_lists) list_init(&l);
    spinlock_init(&s.cputime_lock, "boot.cputime");
    rw_sem_init(&s.thread_group_change);
    interval_timer_real_init(&s);
    mutex_init_named(&s.creds_change_mutex, "boot.creds_change", nullptr);
    resource_limits_default(s.limits);
    s.current_target = t;
    t->signal_record = &s;
    t->handler_table = &boot_handler_table;
    t->fs = &initial_fs_context;
    t->files = &initial_descriptor_table;
    list_init(&t->children);
    list_init(&t->sibling_link);
    list_init(&t->pending.queued);
    for (auto& l : t->cpu_timer_lists) list_init(&l);
}

// Process 1: collects every child it is handed, for as long as the system runs.
int first_process_main(void*) {
    task_record* self = current_task();
    {
        spinlock_irqsave_guard g(&self->task_pointer_lock);
        strlcpy(self->command_name, "init", task_name_size);
    }
    // Once start-up is done this process becomes the first user program, if there is one.
    init_program_wait_and_run();
    for (;;) {
        s32 r = wait4_call(-1, nullptr, wait_all_children, nullptr);
        if (r > 0) continue;
        if (r == -erestart_sys) {
            // Nothing here handles signals: they only end the sleep.
            signal_flush_all(self);
            continue;
        }
        // No children: sleep until one is handed over and ends.
        wait_entry_record e;
        wait_entry_init(&e, self, wait_entry_default_wake);
        wait_entry_prepare(&self->signal_record->child_wait, &e, task_interruptible);
        bool none;
        {
            rwlock_read_guard g(&task_list_lock);
            none = list_empty(&self->children);
        }
        if (none) run_scheduler();
        wait_entry_finish(&self->signal_record->child_wait, &e);
    }
}

int process_life_boot() {
    int err = process_caches_init();
    if (err) return err;
    boot_records_set(current_task());
    int init = kernel_thread_spawn(first_process_main, nullptr, sig_chld);
    if (init < 0) return init;
    if (init != 1) log_printf(KERN_ERR "the first process got number %d\n", init);
    int creator = kernel_thread_spawn(system_thread_spawner_main, nullptr,
                                      clone_share_fs_context | clone_share_files | sig_chld);
    if (creator < 0) return creator;
    {
        rwlock_read_guard g(&task_list_lock);
        thread_creator_task = task_by_number(creator);
    }
    return 0;
}

}  // namespace

const resource_limit_pair* boot_resource_limits() { return boot_signal_record.limits; }

KERN_INIT_CALL(process_life_boot);

}  // namespace kern
