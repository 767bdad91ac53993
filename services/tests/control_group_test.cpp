// The group file system on the host, with two small subsystems ("alpha" in slot 0, "beta" in
// slot 1) whose states count their creations and hold a value file: option parsing, mounting
// and matching hierarchies, busy subsystems and remounts, making and removing groups, control
// file reads and writes, removal waiting for a held state, state ids, and release queueing.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/lib/prio_heap.h"
#include "base/lib/string.h"
#include "core/signals/signal_records.h"
#include "core/tests/identity_fixture.h"
#include "services/control_group.h"
#include "services/module_record.h"
#include "services/task_stats.h"
#include "sched/core/run_queue.h"
#include "services/freezer.h"
#include "services/group_freezer.h"
#include "services/group_hooks.h"
#include "vfs/files/open_file.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/superblock.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/events/event_counter.h"
#include "vfs/events/tests/events_fixture.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/pipes/poll.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

struct probe_state {
    group_subsystem_state state;
    u64 value;
    char label[16];
};

struct probe_tally {
    int creates, destroys, binds, post_clones;
    bool fail_next;  // the next create fails with -12
    int can_attaches, cancels, attaches;
    int refuse;      // can-attach's answer
    void (*during_can_attach)(migrating_tasks* mt);
    int last_size;
};
probe_tally tally[2];

probe_state* probe_of(control_group* g, int id) { return reinterpret_cast<probe_state*>(g->states[id]); }

group_subsystem_state* probe_create(group_subsystem_ops* ss, control_group*) {
    probe_tally& t = tally[ss->id];
    if (t.fail_next) {
        t.fail_next = false;
        return err_ptr<group_subsystem_state>(-enomem);
    }
    t.creates++;
    // From a pool: states of groups a test leaves behind live in memory the next test renews.
    static probe_state pool[64];
    static u32 next;
    probe_state* p = &pool[next++ % 64];
    *p = {};
    return &p->state;
}
void probe_destroy(group_subsystem_ops* ss, control_group* g) {
    tally[ss->id].destroys++;
    probe_of(g, ss->id)->value = ~0ull;
}
void probe_bind(group_subsystem_ops* ss, control_group*) { tally[ss->id].binds++; }
int probe_can_attach(group_subsystem_ops* ss, control_group*, migrating_tasks* mt) {
    probe_tally& t = tally[ss->id];
    t.can_attaches++;
    t.last_size = group_taskset_size(mt);
    if (t.during_can_attach) t.during_can_attach(mt);
    return t.refuse;
}
void probe_cancel(group_subsystem_ops* ss, control_group*, migrating_tasks*) { tally[ss->id].cancels++; }
void probe_attach(group_subsystem_ops* ss, control_group*, migrating_tasks*) { tally[ss->id].attaches++; }
void probe_post_clone(group_subsystem_ops* ss, control_group*) { tally[ss->id].post_clones++; }

u64 value_read(control_group* g, const group_control_file* f) { return probe_of(g, int(f->private_value))->value; }
int value_write(control_group* g, const group_control_file* f, u64 v) {
    probe_of(g, int(f->private_value))->value = v;
    return 0;
}
int label_read(control_group* g, const group_control_file* f, text_iterator* it) {
    return text_printf(it, "%s\n", probe_of(g, int(f->private_value))->label);
}
int label_write(control_group* g, const group_control_file* f, const char* text) {
    strlcpy(probe_of(g, int(f->private_value))->label, text, 16);
    return 0;
}
// A file counters can be registered with: the registration refuses the argument "no".
struct watch_tally {
    int registered, unregistered;
    void* counter;
    std::string args;
} watches;
int watch_register(control_group*, const group_control_file*, void* counter, const char* args) {
    if (!strcmp(args, "no")) return -enospc;
    watches.registered++;
    watches.counter = counter;
    watches.args = args;
    return 0;
}
void watch_unregister(control_group*, const group_control_file*, void* counter) {
    EXPECT_EQ(counter, watches.counter);
    watches.unregistered++;
}
const group_control_file alpha_files[] = {
    {.name = "value", .private_value = 0, .read_u64 = value_read, .write_u64 = value_write},
    {.name = "label", .private_value = 0, .read_text = label_read, .write_string = label_write, .max_write_length = 8},
    {.name = "watch", .private_value = 0, .read_u64 = value_read, .register_event = watch_register,
     .unregister_event = watch_unregister},
};
const group_control_file beta_files[] = {
    {.name = "value", .private_value = 1, .read_u64 = value_read, .write_u64 = value_write},
};
int alpha_populate(group_subsystem_ops* ss, control_group* g) { return group_control_files_add(g, ss, alpha_files, 3); }
int beta_populate(group_subsystem_ops* ss, control_group* g) { return group_control_files_add(g, ss, beta_files, 1); }

group_subsystem_ops alpha, beta;

class control_group_test : public events_test {
protected:
    std::vector<mount_public*> mounts;

    void SetUp() override {
        events_test::SetUp();
        tally[0] = tally[1] = {};
        watches = {};
        group_event_work_queue = [](work_item* w) { w->func(w); };
        alpha = {.create = probe_create, .destroy = probe_destroy, .can_attach = probe_can_attach,
                 .cancel_attach = probe_cancel, .attach = probe_attach, .populate = alpha_populate,
                 .post_clone = probe_post_clone, .bind = probe_bind, .name = "alpha"};
        beta = {.create = probe_create, .destroy = probe_destroy, .can_attach = probe_can_attach,
                .cancel_attach = probe_cancel, .attach = probe_attach, .populate = beta_populate, .bind = probe_bind,
                .uses_ids = 1, .name = "beta"};
        for (auto& s : group_subsystem_table) s = nullptr;
        group_subsystem_table[0] = &alpha;
        group_subsystem_table[1] = &beta;
        place_subsystems();
        ASSERT_EQ(group_core_init(), 0);
        list_init(&group_fs_type.superblocks);
        if (!fstype_find("groups")) {
            ASSERT_EQ(fstype_register(&group_fs_type), 0);
        }
        group_rmdir_pause = [] {};
    }
    // Fixtures that test a real subsystem put it in its slot here.
    virtual void place_subsystems() {}

    void TearDown() override {
        for (mount_public* m : mounts) mount_release(m);
        rcu_callbacks_run();
        for (auto& s : group_subsystem_table) s = nullptr;
        // Later suites' tasks fall back on the initial set: leave it as a fresh start has it,
        // without this test's tasks on its list or states of memory about to go.
        group_task_links_on = 0;
        for (auto& s : initial_membership_set.states) s = nullptr;
        list_init(&initial_membership_set.tasks);
        events_test::TearDown();
    }

