// The interrupt controllers on QEMU's models with four CPUs: every CPU came up, IPIs reach
// every other CPU, the local timer runs at its programmed rate against the PIT, a device
// interrupt takes the IO-APIC route (or the 8259 with "noapic"), the spurious and error
// vectors are counted, and IRQ work queued from an NMI-like context runs from its vector.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/preempt.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/irq/irq_work.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/boot_params.h"
#include "x86/interrupts/i8259.h"
#include "x86/interrupts/ioapic.h"
#include "x86/clocks/pit_clock_event.h"
#include "x86/entry/irq_stat.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Waits `periods` times 10 ms measured by PIT channel 2.
void pit_wait_10ms(u32 periods) {
    constexpr u32 latch = 1193182 / 100;
    for (u32 i = 0; i < periods; i++) {
        port_out8(0x61, u8((port_in8(0x61) & ~0x02) | 0x01));
        port_out8(0x43, 0xb0);
        port_out8(0x42, u8(latch & 0xff));
        port_out8(0x42, u8(latch >> 8));
        while (!(port_in8(0x61) & 0x20)) cpu_relax();
    }
}

// Running a function on another CPU through the single-call vector.
void (*volatile remote_fn[max_cpus])();
volatile u32 remote_done[max_cpus];
void remote_runner() {
    int cpu = this_cpu_id();
    if (auto fn = remote_fn[cpu]) {
        remote_fn[cpu] = nullptr;
        fn();
        __atomic_store_n(&remote_done[cpu], 1u, __ATOMIC_SEQ_CST);
    }
}
bool run_on(int cpu, void (*fn)()) {
    if (cpu == this_cpu_id()) {
        fn();
        return true;
    }
    remote_done[cpu] = 0;
    remote_fn[cpu] = fn;
    ipi_send_call_single(cpu);
    for (int i = 0; i < 2000 && !__atomic_load_n(&remote_done[cpu], __ATOMIC_ACQUIRE); i++) delay_us(500);
    return remote_done[cpu];
}

volatile int call_sender = -1;
u32 call_arrivals[max_cpus][max_cpus];
void call_arrival() {
    int s = call_sender;
    if (s >= 0) __atomic_fetch_add(&call_arrivals[s][this_cpu_id()], 1u, __ATOMIC_SEQ_CST);
}
void send_to_others() {
    int self = this_cpu_id();
    call_sender = self;
    for (int dst = 0; dst < max_cpus; dst++) {
        if (dst == self) continue;
        ipi_send_reschedule(dst);
        ipi_send_call_mask(1u << dst);
    }
}

u32 online_count() { return u32(__builtin_popcount(cpu_online_mask())); }

}  // namespace

KERN_IMAGE_TEST(smp_all_cpus_report_in) {
    image_expect_eq(online_count(), 4u);
    image_expect_eq(cpu_mask_released, 0xfu);
    // Each CPU has its own APIC id and per-CPU area.
    for (int a = 0; a < max_cpus; a++)
        for (int b = a + 1; b < max_cpus; b++) {
            image_expect(per_cpu(apic_physical_id, a) != per_cpu(apic_physical_id, b));
            image_expect(percpu_offsets[a] != percpu_offsets[b]);
        }
}

KERN_IMAGE_TEST(smp_reschedule_and_call_ipis_reach_every_other_cpu) {
    irq_enable();
    auto saved_single = call_function_single_queue_run;
    auto saved_many = call_function_queue_run;
    call_function_single_queue_run = remote_runner;
    call_function_queue_run = call_arrival;
    memset(call_arrivals, 0, sizeof(call_arrivals));
    u32 resched_before[max_cpus];
    for (int c = 0; c < max_cpus; c++) resched_before[c] = per_cpu(irq_stat, c).resched_ipis;
    // Each sender's calls must have arrived before the next sender starts, or a late one is
    // counted for the wrong sender: wait for them (an emulated CPU of a busy host may not run
    // for a while), bounded so that a lost interrupt fails rather than hangs. The reschedule
    // request is waited for too: one still pending when the next sender's arrives merges with
    // it in the target's interrupt controller, and the two count once.
    u32 resched_want[max_cpus] = {};
    for (int src = 0; src < max_cpus; src++) {
        image_expect(run_on(src, send_to_others));
        for (int dst = 0; dst < max_cpus; dst++) {
            if (dst == src) continue;
            resched_want[dst]++;
            for (int i = 0; i < 4000 && !__atomic_load_n(&call_arrivals[src][dst], __ATOMIC_ACQUIRE); i++)
                delay_us(500);
            for (int i = 0; i < 4000 && per_cpu(irq_stat, dst).resched_ipis - resched_before[dst] < resched_want[dst]; i++)
                delay_us(500);
        }
        delay_us(2000);   // time for a duplicate to show
    }
    call_sender = -1;
    for (int src = 0; src < max_cpus; src++)
        for (int dst = 0; dst < max_cpus; dst++)
            if (src != dst) image_expect_eq(call_arrivals[src][dst], 1u);
    // Reschedule requests carry no sender; the scheduler may send more of its own meanwhile.
    for (int c = 0; c < max_cpus; c++) {
        for (int i = 0; i < 4000 && per_cpu(irq_stat, c).resched_ipis - resched_before[c] < 3u; i++) delay_us(500);
        image_expect(per_cpu(irq_stat, c).resched_ipis - resched_before[c] >= 3u);
    }
    call_function_single_queue_run = saved_single;
    call_function_queue_run = saved_many;
}

