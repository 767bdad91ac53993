// The local APIC after start-up: version queries, the timer as a clock-event unit,
// quiescing, disabling, suspend and resume, the hand-back to firmware routing, extended LVT
// entries and the error and spurious interrupts.
#include "x86/interrupts/apic.h"

#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "core/kernel/soft_interrupt.h"
#include "irq_time/time/tick.h"
#include "sched/core/run_queue.h"
#include "x86/entry/irq_stack.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/system_vector.h"
#include "x86/clocks/tsc.h"

namespace kern {

// Operates the executing CPU's local APIC through apic_read and apic_write, which go through the
// driver record in apic_ops_ptr, so a caller must already be running on the CPU whose APIC it
// means to change. For the timer, apic_timer_unit_setup fills a per-CPU unit, apic_timer_register
// hands it to the clock-event layer, and that layer calls back to set the mode and arm events; the
// interrupt handler passes each tick to the unit's event_handler. Quiescing is layered: apic_clear
// masks the entries, apic_disable adds the software and MSR switches, and shutdown and suspend
// build on those two. Suspend and resume share apic_saved_registers, and extended LVT setup shares
// a reservation table between CPUs.
u8 apic_x2_mode;
u32 apic_phys_base_mapped;
u32 apic_phys_base = 0xfee00000;
u8 apic_enabled_by_base_msr;
u8 apic_config_found;
u8 apic_disabled_by_option;
u8 apic_pic_mode;
u32 apic_log_verbosity;
u32 apic_timer_count_per_tick;
u32 apic_present_id_map[8];
u8 ipi_no_shorthand;
cpu_bits cpu_mask_released;
u8 restart_force;
KERN_PERCPU(u16, apic_physical_id);
KERN_PERCPU(u8, apic_logical_id);

u8 apic_timer_deadline_noted;
// One slot per extended LVT offset, shared by all CPUs: the first CPU to claim an offset fixes its
// value, and the others must ask for the same one. Zero, ignoring the mask bit, means free.
u32 apic_ext_lvt_reservations[4];
// A single set, not one per CPU, so it can carry one CPU's registers across a suspend. While
// active is zero, both save and restore do nothing.
apic_saved_register_set apic_saved_registers;

u32 boot_cpu_feature_edx;
u32 boot_cpu_feature_ecx;
u32 boot_cpu_vendor_amd;
u32 boot_cpu_family;
u32 cpu_khz;

KERN_PERCPU(clock_event_unit, apic_timer_unit);

cpu_bits cpu_online_mask() { return __atomic_load_n(&cpu_online_word, __ATOMIC_ACQUIRE); }

u32 apic_id_read() { return apic_ops_ptr->id_from_register(apic_read(apic_reg_id)); }

// Decides whether APIC ids are 8 or 4 bits wide. AMD from family 0xf is accepted without reading
// the version; otherwise version 0x14 passes and 0x10 does not, which gives the masks 0xff and
// 0x0f below.
int apic_is_integrated_newer() {
    if (boot_cpu_vendor_amd && boot_cpu_family >= 0xf) return 1;
    return (apic_read(apic_reg_version) & 0xff) > 0x13;
}

// Returns the index of the highest LVT entry, not the number of entries. Version 0x00050014 gives
// 5, so the thermal and performance entries exist but CMCI, which needs 6, does not. A discrete
// APIC has no such field and counts as 2.
u32 apic_max_lvt() {
    u32 v = apic_read(apic_reg_version);
    return apic_is_integrated(v) ? (v >> 16) & 0xff : 2;
}

u32 apic_id_mask_for_version() { return apic_is_integrated_newer() ? 0xff : 0x0f; }

// ---- the timer ----

void apic_timer_lvt_setup(u32 count, int oneshot, int irqs_enabled) {
    bool deadline = oneshot && (boot_cpu_feature_ecx & cpu_feature_tsc_deadline);
    u32 lvt = !oneshot ? 0x20000 | local_timer_vector : deadline ? 0x40000 | local_timer_vector
                                                                   : local_timer_vector;
    // A discrete APIC picks its timer clock in bits 18-19; 0x80000 selects the output of the
    // divider, which integrated parts use without being told.
    if (!apic_is_integrated(apic_read(apic_reg_version))) lvt |= 0x80000;
    if (!irqs_enabled) lvt |= apic_lvt_masked;
    apic_write(apic_reg_lvt_timer, lvt);
    if (deadline) {
        if (!apic_timer_deadline_noted) {
            apic_timer_deadline_noted = 1;
            log_printf(KERN_INFO "local APIC timer: TSC-deadline mode\n");
        }
        // Deadline mode ignores the divider and initial count, so neither is programmed;
        // tsc_deadline_set arms the timer through the MSR.
        return;
    }
    apic_write(apic_reg_tdcr, (apic_read(apic_reg_tdcr) & ~0xfu) | 3);  // divide by 16
    // The count is in undivided input clocks, so 1,600,000 per tick is written as 100,000. In
    // one-shot mode nothing is written here: the timer stays idle until apic_timer_oneshot_set
    // loads a count.
    if (!oneshot) apic_write(apic_reg_tmict, count / 16);
}

// Writing the initial count starts the countdown at once. The delta is already in divided-by-16
// units, matching the divider set in apic_timer_lvt_setup.
int apic_timer_oneshot_set(u32 delta, clock_event_unit*) {
    apic_write(apic_reg_tmict, delta);
    return 0;
}

int tsc_deadline_set(u32 delta, clock_event_unit*) {
    // Undoes the division by 32 that apic_timer_register applies to the frequency: a delta of 1000
    // arms the timer 32,000 TSC cycles from now. The widening comes before the multiplication,
    // because a large 32-bit delta times 32 would overflow.
    msr_write(msr_tsc_deadline, tsc_read() + u64(delta) * 32);
    return 0;
}

void apic_timer_set_mode(u32 mode, clock_event_unit* unit) {
    // A dummy unit has no hardware of its own behind it, so its mode changes must not touch the
    // APIC.
    if (unit->features & clock_event_feat_dummy) return;
    irq_guard g;
    switch (mode) {
    case clock_event_unused:
    case clock_event_shutdown:
        // The mask stops delivery and the zero count below stops the countdown. The vector is
        // or-ed in so that the masked entry still holds a legal one.
        apic_write(apic_reg_lvt_timer, apic_read(apic_reg_lvt_timer) | apic_lvt_masked | local_timer_vector);
        apic_write(apic_reg_tmict, 0);
        break;
    case clock_event_periodic:
    case clock_event_oneshot:
        apic_timer_lvt_setup(apic_timer_count_per_tick, mode != clock_event_periodic, 1);
        break;
    default:
        break;
    }
    unit->mode = mode;
}

void apic_perf_vector_nmi() { apic_write(apic_reg_lvt_perf, apic_icr_nmi); }

void apic_timer_broadcast(cpu_bits mask) { apic_ops_ptr->ipi_to_mask(mask, local_timer_vector); }

void apic_timer_unit_setup(int cpu) {
    clock_event_unit* u = &per_cpu(apic_timer_unit, cpu);
    // This must be the same feature test as in apic_timer_lvt_setup. If they differed, events
    // would be armed through the MSR while the LVT entry was in count mode, or the reverse, and
    // would not fire.
    bool deadline = boot_cpu_feature_ecx & cpu_feature_tsc_deadline;
    u->name = deadline ? "lapic-deadline" : "lapic";
    u->features = clock_event_feat_periodic | clock_event_feat_oneshot;
    u->mode = clock_event_unused;
    u->set_next_event = deadline ? tsc_deadline_set : apic_timer_oneshot_set;
    u->set_mode = apic_timer_set_mode;
    u->broadcast = apic_timer_broadcast;
    u->cpu_mask = 1u << cpu;
    u->rating = 100;
    u->irq = -1;
}

// Must run on the CPU that owns the unit, after apic_timer_unit_setup, because set_next_event
// tells which frequency applies. With 400,000 counts per tick and 250 ticks per second, the rate
// is 6,250,000 Hz; in deadline mode a 3,200,000 kHz TSC gives 100,000,000 Hz. A rate of zero means
// the timer was not calibrated, and the unit is not registered.
void apic_timer_register() {
    clock_event_unit* u = &this_cpu(apic_timer_unit);
    // One-shot deltas count the timer input divided by 16, or TSC cycles / 32 in deadline mode.
    u32 freq = u->set_next_event == tsc_deadline_set ? u32(u64(tsc_clock_khz) * 1000 / 32)
                                                     : apic_timer_count_per_tick * ticks_per_second / 16;
    if (!freq) return;
    clock_event_device_register(u, freq, 0xf, 0x7fffffff);
}


void apic_timer_interrupt_handler(register_frame* frame) {
    // Acknowledged before the event handler runs, so the vector does not stay in service for
    // however long the tick work takes.
    apic_eoi();
    system_vector_context ctx(frame);
    this_cpu(irq_stat).apic_timer_irqs++;
    clock_event_unit* u = &this_cpu(apic_timer_unit);
    u->events++;
    if (u->event_handler) u->event_handler(u);
}

// ---- quiescing and disabling ----

void apic_clear() {
    // With neither x2APIC mode nor a mapped register page there is nothing to access.
    if (!apic_x2_mode && !apic_phys_base_mapped) return;
    u32 m = apic_max_lvt();
    // The error entry is masked first and given a valid vector, because writing a zero vector into
    // the other entries can itself raise an APIC error. It is reduced to the bare mask bit only
    // after they are done.
    if (m >= 3) apic_write(apic_reg_lvt_error, apic_lvt_masked | error_apic_vector);
    // The first pass sets just the mask bit and keeps vector and mode; the second pass, below,
    // then wipes the entries that are already masked.
    auto mask = [](u32 reg) { apic_write(reg, apic_read(reg) | apic_lvt_masked); };
    mask(apic_reg_lvt_timer);
    mask(apic_reg_lint0);
    mask(apic_reg_lint1);
    if (m >= 4) mask(apic_reg_lvt_perf);
    if (m >= 5) mask(apic_reg_lvt_thermal);
    if (m >= 6) {
        u32 v = apic_read(apic_reg_lvt_cmci);
        if (!(v & apic_lvt_masked)) apic_write(apic_reg_lvt_cmci, v | apic_lvt_masked);
    }
    apic_write(apic_reg_lvt_timer, apic_lvt_masked);
    apic_write(apic_reg_lint0, apic_lvt_masked);
    apic_write(apic_reg_lint1, apic_lvt_masked);
    if (m >= 3) apic_write(apic_reg_lvt_error, apic_lvt_masked);
    if (m >= 4) apic_write(apic_reg_lvt_perf, apic_lvt_masked);
    if (apic_is_integrated(apic_read(apic_reg_version))) {
        // Clears errors latched by the zero vectors written above, so they are not reported once
        // the error entry is unmasked again.
        if (m > 3) apic_write(apic_reg_esr, 0);
        apic_read(apic_reg_esr);
    }
}

void apic_disable() {
    if (!apic_x2_mode && !apic_phys_base_mapped) return;
    apic_clear();
    // Bit 8 of the spurious register is the software enable. The entries were masked by apic_clear
    // before it drops.
    apic_write(apic_reg_spiv, apic_read(apic_reg_spiv) & ~0x100u);
    if (apic_enabled_by_base_msr) msr_write(msr_apic_base, msr_read(msr_apic_base) & ~u64(apic_base_enable));
}

void apic_shutdown() {
    if (!(boot_cpu_feature_edx & cpu_feature_apic) && !(apic_config_found && !apic_disabled_by_option))
        return;
    irq_guard g;
    // If the APIC was switched on through its base MSR, it is switched off the same way; otherwise
    // its entries are just masked and the software enable is left as it was.
    if (apic_enabled_by_base_msr) apic_disable();
    else apic_clear();
}

int apic_suspend_save() {
    apic_saved_register_set& s = apic_saved_registers;
    if (!s.active) return 0;
    u32 m = apic_max_lvt();
    s.id = apic_read(apic_reg_id);
    s.tpr = apic_read(apic_reg_tpr);
    s.ldr = apic_read(apic_reg_ldr);
    s.dfr = apic_read(apic_reg_dfr);
    s.spiv = apic_read(apic_reg_spiv);
    s.lvt_timer = apic_read(apic_reg_lvt_timer);
    // Optional entries are read only when the highest LVT index shows that they exist;
    // apic_resume_restore applies the same limits, so it does not write a field that was never
    // saved.
    if (m >= 4) s.lvt_perf = apic_read(apic_reg_lvt_perf);
    s.lint0 = apic_read(apic_reg_lint0);
    s.lint1 = apic_read(apic_reg_lint1);
    s.lvt_error = apic_read(apic_reg_lvt_error);
    s.tmict = apic_read(apic_reg_tmict);
    s.tdcr = apic_read(apic_reg_tdcr);
    if (m >= 5) s.lvt_thermal = apic_read(apic_reg_lvt_thermal);
    irq_guard g;
    apic_disable();
    return 0;
}

void apic_resume_restore() {
    const apic_saved_register_set& s = apic_saved_registers;
    if (!s.active) return;
    irq_guard g;
    u32 m = apic_max_lvt();
    if (!apic_x2_mode && boot_cpu_family >= 6) {
        u64 v = msr_read(msr_apic_base);
        // Keeps the low flag bits and puts back the address and the enable bit, which apic_disable
        // may have cleared and firmware may have changed. Low bits 0x100 with the default base
        // give 0xfee00900.
        u32 low = (u32(v) & 0xfff) | apic_phys_base | apic_base_enable;
        msr_write(msr_apic_base, (v & 0xffffffff00000000ull) | low);
    }
    // Errors stay masked while the other registers are rewritten; the saved error entry goes in
    // near the end, after the status has been cleared.
    apic_write(apic_reg_lvt_error, apic_lvt_masked | error_apic_vector);
    apic_write(apic_reg_id, s.id);
    apic_write(apic_reg_dfr, s.dfr);
    apic_write(apic_reg_ldr, s.ldr);
    apic_write(apic_reg_tpr, s.tpr);
    // The software enable has to return before the LVT entries, since a software-disabled APIC
    // forces their mask bits on and ignores attempts to clear them.
    apic_write(apic_reg_spiv, s.spiv);
    apic_write(apic_reg_lint0, s.lint0);
    apic_write(apic_reg_lint1, s.lint1);
    if (m >= 5) apic_write(apic_reg_lvt_thermal, s.lvt_thermal);
    if (m >= 4) apic_write(apic_reg_lvt_perf, s.lvt_perf);
    apic_write(apic_reg_lvt_timer, s.lvt_timer);
    apic_write(apic_reg_tdcr, s.tdcr);
    // The initial count goes last of the three timer registers, because writing it starts the
    // countdown using the mode and divider already in place.
    apic_write(apic_reg_tmict, s.tmict);
    apic_write(apic_reg_esr, 0);
    apic_read(apic_reg_esr);
    apic_write(apic_reg_lvt_error, s.lvt_error);
    apic_write(apic_reg_esr, 0);
    apic_read(apic_reg_esr);
}

void apic_virtual_wire_restore(int lint0_masked) {
    if (apic_pic_mode) {
        if (apic_log_verbosity) log_printf(KERN_INFO "leaving the local APIC: IMCR to the 8259 path\n");
        port_out8(0x22, 0x70);
        port_out8(0x23, 0x00);
        return;
    }
    // Replaces the spurious vector with 0x0f and sets the software enable, 0x100, so the APIC
    // keeps passing interrupts through.
    apic_write(apic_reg_spiv, (apic_read(apic_reg_spiv) & ~0xffu) | 0x10f);
    if (lint0_masked) apic_write(apic_reg_lint0, apic_lvt_masked);
    else apic_write(apic_reg_lint0, (apic_read(apic_reg_lint0) & 0xfffe08ff) | 0x5700);
    apic_write(apic_reg_lint1, (apic_read(apic_reg_lint1) & 0xfffe08ff) | 0x5400);
}

void apic_flat_logical_init() {
    apic_write(apic_reg_dfr, 0xffffffff);
    // The top byte is a bit set with one bit per CPU: CPU 2 gets 0x04000000. That leaves room for
    // CPUs 0 to 7 only.
    apic_write(apic_reg_ldr, (apic_read(apic_reg_ldr) & 0x00ffffff) | (1u << (24 + this_cpu_id())));
}

// ---- extended LVT entries ----

namespace {
// An entry may change if it is masked now, if it is being reset to the bare mask bit, or if just
// its own mask bit is being added. From 0x400, a change to 0x10400 is allowed, while a change to
// 0x4f9 is refused.
bool lvt_changeable(u32 from, u32 to) {
    return (from & apic_lvt_masked) || to == apic_lvt_masked || (to & ~apic_lvt_masked) == from;
}
}  // namespace

int apic_ext_lvt_setup(u32 offset, u32 vector, u32 message_type, u32 mask) {
    u32 want = (mask << 16) | (message_type << 8) | vector;
    u32 reg = apic_reg_ext_lvt + 16 * offset;
    u32 reserved = ~0u;
    if (offset <= 3) {
        u32* slot = &apic_ext_lvt_reservations[offset];
        u32 r = __atomic_load_n(slot, __ATOMIC_RELAXED);
        // A failed exchange reloads r with the value another CPU just stored, so the check is
        // repeated against that value before trying again.
        for (;;) {
            if ((r & ~apic_lvt_masked) && !lvt_changeable(r, want)) break;
            if (__atomic_compare_exchange_n(slot, &r, want, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
                if ((r & 0xff) != (want & 0xff) && (r & ~apic_lvt_masked))
                    log_printf(KERN_INFO "extended LVT %u: vector %#x replaces %#x\n", offset,
                               want & 0xff, r & 0xff);
                r = want;
                break;
            }
        }
        reserved = r;
    }
    // An offset above 3 never enters the reservation block, so reserved is still ~0 and the
    // request ends here as invalid.
    if (reserved != want) {
        log_printf(KERN_WARNING "cpu %d: extended LVT %#x (offset %u) wants %#x, %#x reserved\n",
                   this_cpu_id(), reg, offset, want, reserved);
        return -einval;
    }
    // The reservation covers what CPUs agreed on; the register may still hold an unmasked entry
    // set up by someone else, such as firmware, and that is not overwritten.
    u32 old = apic_read(reg);
    if (!lvt_changeable(old, want)) {
        log_printf(KERN_WARNING "cpu %d: extended LVT %#x (offset %u) busy with %#x, wanted %#x\n",
                   this_cpu_id(), reg, offset, old, want);
        return -ebusy;
    }
    apic_write(reg, want);
    return 0;
}

int profiling_timer_rate_set(u32) { return -einval; }

// Widened before multiplying: 10 seconds at 3,000,000 kHz is 30,000,000,000 cycles, beyond 32
// bits.
u64 nmi_watchdog_period_cycles(u32 seconds) { return u64(seconds) * cpu_khz * 1000; }

// ---- error and spurious interrupts ----

void apic_error_interrupt_handler(register_frame* frame) {
    system_vector_context ctx(frame);
    u32 first = apic_read(apic_reg_esr);
    // Writing the status register makes the APIC latch the errors gathered since the last write,
    // so the second read shows them. The decoding below uses that one: 0x40 is bit 6, "received
    // illegal vector".
    apic_write(apic_reg_esr, 0);
    u32 second = apic_read(apic_reg_esr);
    apic_eoi();
    __atomic_fetch_add(&irq_error_count, 1, __ATOMIC_SEQ_CST);
    if (apic_log_verbosity > 1) {
        static const char* const names[8] = {
            "send checksum error", "receive checksum error", "send accept error",
            "receive accept error", "redirectable IPI", "send illegal vector",
            "received illegal vector", "illegal register address"};
        char line[256];
        int n = snprintf(line, sizeof(line), "APIC error on CPU%d: %02x(%02x)", this_cpu_id(), first, second);
        for (u32 i = 0; i < 8; i++)
            if ((second & (1u << i)) && n < int(sizeof(line)))
                n += snprintf(line + n, sizeof(line) - n, " : %s", names[i]);
        log_printf(KERN_DEBUG "%s\n", line);
    }
}

void spurious_interrupt_handler(register_frame* frame) {
    system_vector_context ctx(frame);
    // Only a vector 0xff that is really in service needs its EOI.
    if (apic_read(apic_reg_isr + 0x70) & (1u << 31)) apic_eoi();
    this_cpu(irq_stat).spurious_irqs++;
    log_printf(KERN_INFO "spurious APIC interrupt on CPU#%d, should never happen.\n", this_cpu_id());
}

}  // namespace kern
