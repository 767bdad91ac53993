// Start-up of the timers and time keeping: the wheel's soft interrupt, time keeping on the
// tick clock source with the persistent clock's wall time, the counter's calibration; at the
// end of start-up the clock sources are selected.
#include "irq_time/time/time_init.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/clock_source.h"
#include "irq_time/timers/precise_timer.h"
#include "irq_time/time/tick_layer.h"
#include "irq_time/time/time_counter.h"
#include "irq_time/time/timekeeping.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/core/clock.h"
#include "sched/core/run_queue.h"
#include "x86/clocks/tsc.h"

namespace kern {

// Brings up the timer bases of each CPU and then the system clocks in two stages. The boot stage
// installs the timer handlers, reads the persistent clock and starts time keeping on the tick
// clock source; the late stage registers the counter's clock source and starts the selection. The
// settle wait sleeps until that work has finished.
void timers_cpu_init(int cpu) {
    wheel_base_init(cpu);
    precise_cpu_base_init(cpu);
}

void timers_cpu_return(int cpu) {
    wheel_base_restart(cpu);
    precise_cpu_base_restart(cpu);
    tick_idle_state_restart(cpu);
}

void time_boot_setup() {
    wheel_softirq_install();
    deferred_vector_set(deferred_vec_precise_timer, [](deferred_vector_entry*) { precise_timer_vector_handler(); });
    time_spec wall;
    wallclock_hw_read(&wall);
    // Zero seconds stands for no persistent time, so nothing is logged.
    if (wall.seconds) {
        broken_down_time d;
        seconds_to_broken_down_time(wall.seconds, 0, &d);
        log_printf(KERN_INFO "clock: %04d-%02d-%02d %02d:%02d:%02d UTC from the CMOS clock\n", d.year + 1900,
                   d.month + 1, d.day, d.hour, d.minute, d.second);
    }
    time_keeping_start(&tick_clock_source, wall);
    clock_source_add(&tick_clock_source);
    tsc_boot_setup();
    if (!tsc_unusable) sched_raw_clock_ns = tsc_sched_clock_ns;
    sched_mono_time_ns = []() -> u64 { return u64(mono_time_ns()); };
    precise_sched_seams_install();
}

void time_settle_wait() {
    tsc_clock_source_wait();
    // At most 200 rounds of one tick each; a CPU that still has bit 0 of check_clocks set after
    // that is no longer waited for.
    for (int i = 0; i < 200; i++) {
        bool pending = false;
        for (int c = 0; c < max_cpus; c++)
            if (cpu_is_online(c) && (__atomic_load_n(&tick_idle_state_of(c)->check_clocks, __ATOMIC_ACQUIRE) & 1))
                pending = true;
        if (!pending) return;
        sleep_timeout_uninterruptible(1);
    }
}

void time_late_setup() {
    // Registered first, so that the counter is among the sources when the selection starts.
    tsc_clock_source_register();
    clock_sources_start();
}

}  // namespace kern
