#pragma once
// Per-task accounting kept for the statistics interface: the memory integrals (resident and
// virtual pages times the CPU time they were held, in page-microseconds).
#include "base/types.h"

namespace kern {

struct task_record;

// The statistics record a task's figures are reported in (version 8, native byte order).
struct task_stats_record {
    u16 version;
    u16 pad0;
    u32 exit_code;
    u8 flags;
    s8 nice;
    u8 pad1[6];
    u64 cpu_count;
    u64 cpu_delay_total_ns;
    u64 blkio_count;
    u64 blkio_delay_total_ns;
    u64 swapin_count;
    u64 swapin_delay_total_ns;
    u64 cpu_run_real_total_ns;
    u64 cpu_run_virtual_total_ns;
    char command_name[32];
    u8 sched_policy;
    u8 pad2[7];
    u32 real_user_id;
    u32 real_group_id;
    u32 process_id;
    u32 parent_group_id;
    u32 start_time_s;
    u32 pad3;
    u64 elapsed_us;
    u64 user_time_us;
    u64 system_time_us;
    u64 minor_faults;
    u64 major_faults;
    u64 resident_integral;
    u64 virtual_integral;
    u64 resident_high_water_kb;
    u64 virtual_high_water_kb;
    u64 chars_read;
    u64 chars_written;
    u64 read_calls;
    u64 write_calls;
    u64 storage_bytes_read;
    u64 storage_bytes_written;
    u64 cancelled_write_bytes;
    u64 voluntary_switches;
    u64 involuntary_switches;
    u64 user_time_scaled_us;
    u64 system_time_scaled_us;
    u64 cpu_scaled_run_real_total_ns;
    u64 reclaim_count;
    u64 reclaim_delay_total_ns;
} __attribute__((packed, aligned(8)));
static_assert(sizeof(task_stats_record) == 328);
static_assert(offsetof(task_stats_record, cpu_count) == 16);
static_assert(offsetof(task_stats_record, command_name) == 80);
static_assert(offsetof(task_stats_record, real_user_id) == 120);
static_assert(offsetof(task_stats_record, elapsed_us) == 144);
static_assert(offsetof(task_stats_record, chars_read) == 216);
static_assert(offsetof(task_stats_record, reclaim_count) == 312);

// Adds the task's resident and virtual pages times the CPU time since its last update; nothing
// for a task without an address space of its own.
void task_memory_integrals_update(task_record* task);
// A new task starts with empty integrals.
void task_memory_integrals_clear(task_record* task);

}  // namespace kern
