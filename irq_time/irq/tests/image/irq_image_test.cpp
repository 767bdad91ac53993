// A real device interrupt end to end: the PIT on line 0 through the interrupt controller (the
// controller driver's chip when it set the line up, else a least 8259 set up here: vectors
// 0x30.., line 0 open), through the entry stub, the vector map and the flow handler to a
// requested action on the per-CPU interrupt stack, counted, with a soft interrupt raised in
// the handler running at interrupt exit. Also vectors nobody handles.
#include "base/delay.h"
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "sched/waits/completion.h"
#include "base/image_test.h"
#include "base/preempt.h"
#include "core/log/kernel_log.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_action.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"
#include "x86/interrupts/irq_vectors.h"
#include "x86/clocks/pit_clock_event.h"

namespace kern {

namespace {

constexpr u16 pic1_cmd = 0x20, pic1_data = 0x21, pic2_cmd = 0xa0, pic2_data = 0xa1;
constexpr u32 test_vector = 4;  // a soft-interrupt vector this system leaves free

void pic_mask(irq_descriptor* d) { port_out8(pic1_data, port_in8(pic1_data) | u8(1u << d->number)); }
void pic_unmask(irq_descriptor* d) { port_out8(pic1_data, port_in8(pic1_data) & u8(~(1u << d->number))); }
void pic_ack(irq_descriptor*) { port_out8(pic1_cmd, 0x20); }  // non-specific end of interrupt

const irq_chip_ops least_pic = {
    .name = "least-8259",
    .ack = pic_ack,
    .mask = pic_mask,
    .unmask = pic_unmask,
};

void pic_remap() {
    port_out8(pic1_cmd, 0x11);
    port_out8(pic2_cmd, 0x11);
    port_out8(pic1_data, legacy_irq_vector_base);
    port_out8(pic2_data, legacy_irq_vector_base + 8);
    port_out8(pic1_data, 4);
    port_out8(pic2_data, 2);
    port_out8(pic1_data, 1);
    port_out8(pic2_data, 1);
    port_out8(pic1_data, 0xff);
    port_out8(pic2_data, 0xff);
}

// Uses the controller driver's chip and flow for line 0 when one set them up; otherwise the
// least 8259 above with the given flow.
bool line0_prepare(irq_descriptor* d, irq_flow_fn least_flow) {
    if (d->chip != &irq_default_chip) return false;
    u32 flags = irq_save();
    pic_remap();
    irq_restore(flags);
    irq_chip_and_flow_set(0, &least_pic, least_flow, "least");
    return true;
}

bool line0_masked(irq_descriptor* d) { return irqd_test(d, irqd_masked | irqd_disabled); }

u32 sum_hard_irqs() {
    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) n += per_cpu(cpu_interrupt_stats, cpu).hard_irqs;
    return n;
}
u32 sum_soft_calls(u32 v) {
    u32 n = 0;
    for (int cpu = 0; cpu < max_cpus; cpu++) n += per_cpu(cpu_interrupt_stats, cpu).deferred_calls[v];
    return n;
}

void pit_periodic(u32 hz) {
    u32 divisor = 1193182 / hz;
    port_out8(0x43, 0x34);
    port_out8(0x40, u8(divisor));
    port_out8(0x40, u8(divisor >> 8));
}

struct tick_state {
    volatile int handled;
    volatile int on_irq_stack;
    volatile int in_hardirq;
    volatile int soft_runs;
    volatile int soft_in_serving;
    volatile int soft_hardirq;
    volatile int soft_on_stack;
    volatile int handled_when_soft_ran;
    volatile int soft_in_thread;
};
tick_state st;

int pit_handler(u32, void* cookie) {
    auto* s = static_cast<tick_state*>(cookie);
    s->handled = s->handled + 1;
    if (current_thread() == this_cpu(irq_stack_base)) s->on_irq_stack = s->on_irq_stack + 1;
    if (in_hardirq()) s->in_hardirq = s->in_hardirq + 1;
    if (s->handled == 1) deferred_raise(test_vector);
    return irq_handled;
}

void soft_handler(deferred_vector_entry*) {
    st.soft_runs = st.soft_runs + 1;
    st.soft_in_serving = in_serving_softirq();
    st.soft_hardirq = in_hardirq();
    st.soft_on_stack = current_thread() == this_cpu(deferred_work_stack_base);
    st.handled_when_soft_ran = st.handled;
    st.soft_in_thread = current_task() == this_cpu(deferred_irq_thread);
}

}  // namespace

