#pragma once
// The board's device data builders (each fills a static record for its device's driver and
// returns it) and the small hooks drivers call back: bus recovery, port control, power-up
// waits, wake-port holds. GPIO numbers come from the firmware's GPIO table and are -1 when a
// name is absent.
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/irq/irq_action.h"
#include "platform_soc/sfi_tables.h"
#include "platform_soc/soc_services.h"

namespace kern {

// ---- the builder table the start-up walk pairs with the firmware's device entries
extern const device_builder_entry soc_device_builders[];
extern const u32 soc_device_builder_count;

// ---- board kind
// Kind B: ident_w3 of 4 or 5; everything else kind A.
bool board_kind_b();
bool board_ident_zero();

// ---- I2C bus recovery
struct i2c_recovery_lines {
    u32 clock, clock_function, data, data_function;
};
int i2c_bus_recover(int bus);

// ---- port control
struct port_ctl_record {
    u32 group;
    int wake_line;               // -1: none
    int lines[4];                // control lines 1-4 (-1: absent)
    int functions[4];            // each line's normal pin function
    device_record* dev;
    irq_handler_fn handler;
};
constexpr int port_ctl_ports = 4;
extern port_ctl_record port_ctl_records[port_ctl_ports];
extern device_record* port_ctl_owner[port_ctl_ports];
int port_ctl_claim(int port, device_record* dev);
int port_ctl_power(int port, int on);
int port_ctl_wake_irq(int port, device_record* dev, irq_handler_fn handler);
int port_ctl_line4(int port, int on);

// ---- power-up stamp and wait
struct power_up_record {
    u64 stamp;     // tick count at power-on; 0 = none
    u16 delay_ms;  // the device's power-up delay
};
void board_power_stamp(power_up_record* r);
void board_power_up_wait(const power_up_record* r);

// ---- wake-port hooks
struct device_record;

struct wake_port_record {
    spinlock lock;
    s32 usage;             // runtime power references
    u8 source_held;
    u8 idle_forbidden;     // the device's power state forbids an idle request
    void (*hooks[4])(wake_port_record* port);  // run on release
    u32 hook_count;
    u32 idle_requests;
    const device_record* device;   // the device the port wakes, named by its events (may be null)
};
void wake_port_hold(wake_port_record* port);
void wake_port_release(wake_port_record* port);

// ---- builders and hooks
struct gpio_triple_record {
    int line[3];
};
void* board_gpio_triple_build(const sfi_device_entry* entry);
void board_hook_none();
int board_hook_zero();
int board_revision_quirk(u32* flags);
int board_controller_quirk(u32* flags);
int board_display_power_on();
int board_callback_store(int slot, void (*callback)());
void board_field_set(u32* field);
struct spi_chip_record {
    u32 values[6];
    int line;
};
void* board_spi_chip_build(const sfi_device_entry* entry);
struct calibration_record {
    s32 values[5];
    s32 scale, shift;
    int line;
};
void* board_calibration_build(const sfi_device_entry* entry);
struct spi_controller_record {
    u32 speed;
    u32 modes[4];
    u32 flags[3];
    int lines[2];
};
void* board_spi_controller_build(const sfi_device_entry* entry);
void* board_spi_controller_named_build(const sfi_device_entry* entry);
struct three_line_record {
    int lines[3];
    int irq;
    u32 mask;
    int (*power)(three_line_record* r);
};
void* board_three_line_build(const sfi_device_entry* entry);
int board_output_line_set(int level);
int board_lazy_line_set(int level);
u32 board_name_choice(const char* given);
u32 board_soc_name(const char** name);
int board_refusing_hook(int which);
void board_strobe_write(uptr base, u32 a, u32 b);
int board_soc_kind_lookup(u32 key);
int board_line_irq_request(int line, irq_handler_fn handler, void* cookie);
void board_line_irq_free(int line, void* cookie);
void board_callback_pair_set(int (*callback)(void* arg), void* arg);
int board_callback_pair_call();
void board_reset_pulse(int line);
struct fixed_record {
    u32 a, b;
};
void* board_fixed_build(const sfi_device_entry* entry);
struct panel_record {
    u32 height, width;
    int lines[2];
};
void* board_panel_build(const sfi_device_entry* entry);
struct single_line_record {
    int line;
};
void* board_single_line_build(const sfi_device_entry* entry);
// The camera sensors' SFI handler behind a builder-table entry.
void* board_camera_build(const sfi_device_entry* entry);

struct controller_register_pair {
    u16 first, second;
};
int board_controller_registers_clear(const controller_register_pair* r);
int board_controller_registers_save();
int board_controller_registers_restore();
struct fixed_lines_record {
    u32 lines[2];
    u32 reserved[3];
};
static_assert(sizeof(fixed_lines_record) == 20);
board_device_record* board_fixed_lines_device();
int board_pad_quirk(u8 pci_revision);

// Test support: forgets the builders' remembered lines and callbacks.
void board_builders_reset();

}  // namespace kern
