// The counter's rate across CPU-frequency changes and the scheduler clock across suspend.
#include "base/hw.h"
#include "base/percpu.h"
#include "sched/core/clock.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/clocks/tsc.h"

namespace kern {

u64 tsc_suspend_ns;

namespace {

constexpr u32 feature_constant_tsc = 3 * 32 + 8;

// Taken from the first change seen: later values scale from these, not from each other, so
// rounding does not accumulate over many changes.
struct frequency_reference {
    u32 khz;        // the CPU frequency
    u32 loops;      // loops per tick
    u32 tsc_khz;    // the counter's rate
    bool taken;
};
frequency_reference reference;

u32 scaled(u32 value, u32 new_khz, u32 ref_khz) { return u32(u64(value) * new_khz / ref_khz); }

}  // namespace

int tsc_frequency_apply(notify_block*, unsigned long event, void* data) {
    auto* change = static_cast<cpu_frequency_change*>(data);
    cpu_descriptor* cpu = &per_cpu(percpu_cpu_info, int(change->cpu));
    if (cpu_has(cpu, feature_constant_tsc)) return 0;
    u32* loops = (change->flags & cpu_frequency_constant_loops) ? &boot_cpu_info.loops_per_tick
                                                                : &cpu->loops_per_tick;
    if (!reference.taken) {
        reference = {change->old_khz, *loops, tsc_clock_khz, true};
    }
    if (!reference.khz) return 0;   // nothing to scale from
    bool rising = change->new_khz > change->old_khz;
    if ((event == cpu_frequency_before && rising) || (event == cpu_frequency_after && !rising) ||
        event == cpu_frequency_resume) {
        *loops = scaled(reference.loops, change->new_khz, reference.khz);
        tsc_clock_khz = scaled(reference.tsc_khz, change->new_khz, reference.khz);
        if (!(change->flags & cpu_frequency_constant_loops))
            tsc_mark_unstable("CPU frequency changed");
    }
    tsc_rescale_cpu(tsc_clock_khz, int(change->cpu));
    return 0;
}

void tsc_sched_clock_save() {
    if (!scheduler_clock_stable) return;
    tsc_suspend_ns = tsc_sched_clock_ns();
}

void tsc_sched_clock_restore() {
    if (!scheduler_clock_stable) return;
    u32 f = irq_save();
    this_cpu(tsc_ns_offset) = 0;
    u64 offset = tsc_suspend_ns - tsc_sched_clock_ns();
    for (int cpu = 0; cpu < max_cpus; cpu++) per_cpu(tsc_ns_offset, cpu) = offset;
    irq_restore(f);
}

}  // namespace kern
