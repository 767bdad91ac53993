// Sleepable read-copy-update on four CPUs: a reader that sleeps inside its section holds up
// the grace periods of its own record only; a sleepable notifier chain walks with sleeping
// callbacks and a removal waits for the walk.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/waits/completion.h"
#include "sched/waits/notifier.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/sleepable_rcu.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

sleepable_rcu_record rec_a, rec_b;
completion_record reader_in, reader_release;
u32 writer_done;

int sleeping_reader(void*) {
    int idx = sleepable_rcu_reader_enter(&rec_a);
    completion_signal(&reader_in);
    completion_wait(&reader_release);  // asleep inside the section
    sleepable_rcu_reader_exit(&rec_a, idx);
    return 0;
}

int writer_of_a(void*) {
    sleepable_rcu_wait(&rec_a);
    __atomic_store_n(&writer_done, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

// Waits for the flag, waking the waiting task now and then: its one-tick sleeps end early
// that way even when an earlier test left the tick stopped. A CPU may get no time for a long
// while on a loaded host: the bound (a minute) only guards against a hang.
bool wait_flag(u32* flag, task_record* sleeper) {
    for (int i = 0; i < 120000 && !__atomic_load_n(flag, __ATOMIC_SEQ_CST); i++) {
        delay_us(500);
        task_wake(sleeper);
    }
    return __atomic_load_n(flag, __ATOMIC_SEQ_CST);
}

KERN_IMAGE_TEST(sleeping_sleepable_reader_delays_only_its_own_record) {
    irq_enable();
    image_expect_eq(sleepable_rcu_init(&rec_a), 0);
    image_expect_eq(sleepable_rcu_init(&rec_b), 0);
    completion_init(&reader_in);
    completion_init(&reader_release);
    writer_done = 0;
    task_record* reader = system_thread_spawn(sleeping_reader, nullptr, -1, "%s", "srcu reader");
    task_record* writer = system_thread_spawn(writer_of_a, nullptr, -1, "%s", "srcu writer");
    image_expect(!is_err(reader) && !is_err(writer));
    if (is_err(reader) || is_err(writer)) return;
    system_thread_pin_cpu(reader, 1);
    system_thread_pin_cpu(writer, 2);
    task_record_get(reader);   // both end on their own before the halts below
    task_record_get(writer);
    task_wake(reader);
    completion_wait(&reader_in);
    sleepable_rcu_wait(&rec_b);         // another record: no wait for the sleeper
    sleepable_rcu_wait_fast(&rec_b);
    rcu_wait_grace_sched_flavour();     // nor for the other flavours
    task_wake(writer);
    for (int i = 0; i < 100; i++) {
        delay_us(500);
        task_wake(writer);  // as below: its sleeps end early, and it must go back to waiting
    }
    image_expect_eq(__atomic_load_n(&writer_done, __ATOMIC_SEQ_CST), 0u);
    completion_signal(&reader_release);
    image_expect(wait_flag(&writer_done, writer));
    system_thread_halt(reader);
    system_thread_halt(writer);
    task_record_put(reader);
    task_record_put(writer);
    sleepable_rcu_destroy(&rec_a);
    sleepable_rcu_destroy(&rec_b);
}

notify_chain_sleepable chain;
completion_record walk_in, walk_release;
u32 removed;
int sleeping_callback(notify_block*, unsigned long, void*) {
    completion_signal(&walk_in);
    completion_wait(&walk_release);
    return notify_ok;
}
notify_block sleeper_block = {sleeping_callback, nullptr, 0};
int walker(void*) { return notify_chain_sleepable_run(&chain, 1, nullptr); }
int remover(void*) {
    notify_chain_sleepable_remove(&chain, &sleeper_block);
    __atomic_store_n(&removed, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

KERN_IMAGE_TEST(sleepable_chain_removal_waits_for_a_sleeping_walk) {
    irq_enable();
    notify_chain_sleepable_init(&chain);
    completion_init(&walk_in);
    completion_init(&walk_release);
    removed = 0;
    notify_chain_sleepable_add(&chain, &sleeper_block);
    task_record* w = system_thread_spawn(walker, nullptr, -1, "%s", "walker");
    task_record* r = system_thread_spawn(remover, nullptr, -1, "%s", "remover");
    image_expect(!is_err(w) && !is_err(r));
    if (is_err(w) || is_err(r)) return;
    system_thread_pin_cpu(w, 1);
    system_thread_pin_cpu(r, 3);
    task_record_get(w);   // both end on their own before the halts below
    task_record_get(r);
    task_wake(w);
    completion_wait(&walk_in);
    task_wake(r);
    // The remover unlinks the block at once and then waits for the walk; wait for the unlink
    // itself rather than assume the remover ran within some time.
    bool unlinked = false;
    for (int i = 0; i < 120000 && !unlinked; i++) {
        unlinked = __atomic_load_n(&chain.first, __ATOMIC_SEQ_CST) == nullptr;
        if (!unlinked) delay_us(500);
    }
    image_expect(unlinked);   // unlinked already, but not given back
    delay_us(20000);
    image_expect_eq(__atomic_load_n(&removed, __ATOMIC_SEQ_CST), 0u);
    completion_signal(&walk_release);
    image_expect(wait_flag(&removed, r));
    image_expect_eq(system_thread_halt(w), notify_ok);
    system_thread_halt(r);
    task_record_put(w);
    task_record_put(r);
}

// Many short sections on every CPU (some sleeping, some moving CPU inside) while writers keep
// waiting: every wait ends, and once the readers stopped no count is left in either counter.
sleepable_rcu_record busy;
u32 busy_stop;
u32 busy_waits;
u32 busy_readers_done;

int busy_reader(void* arg) {
    u32 n = u32(uptr(arg)) * 2654435761u;
    while (!__atomic_load_n(&busy_stop, __ATOMIC_ACQUIRE)) {
        n = n * 1103515245u + 12345u;
        int idx = sleepable_rcu_reader_enter(&busy);
        switch ((n >> 16) % 4) {
        case 0: yield_cpu(); break;                        // may come back on another CPU
        case 1: sleep_timeout_uninterruptible(1); break;   // asleep inside
        default: delay_us((n >> 20) % 20); break;
        }
        sleepable_rcu_reader_exit(&busy, idx);
        if ((n >> 24) % 8 == 0) yield_cpu();
    }
    __atomic_fetch_add(&busy_readers_done, 1u, __ATOMIC_ACQ_REL);
    return 0;
}

int busy_writer(void*) {
    while (!__atomic_load_n(&busy_stop, __ATOMIC_ACQUIRE)) {
        sleepable_rcu_wait(&busy);
        __atomic_fetch_add(&busy_waits, 1u, __ATOMIC_ACQ_REL);
    }
    return 0;
}

KERN_IMAGE_TEST(sleepable_waits_end_under_readers_on_every_cpu_and_no_count_is_left) {
    irq_enable();
    image_expect_eq(sleepable_rcu_init(&busy), 0);
    busy_stop = 0;
    busy_waits = 0;
    busy_readers_done = 0;
    task_record* tasks[10];
    int n = 0;
    for (int k = 0; k < 8; k++)
        tasks[n++] = system_thread_spawn(busy_reader, reinterpret_cast<void*>(uptr(k + 1)), -1, "srcu busy %d", k);
    for (int k = 0; k < 2; k++) tasks[n++] = system_thread_spawn(busy_writer, nullptr, -1, "srcu wait %d", k);
    for (int k = 0; k < n; k++) {
        image_expect(!is_err(tasks[k]));
        if (is_err(tasks[k])) return;
        task_record_get(tasks[k]);
        task_wake(tasks[k]);
    }
    // Writers keep finishing while readers come and go.
    u32 last = 0;
    for (int round = 0; round < 5; round++) {
        u32 before = __atomic_load_n(&busy_waits, __ATOMIC_ACQUIRE);
        bool moved = false;
        for (int i = 0; i < 60000 && !moved; i++) {
            delay_us(500);
            moved = __atomic_load_n(&busy_waits, __ATOMIC_ACQUIRE) > before;
        }
        image_expect(moved);
        last = __atomic_load_n(&busy_waits, __ATOMIC_ACQUIRE);
        if (!moved) break;
    }
    image_expect(last >= 5);
    __atomic_store_n(&busy_stop, 1u, __ATOMIC_RELEASE);
    for (int k = 0; k < n; k++) {
        system_thread_halt(tasks[k]);
        task_record_put(tasks[k]);
    }
    image_expect_eq(busy_readers_done, 8u);
    image_expect_eq(sleepable_rcu_readers(&busy, 0), 0);
    image_expect_eq(sleepable_rcu_readers(&busy, 1), 0);
    sleepable_rcu_destroy(&busy);
}

// A writer with a signal pending (a process killed while it closes its last watch instance)
// sleeps between its looks at the counts instead of running through them for as long as a
// reader sleeps inside.
sleepable_rcu_record held;
completion_record held_in, held_release;
u32 signalled_done;

int held_reader(void*) {
    int idx = sleepable_rcu_reader_enter(&held);
    completion_signal(&held_in);
    completion_wait(&held_release);
    sleepable_rcu_reader_exit(&held, idx);
    return 0;
}

int signalled_writer(void*) {
    thread_flag_set(current_thread(), tif_signal_pending);
    sleepable_rcu_wait(&held);
    thread_flag_clear(current_thread(), tif_signal_pending);
    __atomic_store_n(&signalled_done, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

KERN_IMAGE_TEST(a_signalled_sleepable_writer_sleeps_while_a_reader_stays) {
    irq_enable();
    image_expect_eq(sleepable_rcu_init(&held), 0);
    completion_init(&held_in);
    completion_init(&held_release);
    signalled_done = 0;
    task_record* reader = system_thread_spawn(held_reader, nullptr, -1, "%s", "srcu holder");
    task_record* writer = system_thread_spawn(signalled_writer, nullptr, -1, "%s", "srcu signalled");
    image_expect(!is_err(reader) && !is_err(writer));
    if (is_err(reader) || is_err(writer)) return;
    system_thread_pin_cpu(reader, 1);
    system_thread_pin_cpu(writer, 2);
    task_record_get(reader);
    task_record_get(writer);
    task_wake(reader);
    completion_wait(&held_in);
    task_wake(writer);
    // Past its grace periods the writer loops on the count: a sleeper is seen running now and
    // then, a spinner nearly always.
    delay_us(200000);
    int running = 0;
    for (int i = 0; i < 1000; i++) {
        if (__atomic_load_n(&writer->run_state, __ATOMIC_ACQUIRE) == s32(task_running)) running++;
        delay_us(100);
    }
    image_expect(running < 500);
    image_expect_eq(__atomic_load_n(&signalled_done, __ATOMIC_SEQ_CST), 0u);
    completion_signal(&held_release);
    image_expect(wait_flag(&signalled_done, writer));
    system_thread_halt(reader);
    system_thread_halt(writer);
    task_record_put(reader);
    task_record_put(writer);
    sleepable_rcu_destroy(&held);
}

}  // namespace
}  // namespace kern
