// The function tracer: one function-entry record (function, caller) per traced call into the
// global trace array, through a shared-filter client, so the filter files choose what it sees;
// and the trace-on / trace-off commands, function probes that switch recording with a count.
// Callbacks run on every traced call: no locks, built without the entry call.
#include "base/hw.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/log/warn.h"
#include "services/symbol_table.h"
#include "trace/function/fnhook.h"
#include "trace/function/function_tracer.h"
#include "trace/trace_core.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

// Writes a record for each traced call and offers probes that turn recording on or off. Starting
// stores the trace array, registers one of two clients, plain or with stack, and then opens the
// fn_tracing_on gate; stopping closes the gate first. fn_tracer_record_in_use names the registered
// client, so that stopping and option changes act on the right one. The probes work apart from
// this and keep their remaining count in the data word of their registration.
trace_array* fn_trace_array;
int fn_tracing_on;

namespace {
// The entry with the null name ends the table. Bit 1 is the one that start and the option setter
// test.
tracer_opt fn_tracer_opts[] = {{"func_stack_trace", 1}, {nullptr, 0}};
}  // namespace
tracer_option fn_tracer_options = {0, fn_tracer_opts};

fnhook_ops fn_tracer_ops = {.function = fn_tracer_callback, .next = &fnhook_list_end, .flags = fnhook_flag_shared};
fnhook_ops fn_tracer_stack_ops = {.function = fn_tracer_callback_stack, .next = &fnhook_list_end,
                                  .flags = fnhook_flag_shared};

namespace {

// The callbacks' common part: interrupts (or only preemption) off around one record, and the
// per-CPU disabled counter keeps a nested call on this CPU from writing a second one.
template <bool irqs_off, bool stack>
void record_entry(uptr ip, uptr parent_ip) {
    // Until the gate opens, a call returns here before it touches the trace array.
    if (!__atomic_load_n(&fn_tracing_on, __ATOMIC_RELAXED)) return;
    trace_array* tr = fn_trace_array;
    u32 flags;
    if (irqs_off) flags = irq_save();
    else {
        // Interrupts stay on in this variant, but the record still wants the flags word.
        flags = flags_read();
        preempt_disable();
    }
    int cpu = this_cpu_id();
    trace_array_cpu* d = tr->data[cpu];
    // Only the step from 0 to 1 writes. A nested call on this CPU raises the counter to 2, writes
    // nothing and lowers it again, so each increment has its decrement whether or not a record was
    // made.
    if (d && __atomic_add_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST) == 1) {
        u32 pc = u32(preempt_count());
        trace_function_record(tr, ip, parent_ip, flags, pc);
        if (stack) trace_stack_record_now(tr, flags, 5, pc);
    }
    if (d) __atomic_sub_fetch(&d->disabled, 1, __ATOMIC_SEQ_CST);
    // Leaves without rescheduling, as the traced call may come from the scheduler itself.
    if (irqs_off) irq_restore(flags);
    else preempt_enable_no_resched();
}

}  // namespace

void fn_tracer_callback(uptr ip, uptr parent_ip, fnhook_ops*) { record_entry<true, false>(ip, parent_ip); }
void fn_tracer_callback_preempt_only(uptr ip, uptr parent_ip, fnhook_ops*) { record_entry<false, false>(ip, parent_ip); }
void fn_tracer_callback_stack(uptr ip, uptr parent_ip, fnhook_ops*) { record_entry<true, true>(ip, parent_ip); }

namespace {
fnhook_ops* fn_tracer_record_in_use;
}  // namespace