    // A mount with the options: its root, or null with *err set.
    mount_public* mount(const char* text, int* err = nullptr) {
        static char buffer[8192];
        strlcpy(buffer, text, sizeof buffer);
        mount_public* m = fstype_mount_into(&group_fs_type, 0, "groups", buffer);
        if (is_err(m)) {
            if (err) *err = int(ptr_err(m));
            return nullptr;
        }
        if (err) *err = 0;
        mounts.push_back(m);
        return m;
    }
    int mount_error(const char* text) {
        int err = 0;
        mount(text, &err);
        return err;
    }
    group_hierarchy* hierarchy(mount_public* m) { return static_cast<group_hierarchy*>(m->root->sb->private_data); }

    direntry* walk(mount_public* m, const std::string& path) {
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
    control_group* group(mount_public* m, const std::string& path) {
        direntry* d = walk(m, path);
        if (!d) return nullptr;
        auto* g = static_cast<control_group*>(d->inode->private_data);
        direntry_put(d);
        return g;
    }
    // mkdir or rmdir of the last component under its parent.
    int name_op(mount_public* m, const std::string& path, bool make) {
        size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
        std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        direntry* p = walk(m, parent);
        if (!p) return -enoent;
        mutex_acquire(&p->inode->mutex);
        direntry* e = lookup_single_name(last.c_str(), p, int(last.size()));
        int r;
        if (is_err(e)) r = int(ptr_err(e));
        else if (make) r = obj_mkdir(p->inode, e, 0755);
        else r = e->inode ? obj_rmdir(p->inode, e) : -enoent;
        if (!is_err(e)) direntry_put(e);
        mutex_release(&p->inode->mutex);
        direntry_put(p);
        return r;
    }
    int mkdir(mount_public* m, const std::string& path) { return name_op(m, path, true); }
    int rmdir(mount_public* m, const std::string& path) { return name_op(m, path, false); }

    bool exists(mount_public* m, const std::string& path) {
        direntry* d = walk(m, path);
        if (d) direntry_put(d);
        return d != nullptr;
    }
    std::string cat(mount_public* m, const std::string& path) {
        direntry* d = walk(m, path);
        if (!d) return "<none>";
        open_file f{};
        f.path = {m, d};
        f.mode = file_mode_read;
        f.ops = d->inode->default_file_ops;
        std::string out = "<error>";
        if (!f.ops->open(d->inode, &f)) {
            // As cat reads: until a read gives nothing.
            s64 pos = 0;
            out.clear();
            for (int reads = 0; reads < 100; reads++) {
                long r = f.ops->read(&f, reinterpret_cast<char*>(user_good), 4000, &pos);
                if (r > 0) out.append(reinterpret_cast<char*>(user_good), size_t(r));
                if (r < 0) out = "<" + std::to_string(r) + ">";
                if (r <= 0) break;
            }
            f.ops->release(d->inode, &f);
        }
        direntry_put(d);
        return out;
    }
    long echo(mount_public* m, const std::string& path, const std::string& text) {
        direntry* d = walk(m, path);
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
        return r;
    }
    std::string options_shown(mount_public* m) {
        char buf[256] = {};
        text_iterator it{};
        it.buffer = buf;
        it.size = sizeof buf;
        m->root->sb->ops->show_options(&it, m->root);
        return std::string(buf, it.count);
    }
};

TEST_F(control_group_test, option_words_parse_as_a_table) {
    std::string long_name(70, 'n');
    std::string long_agent = "release_agent=/" + std::string(4095, 'a');
    struct row {
        std::string text;
        int err;
        u32 mask;
        std::string name;
        u32 flags;
        u8 clone;
    } rows[] = {
        {"", 0, 3, "", 0, 0},
        {"alpha", 0, 1, "", 0, 0},
        {"beta,alpha", 0, 3, "", 0, 0},
        {"alpha,,beta", 0, 1, "", 0, 0},  // an empty word ends the list
        {"every", 0, 3, "", 0, 0},
        {"alpha,every", -einval, 0, "", 0, 0},
        {"every,alpha", -einval, 0, "", 0, 0},
        {"tree=" + long_name, 0, 0, std::string(63, 'n'), 0, 0},
        {"tree=a.b-c_9", 0, 0, "a.b-c_9", 0, 0},
        {"tree=a b", -einval, 0, "", 0, 0},
        {"tree=a/b", -einval, 0, "", 0, 0},
        {"tree=", -einval, 0, "", 0, 0},
        {"tree=x,tree=y", -einval, 0, "", 0, 0},
        {"bare,tree=x", 0, 0, "x", 0, 0},
        {"bare", -einval, 0, "", 0, 0},
        {"bare,alpha", -einval, 0, "", 0, 0},
        {"noprefix,alpha", 0, 1, "", hierarchy_no_prefix, 0},
        {"noprefix,beta", -einval, 0, "", 0, 0},
        {"noprefix", -einval, 0, "", 0, 0},  // every subsystem, beta among them
        {"inherit,alpha", 0, 1, "", 0, 1},
        {"gamma", -enoent, 0, "", 0, 0},
        {"alpha,gamma", -enoent, 0, "", 0, 0},
        {"release_agent=/x,release_agent=/y", -einval, 0, "", 0, 0},
        {long_agent, -einval, 0, "", 0, 0},  // a cut path would name another program
    };
    for (auto& r : rows) {
        char text[8192];
        strlcpy(text, r.text.c_str(), sizeof text);
        group_mount_options o;
        group_tree_lock();
        int err = group_mount_options_parse(text, &o);
        group_tree_unlock();
        EXPECT_EQ(err, r.err) << r.text;
        if (err) {
            EXPECT_EQ(o.name, nullptr) << r.text;
            continue;
        }
        EXPECT_EQ(o.subsystem_mask, r.mask) << r.text;
        EXPECT_EQ(std::string(o.name ? o.name : ""), r.name) << r.text;
        EXPECT_EQ(o.flags, r.flags) << r.text;
        EXPECT_EQ(o.clone_children, r.clone) << r.text;
        group_mount_options_free(&o);
    }
    // Naming the release agent needs the administrator of the initial namespace.
    become(1000, 1000, false);
    char text[] = "alpha,release_agent=/sbin/agent";
    group_mount_options o;
    group_tree_lock();
    EXPECT_EQ(group_mount_options_parse(text, &o), -eperm);
    group_tree_unlock();
}

TEST_F(control_group_test, mounts_find_their_hierarchy_and_a_bound_subsystem_is_busy) {
    mount_public* one = mount("alpha,tree=one,release_agent=/sbin/agent");
    ASSERT_NE(one, nullptr);
    group_hierarchy* h = hierarchy(one);
    EXPECT_EQ(h->bound_mask, 1u);
    EXPECT_EQ(alpha.hierarchy, h);
    EXPECT_EQ(tally[0].binds, 1);
    EXPECT_EQ(hierarchy_count, 1);
    EXPECT_EQ(options_shown(one), ",alpha,release_agent=/sbin/agent,tree=one");
    // The same subsystems, or the name alone, mount the same hierarchy.
    for (const char* same : {"alpha", "tree=one"}) {
        mount_public* again = mount(same);
        ASSERT_NE(again, nullptr) << same;
        EXPECT_EQ(again->root->sb, one->root->sb) << same;
    }
    // A bound subsystem, or the name with other subsystems, is busy; nothing is left bound.
    EXPECT_EQ(mount_error("alpha,beta"), -ebusy);
    EXPECT_EQ(mount_error("beta,tree=one"), -ebusy);
    EXPECT_EQ(beta.hierarchy, &dummy_hierarchy);
    EXPECT_EQ(hierarchy_count, 1);
    mount_public* two = mount("beta");
    ASSERT_NE(two, nullptr);
    EXPECT_NE(hierarchy(two), h);
    EXPECT_NE(hierarchy(two)->id, h->id);
    EXPECT_EQ(hierarchy_count, 2);
    // The last unmount gives the subsystems back to the dummy hierarchy.
    for (mount_public* m : mounts) mount_release(m);
    mounts.clear();
    EXPECT_EQ(alpha.hierarchy, &dummy_hierarchy);
    EXPECT_EQ(beta.hierarchy, &dummy_hierarchy);
    EXPECT_EQ(hierarchy_count, 0);
    EXPECT_NE(dummy_hierarchy.top_group.states[0], nullptr);
    EXPECT_EQ(dummy_hierarchy.top_group.states[0]->group, &dummy_hierarchy.top_group);
}

TEST_F(control_group_test, groups_are_directories_with_their_files) {
    mount_public* m = mount("alpha,beta,inherit");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->root->sb->magic, group_fs_magic);
    for (const char* f : {"notify_on_empty", "inherit", "release_agent", "alpha.value", "alpha.label", "beta.value"})
        EXPECT_TRUE(exists(m, f)) << f;
    ASSERT_EQ(mkdir(m, "a"), 0);
    ASSERT_EQ(mkdir(m, "a/x"), 0);
    EXPECT_EQ(mkdir(m, "a"), -eexist);
    EXPECT_EQ(mkdir(m, std::string(256, 'n')), -enametoolong);
    EXPECT_EQ(mkdir(m, std::string(255, 'n')), 0);
    EXPECT_TRUE(exists(m, "a/x/alpha.value"));
    EXPECT_FALSE(exists(m, "a/release_agent"));
    EXPECT_EQ(tally[0].creates, 1 + 3);
    EXPECT_EQ(tally[0].post_clones, 3);  // the top's inherit flag passed down
    EXPECT_EQ(cat(m, "a/x/inherit"), "1\n");
    EXPECT_EQ(hierarchy(m)->group_count, 4);