KERN_IMAGE_TEST(pit_interrupt_reaches_action_on_irq_stack) {
    st = {};
    image_expect_eq(irq_descriptors_create(0, 1), 0);
    irq_descriptor* d = irq_descriptor_of(0);
    image_expect(d != nullptr);
    if (!d) return;
    // Channel 0 and its line are the broadcast device's: lent for the case.
    image_expect_eq(pit_channel0_borrow(), 0);
    const irq_chip_ops* old_chip = d->chip;
    irq_flow_fn old_flow = d->flow_handler;
    const char* old_name = d->name;

    line0_prepare(d, irq_flow_edge);
    deferred_vector_set(test_vector, soft_handler);
    u32 before_line = irq_count_total(0);
    u32 before_total = sum_hard_irqs();
    u32 before_soft = sum_soft_calls(test_vector);

    image_expect_eq(irq_handler_request(0, pit_handler, nullptr, irqf_timer, "pit-test", &st), 0);
    image_expect(!line0_masked(d));  // the first action started (unmasked) the line
    pit_periodic(250);
    irq_enable();
    for (int i = 0; i < 500 && st.handled < 5; i++) delay_us(1000);
    irq_disable();
    irq_handler_release(0, &st);
    image_expect(line0_masked(d));  // the last release shut it down
    irq_enable();

    image_expect(st.handled >= 5);
    image_expect_eq(st.on_irq_stack, st.handled);
    image_expect_eq(st.in_hardirq, st.handled);
    image_expect(irq_count_total(0) - before_line >= u32(st.handled));
    image_expect(sum_hard_irqs() - before_total >= u32(st.handled));
    // Raised in the first handler and run once at interrupt exit: on the soft-interrupt stack
    // (the thread runs on its own), with interrupts on, so a later tick may nest meanwhile.
    image_expect_eq(st.soft_runs, 1);
    image_expect(st.handled_when_soft_ran >= 1);
    image_expect(st.soft_in_serving);
    image_expect(!st.soft_hardirq);
    image_expect(st.soft_on_stack);
    image_expect(!st.soft_in_thread);
    image_expect_eq(sum_soft_calls(test_vector) - before_soft, 1u);

    deferred_vector_set(test_vector, nullptr);
    irq_chip_set(0, old_chip);
    irq_flow_handler_set(0, old_flow, false, old_name);
    image_expect_eq(pit_channel0_return(), 0);
}

// The warnings the case provokes are counted here rather than logged; other text goes on.
namespace {
u32 unexpected_warnings;
void unexpected_warning_sink(const char* text, size_t len) {
    if (strstr(text, "unexpected interrupt on vector"))
        unexpected_warnings++;
    else
        log_store_formatted(text, len);
}
}  // namespace

// Vectors with no line, or a line without a descriptor: counted, acknowledged, reported, no crash.
KERN_IMAGE_TEST(unclaimed_vectors_take_spurious_path) {
    u32 before = irq_error_count;
    u32 expected = 1;
    unexpected_warnings = 0;
    log_set_sink(unexpected_warning_sink);
    asm volatile("int $0x45" : : : "memory");  // no line behind the vector
    image_expect_eq(irq_error_count - before, 1u);
    if (!irq_descriptor_of(14)) {
        asm volatile("int $0x3e" : : : "memory");  // line 14 without a descriptor
        image_expect_eq(irq_error_count - before, 2u);
        expected = 2;
    }
    log_set_sink(nullptr);
    image_expect_eq(unexpected_warnings, expected);
    image_expect_eq(preempt_count() & (hardirq_mask | softirq_mask), 0);
}

}  // namespace kern

namespace kern {

namespace {

struct threaded_state {
    completion_record ran;
    volatile int primaries;
    volatile int thread_runs;
    volatile int thread_marked;
    volatile int masked_in_thread;
};
threaded_state ts;

int threaded_primary(u32, void* cookie) {
    auto* s = static_cast<threaded_state*>(cookie);
    s->primaries = s->primaries + 1;
    return irq_wake_thread;
}

int threaded_fn(u32, void* cookie) {
    auto* s = static_cast<threaded_state*>(cookie);
    s->thread_runs = s->thread_runs + 1;
    if (current_task()->task_bits & task_bit_irq_thread) s->thread_marked = 1;
    if (line0_masked(irq_descriptor_of(0))) s->masked_in_thread = s->masked_in_thread + 1;  // one-shot
    completion_signal(&s->ran);
    return irq_handled;
}

}  // namespace

// A one-shot threaded handler on the PIT line: the primary wakes a kernel task that runs the
// thread function while the line stays masked; release stops the task.
KERN_IMAGE_TEST(pit_threaded_oneshot_handler) {
    ts.primaries = 0;
    ts.thread_runs = 0;
    ts.thread_marked = 0;
    ts.masked_in_thread = 0;
    completion_init(&ts.ran);
    image_expect_eq(irq_descriptors_create(0, 1), 0);
    irq_descriptor* d = irq_descriptor_of(0);
    if (!d) return;
    const irq_chip_ops* old_chip = d->chip;
    irq_flow_fn old_flow = d->flow_handler;
    const char* old_name = d->name;
    image_expect_eq(pit_channel0_borrow(), 0);
    line0_prepare(d, irq_flow_level);
    int r = irq_handler_request(0, threaded_primary, threaded_fn, irqf_oneshot, "pit-thread", &ts);
    image_expect_eq(r, 0);  // -12 would mean the kernel-task pool is too small for the test run
    if (r == 0) {
        pit_periodic(250);
        irq_enable();
        for (int i = 0; i < 3; i++) completion_wait(&ts.ran);  // sleeps: the thread runs
        irq_handler_release(0, &ts);
        image_expect(ts.thread_runs >= 3);  // a fourth may run before the release lands
        image_expect(ts.primaries >= ts.thread_runs);
        image_expect(ts.thread_marked);
        // Level and end-of-interrupt flows keep a one-shot line masked while its thread runs.
        if (d->flow_handler == irq_flow_level || d->flow_handler == irq_flow_eoi)
            image_expect_eq(ts.masked_in_thread, ts.thread_runs);
        image_expect_eq(d->active_threads, 0);
        image_expect(line0_masked(d));
    }
    irq_chip_set(0, old_chip);
    irq_flow_handler_set(0, old_flow, false, old_name);
    image_expect_eq(pit_channel0_return(), 0);
}

}  // namespace kern
