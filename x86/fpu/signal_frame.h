/*
 * Describes a handler's stack frame as fixed byte layouts that user code and the kernel both read,
 * which is why offsets are asserted. Delivery starts in pending_signals_deliver, which picks a
 * signal and has signal_frame_deliver fill one of the two frames, with signal_context_store
 * writing the registers. When the handler returns, sigreturn_call or signal_return_realtime_call
 * finds the frame again from the user sp and loads it through signal_context_load. Each return
 * call must match the frame kind, since the layouts and the distance from sp differ.
 */
#pragma once
// User signal frames: the layouts pushed on the user stack for a handler, and the routines
// that build them, restore from them and restart interrupted system calls.
#include "base/types.h"
#include "core/signals/signal.h"

namespace kern {

struct register_frame;

// The interrupted registers as user memory holds them. signal_context_load reads the record as an
// array of 32-bit words, so every field must stay four bytes wide with no padding. A handler may
// edit it, so the loader filters selectors and flags.
struct signal_context {
    u32 gs, fs, es, ds;
    u32 di, si, bp, sp, bx, dx, cx, ax;
    u32 trap_number, error_code;
    u32 ip, cs, flags, sp_at_signal, ss;
    u32 fpu_area;
    u32 old_mask;
    u32 fault_address;
};
static_assert(sizeof(signal_context) == 88);
static_assert(offsetof(signal_context, gs) == 0x00 && offsetof(signal_context, fs) == 0x04);
static_assert(offsetof(signal_context, es) == 0x08 && offsetof(signal_context, ds) == 0x0c);
static_assert(offsetof(signal_context, di) == 0x10 && offsetof(signal_context, si) == 0x14);
static_assert(offsetof(signal_context, bp) == 0x18 && offsetof(signal_context, sp) == 0x1c);
static_assert(offsetof(signal_context, bx) == 0x20 && offsetof(signal_context, dx) == 0x24);
static_assert(offsetof(signal_context, cx) == 0x28 && offsetof(signal_context, ax) == 0x2c);
static_assert(offsetof(signal_context, trap_number) == 0x30 && offsetof(signal_context, error_code) == 0x34);
static_assert(offsetof(signal_context, ip) == 0x38 && offsetof(signal_context, cs) == 0x3c);
static_assert(offsetof(signal_context, flags) == 0x40 && offsetof(signal_context, sp_at_signal) == 0x44);
static_assert(offsetof(signal_context, ss) == 0x48 && offsetof(signal_context, fpu_area) == 0x4c);
static_assert(offsetof(signal_context, old_mask) == 0x50 && offsetof(signal_context, fault_address) == 0x54);

struct classic_signal_frame {
    u32 return_address;
    u32 signal;
    signal_context context;
    // Delivery leaves this area unwritten; the FPU state lies above the frame, where
    // context.fpu_area points. It still has to keep its size, because it holds old_mask_high at
    // 0x2d0.
    u8 legacy_fpu[624];
    u32 old_mask_high;
    u8 return_code[8];
};
static_assert(sizeof(classic_signal_frame) == 0x2dc);
static_assert(offsetof(classic_signal_frame, signal) == 0x004 && offsetof(classic_signal_frame, context) == 0x008);
static_assert(offsetof(classic_signal_frame, legacy_fpu) == 0x060);
static_assert(offsetof(classic_signal_frame, old_mask_high) == 0x2d0);
static_assert(offsetof(classic_signal_frame, return_code) == 0x2d4);

struct realtime_signal_frame {
    u32 return_address;
    u32 signal;
    u32 info_pointer;
    u32 context_pointer;
    signal_info_record info;
    u32 context_flags;
    u32 link;
    // These three words are handed to signal_alt_stack_change as one alt_stack_record, so they
    // must stay adjacent and in this order.
    u32 alt_base;
    u32 alt_flags;
    u32 alt_size;
    signal_context context;
    u32 old_mask[2];
    u8 return_code[8];
};
static_assert(sizeof(realtime_signal_frame) == 0x10c);
static_assert(offsetof(realtime_signal_frame, info_pointer) == 0x008);
static_assert(offsetof(realtime_signal_frame, context_pointer) == 0x00c);
static_assert(offsetof(realtime_signal_frame, info) == 0x010);
static_assert(offsetof(realtime_signal_frame, context_flags) == 0x090);
static_assert(offsetof(realtime_signal_frame, link) == 0x094);
static_assert(offsetof(realtime_signal_frame, alt_base) == 0x098);
static_assert(offsetof(realtime_signal_frame, alt_flags) == 0x09c);
static_assert(offsetof(realtime_signal_frame, alt_size) == 0x0a0);
static_assert(offsetof(realtime_signal_frame, context) == 0x0a4);
static_assert(offsetof(realtime_signal_frame, old_mask) == 0x0fc);
static_assert(offsetof(realtime_signal_frame, return_code) == 0x104);

// The old-style action record of the one-word action call.
struct old_signal_action {
    u32 handler;
    // Covers signals 1 to 32 only. The upper half of the kernel's 64-bit mask is dropped when an
    // old action is reported.
    u32 mask;
    u32 flags;
    u32 restorer;
};
static_assert(sizeof(old_signal_action) == 16);

// Flags a restored context may change: carry, parity, adjust, zero, sign, trap, direction,
// overflow, resume, alignment check.
constexpr u32 context_user_flags = 0x50dd5;

extern u32 unhandled_signal_reports;

void pending_signals_deliver(register_frame* frame);
int signal_frame_deliver(int sig, signal_info_record* info, signal_action* action, register_frame* frame);
int signal_context_store(signal_context* user_context, u32 fpu_area, register_frame* frame, u32 mask_word);
// A nonzero result means the frame is unusable; ax_out is meaningful only when the result is 0.
int signal_context_load(register_frame* frame, const signal_context* user_context, u32* ax_out);
u32 sigreturn_call(register_frame* frame);
u32 signal_return_realtime_call(register_frame* frame);
int sigsuspend_call(u32 ignored0, u32 ignored1, u32 mask);
int sigaction_old_call(int sig, const old_signal_action* user_new, old_signal_action* user_old);
int sigaltstack_call(const alt_stack_record* user_new, alt_stack_record* user_old, register_frame* frame);
void bad_signal_frame_report(register_frame* frame, u32 frame_address, const char* call);

}  // namespace kern
