#pragma once
// Machine checks: the processor's error banks read into records, each error graded against a
// severity table, every CPU gathered inside the exception so that one of them (the monarch)
// decides for the machine, and corrected errors found by a per-CPU poll timer.
#include "base/percpu.h"
#include "base/types.h"
#include "irq_time/timers/wheel_timer.h"

namespace kern {

struct register_frame;
struct cpu_descriptor;
struct task_record;

// Global registers, bank registers and the bits of theirs this code reads.
constexpr u32 msr_mcg_cap = 0x179, msr_mcg_status = 0x17a, msr_mcg_ctl = 0x17b;
constexpr u32 mce_bank_ctl_msr(u32 n) { return 0x400 + 4 * n; }
constexpr u32 mce_bank_status_msr(u32 n) { return 0x401 + 4 * n; }
constexpr u32 mce_bank_addr_msr(u32 n) { return 0x402 + 4 * n; }
constexpr u32 mce_bank_misc_msr(u32 n) { return 0x403 + 4 * n; }

constexpr u64 mcg_cap_count_mask = 0xff, mcg_cap_ctl_present = 1u << 8, mcg_cap_cmci = 1u << 10,
              mcg_cap_recovery = 1u << 24;
constexpr u64 mcg_status_ripv = 1, mcg_status_eipv = 2, mcg_status_mcip = 4;

constexpr u64 mci_status_val = 1ull << 63, mci_status_over = 1ull << 62, mci_status_uc = 1ull << 61,
              mci_status_en = 1ull << 60, mci_status_miscv = 1ull << 59, mci_status_addrv = 1ull << 58,
              mci_status_pcc = 1ull << 57, mci_status_s = 1ull << 56, mci_status_ar = 1ull << 55;
constexpr u32 mce_max_banks = 32;
constexpr u8 mce_thermal_bank = 128;

// One machine-check event; also the record the log device hands out.
struct machine_check_record {
    u64 status;
    u64 misc;
    u64 address;
    u64 global_status;
    u64 ip;
    u64 tsc;
    u64 wall_seconds;
    u8 vendor;
    u8 zero[3];
    u32 cpuid_eax;
    u8 code_segment;   // bits 0-1 = 3: user mode
    u8 bank;
    u8 cpu;
    u8 finished;
    u32 cpu_full;
    u32 package_id;
    u32 apic_id;
    u64 global_capability;
};
static_assert(sizeof(machine_check_record) == 88);
static_assert(__builtin_offsetof(machine_check_record, vendor) == 0x38);
static_assert(__builtin_offsetof(machine_check_record, code_segment) == 0x40);
static_assert(__builtin_offsetof(machine_check_record, cpu_full) == 0x44);
static_assert(__builtin_offsetof(machine_check_record, global_capability) == 0x50);

struct mce_bank_record {
    u64 control;     // written to the control register; 0 = bank not used
    u8 init;         // the control value is written at CPU initialisation
};

// Severities; values between are ordered the same way.
constexpr int mce_sev_none = 0, mce_sev_keep = 1, mce_sev_some = 2, mce_sev_action_optional = 3,
              mce_sev_action_required = 5, mce_sev_panic = 6;

struct mce_severity_row {
    u64 mask, result;
    u8 global_mask, global_result;
    u8 recovery;   // 0 any, 1 only with recovery support, 2 only without
    u8 context;    // 0 any, 1 kernel, 2 user
    u8 severity;
    u8 covered;
    const char* message;
};
constexpr u32 mce_severity_rows = 19;
extern mce_severity_row mce_severity_table[mce_severity_rows];

// Settings and start-up findings.
extern u32 mce_bank_count;
extern mce_bank_record mce_banks[mce_max_banks];
extern u8 mce_recovery_capable;
extern u32 mce_rip_msr;
extern s32 mce_tolerance;
extern s32 mce_monarch_timeout_us;
extern s32 mce_panic_timeout_s;
extern u8 mce_boot_log;
extern u8 mce_switched_off;
extern u8 mce_ignore_corrected;
extern u8 mce_dont_log_corrected;
extern u8 mce_corrected_irq_off;
extern u32 mce_check_interval_s;
extern u8 mce_available;   // start-up found banks on the boot CPU
// Kernel-context errors above action optional panic even with tolerance 1 when set.
extern u8 panic_on_fatal_report;

// Per CPU.
constexpr u32 mce_ring_slots = 16;
struct mce_action_ring {
    u16 start, end;          // start == end: empty; one slot stays free
    u32 pages[mce_ring_slots];
};
extern KERN_PERCPU(machine_check_record, mce_seen_record);
extern KERN_PERCPU(u32, mce_polled_banks);
extern KERN_PERCPU(wheel_timer, mce_poll_timer);
extern KERN_PERCPU(u32, mce_poll_interval);
// (The exceptions taken and polls done are counted in the interrupt statistics.)
extern KERN_PERCPU(machine_check_record, mce_injection_record);
extern KERN_PERCPU(mce_action_ring, mce_ao_ring);

// Rendezvous.
extern s32 mce_entry_count;
extern s32 mce_rendezvous_arrivals;
extern s32 mce_rendezvous_turn;
extern s32 mce_global_no_way_out;
extern s32 mce_fatal_entered;
extern s32 mce_cpu_missing;
extern s32 mce_fake_panic;
extern s32 mce_fake_panic_count;

constexpr u32 mce_recovery_slots = 16;
struct mce_recovery_slot {
    s32 in_use;
    task_record* task;
    u64 address;
    u32 restartable;
};
extern mce_recovery_slot mce_recovery_table[mce_recovery_slots];

// Exception and grading.
void mce_handle_exception(register_frame* frame, u32 error);
void mce_unexpected_exception(register_frame* frame, u32 error);
// The vector-18 handler the trap table calls through: the unexpected form until start-up.
extern void (*machine_check_vector)(register_frame* frame, u32 error);
void machine_check_entry(register_frame* frame, u32 error);
int mce_severity_grade(const machine_check_record* m, s32 tolerance, const char** message);
bool mce_exception_class(u64 status);
[[gnu::noinline]] void mce_fatal_halt(const char* message, const machine_check_record* final,
                                      const char* explanation);
int mce_rendezvous_wait_step(s64 remaining_ns);

// Banks.
u64 mce_bank_read(u32 msr);
void mce_bank_clear(u32 msr);
void mce_aux_read(machine_check_record* m, u32 bank);
void mce_record_setup(machine_check_record* m);

constexpr u32 mce_poll_timestamp = 1, mce_poll_uncorrected = 2, mce_poll_dont_log = 4;
void mce_poll_banks_run(u32 flags, u32 banks);
void mce_poll_timer_fn(u32 cpu);
void mce_poll_timer_start();
void mce_poll_timers_stop_all();

// Start-up and CPU life.
int mce_start_up();      // reads the boot CPU's capability; -19 without banks
void mce_cpu_init();
void mce_cpu_reinit();
// A CPU's own set-up as it starts (banks, CR4, poll timer): nothing without banks.
void mce_cpu_start();
int mce_usable(const cpu_descriptor* c);
int mce_banks_quiesce_suspend();
void mce_banks_quiesce_shutdown();

// Recovery.
void mce_action_optional_work();
// Queues this CPU's action-optional work when its ring holds pages.
void mce_action_optional_schedule();
void mce_action_required_notify();
int memory_failure_report(u32 page, int vector, u32 flags);
constexpr u32 memory_failure_action_required = 2, memory_failure_not_restartable = 4;

// Settings through their files' text.
int mce_tolerance_store(const char* text);
int mce_check_interval_store(const char* text);
int mce_bank_control_store(u32 bank, const char* text);
int mce_ignore_corrected_store(const char* text);
int mce_corrected_irq_off_store(const char* text);
s32 mce_fake_panic_get();
void mce_fake_panic_set(s32 on);

// The corrected-error interrupt's per-CPU switches, run on every CPU by the settings.
void mce_corrected_on_cpu_disable(void* unused);
void mce_corrected_on_cpu_enable(void* restart_timer);

}  // namespace kern
