// The debug registers as a tracer sees them: DR0-DR3 name the addresses of four breakpoint
// events of the tracee, DR7 enables them with a length and type each. A DR7 write that fails
// part-way puts back the DR7 that was in force.
#include "core/signals/trace.h"
#include "trace/breakpoint.h"
#include "x86/debug/hw_breakpoint.h"
#include "x86/entry/register_sets.h"
#include "x86/task/task_arch.h"

namespace kern {

namespace {

void tracer_breakpoint_hit(breakpoint_event* e) {
    task_record* t = e->task;
    for (u32 i = 0; i < 4; i++)
        if (t->arch.tracer_breakpoints[i] == e) t->arch.debug_status |= 1u << i;
}

int tracer_breakpoint_modify(breakpoint_event* e, u8 length, u8 type, bool disabled) {
    if (!e) return -einval;
    breakpoint_attr a = e->attr;
    if (int r = breakpoint_generic_fields(length, type, &a.length, &a.type)) return r;
    a.disabled = disabled;
    return breakpoint_modify_user(e, &a);
}

u32 dr7_of_slots(task_record* t) {
    u32 v = 0;
    for (u32 i = 0; i < 4; i++) {
        auto* e = static_cast<breakpoint_event*>(t->arch.tracer_breakpoints[i]);
        if (e && !e->attr.disabled) v |= dr7_encode(i, e->info.length, e->info.type);
    }
    return v;
}

int dr7_pass(task_record* t, u32 value, bool also_disabled) {
    for (u32 i = 0; i < 4; i++) {
        u8 len, type;
        bool enabled = dr7_decode(value, i, &len, &type);
        auto* e = static_cast<breakpoint_event*>(t->arch.tracer_breakpoints[i]);
        if (!enabled && (!also_disabled || !e)) continue;
        if (int r = tracer_breakpoint_modify(e, len, type, !enabled)) return r;
    }
    return 0;
}

}  // namespace

int tracer_breakpoint_address_set(task_record* t, u32 n, u32 address) {
    if (trace_breakpoint_use_get(t)) return -esrch;
    int r = 0;
    auto*& slot = reinterpret_cast<breakpoint_event*&>(t->arch.tracer_breakpoints[n]);
    breakpoint_attr a = slot ? slot->attr : breakpoint_attr{address, 1, breakpoint_generic_write, true};
    a.address = address;
    if (!slot) {
        breakpoint_event* e = breakpoint_register_user(&a, tracer_breakpoint_hit, t);
        if (is_err(e)) r = int(ptr_err(e));
        else slot = e;
    } else {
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
