// The placement sets' control files and the per-process file naming a task's set.
#include "base/init_calls.h"
#include "base/lib/range_list.h"
#include "base/lib/string.h"
#include "core/process/task_life.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/classes/policy.h"
#include "sched/rcu/rcu.h"
#include "services/placement_set.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

enum file_kind : u32 {
    kind_cpus,
    kind_nodes,
    kind_cpus_exclusive,
    kind_nodes_exclusive,
    kind_hard_wall,
    kind_migrate,
    kind_load_balance,
    kind_relax_level,
    kind_pressure,
    kind_spread_page,
    kind_spread_slab,
    kind_pressure_on,
};

// Flag files name their bit.
constexpr u32 flag_bit[] = {0, 0, placement_cpus_exclusive, placement_nodes_exclusive, placement_hard_wall,
                            placement_migrate, placement_load_balance, 0, 0, placement_spread_page,
                            placement_spread_slab, 0};

int list_read(control_group* g, const group_control_file* f, text_iterator* it) {
    placement_set* s = placement_of_group(g);
    char text[96];
    mutex_acquire(&placement_mutex);
    range_list_format(text, sizeof text, f->private_value == kind_cpus ? s->cpus : s->nodes);
    mutex_release(&placement_mutex);
    text_printf(it, "%s\n", text);
    return 0;
}

int list_write(control_group* g, const group_control_file* f, const char* text) {
    if (f->private_value != kind_cpus && f->private_value != kind_nodes) return -einval;
    return placement_masks_update(placement_of_group(g), f->private_value == kind_cpus, text);
}

u64 u64_read(control_group* g, const group_control_file* f) {
    placement_set* s = placement_of_group(g);
    switch (f->private_value) {
    case kind_pressure: return u64(placement_pressure_rate(&s->meter));
    case kind_pressure_on: return __atomic_load_n(&placement_memory_pressure_on, __ATOMIC_RELAXED);
    default: return placement_flag(s, flag_bit[f->private_value]);
    }
}

int u64_write(control_group* g, const group_control_file* f, u64 value) {
    if (!group_tree_lock_live(g)) return -enodev;
    int err = 0;
    switch (f->private_value) {
    case kind_pressure: err = -eacces; break;
    case kind_pressure_on: __atomic_store_n(&placement_memory_pressure_on, u32(value != 0), __ATOMIC_RELAXED); break;
    default: err = placement_flag_write(placement_of_group(g), flag_bit[f->private_value], value != 0); break;
    }
    group_tree_unlock();
    return err;
}

s64 relax_read(control_group* g, const group_control_file*) { return placement_of_group(g)->relax_level; }
int relax_write(control_group* g, const group_control_file*, s64 value) {
    return placement_relax_level_write(placement_of_group(g), value);
}

constexpr u32 list_max = 100;  // "0-31" pieces for a word, with room for blanks

#define FLAG_FILE(n, k) {.name = n, .private_value = k, .read_u64 = u64_read, .write_u64 = u64_write}
const group_control_file files[] = {
    {.name = "cpus", .private_value = kind_cpus, .read_text = list_read, .write_string = list_write,
     .max_write_length = list_max},
    {.name = "nodes", .private_value = kind_nodes, .read_text = list_read, .write_string = list_write,
     .max_write_length = list_max},
    FLAG_FILE("cpus_exclusive", kind_cpus_exclusive),
    FLAG_FILE("nodes_exclusive", kind_nodes_exclusive),
    FLAG_FILE("nodes_walled", kind_hard_wall),
    FLAG_FILE("nodes_follow", kind_migrate),
    FLAG_FILE("balance", kind_load_balance),
    {.name = "balance_reach", .private_value = kind_relax_level, .read_s64 = relax_read, .write_s64 = relax_write},
    FLAG_FILE("pressure", kind_pressure),
    FLAG_FILE("spread_pages", kind_spread_page),
    FLAG_FILE("spread_objects", kind_spread_slab),
};
const group_control_file pressure_switch = FLAG_FILE("pressure_meter", kind_pressure_on);
#undef FLAG_FILE

}  // namespace

int placement_populate(group_subsystem_ops* ss, control_group* g) {
    if (int err = group_control_files_add(g, ss, files, int(KERN_ARRAY_SIZE(files)))) return err;
    if (!g->parent) return group_control_files_add(g, ss, &pressure_switch, 1);
    return 0;
}

// The compatibility type: a hierarchy of the placement sets alone, its files without prefix.
direntry* placement_compat_mount(fs_type_record*, u32 flags, const char* device_name, void*) {
    fs_type_record* groups = fstype_find(group_fs_type.name);
    if (!groups) return err_ptr<direntry>(-enodev);
    char options[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
    direntry* root = groups->mount(groups, flags, device_name, options);
    fstype_module_put(groups);
    return root;
}

namespace {

void compat_kill(superblock_record* sb) { group_fs_type.kill_sb(sb); }

int placement_compat_init() { return fstype_register(&placement_compat_type); }
KERN_INIT_CALL(placement_compat_init);

}  // namespace

fs_type_record placement_compat_type = {
    .name = "placement",
    .flags = 0,
    .mount = placement_compat_mount,
    .kill_sb = compat_kill,
    .owner = nullptr,
    .next = nullptr,
    .superblocks = KERN_LIST_HEAD_INIT(placement_compat_type.superblocks),
};

int placement_task_path_show(text_iterator* it, s32 id) {
    char* buffer = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    if (!buffer) return -enomem;
    rcu_reader_enter();
    task_record* t = task_by_id(id);
    if (t) task_record_get(t);
    rcu_reader_exit();
    int err = t ? 0 : -esrch;
    if (t) {
        group_tree_lock();
        control_group* g = placement_of_task(t)->state.group;
        err = g ? group_path_format(g, buffer, 4096) : -esrch;
        group_tree_unlock();
        task_record_put(t);
    }
    if (!err) text_printf(it, "%s\n", buffer);
    object_free(buffer);
    return err;
}

}  // namespace kern
