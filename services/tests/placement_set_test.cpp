// Placement sets on the host: the group file system with the "cpuset" subsystem in slot 0 over
// four fake active CPUs and one node. The rules of list and flag writes, attaching, the domain
// partition, the rescan after CPUs go away, the page allocator's node checks and the pressure
// meter on a fake clock.
#include <algorithm>
#include <string>
#include <vector>

#include "base/lib/string.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/oom_kill.h"
#include "sched/balance/domains.h"
#include "sched/core/entities.h"
#include "sched/core/run_queue.h"
#include "services/control_group.h"
#include "services/group_hooks.h"
#include "services/placement_set.h"
#include "vfs/files/open_file.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

u32 fake_active = 0xf;
u32 fake_nodes = 0x1;
u32 fake_seconds;

class placement_set_test : public vfs_test {
protected:
    mount_public* m = nullptr;
    const u32* saved_active;
    s32 saved_level_max;
    u32 saved_online, saved_possible;

    void SetUp() override {
        vfs_test::SetUp();
        fake_active = 0xf;
        fake_seconds = 1000;
        saved_active = placement_active_cpus;
        placement_active_cpus = &fake_active;
        placement_memory_nodes = &fake_nodes;
        placement_clock_seconds = [] { return fake_seconds; };
        saved_level_max = domain_level_max;
        saved_online = cpu_online_word;
        cpu_online_word = 0xf;
        saved_possible = cpu_possible_word;
        cpu_possible_word = 0xf;
        domain_level_max = 2;
        placement_top_set = {};
        placement_set_count = 1;
        for (auto& s : group_subsystem_table) s = nullptr;
        group_subsystem_table[placement_subsystem_id] = &placement_subsystem;
        ASSERT_EQ(group_core_init(), 0);
        list_init(&group_fs_type.superblocks);
        if (!fstype_find("groups")) {
            ASSERT_EQ(fstype_register(&group_fs_type), 0);
        }
        char options[] = "cpuset";
        mount_public* r = fstype_mount_into(&group_fs_type, 0, "groups", options);
        ASSERT_FALSE(is_err(r));
        m = r;
        self->allowed_memory_nodes = 1;
    }
    void TearDown() override {
        // The walks linked the fixture's tasks into their sets: they go with the test.
        for (auto& f : tasks) {
            task_record* t = &f->task;
            if (t->group_set_link.next) list_del_init(&t->group_set_link);
        }
        group_task_links_on = 0;
        if (m) mount_release(m);
        rcu_callbacks_run();
        for (auto& s : group_subsystem_table) s = nullptr;
        placement_active_cpus = saved_active;
        domain_level_max = saved_level_max;
        cpu_online_word = saved_online;
        cpu_possible_word = saved_possible;
        vfs_test::TearDown();
    }

