// A FIFO waiter boosts a nice-19 owner through a chain of two priority-inheriting mutexes,
// and both owners drop back when they release: T1 (FIFO) waits on M1 held by T2, which waits
// on M2 held by T3.
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "sched/waits/completion.h"
#include "sched/classes/nice.h"
#include "sched/waits/pi_mutex.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"

namespace kern {

namespace {

struct chain_state {
    pi_mutex m1, m2;
    completion_record ready, release3, done;
    volatile u32 t1_got;
};
chain_state chain;

void owner3(void*) {
    pi_mutex_acquire(&chain.m2);
    completion_signal(&chain.ready);
    completion_wait(&chain.release3);
    pi_mutex_release(&chain.m2);
    completion_signal(&chain.done);
}

void owner2(void*) {
    pi_mutex_acquire(&chain.m1);
    completion_signal(&chain.ready);
    pi_mutex_acquire(&chain.m2);
    pi_mutex_release(&chain.m2);
    pi_mutex_release(&chain.m1);
    completion_signal(&chain.done);
}

void waiter1(void*) {
    pi_mutex_acquire(&chain.m1);
    chain.t1_got = 1;
    pi_mutex_release(&chain.m1);
    completion_signal(&chain.done);
}

}  // namespace

KERN_IMAGE_TEST(fifo_waiter_boosts_a_chain_of_two_owners_until_they_release) {
    int cpu = this_cpu_id();
    pi_mutex_init(&chain.m1, "m1");
    pi_mutex_init(&chain.m2, "m2");
    completion_init(&chain.ready);
    completion_init(&chain.release3);
    completion_init(&chain.done);
    chain.t1_got = 0;
    // The owners are read after they have ended: each is held until the end.
    task_record* t3 = system_thread_prepare(owner3, nullptr, "pi-owner3", cpu);
    image_expect(!is_err(t3));
    if (is_err(t3)) return;
    task_record_get(t3);
    task_nice_set(t3, 19);
    task_wake(t3);
    completion_wait(&chain.ready);
    task_record* t2 = system_thread_prepare(owner2, nullptr, "pi-owner2", cpu);
    image_expect(!is_err(t2));
    if (is_err(t2)) return;
    task_record_get(t2);
    task_wake(t2);
    completion_wait(&chain.ready);
    task_record* t1 = system_thread_prepare(waiter1, nullptr, "pi-waiter1", cpu);
    image_expect(!is_err(t1));
    if (is_err(t1)) return;
    const s32 prio = 50;
    image_expect_eq(task_policy_set_kernel(t1, sched_policy_fifo, &prio), 0);
    image_expect_eq(t3->normal_priority, 139);   // its own nice, not the creator's
    task_wake(t1);   // T1 runs, blocks on M1; T2 runs boosted and blocks on M2
    image_expect_eq(t2->priority, 49);
    image_expect_eq(t3->priority, 49);
    image_expect_eq(t3->normal_priority, 139);
    image_expect_eq(chain.t1_got, 0u);
    completion_signal(&chain.release3);
    for (int i = 0; i < 3; ++i) completion_wait(&chain.done);
    image_expect_eq(chain.t1_got, 1u);
    image_expect_eq(t3->priority, 139);
    image_expect_eq(t2->priority, 120);
    image_expect_eq(t2->class_ops, &fair_sched_class);
    task_record_put(t2);
    task_record_put(t3);
}

}  // namespace kern