    control_group* x = group(m, "a/x");
    ASSERT_NE(x, nullptr);
    char path[8];
    EXPECT_EQ(group_path_format(x, path, sizeof path), 0);
    EXPECT_STREQ(path, "/a/x");
    EXPECT_EQ(group_path_format(x, path, 4), -enametoolong);
    EXPECT_EQ(group_path_format(&hierarchy(m)->top_group, path, sizeof path), 0);
    EXPECT_STREQ(path, "/");
    // Child states carry their parents' ids.
    auto* xs = x->states[1];
    ASSERT_NE(xs->id, nullptr);
    EXPECT_EQ(xs->id->depth, 2);
    EXPECT_EQ(xs->id->stack[0], 1);
    EXPECT_EQ(xs->id->stack[1], group(m, "a")->states[1]->id->id);
    EXPECT_EQ(xs->id->state, xs);

    // Children and subsystem changes.
    EXPECT_EQ(rmdir(m, "a"), -ebusy);
    u32 flags = 0;
    char keep[] = "alpha,beta";
    EXPECT_EQ(group_fs_remount(m->root->sb, &flags, keep), -ebusy);
    ASSERT_EQ(rmdir(m, "a/x"), 0);
    EXPECT_FALSE(exists(m, "a/x"));
    ASSERT_EQ(rmdir(m, "a"), 0);
    ASSERT_EQ(rmdir(m, std::string(255, 'n')), 0);
    rcu_callbacks_run();
    EXPECT_EQ(tally[0].destroys, 3);
    EXPECT_EQ(hierarchy(m)->group_count, 1);
    char only_alpha[] = "alpha";
    EXPECT_EQ(group_fs_remount(m->root->sb, &flags, only_alpha), 0);
    EXPECT_EQ(beta.hierarchy, &dummy_hierarchy);
    EXPECT_FALSE(exists(m, "beta.value"));
    EXPECT_TRUE(exists(m, "alpha.value"));
    char other_prefix[] = "noprefix,alpha";
    EXPECT_EQ(group_fs_remount(m->root->sb, &flags, other_prefix), -einval);
    EXPECT_EQ(alpha.hierarchy, hierarchy(m));
}

TEST_F(control_group_test, a_hierarchy_with_groups_outlives_its_mounts) {
    mount_public* m = mount("alpha,tree=kept");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    superblock_record* sb = m->root->sb;
    mount_release(m);
    mounts.clear();
    // The group keeps the hierarchy and its binding; a mount by name finds it again.
    EXPECT_EQ(hierarchy_count, 1);
    EXPECT_NE(alpha.hierarchy, &dummy_hierarchy);
    m = mount("tree=kept");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->root->sb, sb);
    EXPECT_TRUE(exists(m, "a/alpha.value"));
    ASSERT_EQ(rmdir(m, "a"), 0);
    rcu_callbacks_run();
    mount_release(m);
    mounts.clear();
    EXPECT_EQ(hierarchy_count, 0);
    EXPECT_EQ(alpha.hierarchy, &dummy_hierarchy);
}

TEST_F(control_group_test, a_failed_creation_leaves_nothing) {
    mount_public* m = mount("alpha,beta");
    ASSERT_NE(m, nullptr);
    // Subsystems bound later come first in a hierarchy's list: beta's state is made, alpha
    // refuses, beta's state and id go again.
    tally[0].fail_next = true;
    EXPECT_EQ(mkdir(m, "a"), -enomem);
    EXPECT_FALSE(exists(m, "a"));
    EXPECT_EQ(tally[1].destroys, 1);
    EXPECT_EQ(id_table_find(&beta.ids, 2), nullptr);
    EXPECT_EQ(hierarchy(m)->group_count, 1);
    EXPECT_TRUE(list_empty(&hierarchy(m)->top_group.children));
    // The 65536th id of one subsystem: -28, and the creation fails as a whole.
    int id = 0;
    int dummy;
    for (;;) {
        ASSERT_EQ(id_allocator_preload(&beta.ids, alloc_kernel), 0);
        if (id_allocator_get_above(&beta.ids, &dummy, 1, &id)) break;
    }
    EXPECT_EQ(mkdir(m, "a"), -enospc);
    EXPECT_FALSE(exists(m, "a"));
    id_allocator_release(&beta.ids, 500);
    EXPECT_EQ(mkdir(m, "a"), 0);
    EXPECT_EQ(group(m, "a")->states[1]->id->id, 500);
}

