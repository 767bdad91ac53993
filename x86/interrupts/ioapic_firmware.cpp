// The firmware's interrupt entries and the lookups built on them: trigger and polarity as the
// bus defines them, the interrupt number of a pin, PCI routing and GSI to IO-APIC pins.
#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "x86/interrupts/ioapic.h"

namespace kern {

// Collects the firmware's interrupt entries and answers questions from them: which irq a pin has,
// how it triggers, and which pin serves a PCI slot or a GSI. Entries come in through
// firmware_irq_entry_add, and the lookups scan the table linearly, so the first match wins. A GSI
// is resolved to an IO-APIC, then to a pin, then to an entry. The lookups also depend on
// ioapic_table, the bus bitmap and gsi_limit being filled in. Nothing here takes a lock.
firmware_irq_entry firmware_irq_entries[firmware_irq_entry_max];
u32 firmware_irq_count;
u32 bus_not_pci_bitmap[8];
u32 ioapic_legacy_irq_mask;
u32 gsi_limit;
u32 first_dynamic_irq;
// Indexed by pin - 16 for pins 16-23; -1 leaves the irq as computed.
s32 pirq_redirect[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

namespace {
// A set bit marks a bus that is not PCI, so a bus nobody marked counts as PCI.
bool bus_is_pci(u32 bus) { return bus < 256 && !bit_test(bus, bus_not_pci_bitmap); }
}  // namespace

int firmware_irq_entry_add(const firmware_irq_entry* e) {
    // An identical entry counts as success and is not stored twice. All 8 bytes are compared, so
    // entries differing only in flags are both kept.
    for (u32 i = 0; i < firmware_irq_count; i++)
        if (!memcmp(&firmware_irq_entries[i], e, sizeof(*e))) return 0;
    // A full table refuses the entry; the caller decides what a refused table means.
    if (firmware_irq_count >= firmware_irq_entry_max) {
        log_printf(KERN_ERR "firmware interrupt table full (%u entries): entry refused\n",
                   firmware_irq_entry_max);
        return -enospc;
    }
    firmware_irq_entries[firmware_irq_count++] = *e;
    if (apic_log_verbosity)
        log_printf(KERN_INFO "interrupt entry: type %u, polarity %u, trigger %u, bus %u, bus irq %u, "
                             "IO-APIC %#x, pin %u\n",
                   e->irq_type, e->flags & 3, (e->flags >> 2) & 3, e->source_bus, e->source_bus_irq,
                   e->dest_ioapic_id, e->dest_pin);
    return 0;
}

int firmware_irq_trigger(const firmware_irq_entry* e) {
    // Returns 1 for level and 0 for edge. Mode 0 follows the bus: level on PCI, edge elsewhere.
    // Flags of 0x0d give trigger 3, level, and polarity 1, active high.
    switch ((e->flags >> 2) & 3) {
    case 0: return bus_is_pci(e->source_bus) ? 1 : 0;
    case 1: return 0;
    case 3: return 1;
    default:
        log_printf(KERN_WARNING "interrupt entry with reserved trigger mode\n");
        return 1;
    }
}

// Returns 1 for active low and 0 for active high. Mode 0 again follows the bus, PCI being active
// low.
int firmware_irq_polarity(const firmware_irq_entry* e) {
    switch (e->flags & 3) {
    case 0: return bus_is_pci(e->source_bus) ? 1 : 0;
    case 1: return 0;
    case 3: return 1;
    default:
        log_printf(KERN_WARNING "interrupt entry with reserved polarity\n");
        return 1;
    }
}

u32 firmware_pin_to_irq(const firmware_irq_entry* e, u32 ioapic, u32 pin) {
    if (e->dest_pin != pin) log_printf(KERN_WARNING "interrupt entry for pin %u used for pin %u\n", e->dest_pin, pin);
    u32 irq;
    if (!bus_is_pci(e->source_bus)) {
        irq = e->source_bus_irq;
    } else {
        u32 gsi = ioapic_table[ioapic].gsi_base + pin;
        // Irqs 0-15 are kept for the legacy lines, so a PCI pin with a GSI below 16 moves up past
        // gsi_limit: with a limit of 24, GSI 9 becomes irq 33, while GSI 18 stays 18.
        irq = gsi >= 16 ? gsi : gsi_limit + gsi;
    }
    if (pin >= 16 && pin <= 23) {
        s32 r = pirq_redirect[pin - 16];
        if (r == 0) {
            log_printf(KERN_INFO "pin %u: line disabled by option\n", pin);
        } else if (r > 0) {
            if (apic_log_verbosity) log_printf(KERN_INFO "pin %u: using irq %d\n", pin, r);
            irq = u32(r);
        }
    }
    return irq;
}

namespace {
int ioapic_index_of_id(u32 id) {
    // An entry addressed to every IO-APIC is treated as being on the first one.
    if (id == 0xff) return 0;
    for (u32 n = 0; n < ioapic_count; n++)
        if (ioapic_table[n].config.apic_id == id) return int(n);
    return 0;
}
void attributes_fill(const firmware_irq_entry* e, int n, ioapic_pin_attributes* out) {
    out->ioapic = n;
    out->pin = e->dest_pin;
    out->trigger = firmware_irq_trigger(e);
    out->polarity = firmware_irq_polarity(e);
}
}  // namespace

int ioapic_pci_irq_lookup(u32 bus, u32 slot, u32 pin, ioapic_pin_attributes* out) {
    debug_printf("PCI irq lookup: bus %u slot %u pin %u\n", bus, slot, pin);
    if (bus >= 256 || !bus_is_pci(bus)) {
        if (apic_log_verbosity) log_printf(KERN_INFO "PCI bus %u is not a PCI bus in the firmware table\n", bus);
        return -1;
    }
    int best = -1;
    ioapic_pin_attributes best_attr = {};
    for (u32 i = 0; i < firmware_irq_count; i++) {
        const firmware_irq_entry* e = &firmware_irq_entries[i];
        // The slot is in bits 2-6 and the pin in bits 0-1: 0x4d is slot 19, pin 1.
        if (e->source_bus != bus || e->irq_type != 0 || ((e->source_bus_irq >> 2) & 0x1f) != slot) continue;
        int n = ioapic_index_of_id(e->dest_ioapic_id);
        u32 irq = firmware_pin_to_irq(e, u32(n), e->dest_pin);
        // On IO-APIC 0, an irq below 16 counts only while its bit in ioapic_legacy_irq_mask is
        // set; pic_irq_take_over clears that bit for lines handed to the 8259.
        if (!(irq >= 16 || n != 0 || (irq < 16 && (ioapic_legacy_irq_mask & (1u << irq))))) continue;
        if ((e->source_bus_irq & 3) == pin) {
            attributes_fill(e, n, out);
            return int(irq);
        }
        // No exact pin match yet: the first usable entry of the same slot is remembered and
        // returned if the scan finds nothing better. With neither, the result is -1 and out is
        // untouched.
        if (best < 0) {
            best = int(irq);
            attributes_fill(e, n, &best_attr);
        }
    }
    if (best >= 0) *out = best_attr;
    return best;
}

int ioapic_for_gsi(u32 gsi) {
    // gsi_end is inclusive: base 24 and end 47 serve 24 pins.
    for (u32 n = 0; n < ioapic_count; n++)
        if (gsi >= ioapic_table[n].gsi_base && gsi <= ioapic_table[n].gsi_end) return int(n);
    if (ioapic_count) log_printf(KERN_ERR "no IO-APIC serves GSI %u\n", gsi);
    return -1;
}

int ioapic_pin_for_gsi(int n, u32 gsi) {
    // Takes the -1 of ioapic_for_gsi as well, so the two can be chained without a check in
    // between.
    if (n < 0 || u32(n) >= ioapic_count || gsi > ioapic_table[n].gsi_end || gsi < ioapic_table[n].gsi_base) {
        log_printf(KERN_WARNING "GSI %u has no pin on IO-APIC %d\n", gsi, n);
        return -1;
    }
    return int(gsi - ioapic_table[n].gsi_base);
}

int firmware_irq_entry_find(u32 n, u32 pin) {
    u32 id = ioapic_table[n].config.apic_id;
    for (u32 i = 0; i < firmware_irq_count; i++) {
        const firmware_irq_entry* e = &firmware_irq_entries[i];
        // Only vectored entries count, and an entry addressed to 0xff matches whichever IO-APIC is
        // asked about.
        if (e->irq_type == 0 && (e->dest_ioapic_id == id || e->dest_ioapic_id == 0xff) && e->dest_pin == pin)
            return int(i);
    }
    return -1;
}

namespace {
// Returns an index into firmware_irq_entries, or -1. The outputs are set once the pin is known,
// even if no entry names it, so callers test the result first.
int gsi_entry(u32 gsi, int* n_out, int* pin_out) {
    int n = ioapic_for_gsi(gsi);
    if (n < 0) return -1;
    int pin = ioapic_pin_for_gsi(n, gsi);
    if (pin < 0) return -1;
    *n_out = n;
    *pin_out = pin;
    return firmware_irq_entry_find(u32(n), u32(pin));
}
}  // namespace

int ioapic_override_irq(u32 gsi, s32* trigger, s32* polarity) {
    // With IO-APIC setup skipped there is no override to report. On each -1 return, trigger and
    // polarity keep the caller's values.
    if (ioapic_setup_skipped) return -1;
    int n, pin;
    int i = gsi_entry(gsi, &n, &pin);
    if (i < 0) return -1;
    *trigger = firmware_irq_trigger(&firmware_irq_entries[i]);
    *polarity = firmware_irq_polarity(&firmware_irq_entries[i]);
    return 0;
}

void ioapic_setup_gsi_extra(u32 gsi) {
    int n, pin;
    int i = gsi_entry(gsi, &n, &pin);
    // Covers only irqs from 16 up on IO-APICs other than the first. The test must come before the
    // entry is used, since i may be -1 and n is then possibly unset.
    if (i < 0 || n == 0) return;
    const firmware_irq_entry* e = &firmware_irq_entries[i];
    u32 irq = firmware_pin_to_irq(e, u32(n), u32(pin));
    if (irq < 16) return;
    ioapic_pin_attributes a = {n, pin, firmware_irq_trigger(e), firmware_irq_polarity(e)};
    ioapic_setup_pin_once(irq, 0, &a);
}

u32 first_dynamic_irq_get() { return first_dynamic_irq; }

}  // namespace kern
