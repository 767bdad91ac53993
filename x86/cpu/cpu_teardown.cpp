// Processor teardown. The dying CPU takes itself out of the topology and the online mask; the
// CPU driving the operation waits for it to report its death before it takes over anything
// the CPU held; the dead CPU then parks with monitor/wait, through the idle driver, or halted.
#include "x86/cpu/cpu_teardown.h"

#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/kernel/init_runner.h"
#include "core/process/task_record.h"
#include "irq_time/irq/irq_affinity.h"
#include "memory/space/address_space.h"
#include "base/idle_driver.h"
#include "sched/waits/completion.h"
#include "sched/balance/domains.h"
#include "sched/waits/mutex.h"
#include "sched/core/run_queue.h"
#include "trace/latency/irq_hooks.h"
#include "x86/interrupts/apic.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/cpu/cpu_topology.h"
#include "x86/cpu/idle_loop.h"
#include "x86/interrupts/ioapic.h"
#include "x86/task/ldt.h"
#include "x86/paging/mtrr.h"
#include "x86/paging/page_table.h"
#include "x86/task/thread.h"

namespace kern {

u32 cpu_hotplug_state[max_cpus];
u8 up_patching_blocked;
u32 cpu_death_wait_ticks = 100;

namespace {

sleeping_mutex cpu_probe_mutex = SLEEPING_MUTEX_INIT(cpu_probe_mutex);
// One per CPU: a wait for one CPU's death is never ended by another's.
completion_record cpu_death_completion[max_cpus] = {
    COMPLETION_INIT(cpu_death_completion[0]), COMPLETION_INIT(cpu_death_completion[1]),
    COMPLETION_INIT(cpu_death_completion[2]), COMPLETION_INIT(cpu_death_completion[3])};
static_assert(max_cpus == 4);

constexpr u32 feature_word3_power_state_per_core = 1u << 27;

}  // namespace

void cpu_probe_lock_take() { mutex_acquire(&cpu_probe_mutex); }
void cpu_probe_lock_give() { mutex_release(&cpu_probe_mutex); }

void nonboot_cpu_offline_batch_begin() { up_patching_blocked = 1; }
void nonboot_cpu_offline_batch_end() { up_patching_blocked = 0; }
void nonboot_cpu_online_batch_begin() { mtrr_delay_cpu_init(); }
void nonboot_cpu_online_batch_end() { mtrr_delayed_cpus_init(); }

u32 cpu_cache_siblings_mask(int cpu) {
    // Those the scheduler gave the same cache id.
    u32 m = 0;
    for (int o = 0; o < max_cpus; ++o)
        if (cpu_is_online(o) && cpu_cache_domain_id(o) == cpu_cache_domain_id(cpu)) m |= 1u << o;
    return m | 1u << cpu;
}

u32 cpu_sibling_mask_of(int cpu) {
    const cpu_descriptor* c = per_cpu_ptr(&percpu_cpu_info, cpu);
    if ((power_savings_multicore || power_savings_threads) && !(c->features[3] & feature_word3_power_state_per_core))
        return cpu_core_siblings_word(cpu);
    return cpu_cache_siblings_mask(cpu);
}

void cpu_death_prepare(int cpu) {
    completion_init(&cpu_death_completion[cpu]);
    __atomic_store_n(&cpu_hotplug_state[cpu], 0u, __ATOMIC_SEQ_CST);
}

void cpu_offline_prepare() {
    int cpu = this_cpu_id();
    cpu_topology_forget(cpu);
    {
        // Vector allocation never sees a CPU half removed.
        spinlock_irqsave_guard g(&vector_table_lock);
        __atomic_fetch_and(&cpu_online_word, ~(1u << cpu), __ATOMIC_SEQ_CST);
    }
    irqs_move_off_dying_cpu();
}

int cpu_offline_step() {
    if (this_cpu_id() == 0) return -ebusy;
    apic_clear();
    cpu_offline_prepare();
    return 0;
}

void cpu_death_report(int cpu) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&cpu_hotplug_state[cpu], cpu_state_dead, __ATOMIC_SEQ_CST);
    completion_signal(&cpu_death_completion[cpu]);
}

bool cpu_death_reported(int cpu) {
    return __atomic_load_n(&cpu_hotplug_state[cpu], __ATOMIC_ACQUIRE) == cpu_state_dead;
}

int cpu_wait_for_death(int cpu) {
    // Polled a tick at a time: the completion has no timed wait, and the state is what counts.
    for (u32 ticks = 0; !completion_try_take(&cpu_death_completion[cpu]) && ticks < cpu_death_wait_ticks; ++ticks)
        sleep_timeout_uninterruptible(1);
    if (!cpu_death_reported(cpu)) {
        log_printf(KERN_ERR "CPU %d did not report its death: it keeps what it held until it does\n", cpu);
        return -etimedout;
    }
    if (system_run_state == 1) log_printf(KERN_INFO "CPU %d is now offline\n", cpu);
    return 0;
}

void cpu_offline_common() {
    int cpu = this_cpu_id();
    // The kernel page tables from here on; the space the idle task borrowed stays referenced
    // until the driving CPU drops it with the rest of what this CPU held.
    if (address_space_record* s = this_cpu(tlb_state_active_space))
        __atomic_fetch_and(&s->cpu_mask, ~(1u << cpu), __ATOMIC_SEQ_CST);
    this_cpu(tlb_state_active_space) = nullptr;
    this_cpu(tlb_state_mode) = 0;
    ldt_load_null();  // a CPU that comes back starts with no table, as at boot
    cr3_write(u32(page_table_phys(kernel_page_dir())));
    amd_c1e_cpu_forget(cpu);
    cpu_death_report(cpu);
    irq_disable();
}

u32 cpu_dead_mwait_hint(u32 ecx, u32 edx) {
    if (!(ecx & 1)) return 0;
    u32 fields = edx >> 4;
    u32 index = 0, count = 0;
    for (u32 i = 0; i < 7 && fields; ++i, fields >>= 4)
        if (u32 n = fields & 0xf) {
            index = i;
            count = n;
        }
    // No state listed: the shallowest hint, not all ones (an undefined state).
    if (!count) return 0;
    return (index << 4) | (index == 6 ? (count - 1) << 1 : count - 1);
}

bool cpu_dead_mwait_usable(const cpu_descriptor* c) {
    return cpu_has(c, feat_monitor) && mwait_for_c1_ok(c) && cpu_has(c, feat_clflush) && c->cpuid_level >= 5;
}

void cpu_dead_loop() {
    cpu_offline_common();
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
#if KERN_IMAGE
    if (cpu_dead_mwait_usable(c)) {
        cpuid_result r = cpuid(5);
        u32 hint = cpu_dead_mwait_hint(r.ecx, r.edx);
        thread_record* me = current_thread();
        asm volatile("wbinvd" : : : "memory");
        for (;;) {
            asm volatile("clflush (%0)" : : "r"(&me->flag_word) : "memory");
            asm volatile("monitor" : : "a"(&me->flag_word), "c"(0), "d"(0));
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            asm volatile("mwait" : : "a"(hint), "c"(0) : "memory");
        }
    }
#endif
    if (idle_driver_enter() == 0) return;
#if KERN_IMAGE
    if (c->family >= 4) asm volatile("wbinvd" : : : "memory");
#endif
    (void)c;
    for (;;) cpu_halt();
}

}  // namespace kern
