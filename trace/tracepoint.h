#pragma once
// Trace points: named places in the code that call the probes tracers attach. A site costs one
// load and test of its record's enabled count while nothing listens:
//
//   KERN_TRACEPOINT_DEFINE(sched_wake);            // once, in the owner's .cpp
//   extern tracepoint_record tracepoint_sched_wake; // in its header
//   tracepoint_fire(tracepoint_sched_wake, task, cpu);
//
// A probe is void probe(void* data, <the site's arguments>), attached by name. The registry
// publishes immutable probe arrays that sites walk with preemption off; a replaced array is
// freed one scheduler-flavour grace period later, so a site still walking it is never
// disturbed.
#include "base/preempt.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"

namespace kern {

struct notify_block;
struct module_record;

// One attached probe; an array ends with an entry whose function is null.
struct tracepoint_probe {
    void* function;
    void* data;
};
static_assert(sizeof(tracepoint_probe) == 8);

// Published once, never changed. The record's probe pointer points at entries[0], past the
// header that links the array for its deferred free.
struct probe_array {
    rcu_callback_head free_link;
    tracepoint_probe entries[];
};
static_assert(sizeof(probe_array) == 8);

struct tracepoint_record {
    const char* name;
    s32 enabled;                  // 0 or 1: whether the name has probes
    void (*register_callback)();  // first probe attached (before the array is stored)
    void (*unregister_callback)();  // last probe gone (before the array is cleared)
    tracepoint_probe* probes;     // null when none
};
static_assert(sizeof(tracepoint_record) == 20);

// The walk, out of line from the test at the site.
template <typename... A>
__attribute__((noinline, cold)) void tracepoint_probes_call(tracepoint_record* tp, A... args) {
    preempt_disable();
    const tracepoint_probe* p = __atomic_load_n(&tp->probes, __ATOMIC_CONSUME);
    if (p) {
        for (; p->function; p++) reinterpret_cast<void (*)(void*, A...)>(p->function)(p->data, args...);
    }
    preempt_enable();
}

// The site: one load and test while off.
template <typename... A>
inline void tracepoint_fire(tracepoint_record& tp, A... args) {
    if (kern_likely(__atomic_load_n(&tp.enabled, __ATOMIC_RELAXED) == 0)) return;
    tracepoint_probes_call(&tp, args...);
}

// A built-in trace point: its record, and its pointer in the table the registry updates
// (the `tracepoints` section, in link order).
#define KERN_TRACEPOINT_DEFINE_CALLBACKS(tp, reg, unreg)                                   \
    ::kern::tracepoint_record tracepoint_##tp = {#tp, 0, (reg), (unreg), nullptr};        \
    static ::kern::tracepoint_record* const tracepoint_slot_##tp                           \
        __attribute__((section("tracepoints"), used, aligned(4))) = &tracepoint_##tp
#define KERN_TRACEPOINT_DEFINE(tp) KERN_TRACEPOINT_DEFINE_CALLBACKS(tp, nullptr, nullptr)

// Registry. Names are trace-point names; every call takes tracepoint_mutex (may sleep).
// 0, -17 when this {function, data} pair is attached already, -12.
int tracepoint_probe_add(const char* name, void* function, void* data);
// 0, -2 when the name has no probes, -12; a null function removes every probe of the name.
int tracepoint_probe_remove(const char* name, void* function, void* data);
// The same without updating the trace points: the change shows at the next commit.
int tracepoint_probe_add_deferred(const char* name, void* function, void* data);
int tracepoint_probe_remove_deferred(const char* name, void* function, void* data);
// Applies the deferred changes; the arrays they replaced are freed after a grace period.
void tracepoint_pending_commit();

// Every trace point of the system: the built-in table, then each module's range in address
// order. The iterator is finished when both words are null.
struct tracepoint_module_range;
struct tracepoint_iter {
    tracepoint_module_range* range;   // null while in the built-in table
    tracepoint_record* const* slot;
};
void tracepoint_iter_reset(tracepoint_iter* it);
void tracepoint_iter_start(tracepoint_iter* it);
void tracepoint_iter_next(tracepoint_iter* it);

// Modules: the loader's notifier (events 1 coming, 2 going, data the module_record); 0, or
// -12 when a coming module's range record cannot be had.
int tracepoint_module_notify(notify_block* block, unsigned long event, void* data);
int tracepoint_module_hook_add();
// What the notifier reads of a module, for a loader or a test to hand over directly.
int tracepoint_module_coming(u32 taint_word, u32 count, tracepoint_record* const* records);
void tracepoint_module_going(tracepoint_record* const* records);

// The system-call trace points' callbacks: the first user flags every task with an address
// space for the system-call trace path, the last one clears the flag everywhere.
void syscall_tracepoints_ref_get();
void syscall_tracepoints_ref_put();

// Tests: the built-in table to use (null start: the image's own section).
void tracepoint_builtin_table_set(tracepoint_record* const* start, tracepoint_record* const* end);

}  // namespace kern
