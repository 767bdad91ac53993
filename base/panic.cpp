// The fatal halt: report, show how we got here, and stop this CPU for good.
#include "base/delay.h"
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "sched/waits/notifier.h"
#include "services/new_kernel_image.h"
#if KERN_IMAGE
#include "x86/cpu/machine_reset.h"
#endif

namespace kern {

s32 panic_timeout_s;

#if KERN_HOST
void (*panic_host_hook)(const char* text);
[[noreturn]] void host_panic_abort();
#endif

namespace {
int panic_nesting;
}

void panic_halt(const char* fmt, ...) {
    irq_disable();
    // A panic while panicking (a fault in the report itself) goes straight to the halt.
    bool first = __atomic_fetch_add(&panic_nesting, 1, __ATOMIC_RELAXED) == 0;
    char text[256];
    text[0] = 0;
    if (first) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        log_printf(KERN_EMERG "Kernel panic - not syncing: %s\n", text);
        // A loaded crash kernel takes over here; without one (or while it is being replaced)
        // the halt goes on.
        if (__atomic_load_n(&loaded_crash_kernel, __ATOMIC_ACQUIRE)) crash_enter(nullptr);
        // The plain walk: a read section's exit could want a lock this CPU already holds.
        notifier_chain_run(&panic_event_chain.first, 0, text, -1, nullptr);
        dump_call_stack();
    }
#if KERN_HOST
    __atomic_fetch_sub(&panic_nesting, 1, __ATOMIC_RELAXED);
    if (panic_host_hook) panic_host_hook(text);
    host_panic_abort();
#else
    if (s32 t = __atomic_load_n(&panic_timeout_s, __ATOMIC_RELAXED)) {
        if (t > 0) {
            log_printf(KERN_EMERG "Restarting in %d s\n", int(t));
            // Interrupts are off and the scheduler may be what failed: count the time.
            for (s32 ms = 0; ms < t * 1000; ms++) delay_us(1000);
        }
        machine_emergency_restart_native();
    }
    for (;;) cpu_halt();
#endif
}

}  // namespace kern
