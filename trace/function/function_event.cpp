// The function-entry event as a performance-event source. Each performance event on it
// brings its own hook record (embedded in the event, per-CPU switch, its own function
// filters), so the per-CPU walker reaches the hook of every event that runs on this CPU:
//
//   fnhook_percpu_list: [event A's hook] -> [event B's hook] -> ... -> fnhook_list_end
//                           | switch[cpu] == 0 while A is added on cpu
//                           v
//   function_event_counter_hook(ip, parent, &A->function_hook) --> A alone
//
// A hook hands its record to its own event only: handing it to the trace event's list of this
// CPU would count every event there once per hook that runs. Lives with the function tracer
// because it runs on every traced call, so it is built without the entry call itself.
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/trace_perf_buffer.h"
#include "core/log/warn.h"
#include "trace/events/counter_deliver.h"
#include "trace/events/event_counter.h"
#include "trace/events/event_framework.h"
#include "trace/function/fnhook.h"
#include "trace/perf/pmc.h"
#include "trace/trace_record.h"
#include "x86/entry/register_frame.h"

namespace kern {

namespace {

constexpr u32 function_counter_record_size = 20;   // header, address at 12, parent at 16

void hook_filters_free(fnhook_ops* hook) {
    fnhook_hash_free(hook->filter_hash);
    fnhook_hash_free(hook->notrace_hash);
    hook->filter_hash = hook->notrace_hash = nullptr;
}

}  // namespace

__attribute__((noinline)) void function_event_counter_hook(uptr ip, uptr parent_ip, fnhook_ops* ops) {
    // Only the per-CPU walker reaches a per-CPU record, and it names the record.
    if (!ops) return;
    pmc_event* e = container_of(ops, pmc_event, function_hook);
    register_frame regs{};
    regs.ip = u32(uptr(__builtin_return_address(0)));
    regs.bp = u32(uptr(__builtin_frame_address(0)));
    regs.sp = u32(uptr(__builtin_frame_address(0)));
    regs.cs = 0x60;
    int rctx;
    auto* record = static_cast<u8*>(
        trace_perf_buffer_prepare(function_counter_record_size, trace_type_function, &regs, &rctx));
    if (!record) return;
    u32 address = u32(ip), parent = u32(parent_ip);
    __builtin_memcpy(record + 12, &address, 4);
    __builtin_memcpy(record + 16, &parent, 4);
    event_tracepoint_deliver_one(0, 1, record, function_counter_record_size, &regs, e, rctx);
}

int function_event_reg(trace_event_desc*, int kind, void* data) {
    auto* e = static_cast<pmc_event*>(data);
    switch (kind) {
    case event_reg_counter_on:
    case event_reg_counter_off:
        return 0;   // nothing shared to attach: every event registers its own hook at open
    case event_reg_counter_open:
        e->function_hook.flags |= fnhook_flag_percpu;
        e->function_hook.function = function_event_counter_hook;
        return fnhook_ops_register(&e->function_hook);
    case event_reg_counter_close: {
        int rc = fnhook_ops_unregister(&e->function_hook);
        // Unregistering waited until no walker still runs the hook.
        hook_filters_free(&e->function_hook);
        return rc;
    }
    case event_reg_counter_add:
        if (KERN_WARN_ONCE_IF(!(e->function_hook.flags & fnhook_flag_percpu))) return 0;
        (*per_cpu_ptr(e->function_hook.percpu_switch, this_cpu_id()))--;
        return 0;
    case event_reg_counter_del:
        if (KERN_WARN_ONCE_IF(!(e->function_hook.flags & fnhook_flag_percpu))) return 0;
        (*per_cpu_ptr(e->function_hook.percpu_switch, this_cpu_id()))++;
        return 0;
    default:
        // The tracer writes the function records into the ring itself: kinds 0 and 1 (and
        // anything above 7) are refused.
        return -22;
    }
}

}  // namespace kern
