// A mounted in-memory instance as the running task's root, driven through the name-space
// calls: the rename rules (traps, type clashes, other mounts, a second name of the same file)
// with what a refused rename must leave as it was, what successful renames change, and
// directory reading across creations, removals and seeks.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "memory/tests/ramstore_fixture.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/fs_event.h"
#include "vfs/objects/mount.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"

namespace kern {
namespace {

struct event {
    void* target;
    u32 mask;
    u32 cookie;
};
std::vector<event> events;
void record(void* target, u32 mask, const char*, u32 cookie) { events.push_back({target, mask, cookie}); }

class ramstore_tree : public ramstore_fixture {
protected:
    mount_public* top = nullptr;
    mount_public* sub = nullptr;
    mount_ns_record* ns = nullptr;
    fs_context ctx{};

    void SetUp() override {
        ramstore_fixture::SetUp();
        top = mount("inodes=100");
        ASSERT_FALSE(is_err(top));
        mount_hold(top);
        ns = mount_ns_create(top);
        spinlock_init(&ctx.lock, "fs");
        ctx.umask = 022;
        path_pair root = {top, top->root};
        fs_context_root_set(&ctx, &root);
        fs_context_pwd_set(&ctx, &root);
        self->fs = &ctx;
        for (const char* d : {"/a", "/a/sub", "/full", "/empty", "/mnt"})
            ASSERT_EQ(mkdir_call(user(d), 0755), 0) << d;
        for (const char* f : {"/a/f", "/full/x", "/file", "/file2"})
            ASSERT_EQ(mknod_call(user(f), inode_mode_regular | 0644, 0), 0) << f;
        ASSERT_EQ(link_call(user("/file"), user("/hl", 1)), 0);
        // A second instance on /mnt.
        sub = mount("");
        ASSERT_FALSE(is_err(sub));
        mount_hold(sub);
        path_pair at{};
        ASSERT_EQ(path_lookup_kernel("/mnt", 0, &at), 0);
        ASSERT_EQ(mount_attach_recursive(mount_of(sub), &at, nullptr), 0);
        path_drop(&at);
        ASSERT_EQ(mknod_call(user("/mnt/m"), inode_mode_regular | 0644, 0), 0);
    }
    void TearDown() override {
        fs_event_recorder = nullptr;
        self->fs = nullptr;
        path_drop(&ctx.root);
        path_drop(&ctx.pwd);
        mount_ns_put(ns);
        ramstore_fixture::TearDown();
    }

    // Names copied into user memory; slot 1 keeps a second name apart from the first.
    static const char* user(const char* path, int slot = 0) {
        char* u = reinterpret_cast<char*>(user_good) + slot * 4096;
        strcpy(u, path);
        return u;
    }
    // The inode a path names (names stay cached: the instance holds them), or null.
    static inode_record* at(const char* path) {
        path_pair p{};
        if (path_lookup_kernel(path, 0, &p))
            return nullptr;
        inode_record* i = p.entry->inode;
        path_drop(&p);
        return i;
    }
    long rename(const char* from, const char* to) { return rename_call(user(from), user(to, 1)); }

