// The idle loop and the idle routines.
//
// Wake-up protocol with a remote CPU that wants this one to reschedule:
//
//   idle CPU (halt)                      remote CPU
//   clear polling bit                    set reschedule flag
//   full barrier                         full barrier
//   flag clear? sti; hlt                 polling bit clear? send reschedule interrupt
//
// Either the remote CPU sees the bit clear and interrupts the halt, or the idle CPU sees the
// flag and does not halt. With monitor/wait the polling bit stays set: the flag write itself
// ends the wait.
#include "x86/cpu/idle_loop.h"

#include "base/hw.h"
#include "base/idle_driver.h"
#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "irq_time/time/tickless.h"
#include "sched/work/cross_call.h"
#include "sched/rcu/rcu_idle.h"
#include "sched/core/run_queue.h"
#include "trace/events/power_events.h"
#include "trace/latency/irq_hooks.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/cpu_teardown.h"
#include "x86/cpu/idle.h"
#include "x86/interrupts/nmi.h"
#include "x86/task/thread.h"
#include "x86/clocks/tsc.h"

namespace kern {

idle_routine idle_routine_ptr;
u32 idle_override_mode;
u8 amd_c1e_detected;
u32 amd_c1e_cpu_mask;
void (*cpu_ops_play_dead)() = cpu_dead_loop;

namespace {

constexpr u32 msr_amd_interrupt_pending = 0xc0010055u;
constexpr u32 amd_c1e_active = 0x18000000u;

bool resched_flagged() { return thread_flag_test(current_thread(), tif_need_resched); }

// Read-copy-update treats the CPU as idle here: a probe runs outside that state.
template <typename... A>
void emit(tracepoint_record& tp, A... a) {
    if (kern_likely(__atomic_load_n(&tp.enabled, __ATOMIC_RELAXED) == 0)) return;
    rcu_idle_leave();
    tracepoint_probes_call(&tp, a...);
    rcu_idle_begin();
}

void emit_enter(u32 state) {
    u32 cpu = u32(this_cpu_id());
    emit(tracepoint_idle_start_event, 1u, state, cpu);
    emit(tracepoint_idle_state_event, state, cpu);
}

void emit_leave() {
    u32 cpu = u32(this_cpu_id());
    emit(tracepoint_idle_end_event, cpu);
    emit(tracepoint_idle_state_event, idle_state_leaving, cpu);
}

void idle_routine_nothing(void*) {}

}  // namespace

[[noreturn]] void idle_task_main_loop() {
    thread_record* me = current_thread();
    // The idle task runs with preemption raised by one except inside the scheduler.
    preempt_disable();
    me->status_word |= ts_polling;
    // Idle runs with interrupts on outside its routine: a CPU coming up arrives here with
    // them still off.
    irq_enable();
    for (;;) {
        tickless_idle_enter();
        while (!thread_flag_test(me, tif_need_resched)) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (!cpu_is_online(this_cpu_id())) cpu_ops_play_dead();
            nmi_last_ip_clear();
            irq_disable();
            idle_enter_mark();
            irqoff_latency_pause();
            rcu_idle_begin();
            if (idle_driver_enter()) idle_routine_ptr();
            rcu_idle_leave();
            irqoff_latency_resume();
            idle_exit_mark();
        }
        tickless_idle_exit();
        preempt_enable_no_resched();
        run_scheduler();
        preempt_disable();
    }
}

void idle_by_halt() {
    thread_record* me = current_thread();
    emit_enter(1);
    me->status_word &= ~ts_polling;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!resched_flagged())
        safe_halt();
    else
        irq_enable();
    me->status_word |= ts_polling;
    emit_leave();
}

