// ext4 directories through the directory inode operations: an index grown to two levels with
// lookups and listings at several buffer sizes, the link-count rules (a count that overflows
// to 1 and the feature that says so, the hard limit elsewhere), names that point at reserved
// inodes, and damaged directories that are never taken for empty. Judged by e2fsck -fn,
// debugfs htree_dump and dumpe2fs.
#include "ext4/dir/e4_namei.h"
#include "ext4/inode/e4_symlink.h"
#include "ext4/tests/e4_fixture.h"
#include "extfs/shared/tests/ext_name_ops.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/direntry.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {
namespace {

class e4_dir : public e4_test, public ext_name_ops {
protected:
    void TearDown() override {
        drop_held();
        e4_test::TearDown();
    }
    void done() {
        drop_held();
        finish4();
    }
    void sync_all() {
        sync_filesystem_pass(m->sb, 0);
        sync_filesystem_pass(m->sb, 1);
    }
    direntry* sub(const std::string& name) {
        direntry* e = child(m->root, name);
        return e && e->inode ? e : nullptr;
    }
    // The names listed in calls of at most `chunk` names each, "." and ".." left out.
    std::multiset<std::string> names_listed(direntry* dir, int chunk, u32 mode = 0) {
        std::multiset<std::string> out;
        for (const listed& x : list_chunked(dir, chunk, 0, mode))
            if (x.name != "." && x.name != "..")
                out.insert(x.name);
        return out;
    }
};

std::string long_name(int i, size_t len) {
    std::string n = "n" + std::to_string(i) + "-";
    return n + std::string(len - n.size(), char('a' + i % 26));
}

TEST_F(e4_dir, a_directory_grows_an_index_of_two_levels_that_the_checker_accepts) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit -b 1024 -N 2048", 16384));
    ASSERT_EQ(mount4(), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    direntry* d = sub("d");
    ASSERT_NE(d, nullptr);
    std::set<std::string> want;
    bool converted = false;
    for (int i = 0; i < 900; ++i) {
        std::string n = long_name(i, 200 - size_t(i % 7));
        ASSERT_EQ(create(d, n), 0) << i;
        want.insert(n);
        if (!converted && inode_size_read(d->inode) > s64(m->sb->block_size)) {
            // The first name that does not fit makes a root and two leaves.
            converted = true;
            EXPECT_EQ(inode_size_read(d->inode), 3 * s64(m->sb->block_size));
            EXPECT_TRUE(e4_i(d->inode)->flags & ext_iflag_index);
        }
        if (i % 50 == 0) {
            drop_held();
            d = sub("d");
        }
    }
    EXPECT_EQ(create(d, long_name(5, 195)), -eexist);
    for (const std::string& n : want) {
        direntry* c = child(d, n);
        ASSERT_TRUE(c && c->inode) << n;
    }
    std::multiset<std::string> every(want.begin(), want.end());
    for (int chunk : {1, 7, 1000}) {
        EXPECT_EQ(names_listed(d, chunk), every) << chunk;
        EXPECT_EQ(names_listed(d, chunk, ext_dir_open_hash64), every) << chunk;
    }
    // A name of 256 bytes is never looked for.
    long err = 0;
    EXPECT_EQ(child(d, std::string(256, 'x'), &err), nullptr);
    EXPECT_EQ(err, -enametoolong);
    sync_all();
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_NE(s.debugfs("htree_dump /d").find("Indirect levels: 1"), std::string::npos);
    EXPECT_EQ(s.debugfs("ls /d").find("n899-") != std::string::npos, true);
}

TEST_F(e4_dir, link_counts_overflow_to_one_on_indexed_directories_and_stop_at_the_limit_elsewhere) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit,^dir_nlink -b 1024 -N 2048", 16384));
    ASSERT_EQ(mount4(), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "big"), 0);
    ASSERT_EQ(mkdir(m->root, "flat"), 0);
    direntry* big = sub("big");
    direntry* flat = sub("flat");
    // Enough long names to index "big"; "flat" stays one block.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(create(big, long_name(i, 200)), 0);
    ASSERT_TRUE(e4_i(big->inode)->flags & ext_iflag_index);
    EXPECT_FALSE(fs4->disk->ro_compat_features & ext_ro_compat_dir_nlink);

    inode_link_set(big->inode, 64999);
    ASSERT_EQ(mkdir(big, "s1"), 0);
    EXPECT_EQ(big->inode->link_count, 1u);
    EXPECT_TRUE(fs4->disk->ro_compat_features & ext_ro_compat_dir_nlink);
    ASSERT_EQ(mkdir(big, "s2"), 0);
    EXPECT_EQ(big->inode->link_count, 1u);
    EXPECT_EQ(rmdir(big, "s2"), 0);
    EXPECT_EQ(rmdir(big, "s1"), 0);
    EXPECT_EQ(big->inode->link_count, 1u);

    inode_link_set(flat->inode, 65000);
    EXPECT_EQ(mkdir(flat, "s"), -emlink);
    inode_link_set(flat->inode, 2);
    ASSERT_EQ(create(flat, "f"), 0);
    direntry* f = child(flat, "f");
    inode_link_set(f->inode, 65000);
    EXPECT_EQ(flat->inode->ops->link(f, flat->inode, child(flat, "g")), -emlink);
    inode_link_set(f->inode, 1);
    // Directories moved in and out of the overflowed one leave its 1; one that counts exactly
    // takes none past the limit, from a rename either.
    ASSERT_EQ(mkdir(m->root, "m1"), 0);
    ASSERT_EQ(rename(m->root, "m1", big, "m1"), 0);
    EXPECT_EQ(big->inode->link_count, 1u);
    ASSERT_EQ(rename(big, "m1", flat, "m1"), 0);
    EXPECT_EQ(big->inode->link_count, 1u);
    EXPECT_EQ(flat->inode->link_count, 3u);
    ASSERT_EQ(mkdir(m->root, "m2"), 0);
    inode_link_set(flat->inode, 65000);
    EXPECT_EQ(rename(m->root, "m2", flat, "m2"), -emlink);
    inode_link_set(flat->inode, 3);
    sync_all();
    done();
    // The feature went through the journal with the count: the checker finds both.
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_NE(shell_output("dumpe2fs -h " + s.image + " 2>/dev/null").find("dir_nlink"), std::string::npos);
    EXPECT_NE(s.debugfs("stat /big").find("Links: 1"), std::string::npos);
}

