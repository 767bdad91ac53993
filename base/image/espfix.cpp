// The return to user mode on a 16-bit stack segment (one of the program's own local-table or
// TLS entries). Such an iret loads only the low half of esp from the frame and leaves the upper
// half as it was: the kernel's stack address. The iret therefore runs on a per-CPU stack
// segment whose base maps the same frame under an esp whose upper half is the program's own.
// The exception entry moves a fault taken there (a bad selector in the pops, the iret itself,
// an NMI) back to the flat stack before any C code sees the stack pointer.
#include <initializer_list>

#include "base/percpu.h"
#include "x86/entry/register_frame.h"
#include "x86/task/segments.h"
#include "x86/task/task_arch.h"

namespace kern {

// The base of this CPU's descriptor, for the entry code's way back to the flat stack.
extern "C" KERN_PERCPU(u32, kern_espfix_base);
KERN_PERCPU(u32, kern_espfix_base);

// The entry code (entry_frame.h) has these as numbers.
static_assert(espfix_stack_selector == 0xe0 && (espfix_stack_selector >> 3) < gdt_entry_count);
static_assert(offsetof(register_frame, ss) == 0x40 && offsetof(register_frame, ip) == 0x30);

// With interrupts off, just before the frame is resumed: the stack pointer the resume must
// switch to (with the per-CPU stack segment), or 0 for the flat stack.
extern "C" KERN_ASMLINKAGE u32 kern_espfix_prepare(register_frame* f) {
    u32 rights = 0, usable = 0;
    asm("larl %2, %0\n\tsetz %b1" : "+r"(rights), "+q"(usable) : "r"(f->ss & 0xffff) : "cc");
    // An unusable selector faults in the iret anyway; a 32-bit one restores all of esp.
    if (!usable || (rights & (1u << 22))) return 0;
    // A data selector the pops would fault on goes null now: a fault taken there would leave
    // the rest of the return on the flat stack.
    for (u32* sel : {&f->ds, &f->es, &f->fs, &f->gs}) {
        u32 readable = 0;
        if (!(*sel & 0xfffc)) continue;
        asm("verr %w1\n\tsetz %b0" : "+q"(readable) : "r"(*sel) : "cc");
        if (!readable) *sel = 0;
    }
    u32 at_iret = u32(uptr(&f->ip));
    u32 base = (at_iret & 0xffff0000) - (f->sp & 0xffff0000);
    // Writable data, present, privilege 0, 32-bit, 4 GB: base + esp wraps onto the real stack.
    u64 d = 0xffff | u64(base & 0xffffff) << 16 | u64(0x92) << 40 | u64(0xcf) << 48 | u64(base >> 24) << 56;
    this_cpu_ptr(&cpu_gdt_page)->entries[espfix_stack_selector >> 3] = d;
    this_cpu(kern_espfix_base) = base;
    return u32(uptr(f)) - base;
}

}  // namespace kern
