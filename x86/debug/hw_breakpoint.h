#pragma once
// The machine side of hardware breakpoints: the x86 encoding of a breakpoint (address, length
// code, type code) and its conversions, the four debug-register slots of each CPU with their
// DR7 shadow, and the restore of the registers. The events themselves are performance events
// (trace/breakpoint.h): they come and go from a CPU's slots as their contexts are scheduled.
#include "base/types.h"

namespace kern {

struct task_record;
struct pmc_event;
struct user_area_record;

struct hw_breakpoint_arch_info {
    u32 address;
    u8 length;
    u8 type;
};

constexpr u8 bp_len_1 = 0x40, bp_len_2 = 0x44, bp_len_4 = 0x4c;
constexpr u8 bp_type_execute = 0x80, bp_type_write = 0x81, bp_type_read_write = 0x83;
// Generic types and the kernel's half of the address space.
constexpr u32 breakpoint_generic_write = 2, breakpoint_generic_read_write = 3, breakpoint_generic_execute = 4;
constexpr u32 breakpoint_kernel_base = 0xc0000000;
constexpr u32 dr7_exact = 0x200;
constexpr u32 dr7_reserved = 0xfc00;
constexpr u32 dr6_hit_mask = 0xf, dr6_step = 0x4000;

u32 dr7_encode(u32 slot, u8 length, u8 type);
// The slot's two enable bits; length and type codes out.
u32 dr7_decode(u32 dr7, u32 slot, u8* length, u8* type);
// Generic (address, type, length) to the x86 encoding and back; 0 or -22.
int hw_breakpoint_attr_convert(u32 address, u32 type, u64 length, hw_breakpoint_arch_info* out);
int breakpoint_generic_fields(u8 length, u8 type, u32* generic_length, u32* generic_type);
// True when any byte of the range lies in the kernel's half.
bool hw_breakpoint_range_touches_kernel(u32 address, u32 length);

// This CPU's slots: install (0 or -16) and uninstall.
int hw_breakpoint_slot_install(pmc_event* event);
void hw_breakpoint_slot_uninstall(pmc_event* event);
pmc_event* hw_breakpoint_slot_event(u32 slot);
// Loads DR0-DR3 from this CPU's addresses, DR6 from the running task, DR7 from the shadow.
void debug_registers_restore();
// Releases the events behind the tracer's four slots (exec, the last use at exit).
void thread_tracer_breakpoints_release(task_record* task);
// The eight debug-register words of the running task's user-area record.
void debug_registers_dump_user(user_area_record* record);

}  // namespace kern
