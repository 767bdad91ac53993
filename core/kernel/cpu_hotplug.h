#pragma once
// CPUs coming and going: the CPU bitmaps, the chain that tells subsystems a CPU changes state,
// the read references that keep the online set stable while a caller walks it, and the switch
// that forbids changes during system sleep.
#include "base/types.h"

namespace kern {

struct notify_block;
struct notify_chain_raw;
struct task_record;

// Events of the CPU chain (data: the CPU number as a pointer). While tasks are frozen for
// system sleep 0x10 is added to each.
constexpr unsigned long cpu_event_online = 2;
constexpr unsigned long cpu_event_prepare_up = 3;
constexpr unsigned long cpu_event_up_canceled = 4;
constexpr unsigned long cpu_event_prepare_down = 5;
constexpr unsigned long cpu_event_down_failed = 6;
constexpr unsigned long cpu_event_dead = 7;
constexpr unsigned long cpu_event_frozen = 0x10;

// The bitmaps besides the online word of the scheduler (cpu_online_word).
extern u32 cpu_possible_word;
extern u32 cpu_present_word;
extern u32 cpu_active_word;
// Each sets the CPU's bit with a locked operation when `on` is nonzero, else clears it.
void cpu_mask_online_set(int cpu, u8 on);
void cpu_mask_possible_set(int cpu, u8 on);
void cpu_mask_present_set(int cpu, u8 on);
void cpu_mask_active_set(int cpu, u8 on);
// Start-up only, before other CPUs look: each takes a whole word.
void cpu_mask_online_init(const u32* word);
void cpu_mask_possible_init(const u32* word);
void cpu_mask_present_init(const u32* word);

extern notify_chain_raw cpu_notifier_chain;
int cpu_notifier_add(notify_block* block);   // the caller holds cpu_map_lock, or start-up
int cpu_notifier_remove(notify_block* block);
// Runs the chain (n callbacks, -1 for all; *count, if given, gets how many ran): 0, or the
// error a callback packed into a refusal.
int cpu_notify_counted(unsigned long event, void* data, int n, int* count);
inline int cpu_notify_plain(unsigned long event, void* data) { return cpu_notify_counted(event, data, -1, nullptr); }
// A notice nobody may refuse: a refusal stops the system.
void cpu_notify_must_succeed(unsigned long event, void* data);

// While held, no CPU goes offline or comes online. Readers nest and may sleep; the writer's
// own references are ignored, because the callbacks it runs may take them.
void cpus_hold_online();
void cpus_release_online();
// The writer: waits until the last reader has left and returns holding the reference mutex,
// so that new readers queue; the end releases it. Taken inside cpu_map_lock.
void cpu_hotplug_exclusive_begin();
void cpu_hotplug_exclusive_end();
// The writer's section only when it can be had at once (no reader, the mutex free): true
// when entered.
bool cpu_hotplug_exclusive_try_begin();
struct cpu_hotplug_ref_state {
    task_record* writer;
    u32 count;
};
cpu_hotplug_ref_state cpu_hotplug_ref_read();

// Serialises every change of the bitmaps and of the forbidden flag.
void cpu_map_lock();
void cpu_map_unlock();
bool cpu_map_try_lock();   // true when taken
extern u32 cpu_hotplug_forbidden;
void cpu_hotplug_forbid();
void cpu_hotplug_allow();
// Power-management notices: preparing hibernation (1) or suspend (3) forbids, after them (2,
// 4) allows; 1 for those, 0 for any other.
int cpu_hotplug_pm_event(notify_block* block, unsigned long event, void* data);

// The take-down of one CPU (`frozen`: tasks are frozen), filled by the layer that can do it;
// null: no CPU can be taken down (-16).
extern int (*cpu_down_core_fn)(int cpu, int frozen);

// One CPU down (`frozen`: tasks are frozen, the events carry 0x10), the caller holding
// cpu_map_lock: 0; -22 for a CPU that is not online, -16 for the boot CPU or the last one,
// a callback's refusal, or -110 when the CPU did not report its death in time. Such a CPU
// stays offline with what it held, its take-down owed: it ends (event 7 and the take-over)
// as soon as the report comes, found by a periodic check, by another call here for the same
// CPU (which waits once more), or by a bring-up.
int cpu_down_core(int cpu, int frozen);
// The take-down's middle step: the dying CPU, stopped with every other, leaves the online set
// and hands its tasks and interrupts on (0), or refuses. Host tests put a fake CPU's here.
extern int (*cpu_down_stop_fn)(int cpu);
// Whether the CPU's take-down waits for its death report.
bool cpu_down_owed(int cpu);
// Ends every owed take-down whose CPU has reported by now; gives up at once (to be tried
// again) while the map lock or the writer's section is taken. The CPUs still owed.
u32 cpu_down_late_reports_settle();
// The driving CPU takes over what a dead CPU held (after event 7).
void cpu_dead_take_over(int cpu);
// The end of a take-down once the CPU reported its death, inside the exclusive section:
// event 7 (with the frozen flag `mod`), the take-over, the clock-event notice.
void cpu_down_finish(int cpu, unsigned long mod);
// One CPU back up, the caller holding cpu_map_lock: 0; -22 for one not present or already
// online, -16 for one whose take-down still waits for its death report (one that has
// reported meanwhile has its take-down ended first), a refusal, or the start-up's error.
int cpu_up_core(int cpu, int frozen);
// Starts a CPU again after a take-down (the processor layer fills it in); null: -19.
extern int (*cpu_up_arch_fn)(int cpu);
// The requests of user space: under cpu_map_lock, -16 while changes are forbidden.
int cpu_take_down(int cpu);
int cpu_bring_up(int cpu);
// A write to the CPU's online file: 0 when the CPU is so already, else the request's result
// (a CPU offline with its take-down owed is taken down again).
int cpu_online_write(int cpu, bool up);
extern u32 frozen_cpus_mask;
// Before sleep, halt, restart and power-off: every online CPU but the lowest, in ascending
// order. 0, or the error of the first that refused (those already down stay down).
int secondary_cpus_take_down();
// Its counterpart after sleep: every CPU in frozen_cpus_mask up again, in ascending order (one
// that fails is logged and stays down), and changes allowed again.
void secondary_cpus_bring_back();

}  // namespace kern