TEST_F(control_group_test, control_files_read_and_write_whole_values) {
    mount_public* m = mount("alpha");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    struct row {
        const char* file;
        const char* text;
        long result;
        const char* shown;
    } rows[] = {
        {"a/alpha.value", " 42\n", 4, "42\n"},
        {"a/alpha.value", "0x10", 4, "16\n"},
        {"a/alpha.value", "4x", -einval, "16\n"},
        {"a/alpha.value", "", -einval, "16\n"},
        {"a/alpha.value", "-1", -einval, "16\n"},
        {"a/alpha.value", "18446744073709551616", -einval, "16\n"},
        {"a/alpha.label", "0-1,3\n", 6, "0-1,3\n"},
        // Longer than the file takes: refused whole, not applied cut.
        {"a/alpha.label", "0-1,3,5-7", -einval, "0-1,3\n"},
        {"a/notify_on_empty", "1", 1, "1\n"},
        {"a/notify_on_empty", "2x", -einval, "1\n"},
        {"a/inherit", "7", 1, "1\n"},
        {"a/inherit", "0", 1, "0\n"},
        {"release_agent", "/sbin/agent\n", 12, "/sbin/agent\n"},
        {"release_agent", nullptr, -einval, "/sbin/agent\n"},  // 4096 characters
    };
    std::string too_long = "/" + std::string(4095, 'a');
    for (auto& r : rows) {
        std::string text = r.text ? r.text : too_long;
        EXPECT_EQ(echo(m, r.file, text), r.result) << r.file << " " << text.substr(0, 20);
        EXPECT_EQ(cat(m, r.file), r.shown) << r.file << " " << text.substr(0, 20);
    }
    // A notify-on-empty write clears the releasable flag; children copy notify-on-empty.
    control_group* a = group(m, "a");
    group_flag_set(a, group_releasable_bit);
    EXPECT_EQ(echo(m, "a/notify_on_empty", "1"), 1);
    EXPECT_FALSE(group_flag_test(a, group_releasable_bit));
    ASSERT_EQ(mkdir(m, "a/b"), 0);
    EXPECT_EQ(cat(m, "a/b/notify_on_empty"), "1\n");
    // The release agent is the initial administrator's to set, whoever owns the file.
    become(1000, 1000, false);
    EXPECT_EQ(echo(m, "release_agent", "/tmp/mine"), -eperm);
    EXPECT_EQ(cat(m, "release_agent"), "/sbin/agent\n");
}

TEST_F(control_group_test, removal_waits_for_a_held_state_and_stops_on_a_signal) {
    mount_public* m = mount("alpha,beta");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    control_group* a = group(m, "a");
    group_subsystem_state* held = a->states[1];
    group_state_get(held);
    EXPECT_EQ(held->count, 2);
    // The holder lets go while the removal sleeps: it retires the states and finishes.
    // The removal's wait entry records its wake-up here rather than waking a task.
    static group_subsystem_state* to_drop;
    static int pauses, wakes;
    to_drop = held;
    pauses = wakes = 0;
    group_rmdir_pause = [] {
        pauses++;
        list_for_each_entry(w, &group_rmdir_waitq.entries, wait_entry_record, link)
            w->wake = [](wait_entry_record*, u32, int, void*) { return ++wakes, 1; };
        group_state_put_wake(to_drop);
    };
    ASSERT_EQ(rmdir(m, "a"), 0);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(exists(m, "a"));

    // A signal while it waits: -4, the group stays with its states whole.
    ASSERT_EQ(mkdir(m, "b"), 0);
    control_group* b = group(m, "b");
    group_state_get(b->states[0]);
    pauses = 0;
    group_rmdir_pause = [] {
        pauses++;
        thread_flag_set(current_task()->stack, tif_signal_pending);
    };
    EXPECT_EQ(rmdir(m, "b"), -eintr);
    thread_flag_clear(current_task()->stack, tif_signal_pending);
    EXPECT_EQ(pauses, 1);
    EXPECT_TRUE(exists(m, "b/alpha.value"));
    EXPECT_EQ(b->states[0]->count, 2);
    EXPECT_EQ(b->states[1]->count, 1);
    EXPECT_FALSE(group_flag_test(b, group_rmdir_waiting_bit));
    EXPECT_FALSE(b->states[1]->flags & group_state_removed);
    group_state_put_wake(b->states[0]);
    group_rmdir_pause = [] {};
    EXPECT_EQ(rmdir(m, "b"), 0);
}

TEST_F(control_group_test, a_group_emptied_by_several_holders_at_once_is_queued_once) {
    mount_public* m = mount("alpha,beta");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    ASSERT_EQ(mkdir(m, "quiet"), 0);
    control_group* a = group(m, "a");
    control_group* quiet = group(m, "quiet");
    group_flag_set(a, group_notify_bit);
    group_flag_set(quiet, group_notify_bit);  // never releasable: never queued
    for (int round = 0; round < 200; round++) {
        for (group_subsystem_state* s : {a->states[0], a->states[1]}) group_state_ref_add(s, 1);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int cpu = 1; cpu <= 2; cpu++)
            threads.emplace_back([&, cpu] {
                host_set_current_cpu(cpu);
                ready++;
                while (ready < 2) {
                }
                group_state_ref_drop(a->states[cpu - 1], 1);
            });
        for (auto& t : threads) t.join();
        host_set_current_cpu(0);
        int queued = 0;
        list_for_each_entry(g, &group_release_list, control_group, release_link) {
            EXPECT_EQ(g, a);
            queued++;
        }
        ASSERT_EQ(queued, 1) << "round " << round;
        list_del_init(&a->release_link);
    }
    // Removal takes a queued group off the list.
    group_state_ref_add(a->states[0], 1);
    group_state_ref_drop(a->states[0], 1);
    EXPECT_FALSE(list_empty(&a->release_link));
    ASSERT_EQ(rmdir(m, "a"), 0);
    EXPECT_TRUE(list_empty(&group_release_list) || list_first_entry(&group_release_list, control_group, release_link) != a);
}

// Tasks.

