#pragma once
// Task statistics: a task's or a thread group's accounting figures, asked for over the
// statistics family of generic netlink or sent to listeners when a task exits on their CPU,
// and the memory integrals kept for them (resident and virtual pages times the CPU time they
// were held, in page-microseconds).
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct task_record;
struct process_signal_record;
struct netlink_message;
struct netlink_attr;
struct genl_info;
struct genl_family;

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

constexpr u16 task_stats_version = 8;
// Record flags.
constexpr u8 task_stats_flag_forked = 0x1;
constexpr u8 task_stats_flag_superuser = 0x2;
constexpr u8 task_stats_flag_core_dump = 0x8;
constexpr u8 task_stats_flag_killed = 0x10;

// The family's commands and attributes.
constexpr u8 task_stats_cmd_get = 1;
constexpr u8 task_stats_cmd_new = 2;   // reply and exit notification
constexpr u8 group_stats_cmd_get = 4;
constexpr u8 group_stats_cmd_new = 5;  // group-statistics reply
constexpr u16 task_stats_attr_pid = 1;
constexpr u16 task_stats_attr_tgid = 2;
constexpr u16 task_stats_attr_register_cpus = 3;
constexpr u16 task_stats_attr_deregister_cpus = 4;
constexpr u16 task_stats_attr_stats = 3;       // in a reply's aggregate
constexpr u16 task_stats_attr_aggr_pid = 4;
constexpr u16 task_stats_attr_aggr_tgid = 5;
constexpr u16 group_stats_attr_fd = 1;
constexpr u16 group_stats_attr_stats = 1;

// A listener's CPU list text: at most this long as an attribute, header included.
constexpr u32 task_stats_cpulist_max = 128;
// One aggregate: the nest, the 32-bit id and the record.
constexpr u32 task_stats_one_payload = 344;

// Counts of a control group's tasks by state.
struct group_stats_record {
    u64 sleeping, running, stopped, uninterruptible, io_wait;
};
static_assert(sizeof(group_stats_record) == 40);

// A listener of one CPU's exit notifications.
struct task_stats_listener {
    list_node link;
    u32 port;
    u8 valid;
};

extern genl_family task_stats_family;

int task_stats_command(netlink_message* request, genl_info* info);
int group_stats_command(netlink_message* request, genl_info* info);
// At every task exit, before the task leaves its address space.
void task_stats_exit_send(task_record* task, bool group_dead);
// The group's aggregate goes with its process record.
void task_stats_group_free(process_signal_record* sig);

// A CPU list attribute into a mask: 0, -7 when longer than task_stats_cpulist_max, -22 when
// it holds no text or the text is no list of CPUs below 32, -12 without memory for the copy.
int task_stats_cpulist_parse(const netlink_attr* attr, u32* mask);
// Adds (or removes) a listener at port for every CPU of mask: 0, -22 when the mask names a CPU
// that cannot exist, -12 when a listener could not be allocated (then none of mask's stay).
int task_stats_listener_update(u32 port, u32 mask, bool add);
// The task's figures as seen from the running task's namespace.
void task_stats_fill(task_record* task, task_stats_record* record);
void task_stats_basic_fill(task_record* task, task_stats_record* record);
void task_stats_extended_fill(task_record* task, task_stats_record* record);
// Registers the family (once) and sets up the listener lists: 0 or the registration's error.
int task_stats_init();
#if !KERN_IMAGE
// Host tests: the listeners one CPU holds; forget frees every CPU's.
u32 task_stats_listener_count(int cpu);
void task_stats_forget();
#endif

// Fills a group's counts from its directory (the control-group code): 0 or negative.
struct direntry;
int group_stats_build(group_stats_record* record, direntry* dir);

// Adds the task's resident and virtual pages times the CPU time since its last update; nothing
// for a task without an address space of its own.
void task_memory_integrals_update(task_record* task);
// A new task starts with empty integrals.
void task_memory_integrals_clear(task_record* task);

}  // namespace kern
