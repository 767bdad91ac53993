#pragma once
// Scheduling domains: per CPU a chain of ever larger sets of CPUs (threads of a core, cores of
// a package, the whole partition), each split into groups (its child's spans) between which
// load is balanced. Chains are read under read-copy-update read sections and replaced whole.
#include "base/lib/bitmap.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "sched/classes/rt_prio_map.h"

namespace kern {

struct run_queue;

// domain_flags bits.
constexpr u32 domain_balance = 0x1;
constexpr u32 domain_balance_newly_idle = 0x2;
constexpr u32 domain_balance_exec = 0x4;
constexpr u32 domain_balance_fork = 0x8;
constexpr u32 domain_balance_wake = 0x10;
constexpr u32 domain_wake_affine = 0x20;
constexpr u32 domain_prefer_local = 0x40;
constexpr u32 domain_share_core_power = 0x80;
constexpr u32 domain_power_saving = 0x100;
constexpr u32 domain_share_package = 0x200;
constexpr u32 domain_serialize = 0x400;
constexpr u32 domain_asym_packing = 0x800;
constexpr u32 domain_prefer_sibling = 0x1000;
constexpr u32 domain_overlap = 0x2000;

// Idle kinds of a balancing pass.
constexpr int balance_cpu_idle = 0, balance_cpu_busy = 1, balance_cpu_newly_idle = 2;
constexpr int balance_idle_kinds = 3;

constexpr u32 power_scale = 1024;
constexpr u32 power_shift = 10;

struct group_power_record {
    s32 reference_count;
    u32 power;
    u32 power_unscaled;
    u32 power_update_tick;
    s32 busy_cpu_count;   // CPUs of the group not in tickless idle
};

struct cpu_group_record {
    cpu_group_record* next;
    s32 reference_count;
    u32 cpu_count;
    group_power_record* power_record;
    cpu_mask cpus;
};

struct domain_balance_stats {
    u32 passes[balance_idle_kinds];
    u32 failures[balance_idle_kinds];
    u32 balanced[balance_idle_kinds];
    u32 imbalance_sum[balance_idle_kinds];
    u32 moved[balance_idle_kinds];
    u32 hot_gained[balance_idle_kinds];
    u32 no_busiest_group[balance_idle_kinds];
    u32 no_busiest_queue[balance_idle_kinds];
    u32 active_passes, active_failures, active_pushes;
    u32 remote_wakes, affine_moves, balance_moves;
};

struct cpu_domain_record {
    cpu_domain_record* parent_domain;
    cpu_domain_record* child_domain;
    cpu_group_record* group_ring;
    u32 interval_min_ms, interval_max_ms;
    u32 busy_multiplier;
    u32 imbalance_percent;
    u32 cache_hot_attempts;
    u32 load_index_busy, load_index_idle, load_index_newly_idle, load_index_wake, load_index_fork_exec;
    u32 thread_gain;
    u32 domain_flags;
    s32 depth;
    u32 balanced_at_tick;
    u32 interval_now_ms;
    u32 failed_balances;
    u64 balance_stamp;
    domain_balance_stats stats;
    const char* level_name;
    union {
        void* level_private;            // while building
        rcu_callback_head release_link; // once retired
    };
    u32 span_count;
    cpu_mask cpu_span;
};

struct domain_attr_record {
    s32 relax_level;   // -1: the default
};

// Settings.
extern u32 power_savings_threads, power_savings_multicore;   // 0..2
extern s32 relax_level_default;
extern u32 domain_listing_on;
extern s32 domain_level_max;
extern u32 frozen_cpu_count;

constexpr u32 sched_feat_domain_overlap = 13;

// The read side of a CPU's chain and its cache domain.
cpu_domain_record* cpu_base_domain(int cpu);
cpu_domain_record* cpu_cache_domain(int cpu);
bool cpu_pair_shares_cache(int a, int b);

int sched_domains_build(const cpu_mask* map, const domain_attr_record* attr);
void sched_domains_repartition(int count, cpu_mask* masks, domain_attr_record* attrs);
void cpu_domain_attach(cpu_domain_record* sd, partition_root_record* rd, int cpu);
void run_queue_root_domain_attach(run_queue* rq, partition_root_record* rd);
void run_queue_online_classes(run_queue* rq);
void run_queue_offline_classes(run_queue* rq);
cpu_mask* cpu_mask_array_alloc(int n);
void cpu_mask_array_free(cpu_mask* array);
// The invariant walk over one CPU's chain: the number of faults found (logged when asked).
int domain_chain_check(const cpu_domain_record* sd, int cpu, bool log);
// The first partition, of every active CPU, once the CPUs are up.
void sched_domains_init();

// CPU-hotplug callbacks (action codes of the CPU notifier chain).
int cpu_active_notify(unsigned long action, int cpu);
int cpu_inactive_notify(unsigned long action, int cpu);

// Power-saving files: show prints the value; store takes an unsigned 0..2 (-22 otherwise).
int power_savings_show(const u32* value, char* buf, u32 size);
int power_savings_store(u32* value, const char* buf, u32 count);

// Domain tunables with bounds (-22 when out of range, nothing changed).
int domain_tunable_set(cpu_domain_record* sd, int which, u32 value);
enum domain_tunable : int {
    domain_tunable_interval_min, domain_tunable_interval_max, domain_tunable_load_index_busy,
    domain_tunable_load_index_idle, domain_tunable_load_index_newly_idle, domain_tunable_load_index_wake,
    domain_tunable_load_index_fork_exec, domain_tunable_busy_multiplier, domain_tunable_imbalance_percent,
    domain_tunable_cache_hot_attempts, domain_tunable_flags,
};

// How retired records are freed: after a grace period in the kernel; tests may free at once.
extern void (*domain_retire_call)(rcu_callback_head* head, void (*func)(rcu_callback_head*));

// Topology masks the levels use (the processor layer fills them); tests may point them elsewhere.
extern u32 (*domain_thread_mask)(int cpu);
extern u32 (*domain_core_mask)(int cpu);

}  // namespace kern
