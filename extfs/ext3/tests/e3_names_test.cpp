// ext3 names through the directory inode operations on mke2fs -O dir_index volumes: trees
// debugfs and mke2fs -d made read back; names we make (files, nodes, links of both kinds,
// directories grown past one block, renames of every kind, removals) judged by e2fsck -fn and
// debugfs ls after the unmount; crafted entries naming the journal inode refused.
#include <fcntl.h>
#include <unistd.h>

#include "extfs/ext3/tests/e3_names_fixture.h"

namespace kern {
namespace {

// The directory is filled and indexed by the host tools, then read here in three ways: by listing,
// by ordinary lookup and by the index search alone. At the end one name is added and one removed,
// and the tools judge the index again.
TEST_F(e3_names, trees_made_by_mke2fs_and_debugfs_are_looked_up_and_listed) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d/e").c_str());
    write_host_file(s.tree + "/d/e/f", "deep");
    std::set<std::string> many;
    // The names are 23 to 25 bytes long and take 32 or 36 bytes each as entries, 10400 bytes
    // together, so the directory spans more than ten 1 KB blocks and is worth indexing.
    for (int i = 0; i < 300; ++i) {
        std::string n = "name-with-some-length-" + std::to_string(i);
        write_host_file(s.tree + "/d/" + n, "x");
        many.insert(n);
    }
    // The subdirectory is listed beside the files, so it belongs to the expected set.
    many.insert("e");
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024", 8192, true));
    // debugfs names in the root beside mke2fs's.
    write_host_file(s.dir + "/cmds", "mkdir /dbg\nwrite /dev/null /dbg/file\nsymlink /dbg/ln /d/e/f\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    // The checker's optimising pass gives the large directory a hashed index.
    (void)std::system(("e2fsck -fyD " + s.image + " >/dev/null 2>&1").c_str());
    // e2fsck exits with a nonzero status when it has changed a volume, so its status says little
    // here; the dump shows whether an index exists. Without one the index searches below would
    // prove nothing.
    ASSERT_NE(s.debugfs("htree_dump /d").find("Root node"), std::string::npos) << "no index made";
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    direntry* f = walk("/d/e/f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read(f->inode), "deep");
    EXPECT_NE(walk("/dbg/file"), nullptr);
    direntry* ln = walk("/dbg/ln");
    ASSERT_NE(ln, nullptr);
    EXPECT_TRUE(mode_is_link(ln->inode->mode));
    direntry* d = walk("/d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(list(d), many);
    // Every name through the index (found only in the leaf its hash picks).
    ASSERT_TRUE(e3_i(d->inode)->e2.flags & ext_iflag_index);
    for (const std::string& n : many) {
        // The record points into n and copies no text, so n has to outlive the search.
        name_record nr{0, u32(n.size()), n.c_str()};
        ext_dir_slot slot{};
        // Calls the index search directly, since an ordinary lookup could find the name by walking
        // the blocks and hide a wrong hash. A result of 1 means found and leaves the entry's
        // buffer held in the slot, to be released below.
        ASSERT_EQ(ext_hidx_find_entry(e3_dirs(d->inode), d->inode, &nr, &slot), 1) << n;
        // Names on disk have no terminating null, so the length has to come from the entry.
        EXPECT_EQ(std::string(ext_dir_entry(slot)->name, ext_dir_entry(slot)->name_len), n);
        buffer_release(slot.buffer);
        direntry* c = child(d, n);
        ASSERT_TRUE(c && c->inode) << n;
    }
    name_record absent{0, 6, "absent"};
    ext_dir_slot none_slot{};
    EXPECT_EQ(ext_hidx_find_entry(e3_dirs(d->inode), d->inode, &absent, &none_slot), 0);
    long err = 0;
    // A missing name is no error: the lookup returns an entry without an inode. A null entry with
    // an error code is kept for refusals, such as the 256-byte name below, one byte past the limit
    // of 255.
    direntry* none = child(d, "absent", &err);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->inode, nullptr);
    EXPECT_EQ(child(d, std::string(256, 'a'), &err), nullptr);
    EXPECT_EQ(err, -enametoolong);
    EXPECT_FALSE(reported()) << e2_log_text;
    // Changes keep the index: the checker judges it against the names.
    ASSERT_EQ(create(d, "added-later"), 0);
    ASSERT_EQ(unlink(d, "name-with-some-length-5"), 0);
    sync_all();
    // Held entries are dropped before the unmount, which done takes care of in that order.
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    EXPECT_NE(s.debugfs("ls /d").find("added-later"), std::string::npos);
    EXPECT_NE(s.debugfs("htree_dump /d").find("Root node"), std::string::npos);
}

// Pairs a volume layout with the data mode it is mounted in.
struct volume_case {
    const char* mkfs;
    const char* options;
};

// Builds one tree of names by each directory operation and keeps track of what should be left,
// then compares that with e2fsck and debugfs. The three rows cover each data mode once, both block
// sizes, and directories with and without an index.
TEST_F(e3_names, names_we_make_read_clean_by_the_checker_and_debugfs) {
    const volume_case cases[] = {
        {"-t ext3 -O dir_index -b 1024", "data=ordered"},
        {"-t ext3 -O dir_index -b 4096 -I 256", "data=journal"},
        {"-t ext3 -O ^dir_index -b 1024", "data=writeback"},
    };
    for (const volume_case& vc : cases) {
        SCOPED_TRACE(std::string(vc.mkfs) + " " + vc.options);
        umount3();
        close_device();
        drop_held();
        ASSERT_TRUE(s.make(vc.mkfs, 16384));
        ASSERT_EQ(mount3(vc.options), 0) << e2_log_text;
        direntry* root = m->root;
        ASSERT_EQ(mkdir(root, "a"), 0);
        ASSERT_EQ(mkdir(root, "b"), 0);
        direntry* a = walk("/a");
        direntry* b = walk("/b");
        ASSERT_TRUE(a && b);
        // Grown well past one block (1 KB and 4 KB).
        std::set<std::string> want;
        // The suffix of 0 to 39 letters varies the entry sizes. The 200 names and their 8-byte
        // headers come to 8390 bytes before padding, more than two blocks even at 4 KB.
        for (int i = 0; i < 200; ++i) {
            std::string n = "file-number-" + std::to_string(i) + std::string(size_t(i % 40), 'z');
            ASSERT_EQ(create(a, n), 0) << n;
            want.insert(n);
        }
        EXPECT_GT(inode_size_read(a->inode), s64(root->inode->sb->block_size));
        // This is the name made for i = 7, with its seven letters z, so it must be found as a
        // duplicate.
        EXPECT_EQ(create(a, "file-number-7zzzzzzz"), -eexist);
        // Removes 67 names, 0 to 198 in steps of three, which leaves holes between live entries
        // for the listing to step over.
        for (int i = 0; i < 200; i += 3) {
            std::string n = "file-number-" + std::to_string(i) + std::string(size_t(i % 40), 'z');
            ASSERT_EQ(unlink(a, n), 0) << n;
            want.erase(n);
        }
        EXPECT_EQ(list(a), want);
        // Links of both kinds: 59 bytes stay in the inode, 60 take a block.
        ASSERT_EQ(root->inode->ops->symlink(root->inode, child(root, "fast"), std::string(59, 'f').c_str()), 0);
        // The terminating null counts: 59 bytes and the null just fill the 60 bytes of the inode's
        // fifteen block numbers, while 60 bytes and the null do not fit. The operations table
        // compared below shows which form was chosen.
        ASSERT_EQ(root->inode->ops->symlink(root->inode, child(root, "slow"), std::string(60, 's').c_str()), 0);
        EXPECT_EQ(walk("/fast")->inode->ops, &e3_fast_symlink_inode_ops);
        EXPECT_EQ(walk("/slow")->inode->ops, &e3_symlink_inode_ops);
        // The mode is octal: 010000 marks a fifo and 0644 are its permissions.
        ASSERT_EQ(root->inode->ops->mknod(root->inode, child(root, "fifo"), 010644, 0), 0);
        ASSERT_EQ(create(b, "target"), 0);
        ASSERT_EQ(root->inode->ops->link(walk("/b/target"), b->inode, child(b, "hard")), 0);
        EXPECT_EQ(walk("/b/target")->inode->link_count, 2u);
        // Renames: a file within one directory, over an existing file, a directory across
        // parents, a directory over an empty one.
        ASSERT_EQ(rename(b, "target", b, "moved"), 0);
        ASSERT_EQ(create(b, "victim"), 0);
        // The old victim loses its only name here and its inode must be freed. The name victim now
        // leads to the inode first made as target, which hard also names.
        ASSERT_EQ(rename(b, "moved", b, "victim"), 0);
        ASSERT_EQ(mkdir(a, "sub"), 0);
        ASSERT_EQ(create(walk("/a/sub"), "inside"), 0);
        // A directory that changes parents needs its \"..\" entry rewritten and a link moved from
        // the old parent to the new one; e2fsck would find either one missed.
        ASSERT_EQ(rename(a, "sub", b, "sub"), 0);
        ASSERT_EQ(mkdir(root, "empty"), 0);
        ASSERT_EQ(mkdir(root, "full"), 0);
        ASSERT_EQ(create(walk("/full"), "x"), 0);
        // The refusal must leave sub where it was, as the next rename takes it from there.
        EXPECT_EQ(rename(b, "sub", root, "full"), -enotempty);
        ASSERT_EQ(rename(b, "sub", root, "empty"), 0);
        EXPECT_EQ(rmdir(root, "full"), -enotempty);
        ASSERT_EQ(unlink(walk("/full"), "x"), 0);
        ASSERT_EQ(rmdir(root, "full"), 0);
        // The refusals above are ordinary results for the caller and must not be logged as errors
        // of the volume.
        EXPECT_FALSE(reported()) << e2_log_text;
        sync_all();
        done();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(debugfs_ls("/"), (std::set<std::string>{"lost+found", "a", "b", "fast", "slow", "fifo", "empty"}));
        EXPECT_EQ(debugfs_ls("/b"), (std::set<std::string>{"hard", "victim"}));
        // The directory that began as /a/sub has passed through /b and now stands under this name,
        // with its file still in it.
        EXPECT_EQ(debugfs_ls("/empty"), (std::set<std::string>{"inside"}));
        EXPECT_EQ(debugfs_ls("/a"), want);
        EXPECT_NE(s.debugfs("stat /slow").find("BLOCKS"), std::string::npos);
        EXPECT_NE(s.debugfs("cat /slow").find(std::string(60, 's')), std::string::npos);
        // One link is the name in the root and the other its own \".\" entry; a subdirectory would
        // add a third.
        EXPECT_NE(s.debugfs("stat /empty").find("Links: 2"), std::string::npos);
    }
}

TEST_F(e3_names, entries_naming_the_journal_inode_or_past_the_count_are_refused) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    // Inode 8 is the journal, and the last command gives it an ordinary name that a lookup could
    // follow.
    write_host_file(s.dir + "/cmds", "write /dev/null j\nwrite /dev/null k\nln <8> jj\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    long err = 0;
    // The entry itself can be read, so the refusal has to come from its inode number. The error is
    // reported, and the neighbouring name k must still be found afterwards.
    EXPECT_EQ(child(m->root, "jj", &err), nullptr);
    EXPECT_EQ(err, -eio);
    EXPECT_NE(e2_log_text.find("bad inode number"), std::string::npos) << e2_log_text;
    EXPECT_NE(walk("/k"), nullptr);
}

TEST_F(e3_names, damaged_directories_are_not_empty_open_files_become_orphans_and_link_limits_hold) {
    ASSERT_TRUE(s.make("-t ext3 -b 1024", 8192));
    write_host_file(s.dir + "/cmds", "mkdir bad\nmkdir other\n");
    ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    // The block of "bad" zeroed: its entries cannot be read, so it may hold names.
    u64 blk = std::stoull(trim(s.debugfs("blocks /bad")));
    // The block size of 1024 makes seek count in volume blocks, and notrunc keeps the image beyond
    // the one block written.
    ASSERT_EQ(std::system(("dd if=/dev/zero of=" + s.image + " bs=1024 seek=" + std::to_string(blk) +
                           " count=1 conv=notrunc 2>/dev/null").c_str()),
              0);
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    direntry* root = m->root;
    // Taking an unreadable block for an empty one would free a directory that may still hold
    // names. Both removing it and renaming over it are refused, and both directories keep their
    // names.
    EXPECT_EQ(rmdir(root, "bad"), -enotempty);
    EXPECT_EQ(rename(root, "other", root, "bad"), -enotempty);
    EXPECT_NE(walk("/bad"), nullptr);
    EXPECT_NE(walk("/other"), nullptr);
    // An unlinked file still open heads the orphan chain until its last reference goes.
    ASSERT_EQ(create(root, "open"), 0);
    direntry* open = walk("/open");
    ASSERT_NE(open, nullptr);
    u32 ino = open->inode->number;
    // This reference stands for an open file: it keeps the inode alive after the name and the held
    // entries are gone. The number was saved above because it is needed after the inode itself has
    // been let go.
    inode_hold(open->inode);
    inode_record* kept = open->inode;
    ASSERT_EQ(unlink(root, "open"), 0);
    EXPECT_EQ(fs3->e2.disk->last_orphan, ino);
    EXPECT_EQ(kept->link_count, 0u);
    // At the link limit neither a directory nor a link is made.
    direntry* other = walk("/other");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(mkdir(other, "inner"), 0);
    // The count is set to the limit by hand instead of making thousands of directories. The true
    // value is kept and put back, or e2fsck's view of the root would no longer match its
    // subdirectories.
    u32 links = root->inode->link_count;
    inode_link_set(root->inode, 32000);
    EXPECT_EQ(mkdir(root, "over"), -emlink);
    // Moving a directory to a new parent adds a link there through its \"..\" entry, so the rename
    // meets the same limit as mkdir.
    EXPECT_EQ(rename(other, "inner", root, "inner"), -emlink);
    inode_link_set(root->inode, links);
    ASSERT_EQ(create(root, "f"), 0);
    direntry* f = walk("/f");
    inode_link_set(f->inode, 32000);
    EXPECT_EQ(root->inode->ops->link(f, root->inode, child(root, "g")), -emlink);
    inode_link_set(f->inode, 1);
    drop_held();
    // The last reference goes while the volume is still mounted, so the deletion and the removal
    // from the orphan chain can reach the disk before the unmount.
    inode_put(kept);
    sync_all();
    done();
    // Its last reference gone, it was deleted and left the chain.
    EXPECT_EQ(s.debugfs("stats").find("First orphan inode"), std::string::npos);
    EXPECT_NE(shell_output("debugfs -R 'testi <" + std::to_string(ino) + ">' " + s.image + " 2>&1").find("not in use"),
              std::string::npos);
}

// Records each write of a workload, then rebuilds the volume as it would stand had the power gone
// after the first k of them. Each such image must recover to one e2fsck accepts, and names synced
// before the cut must be there.
TEST_F(e3_names, every_cut_of_a_create_and_rename_workload_recovers_to_a_clean_volume) {
    for (const char* mode : {"data=ordered", "data=journal"}) {
        SCOPED_TRACE(mode);
        umount3();
        close_device();
        drop_held();
        ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024 -J size=1", 8192));
        // The copy is taken before the mount, as the recorded writes are laid over the volume in
        // its unmounted state.
        std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
        ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
        open_device();
        // Set before the mount, so that the mount's own writes are recorded with their data too.
        disk->keep_data = true;
        ASSERT_EQ(mount3(mode), 0) << e2_log_text;
        direntry* root = m->root;
        ASSERT_EQ(mkdir(root, "a"), 0);
        ASSERT_EQ(mkdir(root, "b"), 0);
        direntry* a = walk("/a");
        direntry* b = walk("/b");
        std::set<std::string> synced;
        for (int i = 0; i < 60; ++i) {
            std::string n = "synced-entry-" + std::to_string(i);
            ASSERT_EQ(create(a, n), 0);
            synced.insert(n);
        }
        sync_all();
        // Cuts at or past this length contain what the sync wrote, so the 60 names are promised
        // from here on. Shorter cuts have to be consistent but may lack them.
        size_t synced_at = disk->log.size();
        ASSERT_EQ(mkdir(a, "sub"), 0);
        ASSERT_EQ(create(walk("/a/sub"), "in-sub"), 0);
        for (int i = 0; i < 40; ++i)
            ASSERT_EQ(create(b, "later-" + std::to_string(i)), 0);
        ASSERT_EQ(rename(a, "sub", b, "sub"), 0);
        ASSERT_EQ(rename(b, "later-1", a, "moved-in"), 0);
        ASSERT_EQ(rename(b, "later-2", b, "later-3"), 0);
        ASSERT_EQ(unlink(b, "later-4"), 0);
        ASSERT_EQ(mkdir(root, "gone"), 0);
        ASSERT_EQ(rmdir(root, "gone"), 0);
        sync_all();
        drop_held();
        umount3();
        // Copied out while the device that recorded it still exists.
        std::vector<file_block_log_entry> log = disk->log;
        close_device();
        std::vector<size_t> cuts;
        // Keeps the number of cuts in bounds: 1000 writes give a step of 8 and 125 cuts, while
        // fewer than 240 are tried one by one.
        size_t step = log.size() > 120 ? log.size() / 120 : 1;
        for (size_t k = 0; k < log.size(); k += step)
            cuts.push_back(k);
        // The steps stop short of the full log, so the complete run is added as a cut of its own.
        cuts.push_back(log.size());
        for (size_t k : cuts) {
            SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
            ASSERT_EQ(std::system(("cp --sparse=always " + base + " " + work).c_str()), 0);
            int fd = ::open(work.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            // Each cut starts again from the base image and applies its writes in recorded order.
            // Entries of other kinds count towards k but carry nothing to write.
            for (size_t i = 0; i < k; ++i) {
                if (log[i].kind != file_block_log_entry::write)
                    continue;
                ASSERT_EQ(pwrite(fd, log[i].data.data(), log[i].data.size(), off_t(log[i].sector * 512)),
                          ssize_t(log[i].data.size()));
            }
            ::close(fd);
            (void)shell_output("e2fsck -E journal_only -p " + work + " 2>&1");
            std::string out;
            int st = fsck_image(work, &out);
            EXPECT_EQ(st, 0) << out;
            if (k >= synced_at) {
                std::string ls = shell_output("debugfs -R 'ls /a' " + work + " 2>/dev/null");
                // The space after the name keeps synced-entry-1 from being satisfied by
                // synced-entry-10.
                for (const std::string& n : synced)
                    EXPECT_NE(ls.find(n + " "), std::string::npos) << n;
            }
            // The first image that fails the check ends this mode's cuts; the other mode still
            // gets its turn.
            if (st != 0)
                break;
        }
    }
}

TEST_F(e3_names, an_index_root_that_lies_falls_back_to_the_walk_over_every_block) {
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d").c_str());
    // The names of 28 to 30 bytes take 36 or 40 bytes each as entries, 7960 in all, so the
    // directory needs several 1 KB blocks and gets an index.
    for (int i = 0; i < 200; ++i)
        write_host_file(s.tree + "/d/entry-of-a-large-directory-" + std::to_string(i), "");
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024", 8192, true));
    (void)std::system(("e2fsck -fyD " + s.image + " >/dev/null 2>&1").c_str());
    // The byte to change lies at offset 28 of this block: 12 bytes for the \".\" entry, 12 for
    // \"..\" and 4 for the reserved word. In block 500 that would be byte 500 * 1024 + 28 = 512028
    // of the image.
    u64 root_block = std::stoull(trim(s.debugfs("bmap /d 0")));
    // The hash version byte of the root (behind "." and ".." and the reserved word) set to 7.
    ASSERT_EQ(std::system(("printf '\\007' | dd of=" + s.image + " bs=1 seek=" + std::to_string(root_block * 1024 + 28) +
                           " conv=notrunc 2>/dev/null").c_str()),
              0);
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    direntry* d = walk("/d");
    ASSERT_NE(d, nullptr);
    // The first, a middle and the last name made; with the index refused, they can be found by
    // reading the blocks in turn.
    for (int i : {0, 77, 199}) {
        direntry* c = child(d, "entry-of-a-large-directory-" + std::to_string(i));
        ASSERT_TRUE(c && c->inode) << i;
    }
    // The names being found is not enough: the report shows that the damaged root was noticed and
    // not used.
    EXPECT_NE(e2_log_text.find("unusable index root"), std::string::npos) << e2_log_text;
}

}  // namespace
}  // namespace kern
