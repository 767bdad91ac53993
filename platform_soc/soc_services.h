#pragma once
// The services through which the SoC code reaches GPIO pins, voltage supplies, the SoC clock
// outputs, board devices, I2C and SPI declarations and PCI configuration space. Results are 0
// or a negative error unless said otherwise.
//
// The hardware half sits behind one backend table. A PC has none of that hardware, so the
// image's backend answers -19 (or null); host tests install a backend that records each call.
// Board devices are ours (records on base/device.h, a list of the added ones), and so are the
// I2C and SPI declarations, which wait for their adapter.
#include "base/device.h"
#include "base/lib/list.h"
#include "base/pci/pci.h"
#include "base/types.h"

namespace kern {

struct supply_record;       // the backend's handle of a voltage supply
struct i2c_adapter_record;  // the backend's bus
struct i2c_client_record;   // the backend's device on a bus

// A device's resource: an address range or an interrupt line (start = end = line).
struct resource_record {
    u64 start, end;
    u32 flags;
    const char* name;
};
constexpr u32 resource_flag_memory = 0x200, resource_flag_irq = 0x400;

// What a board declares of an I2C or SPI device (the bus driver binds it).
struct i2c_board_record {
    char type[20];
    u16 address;
    u16 flags;
    void* platform_data;
    int irq;
};
struct spi_board_record {
    char alias[32];
    void* platform_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_number;
    u16 chip_select;
    u8 mode;
};

struct board_device_record {
    device_record dev;
    char name[24];
    int instance;  // -1: none
    resource_record* resources;
    u32 resource_count;
    void* platform_data;  // the copy board_device_add_data made, or the owner's static data
    u32 platform_data_size;
    u64 dma_mask;
    u8 added;      // on the list of added devices
    u8 allocated;  // made by board_device_create (freed with its last put)
    u8 data_owned; // platform_data is a copy of ours (else the owner's static record)
    list_node link;
};

struct board_device_info {
    device_record* parent;
    const char* name;
    int instance;
    const resource_record* resources;
    u32 resource_count;
    const void* data;
    u32 data_size;
    u64 dma_mask;
};

struct soc_backend_ops {
    int (*gpio_claim)(u32 line, const char* label);
    void (*gpio_release)(u32 line);
    int (*gpio_set_input)(u32 line);
    int (*gpio_set_output)(u32 line, int level);
    void (*gpio_write)(u32 line, int level);
    int (*gpio_read)(u32 line);
    int (*gpio_read_sleepable)(u32 line);
    int (*gpio_set_alt_function)(u32 line, int function);
    int (*gpio_line_to_irq)(u32 line);
    supply_record* (*supply_get)(device_record* dev, const char* name);
    int (*supply_set_voltage)(supply_record* supply, int min_uv, int max_uv);
    int (*supply_enable)(supply_record* supply);
    int (*supply_disable)(supply_record* supply);
    void (*supply_put)(supply_record* supply);
    int (*osc_clock_set)(u32 output, u32 khz);
    int (*power_switch)(int on);
    i2c_adapter_record* (*i2c_adapter_get)(int bus);
    i2c_client_record* (*i2c_device_create)(i2c_adapter_record* adapter, const i2c_board_record* board);
    // An adapter's bus number (for binding the records declared before it came).
    int (*i2c_adapter_bus)(i2c_adapter_record* adapter);
    // A device added to or removed from the board (null: nobody watches).
    void (*board_device_event)(board_device_record* dev, int added);
    // Waits of the board code: a busy wait and a sleep, in microseconds (null: the real ones;
    // a test's backend advances its own time instead).
    void (*delay_us)(u32 us);
    void (*sleep_us)(u32 us);
};

// Installs the backend (null: the absent one). Start-up and tests only.
void soc_backend_install(const soc_backend_ops* ops);
const soc_backend_ops* soc_backend();

int gpio_claim(u32 line, const char* label);
void gpio_release(u32 line);
int gpio_set_input(u32 line);
int gpio_set_output(u32 line, int level);
void gpio_write(u32 line, int level);
int gpio_read(u32 line);
int gpio_read_sleepable(u32 line);
int gpio_set_alt_function(u32 line, int function);
int gpio_line_to_irq(u32 line);

// A handle, or an error value from -4095 to -1.
supply_record* supply_get(device_record* dev, const char* name);
int supply_set_voltage(supply_record* supply, int min_uv, int max_uv);
int supply_enable(supply_record* supply);
int supply_disable(supply_record* supply);
void supply_put(supply_record* supply);

// 19200 starts the clock output, 0 stops it.
int soc_osc_clock_set(u32 output, u32 khz);
int soc_power_switch(int on);

// The waits of the SoC code, through the backend's time when it keeps one.
void soc_delay_us(u32 us);
void soc_sleep_us(u32 us);
inline void soc_sleep_ms(u32 ms) { soc_sleep_us(ms * 1000); }

board_device_record* board_device_create(const char* name, int instance);
int board_device_add_data(board_device_record* dev, const void* data, u32 size);
int board_device_add(board_device_record* dev);
int board_device_register(board_device_record* dev);  // a static record
void board_device_put(board_device_record* dev);        // drops one not added
void board_device_remove(board_device_record* dev);     // removes one added (and drops it)
void board_device_unregister(board_device_record* dev); // a static record
// The device, or an error value.
board_device_record* board_device_register_full(const board_device_info* info);
// The added device of that name and instance, or null.
board_device_record* board_device_find(const char* name, int instance);
// Called after a device that owns an interrupt line was registered (nothing to do on a board
// whose lines are routed at start-up; the hook keeps the call sites the builders expect).
void board_post_register_hook();

int spi_board_info_register(const spi_board_record* records, u32 count);
u32 spi_board_declared_count();
const spi_board_record* spi_board_declared(u32 index);

i2c_adapter_record* i2c_adapter_get(int bus);
i2c_client_record* i2c_device_create(i2c_adapter_record* adapter, const i2c_board_record* board);
int i2c_board_info_register(int bus, const i2c_board_record* records, u32 count);
// An adapter came: creates the clients declared for its bus. The number created.
int i2c_adapter_arrived(i2c_adapter_record* adapter);
u32 i2c_board_pending_count();

// PCI configuration space and the device lookups are base/pci's own (pci_config_read16,
// pci_config_read32, pci_config_write32, pci_device_by_bus_slot, pci_device_iterate).

// Test support: forgets every board device, declaration and the backend.
void soc_services_reset();

}  // namespace kern
