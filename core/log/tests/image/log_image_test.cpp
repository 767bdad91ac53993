// The kernel log, consoles, warnings and the init runner on the real machine.
#include "base/hw.h"
#include "base/image_test.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/log/console.h"
#include "core/kernel/init_runner.h"
#include "core/log/kernel_log.h"
#include "core/log/taint.h"
#include "core/log/warn.h"
#include "x86/cpu/early_console.h"

namespace kern {
namespace {

// A console that keeps the last text it was given.
char captured[512];
u32 captured_len;
void capture_write(console_driver*, const char* text, u32 len) {
    for (u32 i = 0; i < len && captured_len < sizeof(captured) - 1; i++) captured[captured_len++] = text[i];
    captured[captured_len] = 0;
}
console_driver capture_console = {.name = "capture", .write = capture_write, .index = -1};

void capture_reset() {
    captured_len = 0;
    captured[0] = 0;
}

// The newest `n` logged characters, terminated.
const char* newest(char* buf, u32 n) {
    u32 logged = log_logged_count;
    int off = logged > n ? int(logged - n) : 0;
    int got = log_ring_copy_out(buf, off, int(n));
    buf[got > 0 ? got : 0] = 0;
    return buf;
}

// The boot up to the first image test logged no line at warning level or more urgent.
char boot_text[1u << 16];

KERN_IMAGE_TEST(boot_logs_no_warning) {
    const int n = log_ring_copy_out(boot_text, 0, int(sizeof(boot_text) - 1));
    image_expect(n > 0);
    boot_text[n > 0 ? n : 0] = 0;
    char* end = strstr(boot_text, "] running ");
    // Only a log that still holds the whole boot can be judged.
    if (!end || log_logged_count != log_end_index) return;
    for (char* line = boot_text; line < end;) {
        s32 level = 7;
        char* eol = strchr(line, '\n');
        if (log_level_prefix_parse(line, &level, nullptr) && level <= 4) {
            if (eol) *eol = 0;
            image_test_fail(__FILE__, __LINE__, line);
            if (eol) *eol = '\n';
        }
        line = eol ? eol + 1 : end;
    }
}

KERN_IMAGE_TEST(log_lines_carry_level_and_time_stamp_to_the_serial_console) {
    // The early serial console as a boot console: the text it receives goes out on COM1.
    bool added = !(early_serial_console.flags & con_enabled);
    early_serial_console.flags &= u16(~con_replay);
    if (added) console_driver_add(&early_serial_console);
    console_driver_add(&capture_console);
    capture_reset();
    log_print_time = 1;
    log_store_formatted("<6>log image test: a stamped line\n", 34);
    char buf[128];
    const char* text = newest(buf, 60);
    const char* line = strstr(text, "<6>[");
    image_expect(line != nullptr);
    image_expect(line && strstr(line, "] log image test: a stamped line\n") != nullptr);
    image_expect(captured[0] == '[');  // consoles see the stamp, not the prefix
    image_expect(strstr(captured, "] log image test: a stamped line\n") != nullptr);
    console_driver_remove(&capture_console);
    if (added) console_driver_remove(&early_serial_console);
}

KERN_IMAGE_TEST(console_level_decides_what_reaches_a_console) {
    console_driver_add(&capture_console);
    s32 saved = console_level;
    console_level = 5;
    capture_reset();
    log_core_printf(KERN_NOTICE "log image test: level five\n");
    log_core_printf(KERN_WARNING "log image test: level four\n");
    image_expect(strstr(captured, "level five") == nullptr);
    image_expect(strstr(captured, "level four\n") != nullptr);
    console_level = saved;
    console_driver_remove(&capture_console);
}

// Room for the whole report: its call-chain lines carry names.
char report_buf[4096];

KERN_IMAGE_TEST(warning_prints_its_report_and_taints) {
    char* buf = report_buf;
    u64 id = report_id;
    bool fired = KERN_WARN_IF_FMT(captured_len < 100000, "log image test warning %d\n", 7);
    image_expect(fired);
    const char* text = newest(buf, sizeof(report_buf) - 1);
    const char* at = strstr(text, "warning at ");
    image_expect(at != nullptr);
    image_expect(strstr(text, "log_image_test.cpp:") != nullptr);
    image_expect(strstr(text, "log image test warning 7\n") != nullptr);
    image_expect(strstr(text, "report end, id ") != nullptr);
    image_expect(report_id != id);
    image_expect_eq(taint_flag_test(taint_warning), ~0u);
    // The call stack lines go through the log printer's sink (the serial console here).
}

int leaves_preemption_and_interrupts_off() {
    preempt_disable();
    irq_disable();
    return 0;
}

KERN_IMAGE_TEST(init_runner_repairs_an_unbalanced_routine) {
    s32 before = preempt_count();
    u32 flags = irq_save();
    irq_enable();
    image_expect_eq(init_function_run(leaves_preemption_and_interrupts_off), 0);
    image_expect_eq(preempt_count(), before);
    image_expect(irqs_enabled());
    irq_restore(flags);
    if (!(flags & eflags_if)) irq_disable();
}

}  // namespace
}  // namespace kern
