// Module references: each CPU counts its own gets and puts with preemption off, so taking and
// dropping a reference never contends. The sum is exact only once nothing can take one
// (every CPU stopped, or the module going).
#include "base/assertion.h"
#include "base/preempt.h"
#include "core/kernel/extable_search.h"
#include "core/process/task_exit.h"
#include "sched/core/run_queue.h"
#include "services/module_events.h"
#include "services/module_internal.h"

namespace kern {

namespace {

// One increment of the running CPU's own counter: a single instruction, so an interrupt on this
// CPU that takes or drops a reference in between cannot be lost, and no bus lock (no other CPU
// writes the word).
inline void counter_inc(u32* word) { asm volatile("incl %0" : "+m"(*word) : : "memory"); }

// Where the reference was taken or dropped: the events name the caller, not this file.
#define caller_address() u32(uptr(__builtin_return_address(0)))

}  // namespace

void module_ref_get(module_record* m) {
    if (!m) return;
    preempt_disable();
    counter_inc(&m->refs[this_cpu_id()].gets);
    tracepoint_fire(tracepoint_module_get, static_cast<const module_record*>(m), caller_address());
    preempt_enable();
}

int module_ref_try_get(module_record* m) {
    if (!m) return 1;
    preempt_disable();
    int ok = __atomic_load_n(&m->state, __ATOMIC_ACQUIRE) != module_state_going;
    if (ok) {
        counter_inc(&m->refs[this_cpu_id()].gets);
        tracepoint_fire(tracepoint_module_get, static_cast<const module_record*>(m), caller_address());
    }
    preempt_enable();
    return ok;
}

void module_ref_put(module_record* m) {
    if (!m) return;
    preempt_disable();
    counter_inc(&m->refs[this_cpu_id()].puts);
    tracepoint_fire(tracepoint_module_put, static_cast<const module_record*>(m), caller_address());
    // An unload waits for the count to reach 0; the waiter is read only while going.
    if (kern_unlikely(__atomic_load_n(&m->state, __ATOMIC_ACQUIRE) == module_state_going)) {
        task_record* waiter = __atomic_load_n(&m->waiter, __ATOMIC_ACQUIRE);
        if (waiter) task_wake(waiter);
    }
    preempt_enable();
}

u32 module_users_count(const module_record* m) {
    u32 gets = 0, puts = 0;
    // Puts first: a get counted after its put was missed would only make the count larger.
    for (int cpu = 0; cpu < max_cpus; cpu++) puts += __atomic_load_n(&m->refs[cpu].puts, __ATOMIC_ACQUIRE);
    for (int cpu = 0; cpu < max_cpus; cpu++) gets += __atomic_load_n(&m->refs[cpu].gets, __ATOMIC_ACQUIRE);
    return gets - puts;
}

const char* module_name(const module_record* m) { return m ? m->name : "kernel"; }

u32 module_taint_word(const module_record* m) { return m ? m->taints : 0; }

tracepoint_record* const* module_tracepoints(const module_record* m, u32* count) {
    *count = m ? m->tracepoint_count : 0;
    return m ? m->tracepoints : nullptr;
}

const char** module_trace_formats(module_record* m, u32* count) {
    *count = m ? m->trace_format_count : 0;
    return m ? const_cast<const char**>(m->trace_formats) : nullptr;
}

void* symbol_lookup_and_hold(const char* name) {
    preempt_disable();
    module_record* owner = nullptr;
    const export_symbol_entry* e = export_symbol_find(name, &owner, nullptr);
    void* value = nullptr;
    if (e && (!owner || (__atomic_load_n(&owner->state, __ATOMIC_ACQUIRE) != module_state_coming &&
                         module_ref_try_get(owner))))
        value = reinterpret_cast<void*>(e->value);
    preempt_enable();
    return value;
}

void symbol_release(const char* name) {
    preempt_disable();
    module_record* owner = nullptr;
    const export_symbol_entry* e = export_symbol_find(name, &owner, nullptr);
    KERN_ASSERT(e);
    module_ref_put(owner);
    preempt_enable();
}

void symbol_release_by_address(uptr address) {
    preempt_disable();
    module_record* m = module_text_containing_address(address);
    if (!m) {
        // Built-in code holds no reference; anything else must be a module's.
        KERN_ASSERT(address_in_core_code(address));
    } else {
        module_ref_put(m);
    }
    preempt_enable();
}

void module_release_and_exit(module_record* m, long code) {
    module_ref_put(m);
    task_exit(u32(code));
}

}  // namespace kern
