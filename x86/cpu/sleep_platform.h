#pragma once
// The PC's sleep platform: suspend to memory through the chipset's power-management function,
// resumed by the firmware through the waking vector of its control block into our wake code
// in the trampoline page.
#include "base/types.h"
#include "x86/cpu/machine_reset.h"

namespace kern {

// The firmware control block the fixed description table names (the waking vector is its
// 32-bit word at 12): 0 with *facs set, -19 when the tables name none, -22 when a table, the
// block or its address is damaged.
constexpr u32 facs_waking_vector = 12, facs_extended_waking_vector = 24, facs_size_min = 64;
int firmware_waking_vector_find(phys_read_fn read, u64* facs);

// Where the wake code is copied: in the other CPUs' start page, after their trampoline.
constexpr u32 sleep_wake_phys = 0x8400;

// The power-management function's event and control words (offsets from its I/O base).
constexpr u16 pm1_status = 0, pm1_enable = 2, pm1_control = 4;
constexpr u16 pm1_wake_status = 1u << 15, pm1_rtc_bit = 1u << 10;
constexpr u16 pm1_sleep_enable = 1u << 13, pm1_sleep_type_shift = 10, pm1_sleep_type_mem = 1;

// Installs the platform when the machine has both the power-management function and a
// waking vector; otherwise installs nothing, so that the memory state stays invalid.
int pc_sleep_platform_setup(phys_read_fn read);
extern u64 sleep_facs_phys;        // 0 when no usable control block was found
extern u32 sleep_resume_count;     // times the machine came back through the wake code

}  // namespace kern