void idle_by_mwait() {
    if (resched_flagged()) {
        irq_enable();
        return;
    }
    thread_record* me = current_thread();
    emit_enter(1);
#if KERN_IMAGE
    if (cpu_has(&this_cpu(percpu_cpu_info), feat_clflush_monitor))
        asm volatile("clflush (%0)" : : "r"(&me->flag_word) : "memory");
    asm volatile("monitor" : : "a"(&me->flag_word), "c"(0), "d"(0));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!resched_flagged()) {
        irqs_on_hook();
        asm volatile("sti; mwait" : : "a"(0), "c"(0) : "memory");
    }
    else
        irq_enable();
#else
    (void)me;
    irq_enable();
#endif
    emit_leave();
}

void idle_by_halt_amd_c1e() {
    if (resched_flagged()) return;
    if (!amd_c1e_detected) {
        if (msr_read(msr_amd_interrupt_pending) & amd_c1e_active) {
            amd_c1e_detected = 1;
            if (!cpu_has(&boot_cpu_info, feat_nonstop_tsc)) tsc_mark_unstable("C1E is enabled");
            log_printf(KERN_INFO "system has AMD C1E enabled\n");
        }
    }
    if (!amd_c1e_detected) {
        idle_by_halt();
        return;
    }
    int cpu = this_cpu_id();
    if (!(__atomic_load_n(&amd_c1e_cpu_mask, __ATOMIC_RELAXED) & (1u << cpu))) {
        __atomic_fetch_or(&amd_c1e_cpu_mask, 1u << cpu, __ATOMIC_SEQ_CST);
        clock_event_state_notice(clock_event_notice_broadcast_force, &cpu);
        log_printf(KERN_INFO "switch to broadcast mode on CPU%d\n", cpu);
    }
    clock_event_state_notice(clock_event_notice_broadcast_enter, &cpu);
    idle_by_halt();
    irq_disable();
    clock_event_state_notice(clock_event_notice_broadcast_exit, &cpu);
    irq_enable();
}

void idle_by_polling() {
    emit_enter(0);
    irq_enable();
    while (!resched_flagged()) cpu_relax();
    emit_leave();
}

void idle_routine_sync_all() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    cross_call_others(idle_routine_nothing, nullptr, true);
}

bool idle_routine_force_hlt() {
    idle_routine old = __atomic_exchange_n(&idle_routine_ptr, &idle_by_halt, __ATOMIC_SEQ_CST);
    return old != nullptr;
}

u32 mwait_for_c1_ok(const cpu_descriptor* c) {
    if (idle_override_mode == idle_override_mwait) return 1;
    if (c->cpuid_level < 5) return 0;
    cpuid_result r = cpuid(5);
    if (!(r.ecx & 1)) return 1;
    return r.edx & 0xf0;
}

void amd_c1e_cpu_forget(int cpu) { __atomic_fetch_and(&amd_c1e_cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST); }

namespace {

// AMD processors whose halt may enter C1E: family 0xf from model 0x40, families 0x10 and 0x11.
bool amd_c1e_possible(const cpu_descriptor* c) {
    if (c->vendor != cpu_vendor_amd) return false;
    return (c->family == 0xf && c->model >= 0x40) || c->family == 0x10 || c->family == 0x11;
}

}  // namespace

void idle_routine_select(const char* line, size_t max) {
    const cpu_descriptor* c = &boot_cpu_info;
    if (boot_option_present(line, max, "idle=mwait")) idle_override_mode = idle_override_mwait;
    const char* name;
    if (boot_option_present(line, max, "idle=poll")) {
        idle_routine_ptr = idle_by_polling;
        name = "polling";
    } else if (!boot_option_present(line, max, "idle=halt") && cpu_has(c, feat_monitor) && mwait_for_c1_ok(c)) {
        idle_routine_ptr = idle_by_mwait;
        name = "monitor/wait";
    } else if (amd_c1e_possible(c)) {
        idle_routine_ptr = idle_by_halt_amd_c1e;
        name = "halt (C1E aware)";
    } else {
        idle_routine_ptr = idle_by_halt;
        name = "halt";
    }
    log_printf(KERN_INFO "idle routine: %s\n", name);
}

}  // namespace kern
