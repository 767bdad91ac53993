// What a mounted volume publishes: its tuning attributes read and written through the
// kernel-object file system (a rejected write changes nothing), the option display beside
// the options that were mounted, the options text, and file handles decoded against
// debugfs's inode numbers and generations.

#include "ext4/dir/e4_export.h"
#include "ext4/alloc/e4_mb.h"
#include "ext4/tests/e4_fixture.h"
#include "pseudofs/kofs.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// Mounts the kernel-object file system next to the ext4 volume and drives its attribute files by
// hand: walk() resolves a path from the root of kofs, file_io() opens, reads or writes, and
// releases the file through the inode's own operations, and cat() and put() wrap that for one
// volume attribute. The other helpers call the option formatters directly. A test that uses
// attributes mounts the volume first and then calls kofs_mount(), because the attribute paths
// contain the mounted superblock's id.
class e4_published : public e4_test {
protected:
    mount_public* kofs = nullptr;
    // Releases kofs before the base class unmounts the volume and shuts down the inode cache. A
    // test that didn't call kofs_mount() leaves the pointer null and skips the release.
    void TearDown() override {
        if (kofs)
            mount_release(kofs);
        kofs = nullptr;
        e4_test::TearDown();
    }
    void kofs_mount() {
        // The type record is a global that outlives one test, while the memory its superblocks
        // came from does not, so its list is emptied before the new mount.
        list_init(&kofs_fs_type.superblocks);
        ASSERT_EQ(kofs_init(), 0);
        kofs = fstype_mount_into(&kofs_fs_type, 0, "sysfs", nullptr);
        ASSERT_FALSE(is_err(kofs));
    }
    // Looks up one component at a time: "fs/ext4/features" is searched as "fs", then "ext4", then
    // "features". Returns an entry whose reference the caller must drop, or null both for a lookup
    // error and for a name that doesn't exist.
    direntry* walk(const std::string& path) {
        direntry* d = direntry_hold(kofs->root);
        for (size_t at = 0; !is_err_or_null(d) && at < path.size();) {
            size_t slash = path.find('/', at);
            std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            // The directory's inode mutex is held across the lookup of a name in it.
            mutex_acquire(&d->inode->mutex);
            direntry* next = lookup_single_name(part.c_str(), d, int(part.size()));
            mutex_release(&d->inode->mutex);
            // The parent is let go after the child has been looked up; from here the loop holds
            // one reference, on the newest entry. An error result is stored in d and ends the
            // loop.
            direntry_put(d);
            d = next;
            at = slash == std::string::npos ? path.size() : slash + 1;
        }
        if (is_err_or_null(d))
            return nullptr;
        // An entry without an inode records that the name is absent. It still carries a reference,
        // so it has to be put before null is returned.
        if (!d->inode) {
            direntry_put(d);
            return nullptr;
        }
        return d;
    }
    std::string attr_path(const char* name) { return std::string("fs/ext4/") + m->sb->id + "/" + name; }
    // Reads or writes the attribute file: the text read, or the write's result as text.
    long file_io(const std::string& path, const std::string* text, std::string* out) {
        direntry* d = walk(path);
        if (!d)
            return -enoent;
        // The open file is assembled on the stack with the fields the operations need: path, mode
        // and the inode's default operations. The mode follows from the arguments: a text to send
        // means write, none means read.
        open_file f{};
        f.path = {kofs, d};
        f.mode = text ? file_mode_write : file_mode_read;
        f.ops = d->inode->default_file_ops;
        // A refused open leaves its error in r, and then neither the transfer nor release runs.
        // That error is what a write to a read-only attribute reports.
        long r = f.ops->open ? f.ops->open(d->inode, &f) : 0;
        if (!r) {
            s64 pos = 0;
            if (text) {
                // The bytes are copied without a terminator, so the write handler has to go by the
                // length it is given.
                memcpy(user_good, text->data(), text->size());
                r = f.ops->write(&f, reinterpret_cast<char*>(user_good), u32(text->size()), &pos);
            } else {
                // 200 bytes are cleared and at most 199 read, which keeps a zero after the longest
                // possible text. The string is built from the returned count, not from that zero.
                memset(user_good, 0, 200);
                r = f.ops->read(&f, reinterpret_cast<char*>(user_good), 199, &pos);
                if (r >= 0)
                    *out = std::string(reinterpret_cast<char*>(user_good), size_t(r));
            }
            if (f.ops->release)
                f.ops->release(d->inode, &f);
        }
        // The entry is dropped last, because release above still uses its inode.
        direntry_put(d);
        return r;
    }
    // A failed read is reported with the attribute's name and yields an empty string, so the
    // caller's comparison fails as well.
    std::string cat(const char* name) {
        std::string out;
        EXPECT_GE(file_io(attr_path(name), nullptr, &out), 0) << name;
        return out;
    }
    // The result is the number of bytes written or a negative error.
    long put(const char* name, const std::string& text) { return file_io(attr_path(name), &text, nullptr); }
    std::string shown() {
        char buf[512];
        e4_options_format(fs4, buf, sizeof buf, 0);
        return buf;
    }
    std::string options_text() {
        text_iterator it{};
        std::vector<char> buf(4096);
        it.buffer = buf.data();
        it.size = u32(buf.size());
        // As the single-record file calls it: the start token, the superblock as private data.
        it.private_data = m->sb;
        EXPECT_EQ(e4_options_file_show(&it, text_start_token()), 0);
        return std::string(buf.data(), it.count);
    }
};

