// Moving a fragmented file into a contiguous donor: the same bytes in fewer extents (as
// debugfs reads them), the donor holding the old blocks, and the requests refused before
// anything changes.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "ext4/admin/e4_defrag.h"
#include "ext4/tests/e4_volume_fixture.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

// Builds a fragmented volume with host files and debugfs commands, mounts it and calls
// e4_defrag_move on files opened straight from their inodes. The outcome is read from the image by
// debugfs and fsck, not through the mount, so a test runs make, mount4, the moves, file_put and
// finish4 in that order before it looks. The text that make keeps in the fixture is what the
// target must still hold afterwards.
class E4Defrag : public e4_vol_test {
protected:
    std::string data;
    // /t of `blocks` 1 KiB blocks laid into one-block holes, /donor as long and contiguous,
    // and /small, /empty beside them.
    void make(u32 blocks, bool preallocated_donor = false) {
        ASSERT_EQ(std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree).c_str()), 0);
        for (u32 i = 0; i < 2 * blocks; ++i)
            write_host_file(s.tree + "/h" + std::to_string(i), std::string(1000, 'h'));
        write_host_file(s.tree + "/empty", "");
        write_host_file(s.tree + "/small", "x");
        ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024 -I 256 -J size=1", 8192, true));
        std::string cmds;
        // For 40 blocks this removes h0, h2 up to h78. The odd files stay as walls, so the 40
        // freed blocks cannot join into a longer run.
        for (u32 i = 0; i < 2 * blocks; i += 2)
            cmds += "rm /h" + std::to_string(i) + "\n";
        data.clear();
        // Stops within one line of blocks * 1024 - 300: for 40 blocks at 40660 bytes or just
        // above, between 39 and 40 full blocks, so the last block is partly used. Numbered lines
        // make a misplaced block show up in the comparison.
        for (u32 i = 0; data.size() < blocks * 1024 - 300; ++i)
            data += "line " + std::to_string(i) + " of the fragmented file\n";
        write_host_file(s.dir + "/t.src", data);
        write_host_file(s.dir + "/d.src", std::string(data.size(), 'd'));
        // The order matters: /t is written after the removals and before the donor, so it takes
        // the holes and leaves the donor the unbroken space.
        cmds += "write " + s.dir + "/t.src t\n";
        // The fallocate range includes its end, so 40 blocks are 0 to 39. The file made from
        // /dev/null has length 0, hence the size set to 40960 by hand.
        if (preallocated_donor)
            cmds += "write /dev/null donor\nfallocate /donor 0 " + std::to_string(blocks - 1) + "\nsif /donor size " +
                    std::to_string(blocks * 1024) + "\n";
        else
            cmds += "write " + s.dir + "/d.src donor\n";
        write_host_file(s.dir + "/cmds", cmds);
        ASSERT_EQ(std::system(("debugfs -w -f " + s.dir + "/cmds " + s.image + " >/dev/null 2>&1").c_str()), 0);
    }
    size_t extents(const std::string& path) {
        // Leaf lines: their level equals the tree's depth ("1/ 1").
        std::string out = shell_output("debugfs -R 'ex " + path + "' " + s.image + " 2>/dev/null");
        // The leading newline ties the match to the level column; without it the entry column of
        // the same line, such as "1/ 1", could be counted too.
        const std::regex leaf(R"(\n *(\d+)/ *\1 )");
        return size_t(std::distance(std::sregex_iterator(out.begin(), out.end(), leaf), std::sregex_iterator()));
    }
    // Takes the mode as given, with no path lookup, so a test can pair any mode with any file. The
    // caller drops the result with file_put before finish4.
    open_file* open(const std::string& path, u32 mode) {
        inode_record* inode = iget(ino_of(path));
        path_pair p = {mount_hold(m), direntry_obtain_alias(inode)};
        open_file* f = file_alloc_for_path(&p, mode, inode->default_file_ops);
        EXPECT_NE(f, nullptr);
        if (f && f->ops->open) {
            EXPECT_EQ(f->ops->open(inode, f), 0);
        }
        return f;
    }
};

constexpr u32 rw = file_mode_read | file_mode_write;

TEST_F(E4Defrag, AFragmentedFileMovesIntoTheDonorWithItsBytes) {
    // A donor written in full, and one preallocated as the defragmenting tool makes it (its
    // unwritten state stays with its logical blocks: the target's data is written anew).
    for (bool preallocated : {false, true}) {
        SCOPED_TRACE(preallocated ? "preallocated donor" : "written donor");
        finish4();
        make(40, preallocated);
        size_t before = extents("/t");
        // Guards the setup: if /t were already in one piece, the later check for one extent would
        // prove nothing.
        ASSERT_GT(before, 10u);
        ASSERT_EQ(extents("/donor"), 1u);
        ASSERT_EQ(mount4(), 0);
        open_file* t = open("/t", rw);
        open_file* d = open("/donor", file_mode_write);
        u64 moved = 0;
        // Past the file's end the length is cut to what it holds.
        ASSERT_EQ(e4_defrag_move(t, d, 0, 0, 1000, &moved), 0) << e2_log_text;
        // 1000 blocks were asked for; the partly used 40th block counts as a whole one.
        EXPECT_EQ(moved, 40u);
        file_put(t);
        file_put(d);
        finish4();
        EXPECT_EQ(extents("/t"), 1u) << shell_output("debugfs -R 'ex /t' " + s.image + " 2>/dev/null");
        EXPECT_EQ(shell_output("debugfs -R 'cat /t' " + s.image + " 2>/dev/null"), data);
        // A lower bound, since the old blocks may arrive split into more pieces than /t had.
        EXPECT_GE(extents("/donor"), before);
        std::string out;
        EXPECT_EQ(s.fsck(&out), 0) << out;
    }
}

