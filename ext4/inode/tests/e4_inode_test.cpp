// Reading inodes: a table of corrupt inodes (made with debugfs on mke2fs images) each refused
// with its error and a report, never a crash; sound inodes read with the fields debugfs shows,
// and written back so that the checker finds nothing.
#include "ext4/tests/e4_volume_fixture.h"

namespace kern {
namespace {

struct corrupt_row {
    const char* name;
    const char* file;
    const char* sif;  // debugfs set_inode_field arguments after the inode
    long err;
};

class E4InodeRead : public e4_vol_test {
protected:
    // One small file per row, each spoiled through debugfs.
    void make(const std::string& opts, const std::vector<corrupt_row>& rows) {
        ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
        for (const corrupt_row& r : rows) {
            std::string big(40 * 1024, 'x');
            write_host_file(s.tree + "/" + r.file, big);
        }
        ASSERT_TRUE(s.make(opts, 16384, true));
        std::string cmds;
        for (const corrupt_row& r : rows)
            cmds += std::string("sif /") + r.file + " " + r.sif + "\n";
        write_host_file(s.dir + "/spoil", cmds);
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/spoil " + s.image + " >/dev/null 2>&1").c_str()), 0);
        for (const corrupt_row& r : rows)
            numbers.push_back(ino_of(std::string("/") + r.file));
    }
    void check(const std::vector<corrupt_row>& rows) {
        ASSERT_EQ(mount4(sb_read_only), 0);
        for (size_t i = 0; i < rows.size(); ++i) {
            e2_log_text.clear();
            inode_record* inode = e4_inode_get(m->sb, numbers[i]);
            ASSERT_TRUE(is_err(inode)) << rows[i].name;
            EXPECT_EQ(ptr_err(inode), rows[i].err) << rows[i].name;
            if (rows[i].err == -eio) {
                EXPECT_NE(e2_log_text.find("inode"), std::string::npos) << rows[i].name << ": no report";
            }
        }
    }
    std::vector<u32> numbers;
};

TEST_F(E4InodeRead, CorruptExtentInodesAreRefused) {
    // Extent root words: word 0 magic | entries << 16, word 1 capacity | depth << 16, then the
    // first extent: logical block, length | start_hi << 16, start_lo.
    const std::vector<corrupt_row> rows = {
        {"extra size past the inode", "a", "extra_isize 200", -eio},
        {"extra size not a multiple of 4", "b", "extra_isize 30", -eio},
        {"root depth above 5", "c", "block[1] 0x60004", -eio},
        {"bad root magic", "d", "block[0] 0x1F30B", -eio},
        {"root capacity above 4", "e", "block[1] 0x5", -eio},
        {"extent at block 0", "f", "block[5] 0", -eio},
        {"extent past the volume", "g", "block[5] 0x7FFFFFF0", -eio},
        {"zero-length extent", "h", "block[4] 0", -eio},
        {"attribute block past the volume", "i", "file_acl 0x7FFFFFF0", -eio},
        {"no links", "j", "links_count 0", -estale},
        {"unknown file type", "k", "mode 0xE1A4", -eio},
    };
    make("-t ext4 -O ^has_journal -b 4096 -I 256", rows);
    check(rows);
}

TEST_F(E4InodeRead, CorruptIndirectInodesAreRefused) {
    // Every slot is checked, the indirect ones as much as the direct ones.
    const std::vector<corrupt_row> rows = {
        {"direct slot past the volume", "a", "block[3] 0x7FFFFFF0", -eio},
        {"single indirect past the volume", "b", "block[IND] 0x7FFFFFF0", -eio},
        {"double indirect past the volume", "c", "block[DIND] 0x7FFFFFF0", -eio},
        {"triple indirect past the volume", "d", "block[TIND] 0x7FFFFFF0", -eio},
        {"double indirect at the superblock", "e", "block[DIND] 1", -eio},
        {"extra size past the inode", "f", "extra_isize 132", -eio},
    };
    make("-t ext4 -O ^has_journal,^extent,^64bit -b 1024 -I 256", rows);
    check(rows);
}

TEST_F(E4InodeRead, NumbersOutsideTheTableAreRefused) {
    ASSERT_TRUE(s.make("-t ext4 -O ^has_journal", 8192));
    ASSERT_EQ(mount4(sb_read_only), 0);
    u32 count = fs4->disk->inodes_count;
    for (u32 ino : {0u, 3u, count + 1, 0xFFFFFFFFu}) {
        inode_record* inode = e4_inode_get(m->sb, ino);
        ASSERT_TRUE(is_err(inode)) << ino;
        EXPECT_EQ(ptr_err(inode), -eio) << ino;
    }
}

TEST_F(E4InodeRead, SoundInodeRoundTripsThroughTheTable) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    write_host_file(s.tree + "/f", std::string(5000, 'q'));
    ASSERT_TRUE(s.make("-t ext4 -O ^has_journal,^metadata_csum -I 256", 8192, true));
    u32 ino = ino_of("/f");
    // An extra size of 0 reads the (zero) extra fields and is written back as the full size.
    write_host_file(s.dir + "/cmds", "sif /f extra_isize 0\nsif /f uid 0x12345\nsif /f gid 0x23456\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(mount4(), 0);
    inode_record* inode = iget(ino);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode_size_read(inode), 5000);
    EXPECT_EQ(inode->owner, 0x12345u);
    EXPECT_EQ(inode->group, 0x23456u);
    EXPECT_EQ(e4_i(inode)->extra_isize, ext_inode_extra_known);
    inode->modify_time = {1700000000, 123456789};
    journal2_handle* h = e4_handle_start(m->sb, 2);
    ASSERT_FALSE(is_err(h));
    EXPECT_EQ(e4_inode_mark_dirty(h, inode), 0);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    inode_put(inode);
    finish4();
    EXPECT_EQ(s.fsck(), 0);
    std::string st = s.debugfs("stat /f");
    EXPECT_NE(st.find("Size of extra inode fields: 28"), std::string::npos) << st;
    EXPECT_NE(st.find("User: 74565"), std::string::npos) << st;
    EXPECT_NE(st.find("mtime: 0x6553f100:1d6f3454"), std::string::npos) << st;
}

}  // namespace
}  // namespace kern

