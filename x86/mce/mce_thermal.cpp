// The thermal interrupt: throttling by temperature and power-limit events of the core and the
// package, counted per CPU and reported at most once per 30 s per kind. A report is skipped
// while the window is open and something new was counted; so an end of throttling right after
// its report still shows, but one that follows further events within the window does not.
//
//   event at t:   count++;  t < next_check && count != last_count  -> quiet
//                 else      next_check = t + 30 s, last_count = count, report
#include "base/hw.h"
#include "base/log.h"
#include "base/msr_access.h"
#include "irq_time/time/tick.h"
#include "x86/cpu/cpu_descriptor.h"
#include "x86/entry/irq_stat.h"
#include "x86/entry/system_vector.h"
#include "x86/interrupts/apic.h"
#include "x86/mce/mce.h"
#include "x86/mce/mce_corrected_irq.h"
#include "x86/mce/mce_log.h"

namespace kern {

// Counts thermal and power-limit events on the CPU that took the interrupt and turns them into
// rate-limited log lines. Set-up runs on each CPU: it respects what the firmware installed,
// otherwise programs the LVT entry and enable registers, publishes the handler and only then
// unmasks. From there the vector entry calls through thermal_handler_ptr, the handler reads the
// status registers, and each condition goes to its own per-CPU track. The tracks are updated
// without locks because a CPU touches only its own here.
KERN_PERCPU(thermal_event_tracks, thermal_tracks);
// Starts at the default handler so the vector has something to call before any set-up. The release
// store in thermal_monitor_setup pairs with the acquire load in the vector entry.
void (*thermal_handler_ptr)() = thermal_handler_unexpected;
// Filled once by machine_checks_at_start before the set-up calls go out, then read by each CPU's
// set-up. It stays 0 when the APIC has no such entry (apic_max_lvt below 5).
u32 thermal_lvt_at_boot;
// Optional callback for the two programmable thresholds; null means none is installed.
void (*thermal_platform_hook)(u64 status);
u8 thermal_mode_logged;
u32 thermal_interrupt_ready;

namespace {

ratelimit_state thermal_threshold_log_limit = KERN_RATELIMIT_INIT(500, 10);

// A register that cannot be read gives 0, so callers see its feature bits as clear. The cast comes
// before the shift because shifting a 32-bit value by 32 is undefined.
u64 msr_get(u32 msr) {
    u32 lo, hi;
    return msr_read_safe(msr, &lo, &hi) ? 0 : u64(hi) << 32 | lo;
}
void msr_set(u32 msr, u64 v) { msr_write_safe(msr, u32(v), u32(v >> 32)); }

// The signed difference keeps the order right across a counter wrap: now = 2^64 - 2 and deadline =
// 3 give -5, which is still before. Equal values give 0, so a window is over exactly at its
// deadline.
bool before(u64 now, u64 deadline) { return s64(now - deadline) < 0; }

const char* level_name(int level) { return level ? "package" : "core"; }

}  // namespace

// The APIC bit comes from the boot CPU's descriptor, the two thermal bits from c. The count files
// use the same test, so they appear only where monitoring can be set up.
int thermal_monitor_present(const cpu_descriptor* c) {
    return cpu_has(&boot_cpu_info, feature_bit(0, 9)) && cpu_has(c, feat_acpi_thermal) && cpu_has(c, feat_tm1);
}

void thermal_monitor_setup(const cpu_descriptor* c) {
    if (!thermal_monitor_present(c)) return;
    int cpu = this_cpu_id();
    u64 misc = msr_get(msr_misc_enable);
    u32 h = thermal_lvt_at_boot;
    // Bits 8 to 10 are the delivery mode. The value was read on the boot CPU, and writing it here
    // gives this CPU the same entry even when one of the two returns below is taken.
    if (h & 0x700) apic_write(apic_reg_lvt_thermal, h);   // keep the firmware's delivery mode
    if ((misc & misc_enable_tm1) && (h & thermal_lvt_smi)) {
        log_printf(KERN_INFO "CPU%d: thermal monitoring is handled by the firmware\n", cpu);
        return;
    }
    if (h & 0xff) {
        log_printf(KERN_INFO "CPU%d: thermal LVT vector (%#x) already installed\n", cpu, h);
        return;
    }
    bool tm2 = false;
    if (cpu_has(c, feat_tm2)) {
        // On these two models the TM2 choice is read from another register. The result only
        // selects the word in the log line below.
        if (c->family == 6 && (c->model == 9 || c->model == 13))
            tm2 = msr_get(msr_thermal_control2) & (1u << 16);
        else
            tm2 = misc & misc_enable_tm2;
    }
    apic_write(apic_reg_lvt_thermal, thermal_lvt_value);
    u64 enable = thermal_interrupt_high_low | (cpu_has(c, feat_power_limit_notify) ? thermal_interrupt_power_limit : 0);
    msr_set(msr_thermal_interrupt, msr_get(msr_thermal_interrupt) | enable);
    if (cpu_has(c, feat_package_thermal))
        msr_set(msr_package_thermal_interrupt, msr_get(msr_package_thermal_interrupt) | enable);
    // The handler must be in place before the mask bit is cleared two steps down; otherwise a
    // first interrupt could still reach thermal_handler_unexpected.
    __atomic_store_n(&thermal_handler_ptr, &thermal_status_interrupt_fn, __ATOMIC_RELEASE);
    msr_set(msr_misc_enable, msr_get(msr_misc_enable) | misc_enable_tm1);
    apic_write(apic_reg_lvt_thermal, apic_read(apic_reg_lvt_thermal) & ~apic_lvt_masked);
    // Several CPUs can run this at once; the exchange lets only the first one print. Nothing else
    // depends on the flag, so relaxed order is enough.
    if (!__atomic_exchange_n(&thermal_mode_logged, u8(1), __ATOMIC_RELAXED))
        log_printf(KERN_INFO "CPU%d: thermal monitoring enabled (%s)\n", cpu, tm2 ? "TM2" : "TM1");
    __atomic_store_n(&thermal_interrupt_ready, 1u, __ATOMIC_RELEASE);
}

// Returns 1 only when a line was printed, for a new event or for its end. The state and count are
// updated before the window test, so quiet events still show in the count files.
int thermal_event_track_update(int new_event, int kind, int level) {
    thermal_event_track& t = this_cpu(thermal_tracks).track[level * 2 + kind];
    u64 now = tick_count_read();
    u8 old = t.new_event;
    t.new_event = u8(new_event != 0);
    if (new_event) t.count++;
    if (before(now, t.next_check) && t.count != t.last_count) return 0;
    // Reached also when nothing gets printed: a call with no event now and none before still
    // restarts the window.
    t.next_check = now + thermal_report_interval_ticks;
    t.last_count = t.count;
    int cpu = this_cpu_id();
    if (new_event) {
        if (kind == thermal_kind_throttle)
            log_printf(KERN_WARNING "CPU%d: %s temperature above threshold, clock throttled (%u events)\n", cpu,
                       level_name(level), t.count);
        else
            log_printf(KERN_WARNING "CPU%d: %s power limit notification (%u events)\n", cpu, level_name(level),
                       t.count);
        return 1;
    }
    if (old) {
        log_printf(KERN_INFO "CPU%d: %s %s back to normal\n", cpu, level_name(level),
                   kind == thermal_kind_throttle ? "temperature" : "power");
        return 1;
    }
    return 0;
}

// Unlike the tracks above, this drops every interrupt inside the window and leaves the deadline
// alone, so a steady stream still gets through once per interval. The complaint has a limit of its
// own, shared by all CPUs.
int thermal_threshold_rate_check(int which) {
    thermal_event_track& t = this_cpu(thermal_tracks).track[which ? thermal_threshold2 : thermal_threshold1];
    u64 now = tick_count_read();
    if (before(now, t.next_check)) {
        if (ratelimit_allow(&thermal_threshold_log_limit, __func__))
            log_printf(KERN_WARNING "CPU%d: thermal threshold %d interrupts come too often\n", this_cpu_id(),
                       which ? 2 : 1);
        return 0;
    }
    t.next_check = now + thermal_report_interval_ticks;
    return 1;
}

void thermal_event_log(u64 status) {
    machine_check_record m;
    mce_record_setup(&m);
    m.status = status;
    m.bank = mce_thermal_bank;
    mce_log_record(&m);
}

// The hook is loaded once, so the pointer tested is the one called; with both threshold bits set
// it can run twice with the same status. A core throttling report that says "back to normal" also
// returns 1 and so is logged as a record.
void thermal_status_interrupt_fn() {
    const cpu_descriptor* c = &this_cpu(percpu_cpu_info);
    u64 s = msr_get(msr_thermal_status);
    if (void (*hook)(u64) = __atomic_load_n(&thermal_platform_hook, __ATOMIC_ACQUIRE)) {
        if ((s & thermal_status_threshold1_log) && thermal_threshold_rate_check(0)) hook(s);
        if ((s & thermal_status_threshold2_log) && thermal_threshold_rate_check(1)) hook(s);
    }
    // Only core throttling goes to the machine-check log as well.
    if (thermal_event_track_update(s & thermal_status_throttle, thermal_kind_throttle, thermal_level_core))
        thermal_event_log(s);
    bool pln = cpu_has(c, feat_power_limit_notify);
    if (pln) thermal_event_track_update((s & thermal_status_power_limit) != 0, thermal_kind_power_limit, thermal_level_core);
    if (cpu_has(c, feat_package_thermal)) {
        u64 p = msr_get(msr_package_thermal_status);
        thermal_event_track_update(p & thermal_status_throttle, thermal_kind_throttle, thermal_level_package);
        if (pln)
            thermal_event_track_update((p & thermal_status_power_limit) != 0, thermal_kind_power_limit,
                                       thermal_level_package);
    }
}

void thermal_handler_unexpected() {
    log_printf(KERN_ERR "CPU%d: unexpected thermal interrupt\n", this_cpu_id());
}

// The inner block exists to end ctx before the EOI is written.
void thermal_vector_interrupt_handler(register_frame* frame) {
    {
        system_vector_context ctx(frame);
        this_cpu(irq_stat).thermal_irqs++;
        __atomic_load_n(&thermal_handler_ptr, __ATOMIC_ACQUIRE)();
    }
    apic_eoi();   // last, after the interrupt exit
}

}  // namespace kern
