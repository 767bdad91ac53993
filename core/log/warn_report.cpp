// Warning reports and the bracketing of fatal-error reports: the report id, the optional pause
// that keeps other CPUs from printing over a report, and the hand-over to the log dumpers.
#include "base/delay.h"
#include "base/hw.h"
#include "base/lib/random.h"
#include "base/log.h"
#include "base/spinlock.h"
#include "core/log/kernel_log.h"
#include "core/log/taint.h"
#include "core/log/warn.h"
#include "services/module.h"

namespace kern {

// A count, not a flag: reports that overlap on several CPUs each add one, and it returns to zero
// when the last has ended.
u32 crash_report_active;
u64 report_id;
u32 pause_on_crash_seconds;
const char* board_report_text;

namespace {
// Guards the owner and the counter below; crash_report_may_print reads the owner without it.
spinlock crash_pause_lock = SPINLOCK_INIT("crash_pause_lock");
u32 crash_pause_owner;
// Seconds left of the hold. Nonzero also tells a CPU arriving late that another one is already
// counting, so it only waits.
u32 crash_pause_counter;

// Prints from a copy, so the caller's argument list is not used up and the caller still ends it
// itself.
void message_print(warning_message* m) {
    va_list copy;
    va_copy(copy, *m->args);
    log_core(m->format, copy);
    va_end(copy);
}

// The first CPU to begin a report prints at once; the next one to end or begin a report
// holds everybody for the configured seconds before the right to print is given back.
void pause_arbitration() {
    u32 flags = spinlock_acquire_irqsave(&crash_pause_lock);
    if (!crash_pause_owner) {
        crash_pause_owner = 1;
    } else if (crash_pause_counter == 0) {
        crash_pause_counter = pause_on_crash_seconds;
        while (crash_pause_counter) {
            // The lock is dropped during the delay, so other CPUs can get in, see the counter and
            // wait. A thousand delays of 1000 us make one second: a setting of 5 holds for about
            // five.
            spinlock_release_irqrestore(&crash_pause_lock, flags);
            for (int i = 0; i < 1000; i++) delay_us(1000);
            flags = spinlock_acquire_irqsave(&crash_pause_lock);
            crash_pause_counter--;
        }
        // Cleared in the same lock hold that saw the counter reach zero, so a waiter that finds
        // zero also finds the right to print given back.
        crash_pause_owner = 0;
    } else {
        while (crash_pause_counter) {
            spinlock_release_irqrestore(&crash_pause_lock, flags);
            delay_us(1000);
            flags = spinlock_acquire_irqsave(&crash_pause_lock);
        }
    }
    spinlock_release_irqrestore(&crash_pause_lock, flags);
}
}  // namespace

// The message may be null, and then only the place is printed. The taint flag is set after the end
// marker, so a notice that setting it logs falls outside the report.
void warning_report_common(const char* file, int line, void* caller, int taint_flag,
                           warning_message* message) {
    log_core_printf(KERN_WARNING "------------[ warning ]------------\n");
    log_core_printf(KERN_WARNING "warning at %s:%d, called from %p\n", file, line, caller);
    if (message) message_print(message);
    module_list_print();
    dump_call_stack();
    report_end_marker();
    taint_flag_add(taint_flag);
}

// The return address is taken here and not in the common function, where it would name this
// wrapper instead of the code that warned.
void warn_file_line(const char* file, int line) {
    warning_report_common(file, line, __builtin_return_address(0), taint_warning, nullptr);
}

void warn_file_line_fmt(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    warning_message m = {fmt, &ap};
    warning_report_common(file, line, __builtin_return_address(0), taint_warning, &m);
    va_end(ap);
}

void warn_file_line_taint_fmt(const char* file, int line, int taint_flag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    warning_message m = {fmt, &ap};
    warning_report_common(file, line, __builtin_return_address(0), taint_flag, &m);
    va_end(ap);
}

// Zero stands for "no id yet": the first report draws a random start and later ones count up from
// it.
void report_id_advance() {
    if (report_id == 0) random_bytes_fill(&report_id, sizeof(report_id));
    else report_id++;
}

void report_end_marker() {
    report_id_advance();
    if (board_report_text) log_core_printf(KERN_WARNING "board: %s\n", board_report_text);
    log_core_printf(KERN_WARNING "------------[ report end, id %016llx ]------------\n",
                    static_cast<unsigned long long>(report_id));
}

// The count goes up first, so that whatever the next steps log already avoids the locks the
// failing code may hold.
void crash_report_begin() {
    __atomic_add_fetch(&crash_report_active, 1, __ATOMIC_SEQ_CST);
    lock_debugging_off();
    if (pause_on_crash_seconds) pause_arbitration();
}

void crash_report_end() {
    if (pause_on_crash_seconds) pause_arbitration();
    report_end_marker();
    // The dumpers run after the end marker, so the log they are given holds the whole report.
    log_dump_all(log_dump_crash_report);
    // An end without a begin must not take the unsigned count below zero, where it would wrap and
    // look like a report that never ends.
    if (__atomic_load_n(&crash_report_active, __ATOMIC_RELAXED))
        __atomic_sub_fetch(&crash_report_active, 1, __ATOMIC_SEQ_CST);
}

int crash_report_may_print() {
    return __atomic_load_n(&crash_pause_owner, __ATOMIC_RELAXED) ? 0 : 1;
}

void spin_forever() {
    for (;;) cpu_relax();
}

}  // namespace kern
