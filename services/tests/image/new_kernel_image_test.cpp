// New kernels in the running system: /bin/image_probe loads a small kernel of ours through the
// load call as a restart target and as a crash kernel, with the call's refusals; in the jump
// boot it then restarts into it, and the small kernel's lines end the run; in the crash boot a
// fault enters the crash kernel, which prints the notes.
#include "base/image_test.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/kernel/system_thread.h"
#include "core/process/task_record.h"
#include "irq_time/timers/short_sleep.h"
#include "sched/core/run_queue.h"
#include "services/new_kernel_image.h"
#include "x86/entry/traps.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

KERN_IMAGE_TEST(new_kernel_loads_through_the_call) {
    if (!image_booted_with("test.kernel_images")) return;
    image_expect_eq(crash_reserved_range.start, 0x4000000ull);
    image_expect_eq(crash_reserved_range.end, 0x4ffffffull);
    static const char* const argv[] = {"/bin/image_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/image_probe", argv, envp), 42 << 8);
    image_expect_eq(loaded_new_kernel == nullptr, true);
    image_expect_eq(loaded_crash_kernel == nullptr, true);
}

KERN_IMAGE_TEST(new_kernel_restart_enters_the_loaded_kernel) {
    if (!image_booted_with("test.kernel_jump")) return;
    static const char* const argv[] = {"/bin/image_probe", "jump", nullptr};
    static const char* const envp[] = {nullptr};
    // Only a failed check comes back.
    image_expect_eq(probe_run("/bin/image_probe", argv, envp), -1);
}

namespace {
// A kernel thread of its own (not the boot task) takes the fault, so its pid tells in the notes.
int crash_in_thread(void*) {
    log_printf(KERN_INFO "crash test: pid %d cpu %d\n", int(current_task()->id_number), this_cpu_id());
    // The report's end goes on to the crash path instead of ending the case.
    fatal_report_test_hook = [](register_frame*, const char*) { return false; };
    asm volatile("ud2");
    return 0;
}
}  // namespace

KERN_IMAGE_TEST(new_kernel_crash_enters_the_crash_kernel) {
    if (!image_booted_with("test.kernel_crash")) return;
    static const char* const argv[] = {"/bin/image_probe", "crash", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/image_probe", argv, envp), 42 << 8);
    if (!loaded_crash_kernel) return;
    task_record* t = system_thread_spawn(crash_in_thread, nullptr, -1, "crash_test");
    image_expect_eq(is_err_or_null(t), false);
    if (is_err_or_null(t)) return;
    task_wake(t);
    sleep_ms(10000);
    image_expect_eq(0, 1);  // not reached: the crash kernel has the machine
}

}  // namespace kern
