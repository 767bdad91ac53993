// The tunables tree on the host: entry checks, shared directories, a duplicate that leaves the
// tree as it was, name order and balance, access by owner, group and others, the files' read and
// write through the mounted tree, and the poll that tells a change once.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/identity/host_identity.h"
#include "core/identity/namespace_set.h"
#include "core/identity/per_user.h"
#include "core/kernel/setting.h"
#include "core/log/taint.h"
#include "pseudofs/pifs.h"
#include "pseudofs/tunables.h"
#include "vfs/events/event_poll.h"
#include "vfs/events/watch_notify.h"
#include "vfs/pipes/pipe.h"
#include "vfs/files/file_status.h"
#include "vfs/files/read_write.h"
#include "vfs/names/path_walk.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// Mounts a fresh "proc" tree for each test and drives it from below the system-call layer: paths
// are walked one name at a time, and the inode's file operations are called on an open_file built
// on the stack. A test usually registers tables of entries, each ended by an empty entry, then
// calls mount() and checks the result through exists(), list() and rw(). The integers a, b and c
// are the data behind most entries, so a test can compare the text of a file with the variable
// itself. Text passes through the user_good buffer, so each transfer overwrites the one before.
class tunables_test : public vfs_test {
protected:
    // Null until mount() runs; TearDown() releases it, so a test must not release it itself.
    mount_public* mnt = nullptr;
    // Three different values, so the number read from a file tells which entry answered. Each is
    // four bytes wide, which is the max_length the entries give.
    s32 a = 1, b = 2, c = 3;
    // The base fixture comes first, then both registries are emptied before tunables_init() fills
    // the tree again. A table that an earlier test left registered would otherwise still occupy
    // its names.
    void SetUp() override {
        vfs_test::SetUp();
        pifs_registry_reset();
        tunables_reset();
        ASSERT_EQ(tunables_init(), 0);
        initial_id_namespace.pifs_mount = nullptr;
        // The file system type is a global shared by the tests of one process, so its superblock
        // list must start empty here.
        list_init(&pifs_fs_type.superblocks);
        self->use_count = 1;
        // The type may still be registered from an earlier test in the same process, so it is
        // registered just when the lookup finds nothing.
        if (!fstype_find("proc")) {
            ASSERT_EQ(fstype_register(&pifs_fs_type), 0);
        }
    }
    // The test's own mount goes first, then the one held by the initial id namespace if there is
    // one. The base fixture is torn down last because both releases still work on mounted objects.
    void TearDown() override {
        if (mnt) mount_release(mnt);
        if (initial_id_namespace.pifs_mount) pifs_pidns_unmount(&initial_id_namespace);
        vfs_test::TearDown();
    }
    void mount() {
        mnt = fstype_mount_into(&pifs_fs_type, 0, "proc", nullptr);
        ASSERT_FALSE(is_err(mnt));
    }
    // Holds the directory's inode mutex around the lookup. The caller must put the entry it gets,
    // and must be ready for null, an error pointer or an entry without an inode; walk() sorts
    // these out.
    direntry* lookup(direntry* dir, const char* name) {
        mutex_acquire(&dir->inode->mutex);
        direntry* d = lookup_single_name(name, dir, int(strlen(name)));
        mutex_release(&dir->inode->mutex);
        return d;
    }
    // The entry at a slash-separated path below the tree's top; null when missing.
    direntry* walk(const char* path) {
        // An empty path skips the loop and gives "sys" itself, which is how list("") and walk("")
        // reach the top. For "a/b" the first round finds the slash at 1, takes "a" and moves to 2;
        // the second finds no slash, takes "b" and moves to 3, the end.
        direntry* d = lookup(mnt->root, "sys");
        std::string p = path;
        for (size_t at = 0; !is_err_or_null(d) && at < p.size();) {
            size_t slash = p.find('/', at);
            std::string part = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            direntry* next = lookup(d, part.c_str());
            // The parent is put after the child has been looked up, since the lookup still needs
            // the parent. After the loop the one reference left is the last entry's, and it passes
            // to the caller.
            direntry_put(d);
            d = next;
            at = slash == std::string::npos ? p.size() : slash + 1;
        }
        if (is_err_or_null(d)) return nullptr;
        // An entry without an inode records that the name does not exist. Its reference is dropped
        // here because the caller sees null and has nothing to put.
        if (!d->inode) {
            direntry_put(d);
            return nullptr;
        }
        return d;
    }
    // Gives back the reference from walk(), so a check leaves nothing pinned.
    bool exists(const char* path) {
        direntry* d = walk(path);
        if (d) direntry_put(d);
        return d != nullptr;
    }
    // Returns the names in the order readdir hands them out, unsorted, so tests can check the
    // tree's own order. A missing directory gives an empty vector, while an existing one gives at
    // least "." and "..".
    std::vector<std::string> list(const char* path) {
        direntry* d = walk(path);
        std::vector<std::string> out;
        if (!d) return out;
        open_file f{};
        f.path = {mnt, d};
        // The buffer argument carries the vector through the callback, which cannot capture it.
        // The name comes with a length, so the string is built from both instead of relying on a
        // terminator; returning 0 lets the listing go on.
        d->inode->default_file_ops->readdir(&f, &out, [](void* buf, const char* name, int len, s64, u64, u32) {
            static_cast<std::vector<std::string>*>(buf)->push_back(std::string(name, size_t(len)));
            return 0;
        });
        direntry_put(d);
        return out;
    }
    // Reads (text null) or writes the file: the call's result, the text read in *out.
    long rw(const char* path, const char* text, std::string* out = nullptr) {
        direntry* d = walk(path);
        // A missing path gives the same error as a read from an unregistered table, so -enoent
        // from this helper does not tell the two apart.
        if (!d) return -enoent;
        open_file f{};
        f.path = {mnt, d};
        const file_ops* ops = d->inode->default_file_ops;
        if (ops->open) ops->open(d->inode, &f);
        // The position is local, so each call starts at the beginning of the file whatever was
        // read or written before.
        s64 pos = 0;
        long r;
        if (text) {
            strcpy(reinterpret_cast<char*>(user_good), text);
            // The length leaves out the terminator, so a full write of "100" returns 3.
            r = ops->write(&f, reinterpret_cast<const char*>(user_good), u32(strlen(text)), &pos);
        } else {
            // Clears what an earlier transfer left in the shared buffer, so old text cannot pass
            // for the result of this read.
            memset(user_good, 0, 128);
            r = ops->read(&f, reinterpret_cast<char*>(user_good), 100, &pos);
            // On an error *out keeps its old text, so a test should look at the result before the
            // string.
            if (out && r >= 0) *out = std::string(reinterpret_cast<char*>(user_good), size_t(r));
        }
        direntry_put(d);
        return r;
    }
};

