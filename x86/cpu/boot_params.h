#pragma once
// The 4096-byte boot parameter block the boot loader hands over, and the link-time objects the
// image entry fills before paging is on. The entry itself reads only loader_flags and
// command_line_phys; the rest of the layout is ours and read later from the copy.
#include "base/hw.h"
#include "base/lib/boot_option.h"
#include "base/types.h"

namespace kern {

// One firmware memory-map entry as the firmware reports it (20 bytes, packed).
struct firmware_map_entry {
    u64 base;
    u64 length;
    u32 type;
} __attribute__((packed));
static_assert(sizeof(firmware_map_entry) == 20);

constexpr u32 firmware_map_usable = 1;
constexpr u32 firmware_map_max = 128;

constexpr u8 loader_keep_segments = 0x40;  // loader_flags: keep the loader's segment registers
constexpr u32 command_line_copy_size = 2048;
constexpr u32 boot_block_size = 4096;

struct boot_param_block {
    u8 unused0[0x1e8];
    u8 firmware_map_count;  // entries in firmware_map (untrusted: may exceed the table)
    u8 unused1[0x211 - 0x1e9];
    u8 loader_flags;
    u8 unused2[0x218 - 0x212];
    u32 ramdisk_phys;  // physical address of the ramdisk, 0 when there is none
    u32 ramdisk_size;  // bytes
    u8 unused3[0x228 - 0x220];
    u32 command_line_phys;  // zero-terminated string; 0 means no command line
    u8 unused4[0x250 - 0x22c];
    u64 setup_data_phys;  // first block of the loader's setup-data list, 0 when there is none
    u8 unused6[0x2d0 - 0x258];
    firmware_map_entry firmware_map[firmware_map_max];
    u8 unused5[boot_block_size - 0x2d0 - firmware_map_max * sizeof(firmware_map_entry)];
} __attribute__((packed));
static_assert(sizeof(boot_param_block) == boot_block_size);
static_assert(offsetof(boot_param_block, firmware_map_count) == 0x1e8);
static_assert(offsetof(boot_param_block, loader_flags) == 0x211);
static_assert(offsetof(boot_param_block, ramdisk_phys) == 0x218);
static_assert(offsetof(boot_param_block, ramdisk_size) == 0x21c);
static_assert(offsetof(boot_param_block, command_line_phys) == 0x228);
static_assert(offsetof(boot_param_block, setup_data_phys) == 0x250);
static_assert(offsetof(boot_param_block, firmware_map) == 0x2d0);

// The header of each block of the setup-data list; `length` payload bytes follow it. The
// list ends at a next of 0.
struct setup_data_header {
    u64 next;  // physical address of the next block
    u32 type;
    u32 length;
} __attribute__((packed));
static_assert(sizeof(setup_data_header) == 16);

// PAE entries as the entry writes them.
constexpr u32 page_entry_flags = 0x003;       // present, writable
constexpr u32 directory_entry_flags = 0x067;  // present, writable, user, accessed, dirty
constexpr u32 kernel_virtual_base = 0xc0000000;

// Link-time objects of the image (filled by kernel_entry_32 at their physical addresses).
extern "C" {
extern u64 initial_pmd[512];
extern u64 initial_fixmap_table[512];
extern boot_param_block boot_block_copy;
extern char command_line_copy[command_line_copy_size];  // may be unterminated

// Whether the boot command line holds the word exactly.
inline bool boot_command_line_has(const char* word) {
    return boot_option_present(command_line_copy, command_line_copy_size, word);
}
extern u32 initial_table_end;   // virtual address just past the last early table
extern u32 mapped_pfn_limit;    // pages mapped from physical 0
extern u32 boot_stack_top_ptr;  // virtual top of the boot stack
extern descriptor_pointer boot_gdt_descriptor;  // selector 0x18: flat data
// From the linker script: the bound the entry compares the next entry value against, and
// the zeroed-data area, and the image's end (the early table area starts there, after the
// symbol table that follows the zeroed data).
extern char boot_table_bound[];
extern char zeroed_data_start[];
extern char zeroed_data_end[];
extern char image_end[];
}

}  // namespace kern
