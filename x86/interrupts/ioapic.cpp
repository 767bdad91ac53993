// IO-APIC registers and routing entries: access through the replaceable access record,
// entry reads and writes in the order that never unmasks a pin with an old destination,
// EOI at the IO-APIC, save and restore, clearing pins and the shutdown hand-back.
#include "x86/interrupts/ioapic.h"

#include "base/hw.h"
#include "base/log.h"
#include "memory/objects/sized_alloc.h"
#include "x86/interrupts/i8259.h"

namespace kern {

// Reads and writes IO-APIC registers through an index and data window, and builds the handling of
// 64-bit routing entries on top. Everything goes through ioapic_access, so another access record
// can replace the native one. The unlocked entry functions expect ioapic_register_lock to be held,
// and the _locked ones take it for one entry at a time. For a suspend, the entries are saved
// first, then masked from that copy, and written back by ioapic_resume_ids once the controller ids
// are right.
ioapic_record ioapic_table[max_ioapics];
u32 ioapic_count;
volatile u32* ioapic_mmio_windows[max_ioapics];
spinlock ioapic_register_lock = SPINLOCK_INIT("ioapic_register_lock");
extint_location extint_pin_location = {-1, -1};
u8 ioapic_setup_skipped;
u8 ioapic_reselect_on_modify;

namespace {

// Byte offsets divided by 4, because the windows are indexed as arrays of u32.
constexpr u32 reg_index = 0x00 / 4, reg_data = 0x10 / 4, reg_eoi = 0x40 / 4;

// Selecting and reading are two separate accesses, so another CPU selecting a register in between
// would change what is read; hence ioapic_register_lock.
u32 native_read(u32 n, u32 reg) {
    volatile u32* w = ioapic_mmio_windows[n];
    w[reg_index] = reg;
    return w[reg_data];
}
void native_write(u32 n, u32 reg, u32 value) {
    volatile u32* w = ioapic_mmio_windows[n];
    w[reg_index] = reg;
    w[reg_data] = value;
}
void native_modify(u32 n, u32 reg, u32 value) {
    volatile u32* w = ioapic_mmio_windows[n];
    // Without the flag this writes to whichever register was selected last, so the caller must
    // have just accessed the same one under the same lock.
    if (ioapic_reselect_on_modify) w[reg_index] = reg;
    w[reg_data] = value;
}

void native_eoi(u32 n, u32 vector) { ioapic_mmio_windows[n][reg_eoi] = vector; }

// Each pin has two 32-bit registers, low word first: pin 3 uses 0x16 and 0x17.
u32 entry_reg(u32 pin) { return 0x10 + 2 * pin; }

}  // namespace

const ioapic_access_ops ioapic_access_native = {
    .read = native_read, .write = native_write, .modify = native_modify, .eoi = native_eoi};
const ioapic_access_ops* ioapic_access = &ioapic_access_native;

u64 ioapic_entry_read(u32 n, u32 pin) {
    u32 low = ioapic_access->read(n, entry_reg(pin));
    u32 high = ioapic_access->read(n, entry_reg(pin) + 1);
    return (u64(high) << 32) | low;
}

void ioapic_entry_write(u32 n, u32 pin, u64 e) {
    // High word first: the low word may unmask, and must see the new destination.
    ioapic_access->write(n, entry_reg(pin) + 1, u32(e >> 32));
    ioapic_access->write(n, entry_reg(pin), u32(e));
}

u64 ioapic_entry_read_locked(u32 n, u32 pin) {
    spinlock_irqsave_guard g(&ioapic_register_lock);
    return ioapic_entry_read(n, pin);
}

void ioapic_entry_write_locked(u32 n, u32 pin, u64 e) {
    spinlock_irqsave_guard g(&ioapic_register_lock);
    ioapic_entry_write(n, pin, e);
}

int ioapic_save_all_entries() {
    int r = 0;
    for (u32 n = 0; n < ioapic_count; n++) {
        ioapic_record& io = ioapic_table[n];
        if (!io.saved_entries) {
            // A controller without a buffer is skipped and reported at the end; the others are
            // still saved. The mask and restore passes skip it as well.
            r = -enomem;
            continue;
        }
        for (u32 pin = 0; pin < io.pin_count; pin++) io.saved_entries[pin] = ioapic_entry_read_locked(n, pin);
    }
    return r;
}

void ioapic_mask_all_saved() {
    for (u32 n = 0; n < ioapic_count; n++) {
        ioapic_record& io = ioapic_table[n];
        if (!io.saved_entries) continue;
        for (u32 pin = 0; pin < io.pin_count; pin++) {
            // Works from the saved copy, not the live entry, so ioapic_save_all_entries must have
            // run before. The copy stays unmasked for the restore.
            u64 e = io.saved_entries[pin];
            if (!(e & ioapic_entry_masked)) ioapic_entry_write_locked(n, pin, e | ioapic_entry_masked);
        }
    }
}

void ioapic_restore_all_entries() {
    for (u32 n = 0; n < ioapic_count; n++) {
        ioapic_record& io = ioapic_table[n];
        if (!io.saved_entries) continue;
        for (u32 pin = 0; pin < io.pin_count; pin++) ioapic_entry_write_locked(n, pin, io.saved_entries[pin]);
    }
}

void ioapic_resume_ids() {
    for (u32 n = ioapic_count; n-- > 0;) {
        spinlock_irqsave_guard g(&ioapic_register_lock);
        u32 v = ioapic_access->read(n, 0);
        u32 id = ioapic_table[n].config.apic_id;
        // The id sits in bits 24-31 of register 0 and is written only when it differs from the
        // configured one; the low 24 bits are kept.
        if ((v >> 24) != id) ioapic_access->write(n, 0, (v & 0x00ffffff) | (id << 24));
    }
    ioapic_restore_all_entries();
}

// Needs ioapic_register_lock held, since it uses the unlocked entry functions.
void ioapic_eoi_pin(u32 n, u32 pin, u32 vector) {
    if (ioapic_table[n].config.version >= 0x20) {
        ioapic_access->eoi(n, vector);
        return;
    }
    // Old IO-APICs: toggling the trigger to edge clears remote IRR.
    u64 e = ioapic_entry_read(n, pin);
    // Masked as well, so the pin cannot deliver while it is briefly set to edge; the next write
    // puts the original entry back.
    ioapic_entry_write(n, pin, (e & ~ioapic_entry_level) | ioapic_entry_masked);
    ioapic_entry_write(n, pin, e);
}

void ioapic_clear_pin(u32 n, u32 pin) {
    u64 e = ioapic_entry_read_locked(n, pin);
    // SMI pins belong to the firmware and are left as they are.
    if (ioapic_entry_decode(e).delivery_mode == ioapic_delivery_smi) return;
    if (!(e & ioapic_entry_masked)) {
        e |= ioapic_entry_masked;
        ioapic_entry_write_locked(n, pin, e);
        // Read again after masking, because remote IRR may have changed since the first read.
        e = ioapic_entry_read_locked(n, pin);
    }
    if (e & ioapic_entry_remote_irr) {
        // An EOI does not clear remote IRR on a pin set to edge, so the pin is made level first.
        if (!(e & ioapic_entry_level)) {
            e |= ioapic_entry_level;
            ioapic_entry_write_locked(n, pin, e);
        }
        // ioapic_eoi_pin expects the lock. The guard ends with this block, which the locked write
        // below depends on: it takes the same lock.
        spinlock_irqsave_guard g(&ioapic_register_lock);
        ioapic_eoi_pin(n, pin, u32(e & 0xff));
    }
    ioapic_entry_write_locked(n, pin, ioapic_entry_masked);
    if (ioapic_entry_read_locked(n, pin) & ioapic_entry_remote_irr)
        log_printf(KERN_ERR "IO-APIC %u pin %u: remote IRR still set after clearing\n",
                   ioapic_table[n].config.apic_id, pin);
}

void ioapic_clear_all() {
    for (u32 n = 0; n < ioapic_count; n++)
        for (u32 pin = 0; pin < ioapic_table[n].pin_count; pin++) ioapic_clear_pin(n, pin);
}

void ioapic_disable_for_shutdown() {
    ioapic_clear_all();
    bool extint = false;
    // Gives the pin that carried the 8259 output back to it: unmasked, ExtINT, physical
    // destination, aimed at the CPU running this. A pin of -1 means none is recorded. This has to
    // follow ioapic_clear_all, which would wipe the route.
    if (legacy_pic_ops->line_count && extint_pin_location.pin >= 0) {
        ioapic_route r = {};
        r.delivery_mode = ioapic_delivery_extint;
        r.destination = u8(apic_id_read());
        ioapic_entry_write_locked(u32(extint_pin_location.ioapic), u32(extint_pin_location.pin),
                                  ioapic_entry_encode(r));
        extint = true;
    }
    if ((boot_cpu_feature_edx & cpu_feature_apic) || (apic_config_found && !apic_disabled_by_option))
        apic_virtual_wire_restore(extint);
}

u32 ioapic_id_of(u32 n) { return ioapic_table[n].config.apic_id; }
u32 ioapic_mmio_address_of(u32 n) { return ioapic_table[n].config.mmio_phys; }
// Points into ioapic_table itself, and n is not checked, so callers pass an index below
// ioapic_count.
const ioapic_record* ioapic_gsi_config_of(u32 n) { return &ioapic_table[n]; }

void ioapic_marker_write() {
    log_printf(KERN_INFO "writing a marker into IO-APIC 0 register 0xff\n");
    spinlock_irqsave_guard g(&ioapic_register_lock);
    ioapic_access->write(0, 0xff, 0x4b45524e);
}

// Only sets the flag; ioapic_override_irq then answers -1 for every GSI.
void ioapic_support_disable() {
    ioapic_setup_skipped = 1;
}

}  // namespace kern
