// Least breakpoint events: only tracers create them, on user addresses of a task, at most four
// per task (its tracer slots). They take effect when the task next runs: the switch loads the
// running task's events into the debug registers.
#include "trace/breakpoint.h"

#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

int check(const breakpoint_attr* a, hw_breakpoint_arch_info* info) {
    if (int r = hw_breakpoint_attr_convert(a->address, a->type, a->length, info)) return r;
    if (hw_breakpoint_range_touches_kernel(a->address, a->length)) return -einval;
    return 0;
}

}  // namespace

breakpoint_event* breakpoint_register_user(const breakpoint_attr* attr, breakpoint_callback callback,
                                           task_record* task) {
    hw_breakpoint_arch_info info;
    if (int r = check(attr, &info)) return err_ptr<breakpoint_event>(r);
    u32 used = 0;
    for (void* e : task->arch.tracer_breakpoints) used += e != nullptr;
    if (used >= 4) return err_ptr<breakpoint_event>(-enospc);
    auto* e = static_cast<breakpoint_event*>(sized_alloc(sizeof(breakpoint_event), alloc_kernel));
    if (!e) return err_ptr<breakpoint_event>(-enomem);
    *e = {*attr, info, task, callback};
    return e;
}

int breakpoint_modify_user(breakpoint_event* e, const breakpoint_attr* attr) {
    hw_breakpoint_arch_info info;
    if (int r = check(attr, &info)) return r;
    e->attr = *attr;
    e->info = info;
    return 0;
}

// An event is installed only on the CPU that runs its task, and its task releases its own
// (exec, exit) or is past loading any (an exiting task): taking it out of this CPU's slots
// before the free leaves no CPU holding it.
void breakpoint_unregister(breakpoint_event* e) {
    hw_breakpoint_uninstall_here(e);
    object_free(e);
}

u32 breakpoint_address_of(const breakpoint_event* e) { return e ? e->attr.address : 0; }

}  // namespace kern
