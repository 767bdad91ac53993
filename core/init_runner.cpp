// The initialisation-function runner.
#include "core/init_runner.h"

#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/task_record.h"
#include "sched/clock.h"

namespace kern {

// Runs start-up routines one after another from the table between two linker symbols, and repairs
// the CPU state each leaves behind. init_calls_run_all ignores the results, so a failing routine
// does not stop the ones after it. Problems are gathered in one shared note buffer, cleared before
// and after use, so runs must not overlap.
u32 system_run_state;
u8 init_debug_flag;
char init_note_buffer[init_note_size];
void (*irqs_on_hook)();

namespace {
void note_append(const char* phrase) { strlcat(init_note_buffer, phrase, init_note_size); }

s32 caller_id() {
    // Before a running task is set, the id reads as 0.
    task_record* t = this_cpu(running_task);
    return t ? t->id_number : 0;
}
}  // namespace

int init_function_run(int (*routine)()) {
    const s32 count = preempt_count();
    void* fn = reinterpret_cast<void*>(routine);
    int result;
    if (init_debug_flag) {
        log_printf(KERN_DEBUG "init: calling %p @ %d\n", fn, caller_id());
        u64 t0 = sched_mono_time_ns();
        result = routine();
        u64 t1 = sched_mono_time_ns();
        // Shifting by 10 divides by 1024, not 1000, so 1,000,000 ns prints as 976 us.
        log_printf(KERN_DEBUG "init: %p returned %d after %llu us\n", fn, result,
                   static_cast<unsigned long long>((t1 - t0) >> 10));
    } else {
        result = routine();
    }

    init_note_buffer[0] = 0;
    // -enodev is never noted, and other errors only in debug mode.
    if (result != 0 && result != -enodev && init_debug_flag) {
        char phrase[32];
        snprintf(phrase, sizeof(phrase), "error %d ", result);
        note_append(phrase);
    }
    if (preempt_count() != count) {
        note_append("preemption imbalance ");
        // Restoring the saved count keeps one routine's imbalance from reaching the next.
        current_thread()->nesting_count = count;
    }
    if (!irqs_enabled()) {
        note_append("interrupts left disabled ");
        // The hook runs while interrupts are still off.
        if (irqs_on_hook) irqs_on_hook();
        irq_enable();
    }
    if (init_note_buffer[0]) log_printf("init: %p left: %s\n", fn, init_note_buffer);
    init_note_buffer[0] = 0;
    return result;
}

// Weak: the host build has no init_calls section, and its absence reads as no routines.
extern "C" __attribute__((weak)) init_call_fn const __start_init_calls[];
extern "C" __attribute__((weak)) init_call_fn const __stop_init_calls[];

void init_calls_run_all() {
    if (!__start_init_calls) return;
    for (const init_call_fn* p = __start_init_calls; p < __stop_init_calls; p++) init_function_run(*p);
}

}  // namespace kern
