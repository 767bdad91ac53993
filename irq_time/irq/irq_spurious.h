#pragma once
// Spurious-interrupt detection: the accounting of every handler run, the search for an
// interrupt that arrived on the wrong line, the poll of lines the detector switched off; and
// the auto-probe that drivers of old buses use to find the line their device raises.
#include "base/types.h"
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/timers/wheel_timer.h"
#include "sched/waits/mutex.h"

namespace kern {

// When set, no handler result is accounted and no line is ever switched off.
extern u8 irq_debug_off;
// Misrouting search: 0 never, 1 after unhandled interrupts, 2 also after handled interrupts
// of line 0 and of lines whose first action may be polled.
constexpr u32 irq_fixup_none = 0;
constexpr u32 irq_fixup_unhandled = 1;
constexpr u32 irq_fixup_aggressive = 2;
extern u32 irq_fixup_mode;
// Searchers and pollers in progress: only the one that raised it from 0 goes on.
extern u32 irq_poll_active;
extern s32 irq_poll_cpu;  // the CPU the search or poll runs on, -1 before the first
extern wheel_timer irq_spurious_timer;
extern s32 irq_bad_report_budget;
extern sleeping_mutex irq_probe_mutex;

constexpr u32 irq_spurious_window_ticks = 10;   // unhandled bursts and the poll period
constexpr u32 irq_spurious_check_every = 100000;
constexpr u32 irq_spurious_unhandled_limit = 99900;
constexpr u32 irq_bad_report_start = 100;

// Accounting of one chain or thread run of a line (its lock not held).
void irq_unhandled_note(u32 irq, irq_descriptor* d, int result);
void irq_unhandled_report(u32 irq, irq_descriptor* d, int result);
// Runs another line's chain with its lock (interrupts off); 1 when a run returned exactly
// handled.
int irq_try_one_other(irq_descriptor* d, bool force);
// The poll timer's callback: runs the chains of switched-off lines, then re-arms itself.
void irq_spurious_poll_timer(u32 data);
// Start-up: the poll timer's fields (an init call) and the boot options.
int irq_spurious_setup();
int irq_debug_off_param(const char* value);
void irq_spurious_options_parse(const char* line, size_t max);

// Auto-probe: start marks and starts every free line and returns the candidates 0-31; the
// caller makes its device interrupt; a finish names the line that fired and ends the probe.
u32 irq_probe_start();
int irq_probe_finish_number(u32 mask);
u32 irq_probe_finish_mask(u32 mask);
// The probe's settling waits (milliseconds); tests replace it.
extern void (*irq_probe_sleep)(u32 ms);

}  // namespace kern
