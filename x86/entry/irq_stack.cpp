// Dispatch of a device interrupt onto this CPU's hard-interrupt stack, soft-interrupt work on
// the soft-interrupt stack, and the architecture interrupt statistics.
//
//   thread stack            hard-interrupt stack (8 KB)
//   | ...          |        | flow handler frames | <- top = base + 8 KB
//   | entry frame  | <----- | thread_record: interrupted_stack_ptr, owner, count | <- base
#include "x86/entry/irq_stack.h"

#include "base/hw.h"
#include "base/lock_text.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/user_copy.h"
#include "core/kernel/soft_interrupt.h"
#include "core/log/warn.h"
#include "irq_time/time/clock_event.h"
#include "irq_time/irq/irq_descriptor.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/cpu/idle.h"
#include "x86/entry/irq_stat.h"

namespace kern {

// Runs device interrupts and pending soft-interrupt work on two per-CPU stacks, so that neither
// piles its frames onto the interrupted thread's stack. irq_stacks_setup publishes a CPU's stack
// bases; while a base is null, the work simply runs on the current stack. Before a switch, prepare
// fills the thread record at the new stack's base from the current one, then call_on_stack runs a
// small adapter from the top down and returns to the old stack. The remaining handlers acknowledge
// or count interrupts, and the listing and sums read those counters through one table.
KERN_PERCPU(thread_record*, irq_stack_base);
KERN_PERCPU(thread_record*, deferred_work_stack_base);
KERN_PERCPU(register_frame*, irq_register_frame);
KERN_PERCPU(irq_stat_record, irq_stat);
KERN_PERCPU(u32, machine_check_event_count);
KERN_PERCPU(u32, machine_check_poll_count);
u32 irq_error_count;
u32 irq_misrouted_count;
u8 panic_on_stack_overflow;
void (*platform_ipi_callback)();
void (*local_irq_controller_eoi)();
clock_event_unit* global_clock_event_ptr;

namespace {

// Size and alignment are equal, so clearing the low bits of an address inside gives the base,
// where the thread record lies: with 8 KB stacks, 0xc0105abc belongs to 0xc0104000.
struct alignas(kernel_stack_size) cpu_stack {
    u8 bytes[kernel_stack_size];
};
cpu_stack hard_stacks[max_cpus];
cpu_stack soft_stacks[max_cpus];

uptr stack_pointer() {
#if KERN_IMAGE
    uptr sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
#else
    // The host runs on its own stacks: the record the test set up stands for the stack.
    return reinterpret_cast<uptr>(current_thread()) + kernel_stack_size / 2;
#endif
}

// Must run before the switch, since code on the new stack finds this record as its current thread.
// Nothing is copied back afterwards, so a change the callee makes to nesting_count stays in this
// record.
void prepare(thread_record* stack, const thread_record* cur, uptr sp) {
    stack->owner_task = cur->owner_task;
    stack->nesting_count = cur->nesting_count;
    stack->cpu_number = cur->cpu_number;
    stack->user_address_limit = cur->user_address_limit;
    // The stack walker follows this pointer to continue a call trace on the interrupted stack.
    stack->interrupted_stack_ptr = u32(sp);
}

uptr stack_top(thread_record* base) { return reinterpret_cast<uptr>(base) + kernel_stack_size; }

// Lives in the dispatcher's frame on the old stack, which stays intact until the switched call
// returns.
struct flow_call {
    u32 irq;
    irq_descriptor* desc;
};
void run_flow(void* p) {
    auto* c = static_cast<flow_call*>(p);
    c->desc->flow_handler(c->irq, c->desc);
}
void run_overflow_report(void*) { irq_stack_overflow_report(); }
void run_deferred(void*) { deferred_work_run(); }

// One limiter serves all vectors, so a burst on one can also silence the message for another.
ratelimit_state unexpected_rs = KERN_RATELIMIT_INIT(5 * 100, 10);

}  // namespace

#if KERN_IMAGE
// After the switch the arguments are still reached through ebp, which points into the old stack;
// the callee preserves ebp, so it is also the way back. The 12 bytes plus the pushed argument make
// 16, keeping the stack aligned at the call: top 0xc0106000 gives esp 0xc0105ff0.
asm(R"(
    .text
    .globl kern_call_on_stack
    .type kern_call_on_stack, @function
kern_call_on_stack:
    pushl %ebp
    movl %esp, %ebp
    movl 16(%ebp), %esp
    subl $12, %esp
    movl 12(%ebp), %eax
    pushl %eax
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
    .size kern_call_on_stack, . - kern_call_on_stack
)");
extern "C" KERN_ASMLINKAGE void kern_call_on_stack(void (*fn)(void*), void* arg, uptr top);
void call_on_stack(void (*fn)(void*), void* arg, uptr top) { kern_call_on_stack(fn, arg, top); }
#else
void call_on_stack(void (*fn)(void*), void* arg, uptr top) {
    // Only the current thread record changes here; fn still runs on the host's stack. The lookup
    // uses top - 1 because top is already the first address of the next block.
    thread_record* saved = host_current_thread;
    host_current_thread = thread_of_stack(top - 1);
    fn(arg);
    host_current_thread = saved;
}
#endif

// Both ranges exclude their end and span the slots of all max_cpus CPUs, set up or not; index 0 is
// the hard stacks, 1 the soft ones.
void irq_stacks_ranges(uptr start[2], uptr end[2]) {
    start[0] = uptr(&hard_stacks[0]);
    end[0] = uptr(&hard_stacks[max_cpus]);
    start[1] = uptr(&soft_stacks[0]);
    end[1] = uptr(&soft_stacks[max_cpus]);
}

void irq_stacks_setup(int cpu) {
    auto* hard = reinterpret_cast<thread_record*>(&hard_stacks[cpu]);
    auto* soft = reinterpret_cast<thread_record*>(&soft_stacks[cpu]);
    hard->cpu_number = soft->cpu_number = u32(cpu);
    per_cpu(irq_stack_base, cpu) = hard;
    per_cpu(deferred_work_stack_base, cpu) = soft;
}

void irq_stack_overflow_report() {
    log_printf(KERN_WARNING "interrupt stack nearly full: fewer than 1024 bytes left\n");
    dump_call_stack();
    if (panic_on_stack_overflow) panic_halt("interrupt stack overflow");
}

int irq_dispatch_on_irq_stack(u32 irq, register_frame* frame) {
    uptr sp = stack_pointer();
    // Measured before any switch, because the question is how much room the interrupted stack has
    // left.
    bool overflow = irq_stack_nearly_full(sp);
    // The descriptor may be being destroyed on another CPU: it stays valid while we read.
    rcu_reader_enter();
    irq_descriptor* desc = irq_descriptor_of(irq);
    if (!desc) {
        rcu_reader_exit();
        return 0;
    }
    thread_record* cur = current_thread();
    thread_record* hard = this_cpu(irq_stack_base);
    // No switch when the interrupt came from user mode, when this is already the hard stack, or
    // before setup. Restarting a hard stack in use at its top would overwrite the frames of the
    // handler it interrupted. An interrupt taken on the soft stack does switch, as cur is then the
    // soft record.
    if (frame_from_user(frame) || cur == hard || !hard) {
        if (overflow) irq_stack_overflow_report();
        desc->flow_handler(irq, desc);
    } else {
        prepare(hard, cur, sp);
        // Reported from the hard stack, as printing a trace needs room the old one lacks. This
        // call has returned before run_flow starts from the same top.
        if (overflow) call_on_stack(run_overflow_report, nullptr, stack_top(hard));
        flow_call c = {irq, desc};
        call_on_stack(run_flow, &c, stack_top(hard));
    }
    rcu_reader_exit();
    return 1;
}

void deferred_work_run_on_irq_stack() {
    // Work found here stays pending; a nested run would restart the soft stack over frames still
    // in use.
    if (in_interrupt()) return;
    u32 flags = irq_save();
    // Tested with interrupts off, so no interrupt on this CPU can come between the test and the
    // stack switch.
    if (deferred_pending()) {
        thread_record* cur = current_thread();
        thread_record* soft = this_cpu(deferred_work_stack_base);
        if (soft && soft != cur) {
            prepare(soft, cur, stack_pointer());
            call_on_stack(run_deferred, nullptr, stack_top(soft));
        } else {
            deferred_work_run();
        }
        // The soft-interrupt bits were clear on entry, so any left now mean the work did not
        // balance its count.
        KERN_WARN_ONCE_IF(preempt_count() & softirq_mask);
    }
    irq_restore(flags);
}

void unexpected_irq_ack(u32 vector) {
    if (ratelimit_allow(&unexpected_rs, __func__))
        log_printf(KERN_WARNING "unexpected interrupt on vector %#x\n", vector);
    // Acknowledged even when the message is suppressed; otherwise the controller would hold back
    // further interrupts of the same or lower priority.
    if (local_irq_controller_eoi) local_irq_controller_eoi();
}

void platform_ipi_handler(register_frame* frame) {
    // Saved and put back at the end, so an interrupt that nests in another leaves the outer one's
    // frame in place.
    register_frame* old = this_cpu(irq_register_frame);
    this_cpu(irq_register_frame) = frame;
    if (local_irq_controller_eoi) local_irq_controller_eoi();
    interrupt_enter();
    idle_exit_on_irq();
    this_cpu(irq_stat).platform_ipis++;
    if (platform_ipi_callback) platform_ipi_callback();
    interrupt_exit();
    this_cpu(irq_register_frame) = old;
}

int timer_interrupt_forward(u32, void*) {
    clock_event_unit* u = global_clock_event_ptr;
    if (u && u->event_handler) u->event_handler(u);
    return 1;
}

// A sample in the lock routines is charged to their caller: the return address above the
// interrupted frame pointer (read without faulting; the ip when it cannot be read).
u32 profiling_sample_pc(const register_frame* frame) {
    // A user frame is returned as it is, before its bp could be used as a kernel address.
    if (frame_from_user(frame) || !addr_in_lock_text(frame->ip)) return frame->ip;
    u32 ret;
    if (user_load_4_raw(reinterpret_cast<const void*>(uptr(frame->bp + 4)), &ret)) return frame->ip;
    return ret;
}

// The listing: one line per counter, one column per online CPU.
namespace {
struct stat_line {
    const char* label;
    const char* text;
    u32 (*read)(int cpu);
};
#define KERN_IRQ_STAT(field) [](int cpu) { return per_cpu(irq_stat, cpu).field; }
// Row order matters: platform_line is the index of the PLT row and must move with it.
const stat_line stat_lines[] = {
    {"NMI", "Non-maskable interrupts", KERN_IRQ_STAT(nmi_count)},
    {"LOC", "Local timer interrupts", KERN_IRQ_STAT(apic_timer_irqs)},
    {"SPU", "Spurious interrupts", KERN_IRQ_STAT(spurious_irqs)},
    {"PMI", "Performance monitoring interrupts", KERN_IRQ_STAT(perf_irqs)},
    {"IWI", "Deferred callback interrupts", KERN_IRQ_STAT(irq_work_irqs)},
    {"RTR", "Controller read retries", KERN_IRQ_STAT(icr_read_retries)},
    {"PLT", "Platform interrupts", KERN_IRQ_STAT(platform_ipis)},
    {"RES", "Rescheduling interrupts", KERN_IRQ_STAT(resched_ipis)},
    {"CAL", "Function call interrupts", KERN_IRQ_STAT(call_function_ipis)},
    {"TLB", "TLB shootdowns", KERN_IRQ_STAT(tlb_flush_ipis)},
    {"TRM", "Thermal event interrupts", KERN_IRQ_STAT(thermal_irqs)},
    {"THR", "Threshold interrupts", KERN_IRQ_STAT(threshold_irqs)},
    {"MCE", "Machine check exceptions", [](int cpu) { return per_cpu(machine_check_event_count, cpu); }},
    {"MCP", "Machine check polls", [](int cpu) { return per_cpu(machine_check_poll_count, cpu); }},
};
#undef KERN_IRQ_STAT
constexpr int platform_line = 6;
bool cpu_listed(int cpu) { return cpu_is_online(cpu); }
}  // namespace

void irq_stats_arch_show(const irq_stats_printer* out, int width) {
    for (int i = 0; i < int(KERN_ARRAY_SIZE(stat_lines)); i++) {
        if (i == platform_line && !platform_ipi_callback) continue;
        out->print(out->data, "%*s:", width, stat_lines[i].label);
        // Offline CPUs get no column, though their counters still exist.
        for (int cpu = 0; cpu < max_cpus; cpu++)
            if (cpu_listed(cpu)) out->print(out->data, "%10u ", stat_lines[i].read(cpu));
        out->print(out->data, "  %s\n", stat_lines[i].text);
    }
    out->print(out->data, "%*s: %10u\n", width, "ERR", irq_error_count);
    out->print(out->data, "%*s: %10u\n", width, "MIS", irq_misrouted_count);
}

// Skips the platform row under the same condition as the listing, but does not check that the CPU
// is online.
u64 irq_stats_arch_cpu_sum(int cpu) {
    u64 sum = 0;
    for (int i = 0; i < int(KERN_ARRAY_SIZE(stat_lines)); i++)
        if (i != platform_line || platform_ipi_callback) sum += stat_lines[i].read(cpu);
    return sum;
}

// Widened before adding, so 0xffffffff errors and 1 misrouted give 0x100000000 rather than
// wrapping to 0.
u64 irq_stats_arch_global_sum() { return u64(irq_error_count) + irq_misrouted_count; }

}  // namespace kern

