#pragma once
// The register sets that tracers and core dumps read and write: each with its core-note type,
// element count and size, and get / set / active operations over a byte range, into a kernel
// buffer (kbuf) or user memory (ubuf).
#include "base/types.h"

namespace kern {

struct task_record;
struct register_frame;

using regset_get_fn = int (*)(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);
using regset_set_fn = int (*)(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf);
using regset_active_fn = int (*)(task_record* t);

struct register_set {
    regset_get_fn get;
    regset_set_fn set;
    regset_active_fn active;
    void* write_back;
    u32 count, size, align, bias;
    u32 core_note_type;
};

struct register_set_view {
    const char* name;
    const register_set* sets;
    u32 count;
};

// Core-note types.
constexpr u32 note_general = 1, note_fpu = 2, note_fpx = 0x46e62b7f, note_tls = 0x200, note_io_bitmap = 0x201,
              note_xstate = 0x202;

const register_set_view* task_register_view(task_record* t);
// XSAVE image size (bytes), set at start-up.
void xstate_regset_size_set(u32 bytes);

int general_regset_get(task_record* t, u32 pos, u32 count, void* kbuf, void* ubuf);
int general_regset_set(task_record* t, u32 pos, u32 count, const void* kbuf, const void* ubuf);

// User-area words of a traced task (offsets in bytes, multiples of 4, at most 0x11b).
constexpr u32 user_area_debug_offset = 0xfc;
constexpr u32 user_area_end = 0x11c;
int user_area_read(task_record* t, u32 offset, u32* value);
int user_area_write(task_record* t, u32 offset, u32 value);
u32 user_area_register_get(task_record* t, u32 offset);
// The tracer's debug registers: the address of slot n (0-3) and DR7; 0 or a negative error.
int tracer_breakpoint_address_set(task_record* t, u32 n, u32 address);
int tracer_dr7_write(task_record* t, u32 value);
int user_area_register_set(task_record* t, u32 offset, u32 value);

// The user area as one record (what a core file keeps of it): the frame's words, words read
// as 0, and the eight debug-register words.
struct user_area_record {
    u32 frame[17];
    u32 other[(user_area_debug_offset - 17 * 4) / 4];
    u32 debug_registers[8];
};
static_assert(sizeof(user_area_record) == user_area_end);
static_assert(offsetof(user_area_record, debug_registers) == user_area_debug_offset);

// Register names as probes give them, with their frame offsets; the table ends with a null
// name. The lookups answer -22 or null for what the table does not hold.
struct register_name_offset {
    const char* name;
    u32 offset;
};
extern const register_name_offset register_name_table[];
int register_offset_lookup(const char* name);
const char* register_name_lookup(u32 offset);
// The kernel stack pointer when a kernel frame was saved (the hardware pushed no sp there).
u32 frame_kernel_stack_pointer(const register_frame* frame);

}  // namespace kern
