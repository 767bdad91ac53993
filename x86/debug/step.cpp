// Single-step and branch-step control of traced tasks. Bit 24 of the flag word remembers that
// the trap flag in the task's frame is the tracer's, not the program's own.
#include "base/hw.h"
#include "core/process/task_record.h"
#include "memory/space/remote_access.h"
#include "x86/task/ldt.h"
#include "x86/entry/register_frame.h"
#include "x86/task/task_arch.h"
#include "x86/task/tls.h"

namespace kern {

namespace {

// Three things move together here: the trap flag in the task's saved frame, the thread flags, and
// this DEBUGCTL bit, which makes the trap flag fire on taken branches instead of on each
// instruction.
constexpr u64 debugctl_btf = 2;

bool is_prefix(u8 b) {
    return b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e || (b >= 0x64 && b <= 0x67) || b == 0xf0 || b == 0xf2 ||
           b == 0xf3;
}

// Whether the instruction at the frame's ip sets the flags itself (popf, iret).
bool sets_trap_flag_itself(task_record* t, const register_frame* f) {
    uptr at = ip_to_linear_address(t, f);
    if (at == ~uptr(0)) return false;
    u8 code[15];
    int n = remote_memory_access(t, at, code, sizeof(code), false);
    // A short read only shortens the scan, and a negative n skips it. The first byte that is no
    // prefix decides: 66 9d counts as popf.
    for (int i = 0; i < n; i++) {
        if (is_prefix(code[i])) continue;
        return code[i] == 0x9d || code[i] == 0xcf;
    }
    return false;
}

void debugctl_branch(bool on) {
    u64 v = msr_read(msr_debugctl);
    msr_write(msr_debugctl, on ? v | debugctl_btf : v & ~debugctl_btf);
}

void step_enable(task_record* t, bool block) {
    register_frame* f = task_user_frame(t);
    thread_record* th = t->stack;
    // On a repeated enable this makes the trap flag count as already set, so the ownership
    // recorded earlier is kept rather than claimed afresh for the tracer.
    if (thread_flag_test(th, tif_single_step)) f->flags |= eflags_tf;
    thread_flag_set(th, tif_single_step);
    u32 old = f->flags;
    f->flags |= eflags_tf;
    bool tracers_own;
    if (sets_trap_flag_itself(t, f)) {
        // The instruction loads its own trap flag, so disabling must leave that bit alone.
        thread_flag_clear(th, tif_forced_tf);
        tracers_own = false;
    } else if (old & eflags_tf) {
        tracers_own = thread_flag_test(th, tif_forced_tf);
    } else {
        thread_flag_set(th, tif_forced_tf);
        tracers_own = true;
    }
    if (tracers_own && block) {
        debugctl_branch(true);
        thread_flag_set(th, tif_debugctl_btf);
    } else if (thread_flag_test(th, tif_debugctl_btf)) {
        debugctl_branch(false);
        thread_flag_clear(th, tif_debugctl_btf);
    }
}

}  // namespace

register_frame* task_user_frame(task_record* t) {
    return reinterpret_cast<register_frame*>(uptr(t->stack) + stack_frame_offset);
}

uptr ip_to_linear_address(task_record* t, const register_frame* f) {
    uptr ip = f->ip;
    if (f->flags & eflags_vm) return (ip & 0xffff) + (f->cs & 0xffff) * 16;
    // Selector bit 2 picks the LDT; other selectors are taken as having base 0.
    if (!(f->cs & 4)) return ip;
    ldt_context* c = t->active_address_space ? address_space_ldt(t->active_address_space) : nullptr;
    if (!c) return ~uptr(0);
    mutex_acquire(&c->ldt_mutex);
    u32 index = (f->cs & 0xffff) >> 3;
    // Stays all ones, meaning no address, for an index past the table.
    uptr r = ~uptr(0);
    if (index < c->ldt_entry_count) {
        u64 d = c->ldt_table[index];
        // Descriptor bit 54 clear marks a 16-bit segment.
        if (!(d & (u64(1) << 54))) ip &= 0xffff;
        // The base is split: its low 24 bits start at descriptor bit 16, its top 8 at bit 56.
        r = ip + (u32(d >> 16 & 0xffffff) | u32(d >> 56) << 24);
    }
    mutex_release(&c->ldt_mutex);
    return r;
}

void single_step_enable(task_record* t) { step_enable(t, false); }
void branch_step_enable(task_record* t) { step_enable(t, true); }

void single_step_disable(task_record* t) {
    thread_record* th = t->stack;
    if (thread_flag_test(th, tif_debugctl_btf)) {
        debugctl_branch(false);
        thread_flag_clear(th, tif_debugctl_btf);
    }
    thread_flag_clear(th, tif_single_step);
    // The old word tells whether the flag was forced, so a program's own trap flag survives.
    if (__atomic_fetch_and(&th->flag_word, ~(1u << tif_forced_tf), __ATOMIC_SEQ_CST) & (1u << tif_forced_tf))
        task_user_frame(t)->flags &= ~eflags_tf;
}

}  // namespace kern