TEST_F(e4_dir, names_of_reserved_inodes_and_damaged_directories_are_refused) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit -b 1024 -N 2048", 16384));
    ASSERT_EQ(std::system(("debugfs -w -R 'mkdir /d' " + s.image + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("debugfs -w -R 'mkdir /d/x' " + s.image + " >/dev/null 2>&1").c_str()), 0);
    for (const char* link : {"ln <8> /d/journal-name", "ln <7> /d/resize-name", "ln <2> /d/root-name", "ln <12> /d/self"})
        ASSERT_EQ(std::system(("debugfs -w -R '" + std::string(link) + "' " + s.image + " >/dev/null 2>&1").c_str()), 0);
    // The subdirectory's only block gets a record length of 0 after "..".
    u64 blk = std::stoull(trim(s.debugfs("bmap /d/x 0")));
    write_host_file(s.dir + "/patch", std::string("\x00\x00\x00\x00\x00\x00", 6));
    ASSERT_EQ(std::system(("dd if=" + s.dir + "/patch of=" + s.image + " bs=1 seek=" + std::to_string(blk * 1024 + 12) +
                           " conv=notrunc 2>/dev/null").c_str()),
              0);
    ASSERT_EQ(mount4(), 0) << e2_log_text;
    const struct {
        const char* name;
        long err;
    } cases[] = {{"journal-name", -eio}, {"resize-name", -eio}, {"root-name", 0}, {"self", -eio}};
    direntry* d = sub("d");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->inode->number, 12u);
    for (const auto& c : cases) {
        long err = 0;
        direntry* e = child(d, c.name, &err);
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_EQ(e != nullptr, c.err == 0) << c.name;
    }
    EXPECT_EQ(rmdir(d, "x"), -enotempty);
    EXPECT_NE(child(d, "x"), nullptr);
}

