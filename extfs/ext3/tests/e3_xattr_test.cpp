// ext3 extended attributes and access lists through the attribute handlers, judged by
// e2fsck -fn and debugfs: small values in the inode area, large ones in a block, equal blocks
// shared and copied before one of them changes, the last attribute freeing its block, a name
// with a byte above 0x7F; the volume's list form (5 entries = 28 bytes, 24 refused).
#include "extfs/ext3/e3_acl.h"
#include "extfs/ext3/e3_xattr.h"
#include "extfs/ext3/tests/e3_names_fixture.h"
#include "vfs/names/attr_change.h"

namespace kern {
namespace {

class e3_xattr : public e3_names {
protected:
    int set(direntry* e, const std::string& name, const std::string& value, int flags = 0) {
        return e->inode->ops->set_xattr(e, name.c_str(), value.data(), u32(value.size()), flags);
    }
    std::string get(direntry* e, const std::string& name, long* err = nullptr) {
        char buf[4096];
        long n = e->inode->ops->get_xattr(e, name.c_str(), buf, sizeof buf);
        if (err)
            *err = n < 0 ? n : 0;
        return n < 0 ? std::string() : std::string(buf, size_t(n));
    }
    std::string names(direntry* e) {
        char buf[4096];
        long n = e->inode->ops->list_xattr(e, buf, sizeof buf);
        return n < 0 ? std::to_string(n) : std::string(buf, size_t(n));
    }
    u64 acl_block(const std::string& path) {
        std::string st = s.debugfs("stat " + path);
        size_t at = st.find("File ACL: ");
        return at == std::string::npos ? 0 : std::stoull(st.substr(at + 10));
    }

    // owner rwx, user 1234 rw-, group r-x, mask rwx, others r-x: 28 bytes on the volume.
    static pacl_record* named_user_list() {
        pacl_record* a = pacl_record_alloc(5, alloc_kernel);
        a->entries[0] = {pacl_user_obj, 7, pacl_undefined_id};
        a->entries[1] = {pacl_user, 6, 1234};
        a->entries[2] = {pacl_group_obj, 5, pacl_undefined_id};
        a->entries[3] = {pacl_mask, 7, pacl_undefined_id};
        a->entries[4] = {pacl_other, 5, pacl_undefined_id};
        return a;
    }
    // The image as made, kept; then mounted (with `options`) on a device logging every write.
    std::string start_logging(const char* options) {
        std::string base = s.dir + "/base.img";
        EXPECT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
        open_device();
        disk->keep_data = true;
        EXPECT_EQ(mount3(options), 0) << e2_log_text;
        return base;
    }
    // Every prefix of the writes since `synced_at` (about 60 of them on long logs) laid over
    // the base image, the journal replayed, then the checker finds nothing. The last cut's
    // image is returned.
    std::string replay_every_cut(const std::string& base, size_t synced_at) {
        std::string work = s.dir + "/cut.img";
        std::vector<file_block_log_entry> log = disk->log;
        close_device();
        std::vector<size_t> cuts;
        for (size_t k = synced_at; k < log.size(); k += log.size() > 80 ? (log.size() - synced_at) / 60 + 1 : 1)
            cuts.push_back(k);
        cuts.push_back(log.size());
        for (size_t k : cuts) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
            EXPECT_EQ(std::system(("cp --sparse=always " + base + " " + work).c_str()), 0);
            int fd = ::open(work.c_str(), O_RDWR);
            EXPECT_GE(fd, 0);
            for (size_t i = 0; i < k; ++i) {
                if (log[i].kind != file_block_log_entry::write)
                    continue;
                EXPECT_EQ(pwrite(fd, log[i].data.data(), log[i].data.size(), off_t(log[i].sector * 512)),
                          ssize_t(log[i].data.size()));
            }
            ::close(fd);
            (void)shell_output("e2fsck -E journal_only -y " + work + " 2>&1");
            std::string out;
            EXPECT_EQ(fsck_image(work, &out), 0) << out;
            if (HasFailure())
                break;
        }
        return work;
    }
};

TEST_F(e3_xattr, values_move_between_the_inode_and_shared_blocks_and_the_checker_agrees) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024 -I 256", 8192));
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    ASSERT_EQ(create(m->root, "f"), 0);
    ASSERT_EQ(create(m->root, "g"), 0);
    direntry* f = walk("/f");
    direntry* g = walk("/g");
    std::string big(600, 'B'), other(600, 'C'), hi = "user.\xe9t\xe9";
    ASSERT_EQ(set(f, "user.small", "v1"), 0);
    ASSERT_EQ(set(f, "user.big", big), 0);
    ASSERT_EQ(set(g, "user.big", big), 0);
    EXPECT_EQ(set(f, "user.small", "x", e3_xattr_create), -17);
    EXPECT_EQ(set(f, "user.none", "x", e3_xattr_replace), -61);
    EXPECT_EQ(get(f, "user.small"), "v1");
    EXPECT_EQ(get(f, "user.big"), big);
    long err = 0;
    get(f, "user.absent", &err);
    EXPECT_EQ(err, -61);
    std::string n = names(f);
    EXPECT_NE(n.find(std::string("user.small\0", 11)), std::string::npos) << n;
    EXPECT_NE(n.find(std::string("user.big\0", 9)), std::string::npos) << n;
    EXPECT_FALSE(reported()) << e2_log_text;
    sync_all();
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    u64 fb = acl_block("/f"), gb = acl_block("/g");
    EXPECT_NE(fb, 0u);
    EXPECT_EQ(fb, gb);  // equal attribute sets share one block
    EXPECT_NE(s.debugfs("ea_list /f").find("user.small"), std::string::npos);
    EXPECT_NE(s.debugfs("ea_get /f user.big").find(big.substr(0, 100)), std::string::npos);
    // The checker counts the holders: a second one here, then a private copy after a change.
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    g = walk("/g");
    f = walk("/f");
    EXPECT_EQ(get(g, "user.big"), big);
    ASSERT_EQ(set(g, "user.big", other), 0);
    EXPECT_EQ(get(f, "user.big"), big);
    EXPECT_EQ(get(g, "user.big"), other);
    EXPECT_NE(e3_i(f->inode)->e2.file_acl, e3_i(g->inode)->e2.file_acl);
    // A name with bytes above 0x7F: its hash takes them as signed values, as the checker does.
    ASSERT_EQ(set(f, hi, std::string(200, 'h')), 0);
    sync_all();
    done();
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    f = walk("/f");
    EXPECT_EQ(get(f, hi), std::string(200, 'h'));
    // A smaller value moves into the inode area and leaves the block.
    ASSERT_EQ(set(f, "user.big", "tiny"), 0);
    EXPECT_EQ(get(f, "user.big"), "tiny");
    ASSERT_EQ(set(f, hi, std::string()), 0);
    ASSERT_EQ(f->inode->ops->remove_xattr(f, hi.c_str()), 0);
    EXPECT_EQ(e3_i(f->inode)->e2.file_acl, 0u);  // the last attribute of the block went
    EXPECT_FALSE(reported()) << e2_log_text;
    sync_all();
    done();
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_EQ(acl_block("/f"), 0u);
    EXPECT_NE(acl_block("/g"), 0u);
    EXPECT_NE(s.debugfs("ea_get /g user.big").find(other.substr(0, 100)), std::string::npos);
    EXPECT_NE(s.debugfs("ea_get /f user.big").find("tiny"), std::string::npos);
}