    // What a refused rename must leave as it was: the names, the inodes behind them, link
    // counts, directory sizes and the inode slots.
    std::string state() {
        std::string s;
        for (const char* p : {"/", "/a", "/a/sub", "/a/f", "/full", "/full/x", "/empty", "/file", "/file2", "/hl",
                              "/mnt", "/mnt/m", "/z"}) {
            inode_record* i = at(p);
            s += p;
            s += i ? ":" + std::to_string(i->number) + "/" + std::to_string(i->link_count) + "/" +
                         std::to_string(inode_size_read(i))
                   : ":-";
            s += " ";
        }
        return s + std::to_string(inst(top)->free_inodes);
    }
};

TEST_F(ramstore_tree, refused_renames_change_nothing_and_send_nothing) {
    struct row {
        const char *from, *to;
        long result;
    } rows[] = {
        {"/a", "/a/sub/a2", -einval},      // into its own subdirectory
        {"/a", "/a/sub", -einval},
        {"/a/sub", "/a", -enotempty},      // onto an ancestor of the source
        {"/empty", "/full", -enotempty},   // over a directory that is not empty
        {"/empty", "/file", -enotdir},     // directory over a file
        {"/file", "/empty", -eisdir},      // file over a directory
        {"/file", "/mnt/y", -exdev},       // across mounts, both ways
        {"/mnt/m", "/z", -exdev},
        {"/file/", "/z", -enotdir},        // a file named as a directory
        {"/file", "/z/", -enotdir},
        {"/a/.", "/z", -ebusy},
        {"/z", "/a/..", -ebusy},
        {"/", "/z", -ebusy},
        {"/mnt", "/z", -ebusy},            // a mount point stays where it is
        {"/nothing", "/z", -enoent},
        {"/nothing/x", "/z", -enoent},
        {"/file", "/nothing/z", -enoent},
        // Two names of one file, and a name onto itself: success that changes nothing.
        {"/file", "/hl", 0},
        {"/a", "/a", 0},
    };
    std::string before = state();
    for (const row& r : rows) {
        events.clear();
        fs_event_recorder = record;
        EXPECT_EQ(rename(r.from, r.to), r.result) << r.from << " -> " << r.to;
        fs_event_recorder = nullptr;
        EXPECT_EQ(state(), before) << r.from << " -> " << r.to;
        EXPECT_TRUE(events.empty()) << r.from << " -> " << r.to;
    }
    // A sticky directory: a stranger may neither move nor replace another user's name.
    ASSERT_EQ(mkdir_call(user("/tmp"), 0777), 0);
    at("/tmp")->mode = inode_mode_directory | 01777;
    ASSERT_EQ(mknod_call(user("/tmp/mine"), inode_mode_regular | 0666, 0), 0);
    become(1000, 1000, false);
    ASSERT_EQ(mknod_call(user("/tmp/theirs"), inode_mode_regular | 0666, 0), 0);
    EXPECT_EQ(rename("/tmp/mine", "/tmp/other"), -eperm);
    EXPECT_EQ(rename("/tmp/theirs", "/tmp/mine"), -eperm);
    EXPECT_EQ(rename("/tmp/theirs", "/tmp/t2"), 0);
    become(0, 0, true);
    EXPECT_NE(at("/tmp/mine"), nullptr);
}

TEST_F(ramstore_tree, renames_move_names_sizes_links_and_slots) {
    inode_record* root = at("/");
    inode_record* a = at("/a");
    inode_record* file2 = at("/file2");
    u32 free_slots = inst(top)->free_inodes;
    // A new name in another directory: the sizes move, one event pair shares one cookie.
    events.clear();
    fs_event_recorder = record;
    ASSERT_EQ(rename("/file2", "/a/moved"), 0);
    fs_event_recorder = nullptr;
    EXPECT_EQ(at("/file2"), nullptr);
    EXPECT_EQ(at("/a/moved"), file2);
    EXPECT_EQ(inode_size_read(root), 40 + 20 * 6);  // a full empty file hl mnt, less file2
    EXPECT_EQ(inode_size_read(a), 40 + 20 * 3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].target, root);
    EXPECT_EQ(events[0].mask, 0x08000040u);
    EXPECT_EQ(events[1].target, a);
    EXPECT_EQ(events[1].mask, 0x08000080u);
    EXPECT_NE(events[0].cookie, 0u);
    EXPECT_EQ(events[0].cookie, events[1].cookie);
    EXPECT_EQ(events[2].target, file2);
    EXPECT_EQ(events[2].mask, 0x800u);
    // Over a file with a second name: that name keeps the old file, one slot comes back.
    inode_record* old_file = at("/file");
    ASSERT_EQ(rename("/a/moved", "/file"), 0);
    EXPECT_EQ(at("/file"), file2);
    EXPECT_EQ(at("/hl"), old_file);
    EXPECT_EQ(old_file->link_count, 1u);
    EXPECT_EQ(inst(top)->free_inodes, free_slots + 1);
    EXPECT_EQ(inode_size_read(a), 40 + 20 * 2);
    // A directory over an empty directory elsewhere: the parents' link counts follow, the
    // replaced directory goes and gives its slot back.
    u32 root_links = root->link_count, a_links = a->link_count;
    ASSERT_EQ(rename("/empty", "/a/sub"), 0);
    EXPECT_EQ(root->link_count, root_links - 1);
    EXPECT_EQ(a->link_count, a_links);
    EXPECT_EQ(at("/empty"), nullptr);
    EXPECT_EQ(at("/a/sub")->link_count, 2u);
    EXPECT_EQ(inst(top)->free_inodes, free_slots + 2);
    // A directory to a new name in another directory moves one link between the parents;
    // within one directory the moved-from event says so.
    ASSERT_EQ(rename("/a/sub", "/sub2"), 0);
    EXPECT_EQ(root->link_count, root_links);
    EXPECT_EQ(a->link_count, a_links - 1);
    events.clear();
    fs_event_recorder = record;
    ASSERT_EQ(rename("/sub2", "/sub3"), 0);
    fs_event_recorder = nullptr;
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].mask, 0x08000040u | 0x10000000u | 0x40000000u);
    // A moved directory's ".." names its new parent.
    ASSERT_EQ(mkdir_call(user("/sub3/in"), 0755), 0);
    ASSERT_EQ(rename("/sub3", "/a/back"), 0);
    EXPECT_EQ(at("/a/back/in/../.."), a);
    EXPECT_EQ(inode_size_read(root), 40 + 20 * 5);  // a full file hl mnt
}

