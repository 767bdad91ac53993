// Parsing the multiprocessor table. Two passes: the first only checks (checksum, every entry
// inside the table, known entry types, ids in range, room for the interrupt entries), the
// second records, so a refused table leaves nothing behind.
#include "x86/interrupts/mp_table.h"

#include "base/lib/bitmap.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/ioapic.h"

namespace kern {

namespace {

// Finds the floating pointer by signature and checksum and turns a configuration table into
// IO-APIC, bus, CPU and interrupt records. The recording pass does not repeat the size and range
// checks; it relies on the checking pass having accepted the same bytes under the same enabled-bit
// tests. The two walks must therefore change together, and the table must not change between them.
// What gets recorded is shared global state, which mp_config_forget resets before each recording.
u8 byte_sum(const u8* p, u32 n) {
    u8 s = 0;
    for (u32 i = 0; i < n; i++) s = u8(s + p[i]);
    return s;
}

// Zero marks an unknown type. The first pass must refuse it, since a walk adding zero would stay
// on the same entry.
u32 entry_size(u8 type) {
    switch (type) {
    case mp_entry_processor: return 20;
    case mp_entry_bus:
    case mp_entry_ioapic:
    case mp_entry_io_irq:
    case mp_entry_local_irq: return 8;
    default: return 0;
    }
}

// The IO-APIC id field is 4 bits wide on the controllers this system drives.
constexpr u32 ioapic_id_limit = 0x0f;

// Returns the error as well as logging it, so a check can refuse and leave in one statement.
int refuse(const char* why, u32 offset) {
    log_printf(KERN_ERR "multiprocessor table refused: %s (offset %u); using the 8259\n", why, offset);
    return -einval;
}

}  // namespace

// Reads 16 bytes at p, which must be mapped. The bytes, checksum included, have to add up to 0
// modulo 256.
bool mp_floating_pointer_valid(const void* p) {
    auto* f = static_cast<const mp_floating_pointer*>(p);
    return !memcmp(f->signature, "_MP_", 4) && f->length == 1 &&
           byte_sum(static_cast<const u8*>(p), sizeof(*f)) == 0;
}

const mp_floating_pointer* mp_floating_pointer_scan(const void* start, u32 len) {
    auto* p = static_cast<const u8*>(start);
    // Only whole structures are tried: a length of 40 allows offsets 0 and 16, while one below 16
    // finds nothing.
    for (u32 off = 0; off + sizeof(mp_floating_pointer) <= len; off += 16)
        if (mp_floating_pointer_valid(p + off)) return reinterpret_cast<const mp_floating_pointer*>(p + off);
    return nullptr;
}

void mp_config_forget() {
    ioapic_count = 0;
    memset(ioapic_table, 0, sizeof(ioapic_table));
    firmware_irq_count = 0;
    memset(bus_not_pci_bitmap, 0, sizeof(bus_not_pci_bitmap));
    memset(apic_present_id_map, 0, sizeof(apic_present_id_map));
    apic_config_found = 0;
}

int mp_config_parse(const void* table, u32 available, u8 imcr, mp_table_summary* out) {
    auto* base = static_cast<const u8*>(table);
    if (available < sizeof(mp_config_header)) return refuse("header truncated", 0);
    mp_config_header h;
    // Copied out, so the table needs no particular alignment.
    memcpy(&h, base, sizeof(h));
    if (memcmp(h.signature, "PCMP", 4)) return refuse("bad signature", 0);
    // Checked before the checksum, which reads base_length bytes.
    if (h.base_length < sizeof(h) || h.base_length > available) return refuse("bad table length", 4);
    if (byte_sum(base, h.base_length)) return refuse("bad checksum", 7);

    // Pass 1: checks only.
    u32 off = sizeof(h), ioapics = 0, unique_irqs = 0;
    for (u32 i = 0; i < h.entry_count; i++) {
        // Guards the read of the type byte; the size test below then covers the rest of the entry.
        if (off >= h.base_length) return refuse("entry past the end", off);
        u8 type = base[off];
        u32 size = entry_size(type);
        if (!size) return refuse("unknown entry type", off);
        // With a length of 60, a processor entry at 44 would end at 64 and is refused.
        if (off + size > h.base_length) return refuse("entry past the end", off);
        const u8* e = base + off;
        // Disabled controllers are not counted here and not recorded later. The second pass
        // indexes ioapic_table without a bound, so this limit is what keeps it inside.
        if (type == mp_entry_ioapic && (e[3] & 1)) {
            if (e[1] > ioapic_id_limit) return refuse("IO-APIC id out of range", off);
            if (++ioapics > max_ioapics) return refuse("too many IO-APICs", off);
        } else if (type == mp_entry_processor && (e[3] & 1) && e[1] == 0xff) {
            return refuse("processor APIC id out of range", off);
        } else if (type == mp_entry_io_irq) {
            bool dup = false;
            // Looks back over entries already accepted, whose sizes are nonzero. A byte-identical
            // repeat does not count towards the limit.
            for (u32 o = sizeof(h); o < off && !dup; o += entry_size(base[o]))
                dup = base[o] == mp_entry_io_irq && !memcmp(base + o, e, 8);
            if (!dup && ++unique_irqs > firmware_irq_entry_max) {
                log_printf(KERN_ERR "multiprocessor table refused: more than %u interrupt entries; using the 8259\n",
                           firmware_irq_entry_max);
                return -enospc;
            }
        }
        off += size;
    }

    // Pass 2: record.
    mp_config_forget();
    memset(out, 0, sizeof(*out));
    out->lapic_phys = h.lapic_phys;
    out->imcr_present = imcr;
    // A bus counts as not PCI until its entry says otherwise, and so does an id without an entry.
    for (u32 b = 0; b < 256; b++) bit_set_plain(b, bus_not_pci_bitmap);
    off = sizeof(h);
    u32 gsi = 0;
    for (u32 i = 0; i < h.entry_count; i++) {
        const u8* e = base + off;
        // Advanced before the switch, so leaving a case early for a disabled entry still moves on.
        off += entry_size(e[0]);
        switch (e[0]) {
        case mp_entry_processor:
            if (!(e[3] & 1)) break;
            // Set even for a processor that no longer fits in out->cpus, so its APIC id is still
            // known as taken.
            bit_set_plain(e[1], apic_present_id_map);
            if (out->cpu_count < u32(max_cpus)) out->cpus[out->cpu_count++] = {e[1], e[2], u8((e[3] >> 1) & 1)};
            else out->cpus_ignored++;
            break;
        case mp_entry_bus:
            if (!memcmp(e + 2, "PCI", 3)) bit_clear_plain(e[1], bus_not_pci_bitmap);
            break;
        case mp_entry_ioapic: {
            if (!(e[3] & 1)) break;
            ioapic_record& io = ioapic_table[ioapic_count++];
            // The address is put together from little-endian bytes: 00 10 c0 fe gives 0xfec01000.
            io.config = {mp_entry_ioapic, e[1], e[2], e[3], u32(e[4]) | u32(e[5]) << 8 | u32(e[6]) << 16 | u32(e[7]) << 24};
            io.gsi_base = gsi;
            io.pin_count = 24;  // until the controller's own register says otherwise
            // The ranges follow one another: the first controller has 0 to 23, the second 24 to
            // 47.
            io.gsi_end = gsi + io.pin_count - 1;
            gsi += io.pin_count;
            break;
        }
        case mp_entry_io_irq: {
            firmware_irq_entry fe;
            memcpy(&fe, e, sizeof(fe));
            firmware_irq_entry_add(&fe);
            break;
        }
        default:
            break;
        }
    }
    // Set only after the whole table has been recorded.
    apic_config_found = 1;
    out->ioapic_count = ioapic_count;
    out->irq_entry_count = firmware_irq_count;
    return 0;
}

}  // namespace kern
