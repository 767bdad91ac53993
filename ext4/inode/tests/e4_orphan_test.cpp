// The orphan list on journalled volumes: the on-disk chain (superblock head, deletion-time
// links) mirrors the in-memory list through inserts and removals; the mount-time walk
// finishes orphaned truncates and deletions, and clears a chain that loops or names a
// reserved inode, with a warning.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "ext4/tests/e4_volume_fixture.h"

namespace kern {
namespace {

class E4Orphan : public e4_vol_test {
protected:
    static constexpr const char* recipe = "-t ext4 -O ^metadata_csum,^64bit,^extent -b 1024 -I 256";
    void make_files(std::initializer_list<const char*> names, u32 size = 40 * 1024) {
        ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
        for (const char* n : names)
            write_host_file(s.tree + "/" + n, std::string(size, 'o'));
        ASSERT_TRUE(s.make(recipe, 16384, true));
    }
    u32 dtime(u32 ino) {
        std::smatch mt;
        std::string st = s.debugfs("stat <" + std::to_string(ino) + ">");
        if (!std::regex_search(st, mt, std::regex(R"(dtime: 0x([0-9a-f]+))")))
            return 0;
        return u32(std::stoul(mt[1], nullptr, 16));
    }
    u32 head() { return s.superblock().last_orphan; }
    void debugfs_write(const std::string& cmds) {
        write_host_file(s.dir + "/cmds", cmds);
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    }
};

TEST_F(E4Orphan, ChainOnDiskFollowsInsertsAndRemovals) {
    make_files({"a", "b", "c"});
    u32 ia = ino_of("/a"), ib = ino_of("/b"), ic = ino_of("/c");
    ASSERT_EQ(mount4(), 0);
    ASSERT_NE(fs4->journal, nullptr);
    inode_record* a = iget(ia);
    inode_record* b = iget(ib);
    inode_record* c = iget(ic);
    journal2_handle* h = e4_handle_start(m->sb, 20);
    ASSERT_FALSE(is_err(h));
    EXPECT_EQ(e4_orphan_list_insert(h, a), 0);
    EXPECT_EQ(e4_orphan_list_insert(h, b), 0);
    EXPECT_EQ(e4_orphan_list_insert(h, c), 0);
    // Again: already listed, nothing changes.
    EXPECT_EQ(e4_orphan_list_insert(h, b), 0);
    EXPECT_EQ(fs4->disk->last_orphan, ic);
    EXPECT_EQ(e4_i(c)->delete_time, ib);
    EXPECT_EQ(e4_i(b)->delete_time, ia);
    EXPECT_EQ(e4_i(a)->delete_time, 0u);
    // From the middle: the predecessor's link is rewritten, not the head.
    EXPECT_EQ(e4_orphan_list_remove(h, b), 0);
    EXPECT_EQ(fs4->disk->last_orphan, ic);
    EXPECT_EQ(e4_i(c)->delete_time, ia);
    EXPECT_EQ(e4_i(b)->delete_time, 0u);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    // With a journal but no handle: the in-memory list only.
    EXPECT_EQ(e4_orphan_list_remove(nullptr, a), 0);
    EXPECT_TRUE(list_empty(&e4_i(a)->orphan_link));
    EXPECT_EQ(e4_i(c)->delete_time, ia);
    h = e4_handle_start(m->sb, 20);
    EXPECT_EQ(e4_orphan_list_remove(h, c), 0);
    EXPECT_EQ(fs4->disk->last_orphan, ia);
    EXPECT_EQ(E4_HANDLE_STOP(h), 0);
    inode_put(a);
    inode_put(b);
    inode_put(c);
    ASSERT_EQ(e4_commit_force(m->sb), 0);
    finish4();
    // What the log committed: a's stale head (its removal had no handle) names the inode.
    EXPECT_EQ(head(), ia);
    EXPECT_EQ(dtime(ic), 0u);
    EXPECT_EQ(dtime(ib), 0u);
}

TEST_F(E4Orphan, InsertWithoutAJournalDoesNothing) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree).c_str()), 0);
    write_host_file(s.tree + "/a", "x");
    ASSERT_TRUE(s.make("-t ext4 -O ^has_journal,^metadata_csum", 8192, true));
    u32 ia = ino_of("/a");
    ASSERT_EQ(mount4(), 0);
    inode_record* a = iget(ia);
    journal2_handle* h = e4_handle_start(m->sb, 20);
    EXPECT_EQ(e4_orphan_list_insert(h, a), 0);
    EXPECT_TRUE(list_empty(&e4_i(a)->orphan_link));
    EXPECT_EQ(fs4->disk->last_orphan, 0u);
    E4_HANDLE_STOP(h);
    inode_put(a);
}

TEST_F(E4Orphan, MountFinishesOrphanedTruncatesAndDeletions) {
    make_files({"t", "u", "keep"});
    u32 it = ino_of("/t"), iu = ino_of("/u");
    // t: cut to 1000 bytes while its blocks still reach 40 KB; u: unlinked, links 0.
    debugfs_write("sif /t size 1000\nsif /u links_count 0\nunlink /u\nssv last_orphan " + std::to_string(it) +
                  "\nsif <" + std::to_string(it) + "> dtime " + std::to_string(iu) + "\n");
    ASSERT_EQ(mount4(), 0);
    EXPECT_EQ(fs4->disk->last_orphan, 0u);
    EXPECT_TRUE(list_empty(&fs4->orphans));
    finish4();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_EQ(head(), 0u);
    EXPECT_EQ(trim(s.debugfs("bmap /t 0")) != "0", true);
    EXPECT_EQ(trim(s.debugfs("bmap /t 5")), "0");
    EXPECT_NE(s.debugfs("testi <" + std::to_string(iu) + ">").find("not in use"), std::string::npos);
}

TEST_F(E4Orphan, BadChainsAreWarnedAndCleared) {
    struct row {
        const char* name;
        bool self_loop;  // the head names itself as next
        u32 head;        // 0: the file's inode
    };
    const row rows[] = {{"chain loops", true, 0}, {"reserved inode", false, 5}, {"past the inode count", false, 999999}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ext_scratch fresh;
        std::swap(s, fresh);
        make_files({"t"});
        u32 it = ino_of("/t");
        u32 h = r.head ? r.head : it;
        std::string cmds = "ssv last_orphan " + std::to_string(h) + "\n";
        if (r.self_loop)
            cmds += "sif <" + std::to_string(it) + "> dtime " + std::to_string(it) + "\n";
        debugfs_write(cmds);
        e2_log_text.clear();
        ASSERT_EQ(mount4(), 0);
        EXPECT_EQ(fs4->disk->last_orphan, 0u);
        EXPECT_NE(e2_log_text.find("orphan"), std::string::npos) << e2_log_text;
        ASSERT_EQ(e4_commit_force(m->sb), 0);
        finish4();
        EXPECT_EQ(head(), 0u);
        std::swap(s, fresh);
    }
}

}  // namespace
}  // namespace kern
