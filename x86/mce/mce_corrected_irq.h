#pragma once
// The two local-APIC interrupts that report the processor's own health. The corrected-error
// interrupt (vector 0xf9) lets a bank announce a corrected error instead of waiting for the
// poll timer: each bank that has it is claimed by one CPU, which services it and stops
// polling it. The thermal interrupt (vector 0xfa) counts throttling and power-limit events of
// the core and the package, reports them at most once per 30 s per kind, and logs core
// throttling as a machine-check record of bank 128.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct cpu_descriptor;
struct register_frame;
struct kernel_object;

// Registers and bits.
constexpr u32 mce_bank_ctl2_msr(u32 n) { return 0x280 + n; }
constexpr u64 ctl2_cmci_enable = 1u << 30;
constexpr u32 ctl2_threshold_mask = 0x7fff;
constexpr u32 corrected_irq_lvt_value = 0xf9;   // fixed delivery, unmasked

constexpr u32 msr_thermal_interrupt = 0x19b, msr_thermal_status = 0x19c, msr_thermal_control2 = 0x19d,
              msr_misc_enable = 0x1a0, msr_package_thermal_status = 0x1b1,
              msr_package_thermal_interrupt = 0x1b2;
constexpr u64 thermal_status_throttle = 1, thermal_status_threshold1_log = 1u << 7,
              thermal_status_threshold2_log = 1u << 9, thermal_status_power_limit = 1u << 10;
constexpr u64 thermal_interrupt_high_low = 3, thermal_interrupt_power_limit = 1u << 24;
constexpr u64 misc_enable_tm1 = 1u << 3, misc_enable_tm2 = 1u << 13;
constexpr u32 thermal_lvt_value = 0x100fa;   // masked, fixed delivery, vector 0xfa
constexpr u32 thermal_lvt_smi = 0x200;
constexpr u32 thermal_report_interval_ticks = 3000;   // 30 s

constexpr u32 feat_acpi_thermal = 0 << 5 | 22, feat_tm1 = 0 << 5 | 29, feat_tm2 = 4 << 5 | 8,
              feat_power_limit_notify = 7 << 5 | 5, feat_package_thermal = 7 << 5 | 6;

// ---- the corrected-error interrupt ----

extern KERN_PERCPU(u32, corrected_irq_owned_banks);
extern void (*threshold_handler_ptr)();

// 1 when the interrupt may be used; *banks gets the bank count (at most 32).
int corrected_irq_capable(u32* banks);
void corrected_irq_claim_banks(u32 banks, int quiet);
void corrected_irq_release_banks();
void corrected_irq_poll_owned();
void corrected_irq_claim_again();
void corrected_irq_reclaim_after_death(int dead_cpu);
void corrected_irq_service();
void threshold_handler_unexpected();
// The reclaim's step that restricts the calling task to a CPU mask: 0 once it runs on a CPU of
// the mask. Tests, which cannot move a host thread, stand in their own.
extern int (*corrected_irq_reclaim_move)(u32 mask);

void machine_check_intel_setup(const cpu_descriptor* c);

// Vector entry handlers.
void threshold_vector_interrupt_handler(register_frame* frame);
void thermal_vector_interrupt_handler(register_frame* frame);

// ---- the thermal interrupt ----

// One kind of event: the status bit seen last, when the next report may come, and counts.
struct thermal_event_track {
    u8 new_event;
    u64 next_check;
    u32 count;
    u32 last_count;
};
enum thermal_track_index : u32 {
    thermal_core_throttle, thermal_core_power_limit, thermal_package_throttle,
    thermal_package_power_limit, thermal_threshold1, thermal_threshold2, thermal_track_count
};
struct thermal_event_tracks {
    thermal_event_track track[thermal_track_count];
};
extern KERN_PERCPU(thermal_event_tracks, thermal_tracks);

constexpr int thermal_kind_throttle = 0, thermal_kind_power_limit = 1;
constexpr int thermal_level_core = 0, thermal_level_package = 1;

extern void (*thermal_handler_ptr)();
extern u32 thermal_lvt_at_boot;
extern void (*thermal_platform_hook)(u64 status);
extern u8 thermal_mode_logged;
extern u32 thermal_interrupt_ready;

int thermal_monitor_present(const cpu_descriptor* c);
void thermal_monitor_setup(const cpu_descriptor* c);
void thermal_status_interrupt_fn();
int thermal_event_track_update(int new_event, int kind, int level);
int thermal_threshold_rate_check(int which);
void thermal_event_log(u64 status);
void thermal_handler_unexpected();

// The per-CPU count files ("thermal_throttle" in each CPU's directory).
long thermal_core_throttle_count_show(int cpu, char* page);
long thermal_core_power_limit_count_show(int cpu, char* page);
long thermal_package_throttle_count_show(int cpu, char* page);
long thermal_package_power_limit_count_show(int cpu, char* page);
int thermal_count_files_publish(int cpu, kernel_object* cpu_object);

}  // namespace kern