    direntry* walk(const std::string& path) {
        direntry* d = direntry_hold(m->root);
        for (size_t at = 0; d && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            mutex_acquire(&d->inode->mutex);
            direntry* next = lookup_single_name(part.c_str(), d, int(part.size()));
            mutex_release(&d->inode->mutex);
            direntry_put(d);
            d = is_err_or_null(next) ? nullptr : next;
            if (d && !d->inode) {
                direntry_put(d);
                d = nullptr;
            }
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        return d;
    }
    control_group* group(const std::string& path) {
        direntry* d = walk(path);
        if (!d) return nullptr;
        auto* g = static_cast<control_group*>(d->inode->private_data);
        direntry_put(d);
        return g;
    }
    placement_set* set(const std::string& path) {
        return path.empty() ? &placement_top_set : placement_of_group(group(path));
    }
    int mkdir(const std::string& path) {
        size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        direntry* p = walk(parent);
        if (!p) return -enoent;
        mutex_acquire(&p->inode->mutex);
        direntry* e = lookup_single_name(last.c_str(), p, int(last.size()));
        int r = is_err(e) ? int(ptr_err(e)) : obj_mkdir(p->inode, e, 0755);
        if (!is_err(e)) direntry_put(e);
        mutex_release(&p->inode->mutex);
        direntry_put(p);
        return r;
    }
    std::string cat(const std::string& path) {
        direntry* d = walk(path);
        if (!d) return "<none>";
        open_file f{};
        f.path = {m, d};
        f.mode = file_mode_read;
        f.ops = d->inode->default_file_ops;
        std::string out = "<error>";
        if (!f.ops->open(d->inode, &f)) {
            s64 pos = 0;
            long r = f.ops->read(&f, reinterpret_cast<char*>(user_good), 4000, &pos);
            out = r < 0 ? "<" + std::to_string(r) + ">" : std::string(reinterpret_cast<char*>(user_good), size_t(r));
            f.ops->release(d->inode, &f);
        }
        direntry_put(d);
        return out;
    }
    // The write's result: 0 for a whole write, else its error.
    long echo(const std::string& path, const std::string& text) {
        direntry* d = walk(path);
        if (!d) return -enoent;
        open_file f{};
        f.path = {m, d};
        f.mode = file_mode_write;
        f.ops = d->inode->default_file_ops;
        long r = f.ops->open(d->inode, &f);
        if (!r) {
            memcpy(user_good, text.data(), text.size());
            s64 pos = 0;
            r = f.ops->write(&f, reinterpret_cast<char*>(user_good), u32(text.size()), &pos);
            f.ops->release(d->inode, &f);
        }
        direntry_put(d);
        return r == long(text.size()) ? 0 : r;
    }
    // A task the scheduler can set CPUs on (not queued: nothing moves).
    task_record* task() {
        task_record* t = make_task(self, 0, 0);
        t->class_ops = &fair_sched_class;
        t->allowed_cpus.bits = 0xf;
        t->allowed_memory_nodes = 1;
        t->use_count = 1;  // the fixture's
        group_task_fork_link(t);  // as fork does, once a walk has linked the tasks
        return t;
    }
    int attach(const std::string& path, task_record* t) {
        group_tree_lock();
        int r = group_attach_task(path.empty() ? &placement_top_set.state.group->hierarchy->top_group : group(path), t);
        group_tree_unlock();
        return r;
    }
    // The partition as text: "0-1|2-3", each domain's relax level after a colon when not -1.
    std::string partition() {
        cpu_mask* masks;
        domain_attr_record* attrs;
        group_tree_lock();
        int n = placement_domains_generate(&masks, &attrs);
        group_tree_unlock();
        // Sorted: the order of the domains means nothing.
        std::vector<std::string> domains;
        for (int i = 0; i < n && masks; i++) {
            char text[32];
            snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(masks[i].bits));
            domains.push_back(text);
            if (attrs[i].relax_level != -1) domains.back() += ":" + std::to_string(attrs[i].relax_level);
        }
        std::sort(domains.begin(), domains.end());
        std::string out;
        for (auto& d : domains) out += (out.empty() ? "" : "|") + d;
        if (masks) cpu_mask_array_free(masks);
        object_free(attrs);
        return out;
    }
};