KERN_IMAGE_TIMING_TEST(apic_timer_rate_against_pit) {
    image_expect(apic_timer_count_per_tick > 0);
    irq_enable();
    // The timer is this CPU's tick (periodic, or one-shot emulating the tick): 100 a second,
    // for 500 ms of PIT time 50 expected, 10% either way. (Much faster rates lose interrupts
    // under emulation when the host is busy: periods that pass while the virtual CPU is not
    // running merge into one pending interrupt.)
    u32 before = this_cpu(irq_stat).apic_timer_irqs;
    pit_wait_10ms(50);
    u32 got = this_cpu(irq_stat).apic_timer_irqs - before;
    if (got < 45 || got > 55) image_test_fail_values(__FILE__, __LINE__, "timer interrupts", got, 50);
}

namespace {
volatile u32 pit_hits;
int pit_handler(u32, void*) {
    __atomic_fetch_add(&pit_hits, 1u, __ATOMIC_SEQ_CST);
    return irq_handled;
}
}  // namespace

KERN_IMAGE_TEST(device_interrupt_route_matches_command_line) {
    irq_enable();
    bool noapic = boot_command_line_has("noapic");
    static int cookie;
    // Channel 0 and its line are the broadcast device's: lent for the case.
    image_expect_eq(pit_channel0_borrow(), 0);
    int r = irq_handler_request_any(0, pit_handler, 0, "pit-test", &cookie);
    image_expect(r >= 0);
    pit_hits = 0;
    port_out8(0x43, 0x34);  // channel 0, both bytes, rate generator: 100 Hz
    port_out8(0x40, u8(11932 & 0xff));
    port_out8(0x40, u8(11932 >> 8));
    pit_wait_10ms(10);
    u32 hits = pit_hits;
    port_out8(0x43, 0x30);  // one-shot, never reloaded
    port_out8(0x40, 0);
    port_out8(0x40, 0);
    irq_handler_release(0, &cookie);
    image_expect_eq(pit_channel0_return(), 0);
    image_expect(hits >= 3);
    const irq_descriptor* d = irq_descriptor_of(0);
    image_expect(d != nullptr);
    if (!d) return;
    if (noapic) {
        image_expect(d->chip == &pic_chip);
        image_expect_eq(ioapic_count, 0u);
    } else {
        image_expect(d->chip == &ioapic_chip);
        image_expect(ioapic_legacy_irq_mask & 1u);
    }
}

KERN_IMAGE_TEST(spurious_and_error_vectors_are_counted) {
    irq_enable();
    u32 spurious = this_cpu(irq_stat).spurious_irqs;
    u32 errors = __atomic_load_n(&irq_error_count, __ATOMIC_SEQ_CST);
    apic_ops_ptr->ipi_to_self(spurious_apic_vector);
    delay_us(1000);
    image_expect_eq(this_cpu(irq_stat).spurious_irqs - spurious, 1u);
    apic_ops_ptr->ipi_to_self(error_apic_vector);
    delay_us(1000);
    image_expect(__atomic_load_n(&irq_error_count, __ATOMIC_SEQ_CST) - errors >= 1u);
}

namespace {
nmi_callback_item work_item;
volatile int work_cpu = -1;
volatile int work_in_hardirq;
volatile u32 work_runs;
void work_fn(nmi_callback_item*) {
    work_cpu = this_cpu_id();
    work_in_hardirq = in_hardirq() && !irqs_enabled();
    __atomic_fetch_add(&work_runs, 1u, __ATOMIC_SEQ_CST);
}
}  // namespace

KERN_IMAGE_TEST(irq_work_from_nmi_like_context_runs_from_self_interrupt) {
    nmi_callback_init(&work_item, work_fn);
    u32 before = this_cpu(irq_stat).irq_work_irqs;
    irq_disable();
    preempt_add(nmi_unit);
    image_expect_eq(nmi_callback_queue(&work_item), 1);
    image_expect_eq(nmi_callback_queue(&work_item), 0);  // already pending
    preempt_sub(nmi_unit);
    image_expect_eq(work_runs, 0u);
    irq_enable();
    delay_us(1000);
    image_expect_eq(work_runs, 1u);
    image_expect_eq(work_cpu, this_cpu_id());
    image_expect(work_in_hardirq);
    image_expect_eq(this_cpu(irq_stat).irq_work_irqs - before, 1u);
    nmi_callback_sync(&work_item);
    image_expect_eq(work_item.flags, 0u);
}

}  // namespace kern
