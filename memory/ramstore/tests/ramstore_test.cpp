// The in-memory file system on real instances: the option table, limits and remount, holes,
// page accounting with its one recalculation, names and directory sizes, links, symbolic links,
// extended attributes, handles and the creation mask; names are driven through the directory
// inode operations, as the name-space calls drive them.
#include <cstring>
#include <string>
#include <vector>

#include "memory/cache/file_io.h"
#include "vfs/files/read_write.h"
#include "memory/space/pagetable.h"
#include "memory/tests/ramstore_fixture.h"
#include "core/identity/per_user.h"
#include "core/process/resource_limit.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal_records.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/fs_stats.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/tests/link_walk.h"

namespace kern {
namespace {

using ramstore_test = ramstore_fixture;

TEST_F(ramstore_test, option_table) {
    struct row {
        const char* text;
        int result;
        u32 pages, inodes;
        u16 mode;
        u32 uid;
    } rows[] = {
        {"size=50%", 0, 500, 7, 01777, 0},           // of 1000 RAM pages
        {"size=1M", 0, 256, 7, 01777, 0},
        {"size=4097", 0, 2, 7, 01777, 0},            // rounded up to pages
        {",,pages=10,inodes=20", 0, 10, 20, 01777, 0},
        {"mode=0700,uid=0x10", 0, 9, 7, 0700, 16},
        {"mode=017777", 0, 9, 7, 07777, 0},          // masked
        {"pages=5,6", 1, 9, 7, 01777, 0},            // ",6" stays in the value
        {"pages", 1, 9, 7, 01777, 0},                // no '='
        {"colour=red", 1, 9, 7, 01777, 0},
        {"pages=abc", 1, 9, 7, 01777, 0},
        {"size=10%x", 1, 9, 7, 01777, 0},
        {"size=4503599627370496%", 1, 9, 7, 01777, 0},  // 2^52 x 4096 x 1000 leaves 64 bits
        {"size=0xffffffffffffffff", 1, 9, 7, 01777, 0},
        {"policy=default", 1, 9, 7, 01777, 0},
        {"mode=9", 1, 9, 7, 01777, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        ramstore_instance in = {};
        in.max_pages = 9;
        in.max_inodes = 7;
        in.mode = 01777;
        std::string t = r.text;
        EXPECT_EQ(ramstore_option_parse(t.data(), &in, false), r.result);
        EXPECT_EQ(in.max_pages, r.pages);
        EXPECT_EQ(in.max_inodes, r.inodes);
        EXPECT_EQ(in.mode, r.mode);
        EXPECT_EQ(in.owner, r.uid);
    }
    // Remounts change limits only.
    ramstore_instance in = {};
    in.mode = 01777;
    std::string t = "mode=0700,uid=5,pages=3";
    EXPECT_EQ(ramstore_option_parse(t.data(), &in, true), 0);
    EXPECT_EQ(in.mode, 01777);
    EXPECT_EQ(in.owner, 0u);
    EXPECT_EQ(in.max_pages, 3u);
    // A bad option fails the mount.
    EXPECT_EQ(ptr_err(mount("pages=x")), -einval);
}

TEST_F(ramstore_test, defaults_statistics_and_remount_below_use) {
    mount_public* m = mount("");
    ASSERT_FALSE(is_err(m));
    EXPECT_EQ(inst(m)->max_pages, 500u);
    EXPECT_EQ(inst(m)->max_inodes, 500u);
    EXPECT_EQ(m->root->inode->mode, inode_mode_directory | 01777);
    mount_public* l = mount("pages=4,inodes=10");
    ASSERT_FALSE(is_err(l));
    direntry* e = create(l->root, "f");
    open_file* f = open(l, e);
    std::vector<u8> data(4 * page_size, 7);
    EXPECT_EQ(write(f, data.data(), u32(data.size()), 0), long(data.size()));
    EXPECT_EQ(e->inode->blocks, 32u);
    fs_stats_record st = {};
    EXPECT_EQ(ramstore_statfs(l->root, &st), 0);
    EXPECT_EQ(st.type, ramstore_magic);
    EXPECT_EQ(st.blocks, 4u);
    EXPECT_EQ(st.free_blocks, 0u);
    EXPECT_EQ(st.files, 10u);
    EXPECT_EQ(st.free_files, 8u);  // the root and the file
    // Five more bytes need a fifth page: -28 once the recalculation found nothing to give back.
    EXPECT_EQ(write(f, data.data(), 5, 4 * page_size), -enospc);
    std::string lower = "pages=2";
    EXPECT_EQ(ramstore_remount(l->sb, nullptr, lower.data()), -einval);
    EXPECT_EQ(inst(l)->max_pages, 4u);
    std::string few = "inodes=1";
    EXPECT_EQ(ramstore_remount(l->sb, nullptr, few.data()), -einval);
    std::string more = "pages=8,inodes=20";
    EXPECT_EQ(ramstore_remount(l->sb, nullptr, more.data()), 0);
    EXPECT_EQ(inst(l)->max_pages, 8u);
    EXPECT_EQ(inst(l)->free_inodes, 18u);
    // Unlimited cannot become limited.
    std::string limit = "pages=10", none = "pages=0", again = "pages=10";
    EXPECT_EQ(ramstore_remount(m->sb, nullptr, limit.data()), 0);  // m has the default limit
    EXPECT_EQ(ramstore_remount(m->sb, nullptr, none.data()), 0);
    EXPECT_EQ(ramstore_remount(m->sb, nullptr, again.data()), -einval);
    file_put(f);
}

TEST_F(ramstore_test, a_page_freed_behind_the_files_back_is_found_by_the_recalculation) {
    mount_public* l = mount("pages=2");
    ASSERT_FALSE(is_err(l));
    direntry* e = create(l->root, "f");
    open_file* f = open(l, e);
    std::vector<u8> data(2 * page_size, 1);
    ASSERT_EQ(write(f, data.data(), u32(data.size()), 0), long(data.size()));
    // Page 1 leaves the cache without the file system's knowledge.
    page_record* p = page_cache_find_locked(&e->inode->data, 1);
    ASSERT_NE(p, nullptr);
    page_flag_clear(p, pg_dirty);
    page_cache_delete(p);
    page_unlock_and_wake(p);
    page_ref_drop(p);
    EXPECT_EQ(write(f, data.data(), 10, page_size), 10);
    EXPECT_EQ(ramstore_of(e->inode)->allocated, 2u);
    EXPECT_EQ(batched_counter_sum(&inst(l)->used_pages), 2);
    file_put(f);
}

TEST_F(ramstore_test, holes_read_as_zeros_without_pages_and_kernel_reads_fill_them) {
    mount_public* m = mount("");
    direntry* e = create(m->root, "sparse");
    attr_change_request r = {};
    r.valid = attr_size;
    r.size = 3 * page_size - 10;
    ASSERT_EQ(ramstore_setattr(e, &r), 0);
    open_file* f = open(m, e);
    std::vector<u8> buf(4 * page_size, 0xee);
    EXPECT_EQ(read(f, buf.data(), u32(buf.size()), 0), long(3 * page_size - 10));
    for (u32 i = 0; i < 3 * page_size - 10; ++i)
        ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[3 * page_size - 10], 0xee);
    EXPECT_EQ(e->inode->data.page_count, 0u);
    EXPECT_EQ(e->inode->blocks, 0u);
    EXPECT_EQ(kernel_read(f, buf.data(), u32(buf.size()), 0), long(3 * page_size - 10));
    EXPECT_EQ(e->inode->data.page_count, 3u);
    page_record* p = page_cache_find(&e->inode->data, 2);
    EXPECT_TRUE(page_flag_test(p, pg_dirty));
    page_ref_drop(p);
    // Write-out keeps the page: it is dirty again afterwards.
    EXPECT_EQ(mapping_writeout_wait(&e->inode->data), 0);
    EXPECT_EQ(e->inode->data.page_count, 3u);
    // A write past the end grows the size to the end of the bytes copied; a shrink mid-page
    // zeroes the tail of the kept page.
    std::vector<u8> d(100, 0x33);
    EXPECT_EQ(write(f, d.data(), 100, 5 * page_size), 100);
    EXPECT_EQ(inode_size_read(e->inode), 5 * page_size + 100);
    r.size = 5 * page_size + 10;
    ASSERT_EQ(ramstore_setattr(e, &r), 0);
    r.size = 5 * page_size + 100;
    ASSERT_EQ(ramstore_setattr(e, &r), 0);
    EXPECT_EQ(read(f, buf.data(), 100, 5 * page_size), 100);
    EXPECT_EQ(buf[9], 0x33);
    EXPECT_EQ(buf[10], 0);
    r.size = 0;
    ASSERT_EQ(ramstore_setattr(e, &r), 0);
    EXPECT_EQ(e->inode->data.page_count, 0u);
    EXPECT_EQ(e->inode->blocks, 0u);
    file_put(f);
}

// What a store through a shared mapping put past a file's end, in its last page, reads as
// zeros once the file grows over it: by a size change or by a write further on.
TEST_F(ramstore_test, bytes_mapped_past_the_end_read_as_zeros_once_the_file_grows) {
    mount_public* m = mount("");
    for (bool by_write : {false, true}) {
        SCOPED_TRACE(by_write ? "write further on" : "size change");
        direntry* e = create(m->root, by_write ? "written" : "resized");
        open_file* f = open(m, e);
        std::vector<u8> head(100, 'h');
        ASSERT_EQ(write(f, head.data(), 100, 0), 100);
        page_record* p = page_cache_find(&e->inode->data, 0);
        ASSERT_NE(p, nullptr);
        memset(static_cast<char*>(page_address(p)) + 200, 'X', 50);
        page_mark_dirty(p);
        page_ref_drop(p);
        if (by_write) {
            EXPECT_EQ(write(f, "tail", 4, 6000), 4);
        } else {
            attr_change_request r = {};
            r.valid = attr_size;
            r.size = 8192;
            ASSERT_EQ(ramstore_setattr(e, &r), 0);
        }
        std::vector<u8> buf(page_size, 0xee);
        EXPECT_EQ(read(f, buf.data(), page_size, 0), long(page_size));
        for (u32 i = 100; i < page_size; ++i)
            ASSERT_EQ(buf[i], 0) << i;
        file_put(f);
    }
}

TEST_F(ramstore_test, names_directory_sizes_links_and_the_inode_limit) {
    mount_public* m = mount("inodes=4");
    inode_record* root = m->root->inode;
    EXPECT_EQ(inode_size_read(root), 40);
    direntry* a = create(m->root, "a");
    direntry* d = entry(m->root, "d");
    ASSERT_EQ(root->ops->mkdir(root, d, 0755), 0);
    EXPECT_EQ(root->link_count, 3u);
    EXPECT_EQ(inode_size_read(root), 80);
    direntry* b = create(d, "b");
    (void)b;
    // Four inodes in use: a hard link needs a slot too, and no inode is made for it.
    direntry* l = entry(m->root, "l");
    EXPECT_EQ(root->ops->link(a, root, l), -enospc);
    EXPECT_TRUE(direntry_is_negative(l));
    EXPECT_EQ(root->ops->rmdir(root, d), -enotempty);
    EXPECT_EQ(d->inode->ops->unlink(d->inode, b), 0);
    EXPECT_EQ(inode_size_read(d->inode), 40);
    held.erase(std::find(held.begin(), held.end(), b));
    direntry_put(b);
    EXPECT_EQ(root->ops->link(a, root, l), 0);
    EXPECT_EQ(a->inode->link_count, 2u);
    EXPECT_EQ(inode_size_read(root), 100);
    EXPECT_EQ(root->ops->rmdir(root, d), 0);
    EXPECT_EQ(root->link_count, 2u);
    EXPECT_EQ(inode_size_read(root), 80);
    held.erase(std::find(held.begin(), held.end(), d));
    direntry_put(d);  // the directory's inode and slot go with its last entry reference
    EXPECT_EQ(root->ops->unlink(root, l), 0);  // a second name gives its slot back at once
    EXPECT_EQ(a->inode->link_count, 1u);
    EXPECT_EQ(inode_size_read(root), 60);
    direntry* x = entry(m->root, "x");
    ASSERT_EQ(root->ops->mkdir(root, x, 0755), 0);
    // Renames: over a directory that is not empty -39, onto a new name the sizes stay.
    direntry* y = create(x, "y");
    (void)y;
    EXPECT_EQ(root->ops->rename(root, a, root, x), -enotempty);
    direntry* n = entry(x, "n");
    EXPECT_EQ(root->ops->rename(root, a, x->inode, n), 0);
    EXPECT_EQ(inode_size_read(root), 60);
    EXPECT_EQ(inode_size_read(x->inode), 80);
}

TEST_F(ramstore_test, directories_read_through_a_cursor_and_seek_by_listed_children) {
    mount_public* m = mount("");
    for (const char* n : {"a", "b", "c", "d"})
        create(m->root, n);
    direntry* gone = create(m->root, "gone");
    ASSERT_EQ(m->root->inode->ops->unlink(m->root->inode, gone), 0);
    direntry_delete(gone);  // as the name-space call does: negative (or unhashed), not listed
    open_file* f = open(m, m->root);
    ASSERT_EQ(f->ops->open(m->root->inode, f), 0);
    dir_listing one;
    one.room = 1;
    EXPECT_EQ(f->ops->readdir(f, &one, record_entry), 0);
    EXPECT_EQ(one.names, std::vector<std::string>{"."});
    dir_listing rest;
    EXPECT_EQ(f->ops->readdir(f, &rest, record_entry), 0);
    ASSERT_EQ(rest.names.size(), 5u);
    EXPECT_EQ(rest.names[0], "..");
    EXPECT_EQ(rest.positions[4], 5);
    EXPECT_EQ(f->position, 6);
    // Offset 5: after the third listed child, so one name is left.
    EXPECT_EQ(f->ops->seek(f, 5, 0), 5);
    dir_listing tail;
    EXPECT_EQ(f->ops->readdir(f, &tail, record_entry), 0);
    ASSERT_EQ(tail.names.size(), 1u);
    EXPECT_EQ(tail.names[0], rest.names[4]);
    EXPECT_EQ(f->ops->seek(f, -1, 1), 5);
    EXPECT_EQ(f->ops->seek(f, -7, 1), -einval);
    EXPECT_EQ(f->ops->seek(f, 0, 2), -einval);
    EXPECT_EQ(f->ops->read(f, nullptr, 1, &f->position), -eisdir);
    file_put(f);
}

TEST_F(ramstore_test, creation_mask_and_symbolic_link_lengths) {
    mount_public* m = mount("");
    inode_record* root = m->root->inode;
    direntry* f = create(m->root, "f", 0666);
    EXPECT_EQ(f->inode->mode & 0777, 0644);  // 022 from the task's context
    std::string t127(127, 'a'), t128(128, 'b'), t4096(4096, 'c'), t4095(4095, 'd');
    direntry* s1 = entry(m->root, "s1");
    ASSERT_EQ(root->ops->symlink(root, s1, t127.c_str()), 0);
    EXPECT_EQ(s1->inode->ops, &ramstore_short_link_ops);
    EXPECT_EQ(inode_size_read(s1->inode), 127);
    EXPECT_STREQ(ramstore_of(s1->inode)->link_text, t127.c_str());
    direntry* s2 = entry(m->root, "s2");
    ASSERT_EQ(root->ops->symlink(root, s2, t128.c_str()), 0);
    EXPECT_EQ(s2->inode->ops, &ramstore_page_link_ops);
    EXPECT_EQ(s2->inode->data.page_count, 1u);
    direntry* s3 = entry(m->root, "s3");
    ASSERT_EQ(root->ops->symlink(root, s3, t4095.c_str()), 0);
    page_record* p = page_cache_find(&s3->inode->data, 0);
    EXPECT_EQ(std::string(static_cast<char*>(page_address(p))), t4095);
    page_ref_drop(p);
    // Following: a short link hands its copy, a page link the mapped page until put.
    lookup_state st = {};
    st.depth = 1;
    EXPECT_EQ(s1->inode->ops->follow_link(s1, &st), nullptr);
    EXPECT_STREQ(st.saved_names[1], t127.c_str());
    void* cookie = s2->inode->ops->follow_link(s2, &st);
    ASSERT_NE(cookie, nullptr);
    EXPECT_STREQ(st.saved_names[1], t128.c_str());
    s2->inode->ops->put_link(s2, &st, cookie);
    EXPECT_EQ(page_ref_count(static_cast<page_record*>(cookie)), 1u);  // the cache's own
    direntry* s4 = entry(m->root, "s4");
    EXPECT_EQ(root->ops->symlink(root, s4, t4096.c_str()), -enametoolong);
    EXPECT_TRUE(direntry_is_negative(s4));
}

// Short links (an allocated copy of the text) and page links (past 127 bytes), absolute and
// relative, crossed by walks as open, status and change-directory make them, and read back.
TEST_F(ramstore_test, paths_through_short_and_page_links) {
    mount_public* m = mount("");
    link_walk w;
    w.enter(self, m);
    ASSERT_EQ(mkdir_call(w.user_name("/usr"), 0755), 0);
    ASSERT_EQ(mkdir_call(w.user_name("/usr/bin"), 0755), 0);
    ASSERT_EQ(mknod_call(w.user_name("/usr/bin/prog"), inode_mode_regular | 0755, 0), 0);
    const std::string page_text = "/usr/bin/" + std::string(200, '/') + "prog";
    const std::string page_dir = "../" + std::string(150, '/') + "usr/bin";
    struct {
        std::string text, name;
    } links[] = {
        {"usr/bin", "/bin"},        {"/usr/bin/prog", "/abs"},     {page_text, "/page"},
        {page_dir, "/usr/page_dir"}, {"../../bin/prog", "/usr/bin/up"}, {"loop", "/loop"},
        {"/no/such", "/dangling"},
    };
    for (auto& l : links)
        ASSERT_EQ(w.make_link(l.text, l.name), 0) << l.name;
    long prog = w.resolve("/usr/bin/prog", 0), usr_bin = w.resolve("/usr/bin", 0);
    struct {
        const char* path;
        long want;
    } cases[] = {
        {"/bin/prog", prog},     {"bin/prog", prog},       {"/abs", prog},          {"/page", prog},
        {"/usr/page_dir/", usr_bin}, {"/bin/up", prog},    {"/loop", -eloop},       {"/dangling", -enoent},
        {"/abs/x", -enotdir},
    };
    for (auto& c : cases) {
        EXPECT_EQ(w.resolve(c.path), c.want) << c.path;
        EXPECT_EQ(w.status_number(c.path), c.want) << c.path;
    }
    EXPECT_EQ(w.read_link("/bin"), "usr/bin");
    EXPECT_EQ(w.read_link("/page"), page_text);
    EXPECT_EQ(w.read_link("/page", 4), "/usr");
    EXPECT_EQ(w.read_link("/usr"), "error -22");
    EXPECT_EQ(w.change_dir("/usr/page_dir"), usr_bin);
    EXPECT_EQ(w.resolve("up"), prog);
    EXPECT_EQ(w.change_dir("/abs"), -enotdir);
    w.leave();
}

TEST_F(ramstore_test, extended_attributes_and_handles) {
    mount_public* m = mount("");
    direntry* f = create(m->root, "f");
    EXPECT_EQ(ramstore_xattr_set_op(f, "trusted.t", "v1", 2, 0), 0);
    EXPECT_EQ(ramstore_xattr_set_op(f, "security.s", "", 0, 0), 0);  // kept, empty
    EXPECT_EQ(ramstore_xattr_set_op(f, "security.s", "x", 1, 0x1), -eexist);
    EXPECT_EQ(ramstore_xattr_set_op(f, "security.n", "x", 1, 0x2), -61);
    EXPECT_EQ(ramstore_xattr_set_op(f, "user.u", "x", 1, 0), -95);
    EXPECT_EQ(ramstore_xattr_set_op(f, "security.", "x", 1, 0), -einval);
    EXPECT_EQ(ramstore_xattr_get(f, "security.s", nullptr, 0), 0);
    char v[4];
    EXPECT_EQ(ramstore_xattr_get(f, "trusted.t", v, 1), -erange);
    EXPECT_EQ(ramstore_xattr_get(f, "trusted.t", v, 4), 2);
    EXPECT_EQ(ramstore_xattr_get(f, "trusted.none", v, 4), -61);
    char list[64];
    EXPECT_EQ(ramstore_xattr_list(f, list, sizeof list), 10 + 11);
    become(1000, 1000, false);
    EXPECT_EQ(ramstore_xattr_list(f, list, sizeof list), 11);
    EXPECT_STREQ(list, "security.s");
    EXPECT_EQ(ramstore_xattr_list(f, list, 5), -erange);
    become(0, 0, true);
    EXPECT_EQ(ramstore_xattr_remove(f, "trusted.t"), 0);
    EXPECT_EQ(ramstore_xattr_remove(f, "trusted.t"), -61);
    // Handles: two words are not enough; three find the entry again.
    u32 h[3] = {};
    int len = 2;
    EXPECT_EQ(ramstore_handle_encode(f->inode, h, &len, 0), 255);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(ramstore_handle_encode(f->inode, h, &len, 0), 1);
    EXPECT_EQ(h[1], f->inode->number);
    direntry* back = ramstore_handle_to_entry(m->sb, h, 3, 1);
    EXPECT_EQ(back, f);
    if (back)
        direntry_put(back);
    EXPECT_EQ(ramstore_handle_to_entry(m->sb, h, 2, 1), nullptr);
    h[2] = 1;
    EXPECT_EQ(ramstore_handle_to_entry(m->sb, h, 3, 1), nullptr);
    EXPECT_EQ(ptr_err(ramstore_get_parent(f)), -estale);
    inode_hash_remove(f->inode);
}

TEST_F(ramstore_test, locking_in_memory_charges_the_user_once_and_marks_the_mapping) {
    mount_public* m = mount("");
    direntry* a = create(m->root, "a");
    direntry* b = create(m->root, "b");
    open_file* fa = open(m, a);
    open_file* fb = open(m, b);
    std::vector<u8> data(3 * page_size, 5);
    ASSERT_EQ(write(fa, data.data(), 3 * page_size - 100, 0), long(3 * page_size - 100));  // 3 pages
    ASSERT_EQ(write(fb, data.data(), page_size + 1, 0), long(page_size + 1));            // 2 pages
    process_signal_record sig = {};
    resource_limits_default(sig.limits);
    sig.limits[limit_memlock].current = 4 * page_size;
    process_signal_record* saved_sig = self->signal_record;
    self->signal_record = &sig;
    become(1000, 1000, false);
    per_user_record* user = user_record_get_or_add(&initial_user_namespace, 1000);
    ASSERT_NE(user, nullptr);
    s32 refs = user->ref_count;
    auto locked = [](direntry* e) {
        return std::make_pair((ramstore_of(e->inode)->flags & ramstore_locked) != 0,
                              (e->inode->data.flags & mapping_flag_unevictable) != 0);
    };
    const auto yes = std::make_pair(true, true), no = std::make_pair(false, false);
    EXPECT_EQ(ramstore_lock(fa, 1, user), 0);
    EXPECT_EQ(locked(a), yes);
    EXPECT_EQ(ramstore_lock(fa, 1, user), 0);  // already locked: charged once
    EXPECT_EQ(user->locked_shared_pages, 3);
    EXPECT_EQ(user->ref_count, refs + 1);
    // Two more pages pass the four the limit allows: refused, nothing changed; the capability
    // to lock memory lets it through.
    EXPECT_EQ(ramstore_lock(fb, 1, user), -enomem);
    EXPECT_EQ(locked(b), no);
    EXPECT_EQ(user->locked_shared_pages, 3);
    EXPECT_EQ(user->ref_count, refs + 1);
    become(1000, 1000, true);
    EXPECT_EQ(ramstore_lock(fb, 1, user), 0);
    EXPECT_EQ(user->locked_shared_pages, 5);
    // Unlocking needs the user that was charged; a file not locked has nothing to give back.
    EXPECT_EQ(ramstore_lock(fa, 0, nullptr), 0);
    EXPECT_EQ(locked(a), yes);
    EXPECT_EQ(ramstore_lock(fa, 0, user), 0);
    EXPECT_EQ(locked(a), no);
    EXPECT_EQ(ramstore_lock(fa, 0, user), 0);
    EXPECT_EQ(user->locked_shared_pages, 2);
    EXPECT_EQ(ramstore_lock(fb, 0, user), 0);
    EXPECT_EQ(user->locked_shared_pages, 0);
    EXPECT_EQ(user->ref_count, refs);
    // The walk after an unlock passes over an entry of a page held in a swap slot and keeps
    // every page's references as they were; a file locked again meanwhile is left alone.
    file_mapping_record* map = &a->inode->data;
    void* value = reinterpret_cast<void*>(uptr((7u << 2) | 2));
    ASSERT_EQ(radix_insert(&map->pages, 9, value), 0);
    std::vector<u32> counts;
    for (u32 i = 0; i < 3; i++) {
        page_record* p = page_cache_find(map, i);
        ASSERT_NE(p, nullptr);
        counts.push_back(page_ref_count(p));
        page_ref_drop(p);
    }
    ramstore_mapping_unlock(map);
    map->flags |= mapping_flag_unevictable;
    ramstore_mapping_unlock(map);
    map->flags &= ~mapping_flag_unevictable;
    for (u32 i = 0; i < 3; i++) {
        page_record* p = page_cache_find(map, i);
        EXPECT_EQ(page_ref_count(p), counts[i]);
        page_ref_drop(p);
    }
    EXPECT_EQ(ramstore_tree_replace(map, 9, value, nullptr), 0);
    user_record_put(user);
    become(0, 0, true);
    self->signal_record = saved_sig;
    file_put(fa);
    file_put(fb);
}

// Regular files seek like any other file system's: from the start, the position and the end
// (a program that writes an object file seeks back to patch its header).
TEST_F(ramstore_test, regular_files_seek_from_start_position_and_end) {
    mount_public* m = mount("");
    direntry* e = create(m->root, "seekable");
    open_file* f = open(m, e);
    f->mode |= file_mode_seekable;
    std::vector<u8> d(300, 0x5a);
    ASSERT_EQ(write(f, d.data(), 300, 0), 300);
    EXPECT_EQ(file_seek(f, 100, seek_set), 100);
    EXPECT_EQ(file_seek(f, 20, seek_current), 120);
    EXPECT_EQ(file_seek(f, -50, seek_end), 250);
    EXPECT_EQ(f->position, 250);
    EXPECT_EQ(file_seek(f, -1000, seek_current), -einval);
    EXPECT_EQ(f->position, 250);
    file_put(f);
}

}  // namespace
}  // namespace kern

#include "base/log.h"
#include "vfs/names/path_render.h"

namespace kern {
namespace {

std::string render_log;
void render_log_capture(const char* text, size_t len) { render_log.append(text, len); }

// The memory behind a shared anonymous mapping is an unlinked file of the internal instance:
// listings and descriptor links show it by its name, marked deleted, and nothing is logged.
TEST_F(ramstore_test, an_unlinked_internal_file_renders_as_its_deleted_name_without_a_report) {
    ramstore_internal_forget();  // the internal instance lives on this test's allocator
    render_log.clear();
    log_set_sink(render_log_capture);
    open_file* f = ramstore_file_setup("shared-anon", 8192, 0);
    ASSERT_FALSE(is_err_or_null(f));
    char buffer[64];
    for (int i = 0; i < 2; i++) {
        char* text = path_render(&f->path, buffer, sizeof buffer);
        ASSERT_FALSE(is_err_or_null(text));
        EXPECT_STREQ(text, "/shared-anon (deleted)");
    }
    log_set_sink(nullptr);
    EXPECT_EQ(render_log, "");
    file_put(f);
    rcu_callbacks_run();
    ramstore_internal_forget();
}

}  // namespace
}  // namespace kern
