#pragma once
// The task record: one per schedulable entity, user thread or kernel thread. Fields are in
// their fixed order; records owned by other subsystems appear as pointers or as their least
// records until those subsystems are built.
#include "base/lib/bitmap.h"
#include "base/lib/hash_list.h"
#include "base/lib/list.h"
#include "base/lib/prio_list.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "core/signals/signal_set.h"
#include "sched/core/entities.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu_head.h"
#include "x86/task/task_arch.h"
#include "x86/task/thread.h"

namespace kern {

struct address_space_record;
struct credentials;
struct fs_context;
struct descriptor_table;
struct namespace_set;
struct process_signal_record;
struct signal_handler_table;
struct signal_info_record;
struct completion_record;
struct task_group_record;
struct task_delay_record;
struct membership_set;
struct process_id_record;

// Run states.
constexpr s32 task_state_running = 0;
constexpr s32 task_state_interruptible = 1;
constexpr s32 task_state_uninterruptible = 2;
constexpr s32 task_state_stopped = 4;
constexpr s32 task_state_traced = 8;
constexpr s32 task_state_dead = 64;
constexpr s32 task_state_wakekill = 128;
constexpr s32 task_state_waking = 256;
constexpr s32 task_state_stop_mask = 12;

// Exit phases.
constexpr u32 exit_phase_zombie = 16;
constexpr u32 exit_phase_dead = 32;

// Task flags.
constexpr u32 task_flag_exiting = 0x4;
constexpr u32 task_flag_wq_worker = 0x20;
constexpr u32 task_flag_forked_no_exec = 0x40;
constexpr u32 task_flag_used_privilege = 0x100;
constexpr u32 task_flag_over_process_limit = 0x1000;
constexpr u32 task_flag_no_freeze = 0x8000;
constexpr u32 task_flag_frozen = 0x10000;
constexpr u32 task_flag_kernel_thread = 0x200000;
constexpr u32 task_flag_bound_cpu = 0x4000000;
// Waits where the task counts as frozen (a vfork parent): the freezer neither counts nor lists it.
constexpr u32 task_flag_freezer_skip = 0x40000000;

// task_bits.
constexpr u8 task_bit_has_execed = 0x1;
constexpr u8 task_bit_in_exec = 0x2;
constexpr u8 task_bit_in_io_wait = 0x4;
constexpr u8 task_bit_fork_reset = 0x8;
constexpr u8 task_bit_counted_uninterruptible = 0x10;
constexpr u8 task_bit_irq_thread = 0x20;

constexpr u32 task_name_size = 16;

// Scheduling policies.
constexpr u32 sched_policy_normal = 0;
constexpr u32 sched_policy_fifo = 1;
constexpr u32 sched_policy_rr = 2;
constexpr u32 sched_policy_batch = 3;
constexpr u32 sched_policy_idle = 5;

struct id_link_slot {
    hash_link link;
    process_id_record* id;
};

struct task_record {
    s32 run_state;
    thread_record* stack;
    s32 use_count;
    u32 task_flags;
    u32 trace_flags;
    // scheduler fields
    task_record* remote_wake_link;
    u32 running_on_cpu;
    u32 queued;
    s32 priority;
    s32 static_priority;
    s32 normal_priority;
    u32 realtime_priority;
    const sched_class_ops* class_ops;
    fair_entity fair;
    rt_entity rt;
    task_group_record* owning_group;
    u8 fpu_switch_count;
    u32 block_trace_sequence;
    u32 sched_policy;
    cpu_mask allowed_cpus;
    s32 rcu_read_nesting;
    u8 rcu_unlock_special;
    list_node rcu_blocked_link;
    void* rcu_blocking_node;
    queue_delay_record queue_delay_info;
    list_node all_tasks_link;
    prio_list_node pushable_node;
    address_space_record* own_address_space;
    address_space_record* active_address_space;
    u32 exit_phase;
    u32 exit_status_word;
    s32 exit_notify_signal;
    u32 parent_death_signal;
    u32 job_control_flags;
    u32 personality;
    u8 task_bits;
    s32 id_number;
    s32 thread_group_id;
    task_record* natural_parent;
    task_record* parent;
    list_node children;
    list_node sibling_link;
    task_record* leader_task;
    list_node traced_tasks;
    list_node tracer_link;
    id_link_slot id_links[3];
    list_node thread_group_link;
    completion_record* vfork_waiter;
    u32 start_tid_address;
    u32 exit_tid_address;
    u32 user_time, system_time;
    u32 user_time_scaled, system_time_scaled;
    u32 guest_time;
    u32 prev_user_time, prev_system_time;
    u32 voluntary_switches, involuntary_switches;
    u32 monotonic_start[2];
    u32 boot_start_time[2];
    u32 minor_faults, major_faults;
    u32 cpu_timer_expiry_prof;
    u32 cpu_timer_expiry_virt;
    u64 cpu_timer_expiry_sched;
    list_node cpu_timer_lists[3];
    credentials* real_credentials;
    credentials* active_credentials;
    credentials* replacement_session_keys;
    char command_name[task_name_size];
    u32 link_depth, link_total;
    void* sem_undo_list;
    u32 hung_switch_count;
    thread_arch_state arch;
    fs_context* fs;
    descriptor_table* files;
    namespace_set* namespaces;
    process_signal_record* signal_record;
    signal_handler_table* handler_table;
    signal_set blocked;
    signal_set wait_saved_blocked;
    signal_set saved_blocked;
    pending_signal_queue pending;
    u32 alt_stack_base, alt_stack_size;
    void* signal_notifier;
    void* signal_notifier_data;
    signal_set* signal_notifier_mask;
    u32 parent_exec_generation;
    u32 self_exec_generation;
    spinlock task_pointer_lock;
    spinlock inherit_lock;
    prio_list_head inherit_waiters;
    void* inherit_blocked_on;
    void* mutex_blocked_on;
    void* journal_handle;
    void* block_bio_list;
    void* block_plug;
    void* reclaim_record;
    void* writeback_device;
    void* block_io_context;
    u32 tracer_message;
    signal_info_record* tracer_signal_info;
    u64 io_accounting[7];
    u64 memory_integral_rss;
    u64 memory_integral_vm;
    u32 memory_integral_tick;
    u32 allowed_memory_nodes;
    u32 memory_nodes_sequence;
    s32 page_spread_rotor, slab_spread_rotor;
    membership_set* group_set;  // written under task_pointer_lock
    list_node group_set_link;
    u32 robust_lock_list;
    list_node inherit_state_list;
    void* inherit_state_cache;
    void* event_contexts[2];
    sleeping_mutex event_mutex;
    list_node event_list;
    rcu_callback_head release_callback;
    void* splice_buffer_pipe;
    task_delay_record* delay_record;
    s32 dirtied_pages;
    s32 dirty_pause_threshold;
    u32 dirty_pause_start;
    u32 timer_slack, timer_slack_default;
    s32 graph_depth;
    void* graph_stack;
    u64 graph_timestamp;
    s32 graph_overrun, graph_pause;
    u32 trace_state, trace_recursion_bits;
    u32 memgroup_batch[4];
    s32 breakpoint_use_count;
    // The block tracer's generation this task's name was last noted for.
    u32 block_trace_generation;
    // Room for the fields that are only ever cleared at fork in this system.
    u32 unlisted[12];
    // The buffered write loop's run of pages whose dirty tags wait for one tree-lock hold
    // (set only while the task is inside a write call).
    void* dirty_tag_run;
};
static_assert(sizeof(task_record) == 1396);
static_assert(offsetof(task_record, run_state) == 0);
static_assert(offsetof(task_record, stack) == 4);
static_assert(offsetof(task_record, use_count) == 8);
static_assert(offsetof(task_record, task_flags) == 12);
static_assert(offsetof(task_record, trace_flags) == 16);
static_assert(offsetof(task_record, remote_wake_link) == 20);
static_assert(offsetof(task_record, class_ops) == 48);
static_assert(offsetof(task_record, fair) == 52);
static_assert(offsetof(task_record, rt) == 352);
static_assert(offsetof(task_record, fpu_switch_count) == 392);
static_assert(offsetof(task_record, command_name) % 4 == 0);

inline task_record* current_task() { return this_cpu_read_word(running_task); }

}  // namespace kern
