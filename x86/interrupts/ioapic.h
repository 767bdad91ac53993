#pragma once
// The IO-APICs: one record per controller, 64-bit routing entries, the firmware's interrupt
// entries, per-CPU vector maps with allocation and moves between CPUs, and the chip
// operations the interrupt layer calls for interrupts routed here.
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "x86/interrupts/apic.h"
#include "x86/interrupts/irq_vectors.h"

namespace kern {

struct irq_descriptor;
struct irq_chip_ops;

constexpr u32 max_ioapics = 8;
constexpr u32 ioapic_max_pins = 128;

// Routing entry bits.
constexpr u64 ioapic_entry_vector = 0xff;
constexpr u32 ioapic_delivery_shift = 8;
constexpr u64 ioapic_entry_delivery = 0x700;
constexpr u64 ioapic_entry_logical = 1u << 11;
constexpr u64 ioapic_entry_status = 1u << 12;
constexpr u64 ioapic_entry_active_low = 1u << 13;
constexpr u64 ioapic_entry_remote_irr = 1u << 14;
constexpr u64 ioapic_entry_level = 1u << 15;
constexpr u64 ioapic_entry_masked = 1u << 16;
constexpr u32 ioapic_dest_shift = 56;
constexpr u32 ioapic_delivery_fixed = 0, ioapic_delivery_lowest = 1, ioapic_delivery_smi = 2,
              ioapic_delivery_extint = 7;

// The decoded fields of a routing entry.
struct ioapic_route {
    u8 vector;
    u8 delivery_mode;
    u8 logical;
    u8 active_low;
    u8 level;
    u8 masked;
    u8 destination;
};
constexpr u64 ioapic_entry_encode(const ioapic_route& r) {
    return u64(r.vector) | (u64(r.delivery_mode & 7) << ioapic_delivery_shift) |
           (r.logical ? ioapic_entry_logical : 0) | (r.active_low ? ioapic_entry_active_low : 0) |
           (r.level ? ioapic_entry_level : 0) | (r.masked ? ioapic_entry_masked : 0) |
           (u64(r.destination) << ioapic_dest_shift);
}
constexpr ioapic_route ioapic_entry_decode(u64 e) {
    return {u8(e & 0xff), u8((e >> ioapic_delivery_shift) & 7), u8((e >> 11) & 1), u8((e >> 13) & 1),
            u8((e >> 15) & 1), u8((e >> 16) & 1), u8(e >> ioapic_dest_shift)};
}

// The firmware's 8-byte interrupt entry.
struct firmware_irq_entry {
    u8 entry_type;
    u8 irq_type;          // 0 vectored interrupt
    u16 flags;            // bits 0-1 polarity, 2-3 trigger
    u8 source_bus;
    u8 source_bus_irq;    // PCI: bits 2-6 slot, 0-1 pin
    u8 dest_ioapic_id;    // 0xff: every IO-APIC
    u8 dest_pin;
};
static_assert(sizeof(firmware_irq_entry) == 8);
constexpr u32 firmware_irq_entry_max = 256;
extern firmware_irq_entry firmware_irq_entries[firmware_irq_entry_max];
extern u32 firmware_irq_count;

struct ioapic_config_record {
    u8 entry_type;
    u8 apic_id;
    u8 version;
    u8 flags;
    u32 mmio_phys;
};
struct ioapic_record {
    u32 pin_count;
    u64* saved_entries;
    ioapic_config_record config;
    u32 gsi_base;
    u32 gsi_end;
    u32 programmed_pins[ioapic_max_pins / 32];
};
extern ioapic_record ioapic_table[max_ioapics];
extern u32 ioapic_count;

struct ioapic_pin_entry {
    u32 ioapic;
    u32 pin;
    ioapic_pin_entry* next;
};

struct irq_config_record {
    ioapic_pin_entry* pins;
    cpu_bits domain;
    cpu_bits old_domain;
    u8 vector;
    u8 move_in_progress;
};
static_assert(sizeof(irq_config_record) == 16);

struct ioapic_pin_attributes {
    s32 ioapic;
    s32 pin;
    s32 trigger;   // 0 edge, 1 level, -1 look it up
    s32 polarity;  // 0 high, 1 low
};

struct ioapic_access_ops {
    u32 (*read)(u32 ioapic, u32 reg);
    void (*write)(u32 ioapic, u32 reg, u32 value);
    void (*modify)(u32 ioapic, u32 reg, u32 value);
    void (*eoi)(u32 ioapic, u32 vector);  // the EOI register (version 0x20 and later)
};
extern const ioapic_access_ops ioapic_access_native;
extern const ioapic_access_ops* ioapic_access;
// The register windows the native access uses (fixed mappings in the image).
extern volatile u32* ioapic_mmio_windows[max_ioapics];

extern spinlock ioapic_register_lock;
extern spinlock vector_table_lock;
extern u32 system_vector_bitmap[8];
extern u32 lowest_system_vector;
extern u32 vector_cursor;
extern u32 vector_cursor_offset;
extern u32 bus_not_pci_bitmap[8];
extern u32 ioapic_legacy_irq_mask;
extern u32 gsi_limit;
extern u32 first_dynamic_irq;
extern s32 pirq_redirect[8];
struct extint_location {
    s32 ioapic;
    s32 pin;
};
extern extint_location extint_pin_location;
extern u8 ioapic_setup_skipped;
extern u8 ioapic_reselect_on_modify;
extern const irq_chip_ops ioapic_chip;
extern const irq_chip_ops lint0_chip;

// Entries.
u64 ioapic_entry_read(u32 ioapic, u32 pin);
void ioapic_entry_write(u32 ioapic, u32 pin, u64 entry);
u64 ioapic_entry_read_locked(u32 ioapic, u32 pin);
void ioapic_entry_write_locked(u32 ioapic, u32 pin, u64 entry);
int ioapic_save_all_entries();
void ioapic_mask_all_saved();
void ioapic_restore_all_entries();
void ioapic_resume_ids();
void ioapic_clear_pin(u32 ioapic, u32 pin);
void ioapic_clear_all();
void ioapic_disable_for_shutdown();
void ioapic_eoi_pin(u32 ioapic, u32 pin, u32 vector);
u32 ioapic_id_of(u32 ioapic);
u32 ioapic_mmio_address_of(u32 ioapic);
const ioapic_record* ioapic_gsi_config_of(u32 ioapic);
void ioapic_marker_write();

// Firmware table.
int firmware_irq_entry_add(const firmware_irq_entry* e);
int firmware_irq_trigger(const firmware_irq_entry* e);
int firmware_irq_polarity(const firmware_irq_entry* e);
u32 firmware_pin_to_irq(const firmware_irq_entry* e, u32 ioapic, u32 pin);
int ioapic_pci_irq_lookup(u32 bus, u32 slot, u32 pin, ioapic_pin_attributes* out);
int ioapic_for_gsi(u32 gsi);
int ioapic_pin_for_gsi(int ioapic, u32 gsi);
int ioapic_override_irq(u32 gsi, s32* trigger, s32* polarity);
void ioapic_setup_gsi_extra(u32 gsi);
int ioapic_setup_pin_once(u32 irq, s32 node, const ioapic_pin_attributes* attr);
int ioapic_pin_route(void* device, u32 irq, const ioapic_pin_attributes* attr);
u32 first_dynamic_irq_get();
// The firmware entry routing this irq (legacy bus irq or PCI GSI), or -1.
int firmware_irq_entry_find(u32 ioapic, u32 pin);

// Vectors.
int vector_assign(u32 irq, irq_config_record* cfg, cpu_bits mask);
int vector_assign_locked(u32 irq, irq_config_record* cfg, cpu_bits mask);
void vector_release(u32 irq, irq_config_record* cfg);
int vector_in_use_anywhere(u32 vector);
void vector_map_cpu_online(int cpu);
void vector_tables_init();
// The irq a vector of this CPU is mapped to, or -1.
s32 vector_irq_of(u32 vector);

int ioapic_irq_setup(u32 irq, s32 node, const ioapic_pin_attributes* attr);
int dynamic_irq_create(u32 lowest, s32 node);
int dynamic_irq_create_any();
void dynamic_irq_destroy(u32 irq);
void ioapic_support_disable();
// Sets up every pin the firmware table names (start-up); the number of pins routed.
int ioapic_boot_routing();
// The chip data of an irq (nullptr when none); the legacy records 0-15 always exist.
irq_config_record* irq_config_of(u32 irq);
int irq_config_pin_add(irq_config_record* cfg, u32 ioapic, u32 pin);

// Chip operations.
u32 ioapic_irq_startup(irq_descriptor* d);
void ioapic_irq_mask(irq_descriptor* d);
void ioapic_irq_unmask(irq_descriptor* d);
void ioapic_ack_edge(irq_descriptor* d);
void ioapic_ack_level(irq_descriptor* d);
int ioapic_irq_set_affinity(irq_descriptor* d, cpu_bits mask, bool force);
int irq_vector_retrigger(irq_descriptor* d);

// Moves.
void irq_move_cleanup_send(irq_config_record* cfg);
void irq_move_cleanup_handler(register_frame* frame);
void irq_move_complete(irq_config_record* cfg);
void irq_move_force_complete(u32 irq);

}  // namespace kern