TEST_F(E4Defrag, RequestsAreRefusedBeforeAnyChange) {
    make(8);
    ASSERT_EQ(mount4(), 0);
    struct bad {
        const char* what;
        const char* target;
        u32 target_mode;
        const char* donor;
        u32 donor_mode;
        u64 start, donor_start, length;
        // Runs after both files are open, so it is the move that meets the altered inode, not the
        // open.
        void (*change)(inode_record* t, inode_record* d);
        int error;
    };
    auto none = [](inode_record*, inode_record*) {};
    // Positions and lengths are in blocks, and /t and /donor have 8, so 9 lies past the end.
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which would wrap to 0x10 in 32 bits, and a length of 1ull
    // << 32 would become 0.
    const bad cases[] = {
        {"target not writable", "/t", file_mode_read, "/donor", rw, 0, 0, 8, none, -ebadf},
        {"target not readable", "/t", file_mode_write, "/donor", rw, 0, 0, 8, none, -ebadf},
        {"donor not writable", "/t", rw, "/donor", file_mode_read, 0, 0, 8, none, -ebadf},
        {"the same file", "/t", rw, "/t", rw, 0, 0, 8, none, -einval},
        {"starts differ", "/t", rw, "/donor", rw, 0, 1, 8, none, -einval},
        {"start past the donor", "/t", rw, "/donor", rw, 9, 9, 1, none, -einval},
        {"length over 32 bits", "/t", rw, "/donor", rw, 0, 0, 1ull << 32, none, -einval},
        {"range past the last block", "/t", rw, "/donor", rw, 0xFFFFFFF0u, 0xFFFFFFF0u, 0x20, none, -einval},
        {"empty donor", "/t", rw, "/empty", rw, 0, 0, 8, none, -einval},
        {"donor set-group-id", "/t", rw, "/donor", rw, 0, 0, 8,
         [](inode_record*, inode_record* d) { d->mode |= 02000; }, -einval},
        {"donor immutable", "/t", rw, "/donor", rw, 0, 0, 8,
         [](inode_record*, inode_record* d) { e4_i(d)->flags |= ext_iflag_immutable; }, -eperm},
        {"target append-only", "/t", rw, "/donor", rw, 0, 0, 8,
         [](inode_record* t, inode_record*) { e4_i(t)->flags |= ext_iflag_append; }, -eperm},
        {"target without extents", "/t", rw, "/donor", rw, 0, 0, 8,
         [](inode_record* t, inode_record*) { e4_i(t)->flags &= ~ext_iflag_extents; }, -eopnotsupp},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.what);
        open_file* t = open(c.target, c.target_mode);
        open_file* d = open(c.donor, c.donor_mode);
        // The volume stays mounted for all rows, so a mode or flag left changed could make a later
        // row fail for the wrong reason, or reach the image that fsck checks.
        u16 tmode = t->inode->mode, dmode = d->inode->mode;
        u32 tflags = e4_i(t->inode)->flags, dflags = e4_i(d->inode)->flags;
        c.change(t->inode, d->inode);
        u64 moved = 0;
        EXPECT_EQ(e4_defrag_move(t, d, c.start, c.donor_start, c.length, &moved), c.error);
        EXPECT_EQ(moved, 0u);
        t->inode->mode = tmode, d->inode->mode = dmode;
        e4_i(t->inode)->flags = tflags, e4_i(d->inode)->flags = dflags;
        file_put(t);
        file_put(d);
    }
    // A donor open only for writing gives its data away: its owner's or a privileged call.
    open_file* t = open("/t", rw);
    open_file* d = open("/donor", file_mode_write);
    // The identity changes after both opens, so the refusal comes from the check in the move
    // itself. The first test makes the same kind of call with a write-only donor and succeeds.
    become(1000, 1000, false);
    u64 moved = 0;
    EXPECT_EQ(e4_defrag_move(t, d, 0, 0, 8, &moved), -eperm);
    become(0, 0, true);
    file_put(t);
    file_put(d);
    finish4();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    // Still in pieces: none of the refused requests moved /t into the donor's single run.
    EXPECT_GT(extents("/t"), 1u);
}

}  // namespace
}  // namespace kern
