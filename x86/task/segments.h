#pragma once
// The kernel's segment selectors (descriptor-table index << 3 | privilege level).
#include "base/types.h"

namespace kern {

constexpr u16 kernel_code_selector = 0x60;
constexpr u16 kernel_data_selector = 0x68;
constexpr u16 user_code_selector = 0x73;
constexpr u16 user_data_selector = 0x7b;
constexpr u16 kernel_tss_selector = 0x80;
constexpr u16 percpu_selector = 0xd8;
constexpr u16 espfix_stack_selector = 0xe0;   // the return to a 16-bit user stack (per CPU)
constexpr u16 double_fault_tss_selector = 0xf8;

}  // namespace kern