TEST_F(placement_set_test, list_writes_keep_children_inside_parents_and_exclusive_siblings_apart) {
    for (const char* d : {"a", "b", "a/x"}) ASSERT_EQ(mkdir(d), 0);
    EXPECT_EQ(placement_set_count, 4);
    EXPECT_EQ(cat("cpuset.cpus"), "0-3\n");
    EXPECT_EQ(cat("a/cpuset.cpus"), "\n");  // without the inherit flag a new set starts empty
    struct row {
        const char* file;
        const char* text;
        long result;
    } rows[] = {
        {"cpuset.cpus", "0-1", -eacces},         // the top set follows the active CPUs
        {"a/cpuset.cpus", "0-1\n", 0},
        {"a/cpuset.nodes", "0", 0},
        {"a/x/cpuset.cpus", "2", -eacces},       // outside its parent
        {"a/x/cpuset.cpus", "1", 0},
        {"a/cpuset.cpus", "0", -ebusy},          // below a child's CPUs
        {"a/cpuset.cpus", "4", -einval},         // not active
        {"a/cpuset.cpus", "32", -einval},
        {"a/cpuset.cpus", "1-0", -einval},
        {"a/cpuset.cpus", "0-1,", -einval},
        {"a/cpuset.nodes", "1", -einval},        // a node without memory
        {"b/cpuset.cpus", "1-2", 0},
        {"a/cpuset.cpus_exclusive", "1", -einval},  // b shares CPU 1
        {"b/cpuset.cpus", "2-3", 0},
        {"a/cpuset.cpus_exclusive", "1", 0},
        {"b/cpuset.cpus", "1-3", -einval},       // into an exclusive sibling
        {"a/x/cpuset.cpus_exclusive", "1", 0},
        {"a/cpuset.cpus_exclusive", "0", -ebusy},   // a child more exclusive than its parent
        {"a/cpuset.balance_reach", "-2", -einval},
        {"a/cpuset.balance_reach", "2", -einval},   // the deepest level is 1
        {"a/cpuset.balance_reach", "1", 0},
        {"a/cpuset.pressure", "1", -eacces},
    };
    for (const row& r : rows) EXPECT_EQ(echo(r.file, r.text), r.result) << r.file << " " << r.text;
    EXPECT_EQ(cat("a/cpuset.cpus"), "0-1\n");
    EXPECT_EQ(cat("a/x/cpuset.cpus"), "1\n");
    EXPECT_EQ(cat("b/cpuset.cpus"), "2-3\n");
    EXPECT_EQ(cat("a/cpuset.cpus_exclusive"), "1\n");
    EXPECT_EQ(cat("a/cpuset.balance_reach"), "1\n");
    EXPECT_EQ(cat("a/cpuset.balance"), "1\n");
    EXPECT_EQ(walk("a/cpuset.pressure_meter"), nullptr);  // the switch is the top's alone
    EXPECT_EQ(echo("cpuset.pressure_meter", "1"), 0);
    EXPECT_EQ(placement_memory_pressure_on, 1u);
    EXPECT_EQ(echo("cpuset.pressure_meter", "0"), 0);
}

TEST_F(placement_set_test, a_new_set_copies_its_parent_unless_a_sibling_is_exclusive) {
    ASSERT_EQ(echo("inherit", "1"), 0);
    ASSERT_EQ(mkdir("a"), 0);
    EXPECT_EQ(cat("a/cpuset.cpus"), "0-3\n");
    EXPECT_EQ(cat("a/cpuset.nodes"), "0\n");
    ASSERT_EQ(echo("a/cpuset.cpus", "0-1"), 0);
    ASSERT_EQ(echo("a/cpuset.cpus_exclusive", "1"), 0);
    ASSERT_EQ(mkdir("b"), 0);
    EXPECT_EQ(cat("b/cpuset.cpus"), "\n");
}

TEST_F(placement_set_test, the_compatibility_type_mounts_the_sets_alone_without_prefix) {
    mount_release(m);
    m = nullptr;
    mount_public* c = fstype_mount_into(&placement_compat_type, 0, "placement", nullptr);
    ASSERT_FALSE(is_err(c));
    m = c;
    EXPECT_STREQ(static_cast<group_hierarchy*>(c->root->sb->private_data)->release_agent, "/sbin/cpuset_release_agent");
    EXPECT_EQ(cat("cpus"), "0-3\n");
    EXPECT_EQ(walk("cpuset.cpus"), nullptr);
}

TEST_F(placement_set_test, tasks_follow_their_set_and_the_set_bounds_what_joins) {
    ASSERT_EQ(mkdir("a"), 0);
    task_record* t = task();
    EXPECT_EQ(attach("a", t), -enospc);  // no CPUs yet
    ASSERT_EQ(echo("a/cpuset.cpus", "2-3"), 0);
    EXPECT_EQ(attach("a", t), -enospc);  // no nodes yet
    ASSERT_EQ(echo("a/cpuset.nodes", "0"), 0);
    ASSERT_EQ(echo("a/cpuset.spread_pages", "1"), 0);
    ASSERT_EQ(attach("a", t), 0);
    EXPECT_EQ(cpu_mask_word(&t->allowed_cpus), 0xcu);
    EXPECT_TRUE(t->task_flags & task_flag_spread_page);
    u32 allowed = 0;
    placement_task_cpus_allowed(t, &allowed);
    EXPECT_EQ(allowed, 0xcu);
    // A list write reaches the tasks; an empty list with tasks is refused.
    ASSERT_EQ(echo("a/cpuset.cpus", "3"), 0);
    EXPECT_EQ(cpu_mask_word(&t->allowed_cpus), 0x8u);
    EXPECT_EQ(echo("a/cpuset.cpus", ""), -enospc);
    EXPECT_EQ(echo("a/cpuset.nodes", "\n"), -enospc);
    ASSERT_EQ(echo("a/cpuset.spread_pages", "0"), 0);
    EXPECT_FALSE(t->task_flags & task_flag_spread_page);
    // A task bound to one CPU cannot join; back at the top a task may use every CPU.
    task_record* bound = task();
    bound->task_flags |= task_flag_bound_cpu;
    EXPECT_EQ(attach("a", bound), -einval);
    ASSERT_EQ(attach("", t), 0);
    EXPECT_EQ(cpu_mask_word(&t->allowed_cpus), 0xfu);
}

