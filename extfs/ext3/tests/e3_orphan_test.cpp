// Orphan recovery at mount: an on-disk chain that debugfs builds (a linked file cut to a
// shorter size, an unlinked file) is finished by the mount, read-only mounts included,
// leaving what e2fsck accepts; chains that come back on themselves end with a report.
#include "extfs/ext3/tests/e3_fixture.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

using e3_orphans = e3_test;

std::string filler(size_t n) { return std::string(n, 'q'); }

// Runs debugfs requests that change the image.
void debugfs_write(ext_scratch& s, const std::string& requests) {
    write_host_file(s.dir + "/requests", requests);
    (void)shell_output("debugfs -w -f " + s.dir + "/requests " + s.image);
}

TEST_F(e3_orphans, chain_is_finished_at_mount_also_read_only) {
    for (u32 flags : {0u, sb_read_only}) {
        SCOPED_TRACE(flags ? "read-only" : "read-write");
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str());
        write_host_file(s.tree + "/cut", filler(300 * 1024));
        write_host_file(s.tree + "/gone", filler(100 * 1024));
        write_host_file(s.tree + "/keep", "kept");
        ASSERT_TRUE(s.make("-t ext3 -b 1024", 16384, true));
        u32 cut = ino_of("/cut"), gone = ino_of("/gone");
        // cut: linked, its size already the new one; gone: no links; the chain gone -> cut.
        debugfs_write(s, "sif /cut size 5000\nunlink /gone\nsif <" + std::to_string(gone) +
                             "> links_count 0\nsif <" + std::to_string(gone) + "> dtime " + std::to_string(cut) +
                             "\nsif /cut dtime 0\nssv last_orphan " + std::to_string(gone) + "\n");
        ASSERT_EQ(s.superblock().last_orphan, gone);
        ASSERT_EQ(mount3("", flags), 0) << e2_log_text;
        EXPECT_TRUE(logged("1 orphan inode deleted")) << e2_log_text;
        EXPECT_TRUE(logged("1 truncate cleaned up")) << e2_log_text;
        EXPECT_EQ(bool(m->sb->flags & sb_read_only), bool(flags));
        finish3();
        EXPECT_EQ(s.superblock().last_orphan, 0u);
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(s.debugfs("cat /keep"), "kept");
        EXPECT_EQ(s.debugfs("cat /cut").size(), 5000u);
    }
}

TEST_F(e3_orphans, chain_that_comes_back_ends_with_a_report) {
    (void)std::system(("mkdir -p " + s.tree).c_str());
    write_host_file(s.tree + "/a", filler(20 * 1024));
    write_host_file(s.tree + "/b", filler(20 * 1024));
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192, true));
    u32 a = ino_of("/a"), b = ino_of("/b");
    // a -> b -> a: linked inodes whose links name each other.
    debugfs_write(s, "sif /a dtime " + std::to_string(b) + "\nsif /b dtime " + std::to_string(a) +
                         "\nssv last_orphan " + std::to_string(a) + "\n");
    ASSERT_EQ(mount3(""), 0) << e2_log_text;
    EXPECT_TRUE(logged("orphan chain loops")) << e2_log_text;
    EXPECT_EQ(fs3->e2.disk->last_orphan, 0u);
    finish3();
}

TEST_F(e3_orphans, orphan_numbers_outside_the_inodes_are_refused) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    for (u32 bad : {3u, 999999u}) {
        SCOPED_TRACE(bad);
        umount3();
        close_device();
        patch_superblock([bad](e4_disk_superblock& sb) { sb.last_orphan = bad; });
        ASSERT_EQ(mount3(""), 0) << e2_log_text;
        EXPECT_TRUE(logged("bad orphan")) << e2_log_text;
        EXPECT_EQ(fs3->e2.disk->last_orphan, 0u);
        finish3();
    }
}

TEST_F(e3_orphans, shrinking_puts_the_inode_on_the_list_with_its_new_size) {
    (void)std::system(("mkdir -p " + s.tree).c_str());
    write_host_file(s.tree + "/f", filler(200 * 1024));
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192, true));
    u32 f = ino_of("/f");
    ASSERT_EQ(mount3(""), 0);
    inode_record* i = iget(f);
    ASSERT_NE(i, nullptr);
    journal1_handle* h = e3_handle_start(m->sb, 10);
    ASSERT_FALSE(is_err(h));
    s64 size = e3_i(i)->disk_size;
    e3_i(i)->disk_size = 1000;
    ASSERT_EQ(e3_orphan_list_insert(h, i), 0);
    // On disk: the head names it, with the new size.
    e3_i(i)->disk_size = size;
    EXPECT_EQ(fs3->e2.disk->last_orphan, f);
    EXPECT_FALSE(list_empty(&e3_i(i)->orphan_link));
    ASSERT_EQ(e3_orphan_list_remove(h, i), 0);
    EXPECT_EQ(fs3->e2.disk->last_orphan, 0u);
    EXPECT_EQ(e3_handle_stop("test", h), 0);
    inode_put(i);
    finish3();
    EXPECT_EQ(s.fsck(), 0);
}

}  // namespace
}  // namespace kern
