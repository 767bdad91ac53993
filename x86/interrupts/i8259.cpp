// The 8259 pair. Every port sequence runs under pic_register_lock with interrupts off, so a
// mask update and an acknowledge never interleave between CPUs.
#include "x86/interrupts/i8259.h"

#include "base/delay.h"
#include "base/hw.h"
#include "base/log.h"
#include "base/preempt.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_descriptor.h"
#include "x86/interrupts/ioapic.h"
#include "x86/entry/irq_stat.h"

namespace kern {

// Programs the legacy interrupt controllers through port I/O, masks, unmasks and acknowledges
// their lines, and carries the trigger registers across a suspend. A line change goes into one
// 16-bit software mask first, and the half it falls in is then written to the controller owning
// the line. The interrupt layer enters through pic_chip, whose handlers reduce a descriptor to its
// line number, while other code goes through legacy_pic_ops. pic_init picks the acknowledge
// handler, and pic_resume runs it again before putting the trigger registers back.
spinlock pic_register_lock = SPINLOCK_INIT("pic_register_lock");
// Everything masked but the cascade line: drivers open their lines.
u16 pic_cached_mask = 0xffff & ~(1u << pic_cascade_line);
u8 pic_auto_eoi;
u8 pic_saved_elcr[2];
// One bit per line, set at the first spurious report: a line is logged once, while irq_error_count
// keeps counting.
u16 pic_spurious_reported;

namespace {

bool is_slave(u32 line) { return line >= 8; }
u8 master_mask() { return u8(pic_cached_mask); }
u8 slave_mask() { return u8(pic_cached_mask >> 8); }
void write_owner_mask(u32 line) {
    if (is_slave(line)) port_out8(pic_slave_data, slave_mask());
    else port_out8(pic_master_data, master_mask());
}

// In-service register of the controller owning the line (OCW3 read ISR, back to IRR).
bool in_service(u32 line) {
    u16 cmd = is_slave(line) ? pic_slave_cmd : pic_master_cmd;
    port_out8(cmd, 0x0b);
    u8 isr = port_in8(cmd);
    // Later reads of the command port must return the request register again: pic_irq_pending
    // reads it without selecting a register first.
    port_out8(cmd, 0x0a);
    return isr & (1u << (line & 7));
}

void outb_wait(u16 port, u8 v) {
    port_out8(port, v);
    delay_us(2);
}

u32 line_of(const irq_descriptor* d) { return d->number; }

}  // namespace

irq_chip_ops pic_chip = {
    .name = "XT-PIC",
    .mask = pic_chip_mask,
    .mask_ack = pic_mask_and_ack,
    .unmask = pic_chip_unmask,
};

void pic_init(int auto_eoi) {
    pic_auto_eoi = u8(auto_eoi ? 1 : 0);
    // Held to the end because the controllers tell ICW2 to ICW4 apart by their order alone; a mask
    // write slipping in between would be taken as a setup word.
    u32 f = spinlock_acquire_irqsave(&pic_register_lock);
    port_out8(pic_master_data, 0xff);
    port_out8(pic_slave_data, 0xff);
    outb_wait(pic_master_cmd, 0x11);                 // ICW1: edge, cascade, ICW4 follows
    outb_wait(pic_master_data, u8(legacy_vector_base));
    // The master takes a bit map of the lines that carry a slave (1 << 2 = 4); the slave takes the
    // plain number 2 below.
    outb_wait(pic_master_data, 1u << pic_cascade_line);
    outb_wait(pic_master_data, auto_eoi ? 0x03 : 0x01);
    outb_wait(pic_slave_cmd, 0x11);
    outb_wait(pic_slave_data, u8(legacy_vector_base + 8));
    outb_wait(pic_slave_data, pic_cascade_line);
    outb_wait(pic_slave_data, 0x01);
    // With auto-EOI nothing needs acknowledging: masking is all.
    pic_chip.mask_ack = auto_eoi ? pic_chip_mask : pic_mask_and_ack;
    delay_us(100);
    port_out8(pic_master_data, master_mask());
    port_out8(pic_slave_data, slave_mask());
    spinlock_release_irqrestore(&pic_register_lock, f);
}

void pic_line_mask(u32 line) {
    if (line >= pic_line_count) return;
    spinlock_irqsave_guard g(&pic_register_lock);
    pic_cached_mask |= u16(1u << line);
    write_owner_mask(line);
}

void pic_line_unmask(u32 line) {
    if (line >= pic_line_count) return;
    spinlock_irqsave_guard g(&pic_register_lock);
    pic_cached_mask &= u16(~(1u << line));
    write_owner_mask(line);
}

void pic_chip_mask(irq_descriptor* d) { pic_line_mask(line_of(d)); }
void pic_chip_unmask(irq_descriptor* d) { pic_line_unmask(line_of(d)); }

// Leaves pic_cached_mask alone, so pic_masks_restore can bring back the exact state.
void pic_mask_all() {
    spinlock_irqsave_guard g(&pic_register_lock);
    port_out8(pic_master_data, 0xff);
    port_out8(pic_slave_data, 0xff);
}

void pic_masks_restore() {
    spinlock_irqsave_guard g(&pic_register_lock);
    port_out8(pic_master_data, master_mask());
    port_out8(pic_slave_data, slave_mask());
}

int pic_irq_pending(u32 line) {
    if (line >= pic_line_count) return 0;
    spinlock_irqsave_guard g(&pic_register_lock);
    u8 irr = port_in8(is_slave(line) ? pic_slave_cmd : pic_master_cmd);
    return (irr >> (line & 7)) & 1;
}

void pic_mask_and_ack(irq_descriptor* d) {
    u32 line = line_of(d);
    if (line >= pic_line_count) return;
    u16 bit = u16(1u << line);
    spinlock_irqsave_guard g(&pic_register_lock);
    if (pic_cached_mask & bit) {
        // Already masked: usually the sign of a spurious line 7 or 15.
        if (!in_service(line)) {
            if (!(pic_spurious_reported & bit)) {
                pic_spurious_reported |= bit;
                log_printf(KERN_DEBUG "spurious 8259A interrupt: IRQ%u\n", line);
            }
            __atomic_fetch_add(&irq_error_count, 1, __ATOMIC_SEQ_CST);
        }
    } else {
        pic_cached_mask |= bit;
    }
    if (is_slave(line)) {
        port_in8(pic_slave_data);
        port_out8(pic_slave_data, slave_mask());
        port_out8(pic_slave_cmd, u8(0x60 + (line & 7)));
        port_out8(pic_master_cmd, u8(0x60 + pic_cascade_line));
    } else {
        port_in8(pic_master_data);
        port_out8(pic_master_data, master_mask());
        port_out8(pic_master_cmd, u8(0x60 + line));
    }
}

int pic_suspend_save_elcr() {
    spinlock_irqsave_guard g(&pic_register_lock);
    // Lines 0-2, 8 and 13 are always edge-triggered on a PC.
    pic_saved_elcr[0] = port_in8(pic_elcr_master) & 0xf8;
    pic_saved_elcr[1] = port_in8(pic_elcr_slave) & 0xde;
    return 0;
}

void pic_resume() {
    // Takes the lock itself, so it must finish before the guard below is taken. It reloads the
    // masks from pic_cached_mask; the trigger registers come from pic_suspend_save_elcr.
    pic_init(pic_auto_eoi);
    spinlock_irqsave_guard g(&pic_register_lock);
    port_out8(pic_elcr_master, pic_saved_elcr[0]);
    port_out8(pic_elcr_slave, pic_saved_elcr[1]);
}

void pic_shutdown_mask_all() {
    spinlock_irqsave_guard g(&pic_register_lock);
    port_out8(pic_master_data, 0xff);
    port_out8(pic_slave_data, 0xff);
}

void pic_irq_take_over(u32 line) {
    if (line >= pic_line_count) return;
    // Disabled first so that the chip and flow handler are not exchanged on an open line. Clearing
    // the bit in ioapic_legacy_irq_mask makes ioapic_pci_irq_lookup pass over this irq on IO-APIC
    // 0.
    irq_line_disable_nowait(line);
    __atomic_fetch_and(&ioapic_legacy_irq_mask, ~(1u << line), __ATOMIC_SEQ_CST);
    irq_chip_and_flow_set(line, &pic_chip, irq_flow_level, pic_chip.name);
    irq_line_enable(line);
}

namespace {
// Empty operations let callers use legacy_pic_ops without testing for a controller;
// ioapic_disable_for_shutdown looks at the line_count of 0 instead.
void none_line(u32) {}
void none_void() {}
void none_init(int) {}
int none_pending(u32) { return 0; }
}  // namespace

const legacy_pic_ops_record legacy_pic_8259 = {
    .line_count = pic_line_count,
    .chip = &pic_chip,
    .mask = pic_line_mask,
    .unmask = pic_line_unmask,
    .mask_all = pic_mask_all,
    .restore_masks = pic_masks_restore,
    .init = pic_init,
    .line_pending = pic_irq_pending,
    .make_line_legacy = pic_irq_take_over,
};

const legacy_pic_ops_record legacy_pic_none = {
    .line_count = 0,
    .chip = &pic_chip,
    .mask = none_line,
    .unmask = none_line,
    .mask_all = none_void,
    .restore_masks = none_void,
    .init = none_init,
    .line_pending = none_pending,
    .make_line_legacy = none_line,
};

const legacy_pic_ops_record* legacy_pic_ops = &legacy_pic_8259;

// The end is exclusive: 0xa0000 to 0x100000 passes, while 0x9f000 to 0xa1000 fails because it
// starts below the window.
int isa_window_range_check(u64 start, u64 end) { return start >= 0xa0000 && end <= 0x100000; }

u8 nmi_reason_port_read() { return port_in8(0x61); }

void preempt_enable_tail() {
    // The level is dropped before the check, so that resched_point does not run with it still
    // counted.
    preempt_sub(preempt_unit);
    if (need_resched()) resched_point();
}

}  // namespace kern
