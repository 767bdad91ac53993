// The exception path: the entry stubs' dispatcher hands each vector to the processor layer's
// trap handlers (fix-ups, signals and fatal reports live there).
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/image_test.h"
#include "base/sched_api.h"
#include "x86/entry/traps.h"

namespace kern {
namespace {

// In the test image a fatal report ends the run as a failed case rather than halting
// (cases that expect one install a hook of their own).
bool test_image_fatal(register_frame*, const char*) {
    image_test_abort("fatal exception");
    return false;
}

}  // namespace

extern "C" KERN_ASMLINKAGE void exception_dispatch(register_frame* frame, u32 vector) {
    if (is_test_image() && !fatal_report_test_hook) fatal_report_test_hook = test_image_fatal;
    // Not an NMI, double fault or machine check: the latency hooks stay out of those.
    bool plain = vector != 2 && vector != 8 && vector != 18;
    if (plain && (frame->flags & eflags_if) && !irqs_enabled()) irqs_off_hook();
    u32 error = frame->orig_ax;
    frame->orig_ax = u32(-1);
    trap_dispatch(vector, frame, error);
    // Not after an NMI, a double fault or a machine check: those may have struck anywhere,
    // the scheduler included.
    if (plain) {
        irq_disable();
        resched_on_interrupt_return(frame->flags);
    }
}

}  // namespace kern
