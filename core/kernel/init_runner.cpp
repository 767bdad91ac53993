// The initialisation-function runner.
#include "core/kernel/init_runner.h"

#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "sched/core/clock.h"

namespace kern {

u32 system_run_state;
u8 init_debug_flag;
char init_note_buffer[init_note_size];

namespace {
void note_append(const char* phrase) { strlcat(init_note_buffer, phrase, init_note_size); }

s32 caller_id() {
    task_record* t = current_task();
    return t ? t->id_number : 0;
}

// "name (address)", or the address alone when the routine has no name.
struct routine_label {
    char text[56];
    routine_label(void* fn, const char* name) {
        if (name)
            snprintf(text, sizeof(text), "%s (%p)", name, fn);
        else
            snprintf(text, sizeof(text), "%p", fn);
    }
};
}  // namespace

// Only what the routine changed is its fault: the preemption count and the interrupt state are
// compared with those it was called with, and put back to them.
int init_function_run(int (*routine)(), const char* name) {
    const s32 count = preempt_count();
    const bool irqs_were_on = irqs_enabled();
    void* fn = reinterpret_cast<void*>(routine);
    int result;
    if (init_debug_flag) {
        log_printf(KERN_DEBUG "init: calling %s @ %d\n", routine_label(fn, name).text, caller_id());
        u64 t0 = sched_mono_time_ns();
        result = routine();
        u64 t1 = sched_mono_time_ns();
        log_printf(KERN_DEBUG "init: %s returned %d after %llu us\n", routine_label(fn, name).text, result,
                   static_cast<unsigned long long>((t1 - t0) >> 10));
    } else {
        result = routine();
    }

    init_note_buffer[0] = 0;
    if (result != 0 && result != -enodev && init_debug_flag) {
        char phrase[32];
        snprintf(phrase, sizeof(phrase), "error %d ", result);
        note_append(phrase);
    }
    if (preempt_count() != count) {
        note_append("preemption imbalance ");
        current_thread()->nesting_count = count;
    }
    if (irqs_were_on && !irqs_enabled()) {
        note_append("interrupts left disabled ");
        irq_enable();
    } else if (!irqs_were_on && irqs_enabled()) {
        note_append("interrupts left enabled ");
        irq_disable();
    }
    if (init_note_buffer[0]) log_printf("init: %s left: %s\n", routine_label(fn, name).text, init_note_buffer);
    init_note_buffer[0] = 0;
    return result;
}

// Weak: the host build has no init_calls section, and its absence reads as no routines.
extern "C" __attribute__((weak)) init_call_record const __start_init_calls[];
extern "C" __attribute__((weak)) init_call_record const __stop_init_calls[];

void init_calls_run_all() {
    if (!__start_init_calls) return;
    for (const init_call_record* p = __start_init_calls; p < __stop_init_calls; p++) {
        int r = init_function_run(p->fn, p->name);
        if (r < 0 && r != -enodev)
            log_printf(KERN_WARNING "init routine %s failed: %d\n",
                       routine_label(reinterpret_cast<void*>(p->fn), p->name).text, r);
    }
}

}  // namespace kern
