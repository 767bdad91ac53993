#pragma once
// What the boot shim leaves in low memory (linked at physical = virtual addresses below 2 MB;
// after paging is on they are reached at their address + 0xc0000000).
#include "base/hw.h"
#include "x86/cpu/boot_params.h"

// The shim's code, constants and data: the image links them by these sections into its low
// segment, and the link checks that nothing of the shim lies (or points) above it.
#define KERN_BOOT_SHIM_TEXT __attribute__((section(".boot_shim.text")))
#define KERN_BOOT_SHIM_RODATA __attribute__((section(".boot_shim.rodata")))
#define KERN_BOOT_SHIM_DATA __attribute__((section(".boot_shim.data")))

namespace kern {
// The loader's command line with the image name and the shim's own words stripped from its
// front. Larger than the kernel's copy, so the entry's fixed-size copy never reads past it.
constexpr u32 boot_shim_line_size = 4096;

// The setup-data list the shim passes when its line holds "shim.setup_data": two blocks of
// these types, the first one's payload crossing a page boundary. Byte i of block k's payload
// (k = 0, 1) is shim_setup_byte(k, i).
constexpr u32 shim_setup_blocks = 2;
constexpr u32 shim_setup_type(u32 block) { return 0x5e7d0001 + block; }
constexpr u32 shim_setup_length(u32 block) { return block ? 5 : 300; }
constexpr u8 shim_setup_byte(u32 block, u32 i) { return u8(block * 0x40 + i * 7 + 1); }
}  // namespace kern

extern "C" {
extern kern::boot_param_block boot_shim_block;
extern char boot_shim_line[];
extern kern::u8 boot_shim_setup_area[];
extern kern::u32 shim_data_selector;          // the data selector the shim entered with
extern kern::descriptor_pointer shim_gdt_descriptor;
}