TEST_F(placement_set_test, balancing_sets_partition_the_cpus) {
    for (const char* d : {"a", "b", "c", "c/x", "c/y"}) ASSERT_EQ(mkdir(d), 0);
    EXPECT_EQ(partition(), "f");  // the top balances: one domain
    ASSERT_EQ(echo("cpuset.balance", "0"), 0);
    EXPECT_EQ(partition(), "");   // no set has CPUs
    ASSERT_EQ(echo("a/cpuset.cpus", "0-1"), 0);
    ASSERT_EQ(echo("b/cpuset.cpus", "2-3"), 0);
    EXPECT_EQ(partition(), "3|c");
    ASSERT_EQ(echo("b/cpuset.cpus", "1-2"), 0);
    EXPECT_EQ(partition(), "7");  // overlapping: one domain
    // A set without balancing gives way to its children; the largest relax level counts.
    ASSERT_EQ(echo("c/cpuset.cpus", "3"), 0);
    ASSERT_EQ(echo("c/x/cpuset.cpus", "3"), 0);
    ASSERT_EQ(echo("c/y/cpuset.cpus", "3"), 0);
    ASSERT_EQ(echo("c/x/cpuset.balance_reach", "1"), 0);
    EXPECT_EQ(partition(), "7|8:1");
    ASSERT_EQ(echo("c/cpuset.balance", "0"), 0);
    EXPECT_EQ(partition(), "7|8:1");
    ASSERT_EQ(echo("c/x/cpuset.balance", "0"), 0);
    EXPECT_EQ(partition(), "7|8");
    ASSERT_EQ(echo("b/cpuset.cpus", "2"), 0);
    EXPECT_EQ(partition(), "3|4|8");
}

TEST_F(placement_set_test, cpus_going_away_shrink_sets_and_move_tasks_up) {
    for (const char* d : {"a", "a/x"}) ASSERT_EQ(mkdir(d), 0);
    ASSERT_EQ(echo("a/cpuset.cpus", "1-3"), 0);
    ASSERT_EQ(echo("a/cpuset.nodes", "0"), 0);
    ASSERT_EQ(echo("a/x/cpuset.cpus", "2-3"), 0);
    ASSERT_EQ(echo("a/x/cpuset.nodes", "0"), 0);
    task_record* t = task();
    ASSERT_EQ(attach("a/x", t), 0);
    EXPECT_EQ(cpu_mask_word(&t->allowed_cpus), 0xcu);
    fake_active = 0x7;
    placement_sets_hotplug_rescan();
    EXPECT_EQ(cat("cpuset.cpus"), "0-2\n");
    EXPECT_EQ(cat("a/x/cpuset.cpus"), "2\n");
    EXPECT_EQ(cpu_mask_word(&t->allowed_cpus), 0x4u);
    fake_active = 0x3;
    placement_sets_hotplug_rescan();
    // The set is empty: its task went to the nearest set with CPUs.
    EXPECT_EQ(cat("a/x/cpuset.cpus"), "\n");
    group_tree_lock();
    EXPECT_EQ(task_group_in_hierarchy(t, placement_subsystem.hierarchy), group("a"));
    group_tree_unlock();
    EXPECT_EQ(cpu_mask_word(&t->allowed_cpus), 0x2u);
    EXPECT_EQ(group_task_count(group("a/x")), 0);
    // CPUs coming back return to the top alone.
    fake_active = 0xf;
    placement_sets_hotplug_rescan();
    EXPECT_EQ(cat("cpuset.cpus"), "0-3\n");
    EXPECT_EQ(cat("a/cpuset.cpus"), "1\n");
}