TEST_F(e3_xattr, access_lists_are_stored_in_the_volume_form_and_inherited) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024 -I 256", 8192));
    ASSERT_EQ(mount3("acl,user_xattr"), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    direntry* d = walk("/d");
    pacl_record* a = named_user_list();
    std::string wire(44, '\0');
    ASSERT_EQ(pacl_wire_encode(a, wire.data(), 44), 44);
    ASSERT_EQ(set(d, "system.posix_acl_default", wire), 0);
    ASSERT_EQ(set(d, "system.posix_acl_access", wire), 0) << e2_log_text;
    EXPECT_EQ(get(d, "system.posix_acl_access"), wire);
    ASSERT_EQ(create(d, "inherits"), 0);
    direntry* f = walk("/d/inherits");
    ASSERT_NE(get(f, "system.posix_acl_access"), "");
    EXPECT_FALSE(reported()) << e2_log_text;
    sync_all();
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    std::string list = s.debugfs("ea_list /d");
    EXPECT_NE(list.find("system.posix_acl_access"), std::string::npos) << list;
    EXPECT_NE(list.find("system.posix_acl_default"), std::string::npos) << list;
    EXPECT_NE(s.debugfs("ea_list /d/inherits").find("system.posix_acl_access"), std::string::npos);
    // Read back after the remount from the volume form.
    ASSERT_EQ(mount3("acl,user_xattr"), 0) << e2_log_text;
    d = walk("/d");
    pacl_record* back = ext_acl_get(d->inode, ext_acl_type_access);
    ASSERT_FALSE(is_err(back));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count, 5u);
    EXPECT_EQ(back->entries[1].id, 1234u);
    EXPECT_EQ(back->entries[1].perm, 6);
    pacl_release(back);
    pacl_release(a);
}

