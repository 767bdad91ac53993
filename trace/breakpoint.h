#pragma once
// Breakpoint events: hardware breakpoints (a watch on a data address, or an instruction
// address) as performance events of kind 5. Every one reserves a debug-register slot before it
// exists: CPU-bound breakpoints plus the most any one task has that may run on a CPU always fit
// into that CPU's four slots, so installing at a switch never runs out.
#include "base/types.h"
#include "trace/perf/pmc.h"

namespace kern {

struct task_record;
struct register_frame;

// Breakpoint kinds (the attribute's breakpoint_kind): 1 read, 2 write, 3 read-write, 4
// execute; 0 and 7 are never valid.
constexpr u32 bp_kind_read = 1, bp_kind_write = 2, bp_kind_read_write = 3, bp_kind_execute = 4, bp_kind_bad = 7;
constexpr u32 bp_slot_count = 4;

// A kernel counter on the task, any CPU; the event or an error pointer.
pmc_event* breakpoint_register_user(const pmc_attributes* attr, pmc_overflow_fn handler, void* context,
                                    task_record* task);
// New address, kind and length (and the off state); 0 or the validation's error, with the old
// setting back in force.
int breakpoint_modify_user(pmc_event* event, const pmc_attributes* attr);
// Releases the event; nothing for none.
void breakpoint_unregister(pmc_event* event);
// One event on every online CPU (kernel debuggers), or an error pointer.
pmc_event** breakpoint_register_wide(const pmc_attributes* attr, pmc_overflow_fn handler, void* context);
void breakpoint_unregister_wide(pmc_event** set);

// Slot accounting: 0, -12 before start-up, -22 for a bad kind, -28 when it would not fit.
int breakpoint_slot_reserve(pmc_event* event);
void breakpoint_slot_release(pmc_event* event);
// For a debugger that must not sleep: -1 when another holds the slot mutex.
int breakpoint_slot_reserve_nowait(pmc_event* event);
int breakpoint_slot_release_nowait(pmc_event* event);
// A CPU's pinned count and its task histogram (entry i: tasks with i + 1 breakpoints there).
void breakpoint_slots_view(int cpu, s32* pinned, s32* histogram);
// Start-up: the histograms are in place and reservations may begin.
void breakpoint_slots_init();

// The debug trap's entry for a triggered breakpoint.
void breakpoint_hit(pmc_event* event, register_frame* frame);
// Registers the breakpoint unit (kind 5).
int breakpoint_unit_register();
void breakpoint_unit_unregister();

// The event's address, 0 for none.
u32 breakpoint_address_of(const pmc_event* event);
inline bool breakpoint_is_off(const pmc_event* e) { return e->attr.flags & pmc_start_off; }

}  // namespace kern
