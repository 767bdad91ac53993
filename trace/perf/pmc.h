#pragma once
// Performance events: the attribute record user programs pass to the open call, the event and
// context records, the unit operation table, and the routines the rest of the kernel calls.
#include "base/lib/hash_list.h"
#include "base/lib/list.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "irq_time/irq/irq_work.h"
#include "irq_time/timers/precise_timer.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "trace/function/fnhook.h"
#include "x86/debug/hw_breakpoint.h"

namespace kern {

struct device_record;
struct kofs_group;
struct task_record;
struct register_frame;
struct pmc_event;
struct pmc_context;
struct pmc_unit_ops;
struct trace_event_desc;
struct event_filter;

// Event kinds.
constexpr u32 pmc_kind_hardware = 0, pmc_kind_software = 1, pmc_kind_tracepoint = 2, pmc_kind_cache = 3,
              pmc_kind_raw = 4, pmc_kind_breakpoint = 5, pmc_kind_first_dynamic = 6;

// Software selectors.
constexpr u64 sw_cpu_clock = 0, sw_task_clock = 1, sw_page_faults = 2, sw_context_switches = 3,
              sw_cpu_migrations = 4, sw_minor_faults = 5, sw_major_faults = 6, sw_alignment_faults = 7,
              sw_emulation_faults = 8, sw_selector_count = 9;

struct pmc_attributes {
    u32 kind;
    u32 record_size;
    u64 selector;
    u64 period_or_frequency;
    u64 sample_content;
    u64 read_layout;
    u64 flags;
    u32 wakeup_count_or_bytes;
    u32 breakpoint_kind;
    u64 breakpoint_address_or_selector1;
    u64 breakpoint_length_or_selector2;
    u64 branch_filter;
};
static_assert(sizeof(pmc_attributes) == 80);
static_assert(__builtin_offsetof(pmc_attributes, flags) == 40);
static_assert(__builtin_offsetof(pmc_attributes, branch_filter) == 72);

constexpr u32 pmc_attr_size_old = 64;
constexpr u32 pmc_attr_size = 80;
constexpr u32 pmc_attr_size_max = 4096;

// sample_content bits.
constexpr u64 sample_ip = 1u << 0, sample_task_ids = 1u << 1, sample_time = 1u << 2, sample_address = 1u << 3,
              sample_read_values = 1u << 4, sample_call_chain = 1u << 5, sample_event_id = 1u << 6,
              sample_cpu = 1u << 7, sample_period = 1u << 8, sample_stream_id = 1u << 9, sample_raw = 1u << 10,
              sample_branches = 1u << 11, sample_content_all = (1u << 12) - 1;
// read_layout bits.
constexpr u64 read_time_enabled = 1, read_time_running = 2, read_event_id = 4, read_group = 8, read_layout_all = 15;
// flags bits.
constexpr u64 pmc_start_off = 1u << 0, pmc_to_children = 1u << 1, pmc_must_run = 1u << 2,
              pmc_runs_alone = 1u << 3, pmc_skip_user = 1u << 4, pmc_skip_kernel = 1u << 5,
              pmc_skip_hypervisor = 1u << 6, pmc_skip_idle = 1u << 7, pmc_report_mappings = 1u << 8,
              pmc_report_names = 1u << 9, pmc_by_frequency = 1u << 10, pmc_inherit_counts = 1u << 11,
              pmc_enable_at_exec = 1u << 12, pmc_report_tasks = 1u << 13, pmc_wake_by_bytes = 1u << 14,
              pmc_report_data_mappings = 1u << 17, pmc_ids_on_all_records = 1u << 18, pmc_flags_all = (1u << 21) - 1;
// branch_filter bits: 0-2 privilege levels, 3-6 branch kinds.
constexpr u64 branch_user = 1, branch_kernel = 2, branch_hypervisor = 4, branch_privileges = 7,
              branch_kinds = 0x78, branch_filter_all = 0x7f;

// Open-call flags.
constexpr u32 open_no_group = 1, open_output = 2, open_control_group = 4, open_flags_all = 7;

// Event states and attach bits.
constexpr s32 pmc_state_error = -2, pmc_state_off = -1, pmc_state_inactive = 0, pmc_state_active = 1;
constexpr u32 attach_context = 1, attach_group = 2, attach_task = 4;
constexpr u32 group_software_only = 1;

// Unit operation flags.
constexpr int unit_flag_start = 1, unit_flag_reload = 2, unit_flag_update = 4;
// Hardware state bits.
constexpr u32 hw_stopped = 1, hw_up_to_date = 2, hw_held = 4;
constexpr u64 hw_throttled = ~0ull;

struct pmc_hw_state {
    // Unit-private area.
    u64 config;
    u64 last_tag;
    u32 config_base;
    u32 counter_base;
    s32 index;
    s32 last_cpu;
    // Registers an x86 event shares with others on its core: the extra selector (index 0 or 1)
    // and the branch filter (2); -1 none. alloc: a reference is held.
    s32 extra_idx, branch_idx;
    u64 extra_config, branch_config;
    u32 extra_reg;
    u8 extra_alloc, branch_alloc;
    list_node sw_link;  // software events: position in the CPU's hash bucket
    precise_timer timer;  // clock events: the sampling timer
    // Common part.
    u32 state;
    u64 previous_raw;
    u64 sample_period;
    u64 last_period;
    s64 period_left;
    u64 interrupt_sequence;
    u64 interrupts;
    u64 frequency_time_stamp;
    u64 frequency_count_stamp;
    // Breakpoint events: the debug-register encoding and the slot accounting's task list link.
    hw_breakpoint_arch_info bp_info;
    list_node bp_link;
};

struct pmc_callchain_entry;

// What one sample carries besides the event's own fields, filled by whoever raises the overflow
// (the data address, the period, a trace record) and by sample preparation (the rest).
struct pmc_sample_data {
    u64 content;
    u32 size;
    u16 misc;
    u64 ip;
    u32 pid, tid;
    u64 time;
    u64 address;
    u64 id, stream_id;
    u32 cpu;
    u64 period;
    pmc_callchain_entry* call_chain;
    const void* raw;
    u32 raw_size;
    const u64* branches;  // count, then that many (from, to, flags) triples; null: none
};

inline void sample_data_init(pmc_sample_data* data, u64 address, u64 period) {
    *data = pmc_sample_data{};
    data->address = address;
    data->period = period;
}

// Kernel owners' handlers get the pmc_sample_data of the overflow.
using pmc_overflow_fn = void (*)(pmc_event* event, void* sample, register_frame* frame);

struct pmc_event {
    list_node group_link;
    list_node context_link;
    list_node siblings;
    s32 member_count;
    u32 group_flags;
    pmc_event* leader;
    pmc_unit_ops* unit;
    s32 state;
    u32 attach;
    u64 count;
    u64 child_count;
    u64 total_time_enabled, total_time_running;
    u64 enabled_stamp, running_stamp, stopped_stamp;
    u64 shadow_time;
    pmc_attributes attr;
    u16 header_size;
    u16 identity_size;
    u16 read_size;
    pmc_hw_state hw;
    pmc_context* context;
    long refs;
    u64 child_time_enabled, child_time_running;
    sleeping_mutex child_mutex;
    list_node child_list;  // a parent's copies
    list_node child_link;  // a copy's link in its parent's list
    pmc_event* parent;
    s32 on_cpu;
    s32 cpu;
    list_node owner_link;
    task_record* owner;
    sleeping_mutex mapping_mutex;
    s32 mapping_count;
    long locked_pages;
    void* locking_user;
    void* ring;
    list_node ring_link;
    wait_head_record wait;
    void* async_list;
    s32 wakeup_pending, signal_reason, disable_pending;
    nmi_callback_item deferred;
    s32 event_limit;
    void (*destroy)(pmc_event* event);
    rcu_callback_head rcu;
    void* id_namespace;
    u64 id;
    pmc_overflow_fn overflow_handler;
    void* handler_context;
    event_filter* filter;  // trace-point events: the records they count (none: all)
    void* control_group;
    s32 group_enable_deferred;
    task_record* target;  // breakpoint events: the task they watch
    // Trace-point events: the trace event counted, and the place on its list for this CPU.
    trace_event_desc* trace_source;
    hash_link trace_link;
    // The function-entry event: its own hook with the function tracer, and the hook's filters.
    fnhook_ops function_hook;
};

struct pmc_context {
    pmc_unit_ops* unit;
    s32 kind_marker;  // 0 task context, 1 CPU context
    spinlock lock;
    sleeping_mutex mutex;
    list_node pinned_groups;
    list_node flexible_groups;
    list_node event_list;
    s32 event_count;
    s32 active_count;
    s32 active_kinds;
    s32 counting_inherit_count;
    s32 frequency_count;
    s32 rotation_disabled;
    s32 refs;
    task_record* task;
    u64 time;
    u64 time_stamp;
    pmc_context* parent_context;
    u64 parent_generation;
    u64 generation;
    s32 pin_count;
    s32 group_event_count;
    s32 branch_event_count;
    rcu_callback_head rcu;
};

// Scheduling kinds.
constexpr s32 sched_flexible = 1, sched_pinned = 2, sched_both = 3;

struct pmc_cpu_context {
    pmc_context ctx;
    pmc_context* task_ctx;
    s32 active_hardware;
    s32 exclusive;
    list_node rotation_link;
    s32 rotation_interval;
    pmc_unit_ops* unique_unit;
    void* control_group;
};

struct pmc_unit_ops {
    list_node link;
    device_record* device;                   // on the unit bus, once published
    const kofs_group* const* attribute_groups;  // of that device (null-terminated, or null)
    const char* name;
    s32 type;
    s32* disable_nesting;           // one per CPU
    pmc_cpu_context* cpu_contexts;  // one per CPU, shared by the units of one context kind
    s32 context_kind;               // 0 hardware, 1 software, -1 none
    void (*enable)(pmc_unit_ops* unit);
    void (*disable)(pmc_unit_ops* unit);
    int (*event_init)(pmc_event* event);
    int (*add)(pmc_event* event, int flags);
    void (*del)(pmc_event* event, int flags);
    void (*start)(pmc_event* event, int flags);
    void (*stop)(pmc_event* event, int flags);
    void (*read)(pmc_event* event);
    void (*txn_start)(pmc_unit_ops* unit);
    int (*txn_commit)(pmc_unit_ops* unit);
    void (*txn_cancel)(pmc_unit_ops* unit);
    int (*event_index)(pmc_event* event);
    void (*flush_branch_stack)();
};

constexpr s32 context_kind_hardware = 0, context_kind_software = 1, context_kind_none = -1;

// Tunables (paranoia 1: CPU-wide events need capability 21; 2 also kernel counting).
extern int event_paranoia;
extern int event_max_sample_rate;
extern int event_lock_allowance_kb;
extern int event_max_samples_per_tick;
void event_max_sample_rate_changed();
// The tunables' writer: capability 21 only, the rate above 0.
int event_tunable_write(int* tunable, int value);

extern long pmc_task_switch_users;
// Per CPU: events bound to that CPU (not to a task) that sample branch records.
extern s32 pmc_branch_events[max_cpus];

// The clock every event time is taken from (nanoseconds of this CPU); a test replaces it.
extern u64 (*pmc_clock)();

// Units.
int event_pmu_register(pmc_unit_ops* unit, const char* name, int type);
void event_pmu_unregister(pmc_unit_ops* unit);
pmc_unit_ops* unit_select(pmc_event* event);
void unit_disable(pmc_unit_ops* unit);
void unit_enable(pmc_unit_ops* unit);
long unit_type_show(const pmc_unit_ops* unit, char* buffer, u32 size);
extern list_node pmc_units;
// The unit bus: made at start-up, when it also publishes the units registered before it; a
// unit registered later is published at registration. 0 or a negative error.
int unit_bus_start();
#if !KERN_IMAGE
// Host tests: every unit unpublished and the bus gone (before the object tree is reset).
void unit_bus_stop();
#endif

// The attribute record: fetched from user memory (the open call's steps 2-4) and checked
// (steps 5-9). Both return 0 or a negative error.
int event_attr_fetch(pmc_attributes* attr, const void* user_attr);
int event_attr_check(pmc_attributes* attr, int pid, int cpu, u32 flags);

// Events.
long event_open_syscall(const void* user_attr, int pid, int cpu, int group_fd, u32 flags);
pmc_event* event_alloc(const pmc_attributes* attr, int cpu, task_record* task, pmc_event* leader,
                       pmc_event* parent, pmc_overflow_fn overflow, void* handler_context);
void event_free(pmc_event* event);
void event_ref_put(pmc_event* event);
void event_sizes_compute(pmc_event* event);
void event_id_size_compute(pmc_event* event);
pmc_event* event_kernel_counter_create(const pmc_attributes* attr, int cpu, task_record* task,
                                       pmc_overflow_fn overflow, void* handler_context = nullptr);
void event_kernel_counter_release(pmc_event* event);
int task_events_enable(task_record* task);
int task_events_disable(task_record* task);

// Contexts and scheduling.
pmc_context* context_find_get(pmc_unit_ops* unit, task_record* task, int cpu);
pmc_context* context_lock_task(task_record* task, int index, u32* saved_flags);
void context_get(pmc_context* ctx);
void context_put(pmc_context* ctx);
void context_unpin(pmc_context* ctx);
void context_time_update(pmc_context* ctx);
void times_update(pmc_event* event);
void group_times_update(pmc_event* leader);
void event_add_to_context(pmc_event* event, pmc_context* ctx);
void event_del_from_context(pmc_event* event, pmc_context* ctx);
void group_detach(pmc_event* event);
void event_install(pmc_context* ctx, pmc_event* event, int cpu);
void event_remove_from_context(pmc_event* event);
void event_enable(pmc_event* event);
void event_disable(pmc_event* event);
int event_sched_in(pmc_event* event, pmc_cpu_context* cpuctx, pmc_context* ctx);
void event_sched_out(pmc_event* event, pmc_cpu_context* cpuctx, pmc_context* ctx);
int group_sched_in(pmc_event* leader, pmc_cpu_context* cpuctx, pmc_context* ctx);
void group_sched_out(pmc_event* leader, pmc_cpu_context* cpuctx, pmc_context* ctx);
void context_sched_in(pmc_context* ctx, pmc_cpu_context* cpuctx, s32 kinds, task_record* task);
void context_sched_out(pmc_context* ctx, pmc_cpu_context* cpuctx, s32 kinds);
void events_sched_in(pmc_cpu_context* cpuctx, pmc_context* ctx, task_record* task);
pmc_cpu_context* cpu_context_of(pmc_unit_ops* unit, int cpu);
u64 event_time(const pmc_event* event);
bool event_is_software(const pmc_event* event);
int call_on_task_cpu(task_record* task, int (*func)(void*), void* arg);
int call_on_cpu(int cpu, int (*func)(void*), void* arg);
// The CPU context's lock, then the task context's (when there is one).
void cpu_context_lock(pmc_cpu_context* cpuctx, pmc_context* ctx);
void cpu_context_unlock(pmc_cpu_context* cpuctx, pmc_context* ctx);

// Inheritance and exit.
int event_task_init(task_record* child);
void event_task_contexts_free(task_record* task);
void event_task_exit(task_record* task);
void event_task_contexts_check_gone(task_record* task);
void event_fork_notify(task_record* task);

// Files.
extern const struct file_ops event_file_ops;
long event_file_read(struct open_file* file, char* user_buffer, u32 length, s64* position);
long event_file_control(struct open_file* file, u32 request, uptr argument);
u32 event_file_poll(struct open_file* file, struct poll_table_record* table);
int event_file_release(struct inode_record* inode, struct open_file* file);
int event_file_async_switch(int fd, struct open_file* file, int on);
u64 event_count_read(pmc_event* event);
u64 event_value_read(pmc_event* event, u64* enabled, u64* running);
int event_output_redirect(pmc_event* event, pmc_event* target);
constexpr u32 event_request_enable = 0x2400, event_request_disable = 0x2401, event_request_refresh = 0x2402,
              event_request_reset = 0x2403, event_request_period = 0x40082404,
              event_request_redirect = 0x2405, event_request_filter = 0x40042406;

// Overflow (the record writer's entry): 0 to go on, 1 when the event was stopped.
// A null sample stands for one with no data address and the event's last period.
int event_overflow(pmc_event* event, int throttle, pmc_sample_data* sample, register_frame* frame);
void event_sample_prepare(pmc_sample_data* sample, pmc_event* event, register_frame* frame);
void event_sample_write(pmc_sample_data* sample, pmc_event* event);
// The final counts of an inherited copy with inherit_counts, into its parent's ring at exit.
void event_read_record(pmc_event* event, task_record* task);
// Adapts a frequency event's period to `count` events in `ns` nanoseconds (the overflow's and
// the tick's rule); `may_stop` lets it restart a counter whose period left is far too long.
void event_period_adapt(pmc_event* event, u64 ns, u64 count, bool may_stop);
u64 event_period_compute(u64 count, u64 ns, u64 frequency);
extern KERN_PERCPU(u64, pmc_throttle_sequence);
extern KERN_PERCPU(s32, pmc_throttled_count);

// Software events.
void event_software_count(u32 selector, u64 amount, register_frame* frame, uptr address);
extern long sw_event_users[sw_selector_count];
int recursion_enter();
void recursion_leave(int level);
void sw_event_count(pmc_event* event, u64 amount, pmc_sample_data* sample, register_frame* frame);
void sw_overflow(pmc_event* event, u64 overflows, pmc_sample_data* sample, register_frame* frame);
// Registers the software, clock and trace-point units.
int software_units_register();
void software_units_unregister();

// Task switching and the tick.
void event_switch_out_hook(task_record* previous, task_record* next);
void event_context_switch_hook(task_record* previous, task_record* task);
void event_tick_hook();
void cpu_contexts_clear(int cpu);
int events_reboot_clear();
void rotation_add(pmc_cpu_context* cpuctx);
list_node* rotation_list(int cpu);

// Exec and mappings (records are written once the ring exists).
void event_name_change_notify(task_record* task);
void event_mapping_notify(void* region);
// An exec enables the task's events marked enable-at-exec.
void event_exec_enable(task_record* task);

}  // namespace kern
