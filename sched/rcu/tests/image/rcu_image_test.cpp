// Grace periods on four CPUs: readers on every CPU load the published object inside a read
// section and check its live pattern while they hold it; the writer replaces it again and again
// and poisons the old one after a deferred call, a grace-period wait, a scheduler-flavour
// expedited wait or a preemptible expedited wait. The scheduler flavour covers only readers
// that hold preemption off, so those read an object of their own, which only its rounds
// replace. No reader may ever see poison. With grace periods switched off the same run must
// see poison, which shows the test can tell.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/waits/completion.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"

namespace kern {
namespace {

constexpr u32 live = 0x5a5a1234u;
constexpr u32 poison = 0xdeadbeefu;
constexpr u32 words = 16;
constexpr u32 object_count = 64;

struct shared_object {
    rcu_callback_head head;
    u32 word[words];
};
shared_object objects[object_count];
shared_object* published;        // read in preemptible sections
shared_object* published_sched;  // read with preemption off
u32 stop_readers;
u32 bad_reads, reads;
completion_record readers_done;

void poison_object(shared_object* o) {
    for (u32& w : o->word) __atomic_store_n(&w, poison, __ATOMIC_RELAXED);
}
void poison_callback(rcu_callback_head* h) { poison_object(container_of(h, shared_object, head)); }

void check_object(shared_object** slot) {
    shared_object* o = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    for (int spin = 0; spin < 50; spin++)
        for (u32& w : o->word)
            if (__atomic_load_n(&w, __ATOMIC_RELAXED) != live) {
                __atomic_fetch_add(&bad_reads, 1u, __ATOMIC_RELAXED);
                return;
            }
}

int reader(void*) {
    for (u32 pass = 0; !__atomic_load_n(&stop_readers, __ATOMIC_ACQUIRE); pass++) {
        if (pass & 1) {
            preempt_guard g;
            check_object(&published_sched);
        } else {
            rcu_reader_enter();
            check_object(&published);
            rcu_reader_exit();
        }
        __atomic_fetch_add(&reads, 1u, __ATOMIC_RELAXED);
        delay_us(5);
    }
    completion_signal(&readers_done);
    return 0;
}

// One run of the writer; returns the number of poisoned reads the readers saw. no_grace: the
// writer's own deferred calls and waits skip their grace periods while it replaces objects.
u32 writer_run(u32 rounds, bool no_grace) {
    for (auto& o : objects)
        for (u32& w : o.word) w = live;
    // Each pointer keeps to its own objects: round r publishes objects[r % count].
    published = &objects[0];
    published_sched = &objects[object_count - 2];
    stop_readers = 0;
    bad_reads = reads = 0;
    completion_init(&readers_done);
    task_record* t[4] = {};
    for (int i = 0; i < 4; i++) {
        t[i] = system_thread_spawn(reader, nullptr, -1, "%s", "rcu reader");
        if (is_err(t[i])) return ~0u;
        system_thread_pin_cpu(t[i], i);
        task_record_get(t[i]);   // readers end on their own before the halts below
        task_wake(t[i]);
    }
    while (__atomic_load_n(&reads, __ATOMIC_RELAXED) < 30) delay_us(100);
    if (no_grace) rcu_test_no_grace_task = current_task();
    for (u32 r = 1; r <= rounds; r++) {
        shared_object* next = &objects[r % object_count];
        for (u32& w : next->word) __atomic_store_n(&w, live, __ATOMIC_RELAXED);
        shared_object** slot = r % 4 == 2 ? &published_sched : &published;
        shared_object* old = __atomic_exchange_n(slot, next, __ATOMIC_ACQ_REL);
        switch (r % 4) {
        case 0: rcu_defer_call(&old->head, poison_callback); break;
        case 1: rcu_wait_grace_period(); poison_object(old); break;
        case 2: rcu_wait_grace_sched_expedited(); poison_object(old); break;
        default: rcu_wait_grace_expedited(); poison_object(old); break;
        }
        delay_us(200);
    }
    rcu_test_no_grace_task = nullptr;
    // Every deferred poisoning has run, on whichever CPU the writer queued it: the next run
    // queues the same heads again.
    rcu_wait_all_callbacks();
    __atomic_store_n(&stop_readers, 1u, __ATOMIC_RELEASE);
    for (int i = 0; i < 4; i++) completion_wait(&readers_done);
    for (task_record* x : t) {
        system_thread_halt(x);
        task_record_put(x);
    }
    return bad_reads;
}

KERN_IMAGE_TEST(readers_never_see_memory_freed_after_a_grace_period) {
    irq_enable();
    image_expect_eq(writer_run(300, false), 0u);
    image_expect(reads > 300);
    // The same run without grace periods: the readers must catch poison.
    image_expect(writer_run(300, true) > 0);
}

}  // namespace
}  // namespace kern
