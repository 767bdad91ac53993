// The lock routines' text as the link map gives it, and the task-state dump walking a real
// sleeping task's stack.
#include "base/hw.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "base/lock_text.h"
#include "base/preempt.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/core/tick.h"
#include "x86/task/task_arch.h"

namespace kern {

KERN_IMAGE_TEST(lock_text_holds_the_lock_routines) {
    image_expect(lock_text_range.start < lock_text_range.end);
    image_expect(addr_in_lock_text(reinterpret_cast<uptr>(&spinlock_raw_acquire)));
    image_expect(addr_in_lock_text(reinterpret_cast<uptr>(&spinlock_release_irqrestore)));
    image_expect(addr_in_lock_text(reinterpret_cast<uptr>(&rwlock_write_acquire)));
    image_expect(!addr_in_lock_text(reinterpret_cast<uptr>(&tasks_state_dump)));
    image_expect(!addr_in_lock_text(reinterpret_cast<uptr>(&completion_signal)));
    // Outside the locks the address is its own answer.
    uptr here = reinterpret_cast<uptr>(&completion_signal);
    image_expect_eq(caller_ip_outside_lock_text(here), here);
}

namespace {
completion_record dump_go;
completion_record dump_started;
void dump_sleeper(void*) {
    preempt_disable();   // asleep, not preempted, when the test looks
    completion_signal(&dump_started);
    completion_wait(&dump_go);
    preempt_enable();
}
}  // namespace

KERN_IMAGE_TEST(task_state_dump_walks_a_sleeping_task) {
    completion_init(&dump_go);
    completion_init(&dump_started);
    task_record* t = system_thread_run(dump_sleeper, nullptr, "dump_sleeper", -1);
    image_expect(!is_err(t));
    if (is_err(t)) return;
    completion_wait(&dump_started);
    // On another CPU it may not have reached its sleep yet: the wait below ends at once (0) on
    // a task that is still running in another state.
    while (__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) != task_state_uninterruptible) cpu_relax();
    image_expect(task_wait_until_off_cpu(t, task_state_uninterruptible) != 0);
    u32 free = task_stack_free_bytes(t);
    image_expect(free > 0 && free < kernel_stack_size);
    // A kernel text address where it stopped: at or above the image's link address.
    image_expect(sleeping_task_pc(t) >= 0xc1200000u && sleeping_task_pc(t) < reinterpret_cast<uptr>(&dump_go));
    tasks_state_dump(task_state_uninterruptible);   // its line and its call stack
    task_print_state(current_task());
    completion_signal(&dump_go);
}

}  // namespace kern