TEST_F(e3_xattr, the_volume_list_form_has_two_shapes_only) {
    pacl_record* a = named_user_list();
    u8 buf[64];
    ASSERT_EQ(ext_acl_to_disk(a, buf, sizeof buf), 28);
    EXPECT_EQ(ext_acl_disk_size(5), 28u);
    EXPECT_EQ(ext_acl_disk_size(3), 16u);
    pacl_record* b = ext_acl_from_disk(buf, 28);
    ASSERT_FALSE(is_err(b));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->count, 5u);
    EXPECT_EQ(b->entries[1].id, 1234u);
    pacl_release(b);
    for (u32 bad : {24u, 27u, 3u})
        EXPECT_EQ(ptr_err(ext_acl_from_disk(buf, bad)), -22) << bad;
    buf[0] = 2;
    EXPECT_EQ(ptr_err(ext_acl_from_disk(buf, 28)), -22);
    buf[0] = 1;
    buf[4] = 0x40;
    EXPECT_EQ(ptr_err(ext_acl_from_disk(buf, 28)), -22);
    pacl_release(a);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

TEST_F(e3_xattr, every_cut_of_shared_attribute_changes_recovers_to_a_clean_volume) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024 -I 256 -J size=1", 8192));
    std::string base = start_logging("");
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(create(m->root, "f" + std::to_string(i)), 0);
    sync_all();
    size_t synced_at = disk->log.size();
    std::string big(500, 'S');
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(set(walk("/f" + std::to_string(i)), "user.shared", big), 0);  // one block, six holders
    ASSERT_EQ(set(walk("/f1"), "user.shared", std::string(500, 'P')), 0);      // a private copy
    ASSERT_EQ(walk("/f2")->inode->ops->remove_xattr(walk("/f2"), "user.shared"), 0);
    ASSERT_EQ(unlink(m->root, "f3"), 0);  // a holder goes with its inode
    ASSERT_EQ(set(walk("/f4"), "user.small", "s"), 0);
    sync_all();
    drop_held();
    umount3();
    std::string work = replay_every_cut(base, synced_at);
    std::string last = shell_output("debugfs -R 'ea_get /f1 user.shared' " + work + " 2>/dev/null");
    EXPECT_NE(last.find("PPPP"), std::string::npos) << last;
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Access lists set, replaced by a mode change, inherited by new files and removed, over a
// directory's default list: every cut recovers to a clean volume, and the last holds the lists.
TEST_F(e3_xattr, every_cut_of_access_list_changes_recovers_to_a_clean_volume) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024 -I 128 -J size=1", 8192));  // small inodes: the lists go to blocks
    std::string base = start_logging("acl,user_xattr");
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    ASSERT_EQ(create(m->root, "f"), 0);
    ASSERT_EQ(create(m->root, "g"), 0);
    sync_all();
    size_t synced_at = disk->log.size();
    pacl_record* a = named_user_list();
    std::string wire(44, '\0');
    ASSERT_EQ(pacl_wire_encode(a, wire.data(), 44), 44);
    pacl_release(a);
    direntry* d = walk("/d");
    ASSERT_EQ(set(d, "system.posix_acl_default", wire), 0) << e2_log_text;
    ASSERT_EQ(set(walk("/f"), "system.posix_acl_access", wire), 0);
    ASSERT_EQ(set(walk("/g"), "system.posix_acl_access", wire), 0);  // shares f's block
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(create(d, "n" + std::to_string(i)), 0);  // inherit the default list
    attr_change_request chmod{};
    chmod.valid = attr_mode;
    chmod.mode = u16(inode_mode_regular | 0640);
    direntry* f = walk("/f");
    ASSERT_EQ(f->inode->ops->setattr(f, &chmod), 0);  // the mask follows: f's copy of the block
    direntry* g = walk("/g");
    ASSERT_EQ(g->inode->ops->remove_xattr(g, "system.posix_acl_access"), 0);
    sync_all();
    drop_held();
    umount3();
    std::string work = replay_every_cut(base, synced_at);
    std::string listed = shell_output("debugfs -R 'ea_list /d/n2' " + work + " 2>/dev/null");
    EXPECT_NE(listed.find("system.posix_acl_access"), std::string::npos) << listed;
    listed = shell_output("debugfs -R 'ea_list /f' " + work + " 2>/dev/null");
    EXPECT_NE(listed.find("10 00 04 00"), std::string::npos) << listed;  // the mask entry, r--
    EXPECT_EQ(shell_output("debugfs -R 'ea_list /g' " + work + " 2>/dev/null").find("posix_acl"), std::string::npos);
}

}  // namespace
}  // namespace kern