TEST_F(control_group_test, tasks_moved_alike_share_one_set_and_a_refusal_cancels_the_earlier) {
    mount_public* m = mount("alpha,beta");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    control_group* a = group(m, "a");
    control_group* top = &hierarchy(m)->top_group;
    task_record* one = make_task(self, 0, 0);
    task_record* two = make_task(self, 0, 0);
    group_tree_lock();
    EXPECT_EQ(task_group_in_hierarchy(one, hierarchy(m)), top);
    EXPECT_EQ(group_attach_task(top, one), 0);  // already there: nothing asked
    EXPECT_EQ(tally[0].can_attaches, 0);
    EXPECT_EQ(group_attach_task(a, one), 0);
    EXPECT_EQ(group_attach_task(a, two), 0);
    EXPECT_EQ(one->group_set, two->group_set);
    EXPECT_EQ(one->group_set->count, 2);
    EXPECT_EQ(one->group_set->states[0], a->states[0]);
    EXPECT_EQ(task_group_in_hierarchy(one, hierarchy(m)), a);
    EXPECT_EQ(tally[0].attaches, 2);
    // beta is first in the list (bound last); alpha refuses: beta sees a cancel, the task stays.
    tally[0].refuse = -enospc;
    EXPECT_EQ(group_attach_task(top, one), -enospc);
    EXPECT_EQ(tally[1].cancels, 1);
    EXPECT_EQ(tally[0].cancels, 0);
    EXPECT_EQ(task_group_in_hierarchy(one, hierarchy(m)), a);
    tally[0].refuse = 0;
    group_tree_unlock();
    // A group holding tasks cannot go; emptied it can.
    EXPECT_EQ(rmdir(m, "a"), -ebusy);
    group_tree_lock();
    EXPECT_EQ(group_attach_task(top, one), 0);
    EXPECT_EQ(group_attach_task(top, two), 0);
    group_tree_unlock();
    rcu_callbacks_run();
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(rmdir(m, "a"), 0);
}

// The group-statistics request's counts: a group's tasks by state; only a directory of the
// group file system is one it can count.
TEST_F(control_group_test, group_statistics_count_a_groups_tasks_by_state) {
    mount_public* m = mount("alpha");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    control_group* a = group(m, "a");
    control_group* top = &hierarchy(m)->top_group;
    task_record* tasks[4];
    const s32 states[4] = {task_state_running, task_state_interruptible, task_state_uninterruptible,
                           task_state_stopped};
    group_tree_lock();
    for (int i = 0; i < 4; i++) {
        tasks[i] = make_task(self, 0, 0);
        ASSERT_EQ(group_attach_task(a, tasks[i]), 0);
    }
    group_tree_unlock();
    for (int i = 0; i < 4; i++) tasks[i]->run_state = states[i];
    tasks[2]->task_bits |= task_bit_in_io_wait;
    direntry* dir = walk(m, "a");
    ASSERT_NE(dir, nullptr);
    group_stats_record stats{};
    EXPECT_EQ(group_stats_build(&stats, dir), 0);
    EXPECT_EQ(stats.running, 1u);
    EXPECT_EQ(stats.sleeping, 1u);
    EXPECT_EQ(stats.uninterruptible, 1u);
    EXPECT_EQ(stats.stopped, 1u);
    EXPECT_EQ(stats.io_wait, 1u);
    direntry* file = walk(m, "a/threads");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(group_stats_build(&stats, file), -einval);  // a control file, not a directory
    EXPECT_EQ(group_stats_build(&stats, nullptr), -einval);
    direntry_put(file);
    direntry_put(dir);
    tasks[2]->task_bits &= u8(~task_bit_in_io_wait);
    for (task_record* t : tasks) t->run_state = task_state_running;
    group_tree_lock();
    for (task_record* t : tasks) EXPECT_EQ(group_attach_task(top, t), 0);
    group_tree_unlock();
    rcu_callbacks_run();
    EXPECT_EQ(rmdir(m, "a"), 0);
}

TEST_F(control_group_test, a_task_that_exits_while_it_moves_keeps_its_sets_right) {
    mount_public* m = mount("alpha");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    ASSERT_EQ(mkdir(m, "b"), 0);
    control_group* a = group(m, "a");
    control_group* b = group(m, "b");
    static task_record* dying;
    dying = make_task(self, 0, 0);
    int sets = membership_set_count;
    group_tree_lock();
    ASSERT_EQ(group_attach_task(b, dying), 0);
    EXPECT_EQ(dying->group_set->count, 1);
    // Exit runs between the first check and the switch: it moves the task to the initial set
    // and drops b's set; the move must neither drop that set again nor keep a's.
    tally[0].during_can_attach = [](migrating_tasks*) {
        __atomic_fetch_or(&dying->task_flags, task_flag_exiting, __ATOMIC_ACQ_REL);
        group_task_exit(dying, true);
    };
    EXPECT_EQ(group_attach_task(a, dying), -esrch);
    group_tree_unlock();
    tally[0].during_can_attach = nullptr;
    rcu_callbacks_run();
    EXPECT_EQ(dying->group_set, &initial_membership_set);
    EXPECT_EQ(membership_set_count, sets);
    EXPECT_EQ(tally[0].cancels, 1);
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(b->count, 0);
    EXPECT_EQ(rmdir(m, "a"), 0);
    EXPECT_EQ(rmdir(m, "b"), 0);
}

TEST_F(control_group_test, listings_are_sorted_and_writes_move_threads_or_processes) {
    mount_public* m = mount("alpha");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    task_record* p = make_task(self, 0, 0);
    task_record* p2 = make_thread(p);
    task_record* q = make_task(self, 0, 0);
    task_record* other = make_task(self, 1000, 1000);
    for (task_record* t : {self, p, p2, q, other}) {
        t->use_count = 1;  // the reference a live task holds on itself
        if (t != self) group_task_fork(t);
    }
    EXPECT_EQ(echo(m, "a/threads", std::to_string(pid_of(q))), long(std::to_string(pid_of(q)).size()));
    EXPECT_EQ(echo(m, "a/processes", std::to_string(pid_of(p)) + "\n"), long(std::to_string(pid_of(p)).size() + 1));
    EXPECT_EQ(tally[0].last_size, 2);  // both threads in one move
    std::string want_threads, want_processes;
    std::vector<s32> ids = {pid_of(p), pid_of(p2), pid_of(q)};
    std::sort(ids.begin(), ids.end());
    for (s32 id : ids) want_threads += std::to_string(id) + "\n";
    std::vector<s32> procs = {pid_of(p), pid_of(q)};
    std::sort(procs.begin(), procs.end());
    for (s32 id : procs) want_processes += std::to_string(id) + "\n";
    EXPECT_EQ(cat(m, "a/threads"), want_threads);
    // One id alone, read as cat reads (until a read gives nothing): once.
    ASSERT_EQ(mkdir(m, "c"), 0);
    EXPECT_EQ(echo(m, "c/threads", std::to_string(pid_of(other))), long(std::to_string(pid_of(other)).size()));
    EXPECT_EQ(cat(m, "c/threads"), std::to_string(pid_of(other)) + "\n");
    EXPECT_EQ(cat(m, "a/processes"), want_processes);
    EXPECT_EQ(cat(m, "a/b"), "<none>");
    EXPECT_EQ(echo(m, "a/threads", "99999"), -esrch);
    EXPECT_EQ(echo(m, "a/threads", "x"), -einval);
    // Another user's task: refused unless every bound subsystem allows it (alpha has no rule).
    become(1000, 1000, false);
    EXPECT_EQ(echo(m, "a/threads", std::to_string(pid_of(q))), -eacces);
    EXPECT_EQ(echo(m, "a/threads", std::to_string(pid_of(other))), long(std::to_string(pid_of(other)).size()));
}

