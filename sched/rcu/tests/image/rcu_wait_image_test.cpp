// The blocking side of read-copy-update on four CPUs: barriers of each flavour wait for the
// callbacks every CPU queued before them, concurrent expedited waits share their work, and a
// CPU held with interrupts off past the stall timeout is reported once.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick_periodic.h"
#include "sched/waits/completion.h"
#include "sched/work/cross_call.h"
#include "sched/rcu/rcu.h"
#include "sched/rcu/rcu_tree.h"
#include "sched/core/run_queue.h"
#include "x86/interrupts/apic.h"

namespace kern {
namespace {

// A test thread bound to cpu (when not -1), started; the caller halts it with finish().
task_record* start_thread(system_thread_fn fn, const char* name, int cpu) {
    task_record* t = system_thread_spawn(fn, nullptr, -1, "%s", name);
    if (is_err(t)) return nullptr;
    if (cpu >= 0) system_thread_pin_cpu(t, cpu);
    task_record_get(t);  // it may end on its own before the halt
    task_wake(t);
    return t;
}
void finish(task_record* t) {
    system_thread_halt(t);
    task_record_put(t);
}

constexpr u32 per_cpu_callbacks = 8;
rcu_callback_head heads[3][max_cpus][per_cpu_callbacks];
u32 ran[3];

void count0(rcu_callback_head*) { __atomic_fetch_add(&ran[0], 1u, __ATOMIC_RELAXED); }
void count1(rcu_callback_head*) { __atomic_fetch_add(&ran[1], 1u, __ATOMIC_RELAXED); }
void count2(rcu_callback_head*) { __atomic_fetch_add(&ran[2], 1u, __ATOMIC_RELAXED); }

// On each CPU, with interrupts off (so nothing starts a grace period here): a batch per flavour.
void queue_here(void*) {
    int cpu = this_cpu_id();
    for (u32 i = 0; i < per_cpu_callbacks; i++) {
        rcu_defer_call(&heads[0][cpu][i], count0);
        rcu_defer_call_sched_flavour(&heads[1][cpu][i], count1);
        rcu_queue_call_deferred_flavour(&heads[2][cpu][i], count2);
    }
}

KERN_IMAGE_TEST(barriers_wait_for_callbacks_queued_on_every_cpu) {
    irq_enable();
    u32 cpus = u32(__builtin_popcount(cpu_online_word & 0xf));
    for (u32& r : ran) r = 0;
    image_expect_eq(cross_call_all(queue_here, nullptr, true), 0);
    rcu_wait_all_callbacks();
    image_expect_eq(__atomic_load_n(&ran[0], __ATOMIC_RELAXED), cpus * per_cpu_callbacks);
    rcu_wait_all_callbacks_sched();
    image_expect_eq(__atomic_load_n(&ran[1], __ATOMIC_RELAXED), cpus * per_cpu_callbacks);
    rcu_wait_all_callbacks_deferred_flavour();
    image_expect_eq(__atomic_load_n(&ran[2], __ATOMIC_RELAXED), cpus * per_cpu_callbacks);
}

completion_record expedited_done;
int expedite(void*) {
    for (int i = 0; i < 20; i++) rcu_wait_grace_sched_expedited();
    completion_signal(&expedited_done);
    return 0;
}

KERN_IMAGE_TEST(concurrent_expedited_waits_share_their_stops) {
    irq_enable();
    completion_init(&expedited_done);
    u32 started = rcu_sched_expedited_started, done = rcu_sched_expedited_done;
    task_record* t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = start_thread(expedite, "expediter", (this_cpu_id() + 1 + i) % max_cpus);
        image_expect(t[i] != nullptr);
        if (!t[i]) return;
    }
    for (int i = 0; i < 20; i++) rcu_wait_grace_expedited();
    for (int i = 0; i < 2; i++) completion_wait(&expedited_done);
    for (task_record* x : t) finish(x);
    u32 asked = rcu_sched_expedited_started - started;
    image_expect_eq(asked, 60u);
    // Every wait is covered by a completed stop; a wait that found the stoppers busy may have
    // ridden on another's.
    image_expect(s32(rcu_sched_expedited_done - (done + 1)) >= 0);
    image_expect(s32(rcu_sched_expedited_started - rcu_sched_expedited_done) >= 0);
}

struct preempted_reader_case {
    u32 release, exited;
    completion_record entered, done;
};
preempted_reader_case prc;

// Enters a section and gives its CPU away again and again inside it, as a preempted reader.
int yielding_reader(void*) {
    rcu_reader_enter();
    completion_signal(&prc.entered);
    while (!__atomic_load_n(&prc.release, __ATOMIC_ACQUIRE)) yield_cpu();
    __atomic_store_n(&prc.exited, 1u, __ATOMIC_RELEASE);
    rcu_reader_exit();
    completion_signal(&prc.done);
    return 0;
}

int releaser(void*) {
    sleep_timeout_uninterruptible(20);
    __atomic_store_n(&prc.release, 1u, __ATOMIC_RELEASE);
    completion_signal(&prc.done);
    return 0;
}

// A reader switched out inside its section holds up both the normal and the expedited wait
// until it leaves the section.
KERN_IMAGE_TEST(a_reader_switched_out_inside_its_section_holds_the_waits) {
    irq_enable();
    void (*waits[])() = {rcu_wait_grace_period, rcu_wait_grace_expedited};
    for (auto wait : waits) {
        prc.release = prc.exited = 0;
        completion_init(&prc.entered);
        completion_init(&prc.done);
        task_record* r = start_thread(yielding_reader, "yielding reader", (this_cpu_id() + 1) % max_cpus);
        image_expect(r != nullptr);
        if (!r) return;
        completion_wait(&prc.entered);
        task_record* l = start_thread(releaser, "releaser", -1);
        image_expect(l != nullptr);
        if (!l) return;
        wait();
        image_expect_eq(__atomic_load_n(&prc.exited, __ATOMIC_ACQUIRE), 1u);
        completion_wait(&prc.done);
        completion_wait(&prc.done);
        finish(r);
        finish(l);
    }
}

// Switched out inside a section, then ends without leaving it.
completion_record about_to_end;
int ends_inside_a_section(void*) {
    rcu_reader_enter();
    yield_cpu();
    completion_signal(&about_to_end);
    return 0;
}

KERN_IMAGE_TEST(a_task_ending_inside_its_section_holds_no_grace_period) {
    irq_enable();
    completion_init(&about_to_end);
    task_record* t = start_thread(ends_inside_a_section, "ends inside", (this_cpu_id() + 1) % max_cpus);
    image_expect(t != nullptr);
    if (!t) return;
    completion_wait(&about_to_end);
    system_thread_halt(t);
    // The halt may return before the exit's last steps: the state turns dead after the cleanup.
    for (int i = 0; i < 100 && __atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) != task_state_dead; i++)
        sleep_timeout_uninterruptible(1);
    image_expect_eq(t->rcu_read_nesting, 0);
    image_expect(list_empty(&t->rcu_blocked_link));
    task_record_put(t);
    rcu_wait_grace_period();
    rcu_wait_grace_expedited();
}

