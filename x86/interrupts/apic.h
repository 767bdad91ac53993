#pragma once
// The local APIC of every CPU: register access through the active driver record, the local
// timer as a clock-event unit, the error and spurious interrupts, quiescing and the hand-back
// to firmware routing, and inter-processor interrupts with the system-vector handlers.
#include "base/percpu.h"
#include "base/types.h"
#include "irq_time/time/clock_event.h"
#include "x86/entry/register_frame.h"

namespace kern {

// Register offsets of the APIC page.
constexpr u32 apic_reg_id = 0x20;
constexpr u32 apic_reg_version = 0x30;
constexpr u32 apic_reg_tpr = 0x80;
constexpr u32 apic_reg_eoi = 0xb0;
constexpr u32 apic_reg_remote_read = 0xc0;
constexpr u32 apic_reg_ldr = 0xd0;
constexpr u32 apic_reg_dfr = 0xe0;
constexpr u32 apic_reg_spiv = 0xf0;
constexpr u32 apic_reg_isr = 0x100;
constexpr u32 apic_reg_tmr = 0x180;
constexpr u32 apic_reg_irr = 0x200;
constexpr u32 apic_reg_esr = 0x280;
constexpr u32 apic_reg_lvt_cmci = 0x2f0;
constexpr u32 apic_reg_icr_low = 0x300;
constexpr u32 apic_reg_icr_high = 0x310;
constexpr u32 apic_reg_lvt_timer = 0x320;
constexpr u32 apic_reg_lvt_thermal = 0x330;
constexpr u32 apic_reg_lvt_perf = 0x340;
constexpr u32 apic_reg_lint0 = 0x350;
constexpr u32 apic_reg_lint1 = 0x360;
constexpr u32 apic_reg_lvt_error = 0x370;
constexpr u32 apic_reg_tmict = 0x380;
constexpr u32 apic_reg_tmcct = 0x390;
constexpr u32 apic_reg_tdcr = 0x3e0;
constexpr u32 apic_reg_ext_lvt = 0x500;

constexpr u32 apic_lvt_masked = 0x10000;
constexpr u32 apic_icr_busy = 0x1000;
constexpr u32 apic_icr_nmi = 0x400;
constexpr u32 apic_icr_remote_read = 0x300;
constexpr u32 apic_icr_self = 0x40000;
constexpr u32 apic_icr_all = 0x80000;
constexpr u32 apic_icr_all_but_self = 0xc0000;
constexpr u32 apic_logical_bit = 0x800;

constexpr u32 msr_apic_base = 0x1b;
constexpr u32 msr_tsc_deadline = 0x6e0;
constexpr u32 apic_base_enable = 0x800;

// System vectors.
constexpr u32 irq_move_cleanup_vector = 0x20;
constexpr u32 legacy_vector_base = 0x30;  // the 8259 lines, 0x30-0x3f
constexpr u32 first_system_vector_used = 0xeb;  // TLB flush requests 0xeb-0xee
constexpr u32 local_timer_vector = 0xef;
constexpr u32 irq_work_vector = 0xf6;
constexpr u32 stop_vector = 0xf8;
constexpr u32 threshold_vector = 0xf9;
constexpr u32 thermal_vector = 0xfa;
constexpr u32 reschedule_vector = 0xfb;
constexpr u32 call_function_vector = 0xfc;
constexpr u32 call_function_single_vector = 0xfd;
constexpr u32 error_apic_vector = 0xfe;
constexpr u32 spurious_apic_vector = 0xff;
constexpr u32 nmi_vector = 2;  // as a vector argument of a send operation: an NMI

using cpu_bits = u32;

struct apic_driver_ops {
    const char* name;
    u32 delivery_mode;      // written into IO-APIC entries
    u32 destination_mode;   // 0 physical, 1 logical
    cpu_bits (*default_targets)();
    u32 logical_icr_bits;   // or-ed into every ICR command
    cpu_bits (*vector_domain)(int cpu);
    u32 (*id_from_register)(u32 value);
    u32 (*mask_to_destination)(cpu_bits a, cpu_bits b);
    void (*ipi_to_mask)(cpu_bits mask, u32 vector);
    void (*ipi_to_mask_but_self)(cpu_bits mask, u32 vector);
    void (*ipi_to_all_but_self)(u32 vector);
    void (*ipi_to_all)(u32 vector);
    void (*ipi_to_self)(u32 vector);
    u32 (*read_register)(u32 offset);
    void (*write_register)(u32 offset, u32 value);
    u64 (*command_read)();
    void (*command_write)(u32 low, u32 destination);
    void (*command_wait_idle)();
    u32 (*command_wait_idle_bounded)();
};

extern const apic_driver_ops apic_driver_physical;  // physical ids, fixed delivery
extern const apic_driver_ops apic_driver_flat;      // flat logical ids, lowest priority
extern const apic_driver_ops apic_driver_noop;      // no APIC mapped: accesses do nothing
extern const apic_driver_ops* apic_ops_ptr;

// The memory-mapped register page the native read and write use (the fixed mapping of the
// APIC in the image; a test points it at an array).
extern volatile u32* apic_mmio_window;

inline u32 apic_read(u32 offset) { return apic_ops_ptr->read_register(offset); }
inline void apic_write(u32 offset, u32 value) { apic_ops_ptr->write_register(offset, value); }
inline void apic_eoi() { apic_write(apic_reg_eoi, 0); }

// Left by start-up.
extern u8 apic_x2_mode;
extern u32 apic_phys_base_mapped;
extern u32 apic_phys_base;
extern u8 apic_enabled_by_base_msr;
extern u8 apic_config_found;
extern u8 apic_disabled_by_option;
extern u8 apic_pic_mode;
extern u32 apic_log_verbosity;
extern u32 apic_timer_count_per_tick;
extern u32 apic_present_id_map[8];
extern u8 ipi_no_shorthand;
extern cpu_bits cpu_mask_released;
extern u8 restart_force;
extern KERN_PERCPU(u16, apic_physical_id);
extern KERN_PERCPU(u8, apic_logical_id);

// Owned here.
extern u8 apic_timer_deadline_noted;
extern u32 apic_ext_lvt_reservations[4];
struct apic_saved_register_set {
    u32 active;
    u32 id, tpr, ldr, dfr, spiv, lvt_timer, lvt_perf, lint0, lint1, lvt_error, tmict, tdcr,
        lvt_thermal;
};
extern apic_saved_register_set apic_saved_registers;
extern s32 cpu_stop_initiator;
extern u32 backtrace_busy;
extern cpu_bits backtrace_cpu_mask;

// Boot-CPU features the APIC code consults (filled from CPUID at start-up; tests set them).
extern u32 boot_cpu_feature_edx;   // CPUID leaf 1 EDX
extern u32 boot_cpu_feature_ecx;   // CPUID leaf 1 ECX
extern u32 boot_cpu_vendor_amd;
extern u32 boot_cpu_family;
extern u32 cpu_khz;
constexpr u32 cpu_feature_apic = 1u << 9;            // EDX
constexpr u32 cpu_feature_tsc_deadline = 1u << 24;   // ECX

u32 apic_id_read();
int apic_is_integrated_newer();
u32 apic_max_lvt();
u32 apic_id_mask_for_version();
inline bool apic_is_integrated(u32 version) { return version & 0xf0; }

// The local timer as a clock-event unit.
extern KERN_PERCPU(clock_event_unit, apic_timer_unit);
int apic_timer_oneshot_set(u32 delta, clock_event_unit* unit);
int tsc_deadline_set(u32 delta, clock_event_unit* unit);
void apic_timer_set_mode(u32 mode, clock_event_unit* unit);
void apic_timer_broadcast(cpu_bits mask);
void apic_timer_lvt_setup(u32 count, int oneshot, int irqs_enabled);
void apic_timer_unit_setup(int cpu);
// Registers this CPU's timer as its tick device (after the timer's rate is known).
void apic_timer_register();
void apic_timer_interrupt_handler(register_frame* frame);

// The counter-overflow vector, unmasked and delivered as NMI (counter drivers re-arm it after each
// overflow, as delivery masks it).
void apic_perf_vector_nmi();
void apic_clear();
void apic_disable();
void apic_shutdown();
int apic_suspend_save();
void apic_resume_restore();
void apic_virtual_wire_restore(int lint0_masked);
void apic_flat_logical_init();
int apic_ext_lvt_setup(u32 offset, u32 vector, u32 message_type, u32 mask);
int profiling_timer_rate_set(u32 multiplier);
u64 nmi_watchdog_period_cycles(u32 seconds);
void all_cpu_backtrace_nmi();
int cpu_number_from_apic_id();
void apic_remote_inquire(u32 apic_id);

// ICR routines and the IPI send forms of the drivers.
void apic_icr_wait_idle();
u32 apic_icr_wait_idle_bounded();
void apic_icr_write(u32 low, u32 destination);
u64 apic_icr_read();
void ipi_mask_sequence_physical(cpu_bits mask, u32 vector);
void ipi_mask_but_self_sequence_physical(cpu_bits mask, u32 vector);
void ipi_mask_sequence_logical(cpu_bits mask, u32 vector);
void ipi_mask_but_self_sequence_logical(cpu_bits mask, u32 vector);
void ipi_flat_mask(cpu_bits mask, u32 vector);
void ipi_all_but_self_shorthand(u32 vector);
void ipi_all_shorthand(u32 vector);
void ipi_self_shorthand(u32 vector);

// The senders other layers call.
void ipi_send_reschedule(int cpu);
void ipi_send_call_single(int cpu);
void ipi_send_call_mask(cpu_bits mask);
void cpu_stop_others_ipi(int wait);
void cpu_stop_others_nmi(int wait);
int stop_nmi_handler(u32 type, register_frame* frame);
// Parks this CPU for good (interrupts off, halted).
[[noreturn]] void cpu_stop_self();

// The call queues the call-function vectors run (the cross-CPU call layer installs them).
extern void (*call_function_queue_run)();
extern void (*call_function_single_queue_run)();

// System-vector handlers.
void stop_ipi_handler(register_frame* frame);
void reschedule_ipi_handler(register_frame* frame);
void call_function_ipi_handler(register_frame* frame);
void call_function_single_ipi_handler(register_frame* frame);
void spurious_interrupt_handler(register_frame* frame);
void apic_error_interrupt_handler(register_frame* frame);

// The online CPUs (the scheduler's word).
cpu_bits cpu_online_mask();

}  // namespace kern
