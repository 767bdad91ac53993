// The latency tracers on the real machine: a 1 ms interrupts-off section is the worst the
// interrupts-off tracer reports, and a real-time thread's wake-up is what the real-time
// wake-up tracer follows and times.
#include "base/delay.h"
#include "base/hw.h"
#include "base/image_test.h"
#include "x86/clocks/tsc.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "sched/classes/policy.h"
#include "sched/core/run_queue.h"
#include "sched/waits/completion.h"
#include "trace/latency/latency.h"
#include "trace/trace_core.h"

namespace kern {

namespace {

// The section: its start and end addresses lie in this function.
__attribute__((noinline)) void one_ms_with_interrupts_off() {
    irq_disable();
    delay_us(1000);
    irq_enable();
}

bool in_section_function(uptr a) {
    uptr f = uptr(&one_ms_with_interrupts_off);
    return a >= f && a < f + 0x100;
}

}  // namespace

namespace {

// Recording on for a case, and as it was after: a case before may have dumped the trace on a
// fatal report it provoked, which stops recording and holds every CPU's buffer for good.
struct recording_on {
    int was = tracing_is_on();
    s32 held[trace_cpus];
    recording_on() {
        for (int cpu = 0; cpu < trace_cpus; cpu++) held[cpu] = __atomic_exchange_n(&trace_global.data[cpu]->disabled, 0, __ATOMIC_SEQ_CST);
        trace_recording_start();
    }
    ~recording_on() {
        if (!was) trace_recording_stop();
        for (int cpu = 0; cpu < trace_cpus; cpu++) __atomic_add_fetch(&trace_global.data[cpu]->disabled, held[cpu], __ATOMIC_SEQ_CST);
    }
};

}  // namespace

KERN_IMAGE_TEST(latency_irqsoff_reports_a_1ms_section) {
    // Without a usable time-stamp counter (its calibration fails on a heavily loaded host) the
    // clock counts whole ticks, and the tick does not advance on a CPU with interrupts off:
    // no section of its own can be timed there.
    if (tsc_unusable) {
        log_printf(KERN_INFO "irqsoff case: the clock counts ticks; not run\n");
        return;
    }
    recording_on rec;
    image_expect_eq(trace_stop_count, 0);
    image_expect_eq(tracing_is_on(), 1);
    // Under emulation another CPU's vCPU may stall inside a section of its own and outdo
    // ours: a few tries.
    bool ours = false;
    for (int round = 0; round < 5 && !ours; round++) {
        image_expect_eq(trace_tracer_switch("irqsoff"), 0);
        image_expect(irqsoff_active == 1);
        int cpu;
        {
            preempt_guard g;   // the section and its reading on one CPU
            cpu = this_cpu_id();
            one_ms_with_interrupts_off();
        }
        u64 worst = trace_max_latency;
        trace_array_cpu* g = trace_global.data[cpu];
        if (!worst)
            log_printf(KERN_INFO "irqsoff: disabled %d timing %d type %u stop %d start %#x ts %llu now %llu off %d ring %p\n",
                       g->disabled, irqsoff_timing_cpu[cpu], irqsoff_trace_type, trace_stop_count, u32(g->critical_start),
                       (unsigned long long)g->preempt_timestamp, (unsigned long long)latency_clock(&trace_global, cpu),
                       trace_function_off[cpu], static_cast<void*>(trace_global.ring));
        trace_array_cpu* snap = trace_max.data[cpu];
        ours = trace_max.cpu == cpu && in_section_function(snap->critical_start) &&
               in_section_function(snap->critical_end) && snap->saved_latency == worst;
        if (!ours)
            log_printf(KERN_INFO "irqsoff round %d: worst %llu on cpu %d (ours %d), saved %llu, start %#x end %#x fn %#x, threshold %llu, clock %d\n",
                       round, (unsigned long long)worst, trace_max.cpu, cpu, (unsigned long long)snap->saved_latency,
                       u32(snap->critical_start), u32(snap->critical_end), u32(uptr(&one_ms_with_interrupts_off)),
                       (unsigned long long)trace_threshold_ns, trace_clock_current);
        image_expect_eq(trace_tracer_switch("nop"), 0);
        if (ours) {
            image_expect(worst >= 1000000);
            image_expect(worst < 1000000000);
        }
    }
    image_expect(ours);
    image_expect_eq(irqsoff_trace_type, 0u);
}

namespace {

completion_record probe_go, probe_ran;
bool probe_stop;

int fifo_probe(void*) {
    for (;;) {
        completion_wait(&probe_go);
        if (__atomic_load_n(&probe_stop, __ATOMIC_ACQUIRE)) return 0;
        completion_signal(&probe_ran);
    }
}

}  // namespace

KERN_IMAGE_TEST(latency_wakeup_rt_times_a_fifo_thread) {
    // A wake-up latency is well below a tick: a clock of whole ticks reads it as 0, and no
    // maximum is ever taken.
    if (tsc_unusable) {
        log_printf(KERN_INFO "wakeup_rt case: the clock counts ticks, latencies read 0; not run\n");
        return;
    }
    recording_on rec;
    completion_init(&probe_go);
    completion_init(&probe_ran);
    probe_stop = false;
    task_record* t = system_thread_spawn(fifo_probe, nullptr, -1, "fifo_probe");
    image_expect(!is_err_or_null(t));
    if (is_err_or_null(t)) return;
    task_record_get(t);
    s32 prio = 99;
    image_expect_eq(task_policy_set(t, s32(sched_policy_fifo), &prio), 0);
    task_wake(t);
    // Another real-time task (a watchdog) may be woken first and followed instead: try again.
    bool seen = false;
    for (int round = 0; round < 20 && !seen; round++) {
        image_expect_eq(trace_tracer_switch("wakeup_rt"), 0);
        completion_signal(&probe_go);
        completion_wait(&probe_ran);
        int cpu = trace_max.cpu;
        seen = trace_max_latency > 0 && trace_max.data[cpu]->pid == t->id_number;
        if (!seen)
            log_printf(KERN_INFO "wakeup_rt round %d: max %llu cpu %d pid %d (probe %d), active %d\n", round,
                       (unsigned long long)trace_max_latency, cpu, trace_max.data[cpu]->pid, t->id_number, wakeup_active);
        image_expect_eq(trace_tracer_switch("nop"), 0);
    }
    image_expect(seen);
    image_expect(wakeup_task == nullptr);
    __atomic_store_n(&probe_stop, true, __ATOMIC_RELEASE);
    completion_signal(&probe_go);
    system_thread_halt(t);
    task_record_put(t);
}

}  // namespace kern
