/*
 * Builds a working group hierarchy out of global kernel state for each test and takes it apart
 * again afterwards. Tests drive it as user space would, through directories and control files
 * reached by path, and charge pages through address spaces whose owner tasks sit in the groups.
 * The helpers note each group, page and space they hand out, and teardown works from those notes.
 * Its order matters: pages and stocks are given back before the counters are checked, and tasks
 * leave the groups before the directories are removed.
 */
#pragma once
// A mounted "mem" hierarchy on the fake node, with the node's memory-group records set up:
// groups made with mkdir, tasks attached to them, and an address space per task whose pages
// the tests charge. At the end every page is freed and every group must be back at zero.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kernel/cpu_hotplug.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/truncate.h"
#include "memory/groups/memgroup.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "memory/space/address_space.h"
#include "sched/core/run_queue.h"
#include "sched/rcu/rcu.h"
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

class memgroup_test : public vfs_test {
protected:
    mount_public* m = nullptr;
    u32 saved_online, saved_present;
    // One record per page frame. The kernel code keeps the raw pointer from data(), so the vector
    // must not be resized while it is registered.
    std::vector<memgroup_page_record> records;
    // Paths in order of creation, so parents stand before their children. The rmdir helper does
    // not take a path out; a test that removes a group itself must erase it here, or teardown's
    // own rmdir fails with -enoent.
    std::vector<std::string> made;
    std::vector<page_record*> pages;  // every page a test took, freed at the end
    // Owned here and deleted in TearDown, after the groups are gone.
    std::vector<address_space_record*> spaces;
    file_mapping_record mapping{};

    void SetUp() override {
        vfs_test::SetUp();
        saved_online = cpu_online_word;
        saved_present = cpu_present_word;
        cpu_online_word = cpu_present_word = 0xf;
        records.assign(page_frame_limit, memgroup_page_record{});
        memgroup_page_records_setup(records.data(), 0, page_frame_limit);
        // The table is emptied before group_core_init, leaving memgroup_subsystem as the one entry
        // it finds.
        for (auto& s : group_subsystem_table) s = nullptr;
        group_subsystem_table[memgroup_subsystem_id] = &memgroup_subsystem;
        // The flag is global and a test may have switched it on.
        memgroup_subsystem.disabled = 0;
        // The tests run on one CPU although four are marked online, so draining this CPU's batches
        // is enough. TearDown puts lru_drain_all_cpus back.
        memgroup_lru_drain_all = [] {
            lru_drain_this_cpu();
            return 0;
        };
        // The trees are global too; without this a node from an earlier test's groups could still
        // be linked.
        for (auto& t : memgroup_softlimit_trees) t.root.node = nullptr;
        ASSERT_EQ(group_core_init(), 0);
        list_init(&group_fs_type.superblocks);
        // A registration can outlast one test, so it is made only if the lookup finds none.
        if (!fstype_find("groups")) {
            ASSERT_EQ(fstype_register(&group_fs_type), 0);
        }
        char options[] = "mem";
        mount_public* r = fstype_mount_into(&group_fs_type, 0, "groups", options);
        ASSERT_FALSE(is_err(r));
        // Set only after the error check, so TearDown never releases an error pointer.
        m = r;
        ASSERT_FALSE(memgroup_disabled());
        file_mapping_init(&mapping, nullptr, alloc_kernel, &empty_ops);
    }

