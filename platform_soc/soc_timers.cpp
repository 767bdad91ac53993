// The SoC platform timers' per-CPU set-up, their hotplug reaction and the TSC calibration.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/init_runner.h"
#include "irq_time/irq/irq_affinity.h"
#include "irq_time/irq/irq_descriptor.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_timers.h"

namespace kern {

soc_timer_percpu soc_timers_percpu[4];

namespace {

const soc_timer_ops* timer_ops;
uptr block;           // the mapped timer block
u32 block_frequency;  // Hz
soc_timer* calibration_clock;

uptr timer_registers(u32 index) { return block + index * soc_timer_register_size; }

}  // namespace

void soc_timer_ops_install(const soc_timer_ops* ops) { timer_ops = ops; }

void soc_timers_reset() {
    block = 0, block_frequency = 0, calibration_clock = nullptr;
    for (soc_timer_percpu& r : soc_timers_percpu) r = {};
}

void soc_timer_cpu_setup() {
    int cpu = this_cpu_id();
    if (cpu == 0 || !timer_ops || cpu >= int(KERN_ARRAY_SIZE(soc_timers_percpu))) return;
    soc_timer_percpu& r = soc_timers_percpu[cpu];
    if (!r.timer) {
        r.timer = timer_ops->percpu_create(cpu, r.name, 110, timer_registers(r.index), r.irq, block_frequency);
        if (!r.timer) {
            log_printf(KERN_ERR "soc timer: CPU %d: no timer\n", cpu);
            return;
        }
        if (u32* field = timer_ops->percpu_field(r.timer)) *field = 0;
    }
    timer_ops->percpu_setup(r.timer);
    log_printf(KERN_DEBUG "soc timer: CPU %d set up %s for CPU %d\n", cpu, r.name, r.cpu);
    if (r.irq) {
        irq_status_modify(r.irq, 0, irqs_no_balancing);
        irq_affinity_set(s32(r.irq), 1u << r.cpu);
        irq_flow_handler_set(r.irq, irq_flow_edge, false, "edge");
    }
    timer_ops->percpu_enable(r.timer);
}

int soc_timer_cpu_notify(notify_block*, unsigned long action, void* data) {
    int cpu = int(reinterpret_cast<uptr>(data));
    if ((action & 0xf) != 7 || !timer_ops || cpu < 0 || cpu >= int(KERN_ARRAY_SIZE(soc_timers_percpu))) {
        log_printf(KERN_DEBUG "soc timer: CPU %d event %lu\n", cpu, action);
        return notify_ok;
    }
    soc_timer_percpu& r = soc_timers_percpu[cpu];
    if (!r.timer) return notify_ok;
    timer_ops->percpu_disable(r.timer);
    if (system_run_state == 1) {
        // The CPU comes back with the same timer.
        log_printf(KERN_DEBUG "soc timer: CPU %d down, its timer kept\n", cpu);
        return notify_ok;
    }
    timer_ops->percpu_free(r.timer);
    r.timer = nullptr;
    log_printf(KERN_DEBUG "soc timer: CPU %d down, its timer freed\n", cpu);
    return notify_ok;
}

void soc_timers_assign() {
    for (int cpu = 1; cpu < int(KERN_ARRAY_SIZE(soc_timers_percpu)); cpu++) {
        soc_timer_percpu& r = soc_timers_percpu[cpu];
        sfi_timer_entry* e = sfi_timer_entry_take(u32(cpu));
        if (!e) break;
        r.index = u32(e->physical_address & 0xff) / soc_timer_register_size;
        r.cpu = cpu;
        r.irq = e->irq;
        snprintf(r.name, sizeof r.name, "soc-timer%d", cpu);
    }
}

u32 soc_tsc_calibrate() {
    if (!timer_ops) return 0;
    if (!calibration_clock) {
        sfi_timer_entry* first = sfi_timer_entry_take(0);
        if (!first) return 0;  // no timer at all: nothing to calibrate against
        u64 address = first->physical_address;
        if (!address) {
            log_printf(KERN_INFO "soc timer: the table gives no block address, %#llx taken\n",
                       (unsigned long long)soc_timer_block_default);
            address = soc_timer_block_default;
        }
        block = timer_ops->block_map(address, 1024);
        if (!block) panic_halt("soc timer: the timer block at %#llx cannot be mapped", (unsigned long long)address);
        block_frequency = first->frequency_hz;
        sfi_timer_entry_release(first);
        sfi_timer_entry* second = sfi_timer_entry_take(2);
        if (!second) panic_halt("soc timer: no second timer for the calibration clock");
        u32 index = u32(second->physical_address & 0xff) / soc_timer_register_size;
        calibration_clock = timer_ops->create(250, "soc-clock", timer_registers(index), block_frequency);
        if (!calibration_clock) return 0;
    }
    timer_ops->start(calibration_clock);
    u64 first_count = timer_ops->read(calibration_clock);
    bool moved = false;
    for (u32 i = 0; i < 9999 && !moved; i++) moved = timer_ops->read(calibration_clock) != first_count;
    if (!moved) return 0;
    u64 ticks = u64(block_frequency / 1000) * 16;  // 16 ms
    timer_ops->start(calibration_clock);
    u64 target = timer_ops->read(calibration_clock) + ticks;
    u64 tsc_start = tsc_read();
    while (timer_ops->read(calibration_clock) < target) cpu_relax();
    u64 tsc_end = tsc_read();
    u64 scaled = ticks / 32;
    if (!scaled) {
        log_printf(KERN_WARNING "soc timer: a clock of %u Hz is too slow to calibrate against\n", block_frequency);
        return 0;
    }
    u64 per = (tsc_end - tsc_start) / scaled;
    u32 khz = u32(u64(block_frequency / 1000) * per / 32);
    log_printf(KERN_INFO "soc timer: TSC at %u kHz\n", khz);
    return khz;
}

}  // namespace kern