int fn_tracer_start(trace_array* tr) {
    fn_trace_array = tr;
    tr->cpu = this_cpu_id();
    // The gate stays closed through registration, so no call is recorded if registering fails.
    __atomic_store_n(&fn_tracing_on, 0, __ATOMIC_SEQ_CST);
    // The preempt-only option is read at start and affects the plain client alone; the stack
    // client keeps interrupts off.
    fn_tracer_ops.function =
        (trace_option_word & trace_opt_preempt_only) ? fn_tracer_callback_preempt_only : fn_tracer_callback;
    fn_tracer_record_in_use = (fn_tracer_options.value & 1) ? &fn_tracer_stack_ops : &fn_tracer_ops;
    int r = fnhook_ops_register(fn_tracer_record_in_use);
    if (r) {
        // Null tells a later stop that there is nothing to unregister.
        fn_tracer_record_in_use = nullptr;
        return r;
    }
    __atomic_store_n(&fn_tracing_on, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void fn_tracer_stop(trace_array*) {
    __atomic_store_n(&fn_tracing_on, 0, __ATOMIC_SEQ_CST);
    if (fn_tracer_record_in_use) fnhook_ops_unregister(fn_tracer_record_in_use);
    fn_tracer_record_in_use = nullptr;
}

void fn_tracer_buffers_reset(trace_array* tr) { trace_reset_online_cpus(tr); }

// Swaps the clients while tracing runs. It does not write the option value itself, and with the
// tracer stopped it only accepts the change, since fn_tracer_start picks the client from that
// value.
int fn_tracer_option_set(u32 old_flags, u32 option, int set) {
    if (option != 1) return -einval;
    if (!!(old_flags & 1) == !!set) return 0;
    if (fn_tracer_record_in_use) {
        fnhook_ops* from = set ? &fn_tracer_ops : &fn_tracer_stack_ops;
        fnhook_ops* to = set ? &fn_tracer_stack_ops : &fn_tracer_ops;
        // The old client leaves before the new one joins, so no call is recorded by both; calls in
        // between go unrecorded.
        fnhook_ops_unregister(from);
        fnhook_ops_register(to);
        fn_tracer_record_in_use = to;
    }
    return 0;
}

namespace {
int fn_tracer_init(trace_array* tr) {
    fn_tracer_buffers_reset(tr);
    return fn_tracer_start(tr);
}
}  // namespace

// The init operation registers the client, whereas the start operation only resets the buffers.
tracer_ops function_tracer = {
    .name = "function",
    .init = fn_tracer_init,
    .reset = fn_tracer_stop,
    .start = fn_tracer_buffers_reset,
    .set_flag = fn_tracer_option_set,
    .flags = &fn_tracer_options,
};

// ---- trace on / off commands ----

void trace_halt_probe(uptr, uptr, void** data) {
    // The data word is itself the counter, not a pointer to one: -1 means unlimited and 0 used up.
    s32* count = reinterpret_cast<s32*>(data);
    // A hit while recording is already off costs nothing. With a count of 2, only the first two
    // hits that really stop recording are spent.
    if (!tracing_is_on() || !*count) return;
    if (*count != -1) (*count)--;
    trace_recording_stop();
}

void trace_resume_probe(uptr, uptr, void** data) {
    s32* count = reinterpret_cast<s32*>(data);
    if (tracing_is_on() || !*count) return;
    if (*count != -1) (*count)--;
    trace_recording_start();
}

int trace_onoff_probe_print(text_iterator* it, uptr ip, fnhook_probe_ops* kind, void* data) {
    char name[symbol_name_size];
    const char* module = nullptr;
    const char* sym = fnhook_symbol_of(ip, name, &module);
    // Takes the count out of the pointer value, the reverse of the cast in trace_onoff_command.
    s32 count = s32(uptr(data));
    const char* word = kind == &trace_on_probe_kind ? "traceon" : "traceoff";
    if (count == -1) return text_printf(it, "%s:%s:unlimited\n", sym ? sym : "?", word);
    return text_printf(it, "%s:%s:count=%d\n", sym ? sym : "?", word, count);
}

fnhook_probe_ops trace_on_probe_kind = {.probe = trace_resume_probe, .print = trace_onoff_probe_print};
fnhook_probe_ops trace_off_probe_kind = {.probe = trace_halt_probe, .print = trace_onoff_probe_print};

int trace_onoff_command(fnhook_hash*, char* pattern, char* command, char* parameter, int enable) {
    if (!enable) return -einval;
    fnhook_probe_ops* kind = !strcmp(command, "traceon") ? &trace_on_probe_kind : &trace_off_probe_kind;
    // A leading '!' removes the probes of this kind for the rest of the pattern; a count given
    // with it is not looked at.
    if (pattern[0] == '!') {
        fnhook_probe_unregister(pattern + 1, kind, nullptr, 1);
        return 0;
    }
    s32 count = -1;
    if (parameter) {
        // Ends the parameter at the next separator. An empty one keeps the count at -1, which is
        // unlimited.
        if (char* sep = strchr(parameter, fnhook_command_separator)) *sep = 0;
        if (*parameter) {
            u32 n;
            int r = parse_uint32(parameter, 0, &n);
            if (r) return r;
            count = s32(n);
        }
    }
    // The count travels in the pointer itself, so nothing is allocated for it. A positive result
    // from the registration is reported as 0.
    int r = fnhook_probe_register(pattern, kind, reinterpret_cast<void*>(uptr(u32(count))));
    return r < 0 ? r : 0;
}

namespace {
fnhook_command trace_on_command = {.name = "traceon", .func = trace_onoff_command};
fnhook_command trace_off_command = {.name = "traceoff", .func = trace_onoff_command};
}  // namespace

int fn_tracer_commands_register() {
    int r = fnhook_command_register(&trace_off_command);
    // Tried only if the first registration succeeded, so the first error is the one returned.
    if (!r) r = fnhook_command_register(&trace_on_command);
    return r;
}

int fn_tracer_register() { return tracer_add(&function_tracer); }

}  // namespace kern
