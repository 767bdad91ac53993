#pragma once
// The register debug interface: a one-line command names an access (read or write, a width, a
// space, an address and what the space needs), the command file's write parses and keeps it,
// and its read performs it and prints the values (or why the command was refused).
//
//   r8 r4 r2 r1 | rd (the space's width)   w8 w4 w2 w1
//   mmio ADDR [COUNT|VALUE]                    memory-mapped, of a PCI device's window
//   port PORT [COUNT|VALUE]                    I/O ports
//   pci BUS DEV FN OFFSET [COUNT|VALUE]        configuration space, domain 0
//   msg_bus PORT REG [COUNT|VALUE]             the message bus, 32 bits
//   msr [all] REG [CPU] [VALUE]                model-specific registers, 64 bits
//   i2c BUS DEV REG [VALUE]                    a byte of an I2C device, bus 0-9
//   ctl ADDR [COUNT|VALUE]                     controller registers by message, 32 bits
#include "base/types.h"

namespace kern {

struct pci_device_record;
struct text_iterator;

enum register_space : u8 {
    register_space_none = 0,
    register_space_memory = 1,
    register_space_port = 2,
    register_space_pci = 3,
    register_space_message_bus = 4,
    register_space_msr = 5,
    register_space_i2c = 6,
    register_space_controller = 7,
};

constexpr u32 register_reply_size = 256;
constexpr u32 register_line_size = 96;
constexpr u32 register_count_max = 4096;

struct register_command {
    u8 write;     // 0 read, 1 write
    u8 width;     // bytes: 1, 2, 4, 8
    u8 space;     // register_space
    u8 valid;
    u32 count;    // reads
    u64 address;  // address, port, offset or register number
    u64 value;    // writes
    u32 bus, device, function;  // PCI; the message bus's port in `bus`; I2C bus and device
    s32 cpu;                    // model-specific registers: -1 all
};

// The accesses a command performs; the image's reach the hardware, tests install fakes.
struct register_access_ops {
    // A readable and writable view of the registers at a physical address, or null.
    volatile void* (*memory_map)(u64 address, u32 size);
    void (*memory_unmap)(volatile void* view, u32 size);
    // The device whose memory window holds the address (its power held while the access runs).
    pci_device_record* (*window_device)(u64 address);
    u32 (*port_read)(u16 port, u32 width);
    void (*port_write)(u16 port, u32 width, u32 value);
    int (*pci_read)(u32 bus, u32 devfn, u32 offset, u32 width, u32* value);
    int (*pci_write)(u32 bus, u32 devfn, u32 offset, u32 width, u32 value);
    int (*message_bus_read)(u32 port, u32 reg, u32* value);
    int (*message_bus_write)(u32 port, u32 reg, u32 value);
    int (*controller_read)(u32 address, u32* value);
    int (*controller_write)(u32 address, u32 value);
    int (*i2c_read)(u32 bus, u32 device, u32 reg, u8* value);
    int (*i2c_write)(u32 bus, u32 device, u32 reg, u8 value);
    int (*msr_read)(int cpu, u32 reg, u64* value);
    int (*msr_write)(int cpu, u32 reg, u64 value);
    u32 (*cpus_online)();  // a mask
};

extern const register_access_ops register_access_hardware;
void register_access_install(const register_access_ops* ops);  // null: the hardware's

// Parses and keeps a command (the text need not be terminated): the length, or -22 with the
// reply text set.
long register_command_parse(const char* text, u32 length);
// Performs the kept command, or prints the reply text of a refused one.
void register_command_perform(text_iterator* it);
// Prints the last command line.
void register_last_line_show(text_iterator* it);
const register_command& register_command_kept();
const char* register_reply_text();

// Publishes the command and last-command files in the debug file system.
int register_debug_files_add();
// At the debug file system's first mount: the files, once, when the boot line asks for them
// ("soc.registers").
void register_debug_publish();

}  // namespace kern