    void TearDown() override {
        free_all();
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            memgroup_record* g = mg(*it);
            if (g) expect_zero(g, *it);
        }
        expect_zero(memgroup_root, "top");
        // Moves tasks to the top group so that none is left in a group about to be removed.
        for (auto& f : tasks)
            if (task_membership(&f->task) != &initial_membership_set) {
                EXPECT_EQ(attach("", &f->task), 0);
            }
        // Backwards, so that a/x goes before a.
        for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_EQ(rmdir(*it), 0) << *it;
        rcu_callbacks_run();
        for (auto& f : tasks) {
            task_record* t = &f->task;
            // A null next means the task was never linked, and there are no neighbours to unlink
            // it from.
            if (t->group_set_link.next) list_del_init(&t->group_set_link);
        }
        group_task_links_on = 0;
        if (m) mount_release(m);
        // Runs what the mount's release may have queued, while the globals cleared below are still
        // in place.
        rcu_callbacks_run();
        for (auto& s : group_subsystem_table) s = nullptr;
        memgroup_root = nullptr;
        // The records die with the fixture, so the lookup must let go of them first.
        memgroup_page_records_setup(nullptr, 0, 0);
        memgroup_lru_drain_all = lru_drain_all_cpus;
        for (address_space_record* s : spaces) delete s;
        cpu_online_word = saved_online;
        cpu_present_word = saved_present;
        vfs_test::TearDown();
    }

    static constexpr file_mapping_operation_table empty_ops = {};

    // Frees every page the test took: cache pages leave the cache, anonymous ones lose their
    // last mapping; the stocks go back to their counters.
    void free_all() {
        // This also reaches pages made by cached with held false, which are not in the pages
        // vector.
        mapping_truncate_from(&mapping, 0);
        for (page_record* p : pages) {
            if (page_mapping(p) == &mapping) {
                page_lock(p);
                page_cache_delete(p);
                page_unlock_and_wake(p);
            } else if (p->map_count >= 0) {
                // A page still counted as mapped keeps its charge when uncharged as mapped, so the
                // count goes to -1, meaning no mapping, first.
                p->map_count = -1;
                memgroup_uncharge_page(p);
            } else {
                memgroup_uncharge_page(p);
            }
            page_ref_drop(p);
        }
        pages.clear();
        lru_drain_this_cpu();
        // Pages charged in advance still count as usage. After one charge of 32 pages and one page
        // freed, the counter would read 31 pages until the stock is drained.
        drain_stocks();
    }

    void expect_zero(memgroup_record* g, const std::string& name) {
        if (g != memgroup_root) {
            EXPECT_EQ(resource_counter_read(&g->usage, resource_usage), 0u) << name;
        }
        for (int i = 0; i < 3; i++) EXPECT_EQ(memgroup_stat_read(g, i), 0) << name << " count " << i;
        // The mask selects lists 0 to 4.
        EXPECT_EQ(memgroup_lru_count(g, 0x1f), 0u) << name;
        // These totals need not be zero, only equal: what was charged to the group was uncharged
        // from it.
        EXPECT_EQ(memgroup_event_read(g, mge_charge), memgroup_event_read(g, mge_uncharge)) << name;
    }

    // Returns a held entry that the caller must put, or null if a part is missing. For "a/x" it
    // looks up "a", moves on to index 2, then looks up "x"; an empty path gives the mount's root.
    // Each lookup runs under the parent's inode mutex, and the parent is put only once the lookup
    // is done.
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
            // A lookup can return an entry without an inode, which stands for a name that does not
            // exist.
            if (d && !d->inode) {
                direntry_put(d);
                d = nullptr;
            }
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        return d;
    }
    // The entry is put before returning, so the group pointer is borrowed and good only while its
    // directory exists. An empty path means the top group.
    control_group* group(const std::string& path) {
        if (path.empty()) return &memgroup_subsystem.hierarchy->top_group;
        direntry* d = walk(path);
        if (!d) return nullptr;
        auto* g = static_cast<control_group*>(d->inode->private_data);
        direntry_put(d);
        return g;
    }
    memgroup_record* mg(const std::string& path) {
        control_group* g = group(path);
        return g ? memgroup_of_group(g) : nullptr;
    }
    // Splits at the last slash: "a/x" is made as "x" in "a", and "a" in the root. The parent must
    // exist already. Only a group that was really made is noted for teardown.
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
    // Failures come back as text in angle brackets, so a failed comparison shows them: a read
    // error appears as its number. A single read is done, so text past 4000 bytes is cut off.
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
    // Returns 0 when the whole text was taken, else the error or the short count. The text is
    // copied into user_good, which cat uses as well, and must fit there.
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
    // A task in the group at path owning an address space of its own.
    task_record* task_in(const std::string& path) {
        task_record* t = make_task(self, 0, 0);
        t->use_count = 1;
        group_task_fork_link(t);
        auto* space = new address_space_record{};
        // Charge calls are given the space and not the task; owner is what ties the two together.
        space->owner = t;
        t->own_address_space = space;
        spaces.push_back(space);
        if (!path.empty()) {
            EXPECT_EQ(attach(path, t), 0);
        }
        return t;
    }
    // The path must name an existing group, since the lookup's result is passed on unchecked. The
    // tree lock covers both lookup and move.
    int attach(const std::string& path, task_record* t) {
        group_tree_lock();
        int r = group_attach_task(group(path), t);
        group_tree_unlock();
        return r;
    }
    page_record* page() {
        page_record* p = pages_alloc(alloc_kernel, 0);
        pages.push_back(p);
        return p;
    }
    // An anonymous page charged to the space's group.
    page_record* anon(address_space_record* space, allocation_flags flags = alloc_kernel, int* err = nullptr) {
        // A refused page is returned as well and stays in the pages vector, uncharged; only err
        // tells the difference.
        page_record* p = page();
        int r = memgroup_charge_new_page(p, space, flags);
        if (err) *err = r;
        return p;
    }
    // A clean page of the fixture's mapping, charged as the running task's, on the LRU; with
    // held, the test keeps a reference (else only the cache holds it and reclaim may free it).
    page_record* cached(u32 index, bool held = true) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        EXPECT_EQ(page_cache_insert_lru(p, &mapping, index, alloc_kernel), 0);
        page_flag_set(p, pg_uptodate);
        // The insert leaves the page locked, so it is unlocked once marked up to date.
        page_unlock_and_wake(p);
        if (held)
            pages.push_back(p);
        else
            page_ref_drop(p);
        // New pages wait in a per-CPU batch; draining it puts them on the lists, where the counts
        // see them.
        lru_drain_this_cpu();
        return p;
    }
    // Includes pages waiting in the stock, so drain first for an exact count. The group must
    // exist.
    u64 usage(const std::string& path) { return resource_counter_read(&mg(path)->usage, resource_usage); }
    // Every test charges on CPU 0: its stock is the only one.
    void drain_stocks() { memgroup_stock_drain_local(nullptr); }
    memgroup_page_record* rec(page_record* p) { return memgroup_page_record_find(p); }
};

}  // namespace kern