// The scan visits the tasks that pass its test in start order (ties by address), also when the
// heap holds only two of them and several passes are needed, and holds a reference on each.
TEST_F(control_group_test, a_scan_visits_tasks_in_start_order_a_heap_at_a_time) {
    mount_public* m = mount("alpha");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    control_group* a = group(m, "a");
    std::vector<task_record*> made;
    const u32 starts[] = {50, 10, 40, 10, 30, 20, 60};
    for (u32 start : starts) {
        task_record* t = make_task(self, 0, 0);
        t->use_count = 1;
        t->monotonic_start[0] = start;
        t->monotonic_start[1] = start == 60 ? 1 : 0;  // the high word counts too
        made.push_back(t);
        group_tree_lock();
        ASSERT_EQ(group_attach_task(a, t), 0);
        group_tree_unlock();
    }
    std::vector<task_record*> want = made;
    std::sort(want.begin(), want.end(), [](task_record* x, task_record* y) {
        u64 tx = u64(x->monotonic_start[1]) << 32 | x->monotonic_start[0];
        u64 ty = u64(y->monotonic_start[1]) << 32 | y->monotonic_start[0];
        return tx != ty ? tx < ty : uptr(x) < uptr(y);
    });
    want.erase(std::remove(want.begin(), want.end(), made[2]), want.end());  // the test leaves it out
    static std::vector<task_record*> seen;
    static task_record* skipped;
    skipped = made[2];
    for (int room : {0, 2, 64}) {
        SCOPED_TRACE(room);
        seen.clear();
        prio_heap heap{};
        if (room) {
            // No order given: the scan puts in its own.
            ASSERT_EQ(prio_heap_init(&heap, u32(room * sizeof(void*)), alloc_kernel, nullptr), 0);
        }
        group_scan_record scan = {
            .group = a,
            .test_task = [](task_record* t, group_scan_record*) { return t != skipped; },
            .process_task = [](task_record* t, group_scan_record*) {
                EXPECT_EQ(t->use_count, 2);
                seen.push_back(t);
            },
            .heap = room ? &heap : nullptr,
        };
        EXPECT_EQ(group_tasks_scan(&scan), 0);
        EXPECT_EQ(seen, want);
        if (room) prio_heap_free(&heap);
    }
    for (task_record* t : made) EXPECT_EQ(t->use_count, 1);
}

// A task put in another's groups lands in each hierarchy's group of that task; the groups
// file names them, one line per hierarchy.
TEST_F(control_group_test, attach_all_follows_another_task_and_the_groups_file_shows_it) {
    mount_public* m1 = mount("alpha,tree=one");
    mount_public* m2 = mount("beta");
    ASSERT_NE(m1, nullptr);
    ASSERT_NE(m2, nullptr);
    ASSERT_EQ(mkdir(m1, "a"), 0);
    ASSERT_EQ(mkdir(m2, "b"), 0);
    ASSERT_EQ(mkdir(m2, "b/x"), 0);
    task_record* from = make_task(self, 0, 0);
    task_record* t = make_task(self, 0, 0);
    group_tree_lock();
    ASSERT_EQ(group_attach_task(group(m1, "a"), from), 0);
    ASSERT_EQ(group_attach_task(group(m2, "b/x"), from), 0);
    group_tree_unlock();
    EXPECT_EQ(group_attach_all(from, t), 0);
    EXPECT_EQ(task_group_in_hierarchy(t, hierarchy(m1)), group(m1, "a"));
    EXPECT_EQ(task_group_in_hierarchy(t, hierarchy(m2)), group(m2, "b/x"));
    EXPECT_EQ(t->group_set, from->group_set);
    auto shown = [](task_record* task) {
        char buf[256] = {};
        text_iterator it{};
        it.buffer = buf;
        it.size = sizeof buf;
        EXPECT_EQ(task_groups_show(&it, nullptr, nullptr, task), 0);
        return std::string(buf, it.count);
    };
    std::string id1 = std::to_string(hierarchy(m1)->id), id2 = std::to_string(hierarchy(m2)->id);
    EXPECT_EQ(shown(t), id1 + ":alpha,tree=one:/a\n" + id2 + ":beta:/b/x\n");
    EXPECT_EQ(shown(self), id1 + ":alpha,tree=one:/\n" + id2 + ":beta:/\n");
    // Refused in one hierarchy: the move stops there.
    tally[1].refuse = -enospc;
    EXPECT_EQ(group_attach_all(self, t), -enospc);
    tally[1].refuse = 0;
    EXPECT_EQ(group_attach_all(self, t), 0);
    EXPECT_EQ(group_attach_all(self, from), 0);
    EXPECT_EQ(shown(t), shown(self));
}

// Loadable subsystems: 24 slots from 8 up, the 25th refused; malformed ones refused; each one
// registered is in every membership set and found by id; unregistering takes it out again.
TEST_F(control_group_test, loadable_subsystems_take_the_24_free_slots_and_leave_them) {
    // Their module is going away: no mount can take a reference on it.
    static module_ref_counters refs[max_cpus];
    static module_record going_module;
    going_module.state = module_state_going;
    going_module.refs = refs;
    auto* module = &going_module;
    static group_subsystem_ops loadable[25];
    static std::string names[25];
    static group_subsystem_state states[32];
    auto create = [](group_subsystem_ops* ss, control_group*) { return &states[ss->id]; };
    auto destroy = [](group_subsystem_ops* ss, control_group*) { states[ss->id] = {}; };
    for (int i = 0; i < 25; i++) {
        names[i] = "load" + std::to_string(i);
        loadable[i] = {.create = create, .destroy = destroy, .uses_ids = u8(i == 3), .name = names[i].c_str(),
                       .module = module};
    }
    struct row {
        const char* what;
        group_subsystem_ops ops;
    } bad[] = {
        {"no name", {.create = probe_create, .destroy = probe_destroy, .module = module}},
        {"33 characters", {.create = probe_create, .destroy = probe_destroy,
                           .name = "abcdefghijklmnopqrstuvwxyz0123456", .module = module}},
        {"no destroy", {.create = probe_create, .name = "x", .module = module}},
        {"a fork callback", {.create = probe_create, .destroy = probe_destroy,
                             .fork = [](group_subsystem_ops*, task_record*) {}, .name = "x", .module = module}},
    };
    for (row& r : bad) EXPECT_EQ(group_subsystem_register(&r.ops), -einval) << r.what;
    EXPECT_EQ(group_subsystem_register(&alpha), 0);  // built in: already in its slot
    for (int i = 0; i < 24; i++) {
        ASSERT_EQ(group_subsystem_register(&loadable[i]), 0) << i;
        EXPECT_EQ(loadable[i].id, 8 + i);
    }
    EXPECT_EQ(group_subsystem_register(&loadable[24]), -ebusy);
    group_subsystem_state* state = dummy_hierarchy.top_group.states[11];
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(initial_membership_set.states[11], state);
    EXPECT_EQ(group_state_id(state), 1);
    rcu_reader_enter();
    EXPECT_EQ(group_state_by_id(&loadable[3], 1), state);
    EXPECT_EQ(group_state_by_id(&loadable[3], 2), nullptr);
    rcu_reader_exit();
    // A mount takes a reference on the module: a going one's subsystem is not found.
    EXPECT_EQ(mount_error("load0"), -enoent);
    group_subsystem_unregister(&loadable[3]);
    EXPECT_EQ(initial_membership_set.states[11], nullptr);
    EXPECT_EQ(group_subsystem_table[11], nullptr);
    EXPECT_EQ(group_subsystem_register(&loadable[24]), 0);
    EXPECT_EQ(loadable[24].id, 11);
    for (int i = 0; i < 25; i++)
        if (i != 3) group_subsystem_unregister(&loadable[i]);
    for (int i = group_builtin_slots; i < group_subsystem_slots; i++) EXPECT_EQ(group_subsystem_table[i], nullptr);
    EXPECT_EQ(mount_error("load0"), -enoent);
}

