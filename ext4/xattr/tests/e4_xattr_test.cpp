// Extended attributes on ext4 images made by mke2fs and debugfs: values debugfs set are read
// back, ours are read by debugfs (ea_list / ea_get) and the checker finds nothing; blocks are
// shared by equal contents and copied on change; damaged areas and blocks give -5 untouched;
// growing an inode's extra fields moves attributes to the block.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ext4/xattr/e4_xattr.h"
#include "ext4/tests/e4_fixture.h"
#include "core/identity/credentials.h"
#include "extfs/shared/ext_acl.h"
#include "vfs/names/attr_change.h"
#include "vfs/names/path_walk.h"
#include "extfs/shared/ext_xattr_area.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/xattr_generic.h"

namespace kern {
namespace {

class E4Xattr : public e4_test {
protected:
    // Files a..e (one line each) on a 256-byte-inode volume with a journal.
    void make(const std::string& extra = "") {
        ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
        for (const char* n : {"a", "b", "c", "d", "e"})
            write_host_file(s.tree + "/" + n, std::string("data of ") + n + "\n");
        ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -I 256 " + extra, 8192, true));
    }
    void debugfs_w(const std::string& cmds) {
        write_host_file(s.dir + "/cmds", cmds);
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    }
    u64 file_acl(const std::string& path) {
        std::smatch mt;
        std::string st = s.debugfs("stat " + path);
        EXPECT_TRUE(std::regex_search(st, mt, std::regex(R"(File ACL: (\d+))"))) << st;
        return std::stoull(mt[1]);
    }
    std::string ea_get(const std::string& path, const std::string& name) {
        std::string out = s.dir + "/value";
        std::remove(out.c_str());
        (void)s.debugfs("ea_get -f " + out + " " + path + " " + name);
        return shell_output("cat " + out + " 2>/dev/null");
    }
    inode_record* iget(const std::string& path) {
        inode_record* i = e4_inode_get(m->sb, ino_of(path));
        EXPECT_FALSE(is_err(i));
        return is_err(i) ? nullptr : i;
    }
    std::string get(inode_record* inode, u8 index, const char* name) {
        char buf[4096];
        long n = e4_xattr_value_get(inode, index, name, buf, sizeof buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    int set(inode_record* inode, const char* name, const std::string& v, int flags = 0) {
        return e4_xattr_value_set(inode, e4_xattr_index_user, name, v.data(), u32(v.size()), flags);
    }
    int remove(inode_record* inode, const char* name) {
        return e4_xattr_value_set(inode, e4_xattr_index_user, name, nullptr, 0, 0);
    }
    u32 refcount(u64 block) {
        std::vector<u8> v = file_range(s.image, block * 1024 + 4, 4);
        return le32_get(v.data());
    }
    void expect_clean() {
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
    }
};

TEST_F(E4Xattr, DebugfsValuesReadBackAndListed) {
    make();
    std::string big(300, 'q');
    write_host_file(s.dir + "/big", big);
    debugfs_w("ea_set /a user.small hello\nea_set -f " + s.dir + "/big /a user.big\nea_set /a trusted.t tv\n");
    ASSERT_NE(file_acl("/a"), 0u);  // the big value went to the block
    ASSERT_EQ(mount4("", sb_read_only), 0) << e2_log_text;
    inode_record* a = iget("/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(get(a, e4_xattr_index_user, "small"), "hello");
    EXPECT_EQ(get(a, e4_xattr_index_user, "big"), big);
    EXPECT_EQ(get(a, e4_xattr_index_trusted, "t"), "tv");
    EXPECT_EQ(get(a, e4_xattr_index_user, "none"), "error -61");
    // The size without a buffer; one byte short is -34.
    EXPECT_EQ(e4_xattr_value_get(a, e4_xattr_index_user, "big", nullptr, 0), 300);
    char buf[300];
    EXPECT_EQ(e4_xattr_value_get(a, e4_xattr_index_user, "big", buf, 299), -erange);
    direntry d{};
    d.inode = a;
    d.sb = a->sb;
    char names[256];
    long n = e4_xattr_names_list(&d, names, sizeof names);
    std::string listed(names, size_t(n > 0 ? n : 0));
    // Trusted names are listed for the administrator (the host test runs as one).
    EXPECT_EQ(listed, std::string("user.small\0trusted.t\0user.big\0", 30));
    EXPECT_EQ(e4_xattr_names_list(&d, nullptr, 0), n);
    EXPECT_EQ(e4_xattr_names_list(&d, names, u32(n - 1)), -erange);
    inode_put(a);
}

TEST_F(E4Xattr, OursReadByDebugfsWithReplaceAndRemove) {
    make();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    inode_record* a = iget("/a");
    ASSERT_TRUE(a);
    std::string big(500, 'b'), big2(502, 'c'), big3(700, 'd');
    EXPECT_EQ(set(a, "one", "first"), 0);
    EXPECT_EQ(set(a, "big", big), 0);  // no room in the inode: the block
    u64 blk = e4_i(a)->xattr_block;
    EXPECT_NE(blk, 0u);
    // Same padded size: rewritten where it is; longer: moved; both still read back.
    EXPECT_EQ(set(a, "big", big2), 0);
    EXPECT_EQ(get(a, e4_xattr_index_user, "big"), big2);
    EXPECT_EQ(set(a, "one", "1st!!"), 0);
    EXPECT_EQ(set(a, "two", "second"), 0);
    EXPECT_EQ(set(a, "two", "2", e4_xattr_create), -eexist);
    EXPECT_EQ(set(a, "three", "3", e4_xattr_replace), -enodata);
    EXPECT_EQ(remove(a, "three"), 0);
    EXPECT_EQ(remove(a, "one"), 0);
    EXPECT_EQ(get(a, e4_xattr_index_user, "one"), "error -61");
    inode_record* b = iget("/b");
    EXPECT_EQ(set(b, "gone", big3), 0);
    EXPECT_NE(e4_i(b)->xattr_block, 0u);
    EXPECT_EQ(remove(b, "gone"), 0);  // the block's last attribute: freed
    EXPECT_EQ(e4_i(b)->xattr_block, 0u);
    inode_put(b);
    inode_put(a);
    umount4();
    EXPECT_EQ(ea_get("/a", "user.big"), big2);
    EXPECT_EQ(ea_get("/a", "user.two"), "second");
    std::string list = s.debugfs("ea_list /a");
    EXPECT_EQ(list.find("user.one"), std::string::npos) << list;
    EXPECT_EQ(file_acl("/b"), 0u);
    EXPECT_NE(s.debugfs("stat /b").find("Size of extra"), std::string::npos);
    expect_clean();
}

TEST_F(E4Xattr, EqualBlocksSharedCopiedOnChangeAndFullOnesNot) {
    make();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    inode_record* a = iget("/a");
    inode_record* b = iget("/b");
    inode_record* c = iget("/c");
    ASSERT_TRUE(a && b && c);
    std::string v(400, 's');
    ASSERT_EQ(set(a, "shared", v), 0);
    ASSERT_EQ(set(b, "shared", v), 0);
    u64 blk = e4_i(a)->xattr_block;
    EXPECT_EQ(e4_i(b)->xattr_block, blk);
    // A change through b leaves a alone on the old block and b on a copy.
    ASSERT_EQ(set(b, "more", std::string(300, 'm')), 0);
    EXPECT_NE(e4_i(b)->xattr_block, blk);
    EXPECT_EQ(get(b, e4_xattr_index_user, "shared"), v);
    // A block already held 1023 times takes no further holder.
    block_buffer* bb = buffer_read_block(fs4->device, blk, fs4->block_size);
    ASSERT_TRUE(bb);
    auto* hdr = static_cast<e4_xattr_block_header*>(buffer_address(bb));
    EXPECT_EQ(hdr->refcount, 1u);
    hdr->refcount = e4_xattr_share_max;
    ASSERT_EQ(set(c, "shared", v), 0);
    EXPECT_NE(e4_i(c)->xattr_block, blk);
    hdr->refcount = 1;
    buffer_mark_dirty(bb);
    buffer_release(bb);
    inode_put(a);
    inode_put(b);
    inode_put(c);
    umount4();
    EXPECT_EQ(refcount(blk), 1u);
    EXPECT_EQ(ea_get("/c", "user.shared"), v);
    EXPECT_EQ(ea_get("/b", "user.more"), std::string(300, 'm'));
    expect_clean();
}

// Deleted inodes give their attribute block back: a shared one loses a holder, a private one
// is freed (the mount's orphan walk deletes them).
TEST_F(E4Xattr, DeletedInodesReleaseTheirBlocks) {
    make("-O ^extent,^64bit");  // deleted files' data blocks come back only from block-mapped files yet
    std::string v(400, 'k');
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    inode_record* a = iget("/a");
    inode_record* b = iget("/b");
    inode_record* c = iget("/c");
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(set(a, "k", v), 0);
    ASSERT_EQ(set(b, "k", v), 0);
    ASSERT_EQ(set(c, "own", std::string(500, 'o')), 0);
    u64 shared = e4_i(a)->xattr_block, own = e4_i(c)->xattr_block;
    ASSERT_EQ(e4_i(b)->xattr_block, shared);
    inode_put(a);
    inode_put(b);
    inode_put(c);
    umount4();
    ASSERT_EQ(refcount(shared), 2u);
    u32 ib = ino_of("/b"), ic = ino_of("/c");
    debugfs_w("sif /b links_count 0\nunlink /b\nsif /c links_count 0\nunlink /c\nssv last_orphan " +
              std::to_string(ib) + "\nsif <" + std::to_string(ib) + "> dtime " + std::to_string(ic) + "\n");
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    EXPECT_EQ(fs4->disk->last_orphan, 0u);
    finish4();
    EXPECT_EQ(refcount(shared), 1u);
    EXPECT_NE(s.debugfs("testb " + std::to_string(own)).find("not in use"), std::string::npos);
    EXPECT_EQ(ea_get("/a", "user.k"), v);
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
}

TEST_F(E4Xattr, NamesAndOptionsThroughTheHandlers) {
    make();
    ASSERT_EQ(mount4("nouser_xattr"), 0) << e2_log_text;
    inode_record* a = iget("/a");
    ASSERT_TRUE(a);
    direntry d{};
    d.inode = a;
    d.sb = a->sb;
    EXPECT_EQ(xattr_generic_set(&d, "user.x", "v", 1, 0), -eopnotsupp);
    EXPECT_EQ(xattr_generic_set(&d, "trusted.", "v", 1, 0), -einval);
    std::string longname = "trusted." + std::string(256, 'n');
    EXPECT_EQ(xattr_generic_set(&d, longname.c_str(), "v", 1, 0), -erange);
    EXPECT_EQ(xattr_generic_set(&d, "trusted.ok", "v", 1, 0), 0);
    EXPECT_EQ(xattr_generic_get(&d, "trusted.ok", nullptr, 0), 1);
    inode_put(a);
}

// Each row spoils one thing in a's attribute block (offset, little-endian word): reading and
// setting give -5 and the block is left as it was.
TEST_F(E4Xattr, DamagedBlocksRefusedUntouched) {
    make();
    std::string big(300, 'z');
    write_host_file(s.dir + "/big", big);
    std::string cmds;
    for (const char* n : {"a", "b", "c", "d", "e"})
        cmds += std::string("ea_set -f ") + s.dir + "/big /" + n + " user.big\nea_set /" + n + " user.x " + n + "\n";
    debugfs_w(cmds);
    struct row {
        const char* file;
        u32 offset;
        u32 word;
        const char* what;
    };
    const std::vector<row> rows = {
        {"/a", 0, 0xEA020001, "magic"},
        {"/b", 8, 2, "blocks field"},
        {"/c", 4, 0, "reference count 0"},
        {"/d", 32 + 2, 0x0010, "value offset inside the table"},  // offset | value block low half
        {"/e", 32 + 4, 7, "value in another block"},
    };
    std::vector<u64> blocks;
    for (const row& r : rows) {
        blocks.push_back(file_acl(r.file));
        std::vector<u8> word(4);
        memcpy(word.data(), &r.word, 4);
        u32 len = r.offset == 32 + 2 ? 2 : 4;
        FILE* f = fopen(s.image.c_str(), "r+b");
        ASSERT_TRUE(f);
        fseek(f, long(blocks.back() * 1024 + r.offset), SEEK_SET);
        fwrite(word.data(), 1, len, f);
        fclose(f);
    }
    std::string before = image_bytes();
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        inode_record* in = iget(rows[i].file);
        ASSERT_TRUE(in);
        EXPECT_EQ(e4_xattr_value_get(in, e4_xattr_index_user, "big", nullptr, 0), -eio);
        EXPECT_EQ(set(in, "big", "new"), -eio);
        EXPECT_EQ(remove(in, "big"), -eio);
        inode_put(in);
    }
    umount4();
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(before.substr(blocks[i] * 1024, 1024), image_bytes().substr(blocks[i] * 1024, 1024))
            << rows[i].what;
}

// Inodes whose extra fields are 4 bytes, their attributes in the way of growth to the wanted
// size: b's fit beside the growth, c's must move (the smallest that frees enough goes to the
// block).
TEST_F(E4Xattr, ExtraFieldsGrowMovingAttributesOut) {
    make();
    std::string cmds = "sif /b extra_isize 4\nsif /c extra_isize 4\nea_set /b user.s tiny\n";
    cmds += "ea_set /c user.aaaa " + std::string(24, 'a') + "\nea_set /c user.bb " + std::string(16, 'b') +
            "\nea_set /c user.c cccc\n";
    debugfs_w(cmds);
    ASSERT_EQ(file_acl("/c"), 0u);
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    ASSERT_EQ(fs4->want_extra_isize, 32u);
    inode_record* b = iget("/b");
    inode_record* c = iget("/c");
    ASSERT_TRUE(b && c);
    for (inode_record* in : {b, c}) {
        journal2_handle* h = e4_handle_start_inode(in, 8);
        ASSERT_FALSE(is_err(h));
        EXPECT_EQ(e4_inode_mark_dirty(h, in), 0);
        E4_HANDLE_STOP(h);
    }
    EXPECT_EQ(e4_i(b)->extra_isize, 32u);
    EXPECT_EQ(e4_i(b)->xattr_block, 0u);
    EXPECT_EQ(get(b, e4_xattr_index_user, "s"), "tiny");
    EXPECT_EQ(e4_i(c)->extra_isize, 32u);
    EXPECT_NE(e4_i(c)->xattr_block, 0u);
    EXPECT_EQ(get(c, e4_xattr_index_user, "aaaa"), std::string(24, 'a'));
    EXPECT_EQ(get(c, e4_xattr_index_user, "bb"), std::string(16, 'b'));
    EXPECT_EQ(get(c, e4_xattr_index_user, "c"), "cccc");
    inode_put(b);
    inode_put(c);
    umount4();
    EXPECT_NE(s.debugfs("stat /c").find("Size of extra inode fields: 32"), std::string::npos);
    EXPECT_NE(s.debugfs("stat /b").find("Size of extra inode fields: 32"), std::string::npos);
    EXPECT_EQ(ea_get("/c", "user.bb"), std::string(16, 'b'));
    EXPECT_EQ(ea_get("/c", "user.aaaa"), std::string(24, 'a'));
    EXPECT_EQ(ea_get("/b", "user.s"), "tiny");
    expect_clean();
}

// The attribute that must move goes to a block shared with another inode, on a full volume:
// the copy cannot be written, and the attribute stays in the inode (it is set in the block
// before it leaves the inode).
TEST_F(E4Xattr, FailedMoveKeepsTheAttribute) {
    make();
    debugfs_w("sif /d extra_isize 4\nea_set /d user.aaaa " + std::string(24, 'a') + "\nea_set /d user.bb " +
              std::string(16, 'b') + "\nea_set /d user.c cccc\n");
    std::string big(300, 'z');
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    inode_record* d = iget("/d");
    inode_record* e = iget("/e");
    ASSERT_TRUE(d && e);
    e4_state_set(e4_i(d), e4_state_no_expand);  // not grown before the volume is full
    ASSERT_EQ(set(d, "zbig", big), 0);
    ASSERT_EQ(set(e, "zbig", big), 0);
    u64 blk = e4_i(d)->xattr_block;
    ASSERT_EQ(e4_i(e)->xattr_block, blk);
    inode_put(d);
    inode_put(e);
    umount4();
    debugfs_w("write /dev/null fill\nfallocate /fill 0 8191\n");
    ASSERT_EQ(mount4(""), 0) << e2_log_text;
    d = iget("/d");
    ASSERT_TRUE(d);
    journal2_handle* h = e4_handle_start_inode(d, 8);
    ASSERT_FALSE(is_err(h));
    e4_inode_mark_dirty(h, d);
    E4_HANDLE_STOP(h);
    EXPECT_EQ(e4_i(d)->extra_isize, 4u);
    EXPECT_EQ(e4_i(d)->xattr_block, blk);
    EXPECT_EQ(get(d, e4_xattr_index_user, "aaaa"), std::string(24, 'a'));
    EXPECT_EQ(get(d, e4_xattr_index_user, "bb"), std::string(16, 'b'));
    EXPECT_EQ(get(d, e4_xattr_index_user, "c"), "cccc");
    EXPECT_EQ(get(d, e4_xattr_index_user, "zbig"), big);
    inode_put(d);
    umount4();
    EXPECT_EQ(refcount(blk), 2u);
    expect_clean();
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The running task as uid/gid without capabilities, or as `like` again.
void caller(u32 uid, u32 gid, const credentials* like = nullptr) {
    credentials* c = creds_prepare();
    c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = like ? like->fs_uid : uid;
    c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = like ? like->fs_gid : gid;
    c->cap_effective = like ? like->cap_effective : capability_set{{0, 0}};
    c->cap_permitted = like ? like->cap_permitted : capability_set{{0, 0}};
    creds_commit(c);
}

std::string wire(std::initializer_list<pacl_entry> entries) {
    pacl_record* a = pacl_record_alloc(u32(entries.size()), alloc_kernel);
    u32 i = 0;
    for (const pacl_entry& e : entries)
        a->entries[i++] = e;
    std::string w(size_t(pacl_wire_encode(a, nullptr, 0)), '\0');
    EXPECT_EQ(pacl_wire_encode(a, w.data(), u32(w.size())), int(w.size()));
    pacl_release(a);
    return w;
}

constexpr u32 u = pacl_undefined_id;

// An access list with a named user and a named group under a mask, and a directory's default
// list that a new inode inherits: the permission checks honour the lists while cached, read
// back from the volume after a remount and after a mode change narrowed the mask; debugfs lists
// the stored forms and the checker is clean.
TEST_F(E4Xattr, AccessListsGrantDenyAndAreInherited) {
    make();
    ASSERT_EQ(mount4("acl"), 0) << e2_log_text;
    const credentials before = *current_creds();
    inode_record* a = iget("/a");
    ASSERT_TRUE(a);
    direntry d{};
    d.inode = a;
    d.sb = a->sb;
    std::string access = wire({{pacl_user_obj, 6, u}, {pacl_user, 7, 1234}, {pacl_group_obj, 4, u},
                               {pacl_group, 6, 77}, {pacl_mask, 6, u}, {pacl_other, 0, u}});
    ASSERT_EQ(xattr_generic_set(&d, "system.posix_acl_access", access.data(), u32(access.size()), 0), 0)
        << e2_log_text;
    EXPECT_EQ(a->mode & 0777, 0660);  // the group bits are the mask
    std::string back(access.size(), '\0');
    EXPECT_EQ(xattr_generic_get(&d, "system.posix_acl_access", back.data(), u32(back.size())), long(access.size()));
    EXPECT_EQ(back, access);
    u32 owner_group = a->group, number = a->number;
    struct row {
        u32 uid, gid;
        int mask;
        int want, want_after_chmod;  // the mode change leaves a mask of r--
    } rows[] = {
        {1234, 9999, may_read, 0, 0},
        {1234, 9999, may_write, 0, -13},  // granted by the named entry through the mask
        {1234, 9999, may_exec, -13, -13},  // the named entry's x is masked
        {4321, 77, may_write, 0, -13},
        {4321, 77, may_exec, -13, -13},
        {4321, owner_group, may_read, 0, 0},
        {4321, owner_group, may_write, -13, -13},
        {4321, 9999, may_read, -13, -13},  // others get nothing
    };
    auto check = [&](inode_record* inode, bool after_chmod) {
        for (const row& r : rows) {
            caller(r.uid, r.gid);
            EXPECT_EQ(inode_mode_permission(inode, r.mask), after_chmod ? r.want_after_chmod : r.want)
                << "uid " << r.uid << " gid " << r.gid << " mask " << r.mask << (after_chmod ? " after chmod" : "");
        }
        caller(0, 0, &before);
    };
    check(a, false);
    // A default list on the root, inherited by an inode made there (mode 0666 asked).
    inode_record* root = m->sb->root->inode;
    direntry rd{};
    rd.inode = root;
    rd.sb = root->sb;
    std::string def = wire({{pacl_user_obj, 7, u}, {pacl_user, 5, 1234}, {pacl_group_obj, 5, u}, {pacl_mask, 5, u},
                            {pacl_other, 0, u}});
    ASSERT_EQ(xattr_generic_set(&rd, "system.posix_acl_default", def.data(), u32(def.size()), 0), 0);
    journal2_handle* h = e4_handle_start(m->sb, 32);
    ASSERT_FALSE(is_err(h));
    inode_record* made = e4_inode_new(h, root, u16(ext_mode_regular | 0666), nullptr, 0, nullptr);
    ASSERT_FALSE(is_err(made)) << ptr_err(made);
    inode_new_unlock(made);
    ASSERT_EQ(E4_HANDLE_STOP(h), 0);
    EXPECT_EQ(made->mode & 0777, 0640);  // owner rw- of rwx, mask r-x of rw-, others none
    u32 made_number = made->number;
    pacl_record* inherited = ext_acl_get(made, ext_acl_type_access);
    ASSERT_TRUE(inherited && !is_err(inherited));
    EXPECT_EQ(inherited->count, 5u);
    EXPECT_EQ(inherited->entries[1].id, 1234u);
    pacl_release(inherited);
    inode_put(made);
    inode_put(a);
    finish4();
    ASSERT_EQ(std::system(("debugfs -w -R 'ln <" + std::to_string(made_number) + "> /inherits' " + s.image +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    expect_clean();
    std::string listed = s.debugfs("ea_list /a");
    EXPECT_NE(listed.find("system.posix_acl_access"), std::string::npos) << listed;
    EXPECT_NE(listed.find("02 00 07 00 d2 04 00 00"), std::string::npos) << listed;  // user 1234 rwx
    EXPECT_NE(s.debugfs("ea_list /").find("system.posix_acl_default"), std::string::npos);
    EXPECT_NE(s.debugfs("ea_list /inherits").find("system.posix_acl_access"), std::string::npos);
    // From the volume again, then a mode change narrowing the mask to r--.
    ASSERT_EQ(mount4("acl"), 0) << e2_log_text;
    a = e4_inode_get(m->sb, number);
    ASSERT_FALSE(is_err(a));
    check(a, false);
    d.inode = a;
    d.sb = a->sb;
    attr_change_request chmod{};
    chmod.valid = attr_mode;
    chmod.mode = u16((a->mode & ~0777) | 0640);
    ASSERT_EQ(a->ops->setattr(&d, &chmod), 0) << e2_log_text;
    check(a, true);
    inode_put(a);
    finish4();
    expect_clean();
    // The named user keeps rwx; the mask is r-- now.
    listed = s.debugfs("ea_list /a");
    EXPECT_NE(listed.find("02 00 07 00 d2 04 00 00"), std::string::npos) << listed;
    EXPECT_NE(listed.find("10 00 04 00"), std::string::npos) << listed;
}

}  // namespace
}  // namespace kern