completion_record held_done;
u32 release_holder;
// Halted with interrupts off, so that the held CPU costs the emulator nothing: only an NMI (the
// stall report's backtrace request, or the release) wakes it, and it halts again until released.
int hold_interrupts_off(void*) {
    irq_disable();
    while (!__atomic_load_n(&release_holder, __ATOMIC_ACQUIRE)) cpu_halt();
    irq_enable();
    completion_signal(&held_done);
    return 0;
}

// Guest time follows executed instructions in the timing boot, so the hold is exact.
KERN_IMAGE_TIMING_TEST(cpu_held_with_interrupts_off_past_the_stall_timeout_is_reported_once) {
    irq_enable();
    u32 timeout = rcu_stall_timeout;
    rcu_stall_timeout = 3;
    rcu_callback_head h;
    u32 before = rcu_stall_reports;
    release_holder = 0;
    completion_init(&held_done);
    // Not the CPU that keeps the tick count: with periodic ticks nobody takes that duty over,
    // and the sleep below would never end.
    int cpu = (this_cpu_id() + 1) % max_cpus;
    if (cpu == tick_owner_cpu) cpu = (cpu + 1) % max_cpus;
    if (cpu == this_cpu_id() || !cpu_is_online(cpu)) return;
    task_record* t = start_thread(hold_interrupts_off, "stall holder", cpu);
    image_expect(t != nullptr);
    if (!t) return;
    rcu_defer_call(&h, [](rcu_callback_head*) {});  // a grace period that the held CPU owes
    // Past the 3-second timeout and its two ticks, far from the repeat three timeouts later.
    sleep_timeout_uninterruptible(340);
    __atomic_store_n(&release_holder, 1u, __ATOMIC_RELEASE);
    apic_ops_ptr->ipi_to_mask(1u << cpu, nmi_vector);
    completion_wait(&held_done);
    rcu_wait_all_callbacks();  // the stalled grace period ends after the hold, and h has run
    finish(t);
    image_expect_eq(rcu_stall_reports - before, 1u);
    rcu_stall_timeout = timeout;
}

}  // namespace
}  // namespace kern