// Ids: lookups by id, the walk below a state, and the state of an open group directory.
TEST_F(control_group_test, states_are_found_by_id_below_a_root_and_from_a_directory) {
    mount_public* m = mount("beta");
    ASSERT_NE(m, nullptr);
    for (const char* d : {"a", "a/x", "b", "a/x/y"}) ASSERT_EQ(mkdir(m, d), 0);
    group_subsystem_state* a = group(m, "a")->states[1];
    group_subsystem_state* x = group(m, "a/x")->states[1];
    group_subsystem_state* b = group(m, "b")->states[1];
    group_subsystem_state* y = group(m, "a/x/y")->states[1];
    group_subsystem_state* top = hierarchy(m)->top_group.states[1];
    EXPECT_EQ(group_state_depth(y), 3);
    EXPECT_TRUE(group_state_is_descendant(y, a));
    EXPECT_TRUE(group_state_is_descendant(a, a));
    EXPECT_FALSE(group_state_is_descendant(b, a));
    EXPECT_FALSE(group_state_is_descendant(a, x));
    rcu_reader_enter();
    EXPECT_EQ(group_state_by_id(&beta, group_state_id(x)), x);
    std::vector<group_subsystem_state*> below;
    int id = 0;
    for (int start = 1; group_subsystem_state* s = group_state_next_by_id(&beta, start, a, &id); start = id + 1)
        below.push_back(s);
    EXPECT_EQ(below, (std::vector<group_subsystem_state*>{a, x, y}));
    std::vector<group_subsystem_state*> all;
    for (int start = 1; group_subsystem_state* s = group_state_next_by_id(&beta, start, top, &id); start = id + 1)
        all.push_back(s);
    EXPECT_EQ(all.size(), 5u);  // the top itself too
    rcu_reader_exit();
    direntry* dir = walk(m, "a/x");
    direntry* file = walk(m, "a/x/notify_on_empty");
    ASSERT_TRUE(dir && file);
    open_file f{};
    f.path = {m, dir};
    EXPECT_EQ(group_state_from_directory(&f, 1), x);
    EXPECT_EQ(ptr_err(group_state_from_directory(&f, 0)), -enoent);
    EXPECT_EQ(ptr_err(group_state_from_directory(&f, 32)), -einval);
    f.path = {m, file};
    EXPECT_EQ(ptr_err(group_state_from_directory(&f, 1)), -ebadf);
    direntry_put(dir);
    direntry_put(file);
}

// The event-control file: bad text and bad descriptors are refused and give back everything
// taken (the counter's context and both files); a registered counter is unregistered when its
// file closes, or when the group goes.
TEST_F(control_group_test, event_control_registers_counters_and_gives_back_what_it_took) {
    mount_public* m = mount("alpha,beta");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    ASSERT_EQ(mkdir(m, "b"), 0);
    // A control file opened as a descriptor, as open would.
    auto open_fd = [&](const std::string& path) {
        direntry* d = walk(m, path);
        EXPECT_NE(d, nullptr);
        int fd = fd_alloc(0, 0);
        open_file* f = file_object_alloc();
        f->mode = file_mode_read;
        f->ops = d->inode->default_file_ops;
        f->inode = d->inode;
        path_pair p = {m, d};
        path_hold(&p);
        f->path = p;
        direntry_put(d);
        fd_slot_install(u32(fd), f);
        return fd;
    };
    int counter = int(event_counter_fd_call(0));
    ASSERT_GE(counter, 0);
    event_counter_context* ctx = event_counter_context_from_file(file_at(counter));
    s32 ctx_uses = ctx->use_count;
    int watch = open_fd("a/alpha.watch");
    int value = open_fd("a/alpha.value");
    int other_group = open_fd("b/alpha.watch");
    open_file* watch_file = file_at(watch);
    s32 watch_uses = watch_file->use_count;
    std::string c = std::to_string(counter), w = std::to_string(watch);
    struct row {
        std::string text;
        long err;
    } rows[] = {
        {c, -einval},                                   // no second descriptor
        {c + "  " + w, -einval},                        // two blanks
        {c + " " + w + "x", -einval},                   // junk after the number
        {"x " + w, -einval},
        {"99999999999 " + w, -einval},                  // past a descriptor's range
        {"77 " + w, -ebadf},                            // no such counter
        {w + " " + w, -einval},                         // not a counter
        {c + " 77", -ebadf},                            // no such control file
        {c + " " + c, -einval},                         // not a control file
        {c + " " + std::to_string(value), -einval},     // no registration callbacks
        {c + " " + std::to_string(other_group), -einval},  // another group's file
        {c + " " + w + " no", -enospc},                 // the callback's refusal
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(echo(m, "a/events", r.text), r.err);
        EXPECT_EQ(ctx->use_count, ctx_uses);
        EXPECT_EQ(watch_file->use_count, watch_uses);
    }
    EXPECT_EQ(watches.registered, 0);

    // Registered with its arguments; closing the counter unregisters it.
    EXPECT_EQ(echo(m, "a/events", c + " " + w + " 5 7\n"), long((c + " " + w + " 5 7\n").size()));
    EXPECT_EQ(watches.registered, 1);
    EXPECT_EQ(watches.args, "5 7");
    EXPECT_EQ(watches.counter, ctx);
    EXPECT_EQ(ctx->use_count, ctx_uses + 1);
    EXPECT_EQ(watch_file->use_count, watch_uses);
    EXPECT_EQ(close_call(counter), 0);
    EXPECT_EQ(watches.unregistered, 1);

    // The group's removal unregisters the counters still hooked, and signals them.
    counter = int(event_counter_fd_call(0));
    ctx = event_counter_context_from_file(file_at(counter));
    c = std::to_string(counter);
    EXPECT_EQ(echo(m, "a/events", c + " " + w), long((c + " " + w).size()));
    EXPECT_EQ(watches.registered, 2);
    EXPECT_EQ(close_call(watch), 0);
    EXPECT_EQ(rmdir(m, "a"), 0);
    EXPECT_EQ(watches.unregistered, 2);
    EXPECT_EQ(poll_of(counter) & poll_in, poll_in);
    event_counter_context_put(ctx);
}

