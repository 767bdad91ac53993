// ext3 hashed directory indexes we build: one-block directories converted, leaves split
// (runs of equal hashes carried over with the continuation mark), the index grown by a level
// of nodes; lookups through the index, hash-order listings resumed at every buffer size and
// after seeks; indexes that lie fall back to the walk. Judged by e2fsck -fn (which checks every
// name's hash against its leaf's range) and debugfs htree_dump.
#include <algorithm>
#include <map>

#include "extfs/ext3/e3_hash.h"
#include "extfs/ext3/e3_dir.h"
#include "extfs/ext3/tests/e3_names_fixture.h"

namespace kern {
namespace {

// Helpers for index tests that compare one set of wanted names with several views of a directory:
// the index lookup itself, a listing read in chunks, and, once the volume is unmounted, the host
// tools' reading of the image.
class e3_hidx : public e3_names {
protected:
    // A multiset keeps duplicates, so a name listed twice by a resumed listing fails the
    // comparison, where a set would hide it.
    static std::multiset<std::string> names_of(const std::vector<listed>& l, bool dots = false) {
        std::multiset<std::string> s;
        for (const listed& x : l)
            if (dots || (x.name != "." && x.name != ".."))
                s.insert(x.name);
        return s;
    }
    void expect_found(direntry* d, const std::set<std::string>& names) {
        for (const std::string& n : names) {
            name_record nr{0, u32(n.size()), n.c_str()};
            // Calls the index search directly, so a name that only a linear walk could find fails
            // here. A hit returns 1 and leaves a buffer in the slot, which has to be released once
            // per name after the entry has been read.
            ext_dir_slot slot{};
            ASSERT_EQ(ext_hidx_find_entry(e3_dirs(d->inode), d->inode, &nr, &slot), 1) << n;
            EXPECT_EQ(std::string(ext_dir_entry(slot)->name, ext_dir_entry(slot)->name_len), n);
            buffer_release(slot.buffer);
        }
    }
    static bool index_warned() { return e2_log_text.find("index") != std::string::npos; }
    std::string htree(const std::string& path) { return s.debugfs("htree_dump " + path); }
};

// The number and its dash keep names distinct whatever the padding. len must be at least the
// prefix's length, or the subtraction wraps: long_name(5, 195) is "n5-" and 192 times 'f'.
std::string long_name(int i, size_t len) {
    std::string n = "n" + std::to_string(i) + "-";
    return n + std::string(len - n.size(), char('a' + i % 26));
}

struct grow_case {
    const char* mkfs;
    u32 blocks;
    int names;
    size_t length;
};

// Follows one directory through conversion, splits, a second level, partial removal, reuse and
// emptying, with a remount between stages so that each starts from what reached the disk.
TEST_F(e3_hidx, directories_grow_an_index_of_two_levels_and_shrink_back_to_empty) {
    // The counts are chosen to overflow the root. With 1 KB blocks a 200-byte name takes a
    // 208-byte record, so a leaf holds at most five and typically four; 900 names then need more
    // leaves than the 124 entries that fit after the root's first 32 bytes.
    const grow_case cases[] = {
        {"-t ext3 -O dir_index -b 1024 -I 128 -N 2048", 16384, 900, 200},
        {"-t ext3 -O dir_index -b 4096 -I 256 -N 8000", 8192, 7000, 250},
    };
    for (const grow_case& gc : cases) {
        SCOPED_TRACE(gc.mkfs);
        umount3();
        close_device();
        drop_held();
        ASSERT_TRUE(s.make(gc.mkfs, gc.blocks));
        ASSERT_EQ(mount3(), 0) << e2_log_text;
        ASSERT_EQ(mkdir(m->root, "d"), 0);
        direntry* d = walk("/d");
        std::set<std::string> want;
        bool converted = false;
        for (int i = 0; i < gc.names; ++i) {
            // Lengths vary over seven values, so records differ in size and splits cannot rely on
            // equal entries.
            std::string n = long_name(i, gc.length - size_t(i % 7));
            ASSERT_EQ(create(d, n), 0) << i;
            want.insert(n);
            if (!converted && inode_size_read(d->inode) > s64(m->sb->block_size)) {
                // The first name that does not fit makes a root and two leaves.
                converted = true;
                EXPECT_EQ(inode_size_read(d->inode), 3 * s64(m->sb->block_size));
                EXPECT_TRUE(e3_i(d->inode)->e2.flags & ext_iflag_index);
            }
            drop_held();
            d = walk("/d");
        }
        // Rebuilds the name made at i = 5, since 5 % 7 is 5; the duplicate must be found through
        // the index and refused.
        EXPECT_EQ(create(d, long_name(5, gc.length - 5)), -eexist);
        expect_found(d, want);
        EXPECT_EQ(names_of(list_chunked(d, 64)), std::multiset<std::string>(want.begin(), want.end()));
        EXPECT_FALSE(reported() || index_warned()) << e2_log_text;
        sync_all();
        done();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_NE(htree("/d").find("Indirect levels: 1"), std::string::npos);
        EXPECT_EQ(debugfs_ls("/d"), want);
        // Remounted: a third goes, names are added back, then all go and the directory too.
        ASSERT_EQ(mount3(), 0) << e2_log_text;
        d = walk("/d");
        int k = 0;
        // Removes the names at k = 0, 3, 6 and so on. The unlink reads *it, so it has to come
        // before the erase, which hands back the next iterator.
        for (auto it = want.begin(); it != want.end(); ++k) {
            if (k % 3) {
                ++it;
                continue;
            }
            ASSERT_EQ(unlink(d, *it), 0) << *it;
            it = want.erase(it);
            // Reached only when k is a multiple of 3, so the held entries are dropped at k = 0,
            // 150, 300 and so on, not every 50 names.
            if (k % 50 == 0) {
                drop_held();
                d = walk("/d");
            }
        }
        for (int i = 0; i < 40; ++i) {
            std::string n = "back-" + std::to_string(i);
            ASSERT_EQ(create(d, n), 0);
            want.insert(n);
        }
        drop_held();
        d = walk("/d");
        expect_found(d, want);
        sync_all();
        done();
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_EQ(debugfs_ls("/d"), want);
        ASSERT_EQ(mount3(), 0) << e2_log_text;
        d = walk("/d");
        // A refused rmdir must leave the directory usable: the loop below still unlinks every name
        // from it.
        EXPECT_EQ(rmdir(m->root, "d"), -enotempty);
        for (const std::string& n : want) {
            ASSERT_EQ(unlink(d, n), 0) << n;
            drop_held();
            d = walk("/d");
        }
        EXPECT_EQ(rmdir(m->root, "d"), 0);
        EXPECT_FALSE(reported()) << e2_log_text;
        sync_all();
        done();
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    }
}

// Pairs of names whose major hashes agree under the volume's hash (a birthday search).
std::vector<std::pair<std::string, std::string>> equal_hash_pairs(e3_fs_info* fs, size_t want) {
    // Version and seed both come from the mounted volume; pairs found under another hash would not
    // collide in its directories.
    u32 version = fs->default_hash_version + fs->unsigned_hash;
    std::vector<std::pair<u32, u32>> hashes;
    auto name = [](u32 i) {
        char b[32];
        snprintf(b, sizeof b, "run-%07x-name", i);
        return std::string(b);
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    // Each round adds 2^20 names to those already hashed. Bit 0 of a major hash is clear, which
    // leaves 31 bits, so the first round alone should give about 2^40 / 2^32 = 256 pairs. After
    // eight rounds the result may still be short, so the caller checks its size.
    for (u32 round = 0; pairs.size() < want && round < 8; ++round) {
        for (u32 i = round << 20; i < (round + 1) << 20; ++i) {
            std::string n = name(i);
            e3_hash_info h{0, 0, version, fs->hash_seed};
            e3_name_hash(n.c_str(), u32(n.size()), &h);
            hashes.push_back({h.major, i});
        }
        std::sort(hashes.begin(), hashes.end());
        // The scan below covers the hashes of all rounds again, so pairs kept from an earlier
        // round would appear twice.
        pairs.clear();
        // Sorting has put equal hashes side by side. Only groups of exactly two count: the tests
        // on the neighbours at i - 1 and i + 2 reject three or more, so no name lands in two
        // pairs.
        for (size_t i = 0; i + 1 < hashes.size() && pairs.size() < want; ++i)
            if (hashes[i].first == hashes[i + 1].first && (i + 2 == hashes.size() || hashes[i + 2].first != hashes[i].first) &&
                (i == 0 || hashes[i - 1].first != hashes[i].first))
                pairs.push_back({name(hashes[i].second), name(hashes[i + 1].second)});
    }
    return pairs;
}

// Fills a directory with colliding pairs, so that splits can fall between two names of one hash;
// lookups must then go on into the next leaf, and listings must neither lose nor repeat a name.
TEST_F(e3_hidx, runs_of_equal_hashes_span_leaves_and_listings_resume_at_every_buffer_size) {
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024 -N 1024", 8192));
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    auto pairs = equal_hash_pairs(fs3, 180);
    // Each name has 16 characters and takes a 24-byte record, 42 to a 1 KB leaf, so even 120 pairs
    // (240 names) need six leaves or more.
    ASSERT_GE(pairs.size(), 120u);
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    direntry* d = walk("/d");
    std::set<std::string> want;
    for (auto& p : pairs)
        for (const std::string& n : {p.first, p.second}) {
            ASSERT_EQ(create(d, n), 0) << n;
            want.insert(n);
        }
    drop_held();
    d = walk("/d");
    expect_found(d, want);
    for (const std::string& n : want) {
        direntry* c = child(d, n);
        ASSERT_TRUE(c && c->inode) << n;
    }
    drop_held();
    d = walk("/d");
    // Every buffer size lists every name once, in rising hash positions.
    std::vector<listed> all = list_chunked(d, 100000);
    std::multiset<std::string> every(want.begin(), want.end());
    every.insert(".");
    every.insert("..");
    for (int chunk : {1, 2, 3, 5, 8, 13, 64}) {
        SCOPED_TRACE(chunk);
        std::vector<listed> l = list_chunked(d, chunk);
        EXPECT_EQ(names_of(l, true), every);
        // Positions may repeat, because names of equal hash share one; only a step backwards is an
        // error.
        for (size_t i = 1; i < l.size(); ++i)
            ASSERT_LE(l[i - 1].position, l[i].position) << l[i].name;
    }
    // A seek to a position handed out earlier resumes at that hash: the names from there on.
    for (size_t at : {size_t(1), all.size() / 3, all.size() - 2}) {
        s64 pos = all[at].position;
        std::multiset<std::string> rest;
        // Selects by position rather than by place in the list: if the seek lands on the second
        // name of a pair, the first has the same position and must be returned too.
        for (const listed& x : all)
            if (x.position >= pos)
                rest.insert(x.name);
        EXPECT_EQ(names_of(list_chunked(d, 7, pos), true), rest) << at;
    }
    EXPECT_FALSE(reported() || index_warned()) << e2_log_text;
    sync_all();
    done();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
    // Some leaf continues a run from the one before it (bit 0 of its starting hash).
    std::string dump = htree("/d");
    bool continued = false;
    // Skips the seven characters of "Hash 0x" and reads eight hex digits. Names' own hashes are
    // even, so an odd starting hash can only carry the continuation mark.
    for (size_t at = dump.find("Hash 0x"); at != std::string::npos; at = dump.find("Hash 0x", at + 1))
        continued |= (std::stoul(dump.substr(at + 7, 8), nullptr, 16) & 1) != 0;
    EXPECT_TRUE(continued) << dump;
    EXPECT_EQ(debugfs_ls("/d"), want);
}

// Even without an index, a directory on a dir_index volume is listed by hash; without the feature,
// positions are byte offsets.
TEST_F(e3_hidx, a_one_block_directory_lists_in_hash_order_and_a_plain_volume_by_offset) {
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024", 8192));
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    for (const char* n : {"alpha", "beta", "gamma", "delta"})
        ASSERT_EQ(create(m->root, n), 0);
    std::vector<listed> l = list_chunked(m->root, 1);
    ASSERT_EQ(l.size(), 7u);  // with lost+found, "." and ".."
    for (size_t i = 1; i < l.size(); ++i)
        EXPECT_LE(l[i - 1].position, l[i].position);
    e3_hash_info h{0, 0, fs3->default_hash_version + fs3->unsigned_hash, fs3->hash_seed};
    e3_name_hash("gamma", 5, &h);
    bool seen = false;
    // The position is the major hash without its bit 0: a major of 0xB1435EC4 would give
    // 0x58A1AF62.
    for (const listed& x : l)
        if (x.name == "gamma")
            seen = x.position == s64(h.major >> 1);
    EXPECT_TRUE(seen);
    done();
    ASSERT_TRUE(s.make("-t ext3 -O ^dir_index -b 1024", 8192));
    ASSERT_EQ(mount3(), 0) << e2_log_text;
    ASSERT_EQ(create(m->root, "alpha"), 0);
    l = list_chunked(m->root, 2);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].position, 0);
    // The record of "." takes 12 bytes, 8 of header and the name padded to 4, so ".." starts at
    // 12.
    EXPECT_EQ(l[1].position, 12);
}

// One overwrite of the index root on the unmounted image, with the text that the log must then
// contain.
struct damage_case {
    const char* what;
    u32 offset;  // in the root block
    std::string bytes;
    const char* report;
};

TEST_F(e3_hidx, index_roots_that_lie_fall_back_to_the_walk_and_adds_keep_a_valid_directory) {
    // The strings carry explicit lengths because a plain literal would end at its first zero byte.
    // Values are little-endian: the wrong limit reads as 16 where a 1 KB root has room for 124,
    // and the leaf past the end as block 0x9000.
    const damage_case cases[] = {
        {"hash version 7", 28, std::string("\x07", 1), "unknown hash version"},
        {"two node levels", 30, std::string("\x02", 1), "too many index levels"},
        {"count 0", 34, std::string("\x00\x00", 2), "bad count or limit"},
        {"wrong limit", 32, std::string("\x10\x00", 2), "bad count or limit"},
        {"leaf past the end", 44, std::string("\x00\x90\x00\x00", 4), "outside the directory"},
        {"leaf is the root", 44, std::string("\x00\x00\x00\x00", 4), "outside the directory"},
    };
    (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d").c_str());
    for (int i = 0; i < 200; ++i)
        write_host_file(s.tree + "/d/entry-of-a-large-directory-" + std::to_string(i), "");
    for (const damage_case& dc : cases) {
        SCOPED_TRACE(dc.what);
        umount3();
        close_device();
        drop_held();
        // Cleared for each case, so that a report left by the previous one cannot satisfy the
        // search below.
        e2_log_text.clear();
        // The e2fsck -D run after this rebuilds the directory with an index. Its status is
        // ignored, as it is nonzero whenever e2fsck changes the volume.
        ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024", 8192, true));
        (void)std::system(("e2fsck -fyD " + s.image + " >/dev/null 2>&1").c_str());
        // Directory block 0 is the index root. Its place on the volume gives the byte to patch:
        // block 500 and offset 28 make 512028.
        u64 root_block = std::stoull(trim(s.debugfs("bmap /d 0")));
        write_host_file(s.dir + "/patch", dc.bytes);
        ASSERT_EQ(std::system(("dd if=" + s.dir + "/patch of=" + s.image + " bs=1 seek=" +
                               std::to_string(root_block * 1024 + dc.offset) + " conv=notrunc 2>/dev/null").c_str()),
                  0);
        ASSERT_EQ(mount3(), 0) << e2_log_text;
        direntry* d = walk("/d");
        ASSERT_NE(d, nullptr);
        for (int i : {0, 77, 199}) {
            direntry* c = child(d, "entry-of-a-large-directory-" + std::to_string(i));
            ASSERT_TRUE(c && c->inode) << i;
        }
        // An add either goes through the part of the index that holds or gives the index up.
        ASSERT_EQ(create(d, "added-after"), 0);
        // The 200 host files, "added-after", "." and "..". The report and the flag are checked
        // only after lookups, an add and a full listing have had their chance to meet the damage.
        EXPECT_EQ(list_chunked(d, 50).size(), 203u);
        EXPECT_NE(e2_log_text.find(dc.report), std::string::npos) << e2_log_text;
        EXPECT_FALSE(e3_i(d->inode)->e2.flags & ext_iflag_index);
        // With the index flag gone, this add has to work on a plain directory.
        ASSERT_EQ(create(d, "added-last"), 0);
        sync_all();
        done();
        std::string out;
        EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;
        EXPECT_NE(s.debugfs("ls /d").find("added-after"), std::string::npos);
    }
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// Replays growing prefixes of the device's write log over the image as it was before the mount;
// each must recover to a clean volume that still has the names synced before the first cut.
TEST_F(e3_hidx, every_cut_of_splits_and_a_new_index_level_recovers_to_a_clean_volume) {
    ASSERT_TRUE(s.make("-t ext3 -O dir_index -b 1024 -J size=1 -N 1024", 16384));
    // The base copy is taken before the device is opened, because replay starts from the log's
    // first entry and that includes the mount's own writes.
    std::string base = s.dir + "/base.img", work = s.dir + "/cut.img";
    ASSERT_EQ(std::system(("cp --sparse=always " + s.image + " " + base).c_str()), 0);
    open_device();
    disk->keep_data = true;
    ASSERT_EQ(mount3("data=ordered"), 0) << e2_log_text;
    ASSERT_EQ(mkdir(m->root, "d"), 0);
    direntry* d = walk("/d");
    std::vector<std::string> synced;
    for (int i = 0; i < 30; ++i) {
        synced.push_back(long_name(i, 250));
        ASSERT_EQ(create(d, synced.back()), 0);
    }
    sync_all();
    // Cuts start here: from this length on, the log holds everything that the sync wrote, so the
    // first 30 names may be demanded of each cut.
    size_t synced_at = disk->log.size();
    // Records of 256 or 260 bytes put three or four names in a leaf, which drives the index past
    // the root's 124 entries; the htree_dump check below confirms the new level.
    for (int i = 30; i < 460; ++i) {
        ASSERT_EQ(create(d, long_name(i, 250 - size_t(i % 5))), 0) << i;
        if (i % 40 == 0) {
            drop_held();
            d = walk("/d");
        }
    }
    sync_all();
    drop_held();
    umount3();
    // Copied after the unmount, so its writes are included, and before close_device, since the
    // replay runs with the device closed.
    std::vector<file_block_log_entry> log = disk->log;
    close_device();
    ASSERT_NE(s.debugfs("htree_dump /d").find("Indirect levels: 1"), std::string::npos);
    // Bounds the run to roughly a hundred cuts: 2550 writes give a step of 25, and a short log is
    // cut at every write. The loop stops before the log's end, so the full log is added once,
    // separately.
    size_t step = log.size() > 100 ? log.size() / 100 : 1;
    std::vector<size_t> cuts;
    for (size_t k = synced_at; k < log.size(); k += step)
        cuts.push_back(k);
    cuts.push_back(log.size());
    for (size_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(log.size()) + " writes");
        std::string out;
        ASSERT_EQ(fsck_after_cut(base, work, log, k, &out), 0) << out;
        std::string ls = shell_output("debugfs -R 'ls /d' " + work + " 2>/dev/null");
        // Only the synced names are required; those added later may or may not have been committed
        // at a given cut.
        for (const std::string& n : synced)
            ASSERT_NE(ls.find(n), std::string::npos) << n;
    }
}

}  // namespace
}  // namespace kern
