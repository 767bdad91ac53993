// Placement sets and the scheduler's domains on four CPUs (the boot with "test.rootmount"): a
// hierarchy of the cpuset subsystem mounted inside the kernel, two sibling sets of CPUs 0-1
// and 2-3; with balancing off at the top each CPU's widest domain spans its set's CPUs alone,
// and with balancing back on every CPU's spans all four.
#include "base/image_test.h"
#include "base/lib/string.h"
#include "sched/balance/domains.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
#include "services/control_group.h"
#include "services/placement_set.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"

namespace kern {

namespace {

// mkdir (make) or rmdir of a name in the hierarchy's top directory: the group, or null.
control_group* top_dir_op(mount_public* m, const char* name, bool make) {
    direntry* root = m->root;
    mutex_acquire(&root->inode->mutex);
    direntry* e = lookup_single_name(name, root, int(strlen(name)));
    control_group* g = nullptr;
    if (!is_err_or_null(e)) {
        if (make && !obj_mkdir(root->inode, e, 0755)) g = static_cast<control_group*>(e->inode->private_data);
        if (!make && e->inode) obj_rmdir(root->inode, e);
        direntry_put(e);
    }
    mutex_release(&root->inode->mutex);
    return g;
}

// The span of each online CPU's widest domain, a nibble each (CPU 0 lowest).
u32 widest_spans() {
    u32 out = 0;
    rcu_reader_enter();
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        cpu_domain_record* sd = cpu_base_domain(cpu);
        while (sd && sd->parent_domain) sd = sd->parent_domain;
        if (sd) out |= (cpu_mask_word(&sd->cpu_span) & 0xf) << (4 * cpu);
    }
    rcu_reader_exit();
    return out;
}

}  // namespace

KERN_IMAGE_TEST(placement_sets_without_balancing_at_the_top_make_two_domains) {
    if (!image_booted_with("test.rootmount")) return;
    image_expect_eq(cpu_online_word & 0xf, 0xfu);
    if ((cpu_online_word & 0xf) != 0xf) return;
    char options[] = "cpuset";
    mount_public* m = fstype_mount_into(&group_fs_type, 0, "groups", options);
    image_expect(!is_err(m));
    if (is_err(m)) return;
    control_group* left = top_dir_op(m, "left", true);
    control_group* right = top_dir_op(m, "right", true);
    image_expect(left && right);
    if (left && right) {
        image_expect_eq(placement_set_count, 3);
        image_expect_eq(placement_masks_update(placement_of_group(left), true, "0-1"), 0);
        image_expect_eq(placement_masks_update(placement_of_group(right), true, "2-3"), 0);
        group_tree_lock();
        image_expect_eq(placement_flag_write(&placement_top_set, placement_load_balance, false), 0);
        group_tree_unlock();
        placement_domains_rebuild();
        image_expect_eq(widest_spans(), 0xcc33u);
        group_tree_lock();
        image_expect_eq(placement_flag_write(&placement_top_set, placement_load_balance, true), 0);
        group_tree_unlock();
        placement_domains_rebuild();
        image_expect_eq(widest_spans(), 0xffffu);
    }
    top_dir_op(m, "left", false);
    top_dir_op(m, "right", false);
    mount_release(m);
    image_expect_eq(placement_set_count, 1);
}

}  // namespace kern