TEST_F(ramstore_tree, directory_positions_across_creations_removals_and_seeks) {
    ASSERT_EQ(mkdir_call(user("/d"), 0755), 0);
    std::set<std::string> names;
    for (int k = 0; k < 10; k++) {
        std::string n = "/d/n" + std::to_string(k);
        ASSERT_EQ(mknod_call(user(n.c_str()), inode_mode_regular | 0644, 0), 0);
        names.insert(n.substr(3));
    }
    path_pair d{};
    ASSERT_EQ(path_lookup_kernel("/d", 0, &d), 0);
    open_file* f = open(top, d.entry);
    ASSERT_EQ(f->ops->open(d.entry->inode, f), 0);
    auto read_some = [&](u32 room) {
        dir_listing l;
        l.room = room;
        EXPECT_EQ(f->ops->readdir(f, &l, record_entry), 0);
        return l;
    };
    // A whole listing, and the same again from a position saved in the middle.
    dir_listing all = read_some(1000);
    ASSERT_EQ(all.names.size(), 12u);
    EXPECT_EQ(std::set<std::string>(all.names.begin() + 2, all.names.end()), names);
    EXPECT_EQ(f->ops->seek(f, 7, 0), 7);
    dir_listing tail = read_some(1000);
    EXPECT_EQ(tail.names, std::vector<std::string>(all.names.begin() + 7, all.names.end()));
    EXPECT_EQ(tail.positions.front(), 7);
    // Reading on across changes: half read, then names are created and removed (one read
    // already, one not yet); every name that stayed comes exactly once, a removed one that was
    // not read yet never comes.
    EXPECT_EQ(f->ops->seek(f, 0, 0), 0);
    dir_listing first = read_some(6);
    s64 saved = f->position;
    EXPECT_EQ(saved, 6);
    std::string read_gone = first.names[3];
    std::string unread_gone;
    for (const std::string& n : names)
        if (std::find(first.names.begin(), first.names.end(), n) == first.names.end()) {
            unread_gone = n;
            break;
        }
    ASSERT_FALSE(unread_gone.empty());
    for (const char* n : {"/d/new1", "/d/new2"})
        ASSERT_EQ(mknod_call(user(n), inode_mode_regular | 0644, 0), 0);
    ASSERT_EQ(unlink_call(user(("/d/" + read_gone).c_str())), 0);
    ASSERT_EQ(unlink_call(user(("/d/" + unread_gone).c_str())), 0);
    // Seeking to the position already held keeps the place.
    EXPECT_EQ(f->ops->seek(f, saved, 0), saved);
    dir_listing rest = read_some(1000);
    std::map<std::string, int> seen;
    for (auto* l : {&first, &rest})
        for (const std::string& n : l->names)
            seen[n]++;
    for (const std::string& n : names) {
        if (n == unread_gone)
            EXPECT_EQ(seen.count(n), 0u) << n;
        else
            EXPECT_EQ(seen[n], 1) << n;
    }
    for (auto& [n, count] : seen)
        EXPECT_EQ(count, 1) << n;
    for (size_t k = 0; k < rest.positions.size(); k++)
        EXPECT_EQ(rest.positions[k], saved + s64(k));
    // From the start again: exactly the names there are now.
    EXPECT_EQ(f->ops->seek(f, 0, 0), 0);
    dir_listing now = read_some(1000);
    std::set<std::string> want = names;
    want.erase(read_gone);
    want.erase(unread_gone);
    want.insert("new1");
    want.insert("new2");
    EXPECT_EQ(std::set<std::string>(now.names.begin() + 2, now.names.end()), want);
    EXPECT_EQ(now.names.size(), want.size() + 2);
    file_put(f);
    path_drop(&d);
}

}  // namespace
}  // namespace kern
