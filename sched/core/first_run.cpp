// The first code a forked task runs, entered from the fork-return stub with the task that
// ran before it: the switch tail, the class's after-switch work, the set-child-tid write.
#include "base/hw.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "base/user_copy.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "sched/core/run_queue.h"

namespace kern {

void new_task_first_run(task_record* prev) {
    run_queue* rq = this_run_queue();
    task_switch_finish(rq, prev);
    if (rq->after_switch_due) {
        u32 f = irq_save();
        spinlock_raw_acquire(&rq->lock);
        const sched_class_ops* ops = current_task()->class_ops;
        if (ops->after_switch) ops->after_switch(rq);
        rq->after_switch_due = 0;
        spinlock_raw_release(&rq->lock);
        irq_restore(f);
    }
    // The unit fork set-up gave the new thread.
    preempt_enable_no_resched();
    task_record* self = current_task();
    if (self->start_tid_address)
        user_write_4(reinterpret_cast<void*>(uptr(self->start_tid_address)),
                     u32(task_number_ns(self, id_link_task, task_id_namespace(self))));
}

}  // namespace kern
