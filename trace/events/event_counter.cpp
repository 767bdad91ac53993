// Trace events as performance-event sources: finding the trace event a trace-point
// performance event names, the rights to use it, attaching its counter routine on first use,
// and the per-CPU lists the counter routines hand their records to.
//
//   desc->counter_lists --> [cpu 0 head][cpu 1 head][cpu 2 head][cpu 3 head]
//                               |
//                               v  pmc_event.trace_link (added on the event's CPU)
//   counter_trace_buffers[level] --> 2048 bytes per CPU, while counter_trace_users > 0
#include "trace/events/event_counter.h"

#include "base/lib/hash_list.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/trace_perf_buffer.h"
#include "core/identity/capability.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "services/module.h"
#include "trace/events/event_internal.h"
#include "trace/perf/pmc.h"

namespace kern {

s32 counter_trace_users;

namespace {

void buffers_free() {
    for (u8*& b : counter_trace_buffers) {
        u8* old = __atomic_exchange_n(&b, nullptr, __ATOMIC_ACQ_REL);
        object_free(old);
    }
}

int buffers_alloc() {
    for (u8*& b : counter_trace_buffers) {
        auto* p = static_cast<u8*>(sized_alloc(trace_perf_buffer_size * max_cpus, alloc_kernel));
        if (!p) {
            buffers_free();
            return -12;
        }
        __atomic_store_n(&b, p, __ATOMIC_RELEASE);
    }
    return 0;
}

hash_head* lists_of(const trace_event_desc* desc) { return static_cast<hash_head*>(desc->counter_lists); }

// Step 2: the function-entry event is for administrators above paranoia 1; raw samples are
// for administrators, unless the event follows one task and its trace event allows them, or
// paranoia is off altogether.
bool permitted(const trace_event_desc* desc, const pmc_event* e) {
    int paranoia = __atomic_load_n(&event_paranoia, __ATOMIC_RELAXED);
    if (is_function_event(desc) && paranoia > 1 && !capability_check(capability_sys_admin)) return false;
    if (e->attr.sample_content & sample_raw) {
        bool own_task = (e->attach & attach_task) && (desc->flags & trace_event_flag_raw_unprivileged);
        if (!own_task && paranoia >= 0 && !capability_check(capability_sys_admin)) return false;
    }
    return true;
}

// The last user gone: detach, let every counter routine still walking the lists finish, free.
void counter_release(trace_event_desc* desc) {
    if (--desc->counter_users == 0) {
        desc->family->registration(desc, event_reg_counter_off, nullptr);
        rcu_wait_grace_sched_flavour();
        object_free(desc->counter_lists);
        desc->counter_lists = nullptr;
        if (--counter_trace_users == 0) buffers_free();
    }
    module_ref_put(desc->module);
}

// Steps 3 to 5: the first user makes the lists (and the first trace event the buffers) and
// attaches the counter routine. On failure the desc is as it was and its module reference
// is dropped.
int counter_first_use(trace_event_desc* desc) {
    if (desc->counter_users++ > 0) return 0;
    auto* lists = static_cast<hash_head*>(sized_alloc(sizeof(hash_head) * max_cpus, alloc_kernel | alloc_zero));
    int err = lists ? 0 : -12;
    if (!err && counter_trace_users == 0) err = buffers_alloc();
    if (!err) {
        desc->counter_lists = lists;
        err = desc->family->registration(desc, event_reg_counter_on, nullptr);
        if (err) {
            if (counter_trace_users == 0) buffers_free();
            desc->counter_lists = nullptr;
        }
    }
    if (err) {
        object_free(lists);
        desc->counter_users--;
        module_ref_put(desc->module);
        return err;
    }
    counter_trace_users++;
    return 0;
}

}  // namespace

int trace_event_counter_init(pmc_event* e) {
    event_mutex_hold hold;
    u32 type = u32(e->attr.selector);
    trace_event_desc* desc = nullptr;
    list_for_each_entry(d, &trace_event_list, trace_event_desc, link) {
        if (d->output.type != type || !d->family || !d->family->registration) continue;
        if (!module_ref_try_get(d->module)) continue;
        desc = d;
        break;
    }
    if (!desc) return -22;
    if (!permitted(desc, e)) {
        module_ref_put(desc->module);
        return -1;
    }
    if (int err = counter_first_use(desc)) return err;
    e->trace_source = desc;
    hash_link_init(&e->trace_link);
    if (int err = desc->family->registration(desc, event_reg_counter_open, e)) {
        counter_release(desc);
        e->trace_source = nullptr;
        return err;
    }
    return 0;
}

void trace_event_counter_destroy(pmc_event* e) {
    trace_event_desc* desc = e->trace_source;
    if (!desc) return;
    event_mutex_hold hold;
    desc->family->registration(desc, event_reg_counter_close, e);
    counter_release(desc);
    e->trace_source = nullptr;
}

int trace_event_counter_add(pmc_event* e, int flags) {
    trace_event_desc* desc = e->trace_source;
    hash_head* lists = desc ? lists_of(desc) : nullptr;
    if (!lists) {
        static bool warned;
        if (!warned) log_printf(KERN_WARNING "trace: a trace-point performance event without lists\n");
        warned = true;
        return -22;
    }
    if (!(flags & unit_flag_start)) e->hw.state = hw_stopped;
    hash_add_head_published(&e->trace_link, &lists[this_cpu_id()]);
    return desc->family->registration(desc, event_reg_counter_add, e);
}

void trace_event_counter_del(pmc_event* e) {
    if (hash_link_unhashed(&e->trace_link)) return;
    hash_del_published(&e->trace_link);
    trace_event_desc* desc = e->trace_source;
    if (desc) desc->family->registration(desc, event_reg_counter_del, e);
}

}  // namespace kern
