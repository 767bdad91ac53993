#pragma once
// The two cascaded 8259A controllers of the PC (master 0x20/0x21, slave 0xa0/0xa1 on master
// line 2): a cached copy of both masks, specific EOIs, spurious-line detection through the
// in-service register, the edge/level registers across suspend, and the record through which
// the rest of the system reaches the legacy controller.
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "x86/entry/register_frame.h"

namespace kern {

struct irq_descriptor;
struct irq_chip_ops;

constexpr u16 pic_master_cmd = 0x20, pic_master_data = 0x21;
constexpr u16 pic_slave_cmd = 0xa0, pic_slave_data = 0xa1;
constexpr u16 pic_elcr_master = 0x4d0, pic_elcr_slave = 0x4d1;
constexpr u32 pic_line_count = 16;
constexpr u32 pic_cascade_line = 2;

extern spinlock pic_register_lock;
extern u16 pic_cached_mask;     // bit n set: line n masked
extern u8 pic_auto_eoi;
extern u8 pic_saved_elcr[2];
extern u16 pic_spurious_reported;
extern irq_chip_ops pic_chip;   // its mask-and-ack slot follows the auto-EOI choice

struct legacy_pic_ops_record {
    u32 line_count;
    irq_chip_ops* chip;
    void (*mask)(u32 line);
    void (*unmask)(u32 line);
    void (*mask_all)();
    void (*restore_masks)();
    void (*init)(int auto_eoi);
    int (*line_pending)(u32 line);
    void (*make_line_legacy)(u32 line);
};
extern const legacy_pic_ops_record legacy_pic_8259;
extern const legacy_pic_ops_record legacy_pic_none;
extern const legacy_pic_ops_record* legacy_pic_ops;

void pic_init(int auto_eoi);
void pic_resume();
int pic_suspend_save_elcr();
void pic_shutdown_mask_all();
void pic_line_mask(u32 line);
void pic_line_unmask(u32 line);
void pic_chip_mask(irq_descriptor* d);
void pic_chip_unmask(irq_descriptor* d);
void pic_mask_and_ack(irq_descriptor* d);
void pic_mask_all();
void pic_masks_restore();
int pic_irq_pending(u32 line);
void pic_irq_take_over(u32 line);

// The IRQ-work self-interrupt (vector 0xf6) that runs the NMI-safe callback queue.
void irq_work_interrupt_handler(register_frame* frame);
// This CPU's local APIC is set up: the NMI-safe callback queue may raise its self-interrupt.
void irq_work_apic_up();
extern KERN_PERCPU(u8, irq_work_apic_ready);

// Platform defaults.
int isa_window_range_check(u64 start, u64 end);
u8 nmi_reason_port_read();

// Drops one preemption level and reschedules when one is due.
void preempt_enable_tail();

}  // namespace kern