TEST_F(tunables_test, bad_entries_are_all_reported_and_nothing_registers) {
    // The first entry has no data, the second has execute bits and the third has no handler. The
    // fourth is valid and shows that one bad entry refuses the whole table.
    tunable_entry bad[] = {
        {.name = "nodata", .max_length = 4, .mode = 0644, .handler = setting_int_vector},
        {.name = "exec", .data = &a, .max_length = 4, .mode = 0755, .handler = setting_int_vector},
        {.name = "nohandler", .data = &a, .max_length = 4, .mode = 0644},
        {.name = "fine", .data = &b, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
        {},
    };
    EXPECT_EQ(tunables_register_path("t", bad), nullptr);
    mount();
    EXPECT_FALSE(exists("t"));
    // Read-write for the owner, read for the rest is within the permitted bits.
    struct {
        // The permitted bits are 0666. 0755 fails on its execute bits and 01644 on the bit above
        // the nine permission bits.
        u16 mode;
        bool registers;
    } modes[] = {{0644, true}, {0600, true}, {0666, true}, {0755, false}, {01644, false}};
    for (auto& m : modes) {
        tunable_entry t[] = {{.name = "m", .data = &a, .max_length = 4, .mode = m.mode, .handler = setting_int_vector},
                             {}};
        tunables_header_record* h = tunables_register_path("modes", t);
        EXPECT_EQ(h != nullptr, m.registers) << std::oct << m.mode;
        // Frees the name "m" for the next row. The refused rows pass null here, so unregistering
        // null has to do nothing.
        tunables_table_unregister(h);
    }
}

// The first two tables name the same directory, since "a//b/" has just an empty component and a
// trailing slash more than "a/b". The directory must then last until the second of them is
// unregistered.
TEST_F(tunables_test, shared_directories_and_a_duplicate_that_changes_nothing) {
    tunable_entry first[] = {{.name = "x", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {.name = "y", .data = &b, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {}};
    tunable_entry second[] = {{.name = "z", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                              {}};
    // "w" is new and "y" is taken. With the free name first, a registration that stopped halfway
    // would leave "w" in the listing below.
    tunable_entry clash[] = {{.name = "w", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {.name = "y", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {}};
    tunables_header_record* h1 = tunables_register_path("a/b", first);
    tunables_header_record* h2 = tunables_register_path("a//b/", second);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(tunables_register_path("a/b", clash), nullptr);
    EXPECT_EQ(tunables_register_path("a/b/x/deeper", second), nullptr);  // a file on the way
    mount();
    EXPECT_EQ(list("a/b"), (std::vector<std::string>{".", "..", "x", "y", "z"}));
    std::string text;
    // Two bytes, the digit and the newline. The 2 comes from b, so the refused table did not
    // replace the entry with its own, which points at c.
    EXPECT_EQ(rw("a/b/y", nullptr, &text), 2);
    EXPECT_EQ(text, "2\n");
    tunables_table_unregister(h1);
    // "z" belongs to the second table, so the directory stays although its first table is gone.
    EXPECT_EQ(list("a/b"), (std::vector<std::string>{".", "..", "z"}));
    tunables_table_unregister(h2);
    EXPECT_FALSE(exists("a"));
    std::vector<std::string> top = list("");
    // The listing of the top is checked as well as the lookup, because readdir and lookup reach
    // the tree by different operations.
    EXPECT_EQ(std::count(top.begin(), top.end(), "a"), 0);
}

// Depth of the subtree: the tree stays balanced whatever order names arrive in.
int depth(const rbtree_node* n) { return n ? 1 + std::max(depth(n->left), depth(n->right)) : 0; }

TEST_F(tunables_test, names_list_in_byte_order_and_the_tree_stays_balanced) {
    constexpr int n = 100;
    std::vector<std::string> names;
    // Starting at 1000 keeps each number four digits long, from n1000 to n1099, so byte order and
    // numeric order agree. Ascending input would turn an unbalanced tree into a chain of 100
    // nodes.
    for (int i = 0; i < n; i++) names.push_back("n" + std::to_string(1000 + i));  // ascending
    // One element more than the names: the last stays zeroed and ends the table. The entries point
    // into the strings of names, so that vector must not change while the table is registered.
    std::vector<tunable_entry> table(n + 1);
    for (int i = 0; i < n; i++)
        table[size_t(i)] = {.name = names[size_t(i)].c_str(), .data = &a, .max_length = 4, .mode = 0644,
                            .handler = setting_int_vector};
    // These names arrive unsorted, and some are prefixes of others, so a comparison has to use the
    // length once the shared bytes are equal.
    tunable_entry prefixes[] = {{.name = "ab", .data = &a, .max_length = 4, .mode = 0444, .handler = setting_int_vector},
                                {.name = "abc", .data = &a, .max_length = 4, .mode = 0444, .handler = setting_int_vector},
                                {.name = "a", .data = &a, .max_length = 4, .mode = 0444, .handler = setting_int_vector},
                                {.name = "b", .data = &a, .max_length = 4, .mode = 0444, .handler = setting_int_vector},
                                {}};
    tunables_header_record* many = tunables_register_path("d", table.data());
    tunables_header_record* few = tunables_register_path("d", prefixes);
    ASSERT_NE(many, nullptr);
    ASSERT_NE(few, nullptr);
    const rbtree_node* top = tunables_root_set.dir.tree.node;
    ASSERT_NE(top, nullptr);
    auto* d = reinterpret_cast<const tunables_dir*>(rbtree_entry(const_cast<rbtree_node*>(top), tunables_node, tree)->header);
    // A red-black tree of m nodes is at most 2*log2(m+1) deep. With 104 names that is 2*log2(105),
    // about 13.4, cut to 13.
    EXPECT_LE(depth(d->tree.node), int(2 * std::log2(n + 5)));
    tunables_table_unregister(few);  // erases from the recoloured tree
    EXPECT_LE(depth(d->tree.node), int(2 * std::log2(n + 1)));
    // Registers the same names again, which works if the removal took all four out and left the
    // tree fit for inserting.
    tunables_header_record* again = tunables_register_path("d", prefixes);
    ASSERT_NE(again, nullptr);
    mount();
    // Where one name is the start of another, the shorter comes first: a, ab, abc, then b. The
    // names beginning with "n" follow.
    std::vector<std::string> want = {".", "..", "a", "ab", "abc", "b"};
    want.insert(want.end(), names.begin(), names.end());
    EXPECT_EQ(list("d"), want);
    tunables_table_unregister(again);
    tunables_table_unregister(many);
}

TEST_F(tunables_test, access_by_owner_group_and_others) {
    // Mode 0624 gives the three classes different rights: owner read and write, group write,
    // others read. Each row below can therefore pass by just one set of bits.
    tunable_entry t[] = {{.name = "v", .data = &a, .max_length = 4, .mode = 0624, .handler = setting_int_vector},
                         {.name = "ro", .data = &b, .max_length = 4, .mode = 0444, .handler = setting_int_vector},
                         {}};
    ASSERT_NE(tunables_register_path("acc", t), nullptr);
    mount();
    task_record* group0 = make_task(self, 1000, 0);
    task_record* other = make_task(self, 1000, 1000);
    struct {
        task_record* who;
        long read, write;
    } rows[] = {
        {self, 2, 1},            // owner bits: rw-
        {group0, -eperm, 1},     // group bits: -w-
        {other, 2, -eperm},      // other bits: r--
    };
    for (auto& r : rows) {
        run_as(r.who);
        EXPECT_EQ(rw("acc/v", nullptr), r.read);
        // The write returns 1 for its one digit. The value goes from 1 to 7, so reads before and
        // after it are both two bytes long.
        EXPECT_EQ(rw("acc/v", "7"), r.write);
    }
    run_as(self);
    EXPECT_EQ(rw("acc/ro", "9"), -eperm);  // even the administrator
    EXPECT_EQ(b, 2);
    direntry* d = walk("acc/v");
    ASSERT_NE(d, nullptr);
    // The inode's permission check answers -eacces, while a refused read or write of the file
    // above gives -eperm.
    EXPECT_EQ(d->inode->ops->permission(d->inode, may_exec), -eacces);
    EXPECT_EQ(d->inode->ops->permission(d->inode, may_read), 0);
    kernel_stat_record st{};
    d->inode->ops->getattr(nullptr, d, &st);
    // The mode reported is the file type joined with the entry's own bits, so it matches what the
    // access checks use.
    EXPECT_EQ(st.mode, inode_mode_regular | 0624);
    direntry_put(d);
    direntry* top = walk("");
    ASSERT_NE(top, nullptr);
    // The directories of the tree refuse writing even to the task that owns them.
    EXPECT_EQ(top->inode->ops->permission(top->inode, may_write), -eacces);
    direntry_put(top);
}

TEST_F(tunables_test, a_change_polls_once) {
    tunable_poll poll;
    tunables_poll_init(&poll);
    // Only "p" carries the poll object, so a notification must leave "q" at its quiet answer.
    tunable_entry t[] = {
        {.name = "p", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector, .poll = &poll},
        {.name = "q", .data = &b, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
        {}};
    ASSERT_NE(tunables_register_path("poll", t), nullptr);
    mount();
    for (const char* name : {"poll/p", "poll/q"}) {
        direntry* d = walk(name);
        ASSERT_NE(d, nullptr);
        open_file f{};
        f.path = {mnt, d};
        const file_ops* ops = d->inode->default_file_ops;
        // Opened before the first poll, which must then be quiet: a notification from the previous
        // round of the loop does not count as a change for this new open.
        ASSERT_EQ(ops->open(d->inode, &f), 0);
        EXPECT_EQ(ops->poll(&f, nullptr), 0x145u) << name;
        tunables_poll_notify(&poll);
        // name[5] is the letter after "poll/". The changed answer comes once for "p", and that
        // poll uses it up, so the next one is quiet again.
        EXPECT_EQ(ops->poll(&f, nullptr), name[5] == 'p' ? 0x4bu : 0x145u) << name;
        EXPECT_EQ(ops->poll(&f, nullptr), 0x145u) << name;
        direntry_put(d);
    }
}

TEST_F(tunables_test, an_unregistered_table_answers_no_entry_to_open_files) {
    tunable_entry t[] = {{.name = "g", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                         {}};
    tunables_header_record* h = tunables_register_path("gone", t);
    ASSERT_NE(h, nullptr);
    mount();
    // Walked before the table goes away, so the entry and its inode stay referenced while the file
    // behind them disappears.
    direntry* d = walk("gone/g");
    ASSERT_NE(d, nullptr);
    tunables_table_unregister(h);  // the inode keeps the header
    open_file f{};
    f.path = {mnt, d};
    s64 pos = 0;
    // The read has to notice that the table is unregistered before it reaches the handler. The
    // value a still exists, so a missed check would show up as a successful read.
    EXPECT_EQ(d->inode->default_file_ops->read(&f, reinterpret_cast<char*>(user_good), 10, &pos), -enoent);
    direntry_put(d);
    EXPECT_FALSE(exists("gone"));
}

TEST_F(tunables_test, the_kernel_tables_are_published) {
    mount();
    // The test registers nothing itself; these paths must be there once SetUp() and mount() have
    // run.
    for (const char* path : {"fs/pipe_size_limit", "fs/open_files_max", "kernel/rcu_stall_timeout", "kernel/id_max",
                             "kernel/sched_latency_ns", "kernel/user_helper/bounding", "vm/dirty_ratio",
                             "vm/free_floor_kb", "vm/drop_caches", "fs/event_poll/user_watches_max",
                             "fs/watch_notify/queued_events_max", "fs/watch_notify/user_instances_max",
                             "fs/watch_notify/user_watches_max"})
        EXPECT_TRUE(exists(path)) << path;
    std::string text;
    EXPECT_GT(rw("fs/pipe_size_limit", nullptr, &text), 0);
    EXPECT_EQ(text, std::to_string(pipe_size_limit) + "\n");

    // The event limits: a negative value is refused and changes nothing, a new one is stored.
    s32 was = watch_max_watches;
    EXPECT_EQ(rw("fs/watch_notify/user_watches_max", "-1"), -einval);
    EXPECT_EQ(watch_max_watches, was);
    EXPECT_EQ(rw("fs/watch_notify/user_watches_max", "100"), 3);
    EXPECT_EQ(watch_max_watches, 100);
    // The limit is a global that outlives the test, so the old value goes back; the same holds for
    // the event poll limit below.
    watch_max_watches = was;
    u32 items = event_poll_max_user_watches;
    EXPECT_EQ(rw("fs/event_poll/user_watches_max", "12"), 2);
    EXPECT_EQ(event_poll_max_user_watches, 12u);
    event_poll_max_user_watches = items;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(tunables_test, host_names_are_the_callers_namespace_and_pollers_see_every_change) {
    // A copy, so the names start out equal and a write that reached the wrong namespace would show
    // in the initial one. The copy is a local, which is why the task's pointer must be restored
    // before the test returns.
    host_identity_namespace own = initial_host_identity;
    own.user_ns = &initial_user_namespace;
    host_identity_namespace* saved = self->namespaces->host_ns;
    self->namespaces->host_ns = &own;
    // The initial name is saved as bytes and compared after the write, which has to leave it
    // alone.
    char before[host_identity_field];
    memcpy(before, initial_host_identity.name.node_name, sizeof before);
    mount();
    direntry* d = walk("kernel/hostname");
    ASSERT_NE(d, nullptr);
    open_file f{};
    f.path = {mnt, d};
    const file_ops* ops = d->inode->default_file_ops;
    ASSERT_EQ(ops->open(d->inode, &f), 0);
    EXPECT_EQ(ops->poll(&f, nullptr), 0x145u);

    // All six bytes count as written, but the newline is not stored. Reading puts one back, so
    // five letters give six bytes again.
    EXPECT_EQ(rw("kernel/hostname", "guest\n"), 6);
    EXPECT_STREQ(own.name.node_name, "guest");
    EXPECT_STREQ(initial_host_identity.name.node_name, before);
    std::string shown;
    EXPECT_EQ(rw("kernel/hostname", nullptr, &shown), 6);
    EXPECT_EQ(shown, "guest\n");
    // A write through the file itself notifies the open descriptor, without a call from the test.
    EXPECT_EQ(ops->poll(&f, nullptr), 0x4bu);
    EXPECT_EQ(ops->poll(&f, nullptr), 0x145u);
    // The host-name call tells the same pollers.
    memcpy(user_good, "other", 5);
    // The buffer holds five letters and no terminator after them, so the call must go by the
    // length and end the stored name itself.
    EXPECT_EQ(set_host_name_call(reinterpret_cast<const char*>(user_good), 5), 0);
    EXPECT_EQ(ops->poll(&f, nullptr), 0x4bu);
    EXPECT_STREQ(own.name.node_name, "other");
    // Without the capability in the namespace's user namespace nothing changes.
    become(0, 0, false);
    EXPECT_EQ(rw("kernel/hostname", "nope"), -eperm);
    EXPECT_STREQ(own.name.node_name, "other");
    direntry_put(d);
    self->namespaces->host_ns = saved;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(tunables_test, taint_grows_only_and_only_for_the_administrator) {
    mount();
    // The mask is global and may already have bits set, so the test compares with this value
    // instead of with zero.
    u32 before = taint_mask_get();
    EXPECT_EQ(rw("kernel/tainted", "4096"), 4);  // bit 12
    // The written number is joined to the mask by OR: 4096 sets bit 12 and keeps the bits that
    // were there.
    EXPECT_EQ(taint_mask_get(), before | 4096u);
    // The write succeeds and returns its one byte, yet the mask is unchanged, because OR with 0
    // adds nothing.
    EXPECT_EQ(rw("kernel/tainted", "0"), 1);  // nothing is cleared
    std::string shown;
    rw("kernel/tainted", nullptr, &shown);
    EXPECT_EQ(shown, std::to_string(before | 4096u) + "\n");
    become(0, 0, false);
    EXPECT_EQ(rw("kernel/tainted", "1"), -eperm);
    EXPECT_EQ(taint_mask_get(), before | 4096u);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(tunables_test, nested_tables_are_split_into_one_header_per_directory) {
    tunable_entry inner[] = {{.name = "a", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {.name = "b", .data = &b, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {}};
    tunable_entry middle[] = {{.name = "core", .mode = 0555, .child = inner},
                              {.name = "x", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                              {}};
    tunable_entry outer[] = {{.name = "net", .mode = 0555, .child = middle}, {}};
    // A directory's entries need one header if it holds files. Here middle holds "x" and inner
    // holds "a" and "b", which makes 2; outer holds just a subdirectory and adds none. An empty or
    // null table still counts as 1.
    EXPECT_EQ(tunables_subheader_count(outer), 2u);
    EXPECT_EQ(tunables_subheader_count(inner), 1u);
    EXPECT_EQ(tunables_subheader_count(nullptr), 1u);
    // The core registration refuses a nested entry.
    EXPECT_EQ(tunables_register_path("n", middle), nullptr);
    // The path is an array of components ended by null, so the outer table lands below "n".
    const char* const components[] = {"n", nullptr};
    tunables_header_record* h = tunables_register_paths_root(components, outer);
    ASSERT_NE(h, nullptr);
    mount();
    EXPECT_EQ(list("n/net"), (std::vector<std::string>{".", "..", "core", "x"}));
    EXPECT_EQ(list("n/net/core"), (std::vector<std::string>{".", "..", "a", "b"}));
    std::string shown;
    EXPECT_EQ(rw("n/net/core/b", nullptr, &shown), 2);
    EXPECT_EQ(shown, "2\n");
    EXPECT_EQ(rw("n/net/x", "9"), 1);
    EXPECT_EQ(c, 9);
    // A duplicate in any part undoes every part registered before it.
    tunable_entry clash[] = {{.name = "y", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {.name = "core", .mode = 0555, .child = inner},
                             {}};
    const char* const net[] = {"n", "net", nullptr};
    // "y" is free, but the "core" part brings "a" and "b", which are already in n/net/core. The
    // call must take back "y" and leave the first registration's files in place.
    EXPECT_EQ(tunables_register_paths_root(net, clash), nullptr);
    EXPECT_FALSE(exists("n/net/y"));
    EXPECT_EQ(list("n/net/core"), (std::vector<std::string>{".", "..", "a", "b"}));
    // The one header returned stands for all the parts, so a single call removes net, core and the
    // "n" above them.
    tunables_table_unregister(h);
    EXPECT_FALSE(exists("n/net/x"));
    EXPECT_FALSE(exists("n"));
}


// Two sets under a root of their own: the root set carries links, each caller walks into the set
// its namespace picks, and the links and directories go with the last table standing for them.
tunables_set* chosen_set = nullptr;
// Zero means that the entry's own mode applies; another value replaces it for each entry of the
// root's sets.
u16 forced_mode = 0;

TEST_F(tunables_test, per_namespace_sets_are_reached_through_links) {
    // The operations capture nothing, so they read chosen_set and forced_mode from namespace
    // scope. Changing those two variables is how the test acts as a caller from another namespace.
    static tunables_set set_a, set_b;
    static tunables_root_record per_ns = {
        .default_set = &set_a,
        .lookup = [](tunables_root_record*, namespace_set*) { return chosen_set; },
        .permissions = [](tunables_root_record*, namespace_set*, const tunable_entry* e) {
            return forced_mode ? forced_mode : e->mode;
        }};
    // Answers 1 for the set the current caller would be given, so entries of the other set stay
    // hidden from it.
    auto visible = [](tunables_set* s) { return s == chosen_set ? 1 : 0; };
    tunables_set_init(&set_a, &per_ns, visible);
    tunables_set_init(&set_b, &per_ns, visible);
    tunable_entry ta[] = {{.name = "v", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                          {.name = "only_a", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                          {}};
    tunable_entry tb[] = {{.name = "v", .data = &b, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                          {.name = "only_a", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                          {}};
    tunable_entry clash[] = {{.name = "v", .data = &c, .max_length = 4, .mode = 0644, .handler = setting_int_vector},
                             {}};
    tunables_header_record* ha = tunables_table_register_core(&set_a, "ns/inner", ta);
    tunables_header_record* hb = tunables_table_register_core(&set_b, "ns//inner", tb);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    // A name may be used once per set: "v" exists in both sets without a conflict, but a second
    // "v" in set_a is refused.
    EXPECT_EQ(tunables_table_register_core(&set_a, "ns/inner", clash), nullptr);
    mount();
    std::string shown;
    // Returns to set_a after set_b, so an entry remembered for one set and wrongly reused for the
    // other would show the wrong value.
    for (auto [set, value] : {std::pair{&set_a, "1\n"}, std::pair{&set_b, "2\n"}, std::pair{&set_a, "1\n"}}) {
        chosen_set = set;
        EXPECT_EQ(rw("ns/inner/v", nullptr, &shown), 2);
        EXPECT_EQ(shown, value);
        // Both sets publish the same two names, yet each is listed once.
        EXPECT_EQ(list("ns/inner"), (std::vector<std::string>{".", "..", "only_a", "v"}));
    }
    forced_mode = 0444;  // the root's permissions operation overrides the entry's mode
    EXPECT_EQ(rw("ns/inner/v", "5"), -eperm);
    forced_mode = 0;
    EXPECT_EQ(rw("ns/inner/v", "5"), 1);
    // The loop ended on set_a, so the write reached a and not b.
    EXPECT_EQ(a, 5);
    // A set that never published the name: the link leads nowhere, and the listing skips it.
    tunables_table_unregister(ha);
    chosen_set = &set_a;
    EXPECT_EQ(rw("ns/inner/v", nullptr, &shown), -enoent);
    EXPECT_EQ(list("ns/inner"), (std::vector<std::string>{".", ".."}));
    chosen_set = &set_b;
    // set_b still has its table, so its link works although set_a's has nothing behind it.
    EXPECT_EQ(rw("ns/inner/v", nullptr, &shown), 2);
    tunables_table_unregister(hb);
    EXPECT_FALSE(exists("ns"));
    // Both tables are unregistered by now; the sets are retired after their last table has gone.
    tunables_set_retire(&set_a);
    tunables_set_retire(&set_b);
    chosen_set = nullptr;
}

}  // namespace
}  // namespace kern

#include <atomic>
#include <thread>

#include "pseudofs/tests/idle_cpu_runner.h"

namespace kern {
namespace {

// A handler whose call lasts until the table's remover is waiting for it. The first call moves
// its caller to CPU 2 before it returns, so its use is taken on one CPU and given back on another.
struct held_handler {
    static inline tunables_header_record* header;
    // Set after the unregistration has returned, so the handler can tell whether that happened
    // while it was still running.
    static inline std::atomic<bool> removed{false};
    static inline std::atomic<bool> returned_early{false};
    // Tells the remover that the second call has started and its use of the table is already
    // taken.
    static inline std::atomic<bool> inside{false};
    static inline bool move_cpu = false;
    static int call(tunable_entry*, int, void*, size_t* length, u64*) {
        *length = 0;
        if (move_cpu) {
            // CPU 2 gets the same running task first, because code that asks for the current task
            // after the switch looks in that CPU's slot.
            per_cpu(running_task, 2) = per_cpu(running_task, 0);
            host_set_current_cpu(2);
            return 0;
        }
        // Must be set before the wait below: the remover does not start until it sees this, and
        // the handler does not leave until the remover waits. In the other order neither thread
        // would go on.
        inside = true;
        while (!__atomic_load_n(&header->unregister_wait, __ATOMIC_ACQUIRE))
            std::this_thread::yield();
        // Gives a remover that wrongly fails to wait time to finish and set removed before it is
        // sampled.
        for (int i = 0; i < 1000; i++)
            std::this_thread::yield();
        returned_early = removed.load();
        return 0;
    }
};

TEST_F(tunables_test, unregistration_waits_for_running_calls_wherever_their_uses_were_counted) {
    tunable_entry t[] = {{.name = "h", .data = &a, .max_length = 4, .mode = 0644, .handler = held_handler::call}, {}};
    held_handler::header = tunables_register_path("held", t);
    ASSERT_NE(held_handler::header, nullptr);
    mount();
    direntry* d = walk("held/h");
    ASSERT_NE(d, nullptr);
    open_file f{};
    f.path = {mnt, d};
    const file_ops* ops = d->inode->default_file_ops;
    char* buffer = reinterpret_cast<char*>(user_good);
    s64 pos = 0;
    held_handler::move_cpu = true;
    // The use is taken on CPU 0 and given back on CPU 2, so neither CPU's count balances alone.
    // The unregistration below has to add them up to see one running call.
    EXPECT_EQ(ops->read(&f, buffer, 10, &pos), 0);
    // Back to CPU 0, and the borrowed slot of CPU 2 is emptied, so the task is current in one
    // place again before the second thread starts.
    host_set_current_cpu(0);
    per_cpu(running_task, 2) = nullptr;
    held_handler::move_cpu = false;
    held_handler::removed = false;
    held_handler::inside = false;
    std::thread remover([] {
        while (!held_handler::inside)
            std::this_thread::yield();
        // The main thread keeps acting as CPU 0 inside the handler, so the remover needs a CPU of
        // its own to wait on.
        run_as_cpu1_idle([] {
            tunables_table_unregister(held_handler::header);
            held_handler::removed = true;
        });
    });
    // Returns once the remover is waiting. The handler sets the length to 0, so the result is 0
    // here too.
    EXPECT_EQ(ops->read(&f, buffer, 10, &pos), 0);
    // The join makes sure the unregistration has finished before the flags are checked and the
    // file is read again.
    remover.join();
    EXPECT_FALSE(held_handler::returned_early);
    EXPECT_TRUE(held_handler::removed);
    pos = 0;
    EXPECT_EQ(ops->read(&f, buffer, 10, &pos), -enoent);
    direntry_put(d);
    EXPECT_FALSE(exists("held"));
}

// A tunable is read again from its start after a seek back: a program that rereads a setting
// through one descriptor seeks to 0 first.
TEST_F(tunables_test, files_seek_back_and_reread) {
    // Five digits and a newline make the six bytes expected from each read.
    a = 12345;
    tunable_entry t[] = {{.name = "s", .data = &a, .max_length = 4, .mode = 0644, .handler = setting_int_vector}, {}};
    ASSERT_NE(tunables_register_path("seek", t), nullptr);
    mount();
    direntry* d = walk("seek/s");
    ASSERT_NE(d, nullptr);
    open_file f{};
    f.path = {mnt, d};
    // file_seek() is given the file alone, so its mode, operations and inode are filled in by hand
    // as an open would have done.
    f.mode = file_mode_seekable;
    const file_ops* ops = d->inode->default_file_ops;
    f.ops = ops;
    f.inode = d->inode;
    if (ops->open) {
        ASSERT_EQ(ops->open(d->inode, &f), 0);
    }
    char* buf = reinterpret_cast<char*>(user_good);
    memset(buf, 0, 128);
    // The read uses the file's own position, the one file_seek() changes. With a separate
    // variable, as in rw(), the seek would have no effect on the next read.
    EXPECT_EQ(ops->read(&f, buf, 100, &f.position), 6);
    EXPECT_EQ(std::string(buf, 6), "12345\n");
    EXPECT_EQ(file_seek(&f, 0, seek_set), 0);
    EXPECT_EQ(ops->read(&f, buf, 100, &f.position), 6);
    EXPECT_EQ(std::string(buf, 6), "12345\n");
    // A seek returns the new position, and one into the middle of the text is accepted as well.
    EXPECT_EQ(file_seek(&f, 3, seek_set), 3);
    direntry_put(d);
}

}  // namespace
}  // namespace kern
