// The debug registers as a tracer sees them: DR0-DR3 name the addresses of four breakpoint
// events of the tracee, DR7 enables them with a length and type each. A DR7 write that fails
// part-way puts back the DR7 that was in force.
#include "core/process/task_record.h"
#include "core/signals/trace.h"
#include "trace/breakpoint.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/entry/register_sets.h"
#include "x86/task/task_arch.h"

namespace kern {

namespace {

void tracer_breakpoint_hit(pmc_event* e, void*, register_frame*) {
    task_record* t = current_task();
    for (u32 i = 0; i < 4; i++)
        if (t->arch.tracer_breakpoints[i] == e) t->arch.debug_status |= 1u << i;
}

int tracer_breakpoint_modify(pmc_event* e, u8 length, u8 type, bool disabled) {
    if (!e) return -einval;
    pmc_attributes a = e->attr;
    u32 generic_length, generic_type;
    if (int r = breakpoint_generic_fields(length, type, &generic_length, &generic_type)) return r;
    a.breakpoint_length_or_selector2 = generic_length;
    a.breakpoint_kind = generic_type;
    if (disabled) a.flags |= pmc_start_off;
    else a.flags &= ~pmc_start_off;
    return breakpoint_modify_user(e, &a);
}

u32 dr7_of_slots(task_record* t) {
    u32 v = 0;
    for (u32 i = 0; i < 4; i++) {
        auto* e = static_cast<pmc_event*>(t->arch.tracer_breakpoints[i]);
        if (e && !breakpoint_is_off(e)) v |= dr7_encode(i, e->hw.bp_info.length, e->hw.bp_info.type);
    }
    return v;
}

int dr7_pass(task_record* t, u32 value, bool also_disabled) {
    for (u32 i = 0; i < 4; i++) {
        u8 len, type;
        bool enabled = dr7_decode(value, i, &len, &type);
        auto* e = static_cast<pmc_event*>(t->arch.tracer_breakpoints[i]);
        if (!enabled && (!also_disabled || !e)) continue;
        if (int r = tracer_breakpoint_modify(e, len, type, !enabled)) return r;
    }
    return 0;
}

// A new slot's event: a 1-byte write watch, off until DR7 enables it, pinned, never counting
// in the kernel; each hit is an overflow, so the handler marks the slot in the task's DR6.
pmc_attributes tracer_breakpoint_attributes(u32 address) {
    pmc_attributes a{};
    a.kind = pmc_kind_breakpoint;
    a.record_size = pmc_attr_size;
    a.period_or_frequency = 1;
    a.flags = pmc_start_off | pmc_must_run | pmc_skip_kernel;
    a.breakpoint_kind = bp_kind_write;
    a.breakpoint_address_or_selector1 = address;
    a.breakpoint_length_or_selector2 = 1;
    return a;
}

}  // namespace

int tracer_breakpoint_address_set(task_record* t, u32 n, u32 address) {
    if (trace_breakpoint_use_get(t)) return -esrch;
    int r = 0;
    auto*& slot = reinterpret_cast<pmc_event*&>(t->arch.tracer_breakpoints[n]);
    if (!slot) {
        pmc_attributes a = tracer_breakpoint_attributes(address);
        pmc_event* e = breakpoint_register_user(&a, tracer_breakpoint_hit, nullptr, t);
        if (is_err(e)) r = int(ptr_err(e));
        else slot = e;
    } else {
        pmc_attributes a = slot->attr;
        a.breakpoint_address_or_selector1 = address;
        r = breakpoint_modify_user(slot, &a);
    }
    trace_breakpoint_use_put(t);
    return r;
}

int tracer_dr7_write(task_record* t, u32 value) {
    if (trace_breakpoint_use_get(t)) return -esrch;
    u32 asked = value;
    value &= ~dr7_reserved;
    u32 old = dr7_of_slots(t);
    int first = dr7_pass(t, value, false);
    int second = dr7_pass(t, first ? old : value, true);
    trace_breakpoint_use_put(t);
    if (first) return first;
    if (!second) t->arch.tracer_dr7 = asked;
    return second;
}

}  // namespace kern