TEST_F(e4_dir, renames_over_directories_and_symbolic_links_of_both_forms) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit -b 1024 -N 2048", 16384));
    ASSERT_EQ(mount4(), 0) << e2_log_text;
    for (const char* n : {"a", "empty", "full", "moved"})
        ASSERT_EQ(mkdir(m->root, n), 0) << n;
    ASSERT_EQ(create(sub("full"), "x"), 0);
    ASSERT_EQ(mkdir(sub("a"), "sub"), 0);
    // Onto a directory that holds a name: refused; onto an empty one: the target goes.
    EXPECT_EQ(rename(sub("a"), "sub", m->root, "full"), -enotempty);
    direntry* target = sub("empty");
    inode_record* gone = target->inode;
    inode_hold(gone);
    u32 root_links = m->root->inode->link_count;
    ASSERT_EQ(rename(sub("a"), "sub", m->root, "empty"), 0);
    EXPECT_EQ(gone->link_count, 0u);
    EXPECT_FALSE(list_empty(&e4_i(gone)->orphan_link));
    EXPECT_EQ(m->root->inode->link_count, root_links);
    EXPECT_EQ(sub("a")->inode->link_count, 2u);
    inode_put(gone);
    drop_held();
    // A directory moved between parents takes its ".." and a link along.
    ASSERT_EQ(rename(m->root, "empty", sub("moved"), "inner"), 0);
    EXPECT_EQ(sub("moved")->inode->link_count, 3u);
    // Targets of 59 bytes live in the inode, of 60 in a block.
    const std::string t59(59, 's'), t60(60, 'l');
    ASSERT_EQ(m->root->inode->ops->symlink(m->root->inode, child(m->root, "fast"), t59.c_str()), 0);
    ASSERT_EQ(m->root->inode->ops->symlink(m->root->inode, child(m->root, "slow"), t60.c_str()), 0);
    EXPECT_EQ(sub("fast")->inode->ops, &e4_fast_symlink_inode_ops);
    EXPECT_EQ(sub("slow")->inode->ops, &e4_symlink_inode_ops);
    std::string long_target(1024, 'y');
    EXPECT_EQ(m->root->inode->ops->symlink(m->root->inode, child(m->root, "too-long"), long_target.c_str()), -enametoolong);
    sync_all();
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_NE(s.debugfs("stat /fast").find("Fast link dest: \"" + t59 + "\""), std::string::npos);
    EXPECT_NE(s.debugfs("ls /moved/inner").find(".."), std::string::npos);
    EXPECT_EQ(trim(shell_output("debugfs -R 'cat /slow' " + s.image + " 2>/dev/null")), t60);
}

