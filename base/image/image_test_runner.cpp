// Runs the in-image test cases and reports on the serial console:
//   ok <name> | FAIL <name>: file:line: expr     one line per case (a FAIL line per failure)
//   N passed, N failed                           alone on a line
// then leaves QEMU through isa-debug-exit: 0 when all passed (QEMU exits 1), 1 otherwise (3).
#include "base/hw.h"
#include "base/image/startup.h"
#include "base/image_test.h"
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "irq_time/time/time_init.h"
#include "base/lib/bitmap.h"
#include "core/process/task_record.h"
#include "sched/balance/affinity.h"
#include "x86/cpu/boot_params.h"

namespace kern {
namespace {

constexpr u16 debug_exit_port = 0xf4;

const image_test_case* running_case;
u32 running_failures;
u32 passed_cases, failed_cases;

void note_failure() {
    running_failures++;
}

bool timing_boot() {
    constexpr char word[] = "test.timing";
    size_t len = strnlen(command_line_copy, command_line_copy_size), wl = sizeof(word) - 1;
    for (size_t i = 0; i + wl <= len; i++)
        if ((i == 0 || command_line_copy[i - 1] == ' ') && !memcmp(command_line_copy + i, word, wl) &&
            (i + wl == len || command_line_copy[i + wl] == ' '))
            return true;
    return false;
}

}  // namespace

void qemu_debug_exit(u32 code) { port_out32(debug_exit_port, code); }

void image_test_fail(const char* file, int line, const char* expr) {
    note_failure();
    log_printf(KERN_ERR "FAIL %s: %s:%d: %s\n", running_case ? running_case->name : "?", file, line,
               expr);
}

void image_test_fail_values(const char* file, int line, const char* expr, u64 a, u64 b) {
    note_failure();
    log_printf(KERN_ERR "FAIL %s: %s:%d: %s (%#llx vs %#llx)\n",
               running_case ? running_case->name : "?", file, line, expr, a, b);
}

// The summary goes straight to the serial port, alone on its line and without the log's time
// stamp, because the test driver reads it as the verdict.
static void print_summary(u32 passed, u32 failed) {
    char line[64];
    int n = snprintf(line, sizeof line, "%u passed, %u failed\n", passed, failed);
    early_serial_write(line, size_t(n));
}

// "test.only=PREFIX[,PREFIX...]" on the command line runs only the cases whose names start
// with one of them: a boot made for one case (a disk, a kill point) need not run the rest,
// which their own boots judge.
static bool case_selected(const char* name) {
    static const char key[] = "test.only=";
    size_t len = strnlen(command_line_copy, command_line_copy_size), kl = sizeof key - 1;
    for (size_t i = 0; i + kl <= len; i++) {
        if ((i && command_line_copy[i - 1] != ' ') || memcmp(command_line_copy + i, key, kl)) continue;
        const char* p = command_line_copy + i + kl;
        size_t end = len - i - kl;
        for (size_t at = 0;;) {
            size_t n = 0;
            while (at + n < end && p[at + n] && p[at + n] != ' ' && p[at + n] != ',') n++;
            if (!strncmp(name, p + at, n)) return true;
            if (at + n >= end || p[at + n] != ',') return false;
            at += n + 1;
        }
    }
    return true;
}

bool image_tests_run() {
    // The cases start from settled clocks: the counter's clock source registered and every
    // CPU in the tick mode it allows.
    time_settle_wait();
    u32 timing = timing_boot();
    u32 n = 0;
    for (const image_test_case* c = __start_image_tests; c < __stop_image_tests; c++)
        n += c->timing == timing && case_selected(c->name);
    log_printf(KERN_INFO "running %u %simage tests\n", n, timing ? "timing " : "");
    for (const image_test_case* c = __start_image_tests; c < __stop_image_tests; c++) {
        if (c->timing != timing || !case_selected(c->name)) continue;
        running_case = c;
        running_failures = 0;
        // Each case starts on the boot CPU and stays there unless it moves itself: cases read
        // this CPU's records and pin their helpers beside themselves, which balancing would
        // otherwise undo by carrying the runner away.
        cpu_mask boot_cpu{1u};
        task_allowed_cpus_set(current_task(), &boot_cpu);
        c->body();
        if (running_failures) {
            failed_cases++;
        } else {
            passed_cases++;
            log_printf(KERN_INFO "ok %s\n", c->name);
        }
    }
    running_case = nullptr;
    print_summary(passed_cases, failed_cases);
    qemu_debug_exit(failed_cases ? 1 : 0);
    return failed_cases == 0;
}

void image_test_abort(const char* why) {
    log_printf(KERN_ERR "FAIL %s: %s\n", running_case ? running_case->name : "start-up", why);
    print_summary(passed_cases, failed_cases + 1);
    qemu_debug_exit(1);
}

bool image_booted_with(const char* word) {
    size_t len = strnlen(command_line_copy, command_line_copy_size), wl = strlen(word);
    for (size_t i = 0; i + wl <= len; i++)
        if ((i == 0 || command_line_copy[i - 1] == ' ') && !memcmp(command_line_copy + i, word, wl) &&
            (i + wl == len || command_line_copy[i + wl] == ' '))
            return true;
    return false;
}

bool image_slow_cases_here() {
    return image_booted_with("test.variant=default") || image_booted_with("test.variant=xsave");
}

}  // namespace kern
