#pragma once
// Control-group scoped performance events: a group subsystem whose per-group state keeps, for
// each CPU, the time the group's tasks ran there. An event bound to a group counts on its CPU
// only while that CPU context's current group is exactly the event's group.
#include "base/types.h"
#include "services/control_group.h"

namespace kern {

struct pmc_event;
struct pmc_context;
struct pmc_cpu_context;
struct task_record;

constexpr int pmc_group_subsystem_id = 7;

struct pmc_group_time {
    u64 time;
    u64 stamp;
};

struct pmc_group_state {
    group_subsystem_state state;
    pmc_group_time* times;  // one per CPU
};

extern group_subsystem_ops pmc_group_subsystem;
// Control-group events bound to each CPU.
extern s32 pmc_group_events[];

// Switch modes.
constexpr int group_switch_out = 1, group_switch_in = 2, group_switch_both = 3;

pmc_group_state* pmc_group_of_task(task_record* task);
// Takes every CPU context with control-group events off (mode bit 0) and puts them back on
// for the task's group (bit 1). Interrupts off.
void group_switch(task_record* task, int mode);
// Group time of the CPU context's current group brought up to date (this CPU).
void group_time_update(pmc_cpu_context* cpuctx);
// The event's group time on its CPU.
u64 group_event_time(const pmc_event* event);
// Whether the event may count with this CPU context's current group.
bool group_event_matches(const pmc_event* event, const pmc_cpu_context* cpuctx);
// The open call's binding of an event to the group of an open directory: 0, -9 (not a group
// directory), -2 (no state), -22 (a leader in another group). Undone by group_event_unbind.
int group_event_bind(pmc_event* event, int fd, pmc_event* leader);
int group_event_bind_state(pmc_event* event, pmc_group_state* state, pmc_event* leader);
void group_event_unbind(pmc_event* event);

}  // namespace kern
