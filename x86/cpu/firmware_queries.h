#pragma once
// What the processor layer answers about firmware areas: which option ROM in the legacy window
// belongs to a PCI device, whether a range touches the firmware memory map, and how a window of
// free physical addresses is narrowed so that new device memory avoids firmware areas.
#include "base/types.h"
#include "x86/cpu/boot_params.h"

namespace kern {

struct range_record;
struct pci_device_record;

// Option ROMs found at boot; an entry whose end is 0 ends the table.
constexpr u32 adapter_rom_slots = 6;
extern range_record adapter_rom_ranges[adapter_rom_slots];

// The firmware memory map as handed over (entries of size 0 or whose end wraps are left out).
struct firmware_memory_map_record {
    u32 count;
    firmware_map_entry entries[firmware_map_max];
};
extern firmware_memory_map_record firmware_memory_map;

// The entry of adapter_rom_ranges whose ROM names the device, or null. ROM bytes are not
// trusted: every read stays inside the ROM's own range, and an entry that points outside it is
// skipped.
range_record* adapter_rom_find(const pci_device_record* dev);
u64 adapter_rom_size(const pci_device_record* dev);
// The device has exactly these ids, or its driver's table holds an entry with both.
bool adapter_rom_id_match(const pci_device_record* dev, u32 vendor, u32 device);
// An uncached mapping of the device's whole ROM, or null; and its undoing.
void* adapter_rom_map(const pci_device_record* dev);
void adapter_rom_unmap(void* mapping);

// 1 when an entry of the map with that type (0: any) overlaps [start, end).
int firmware_map_range_any(u64 start, u64 end, u32 type);
// Narrows a free-address window (a memory range) so that an allocation avoids firmware areas.
void resource_range_avoid_firmware_map(range_record* window);

// Start-up: the firmware map copied from the boot block, and the legacy window scanned for
// option ROMs (signature 0x55 0xaa on each 2 KB boundary of 0xc0000..0xdffff).
void firmware_memory_map_load(const boot_param_block* block);
u32 adapter_roms_scan(u64 window_start, u64 window_end);

}  // namespace kern
