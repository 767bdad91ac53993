#pragma once
// The firmware's multiprocessor table: the floating pointer, the configuration table with its
// processor, bus, IO-APIC and interrupt entries. A table that fails any check is refused as a
// whole (with one log line) and nothing of it is kept, so start-up falls back to the 8259.
#include "base/percpu.h"
#include "base/types.h"

namespace kern {

struct mp_floating_pointer {
    char signature[4];  // "_MP_"
    u32 config_phys;
    u8 length;          // in 16-byte units: 1
    u8 spec_rev;
    u8 checksum;
    u8 feature[5];      // feature[0] nonzero: a default configuration, no table; feature[1] bit 7: IMCR
};
static_assert(sizeof(mp_floating_pointer) == 16);

struct mp_config_header {
    char signature[4];  // "PCMP"
    u16 base_length;
    u8 spec_rev;
    u8 checksum;
    char oem_id[8];
    char product_id[12];
    u32 oem_table_phys;
    u16 oem_table_size;
    u16 entry_count;
    u32 lapic_phys;
    u16 ext_length;
    u8 ext_checksum;
    u8 reserved;
};
static_assert(sizeof(mp_config_header) == 44);

constexpr u8 mp_entry_processor = 0, mp_entry_bus = 1, mp_entry_ioapic = 2, mp_entry_io_irq = 3,
             mp_entry_local_irq = 4;

struct mp_cpu_info {
    u8 apic_id;
    u8 version;
    u8 boot_cpu;
};

struct mp_table_summary {
    u32 lapic_phys;
    u32 cpu_count;
    mp_cpu_info cpus[max_cpus];
    u32 cpus_ignored;
    u32 ioapic_count;
    u32 irq_entry_count;
    u8 imcr_present;
};

// 1 when the 16 bytes at p are a valid floating pointer.
bool mp_floating_pointer_valid(const void* p);
// Finds a floating pointer in [start, start + len) on 16-byte boundaries; nullptr when none.
const mp_floating_pointer* mp_floating_pointer_scan(const void* start, u32 len);

// Checks the configuration table of `available` readable bytes, then, only when every check
// passed, records its IO-APICs, buses, interrupt entries and present APIC ids. 0, or -22 for a
// malformed table, -28 when its interrupt entries overflow the system's table.
int mp_config_parse(const void* table, u32 available, u8 imcr, mp_table_summary* out);

// Forgets what a parse recorded (tests, and start-up when it gives up on the APICs later).
void mp_config_forget();

}  // namespace kern
