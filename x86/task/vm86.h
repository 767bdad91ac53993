#pragma once
// Virtual-8086 episodes: a 32-bit program runs real-mode code, the kernel emulates the
// instructions that touch the interrupt flag or call interrupts against a virtual flags word,
// reflects software interrupts through the program's own real-mode vector table, and leaves
// the episode with a result code when it cannot or must not handle something itself.
#include "base/types.h"
#include "x86/entry/register_frame.h"

namespace kern {

struct task_record;

// The user block; the offsets are the interface. The register part is a register_frame (the
// frame the processor saves and restores while the episode runs, the protected-mode segment
// words unused) followed by the four real-mode segment values the processor pushes too.
struct vm86_block {
    register_frame regs;
    u32 es, ds, fs, gs;
    u32 block_flags;          // bit 0: make the screen window read-only to track writes
    u32 screen_bitmap;        // one bit per 4 KB page of 0xa0000..0xbffff written
    u32 cpu_type;             // chooses the flag mask
    u32 int_revectored[8];    // software interrupts that end the episode
    u32 int21_revectored[8];  // interrupt 0x21 services (by ah) that end the episode
    u32 extended;             // new call only
    u32 debugger_bitmap[8];   // new call only
};
static_assert(offsetof(vm86_block, es) == 0x44);
static_assert(offsetof(vm86_block, block_flags) == 0x54);
static_assert(offsetof(vm86_block, screen_bitmap) == 0x58);
static_assert(offsetof(vm86_block, cpu_type) == 0x5c);
static_assert(offsetof(vm86_block, int_revectored) == 0x60);
static_assert(offsetof(vm86_block, int21_revectored) == 0x80);
static_assert(offsetof(vm86_block, extended) == 0xa0);
static_assert(offsetof(vm86_block, debugger_bitmap) == 0xa4);
static_assert(sizeof(vm86_block) == 0xc4);

constexpr u32 vm86_register_bytes = 0x54;
constexpr u32 vm86_old_block_bytes = 0xa0;
constexpr u32 vm86_new_block_bytes = 0xc4;

// The kernel's copy on the caller's kernel stack, and the caller's protected-mode frame.
struct vm86_kernel_block {
    vm86_block copy;
    register_frame* vm86_caller_frame;
};

// Extended-word bits.
constexpr u32 vm86_ext_pic_return = 1u << 0;
constexpr u32 vm86_ext_debugger = 1u << 1;
constexpr u32 vm86_ext_trap_pending = 1u << 2;
constexpr u32 vm86_ext_new_call = 1u << 31;

// Flags.
constexpr u32 vm86_safe_mask = 0xdd5;
constexpr u32 vm86_return_mask = 0xdff;
constexpr u32 vm86_if = 0x200;
constexpr u32 vm86_tf = 0x100;
constexpr u32 vm86_iopl = 0x3000;
constexpr u32 vm86_vm = 0x20000;
constexpr u32 vm86_ac = 0x40000;
constexpr u32 vm86_vif = 0x80000;
constexpr u32 vm86_vip = 0x100000;

// Episode results, returned by the entering call.
constexpr int vm86_result_signal = 0;
constexpr int vm86_result_unknown = 1;
constexpr int vm86_result_intx = 2;      // (n << 8) + 2
constexpr int vm86_result_sti = 3;
constexpr int vm86_result_pic_return = 4;
constexpr int vm86_result_trap = 6;      // (t << 8) + 6
// Not a result: go on running the episode.
constexpr int vm86_resume = -1;

// The longest instruction the processor decodes; a prefix run past it ends the episode.
constexpr u32 vm86_instruction_max = 15;

u32 vm86_cpu_flag_mask(u32 cpu_type);
// The flags the program sees: IOPL always 3, the interrupt flag from the virtual flags.
u32 vm86_visible_flags(const vm86_kernel_block* b);
// The program writes its flags (32-bit or 16-bit form): vm86_resume or the sti result.
int vm86_flags_set(vm86_kernel_block* b, u32 value, bool wide);

// Reflects software interrupt n through the real-mode vector table: vm86_resume, or
// (n << 8) + 2 when it is not reflected (the caller ends the episode with it).
int vm86_interrupt_reflect(vm86_kernel_block* b, u32 n, u32 stack_base, u32 sp);

// The general-protection fault of an episode: emulates the instruction. Returns vm86_resume
// (the episode goes on) or the result the episode was ended with.
int vm86_gp_fault(vm86_kernel_block* b, u32 error_code);
// A debug, breakpoint or other low-numbered trap of the episode: 0 handled, 1 not handled
// (the trap then becomes an ordinary signal).
int vm86_trap(vm86_kernel_block* b, u32 error_code, u32 t);

// Ends the episode with a result: the caller's frame gets it and the way back to user mode
// leaves the episode (it calls vm86_leave for the episode frame).
void vm86_episode_end(vm86_kernel_block* b, int result);

// Entry and exit. vm86_episode_prepare does all of entry but the stack switch.
void vm86_episode_prepare(vm86_kernel_block* b, task_record* task);
[[noreturn]] void vm86_enter(vm86_kernel_block* b, task_record* task);
register_frame* vm86_leave(vm86_kernel_block* b);
// Copy-in of a block (tail: the old or new block's size): 0 or -14.
int vm86_regs_from_user(vm86_kernel_block* b, const void* user, u32 bytes);

long v86_mode_old_call(u32 user_block, register_frame* frame);
long v86_mode_call(u32 function, u32 argument, register_frame* frame);

// Interrupt claims.
constexpr u32 vm86_irq_lines = 16;
constexpr u32 vm86_irq_first = 3;
constexpr u32 vm86_irq_last = 15;
struct vm86_irq_owner {
    task_record* owner;
    int signal;
};
extern vm86_irq_owner vm86_irq_owners[vm86_irq_lines];
extern u32 vm86_irq_pending;
int vm86_irq_handler(u32 line, void* cookie);
void vm86_irq_release_task(task_record* task);
long vm86_irq_call(u32 function, u32 argument);

// Real-mode linear addresses are user addresses of the program's own space; host tests put
// the first megabyte (and the 64 KB above it a segment can reach) somewhere of their own.
#if KERN_HOST
extern u8* vm86_host_low_memory;
inline void* vm86_user_address(u32 linear) { return vm86_host_low_memory + linear; }
#else
inline void* vm86_user_address(u32 linear) { return reinterpret_cast<void*>(uptr(linear)); }
#endif
constexpr u32 vm86_reach = 0x110000;  // past the highest linear address segment:offset forms

}  // namespace kern
