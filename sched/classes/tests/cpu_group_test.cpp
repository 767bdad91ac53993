// The CPU subsystems on a mounted hierarchy ("share,cputime"): the share subsystem's files and
// how attaching, refusing and exiting move tasks between task groups; the cputime subsystem's
// charges up the tree and its three files.
#include <string>
#include <vector>

#include "core/identity/capability.h"
#include "core/identity/credentials.h"
#include "core/kernel/cpu_hotplug.h"
#include "core/process/process_id.h"
#include "core/process/task_record.h"
#include "memory/host/testing/fake_node.h"
#include "sched/classes/cpu_accounting.h"
#include "sched/classes/cpu_group.h"
#include "sched/classes/fair.h"
#include "sched/classes/policy.h"
#include "sched/classes/task_group.h"
#include "sched/core/run_queue.h"
#include "services/control_group.h"
#include "services/group_hooks.h"
#include "vfs/files/open_file.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// Mounts a fresh hierarchy carrying both CPU subsystems for each test and drives it as a user
// would: mkdir and rmdir make and remove groups, cat and echo read and write their files. Paths
// are relative to the mount's root, and the empty path is the top group. Tests should create
// groups through mkdir here, because TearDown removes exactly the paths it recorded.
class cpu_group_test : public vfs_test {
protected:
    mount_public* m = nullptr;
    u32 saved_online, saved_present;

    void SetUp() override {
        vfs_test::SetUp();
        saved_online = cpu_online_word;
        saved_present = cpu_present_word;
        // CPUs 0 to 3 are present and online; the per-CPU file and the sums over CPUs are checked
        // against these four.
        cpu_online_word = cpu_present_word = 0xf;
        // The table is emptied and refilled before group_core_init, so that only these two
        // subsystems take part.
        for (auto& s : group_subsystem_table) s = nullptr;
        group_subsystem_table[cpu_subsystem_id] = &cpu_subsystem;
        group_subsystem_table[cpu_accounting_subsystem_id] = &cpu_accounting_subsystem;
        ASSERT_EQ(group_core_init(), 0);
        list_init(&group_fs_type.superblocks);
        // Nothing unregisters the type in TearDown, so a later test in the same process can find
        // it already registered.
        if (!fstype_find("groups")) {
            ASSERT_EQ(fstype_register(&group_fs_type), 0);
        }
        char options[] = "share,cputime";
        mount_public* r = fstype_mount_into(&group_fs_type, 0, "groups", options);
        ASSERT_FALSE(is_err(r));
        m = r;
        // Mounting with the cputime subsystem has switched charging on; TearDown switches it off
        // by hand.
        EXPECT_EQ(cpu_accounting_active, 1u);
    }
    // Paths in order of creation, so a parent stands before its children.
    std::vector<std::string> made;
    // The order matters: tasks leave the groups before the directories are removed, the
    // directories go before the mount, and the subsystem table is cleared only after the last
    // deferred callbacks have run.
    void TearDown() override {
        // Every task back at the top and every group removed: the task groups leave the tree
        // other tests walk.
        for (auto& f : tasks) {
            // Skips tasks that went through exit and tasks whose set is already the initial one.
            // The test is on the set, not on owning_group, so a task whose owning_group lags
            // behind its set has to be moved by the test itself.
            if (!(f->task.task_flags & task_flag_exiting) && task_membership(&f->task) != &initial_membership_set) {
                EXPECT_EQ(attach("", &f->task), 0);
            }
        }
        // Backwards, so that "a/x" is gone before "a".
        for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_EQ(rmdir(*it), 0) << *it;
        // Task groups are freed only after a grace period; this runs the callbacks the removals
        // left pending before the tree is checked.
        rcu_callbacks_run();
        EXPECT_TRUE(list_empty(&task_group_root.children));
        for (auto& f : tasks) {
            task_record* t = &f->task;
            // A null next means the task was never linked into a set's list, so there is nothing
            // to unlink.
            if (t->group_set_link.next) list_del_init(&t->group_set_link);
        }
        group_task_links_on = 0;
        // Null when an assertion in SetUp stopped it before the mount was stored.
        if (m) mount_release(m);
        rcu_callbacks_run();
        cpu_accounting_active = 0;  // charges of later tests' tasks go nowhere
        for (auto& s : group_subsystem_table) s = nullptr;
        cpu_online_word = saved_online;
        cpu_present_word = saved_present;
        vfs_test::TearDown();
    }