TEST_F(e4_published, tuning_attributes_read_and_written) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum", 16384));
    ASSERT_EQ(mount4(""), 0);
    kofs_mount();
    EXPECT_EQ(cat("inode_readahead_blks"), "32\n");
    EXPECT_EQ(cat("delayed_allocation_blocks"), "0\n");
    // No device keeps write statistics: both written-kilobyte figures are 0, not a stale total.
    EXPECT_EQ(cat("session_write_kbytes"), "0\n");
    EXPECT_EQ(cat("lifetime_write_kbytes"), "0\n");
    std::string feature;
    EXPECT_GE(file_io("fs/ext4/features/lazy_itable_init", nullptr, &feature), 0);
    EXPECT_EQ(feature, "supported\n");
    // The rows run in order on one mount, so each starts from the value the row before it left. A
    // refused row therefore repeats the previous value: after 64 is stored, "-64" must leave 64.
    struct row {
        const char* attr;
        const char* text;
        long result;  // 0: the text's length
        u32 value;    // the field afterwards
    };
    // For the readahead, 0 and powers of two up to 0x40000000 pass, while 48 and 0x80000000 are
    // refused. For the goal, spaces around the number are accepted but trailing letters or a blank
    // text are not; "010" is octal and gives 8, and 0x100000000 is one more than 32 bits hold.
    const row rows[] = {
        {"inode_readahead_blks", "0", 0, 0},
        {"inode_readahead_blks", "48", -einval, 0},
        {"inode_readahead_blks", "0x40000000", 0, 0x40000000},
        {"inode_readahead_blks", "0x80000000", -einval, 0x40000000},
        {"inode_readahead_blks", "64\n", 0, 64},
        {"inode_readahead_blks", "-64", -einval, 64},
        {"inode_goal", " 12 ", 0, 12},
        {"inode_goal", "12abc", -einval, 12},
        {"inode_goal", "  ", -einval, 12},
        {"inode_goal", "0x100000000", -einval, 12},
        {"inode_goal", "99999999999999999999999", -einval, 12},
        {"inode_goal", "010", 0, 8},
        {"inode_goal", "0xFFFFFFFF", 0, 0xFFFFFFFF},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.attr) + " <- '" + r.text + "'");
        std::string text = r.text;
        // Success returns the whole length, newline and spaces included: "64\n" gives 3 and " 12 "
        // gives 4.
        EXPECT_EQ(put(r.attr, text), r.result ? r.result : long(text.size()));
        u32 now = std::string(r.attr) == "inode_goal" ? fs4->inode_goal : fs4->inode_readahead_blocks;
        EXPECT_EQ(now, r.value);
        // Reading back prints decimal whatever base was written: 0x40000000 comes back as
        // "1073741824\n".
        EXPECT_EQ(cat(r.attr), std::to_string(r.value) + "\n");
    }
    // Read-only: no write opens.
    EXPECT_LT(put("delayed_allocation_blocks", "5"), 0);
    // Gone with the volume; the features stay.
    std::string dir = std::string("fs/ext4/") + m->sb->id;
    // The directory path was saved above because the superblock that holds the id goes away here.
    // kofs stays mounted, so the walk below still has a root to start from.
    umount4();
    direntry* d = walk(dir);
    EXPECT_EQ(d, nullptr);
    if (d)
        direntry_put(d);
    d = walk("fs/ext4/features/lazy_itable_init");
    EXPECT_NE(d, nullptr);
    if (d)
        direntry_put(d);
}

