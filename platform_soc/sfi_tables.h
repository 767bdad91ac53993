#pragma once
// The SoC firmware's tables: a system table naming a device table, a GPIO table, a platform
// timer table and the platform identification record. The start-up walk checks and reads
// them once; this file holds their formats, what the walk keeps (the GPIO table view, the timer
// copies, the registration arrays, the identification record) and the run-time side: lookups,
// the device handlers, registration and teardown of the collected devices, the board-variant
// device and the identification files.
//
//   system table "SYST": header, then 64-bit physical addresses of the other tables
//   every table: 24-byte header {signature[4], length, revision, checksum, oem[6], oem table[8]},
//                bytes summing to 0 over `length`; entries fill the rest exactly
#include "base/types.h"
#include "platform_soc/soc_services.h"
#include "sched/waits/notifier.h"

namespace kern {

struct [[gnu::packed]] sfi_table_header {
    char signature[4];
    u32 length;
    u8 revision;
    u8 checksum;
    char oem_id[6];
    char oem_table_id[8];
};
static_assert(sizeof(sfi_table_header) == 24);

struct [[gnu::packed]] sfi_device_entry {
    u8 bus_type;
    u8 host_number;
    u16 address;
    u8 irq;  // 0xff: none
    u32 max_frequency;
    char name[16];  // NUL-padded, not necessarily terminated
};
static_assert(sizeof(sfi_device_entry) == 25);

struct [[gnu::packed]] sfi_gpio_entry {
    char controller_name[16];
    u16 pin;
    char pin_name[16];
};
static_assert(sizeof(sfi_gpio_entry) == 34);

struct [[gnu::packed]] sfi_timer_entry {
    u64 physical_address;
    u32 frequency_hz;
    u32 irq;
};
static_assert(sizeof(sfi_timer_entry) == 16);

struct [[gnu::packed]] platform_ident_record {
    u16 ident_w0, ident_w1, ident_w2, ident_w3, ident_w4, ident_w5;
    u8 ident_tail[10];
};
static_assert(sizeof(platform_ident_record) == 22);

// Bus types of device entries (the firmware's numbering).
constexpr u8 sfi_bus_spi = 0, sfi_bus_i2c = 1, sfi_bus_controller = 2, sfi_bus_platform = 3;
constexpr u8 sfi_irq_none = 0xff;

struct sfi_gpio_view {
    const sfi_gpio_entry* first;
    s32 count;
};

constexpr u32 sfi_timer_max = 8;
struct sfi_timer_table {
    sfi_timer_entry entries[sfi_timer_max];
    u32 count;
    u32 in_use[sfi_timer_max];
};

constexpr u32 soc_array_max = 24;
struct soc_registration_arrays {
    board_device_record* devices[soc_array_max];
    u32 device_count;
    spi_board_record spi[soc_array_max];
    u32 spi_count;
    i2c_board_record i2c[soc_array_max];
    int i2c_bus[soc_array_max];
    u32 i2c_count;
};

// The builder-table entry the walk pairs with a device entry of the same name and bus type:
// its handler returns the device's platform data (or null).
struct device_builder_entry {
    const char* name;
    u8 bus_type;
    void* (*handler)(const sfi_device_entry* entry);
};

struct board_variant_pdata {
    const platform_ident_record* ident;
    const void* table;
    u32 count;
};

// How the walk reads physical memory: a readable view of [address, address + size), or null.
struct sfi_memory_ops {
    const u8* (*map)(u64 address, u32 size);
    void (*unmap)(const u8* view, u32 size);
};

// ---- what the walk keeps
extern sfi_gpio_view sfi_gpio_table;
extern sfi_timer_table sfi_timers;
extern soc_registration_arrays soc_arrays;
extern platform_ident_record platform_ident;
extern u32 sfi_irq_slots[9];
extern notify_chain_blocking device_list_chain;
// 0 when no SoC tables were found; else the kind of the boot CPU's SoC (2, 3, 4).
extern u32 soc_chip_kind;

// ---- the start-up walk (ours)
// Finds the system table in the firmware area [from, from + size) at 16-byte steps (or at
// `exact`, when not 0), checks it and every table it names, and fills what the walk keeps.
// 0 when tables were found and read, -2 when none was found, -22 when they are malformed (then
// nothing is kept and soc_chip_kind stays 0).
int sfi_tables_walk(const sfi_memory_ops* memory, u64 from, u32 size, u64 exact,
                    const device_builder_entry* builders, u32 builder_count, u32 cpu_model);
// The kind a boot CPU model stands for (0: not a SoC model).
u32 soc_chip_kind_of_model(u32 model);
// Forgets what the walk kept (tests, and a walk that failed part way).
void sfi_tables_forget();
// Adds a board device a builder made to the platform array (bounded; extras are logged and
// dropped): 0 or -28.
int soc_board_device_collect(board_device_record* dev);

// ---- the run-time side
int sfi_gpio_by_name(const char* name);
sfi_timer_entry* sfi_timer_entry_take(u32 hint);
void sfi_timer_entry_release(sfi_timer_entry* entry);
void sfi_device_entry_print(const sfi_device_entry* entry, const device_builder_entry* builder);
void sfi_platform_device_add(const sfi_device_entry* entry);
int sfi_irq_slot_record(const sfi_device_entry* entry, u32 n);
void soc_devices_register_arrays();
void sfi_devices_unregister_arrays();
int sfi_static_device_notify(notify_block* block, unsigned long event, void* data);
// The static device sfi_static_device_notify registers and unregisters.
extern board_device_record sfi_static_device;
int board_variant_device_register();
bool soc_chip_kind_is_2();
u32 sfi_boot_value_get();
// One of the seven identification files: word 0..5, or 6 for the tail. Bytes written.
long platform_ident_show(u32 which, char* page);
// Patches the identification words into the placeholder behind the marker of the command
// line `line` (of `size` bytes). 0 when patched, -2 when a marker is missing, -28 when the
// placeholder is too short.
int platform_ident_cmdline_patch(char* line, u32 size);
// Publishes the identification files under the firmware directory (start-up, when tables
// were found).
int platform_ident_files_add();

// Texts the Parts leave to us (placeholders: no board of ours ships them).
extern const char board_variant_device_name[];
extern const char platform_ident_marker_first[];
extern const char platform_ident_marker_second[];

}  // namespace kern