    // Looks the path up one name at a time from the mount's root and returns a held direntry,
    // which the caller must put, or null if a name is missing. For "a/x" the first pass takes "a"
    // and moves to offset 2, the second takes "x" and ends at the path's size. The empty path
    // yields the root itself.
    direntry* walk(const std::string& path) {
        direntry* d = direntry_hold(m->root);
        for (size_t at = 0; d && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            // The directory's mutex covers the lookup in it; the hold on the parent is dropped
            // only after the mutex is released.
            mutex_acquire(&d->inode->mutex);
            direntry* next = lookup_single_name(part.c_str(), d, int(part.size()));
            mutex_release(&d->inode->mutex);
            direntry_put(d);
            d = is_err_or_null(next) ? nullptr : next;
            // A direntry without an inode stands for a name that does not exist, so it is given
            // back and reported as missing.
            if (d && !d->inode) {
                direntry_put(d);
                d = nullptr;
            }
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        return d;
    }
    // The direntry is put before returning, so the pointer carries no hold and is good only while
    // the directory exists.
    control_group* group(const std::string& path) {
        if (path.empty()) return &cpu_accounting_subsystem.hierarchy->top_group;
        direntry* d = walk(path);
        if (!d) return nullptr;
        auto* g = static_cast<control_group*>(d->inode->private_data);
        direntry_put(d);
        return g;
    }
    task_group_record* tg(const std::string& path) { return task_group_of_group(group(path)); }
    // Returns 0 or a negative error. "a/x" splits into parent "a" and name "x"; a path without a
    // slash has the root as its parent. The parent's mutex is kept from the lookup to the
    // creation, so the name cannot change in between. Only a successful creation is recorded for
    // TearDown.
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
        if (!r) made.push_back(path);
        return r;
    }
    // Leaves the path in made, so a test that removed a group with it would have TearDown get
    // -enoent for the same path.
    int rmdir(const std::string& path) {
        size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        direntry* p = walk(parent);
        if (!p) return -enoent;
        mutex_acquire(&p->inode->mutex);
        direntry* e = lookup_single_name(last.c_str(), p, int(last.size()));
        int r = is_err_or_null(e) ? -enoent : e->inode ? obj_rmdir(p->inode, e) : -enoent;
        if (!is_err_or_null(e)) direntry_put(e);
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
            // Copied without a terminating null: the handler has only the count to tell where the
            // text ends.
            memcpy(user_good, text.data(), text.size());
            s64 pos = 0;
            r = f.ops->write(&f, reinterpret_cast<char*>(user_good), u32(text.size()), &pos);
            f.ops->release(d->inode, &f);
        }
        direntry_put(d);
        // A short write returns its positive count, which differs from 0 and so also fails a check
        // for success.
        return r == long(text.size()) ? 0 : r;
    }
    // A task not queued anywhere: moving it only repoints its queues.
    task_record* task() {
        task_record* t = make_task(self, 0, 0);
        t->class_ops = &fair_sched_class;
        t->allowed_cpus.bits = 0xf;
        t->use_count = 1;  // the fixture's
        // Links the task into its group set as a fork would; TearDown takes it off that list
        // again.
        group_task_fork_link(t);
        return t;
    }
    // The tree lock is held across both the path lookup and the move. The path must name an
    // existing group, as the result of group() is passed on unchecked.
    int attach(const std::string& path, task_record* t) {
        group_tree_lock();
        int r = group_attach_task(group(path), t);
        group_tree_unlock();
        return r;
    }
};

