#pragma once
// Where a new program's mappings go: the legacy bottom-up layout from 0x40000000, or top-down
// from below the stack gap.
#include "base/types.h"

namespace kern {

struct address_space_record;

constexpr u32 personality_legacy_layout = 0x200000;
constexpr u32 personality_no_stack_randomise = 0x40000;
constexpr u32 task_flag_randomise = 0x400000;
constexpr uptr stack_gap_min = 0x8000000;
constexpr uptr stack_random_max = 0x7ff000;
constexpr uptr stack_gap_max = 0xa0000000u;

extern u32 mmap_legacy_layout;
// 0: no randomised placement; 1: stack and mappings; 2: the program break as well.
extern u32 address_space_randomization;

// For the running task (its personality, flags and stack limit).
void mmap_layout_select(address_space_record* space);
// The same from explicit inputs (stack limit all ones: unlimited); random is the draw used.
void mmap_layout_select_for(address_space_record* space, u32 personality, u32 task_flags, u32 stack_limit,
                            u32 random);

}  // namespace kern
