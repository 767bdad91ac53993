#pragma once
// Control groups: trees of groups (hierarchies), each a mounted instance of the group file
// system whose directories are groups and whose files are the control files of the core and
// of the subsystems bound to it. A subsystem is bound to at most one hierarchy; the ones bound
// to none sit on the dummy hierarchy, whose single group holds every task.
//
//   hierarchy (super block) --- top group ---+--- a ---+--- a/x
//     bound subsystems                       |         `--- a/y
//     release agent, name                    `--- b
//
// Lock order: a directory inode's mutex, then group_tree_mutex, then group_root_mutex; a
// subsystem's own hierarchy mutex inside group_tree_mutex; membership_lock innermost.
#include "base/lib/id_allocator.h"
#include "base/lib/list.h"
#include "base/rwlock.h"
#include "base/spinlock.h"
#include "base/types.h"
#include "sched/rcu/rcu_head.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "services/group_hooks.h"

namespace kern {

struct direntry;
struct fs_type_record;
struct inode_record;
struct module_record;
struct open_file;
struct superblock_record;
struct task_record;
struct text_iterator;
struct control_group;
struct group_hierarchy;
struct group_subsystem_ops;
struct group_state_id_record;
struct migrating_tasks;

constexpr int group_subsystem_slots = 32;
constexpr int group_builtin_slots = 8;  // 0..7 built in, 8..31 loadable
constexpr u32 group_fs_magic = 0x27E0EB;
constexpr u32 group_name_max = 63;            // a hierarchy's name, without the terminator
constexpr u32 group_agent_path_max = 4095;    // the release agent's path, likewise
constexpr u32 group_file_name_max = 64;

// control_group flags (atomic bit operations).
constexpr u32 group_removed_bit = 0;
constexpr u32 group_releasable_bit = 1;
constexpr u32 group_notify_bit = 2;
constexpr u32 group_rmdir_waiting_bit = 3;
constexpr u32 group_clone_children_bit = 4;

// group_subsystem_state flags.
constexpr u32 group_state_top = 0x1;      // a top group's state: its references are not counted
constexpr u32 group_state_removed = 0x2;

// The part of a subsystem's per-group record that the core knows: it sits at the start.
struct group_subsystem_state {
    control_group* group;
    s32 count;  // atomic; 1 is the base reference the group itself holds
    u32 flags;
    group_state_id_record* id;
};

// A state's hierarchical id: its own id and the ids of its ancestors' states, top first.
struct group_state_id_record {
    group_subsystem_state* state;  // set once the group's directory is populated
    u16 id;
    u16 depth;
    rcu_callback_head rcu;
    u16 stack[1];  // depth + 1 entries
};
static_assert(__builtin_offsetof(group_state_id_record, stack) == 16);
constexpr u32 group_state_id_record_size(u32 depth) { return 18 + 2 * depth; }
constexpr int group_state_id_max = 65535;

struct control_group {
    u32 flags;
    s32 count;  // atomic: membership links and other holders
    list_node sibling_link;
    list_node children;
    control_group* parent;
    direntry* entry;
    group_subsystem_state* states[group_subsystem_slots];
    group_hierarchy* hierarchy;
    control_group* top;
    list_node membership_links;
    list_node release_link;  // linked to itself while not queued
    list_node pid_lists;
    sleeping_mutex pid_lists_mutex;
    list_node event_notifiers;
    spinlock event_lock;
    rcu_callback_head rcu;
};

struct group_hierarchy {
    superblock_record* sb;
    u32 requested_mask;
    u32 bound_mask;
    u32 id;
    list_node subsystems;
    control_group top_group;
    s32 group_count;  // the top group counts
    list_node hierarchy_link;
    u32 flags;
    char release_agent[group_agent_path_max + 1];
    char name[group_name_max + 1];
};

constexpr u32 hierarchy_no_prefix = 0x1;

struct group_mount_options {
    u32 subsystem_mask;
    u32 flags;
    char* release_agent;  // own copy or null
    u8 clone_children;
    char* name;           // own copy or null
    u8 none;
    group_hierarchy* new_hierarchy;
};

// One control file, as its subsystem (or the core) describes it. Reads prefer, in order: read,
// read_u64, read_s64, read_map, read_text; writes: write, write_u64, write_s64, write_string,
// trigger.
struct group_control_file;
using group_map_line_fn = int (*)(void* printer, const char* key, u64 value);
struct group_control_file {
    char name[group_file_name_max];
    uptr private_value;
    long (*read)(control_group* g, const group_control_file* file, open_file* f, char* user_buffer, u32 count,
                 s64* position);
    u64 (*read_u64)(control_group* g, const group_control_file* file);
    s64 (*read_s64)(control_group* g, const group_control_file* file);
    int (*read_map)(control_group* g, const group_control_file* file, void* printer, group_map_line_fn line);
    int (*read_text)(control_group* g, const group_control_file* file, text_iterator* it);
    long (*write)(control_group* g, const group_control_file* file, open_file* f, const char* user_buffer,
                  u32 count, s64* position);
    int (*write_u64)(control_group* g, const group_control_file* file, u64 value);
    int (*write_s64)(control_group* g, const group_control_file* file, s64 value);
    int (*write_string)(control_group* g, const group_control_file* file, const char* text);
    u32 max_write_length;  // write_string's bound, terminator excluded (0: 64)
    int (*trigger)(control_group* g, u32 event);
    int (*open)(inode_record* inode, open_file* f);
    int (*release)(inode_record* inode, open_file* f);
    int (*register_event)(control_group* g, const group_control_file* file, void* counter, const char* args);
    void (*unregister_event)(control_group* g, const group_control_file* file, void* counter);
};

// A subsystem's contract with the core. Create and destroy are required.
struct group_subsystem_ops {
    group_subsystem_state* (*create)(group_subsystem_ops* ss, control_group* g);
    int (*pre_destroy)(group_subsystem_ops* ss, control_group* g);
    void (*destroy)(group_subsystem_ops* ss, control_group* g);
    int (*allow_attach)(control_group* g, migrating_tasks* tasks);
    int (*can_attach)(group_subsystem_ops* ss, control_group* g, migrating_tasks* tasks);
    void (*cancel_attach)(group_subsystem_ops* ss, control_group* g, migrating_tasks* tasks);
    void (*attach)(group_subsystem_ops* ss, control_group* g, migrating_tasks* tasks);
    void (*fork)(group_subsystem_ops* ss, task_record* child);
    void (*exit)(group_subsystem_ops* ss, control_group* g, control_group* old, task_record* t);
    int (*populate)(group_subsystem_ops* ss, control_group* g);
    void (*post_clone)(group_subsystem_ops* ss, control_group* g);
    void (*bind)(group_subsystem_ops* ss, control_group* top);
    int id;
    int active;
    int disabled;
    int early_init;
    u8 uses_ids;
    const char* name;  // at most 32 characters
    sleeping_mutex hierarchy_mutex;
    group_hierarchy* hierarchy;
    list_node sibling;  // in its hierarchy's subsystem list
    id_table ids;
    spinlock id_lock;
    module_record* module;
};

// Membership records (filled in by task attach): the group side the core checks.
struct membership_set;
struct membership_link {
    list_node group_link;
    control_group* group;
    list_node set_link;
    membership_set* set;
};
struct membership_set {
    s32 count;
    membership_set* hash_next;
    membership_set** hash_back;
    list_node tasks;
    list_node links;  // in the order the hierarchies were made
    group_subsystem_state* states[group_subsystem_slots];
    rcu_callback_head rcu;
};

constexpr int membership_buckets = 128;
extern rwlock membership_lock;
extern membership_set* membership_hash[membership_buckets];
extern int membership_set_count;
extern membership_set initial_membership_set;
extern u8 group_task_links_on;
extern u8 group_forkexit_needed;

// The task's set (the initial one for tasks made before the groups were set up).
membership_set* task_membership(const task_record* t);
// The set of old's groups with g in place of old's group in g's hierarchy, with a reference:
// found, or made (null when memory is short).
membership_set* membership_set_find(membership_set* old, control_group* g);
void membership_set_get(membership_set* s);
void membership_set_put(membership_set* s);
// The task's group in the hierarchy (the hierarchy mutex held, or the task's set fixed).
control_group* task_group_in_hierarchy(task_record* t, group_hierarchy* h);
// Moves the task (one thread) or its whole process into g, the hierarchy mutex held: 0, -3 for
// an exiting task, a subsystem's refusal, or -12.
int group_attach_task(control_group* g, task_record* t);
// The listing files' write: id 0 is the caller. 0, -19, -3, -13, or an attach error.
int group_attach_by_id(control_group* g, s32 id, bool whole_process);
// The tasks of a move, as subsystems see them: the first, the next (null at the end), the
// group the current one comes from, and how many there are.
task_record* migrating_tasks_first(migrating_tasks* mt);
task_record* migrating_tasks_next(migrating_tasks* mt);
control_group* migrating_tasks_current_group(migrating_tasks* mt);
int group_taskset_size(migrating_tasks* mt);
// The tasks the counted sets linked to g hold (the initial set is not counted).
int group_task_count(control_group* g);


// Walks g's tasks under membership_lock for reading (task lists are turned on first).
struct group_task_iterator {
    list_node* link;  // the current membership link in g's list
    list_node* task;  // the current task in its set's list
};
void group_task_iter_start(control_group* g, group_task_iterator* it);
task_record* group_task_iter_next(control_group* g, group_task_iterator* it);
void group_task_iter_end(control_group* g, group_task_iterator* it);

// Visits g's tasks that pass the test in order of start time (then address), a heap's worth
// per pass over the group, each processed outside the group's locks with a reference held.
// Without a heap of the caller's (whose order it sets), one of 4096 bytes is made: 0 or -12.
struct prio_heap;
struct group_scan_record {
    control_group* group;
    bool (*test_task)(task_record* t, group_scan_record* scan);  // null: every task
    void (*process_task)(task_record* t, group_scan_record* scan);
    prio_heap* heap;
    void* data;
};
int group_tasks_scan(group_scan_record* scan);
// Puts t in from's group in every mounted hierarchy, stopping at the first error.
int group_attach_all(task_record* from, task_record* t);

extern sleeping_mutex group_tree_mutex;
extern sleeping_mutex group_root_mutex;
extern list_node hierarchy_list;
extern int hierarchy_count;
extern group_subsystem_ops* group_subsystem_table[group_subsystem_slots];
extern group_hierarchy dummy_hierarchy;
extern wait_head_record group_rmdir_waitq;
extern fs_type_record group_fs_type;
// The removal's sleep while a state is held (tests put in their own).
extern void (*group_rmdir_pause)();

// Start-up (and host tests, whose memory is new each time): the dummy hierarchy and every
// built-in subsystem already in its table slot.
int group_core_init();

// The option text of a mount or remount, with group_tree_mutex held: 0 or -22, -2, -12. On
// success the caller owns the copies and the module references in the options.
int group_mount_options_parse(char* text, group_mount_options* options);
// Frees the copies (not the module references).
void group_mount_options_free(group_mount_options* options);
// Drops the module reference parsing took for every loadable subsystem in the mask.
void group_subsystem_modules_put(u32 mask);

direntry* group_fs_mount(fs_type_record* type, u32 flags, const char* device_name, void* data);
int group_fs_remount(superblock_record* sb, u32* flags, char* data);
int group_create_dir(control_group* parent, direntry* entry, u16 mode);
int group_remove_dir(inode_record* dir, direntry* entry);
// The group's path from its hierarchy's top ("/" for a top group): 0 or -36.
int group_path_format(const control_group* g, char* buffer, int length);

void group_tree_lock();
void group_tree_unlock();
// Takes the hierarchy mutex: true, or false (mutex released) when the group is removed.
bool group_tree_lock_live(control_group* g);
bool group_tree_locked();

int group_control_files_add(control_group* g, group_subsystem_ops* ss, const group_control_file* files, int count);
int group_rebind(group_hierarchy* h, u32 new_mask);

// State references: one reference, not counted for a top state; the put wakes removals that
// wait for the state.
void group_state_init(group_subsystem_ops* ss, group_subsystem_state* state, control_group* g);
void group_state_get(group_subsystem_state* state);
void group_state_put_wake(group_subsystem_state* state);
void group_state_ref_add(group_subsystem_state* state, int count);
void group_state_ref_drop(group_subsystem_state* state, int count);
// Hierarchical ids: 0, -12 or -28 (past 65535).
int group_state_id_alloc(group_subsystem_ops* ss, group_subsystem_state* state, group_subsystem_state* parent);
void group_state_id_free(group_subsystem_ops* ss, group_subsystem_state* state);
u16 group_state_id(const group_subsystem_state* state);
u16 group_state_depth(const group_subsystem_state* state);
// Whether state lies at or below root (both with ids).
bool group_state_is_descendant(const group_subsystem_state* state, const group_subsystem_state* root);
// Lookups of a subsystem that uses ids, under read-copy-update: the state with the id (once
// its group's directory is populated), or the first at or after start below root, with its id.
group_subsystem_state* group_state_by_id(group_subsystem_ops* ss, int id);
group_subsystem_state* group_state_next_by_id(group_subsystem_ops* ss, int start, const group_subsystem_state* root,
                                              int* found);
// The state of subsystem id in the group an open directory is: -9 for any other file, -22 for
// an id past the table, -2 when the group has none.
group_subsystem_state* group_state_from_directory(open_file* f, int id);
// Loadable subsystems (those with a module): the first free slot from 8 up, or -16 when all
// 24 are taken; -22 for a subsystem without a name (or with one past 32 characters), without
// create or destroy, or with fork or exit callbacks. A built-in one is already in its slot.
int group_subsystem_register(group_subsystem_ops* ss);
void group_subsystem_unregister(group_subsystem_ops* ss);
// Queues the group for its release agent when it is releasable, notifies, and is empty.
void group_release_check(control_group* g);
// The groups queued for release, oldest last (tests).
extern list_node group_release_list;
extern spinlock group_release_lock;
// The work item that runs the release agent for every queued group, and its queueing (once a
// system work queue exists).
struct work_item;
extern work_item group_release_work;
void group_release_queue();
void group_release_agent_run(work_item* w);

// The event-control file's write: "<counter fd> <control fd>[ <arguments>]" registers an event
// counter with a control file of the group that has registration callbacks: 0, -22 for other
// text or files, -9 for a descriptor not open, -12, or the permission's or callback's error.
int group_event_control_write(control_group* g, const group_control_file* file, const char* text);
// Its text: two decimals of at most 2^31 - 1 with one blank between, then the end or a blank
// and the arguments: 0, or -22.
int group_event_control_parse(const char* text, u32* counter_fd, u32* control_fd, const char** args);
// Removal's part: every notifier of the group is unhooked, its counter signalled, and freed.
void group_event_notifiers_remove(control_group* g);
// Where notifier removals are queued (tests run them in place).
extern void (*group_event_work_queue)(work_item* w);

// Views.
int group_mount_options_show(text_iterator* it, direntry* root);
int subsystems_summary_show(text_iterator* it, void* unused);
// The task's groups file: one line per mounted hierarchy, "id:subsystems[,tree=name]:path".
struct id_namespace;
struct process_id_record;
int task_groups_show(text_iterator* it, id_namespace* ns, process_id_record* id, task_record* t);

inline bool group_flag_test(const control_group* g, u32 bit) {
    return __atomic_load_n(&g->flags, __ATOMIC_ACQUIRE) & (1u << bit);
}
inline void group_flag_set(control_group* g, u32 bit) { __atomic_fetch_or(&g->flags, 1u << bit, __ATOMIC_ACQ_REL); }
inline void group_flag_clear(control_group* g, u32 bit) {
    __atomic_fetch_and(&g->flags, ~(1u << bit), __ATOMIC_ACQ_REL);
}
inline bool group_is_removed(const control_group* g) { return group_flag_test(g, group_removed_bit); }

}  // namespace kern
