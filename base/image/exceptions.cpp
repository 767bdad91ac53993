// The minimal exception path of start-up: a kernel fault with an exception-table entry resumes
// at its fix-up; anything else is reported and stops the machine.
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/image_test.h"
#include "base/lib/extable.h"
#include "base/log.h"
#include "x86/thread.h"

namespace kern {
namespace {

constexpr u32 vector_reserved = 15;  // never raised by the CPU; a spurious 8259 interrupt
                                     // lands here under the firmware's vector base
constexpr u32 user_access_fault_bit = 0x2;

const char* const vector_names[32] = {
    "divide error", "debug", "NMI", "breakpoint", "overflow", "bound range", "invalid opcode",
    "device not available", "double fault", "coprocessor overrun", "invalid TSS",
    "segment not present", "stack fault", "general protection", "page fault", "reserved",
    "x87 error", "alignment check", "machine check", "SIMD error", "virtualisation",
    "control protection", "reserved", "reserved", "reserved", "reserved", "reserved", "reserved",
    "hypervisor injection", "VMM communication", "security", "reserved"};

// Applies the exception-table fix-up for a kernel fault; false when there is none.
bool fixup_apply(register_frame* f) {
    const exception_table_entry* e = kernel_exception_find(f->ip);
    if (!e) return false;
    if (e->fixup >= 16) {
        f->ip = e->fixup;
    } else {
        // A small word: skip that many bytes and tell the batched user copy it faulted.
        current_thread()->user_access_fault |= user_access_fault_bit;
        f->ip += e->fixup;
    }
    return true;
}

[[noreturn]] void fatal_report(const register_frame* f, u32 vector, u32 error) {
    log_printf(KERN_EMERG "fatal exception %u (%s), error code %#x, cr2 %08x\n", vector,
               vector_names[vector & 31], error, cr2_read());
    log_printf(KERN_EMERG "ip %04x:%08x flags %08x sp %08x\n", f->cs & 0xffff, f->ip, f->flags,
               frame_stack_pointer(f));
    log_printf(KERN_EMERG "ax %08x bx %08x cx %08x dx %08x\n", f->ax, f->bx, f->cx, f->dx);
    log_printf(KERN_EMERG "si %08x di %08x bp %08x\n", f->si, f->di, f->bp);
    log_printf(KERN_EMERG "ds %04x es %04x fs %04x gs %04x\n", f->ds, f->es, f->fs, f->gs);
    if (is_test_image()) image_test_abort("fatal exception");
    panic_halt("fatal exception %u at %08x", vector, f->ip);
}

}  // namespace

extern "C" KERN_ASMLINKAGE void exception_dispatch(register_frame* frame, u32 vector) {
    u32 error = frame->orig_ax;
    frame->orig_ax = u32(-1);
    if (vector == vector_reserved) return;
    if (!frame_from_user(frame) && fixup_apply(frame)) return;
    fatal_report(frame, vector, error);
}

}  // namespace kern