TEST_F(cpu_group_test, share_files_read_and_set_shares_and_real_time_bandwidth) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("a/x"), 0);
    EXPECT_EQ(tg(""), &task_group_root);
    EXPECT_EQ(tg("a")->parent, &task_group_root);
    EXPECT_EQ(tg("a/x")->parent, tg("a"));
    std::string period = std::to_string(rt_period_us);
    EXPECT_EQ(cat("a/share.weight"), "1024\n");
    EXPECT_EQ(cat("a/share.rt_budget_us"), "0\n");  // a new group has no real-time budget
    EXPECT_EQ(cat("a/share.rt_period_us"), period + "\n");
    // The rows run in order on the same groups, so each relies on what the accepted ones before it
    // left. Weights are clamped to 2..262144 rather than refused. Budgets are compared as ratios
    // to the period: with equal periods, 20000 in "a/x" exceeds the 10000 of "a", and 4000 in "a"
    // would fall below the 5000 of "a/x".
    struct row {
        const char* file;
        const char* text;
        long result;
        const char* after;
    } rows[] = {
        {"a/share.weight", "2048\n", 0, "2048\n"},
        {"a/share.weight", "12x", -einval, "2048\n"},
        {"a/share.weight", "", -einval, "2048\n"},
        {"a/share.weight", "-1", -einval, "2048\n"},
        {"a/share.weight", "18446744073709551616", -einval, "2048\n"},  // 2^64
        {"a/share.weight", "4294967298", 0, "262144\n"},  // 2^32 + 2: the largest, not 2
        {"a/share.weight", "1", 0, "2\n"},
        {"share.weight", "2048", -einval, "1024\n"},       // the root's is fixed
        {"a/share.rt_period_us", "0", -einval, nullptr},
        {"a/share.rt_period_us", "-5", -einval, nullptr},
        {"a/share.rt_budget_us", "1x", -einval, "0\n"},
        {"a/share.rt_budget_us", "99999999999", -einval, "0\n"},  // above the period
        {"a/share.rt_budget_us", "10000", 0, "10000\n"},
        {"a/x/share.rt_budget_us", "20000", -einval, "0\n"},  // more than its parent's ratio
        {"a/x/share.rt_budget_us", "5000", 0, "5000\n"},
        {"a/share.rt_budget_us", "4000", -einval, "10000\n"},  // below its child's
        {"a/share.rt_period_us", "500000", 0, "500000\n"},
    };
    for (auto& r : rows) {
        EXPECT_EQ(echo(r.file, r.text), r.result) << r.file << " " << r.text;
        // A null text means the file is not read back after that row.
        if (r.after) {
            EXPECT_EQ(cat(r.file), r.after) << r.file << " " << r.text;
        }
    }
    EXPECT_EQ(cat("a/share.rt_period_us"), "500000\n");
    // Unlimited (-1) is more than a limited global budget allows, and is taken once it is not.
    s32 saved_budget = rt_budget_us;
    EXPECT_EQ(echo("a/x/share.rt_budget_us", "-1"), -einval);
    // A negative global budget lifts the global limit, which lets a group directly under the root
    // become unlimited.
    rt_budget_us = -1;
    EXPECT_EQ(echo("a/share.rt_budget_us", "-1"), 0);
    EXPECT_EQ(cat("a/share.rt_budget_us"), "-1\n");
    // The setting is a global that other tests read, so it must be put back.
    rt_budget_us = saved_budget;
}

