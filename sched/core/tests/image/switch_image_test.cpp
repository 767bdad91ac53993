// Kernel tasks switching on the real machine: voluntary switches, ping-pong through a
// completion and a wait queue, the TSS stack pointer and running-task slot handed over, and a
// task blocked on a semaphore woken by its release.
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "sched/waits/completion.h"
#include "sched/core/run_queue.h"
#include "sched/waits/semaphore.h"
#include "sched/waits/wait.h"

namespace kern {

namespace {

struct yield_state {
    volatile int runs;
    volatile int bad_slot;
    volatile int bad_sp0;
    completion_record* done;
};

void yielder(void* p) {
    auto* s = static_cast<yield_state*>(p);
    for (int i = 0; i < 5; ++i) {
        task_record* me = current_task();
        if (me->stack != current_thread()) s->bad_slot = s->bad_slot + 1;
        if (this_cpu(cpu_tss).sp0 != me->arch.kernel_stack_top) s->bad_sp0 = s->bad_sp0 + 1;
        __atomic_fetch_add(&s->runs, 1, __ATOMIC_RELAXED);
        yield_cpu();
    }
    completion_signal(s->done);
}

void run_yielders(int n) {
    static completion_record done;
    completion_init(&done);
    yield_state s{0, 0, 0, &done};
    for (int i = 0; i < n; ++i) image_expect(!is_err(system_thread_run(yielder, &s, "yielder", -1)));
    for (int i = 0; i < n; ++i) completion_wait(&done);
    image_expect(s.runs == 5 * n);
    image_expect(s.bad_slot == 0);
    image_expect(s.bad_sp0 == 0);
}

}  // namespace

KERN_IMAGE_TEST(two_tasks_switch_voluntarily) { run_yielders(2); }
KERN_IMAGE_TEST(eight_tasks_switch_voluntarily) { run_yielders(8); }

namespace {
struct pingpong {
    completion_record ping;
    wait_head_record pong_q;
    volatile int pong_turn;
    volatile int rounds;
};

void ponger(void* p) {
    auto* s = static_cast<pingpong*>(p);
    for (int i = 0; i < 10; ++i) {
        completion_wait(&s->ping);
        s->rounds = s->rounds + 1;
        s->pong_turn = 1;
        wait_queue_wake(&s->pong_q, wake_mode_normal, 1, nullptr);
    }
}
}  // namespace

KERN_IMAGE_TEST(ping_pong_completion_and_wait_queue) {
    static pingpong s;
    completion_init(&s.ping);
    wait_head_init(&s.pong_q);
    system_thread_run(ponger, &s, "ponger", -1);
    for (int i = 0; i < 10; ++i) {
        s.pong_turn = 0;
        completion_signal(&s.ping);
        wait_entry_record e;
        wait_entry_init(&e, current_task(), wake_entry_and_unlink);
        for (;;) {
            wait_entry_prepare(&s.pong_q, &e, task_uninterruptible);
            if (s.pong_turn) break;
            run_scheduler();
        }
        wait_entry_finish(&s.pong_q, &e);
    }
    image_expect(s.rounds == 10);
}

namespace {
struct sem_test {
    counting_semaphore sem;
    volatile int got;
    completion_record taken;
};
void sem_taker(void* p) {
    auto* s = static_cast<sem_test*>(p);
    semaphore_take(&s->sem);
    s->got = 1;
    completion_signal(&s->taken);
}
}  // namespace

KERN_IMAGE_TEST(semaphore_release_wakes_blocked_task) {
    static sem_test s;
    semaphore_init(&s.sem, 0);
    completion_init(&s.taken);
    s.got = 0;
    image_expect(!is_err(system_thread_run(sem_taker, &s, "sem_taker", -1)));
    for (int i = 0; i < 3; ++i) yield_cpu();
    image_expect(s.got == 0);
    semaphore_release(&s.sem);
    // A yield need not hand the CPU to a task that is ahead in virtual time: sleep instead.
    completion_wait(&s.taken);
    image_expect(s.got == 1);
    image_expect(s.sem.count == 0);   // handed over, not counted up
}

}  // namespace kern
