// The breakpoint unit (kind 5): an event reserves its slot, is checked against the x86
// encoding, and is installed into this CPU's debug registers while its context is in. It lives
// in the software contexts: the slot accounting already guarantees it fits, so it never needs
// the counter scheduling of the hardware contexts. Also the kernel's own interfaces: user
// breakpoints for tracers, wide ones on every CPU for debuggers, and the debug trap's entry.
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "sched/core/run_queue.h"
#include "trace/breakpoint.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

// The x86 encoding of the event's address, kind and length, and the privilege a kernel
// address needs. The event's encoding changes only when all of it holds.
int bp_validate(pmc_event* e) {
    u64 address = e->attr.breakpoint_address_or_selector1, length = e->attr.breakpoint_length_or_selector2;
    if (address > 0xffffffffull) return -22;
    hw_breakpoint_arch_info info;
    if (int rc = hw_breakpoint_attr_convert(u32(address), e->attr.breakpoint_kind, length, &info)) return rc;
    if (hw_breakpoint_range_touches_kernel(u32(address), u32(length))) {
        if (e->attr.flags & pmc_skip_kernel) return -22;
        if (!capability_check(capability_sys_admin)) return -1;
    }
    e->hw.bp_info = info;
    return 0;
}

void bp_destroy(pmc_event* e) { breakpoint_slot_release(e); }

int bp_init(pmc_event* e) {
    if (e->attr.kind != pmc_kind_breakpoint) return -2;
    if (e->attr.sample_content & sample_branches) return -95;
    list_init(&e->hw.bp_link);
    if (int rc = breakpoint_slot_reserve(e)) return rc;
    if (int rc = bp_validate(e)) {
        breakpoint_slot_release(e);
        return rc;
    }
    e->destroy = bp_destroy;
    return 0;
}

int bp_add(pmc_event* e, int flags) {
    e->hw.state = (flags & unit_flag_start) ? 0 : hw_stopped;
    return hw_breakpoint_slot_install(e);
}

void bp_del(pmc_event* e, int) { hw_breakpoint_slot_uninstall(e); }
void bp_start(pmc_event* e, int) { e->hw.state = 0; }
void bp_stop(pmc_event* e, int) { e->hw.state = hw_stopped; }
void bp_read(pmc_event*) {}
int bp_index(pmc_event*) { return 0; }

pmc_unit_ops breakpoint_unit = {.context_kind = context_kind_software, .event_init = bp_init, .add = bp_add,
                                .del = bp_del, .start = bp_start, .stop = bp_stop, .read = bp_read,
                                .event_index = bp_index};

struct bp_setting {
    u64 address, length;
    u32 kind;
};

bp_setting setting_of(const pmc_attributes* a) {
    return {a->breakpoint_address_or_selector1, a->breakpoint_length_or_selector2, a->breakpoint_kind};
}

void setting_put(pmc_event* e, const bp_setting& s) {
    e->attr.breakpoint_address_or_selector1 = s.address;
    e->attr.breakpoint_length_or_selector2 = s.length;
    e->attr.breakpoint_kind = s.kind;
}

}  // namespace

pmc_event* breakpoint_register_user(const pmc_attributes* attr, pmc_overflow_fn handler, void* context,
                                    task_record* task) {
    return event_kernel_counter_create(attr, -1, task, handler, context);
}

int breakpoint_modify_user(pmc_event* e, const pmc_attributes* attr) {
    bp_setting old = setting_of(&e->attr);
    event_disable(e);
    setting_put(e, setting_of(attr));
    if (attr->flags & pmc_start_off) {
        e->attr.flags |= pmc_start_off;
        return 0;
    }
    int rc = bp_validate(e);
    if (!rc) {
        e->attr.flags &= ~pmc_start_off;
        event_enable(e);
        return 0;
    }
    setting_put(e, old);
    if (!breakpoint_is_off(e)) event_enable(e);
    return rc;
}

void breakpoint_unregister(pmc_event* e) {
    if (e) event_kernel_counter_release(e);
}

pmc_event** breakpoint_register_wide(const pmc_attributes* attr, pmc_overflow_fn handler, void* context) {
    auto* set = static_cast<pmc_event**>(sized_alloc(sizeof(pmc_event*) * max_cpus, alloc_kernel | alloc_zero));
    if (!set) return err_ptr<pmc_event*>(-12);
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!cpu_is_online(cpu)) continue;
        pmc_event* e = event_kernel_counter_create(attr, cpu, nullptr, handler, context);
        if (is_err(e)) {
            breakpoint_unregister_wide(set);
            return err_ptr<pmc_event*>(ptr_err(e));
        }
        set[cpu] = e;
    }
    return set;
}

void breakpoint_unregister_wide(pmc_event** set) {
    for (int cpu = 0; cpu < max_cpus; cpu++) breakpoint_unregister(set[cpu]);
    object_free(set);
}

// Each hit is one occurrence, its sample address the breakpoint's; a stopped event or one
// that leaves out this privilege level counts nothing.
void breakpoint_hit(pmc_event* e, register_frame* frame) {
    if (e->hw.state) return;
    if (frame) {
        bool user = frame_from_user(frame);
        if (user && (e->attr.flags & pmc_skip_user)) return;
        if (!user && (e->attr.flags & pmc_skip_kernel)) return;
    }
    pmc_sample_data sample;
    sample_data_init(&sample, e->attr.breakpoint_address_or_selector1, 0);
    sw_event_count(e, 1, &sample, frame);
}

u32 breakpoint_address_of(const pmc_event* e) { return e ? u32(e->attr.breakpoint_address_or_selector1) : 0; }

int breakpoint_unit_register() {
    breakpoint_slots_init();
    return event_pmu_register(&breakpoint_unit, "breakpoint", int(pmc_kind_breakpoint));
}

void breakpoint_unit_unregister() { event_pmu_unregister(&breakpoint_unit); }

}  // namespace kern
