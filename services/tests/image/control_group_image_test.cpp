// The group file system from user space (the boot with "test.rootmount"): the case puts a small
// "probe" subsystem in a free built-in slot, as start-up puts the built-in ones, and
// /bin/group_probe mounts, makes and removes groups and meets the busy cases through the
// system calls. Once the probe has unmounted everything, the subsystem is back on the dummy
// hierarchy and leaves its slot.
#include "base/image_test.h"
#include "services/control_group.h"
#include "vfs/exec/tests/image/probe_run.h"

namespace kern {

namespace {

struct probe_state {
    group_subsystem_state state;
};
probe_state probe_states[8];
int probe_created;

group_subsystem_state* probe_create(group_subsystem_ops*, control_group*) {
    if (probe_created >= 8) return err_ptr<group_subsystem_state>(-enomem);
    return &probe_states[probe_created++].state;
}
void probe_destroy(group_subsystem_ops*, control_group*) {}
u64 count_read(control_group*, const group_control_file*) { return u64(probe_created); }
const group_control_file probe_files[] = {{.name = "count", .read_u64 = count_read}};
int probe_populate(group_subsystem_ops* ss, control_group* g) { return group_control_files_add(g, ss, probe_files, 1); }

group_subsystem_ops probe = {
    .create = probe_create, .destroy = probe_destroy, .populate = probe_populate, .name = "probe"};

}  // namespace

KERN_IMAGE_TEST(group_probe_mounts_hierarchies_and_removes_groups) {
    if (!image_booted_with("test.rootmount")) return;
    int slot = group_builtin_slots - 1;
    while (slot >= 0 && group_subsystem_table[slot]) slot--;
    image_expect(slot >= 0);
    if (slot < 0) return;
    control_group* top = &dummy_hierarchy.top_group;
    group_tree_lock();
    probe.id = slot;
    mutex_init(&probe.hierarchy_mutex);
    group_subsystem_state* s = probe_create(&probe, top);
    group_state_init(&probe, s, top);
    list_add(&probe.sibling, &dummy_hierarchy.subsystems);
    probe.hierarchy = &dummy_hierarchy;
    probe.active = 1;
    group_subsystem_table[slot] = &probe;
    group_tree_unlock();

    static const char* const argv[] = {"/bin/group_probe", nullptr};
    static const char* const envp[] = {nullptr};
    image_expect_eq(probe_run("/bin/group_probe", argv, envp), 42 << 8);

    group_tree_lock();
    image_expect(probe.hierarchy == &dummy_hierarchy);
    image_expect_eq(hierarchy_count, 0);
    image_expect_eq(probe_created, 3);  // the dummy top's state and groups a and a/b
    group_subsystem_table[slot] = nullptr;
    list_del_init(&probe.sibling);
    top->states[slot] = nullptr;
    group_tree_unlock();
}

}  // namespace kern