TEST_F(control_group_test, the_summary_lists_every_subsystem_with_its_hierarchy) {
    mount_public* m = mount("beta");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    char buf[256] = {};
    text_iterator it{};
    it.buffer = buf;
    it.size = sizeof buf;
    subsystems_summary_show(&it, nullptr);
    EXPECT_EQ(std::string(buf, it.count), "subsystem\thierarchy\tgroups\tenabled\nalpha\t0\t1\t1\nbeta\t" +
                                              std::to_string(hierarchy(m)->id) + "\t2\t1\n");
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The group freezer in its own slot, beside alpha and beta, over fake tasks that never run:
// the test plays their part by setting their frozen flag or stopped state.
class group_freezer_test : public control_group_test {
protected:
    std::vector<std::unique_ptr<signal_handler_table>> handlers;

    void place_subsystems() override { group_subsystem_table[freezer_subsystem_id] = &freezer_subsystem; }
    void TearDown() override {
        EXPECT_EQ(freeze_in_progress_count, 0);
        control_group_test::TearDown();
    }
    // A user task whose kick can be seen: a handler table, so that the kick sets its pending flag.
    task_record* user_task(task_record* parent) {
        task_record* t = make_task(parent, 0, 0);
        handlers.push_back(std::make_unique<signal_handler_table>());
        spinlock_init(&handlers.back()->lock, "test.handlers");
        t->handler_table = handlers.back().get();
        t->class_ops = &fair_sched_class;
        spinlock_init(&t->inherit_lock, "test.inherit");
        return t;
    }
    static bool kicked(task_record* t) { return thread_flag_test(t->stack, tif_signal_pending); }
    static void freeze(task_record* t) { __atomic_fetch_or(&t->task_flags, task_flag_frozen, __ATOMIC_SEQ_CST); }
    static int attach(control_group* g, task_record* t) {
        group_tree_lock();
        int err = group_attach_task(g, t);
        group_tree_unlock();
        return err;
    }
};

TEST_F(group_freezer_test, a_group_is_frozen_once_every_task_is_and_thaws) {
    mount_public* m = mount("freeze");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mkdir(m, "a"), 0);
    EXPECT_FALSE(exists(m, "freeze.state"));  // the top group cannot be frozen
    control_group* a = group(m, "a");
    control_group* top = &hierarchy(m)->top_group;
    task_record* one = user_task(self);
    task_record* two = user_task(self);
    self->use_count = 1;  // the reference a live task holds on itself
    ASSERT_EQ(attach(a, one), 0);
    ASSERT_EQ(attach(a, two), 0);
    EXPECT_EQ(cat(m, "a/freeze.state"), "thawed\n");
    for (const char* text : {"FROZEN", "freezing", "frozen x", "", "thaw"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(echo(m, "a/freeze.state", text), -einval);
    }
    EXPECT_EQ(freeze_in_progress_count, 0);

    // Asked, nobody frozen yet: freezing, and the write does not fail for that.
    EXPECT_EQ(echo(m, "a/freeze.state", "frozen\n"), 7);
    EXPECT_EQ(freeze_in_progress_count, 1);
    EXPECT_TRUE(kicked(one) && kicked(two));
    EXPECT_TRUE(freezer_task_in_freezing_group(one));
    EXPECT_FALSE(freezer_task_in_freezing_group(self));
    EXPECT_TRUE(task_should_freeze(two));
    EXPECT_FALSE(task_should_freeze(self));
    EXPECT_EQ(cat(m, "a/freeze.state"), "freezing\n");
    freeze(one);
    EXPECT_EQ(cat(m, "a/freeze.state"), "freezing\n");

    // A child forked meanwhile is asked at once, and holds the group up until it freezes.
    run_as(one);
    task_record* child = user_task(one);
    group_task_fork(child);
    group_fork_callbacks_run(child);
    group_task_fork_link(child);
    run_as(self);
    EXPECT_TRUE(kicked(child));
    // A stopped member does not hold it up; the child still does.
    two->run_state = task_state_stopped;
    EXPECT_EQ(cat(m, "a/freeze.state"), "freezing\n");
    freeze(child);
    EXPECT_EQ(cat(m, "a/freeze.state"), "frozen\n");

    // Nothing enters or leaves a group that is not thawed.
    ASSERT_EQ(mkdir(m, "b"), 0);
    control_group* b = group(m, "b");
    EXPECT_EQ(attach(b, one), -ebusy);
    EXPECT_EQ(attach(top, two), -ebusy);
    EXPECT_EQ(attach(a, self), -ebusy);
    EXPECT_EQ(echo(m, "a/threads", std::to_string(pid_of(self))), -ebusy);
    EXPECT_EQ(task_group_in_hierarchy(one, hierarchy(m)), a);
    // Frozen again: still counted once.
    EXPECT_EQ(echo(m, "a/freeze.state", "frozen"), 6);
    EXPECT_EQ(freeze_in_progress_count, 1);
    EXPECT_EQ(cat(m, "a/freeze.state"), "frozen\n");

    EXPECT_EQ(echo(m, "a/freeze.state", "thawed"), 6);
    EXPECT_EQ(freeze_in_progress_count, 0);
    EXPECT_EQ(cat(m, "a/freeze.state"), "thawed\n");
    EXPECT_FALSE(freezer_task_in_freezing_group(one));
    EXPECT_FALSE(task_should_freeze(one));
    for (task_record* t : {one, two, child}) EXPECT_EQ(attach(b, t), 0);
    for (task_record* t : {one, two, child}) EXPECT_EQ(attach(top, t), 0);
    rcu_callbacks_run();
    EXPECT_EQ(rmdir(m, "a"), 0);

    // An empty group is frozen at once; removing it ends its freeze.
    EXPECT_EQ(echo(m, "b/freeze.state", "frozen"), 6);
    EXPECT_EQ(cat(m, "b/freeze.state"), "frozen\n");
    EXPECT_EQ(freeze_in_progress_count, 1);
    EXPECT_EQ(rmdir(m, "b"), 0);
    rcu_callbacks_run();
    EXPECT_EQ(freeze_in_progress_count, 0);
    (void)b;
}

}  // namespace
}  // namespace kern