TEST_F(cpu_group_test, attaching_moves_tasks_between_task_groups_and_real_time_tasks_need_a_budget) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("b"), 0);
    task_record* t = task();
    task_record* rt = task();
    // Only the policy differs from the first task; the class stays the fair one, so the refusal
    // below comes from the policy.
    rt->sched_policy = sched_policy_fifo;
    EXPECT_EQ(attach("a", t), 0);
    EXPECT_EQ(t->owning_group, tg("a"));
    // The task is not queued, but its queue pointer already names the new group's queue on its
    // CPU.
    EXPECT_EQ(t->fair.queue, tg("a")->fair_queues[task_cpu(t)]);
    EXPECT_EQ(attach("b", t), 0);
    EXPECT_EQ(t->owning_group, tg("b"));
    EXPECT_EQ(attach("", t), 0);
    // A task in the root group has a null owning_group, while tg("") returns the root record, so
    // the two cannot be compared directly.
    EXPECT_EQ(t->owning_group, nullptr);  // the root
    // A real-time task needs a group with real-time budget; one that holds it keeps some.
    EXPECT_EQ(attach("a", rt), -einval);
    EXPECT_EQ(rt->owning_group, nullptr);
    // The first task has left and the refused attach added nobody.
    EXPECT_EQ(group_task_count(group("a")), 0);
    ASSERT_EQ(echo("a/share.rt_budget_us", "10000"), 0);
    EXPECT_EQ(attach("a", rt), 0);
    EXPECT_EQ(rt->owning_group, tg("a"));
    EXPECT_EQ(echo("a/share.rt_budget_us", "0"), -ebusy);
    EXPECT_EQ(cat("a/share.rt_budget_us"), "10000\n");
    EXPECT_EQ(attach("", rt), 0);
    // The same write that gave -ebusy succeeds once no real-time task is left in the group.
    EXPECT_EQ(echo("a/share.rt_budget_us", "0"), 0);
}

// Moving a task by its id: its own user may, another user only with the right to change
// priorities; without it -13 and the task stays.
TEST_F(cpu_group_test, another_users_task_needs_the_priority_capability) {
    ASSERT_EQ(mkdir("a"), 0);
    task_record* me = make_task(self, 1000, 1000);
    task_record* mine = task();
    // Not made by task(), which creates tasks of user 0. The next lines repeat its set-up except
    // for the link into a group set.
    task_record* theirs = make_task(self, 2000, 2000);
    theirs->class_ops = &fair_sched_class;
    theirs->allowed_cpus.bits = 0xf;
    theirs->use_count = 1;
    for (task_record* t : {mine, theirs}) {
        credentials* c = const_cast<credentials*>(t->real_credentials);
        // The ownership check needs an owner for each target: 1000 matches the caller, 2000 does
        // not.
        c->real_uid = c->saved_uid = t == mine ? 1000 : 2000;
    }
    run_as(me);
    auto id = [](task_record* t) { return task_number_ns(t, id_link_task, &initial_id_namespace); };
    EXPECT_EQ(group_attach_by_id(group("a"), id(mine), false), 0);
    EXPECT_EQ(mine->owning_group, tg("a"));
    EXPECT_EQ(group_attach_by_id(group("a"), id(theirs), false), -eacces);
    EXPECT_EQ(theirs->owning_group, nullptr);
    // The capability: the core asks every subsystem of the hierarchy, and the cputime one has
    // no rule of its own, so it is lent one that allows everything here.
    credentials* c = const_cast<credentials*>(me->active_credentials);
    c->cap_effective.word[0] |= 1u << capability_sys_nice;
    EXPECT_EQ(group_attach_by_id(group("a"), id(theirs), false), -eacces);
    // Lent to a global subsystem record, so it has to be taken back before the test ends.
    cpu_accounting_subsystem.allow_attach = [](control_group*, migrating_tasks*) { return 0; };
    EXPECT_EQ(group_attach_by_id(group("a"), id(theirs), false), 0);
    EXPECT_EQ(theirs->owning_group, tg("a"));
    c->cap_effective.word[0] &= ~(1u << capability_sys_nice);
    // With the capability gone a real move would be refused again, but a task already in the group
    // needs none.
    EXPECT_EQ(group_attach_by_id(group("a"), id(theirs), false), 0);  // already there
    cpu_accounting_subsystem.allow_attach = nullptr;
    run_as(self);
}

TEST_F(cpu_group_test, exit_moves_an_exiting_task_to_the_root_and_leaves_a_failed_fork_alone) {
    ASSERT_EQ(mkdir("a"), 0);
    task_record* failed = task();
    task_record* dying = task();
    ASSERT_EQ(attach("a", failed), 0);
    ASSERT_EQ(attach("a", dying), 0);
    // A fork that failed unwinds without the exiting flag: its child was never queued.
    group_task_exit(failed, true);
    EXPECT_EQ(failed->owning_group, tg("a"));
    // Set before the exit call, since this flag is what separates a dying task from a failed fork.
    dying->task_flags |= task_flag_exiting;
    group_task_exit(dying, true);
    EXPECT_EQ(dying->owning_group, nullptr);
    // The root has no queues of its own: its fair queue on a CPU is the one inside that CPU's run
    // queue.
    EXPECT_EQ(dying->fair.queue, &cpu_run_queue(task_cpu(dying))->fair_sub);
    // Its set is the initial one again, so TearDown will not move it, yet owning_group still names
    // the task group of "a". Without this call it would keep pointing there after the group is
    // freed.
    task_group_move(failed);  // to the root its set now names, before its group goes
}

