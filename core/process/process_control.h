#pragma once
// Process control, resource usage and times, the file-creation mask and the current CPU.
#include "base/types.h"

namespace kern {

struct task_record;

// Option numbers (user-visible).
enum : int {
    pctl_set_parent_death_signal = 1,
    pctl_get_parent_death_signal = 2,
    pctl_get_dumpable = 3,
    pctl_set_dumpable = 4,
    pctl_no_op = 13,
    pctl_zero_only = 14,
    // Answered by the security hook: keep-capabilities, the bounding set and the secure bits.
    pctl_get_keep_caps = 7,
    pctl_set_keep_caps = 8,
    pctl_set_name = 15,
    pctl_get_name = 16,
    pctl_read_bounding = 23,
    pctl_drop_bounding = 24,
    pctl_get_tsc_mode = 25,
    pctl_set_tsc_mode = 26,
    pctl_get_secure_bits = 27,
    pctl_set_secure_bits = 28,
    pctl_set_timer_slack = 29,
    pctl_get_timer_slack = 30,
    pctl_events_disable = 31,
    pctl_events_enable = 32,
    pctl_set_mce_kill = 33,
    pctl_get_mce_kill = 34,
    pctl_set_subreaper = 36,
    pctl_get_subreaper = 37,
    pctl_option_max = 37,
};

constexpr u32 task_flag_mce_process = 0x80;
constexpr u32 task_flag_mce_early = 0x8000000;

long process_control_call(int option, u32 a2, u32 a3, u32 a4, u32 a5);

// Resource usage as user space sees it (72 bytes).
struct resource_usage_record {
    u32 user_seconds, user_microseconds;
    u32 system_seconds, system_microseconds;
    u32 max_resident_kb;
    u32 shared_kb, data_kb, stack_kb;
    u32 minor_faults, major_faults;
    u32 swaps;
    u32 blocks_in, blocks_out;
    u32 messages_sent, messages_received, signals;
    u32 voluntary_switches, involuntary_switches;
};
static_assert(sizeof(resource_usage_record) == 72);

constexpr int rusage_self = 0;
constexpr int rusage_children = -1;
constexpr int rusage_thread = 1;

struct process_times_record {
    u32 user, system, children_user, children_system;
};

int getrusage_call(int who, resource_usage_record* user_record);
// Fills a kernel record; who must be one of the three above.
void rusage_fill(task_record* task, int who, resource_usage_record* out);
int rusage_collect(task_record* task, int who, resource_usage_record* user_record);
void times_fill(process_times_record* out);
long times_call(process_times_record* user_record);
u32 umask_call(u32 mask);
int current_cpu_call(u32* user_cpu, u32* user_node, void* unused);
long syscall_not_implemented();

}  // namespace kern