// Every cut of the writes that split leaves and grow the root into a node level, replayed by
// the checker, leaves a clean volume that still holds the names synced before the splits.
TEST_F(e4_dir, every_cut_of_splits_and_root_growth_recovers_to_a_clean_volume) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit -b 1024 -J size=1 -N 1024", 16384));
    std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount4(), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    direntry* d = sub("d");
    std::vector<std::string> synced;
    for (int i = 0; i < 30; ++i) {
        synced.push_back(long_name(i, 250));
        ASSERT_EQ(create(d, synced.back()), 0);
    }
    sync_all();
    size_t synced_at = disk->log.size();
    for (int i = 30; i < 460; ++i) {
        ASSERT_EQ(create(d, long_name(i, 250 - size_t(i % 5))), 0) << i;
        if (i % 40 == 0) {
            drop_held();
            d = sub("d");
        }
    }
    sync_all();
    drop_held();
    umount4();
    std::vector<file_block_log_entry> log = disk->log;
    close_device();
    ASSERT_NE(s.debugfs("htree_dump /d").find("Indirect levels: 1"), std::string::npos);
    size_t step = log.size() > 80 ? log.size() / 80 : 1;
    std::vector<size_t> cuts;
    for (size_t k = synced_at; k < log.size(); k += step)
        cuts.push_back(k);
    cuts.push_back(log.size());
    for (size_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
        std::string out;
        ASSERT_EQ(fsck_after_cut(base, work, log, k, &out), 0) << out;
        std::string ls = shell_output("debugfs -R 'ls /d' " + work + " 2>/dev/null");
        for (const std::string& n : synced)
            ASSERT_NE(ls.find(n), std::string::npos) << n;
    }
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// An index whose root and only node are both full, over a full leaf: a new name gets -28 and
// the directory keeps its blocks and names. (Filling two levels by hand would take tens of
// thousands of long names, so the tree is written over a converted directory's blocks.)
TEST_F(e4_dir, a_full_index_refuses_a_name_with_28_and_changes_nothing) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^64bit -b 1024 -N 2048", 16384));
    ASSERT_EQ(mount4(), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    direntry* d = sub("d");
    for (int i = 0; inode_size_read(d->inode) == 1024; ++i)
        ASSERT_EQ(create(d, long_name(i, 200)), 0);
    ASSERT_EQ(inode_size_read(d->inode), 3 * 1024);
    sync_all();
    done();

    u64 blk[3];
    for (u32 i = 0; i < 3; ++i)
        blk[i] = std::stoull(trim(s.debugfs("bmap /d " + std::to_string(i))));
    std::vector<u8> root = file_range(s.image, blk[0] * 1024, 1024), node(1024, 0), leaf(1024, 0);
    auto* ri = reinterpret_cast<e4_hidx_root_info*>(root.data() + 24);
    ASSERT_EQ(ri->indirect_levels, 0);
    ri->indirect_levels = 1;
    auto fill = [](e4_hidx_entry* entries, u32 limit, u32 child) {
        for (u32 i = 0; i < limit; ++i)
            entries[i] = {u32(u64(i) * 0xfffffffeu / limit) & ~1u, child};
        auto* cl = reinterpret_cast<e4_hidx_count_limit*>(entries);
        cl->limit = cl->count = u16(limit);
    };
    fill(reinterpret_cast<e4_hidx_entry*>(root.data() + 24 + ri->info_length), ext_hidx_root_limit(1024), 1);
    reinterpret_cast<e4_hidx_node*>(node.data())->fake_rec_len = 1024;
    fill(reinterpret_cast<e4_hidx_node*>(node.data())->entries, ext_hidx_node_limit(1024), 2);
    // Four names of 248 bytes fill the leaf exactly.
    for (u32 i = 0; i < 4; ++i) {
        auto* e = reinterpret_cast<e4_disk_dir_entry*>(leaf.data() + i * 256);
        e->inode = 11;
        e->rec_len = 256;
        e->name_len = 248;
        e->file_type = 2;
        memset(leaf.data() + i * 256 + 8, 'a' + int(i), 248);
    }
    int fd = ::open(s.image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::vector<u8>* blocks[3] = {&root, &node, &leaf};
    for (u32 i = 0; i < 3; ++i)
        ASSERT_EQ(pwrite(fd, blocks[i]->data(), 1024, off_t(blk[i] * 1024)), 1024);
    ::close(fd);
    auto free_inodes = [&] {
        std::string st = s.debugfs("stats");
        size_t at = st.find("Free inodes:");
        return at == std::string::npos ? std::string() : st.substr(at, st.find('\n', at) - at);
    };
    std::string free_before = free_inodes();
    ASSERT_FALSE(free_before.empty());

    ASSERT_EQ(mount4(), 0) << e2_log_text;
    d = sub("d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(create(d, "one-more"), -enospc);
    EXPECT_NE(e2_log_text.find("directory index full"), std::string::npos) << e2_log_text;
    EXPECT_EQ(inode_size_read(d->inode), 3 * 1024);
    EXPECT_TRUE(e4_i(d->inode)->flags & ext_iflag_index);
    direntry* gone = child(d, "one-more");
    EXPECT_TRUE(gone && !gone->inode);
    for (u32 i = 0; i < 4; ++i) {
        direntry* kept = child(d, std::string(248, char('a' + i)));
        EXPECT_TRUE(kept && kept->inode) << i;
    }
    done();
    EXPECT_EQ(free_inodes(), free_before);  // the refused name's inode went back
    EXPECT_EQ(file_range(s.image, blk[2] * 1024, 1024), leaf);
    EXPECT_EQ(file_range(s.image, blk[1] * 1024, 1024), node);
}

}  // namespace
}  // namespace kern