TEST_F(e4_published, option_display_equals_what_was_mounted) {
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -E lazy_itable_init=1", 16384));
    // errors=continue is the superblock's own behaviour: not shown; a data mode only when given.
    const std::pair<const char*, const char*> rows[] = {
        {"", ""},
        {"errors=continue,data=ordered", "data=ordered"},
        {"errors=remount-ro", "errors=remount-ro"},
        {"commit=7", "commit=7"},
        {"min_batch_time=5,max_batch_time=20000", "min_batch_time=5,max_batch_time=20000"},
        {"stripe=4", "stripe=4"},
        {"data=journal", "nodelalloc,data=journal"},  // journalled data cannot delay allocation
        {"inode_readahead_blks=64", "inode_readahead_blks=64"},
        {"resuid=5,resgid=6", "resuid=5,resgid=6"},
        {"nouid32,nouser_xattr", "nouid32,nouser_xattr"},
        {"init_itable=20", "init_itable=20"},
    };
    // Each row mounts the same image afresh and unmounts it at the end, so no option carries over
    // into the next row.
    for (const auto& [given, expect] : rows) {
        SCOPED_TRACE(given);
        ASSERT_EQ(mount4(given), 0) << e2_log_text;
        std::string got = shown();
        // A non-empty display starts with a comma: "commit=7" is shown as ",commit=7". The first
        // character is cut off here whatever it is, which is why the next line checks that it was
        // a comma.
        EXPECT_EQ(got.empty() ? got : got.substr(1), expect);
        EXPECT_EQ(got.empty() || got[0] == ',', true);
        // The same text through the superblock's operation.
        text_iterator it{};
        char buf[512];
        it.buffer = buf;
        it.size = sizeof buf;
        ASSERT_EQ(m->sb->ops->show_options(&it, m->sb->root), 0);
        EXPECT_EQ(std::string(buf, it.count), got);
        umount4();
    }
    // The options text lists every valued setting, one a line, after the mode marker.
    ASSERT_EQ(mount4("commit=9", sb_read_only), 0);
    // The entry's data is the superblock, the same pointer options_text() hands over as private
    // data.
    ASSERT_NE(fs4->pifs_options, nullptr);
    EXPECT_EQ(fs4->pifs_options->data, m->sb);
    std::string text = options_text();
    EXPECT_EQ(text.substr(0, 3), "ro\n") << text;
    // Matching with a newline on both sides finds whole lines, not the tail of a longer name. The
    // mode marker's own newline serves the first setting.
    for (const char* line : {"\nresuid=0\n", "\nresgid=0\n", "\ncommit=9\n", "\nmin_batch_time=0\n",
                             "\nmax_batch_time=15000\n", "\nstripe=0\n", "\ninode_readahead_blks=32\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    EXPECT_EQ(text.back(), '\n');
}

// The allocator's tunables sit among the volume's attributes with their defaults; the
// per-group statistics file has a line for each group (the header before group 0's), agrees
// with the buddy's own line, and ends after the last group.
TEST_F(e4_published, allocator_tunables_and_group_statistics) {
    // With 1024-byte blocks a one-block bitmap covers at most 8192 blocks, so a small image
    // already has several groups; more than two are required below.
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum -b 1024", 40000));
    ASSERT_EQ(mount4(""), 0);
    kofs_mount();
    const std::pair<const char*, const char*> defaults[] = {
        {"mb_stats", "0\n"},      {"mb_max_to_scan", "200\n"}, {"mb_min_to_scan", "10\n"},
        {"mb_order2_req", "2\n"}, {"mb_stream_req", "16\n"},   {"mb_group_prealloc", "512\n"},
    };
    for (const auto& [name, text] : defaults)
        EXPECT_EQ(cat(name), text) << name;
    // The 4 is the length of "500\n", newline included.
    EXPECT_EQ(put("mb_max_to_scan", "500\n"), 4);
    EXPECT_EQ(fs4->mb->max_to_scan, 500u);
    // A negative number and trailing text are both refused, and the fields are compared afterwards
    // to show that neither write got through.
    EXPECT_EQ(put("mb_stream_req", "-1"), -einval);
    EXPECT_EQ(put("mb_stats", "1 x"), -einval);
    EXPECT_EQ(fs4->mb->stream_request, 16u);
    EXPECT_EQ(fs4->mb->stats, 0u);
    // The 1 expected here is the text's length; the stored value is checked on the next line.
    EXPECT_EQ(put("mb_stats", "1"), 1);
    EXPECT_EQ(fs4->mb->stats, 1u);

    ASSERT_NE(fs4->pifs_mb_groups, nullptr);
    EXPECT_EQ(fs4->pifs_mb_groups->data, m->sb);
    ASSERT_GT(fs4->groups, 2u);
    // Walked as the text reader walks it.
    std::vector<char> buf(1 << 16);
    text_iterator it{};
    it.buffer = buf.data();
    it.size = u32(buf.size());
    it.private_data = m->sb;
    u64 pos = 0;
    u32 lines = 0;
    // Start gives the first record, next moves pos on and returns null after the last group, and
    // stop is called with that null. Show therefore runs once per group, and pos ends equal to the
    // group count.
    for (void* r = e4_mb_groups_seq_start(&it, &pos); r; r = e4_mb_groups_seq_next(&it, r, &pos)) {
        ASSERT_EQ(e4_mb_groups_seq_show(&it, r), 0);
        ++lines;
    }
    e4_mb_groups_seq_stop(&it, nullptr);
    EXPECT_EQ(lines, fs4->groups);
    EXPECT_EQ(pos, fs4->groups);
    std::string text(buf.data(), it.count);
    // One newline more than there are groups, because the header is printed by the same show call
    // as group 0's line.
    EXPECT_EQ(u32(std::count(text.begin(), text.end(), '\n')), fs4->groups + 1) << text;
    char line[512];
    u32 last = fs4->groups - 1;
    std::string last_line(line, e4_mb_group_line(m->sb, last, line, sizeof line));
    EXPECT_EQ(text.substr(text.size() - last_line.size()), last_line);
    EXPECT_EQ(text.find("I/O error"), std::string::npos);
    // Past the last group, or at a position that wrapped, the file ends.
    for (u64 beyond : {u64(fs4->groups), u64(fs4->groups) + 7, ~0ull}) {
        // Start takes the position by pointer, so it gets a copy and the failure message prints
        // the value that was tried.
        u64 p = beyond;
        EXPECT_EQ(e4_mb_groups_seq_start(&it, &p), nullptr) << beyond;
    }
}

TEST_F(e4_published, file_handles_decode_or_are_refused) {
    // The directory and file must exist before the image is made, because their inode numbers are
    // then looked up in it.
    ASSERT_EQ(std::system(("mkdir -p " + s.tree + "/d").c_str()), 0);
    write_host_file(s.tree + "/d/f", "contents");
    ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum", 16384, true));
    u32 file = ino_of("/d/f"), dir = ino_of("/d");
    std::smatch mt;
    std::string st = s.debugfs("stat /d/f");
    ASSERT_TRUE(std::regex_search(st, mt, std::regex(R"(Generation: (\d+))")));
    u32 gen = u32(std::stoul(mt[1]));
    // An inode the table has never used, and one whose table block cannot be read.
    u32 unused = file + 5;
    ASSERT_EQ(mount4("", sb_read_only), 0);
    u32 count = fs4->disk->inodes_count;
    struct row {
        const char* what;
        std::vector<u32> handle;
        int type;
        u32 want;  // inode number, or 0 for none
        long err;  // error value, or 0 (1: null)
    };
    // The first word is the inode number and the second its generation, where 0 means that it
    // isn't compared. Root, inode 2, is accepted although it lies below the first ordinary inode;
    // the other reserved numbers tried are stale. One word is too short to hold a generation and
    // gives null instead of an error.
    const std::vector<row> rows = {
        {"root without generation", {2, 0}, 1, 2, 0},
        {"file with its generation", {file, gen}, 1, file, 0},
        {"file, generation skipped", {file, 0}, 1, file, 0},
        {"file, generation changed", {file, gen + 1}, 1, 0, -estale},
        {"reserved inode 1", {1, 0}, 1, 0, -estale},
        {"reserved inode 11 below the first", {fs4->first_inode - 1, 0}, 1, 0, -estale},
        {"past the inode count", {count + 1, 0}, 1, 0, -estale},
        {"huge number", {0xFFFFFFFF, 0}, 1, 0, -estale},
        {"never used", {unused, 0}, 1, 0, -estale},
        {"too short", {file}, 1, 0, 1},
        {"unknown type", {file, gen}, 9, 0, -estale},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The length is counted in 32-bit words, not bytes.
        direntry* e = e4_export_ops.to_entry(m->sb, r.handle.data(), int(r.handle.size()), r.type);
        if (r.err == 1) {
            EXPECT_EQ(e, nullptr);
        } else if (r.err) {
            ASSERT_TRUE(is_err(e));
            EXPECT_EQ(ptr_err(e), r.err);
        } else {
            ASSERT_FALSE(is_err_or_null(e));
            EXPECT_EQ(e->inode->number, r.want);
            direntry_put(e);
        }
    }
    // The parent half of a connectable handle.
    const u32 with_parent[] = {file, gen, dir, 0};
    // Type 2 has four words: number and generation of the file, then those of its parent. Only the
    // second pair decides the result, so the directory comes back.
    direntry* p = e4_export_ops.to_parent(m->sb, with_parent, 4, 2);
    ASSERT_FALSE(is_err_or_null(p));
    EXPECT_EQ(p->inode->number, dir);
    direntry_put(p);
    const u32 stale_parent[] = {file, gen, 1, 0};
    // The file half is still valid here; the reserved number 1 in the parent half is enough to
    // make the handle stale.
    EXPECT_EQ(ptr_err(e4_export_ops.to_parent(m->sb, stale_parent, 4, 2)), -estale);
    // Ties the direct calls above to the volume: the mounted superblock uses this same table.
    EXPECT_EQ(m->sb->export_ops, &e4_export_ops);
}

}  // namespace
}  // namespace kern