TEST_F(cpu_group_test, run_time_is_charged_up_the_tree_and_ticks_below_the_top) {
    ASSERT_EQ(mkdir("a"), 0);
    ASSERT_EQ(mkdir("a/x"), 0);
    ASSERT_EQ(mkdir("b"), 0);
    task_record* t = task();
    ASSERT_EQ(attach("a/x", t), 0);
    // The top group's record is static and may hold time charged earlier, so it is cleared to make
    // the 2000 below exact.
    ASSERT_EQ(echo("cputime.used_ns", "0"), 0);
    cpu_accounting_charge(t, 1500);
    cpu_accounting_charge(t, 500);
    // Both charges, 1500 and 500, appear in the task's group and in each ancestor, but not in the
    // sibling "b".
    for (const char* p : {"a/x/", "a/", ""}) EXPECT_EQ(cat(std::string(p) + "cputime.used_ns"), "2000\n") << p;
    EXPECT_EQ(cat("b/cputime.used_ns"), "0\n");
    int cpu = task_cpu(t);
    std::string by_cpu;
    // Each number is followed by a space, the last one too: a task on CPU 0 gives "2000 0 0 0 "
    // and then the newline.
    for (int c = 0; c < 4; c++) by_cpu += (c == cpu ? "2000" : "0") + std::string(" ");
    EXPECT_EQ(cat("a/cputime.used_ns_by_cpu"), by_cpu + "\n");
    // Only a reset is taken, and it clears every CPU.
    EXPECT_EQ(echo("a/cputime.used_ns", "5"), -einval);
    EXPECT_EQ(echo("a/cputime.used_ns", "x"), -einval);
    EXPECT_EQ(cat("a/cputime.used_ns"), "2000\n");
    EXPECT_EQ(echo("a/cputime.used_ns", "0\n"), 0);
    EXPECT_EQ(cat("a/cputime.used_ns"), "0\n");
    // Each group keeps its own counters, so clearing the parent leaves the child's total in place.
    EXPECT_EQ(cat("a/x/cputime.used_ns"), "2000\n");
    // Ticks: user and nice are user time; system, soft interrupt and interrupt are system time.
    cpu_accounting_ticks_add(t, cpu_time_user, 3);
    cpu_accounting_ticks_add(t, cpu_time_nice, 1);
    cpu_accounting_ticks_add(t, cpu_time_system, 2);
    cpu_accounting_ticks_add(t, cpu_time_softirq, 1);
    cpu_accounting_ticks_add(t, cpu_time_irq, 1);
    cpu_accounting_ticks_add(t, cpu_time_idle, 7);
    // User is 3 + 1 = 4 and system is 2 + 1 + 1 = 4; the 7 idle ticks count in neither.
    EXPECT_EQ(cat("a/x/cputime.ticks"), "user 4\nsystem 4\n");
    EXPECT_EQ(cat("a/cputime.ticks"), "user 4\nsystem 4\n");
    EXPECT_EQ(cat("b/cputime.ticks"), "user 0\nsystem 0\n");
    // The top group's ticks are the CPUs' own counters, which the groups' adds leave alone.
    u64 user, system;
    cpu_accounting_user_system(&root_cpu_accounting_group, &user, &system);
    u64 u = 0;
    for (int c = 0; c < 4; c++) u += per_cpu(cpu_time_stats, c).ticks[cpu_time_user] + per_cpu(cpu_time_stats, c).ticks[cpu_time_nice];
    EXPECT_EQ(user, u);
    EXPECT_EQ(attach("", t), 0);
}

}  // namespace
}  // namespace kern