TEST_F(placement_set_test, node_checks_decide_early_and_walk_to_the_walled_set) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("a/x"), 0);
    ASSERT_EQ(echo("a/cpuset.cpus", "0"), 0);
    ASSERT_EQ(echo("a/cpuset.nodes", "0"), 0);
    ASSERT_EQ(echo("a/x/cpuset.cpus", "0"), 0);
    ASSERT_EQ(echo("a/x/cpuset.nodes", "0"), 0);
    task_record* t = task();
    ASSERT_EQ(attach("a/x", t), 0);
    run_as(t);
    // Node 0 is the task's own: allowed either way.
    EXPECT_TRUE(placement_node_allowed_soft(0, 0));
    EXPECT_TRUE(placement_node_allowed_hard(0, alloc_hardwall));
    // Node 1 is outside its nodes (a node the page allocator would not offer today).
    EXPECT_FALSE(placement_node_allowed_hard(1, 0));
    EXPECT_TRUE(placement_node_allowed_hard(1, alloc_this_node));
    EXPECT_FALSE(placement_node_allowed_soft(1, alloc_hardwall));
    EXPECT_FALSE(placement_node_allowed_soft(1, 0));  // the top's nodes lack it too
    fake_nodes = 0x3;
    placement_top_set.nodes = 0x3;
    EXPECT_TRUE(placement_node_allowed_soft(1, 0));   // the walk reaches the top
    ASSERT_EQ(echo("a/cpuset.nodes_walled", "1"), 0);
    EXPECT_FALSE(placement_node_allowed_soft(1, 0));  // a walls its memory
    t->task_flags |= task_flag_exiting;
    EXPECT_TRUE(placement_node_allowed_soft(1, 0));
    EXPECT_FALSE(placement_node_allowed_soft(1, alloc_hardwall));
    t->task_flags &= ~task_flag_exiting;
    thread_flag_set(t->stack, tif_memory_reserve);
    EXPECT_TRUE(placement_node_allowed_hard(1, alloc_hardwall));
    thread_flag_clear(t->stack, tif_memory_reserve);
    preempt_add(hardirq_unit);
    EXPECT_TRUE(placement_node_allowed_soft(1, alloc_hardwall));
    EXPECT_TRUE(placement_node_allowed_hard(1, alloc_hardwall));
    preempt_sub(hardirq_unit);
    fake_nodes = 0x1;
    placement_top_set.nodes = 0x1;
    EXPECT_EQ(placement_page_spread_node(), 0);
    EXPECT_EQ(placement_page_spread_node(), 0);
    run_as(self);
}

TEST_F(placement_set_test, the_pressure_meter_caps_its_count_and_halves_in_ten_seconds) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(echo("a/cpuset.cpus", "0"), 0);
    ASSERT_EQ(echo("a/cpuset.nodes", "0"), 0);
    task_record* t = task();
    ASSERT_EQ(attach("a", t), 0);
    run_as(t);
    placement_pressure_meter* meter = &set("a")->meter;
    meter->time = fake_seconds;
    for (int i = 0; i < 2000; i++) placement_memory_pressure_bump();
    EXPECT_EQ(meter->count, 1000000);
    EXPECT_EQ(cat("a/cpuset.pressure"), "0\n");  // folded in only once a second has passed
    fake_seconds++;
    EXPECT_EQ(cat("a/cpuset.pressure"), "67000\n");
    fake_seconds += 10;
    s32 later = placement_pressure_rate(meter);
    EXPECT_GT(later, 67000 * 45 / 100);
    EXPECT_LT(later, 67000 * 55 / 100);
    // Across the clock's wrap the meter decays by the seconds that passed, no more.
    meter->value = 100000;
    meter->time = 0xfffffffeu;
    fake_seconds = 1;
    EXPECT_EQ(placement_pressure_rate(meter), 100000 * 933 / 1000 * 933 / 1000 * 933 / 1000);
    // Long idle: at most 99 decay steps.
    meter->value = 100000;
    s32 expected = 100000;
    for (int i = 0; i < 99; i++) expected = s32(s64(expected) * 933 / 1000);
    fake_seconds += 5000;
    EXPECT_EQ(placement_pressure_rate(meter), expected);
    run_as(self);
}

}  // namespace
}  // namespace kern
