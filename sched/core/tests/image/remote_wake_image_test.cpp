// A task woken from this CPU onto another CPU that does not share its cache: it travels on that
// CPU's remote wake list, is queued there by the reschedule interrupt and runs there.
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "sched/balance/affinity.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

struct remote_wake_state {
    completion_record started, go, done;
    volatile int ran_on;
    task_record* sleeper;
    volatile int on_list_at_ipi;
};
remote_wake_state rw;
void (*forward_ipi)(int cpu);

void sleeper(void*) {
    // Preemption stays off from the signal to the sleep: the test then finds this task asleep,
    // not preempted on its queue (no tick runs here to give it the CPU back).
    preempt_disable();
    completion_signal(&rw.started);
    completion_wait(&rw.go);
    preempt_enable();
    rw.ran_on = this_cpu_id();
    completion_signal(&rw.done);
}

// Sees the target's list at the moment the interrupt is sent, then sends it.
void watching_ipi(int cpu) {
    if (__atomic_load_n(&cpu_run_queue(cpu)->remote_wake_list, __ATOMIC_ACQUIRE) == rw.sleeper)
        rw.on_list_at_ipi = rw.on_list_at_ipi + 1;
    forward_ipi(cpu);
}

}  // namespace

KERN_IMAGE_TEST(wake_onto_other_cpu_through_its_list) {
    int me = this_cpu_id(), target = -1;
    for (int c = 0; c < max_cpus; ++c)
        if (c != me && cpu_is_online(c)) target = c;
    image_expect(target >= 0);
    if (target < 0) return;
    completion_init(&rw.started);
    completion_init(&rw.go);
    completion_init(&rw.done);
    rw.ran_on = -1;
    rw.on_list_at_ipi = 0;
    // It sleeps on this CPU: balancing must not carry it off to the target before its wake,
    // which then would not be remote.
    rw.sleeper = system_thread_prepare(sleeper, nullptr, "far_sleeper", -1);
    image_expect(!is_err(rw.sleeper));
    if (is_err(rw.sleeper)) return;
    task_record_get(rw.sleeper);   // read after it has ended
    cpu_mask here = {1u << me};
    image_expect_eq(task_allowed_cpus_set(rw.sleeper, &here), 0);
    task_wake(rw.sleeper);
    completion_wait(&rw.started);
    // Asleep and off this CPU before its allowed CPUs change.
    u32 seen = task_wait_until_off_cpu(rw.sleeper, task_state_uninterruptible);
    image_expect(seen & 0x80000000u);
    rw.sleeper->allowed_cpus.bits = 1u << target;

    int saved_domain = cpu_cache_domain_id(target);
    u32 saved_features = scheduler_feature_bits;
    if (cpu_cache_domain_id(target) == cpu_cache_domain_id(me)) cpu_cache_domain_set(target, cpu_cache_domain_id(me) + 64);
    __atomic_fetch_or(&scheduler_feature_bits, 1u << sched_feat_remote_wake, __ATOMIC_SEQ_CST);
    forward_ipi = send_resched_ipi;
    send_resched_ipi = watching_ipi;

    completion_signal(&rw.go);
    completion_wait(&rw.done);

    send_resched_ipi = forward_ipi;
    scheduler_feature_bits = saved_features;
    cpu_cache_domain_set(target, saved_domain);
    image_expect_eq(rw.ran_on, target);
    image_expect(rw.on_list_at_ipi == 1);
    image_expect(task_cpu(rw.sleeper) == target);
    task_record_put(rw.sleeper);
}

}  // namespace kern
