#pragma once
// I/O permission for user programs: a per-task bitmap of ports, or the I/O privilege level.
#include "base/types.h"

namespace kern {

struct register_frame;

constexpr u32 io_port_count = 0x10000;
constexpr u32 eflags_iopl_shift = 12;
constexpr u32 eflags_iopl_mask = 3u << eflags_iopl_shift;

// 0, -22 for a range past the last port, -1 without the raw-I/O capability, -12.
int port_permission_call(u32 from, u32 num, u32 on);
// 0, -22 for a level above 3, -1 when raising it without the capability.
int io_privilege_level_call(u32 level, register_frame* frame);

struct task_record;
// The bitmap as a register set of 32-bit words: the words in use (0 without a bitmap), and a
// read of [pos, pos + count) bytes, at most to the end of the whole bitmap (-6 without one).
int io_bitmap_regset_active(task_record* t);
int io_bitmap_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);

}  // namespace kern
