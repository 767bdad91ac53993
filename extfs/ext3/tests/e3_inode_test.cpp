// ext3 inodes read from and written to the inode table, beside debugfs's view of them: the
// fields of files of a staging tree, fast and slow links, refused numbers.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "extfs/ext3/tests/e3_fixture.h"

namespace kern {
namespace {

using e3_inodes = e3_test;

u64 field(const std::string& stat, const std::string& re) {
    std::smatch m;
    if (!std::regex_search(stat, m, std::regex(re)))
        return ~0ull;
    return std::stoull(m[1]);
}

TEST_F(e3_inodes, fields_match_debugfs_and_survive_a_write_back) {
    for (const char* mk : {"-t ext3 -b 1024 -I 128", "-t ext3 -b 4096 -I 256"}) {
        SCOPED_TRACE(mk);
        umount3();
        close_device();
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/dir").c_str());
        write_host_file(s.tree + "/file", std::string(70000, 'f'));
        write_host_file(s.tree + "/dir/inner", "in");
        (void)std::system(("ln -s file " + s.tree + "/fast && ln -s " + std::string(200, 'L') + " " + s.tree + "/slow").c_str());
        ASSERT_TRUE(s.make(mk, 16384, true));
        std::vector<std::string> paths = {"/file", "/dir", "/dir/inner", "/fast", "/slow"};
        std::vector<std::string> before;
        for (auto& p : paths)
            before.push_back(s.debugfs("stat " + p));
        ASSERT_EQ(mount3(""), 0) << e2_log_text;
        for (size_t k = 0; k < paths.size(); ++k) {
            SCOPED_TRACE(paths[k]);
            u32 ino = ino_of(paths[k]);
            inode_record* i = iget(ino);
            ASSERT_NE(i, nullptr);
            const std::string& st = before[k];
            std::smatch mode;
            ASSERT_TRUE(std::regex_search(st, mode, std::regex(R"(Mode:\s+(\d+))")));
            EXPECT_EQ(u64(i->mode & 07777), std::stoull(mode[1], nullptr, 8));
            EXPECT_EQ(u64(i->link_count), field(st, R"(Links: (\d+))"));
            EXPECT_EQ(u64(inode_size_read(i)), field(st, R"(Size: (\d+))"));
            EXPECT_EQ(u64(i->blocks), field(st, R"(Blockcount: (\d+))"));
            EXPECT_EQ(u64(i->generation), field(st, R"(Generation: (\d+))"));
            if (paths[k] == "/fast") {
                EXPECT_EQ(i->ops, &e3_fast_symlink_inode_ops);
            }
            if (paths[k] == "/slow") {
                EXPECT_EQ(i->ops, &e3_symlink_inode_ops);
            }
            // Written back unchanged inside a handle.
            journal1_handle* h = e3_handle_start(m->sb, 4);
            ASSERT_FALSE(is_err(h));
            EXPECT_EQ(e3_inode_mark_dirty(h, i), 0);
            EXPECT_EQ(e3_handle_stop("test", h), 0);
            inode_put(i);
        }
        finish3();
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
        for (size_t k = 0; k < paths.size(); ++k) {
            std::string after = s.debugfs("stat " + paths[k]);
            for (const char* re : {R"(Links: (\d+))", R"(Size: (\d+))", R"(Blockcount: (\d+))", R"(Generation: (\d+))"})
                EXPECT_EQ(field(after, re), field(before[k], re)) << paths[k] << " " << re;
        }
    }
}

TEST_F(e3_inodes, refused_numbers_and_deleted_inodes) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    ASSERT_EQ(mount3(""), 0);
    // A reserved number and one past the inode count name no inode; an unused slot has no links.
    EXPECT_EQ(ptr_err(e3_inode_get(m->sb, 3)), -eio);
    EXPECT_EQ(ptr_err(e3_inode_get(m->sb, fs3->e2.disk->inodes_count + 1)), -eio);
    EXPECT_EQ(ptr_err(e3_inode_get(m->sb, 20)), -estale);
    finish3();
}

}  // namespace
}  // namespace kern
