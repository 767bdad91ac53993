#pragma once
// The register frame saved on every entry to the kernel: 17 words, the order tracers see.
// For a frame from kernel mode the hardware pushed no sp and ss: the interrupted stack pointer
// is then the address of the sp field.
#include "base/types.h"

namespace kern {

struct register_frame {
    u32 bx;
    u32 cx;
    u32 dx;
    u32 si;
    u32 di;
    u32 bp;
    u32 ax;
    u32 ds;
    u32 es;
    u32 fs;
    u32 gs;
    u32 orig_ax;  // system-call number, -1 for no system call, ~vector for interrupts
    u32 ip;
    u32 cs;
    u32 flags;
    u32 sp;
    u32 ss;
};
static_assert(sizeof(register_frame) == 17 * 4);
static_assert(offsetof(register_frame, bx) == 0x00);
static_assert(offsetof(register_frame, cx) == 0x04);
static_assert(offsetof(register_frame, dx) == 0x08);
static_assert(offsetof(register_frame, si) == 0x0c);
static_assert(offsetof(register_frame, di) == 0x10);
static_assert(offsetof(register_frame, bp) == 0x14);
static_assert(offsetof(register_frame, ax) == 0x18);
static_assert(offsetof(register_frame, ds) == 0x1c);
static_assert(offsetof(register_frame, es) == 0x20);
static_assert(offsetof(register_frame, fs) == 0x24);
static_assert(offsetof(register_frame, gs) == 0x28);
static_assert(offsetof(register_frame, orig_ax) == 0x2c);
static_assert(offsetof(register_frame, ip) == 0x30);
static_assert(offsetof(register_frame, cs) == 0x34);
static_assert(offsetof(register_frame, flags) == 0x38);
static_assert(offsetof(register_frame, sp) == 0x3c);
static_assert(offsetof(register_frame, ss) == 0x40);

constexpr u32 eflags_vm = 0x20000;
constexpr u32 eflags_rf = 0x10000;

inline bool frame_from_user(const register_frame* f) {
    return ((f->flags & eflags_vm) | (f->cs & 3)) > 2;
}
// The stack pointer of the interrupted context.
inline u32 frame_stack_pointer(const register_frame* f) {
    return frame_from_user(f) ? f->sp : u32(reinterpret_cast<uptr>(&f->sp));
}

}  // namespace kern
