// Handlers of the processor exceptions and their common ending.
#include "x86/entry/traps.h"

#include "base/hw.h"
#include "base/lib/extable.h"
#include "base/log.h"
#include "base/preempt.h"
#include "base/spinlock.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "x86/interrupts/nmi.h"
#include "x86/mce/mce.h"
#include "x86/entry/page_fault.h"
#include "x86/task/thread.h"
#include "x86/debug/hw_breakpoint.h"
#include "trace/breakpoint.h"
#include "base/probes/probe.h"
#include "x86/task/tls.h"
#include "x86/task/vm86.h"

namespace kern {

namespace {

constexpr u32 user_access_fault_bit = 0x2;
fatal_event_block* fatal_chain;
spinlock fatal_chain_lock = SPINLOCK_INIT("fatal_event_chain");

void irqs_back_on(const register_frame* f) {
    if (f->flags & eflags_if) irq_enable();
}

void trap_note(u32 vector, u32 error) {
    if (task_record* t = current_task()) {
        t->arch.trap_number = vector;
        t->arch.trap_error_code = error;
    }
}

// A trap taken in a virtual-8086 episode goes to the episode first (its frame is the start of
// the kernel's copy of the block): true when it was handled there.
bool vm86_trap_taken(register_frame* f, u32 error, u32 vector) {
    if (!(f->flags & eflags_vm)) return false;
    irqs_back_on(f);
    return vm86_trap(reinterpret_cast<vm86_kernel_block*>(f), error, vector) == 0;
}

constexpr u32 screen_window = 0xa0000, screen_window_end = 0xc0000;

// The table-driven traps: text, signal and, for some, a fault code with the ip as address.
struct simple_trap {
    u32 vector;
    int signal;
    const char* text;
    s32 code;      // 0: no information record
    bool ip_address;
};

void simple_trap_run(const simple_trap& t, register_frame* f, u32 error) {
    if (fatal_event_notify(fatal_event_trap, t.text, f, error, t.vector, t.signal) == fatal_event_stop) return;
    if (t.vector < 7 && vm86_trap_taken(f, error, t.vector)) return;
    irqs_back_on(f);
    signal_info_record info = {};
    signal_info_record* ip = nullptr;
    if (t.code) {
        info.signal_number = t.signal;
        info.code = t.code;
        info.address = t.ip_address ? f->ip : 0;
        ip = &info;
    }
    trap_signal_send(t.vector, t.signal, t.text, f, error, ip);
}

constexpr simple_trap divide_trap = {0, sig_fpe, "divide error", fault_code(1), true};
constexpr simple_trap overflow_trap = {4, sig_segv, "overflow", 0, false};
constexpr simple_trap bounds_trap = {5, sig_segv, "bounds", 0, false};
constexpr simple_trap opcode_trap = {6, sig_ill, "invalid opcode", fault_code(2), true};
constexpr simple_trap overrun_trap = {9, sig_fpe, "coprocessor segment overrun", 0, false};
constexpr simple_trap tss_trap = {10, sig_segv, "invalid TSS", 0, false};
constexpr simple_trap segment_trap = {11, sig_bus, "segment not present", 0, false};
constexpr simple_trap stack_trap = {12, sig_bus, "stack segment", 0, false};
constexpr simple_trap align_trap = {17, sig_bus, "alignment check", fault_code(1), false};
constexpr simple_trap iret_trap = {32, sig_ill, "iret exception", fault_code(8), false};

}  // namespace

bool exception_fixup_apply(register_frame* f) {
    probe_fault_reset(f);   // a fault in a stepped probe copy is the probed instruction's
    const exception_table_entry* e = kernel_exception_find(f->ip);
    if (!e) return false;
    if (e->fixup >= 16) {
        f->ip = e->fixup;
    } else {
        // A small word: skip that many bytes and tell the batched user copy it faulted.
        if (thread_record* t = current_thread()) t->user_access_fault |= user_access_fault_bit;
        f->ip += e->fixup;
    }
    return true;
}

void fatal_event_register(fatal_event_block* b) {
    spinlock_irqsave_guard g(&fatal_chain_lock);
    b->next = fatal_chain;
    __atomic_store_n(&fatal_chain, b, __ATOMIC_RELEASE);
}

void fatal_event_unregister(fatal_event_block* b) {
    spinlock_irqsave_guard g(&fatal_chain_lock);
    for (fatal_event_block** p = &fatal_chain; *p; p = &(*p)->next)
        if (*p == b) {
            __atomic_store_n(p, b->next, __ATOMIC_RELEASE);
            break;
        }
}

int fatal_event_notify(u32 event, const char* text, register_frame* f, u32 error, u32 vector, int signal) {
    fatal_event_args args = {text, f, error, vector, signal};
    int verdict = 0;
    for (fatal_event_block* b = __atomic_load_n(&fatal_chain, __ATOMIC_ACQUIRE); b; b = b->next) {
        verdict = b->call(b, event, &args);
        if (verdict & 0x8000) break;
    }
    return verdict;
}

void trap_signal_send(u32 vector, int signal, const char* text, register_frame* f, u32 error,
                      signal_info_record* info) {
    if (frame_from_user(f)) {
        trap_note(vector, error);
        signal_force_info(signal, info ? info : signal_info_private, current_task());
        return;
    }
    if (exception_fixup_apply(f)) return;
    trap_note(vector, error);
    fatal_error_report(text, f, error);
}

void trap_divide_error(register_frame* f, u32 e) { simple_trap_run(divide_trap, f, e); }
void trap_overflow(register_frame* f, u32 e) { simple_trap_run(overflow_trap, f, e); }
void trap_bounds(register_frame* f, u32 e) { simple_trap_run(bounds_trap, f, e); }
void trap_invalid_opcode(register_frame* f, u32 e) { simple_trap_run(opcode_trap, f, e); }
void trap_coprocessor_overrun(register_frame* f, u32 e) { simple_trap_run(overrun_trap, f, e); }
void trap_invalid_tss(register_frame* f, u32 e) { simple_trap_run(tss_trap, f, e); }
void trap_segment_not_present(register_frame* f, u32 e) { simple_trap_run(segment_trap, f, e); }
void trap_stack_segment(register_frame* f, u32 e) { simple_trap_run(stack_trap, f, e); }
void trap_alignment_check(register_frame* f, u32 e) { simple_trap_run(align_trap, f, e); }

void trap_iret_error(register_frame* f, u32 e) {
    irq_enable();
    if (fatal_event_notify(fatal_event_trap, iret_trap.text, f, e, 32, sig_ill) == fatal_event_stop) return;
    signal_info_record info = {sig_ill, 0, fault_code(8), 0, {}};
    trap_signal_send(32, sig_ill, iret_trap.text, f, e, &info);
}

void trap_spurious_15(register_frame* f, u32) { irqs_back_on(f); }

void trap_nmi(register_frame* f, u32) { nmi_entry(f); }

// The status is read and cleared first: the processor never clears it. Each hit goes to the
// event in that slot; an execute hit resumes with the resume flag, so the instruction runs
// instead of trapping again. Only a step, or a hit a tracer's event marked in the task's status,
// is a SIGTRAP: other breakpoint events are counted and sampled, and the program goes on.
void trap_debug(register_frame* f, u32 e) {
    u32 dr6 = debug_register_read(6);
    debug_register_write(6, 0);
    task_record* t = current_task();
    if (t) t->arch.debug_status = dr6 & ~dr6_hit_mask;
    if (fatal_event_notify(fatal_event_trap, "debug", f, e, 1, sig_trap) == fatal_event_stop) return;
    u32 hits = dr6 & dr6_hit_mask;
    for (u32 i = 0; i < 4; i++) {
        if (!(hits & (1u << i))) continue;
        pmc_event* ev = hw_breakpoint_slot_event(i);
        if (!ev) continue;
        breakpoint_hit(ev, f);
        if (ev->hw.bp_info.type == bp_type_execute) f->flags |= eflags_rf;
    }
    bool traced_hit = t && (t->arch.debug_status & dr6_hit_mask);
    if (!frame_from_user(f)) {
        if (dr6 & dr6_step) {
            // A step into the kernel (the fast system-call entry keeps the trap flag): no
            // fault; the task stops for the step once the call is done.
            f->flags &= ~eflags_tf;
            if (t) thread_flag_set(t->stack, tif_single_step);
        }
        // A tracer's events never count in the kernel (a watch that fires inside a user copy
        // is not the program's access); other events were counted above.
        return;
    }
    if (!(dr6 & dr6_step) && !traced_hit) return;
    if (vm86_trap_taken(f, e, 1)) return;
    irqs_back_on(f);
    signal_info_record info = {sig_trap, 0, fault_code((dr6 & dr6_step) ? 2 : 4), f->ip, {}};
    trap_signal_send(1, sig_trap, "debug", f, e, &info);
}

void trap_breakpoint(register_frame* f, u32 e) {
    if (fatal_event_notify(fatal_event_trap, "int3", f, e, 3, sig_trap) == fatal_event_stop) return;
    if (!frame_from_user(f)) return;  // a kernel breakpoint nobody claimed: carry on
    if (vm86_trap_taken(f, e, 3)) return;
    irqs_back_on(f);
    signal_info_record info = {sig_trap, 0, code_kernel, 0, {}};
    trap_signal_send(3, sig_trap, "int3", f, e, &info);
}

void trap_general_protection(register_frame* f, u32 e) {
    if (fatal_event_notify(fatal_event_trap, "general protection fault", f, e, 13, sig_segv) == fatal_event_stop)
        return;
    irqs_back_on(f);
    if (f->flags & eflags_vm) {
        vm86_gp_fault(reinterpret_cast<vm86_kernel_block*>(f), e);
        return;
    }
    trap_signal_send(13, sig_segv, "general protection fault", f, e, nullptr);
}

// Faults on user addresses go to the memory manager first; what it does not resolve is a bad
// access for a user task, and a kernel fault is fixed up or fatal.
void trap_page_fault(register_frame* f, u32 e) {
    // Read while interrupts are still off (an interrupt gate): a fault taken once they are on
    // would replace it.
    u32 address = cr2_read();
    irqs_back_on(f);
    // A write of an episode to the write-protected screen window: noted for the program.
    if ((f->flags & eflags_vm) && (e & 2) && address >= screen_window && address < screen_window_end) {
        task_record* t = current_task();
        t->arch.vm86_screen_bitmap |= 1u << ((address - screen_window) >> 12);
    }
    if (page_fault_user_address(f, e, address)) return;
    signal_info_record info = {sig_segv, 0, fault_code(1), address, {}};
    if (frame_from_user(f)) page_fault_signal_note(e, address);
    else if (!kernel_exception_find(f->ip))
        log_printf(KERN_EMERG "kernel page fault at %#010x (error %#x)\n", address, e);
    trap_signal_send(14, sig_segv, "page fault", f, e, &info);
}

void trap_double_fault(register_frame* f, u32 e) {
    fatal_error_report("double fault", f, e);
}

namespace {
// One per reserved vector (20-31), so that the task records the vector that was taken.
template <u32 vector>
void trap_reserved(register_frame* f, u32 e) {
    trap_signal_send(vector, sig_segv, "reserved exception", f, e, nullptr);
}
}  // namespace

trap_handler_fn const trap_table[32] = {
    trap_divide_error, trap_debug, trap_nmi, trap_breakpoint, trap_overflow, trap_bounds,
    trap_invalid_opcode, trap_device_not_available, trap_double_fault, trap_coprocessor_overrun,
    trap_invalid_tss, trap_segment_not_present, trap_stack_segment, trap_general_protection,
    trap_page_fault, trap_spurious_15, trap_x87_error, trap_alignment_check, machine_check_entry,
    trap_simd_error, trap_reserved<20>, trap_reserved<21>, trap_reserved<22>, trap_reserved<23>,
    trap_reserved<24>, trap_reserved<25>, trap_reserved<26>, trap_reserved<27>, trap_reserved<28>,
    trap_reserved<29>, trap_reserved<30>, trap_reserved<31>,
};

void trap_dispatch(u32 vector, register_frame* f, u32 error) {
    if (vector < 32) trap_table[vector](f, error);
}

}  // namespace kern
