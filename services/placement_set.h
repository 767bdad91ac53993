#pragma once
// Placement sets: the group subsystem that limits the CPUs a group's tasks run on and the
// memory nodes they allocate from. Sets follow the group tree: a child's masks lie within its
// parent's, exclusive siblings do not overlap, and the sets with load balancing decide the
// scheduler's domain partition.
//
// Masks are one word: CPUs are bits 0..3, the one memory node bit 0.
#include "base/spinlock.h"
#include "base/types.h"
#include "core/process/task_record.h"
#include "services/control_group.h"

namespace kern {

struct cpu_mask;
struct domain_attr_record;
struct text_iterator;

constexpr int placement_subsystem_id = 0;

// placement_set flags (atomic bit operations).
constexpr u32 placement_cpus_exclusive = 0;
constexpr u32 placement_nodes_exclusive = 1;
constexpr u32 placement_hard_wall = 2;
constexpr u32 placement_migrate = 3;
constexpr u32 placement_load_balance = 4;
constexpr u32 placement_spread_page = 5;
constexpr u32 placement_spread_slab = 6;

// Task flags the spread bits copy into.
constexpr u32 task_flag_spread_page = 0x1000000;
constexpr u32 task_flag_spread_slab = 0x2000000;

// Reclaim events decayed over time: each adds 1000 to the count, folded into the value once a
// second while the value decays by 933/1000 a second (half-life about ten seconds).
struct placement_pressure_meter {
    s32 count;
    s32 value;
    u32 time;  // seconds of monotonic time, compared wrap-safely
    spinlock lock;
};

struct placement_set {
    group_subsystem_state state;
    u32 flags;
    u32 cpus;
    u32 nodes;
    placement_set* parent;
    placement_pressure_meter meter;
    s32 relax_level;  // -1: the scheduler's default
    placement_set* queue_next;  // breadth-first walks
    s32 partition;              // domain generation's scratch number
};

extern placement_set placement_top_set;
extern s32 placement_set_count;
extern u32 placement_memory_pressure_on;
extern sleeping_mutex placement_mutex;
extern placement_set* placement_set_being_rebound;
extern group_subsystem_ops placement_subsystem;
// The monotonic seconds the meter reads (tests put in a fake clock).
extern u32 (*placement_clock_seconds)();
// The CPUs active and the nodes with memory the sets are checked against (the scheduler's and
// the page allocator's; tests may point them elsewhere).
extern const u32* placement_active_cpus;
extern const u32* placement_memory_nodes;

inline bool placement_flag(const placement_set* s, u32 bit) {
    return __atomic_load_n(&s->flags, __ATOMIC_ACQUIRE) & (1u << bit);
}
placement_set* placement_of_group(control_group* g);
placement_set* placement_of_task(task_record* t);
// The control files of a set (the subsystem's populate operation).
int placement_populate(group_subsystem_ops* ss, control_group* g);

// The rules.
bool placement_is_subset(const placement_set* p, const placement_set* q);
int placement_change_validate(placement_set* current, const placement_set* trial);
int placement_masks_update(placement_set* s, bool cpus, const char* text);
int placement_flag_write(placement_set* s, u32 bit, bool value);
int placement_relax_level_write(placement_set* s, s64 level);
void placement_task_nodes_change(task_record* t, u32 nodes);
void placement_task_nodes_update(task_record* t, placement_set* s);
void placement_spread_flags_update(placement_set* s, task_record* t);
// The group's tasks for which want says yes, each given to apply once per pass outside the
// membership lock, until a pass finds none left.
void placement_tasks_visit(placement_set* s, bool (*want)(task_record*, void*), void (*apply)(task_record*, void*),
                           void* arg);

// Queries.
void placement_online_cpus(const placement_set* s, u32* out);
void placement_online_nodes(const placement_set* s, u32* out);
void placement_task_cpus_allowed(task_record* t, u32* out);
void placement_task_fallback_cpus(task_record* t);
void placement_task_nodes_allowed(task_record* t, u32* out);
void placement_init_current_nodes();
bool placement_nodes_intersect_current(u32 nodes);
bool placement_tasks_nodes_intersect(task_record* a, task_record* b);
bool placement_node_allowed_soft_checks(int node, u32 allocation_flags);
// A node among the running task's own is allowed whatever else holds: that answer, the common
// one, costs the allocation one load; the rest of the checks run out of line.
inline bool placement_node_allowed_soft(int node, u32 allocation_flags) {
    task_record* self = current_task();
    if (__builtin_expect(self && node >= 0 && node < 32 && ((self->allowed_memory_nodes >> node) & 1), 1)) return true;
    return placement_node_allowed_soft_checks(node, allocation_flags);
}
bool placement_node_allowed_hard(int node, u32 allocation_flags);
int placement_page_spread_node();
int placement_slab_spread_node();
bool placement_rebound_current();
void placement_unlock();

// The pressure meter.
void placement_pressure_update(placement_pressure_meter* m);
void placement_memory_pressure_bump();
s32 placement_pressure_rate(placement_pressure_meter* m);

// Domains.
int placement_domains_generate(cpu_mask** masks, domain_attr_record** attrs);
void placement_domains_rebuild();
void placement_rebuild_queue();
void placement_sets_hotplug_rescan();

// The compatibility file-system type ("placement"): mounts the group file system's type with
// the placement sets alone, no file prefix and the fixed release agent; -19 without that type.
struct direntry;
struct fs_type_record;
struct superblock_record;
extern fs_type_record placement_compat_type;
direntry* placement_compat_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);

// Reports.
void placement_status_print(text_iterator* it, task_record* t);
void placement_oom_info_print(task_record* t);
int placement_task_path_show(text_iterator* it, s32 id);

}  // namespace kern
