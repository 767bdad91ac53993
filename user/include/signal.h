#pragma once
// Signal numbers, action flags and the records the signal calls and handler frames carry, as
// the kernel lays them out (8-byte sets; 20-byte action record; the real-time frame's context).
#include "user/include/abi.h"

namespace user {

constexpr int sig_segv = 11, sig_usr1 = 10, sig_usr2 = 12, sig_chld = 17;

constexpr u32 sa_info = 0x4, sa_own_return = 0x4000000, sa_on_stack = 0x8000000, sa_restart = 0x10000000,
              sa_no_defer = 0x40000000, sa_reset = 0x80000000;
constexpr int mask_block = 0, mask_unblock = 1, mask_set = 2;
constexpr u32 alt_on = 1, alt_disabled = 2;
constexpr int code_user = 0, code_map_error = 1;   // sent by kill; a fault at an unmapped address

constexpr u64 sig_bit(int sig) { return u64(1) << (sig - 1); }

struct signal_action {
    u32 handler;
    u32 flags;
    u32 restorer;
    u64 mask;
};
static_assert(sizeof(signal_action) == 20);

struct signal_info {
    s32 signal_number, error_number, code;
    s32 sender_pid;   // kill; the fault address for faults
    u32 sender_uid;
    u32 rest[27];
};
static_assert(sizeof(signal_info) == 128);

struct alt_stack {
    u32 base, flags, size;
};

// Registers at the signal, as the handler's frame holds them.
struct signal_context {
    u32 gs, fs, es, ds;
    u32 di, si, bp, sp, bx, dx, cx, ax;
    u32 trap_number, error_code;
    u32 ip, cs, flags, sp_at_signal, ss;
    u32 fpu_area, old_mask, fault_address;
};
static_assert(sizeof(signal_context) == 88);

// What a real-time handler's third argument points at.
struct user_context {
    u32 flags, link;
    alt_stack stack;
    signal_context regs;
    u64 mask;
};
static_assert(sizeof(user_context) == 0x74);

}  // namespace user
