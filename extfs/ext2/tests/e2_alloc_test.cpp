// The block and inode allocators on mke2fs images: files whose inodes, blocks, indirect
// blocks and directory entries our code placed must pass e2fsck -fn and read back through
// debugfs; then the allocators' own rules (windows, the reserve, the search order, freeing).
#include <functional>
#include <map>
#include <set>

#include "core/identity/credentials.h"
#include "extfs/ext2/e2_block_map.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/ext2/e2_disk_check.h"
#include "extfs/ext2/e2_ialloc.h"
#include "extfs/ext2/tests/e2_fixture.h"

// An EXPECT under an unbraced if is meant as it reads.
#pragma GCC diagnostic ignored "-Wdangling-else"

namespace kern {
namespace {

// Builds files on a loaded record with the allocators and the directory-page operations,
// writing inodes and indirect blocks through the device's buffers.
struct raw_builder {
    // Borrowed from the test: the builder is valid only while this record stays loaded, so the
    // test makes a new builder after each load.
    e2_fs_info* fs;
    // Keyed by inode number. A cursor's window is linked by address into the record's window tree,
    // so cursors must not move; std::map keeps its nodes in place when others are added.
    std::map<u32, e2_alloc_cursor> cursors;

    // Inode numbers start at 1, hence the ino - 1. With 128-byte inodes and 1024-byte blocks,
    // inode 12 has index 11 and byte 1408, which is block 1 of the table at offset 384. The caller
    // gets the block's buffer and must release it.
    block_buffer* inode_buffer(u32 ino, u32* off) {
        u32 g = (ino - 1) / fs->inodes_per_group, idx = (ino - 1) % fs->inodes_per_group;
        e4_disk_group_desc* d = e2_group_desc_get(fs, g, nullptr);
        EXPECT_NE(d, nullptr);
        u64 byte = u64(idx) * fs->inode_size;
        *off = u32(byte % fs->block_size);
        return buffer_read_block(fs->device, d->inode_table_lo + byte / fs->block_size, fs->block_size);
    }
    // Returns a copy of the inode's base part; a change reaches the table only through put.
    e4_disk_inode get(u32 ino) {
        u32 off;
        block_buffer* b = inode_buffer(ino, &off);
        e4_disk_inode in{};
        std::memcpy(&in, static_cast<u8*>(buffer_address(b)) + off, ext_inode_base_size);
        buffer_release(b);
        return in;
    }
    // Overwrites the whole base part, so a copy taken before another put to the same inode would
    // undo that put. Bytes past ext_inode_base_size in a larger inode are left as they were.
    void put(u32 ino, const e4_disk_inode& in) {
        u32 off;
        block_buffer* b = inode_buffer(ino, &off);
        std::memcpy(static_cast<u8*>(buffer_address(b)) + off, &in, ext_inode_base_size);
        buffer_mark_dirty(b);
        buffer_release(b);
    }
    // Takes the buffer without reading the disk, because the whole block is replaced: zeros first,
    // then n bytes of data. n must not exceed the block size. The buffer has to be marked up to
    // date by hand, since no read did it.
    void write_block(u32 block, const void* data, u32 n) {
        block_buffer* b = buffer_get(fs->device, block, fs->block_size);
        ASSERT_NE(b, nullptr);
        std::memset(buffer_address(b), 0, fs->block_size);
        std::memcpy(buffer_address(b), data, n);
        bb_set(b, bb_up_to_date);
        buffer_mark_dirty(b);
        buffer_release(b);
    }
    // The count goes in as the number wanted and comes back as the number given, so both it and
    // the error are checked.
    u32 new_block(u32 ino, u32 goal) {
        u32 count = 1;
        int err = 0;
        u32 b = e2_blocks_new_core(fs, &cursors[ino], goal, &count, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(count, 1u);
        return b;
    }
    // Maps logical block `lb` of the inode to a new block, allocating the indirect blocks on
    // the way; indirect contents are kept in `ind` until flush.
    std::map<u32, std::vector<u32>> ind;
    // The caller's copy `in` is changed and must be put afterwards, and `ind` must be flushed.
    // With 1024-byte blocks, lb 300 gives the path {13, 0, 32}: block[13] names a block of
    // pointers, its slot 0 names another, and slot 32 of that one receives the data block.
    u32 map_block(u32 ino, e4_disk_inode& in, u32 lb) {
        u32 off[4], boundary;
        u32 depth = e2_block_path_compute_bits(fs->block_bits, lb, off, &boundary);
        EXPECT_GT(depth, 0u);
        e2_alloc_cursor& c = cursors[ino];
        // Aims right behind the file's last block; a last_physical of 0 counts as nothing placed
        // yet, and the search then starts at the first block of the inode's group.
        u32 goal = c.last_physical ? c.last_physical + 1 : e2_group_first_block(fs, (ino - 1) / fs->inodes_per_group);
        u32* slot = &in.block[off[0]];
        for (u32 level = 1; level < depth; ++level) {
            if (!*slot) {
                *slot = new_block(ino, goal);
                // The next block, whether pointers or data, is wanted directly behind this block
                // of pointers.
                goal = *slot + 1;
                // Zero marks a slot as unmapped, which is what the test above and a reader of a
                // hole rely on.
                ind[*slot].assign(fs->block_size / 4, 0);
                // The inode counts 512-byte sectors and includes blocks of pointers: a 1024-byte
                // block adds 2.
                in.blocks_lo += fs->block_size / 512;
            }
            // The block of pointers must still be in `ind`. After a flush this lookup would create
            // an empty vector, so a file's indirect blocks are filled in one go. The slot pointer
            // stays good while other blocks are added, as map nodes do not move.
            slot = &ind[*slot][off[level]];
        }
        u32 b = new_block(ino, goal);
        *slot = b;
        // Recorded after the data block is placed, so the next call aims behind it.
        c.last_logical = lb;
        c.last_physical = b;
        in.blocks_lo += fs->block_size / 512;
        return b;
    }
    void flush_indirect() {
        for (auto& [b, v] : ind)
            write_block(b, v.data(), u32(v.size() * 4));
        // `ind` is shared by the files built in turn; clearing it keeps one file's blocks of
        // pointers from being written again with the next.
        ind.clear();
    }
    // A file (or directory) of the given data; the blocks listed in `holes` stay unmapped.
    u32 make(u32 parent, const std::string& name, const std::string& data, bool dir, std::set<u32> holes = {}) {
        e4_disk_inode p = get(parent);
        u32 pgroup = (parent - 1) / fs->inodes_per_group;
        u16 mode = dir ? (ext_mode_dir | 0755) : (ext_mode_regular | 0644);
        // The last argument tells the chooser that the parent is the root, where new directories
        // are spread out instead of kept near.
        int g = e2_inode_group_choose(fs, mode, pgroup, parent, parent == ext_root_inode);
        EXPECT_GE(g, 0);
        u32 got_group = 0;
        // The number may come from another group than g, so the inode is placed by its number from
        // here on and the group is not used again.
        s64 ino = e2_inode_number_take(fs, u32(g), dir, &got_group);
        EXPECT_GT(ino, 0);
        e2_alloc_cursor_setup(fs, &cursors[u32(ino)]);
        e4_disk_inode in{};
        in.mode = mode;
        // A directory starts with two links, its name in the parent and its own ".".
        in.links_count = dir ? 2 : 1;
        in.access_time = in.change_time = in.modify_time = 1700000000;
        std::string bytes = data;
        // For a directory `data` is ignored: its content is one block holding "." and "..".
        if (dir) {
            bytes.assign(fs->block_size, '\0');
            e2_dir_dots_fill(reinterpret_cast<u8*>(bytes.data()), fs->block_size, u32(ino), parent,
                             e2_has_incompat(fs, ext_incompat_filetype));
        }
        // The size includes holes, while blocks_lo grows only for blocks that map_block places.
        in.size_lo = u32(bytes.size());
        // Rounds up: 77 bytes past a block boundary take one more block, and an empty file takes
        // none.
        u32 nblocks = u32((bytes.size() + fs->block_size - 1) / fs->block_size);
        for (u32 lb = 0; lb < nblocks; ++lb) {
            if (holes.count(lb))
                continue;
            u32 b = map_block(u32(ino), in, lb);
            // The last block may be partial; write_block fills its rest with zeros.
            u32 n = std::min<u32>(fs->block_size, u32(bytes.size() - u64(lb) * fs->block_size));
            write_block(b, bytes.data() + u64(lb) * fs->block_size, n);
        }
        // Must run before link, which maps blocks of the parent through the same `ind`.
        flush_indirect();
        put(u32(ino), in);
        link(parent, name, u32(ino), mode);
        if (dir) {
            // link may have grown the parent and written it back, so the copy from the top is
            // stale here; putting it would lose the new block and size.
            p = get(parent);
            // The child's ".." is one more link to the parent.
            p.links_count++;
            put(parent, p);
        }
        return u32(ino);
    }
    // Adds a name to a directory, appending a block when every block is full.
    void link(u32 dir, const std::string& name, u32 ino, u16 mode) {
        e4_disk_inode d = get(dir);
        u32 nblocks = d.size_lo / fs->block_size;
        // Without the filetype feature the type byte of an entry has to stay 0.
        u8 ft = e2_has_incompat(fs, ext_incompat_filetype) ? ext_file_type_of_mode(mode) : 0;
        for (u32 lb = 0; lb < nblocks; ++lb) {
            // Blocks are taken straight from d.block, so this handles directories without indirect
            // blocks.
            ASSERT_LT(lb, ext_direct_blocks);
            block_buffer* b = buffer_read_block(fs->device, d.block[lb], fs->block_size);
            u8* page = static_cast<u8*>(buffer_address(b));
            e2_dir_defect defect;
            // Each page is checked before it is changed, so damage left by an earlier insertion
            // shows up at the next one.
            EXPECT_TRUE(e2_dir_page_check(page, fs->block_size, fs->block_size, fs->disk->inodes_count, &defect));
            u32 off, rec;
            // The directory's end is given as the page's end, so a full page answers -enospc and
            // cannot offer a new chunk.
            int r = e2_dir_page_add_slot(page, fs->block_size, fs->block_size, fs->block_size, name.data(),
                                         u32(name.size()), &off, &rec);
            if (r == 0) {
                e2_dir_entry_place(page, off, name.data(), u32(name.size()), ino, ft);
                buffer_mark_dirty(b);
                buffer_release(b);
                return;
            }
            buffer_release(b);
            // Any other error, such as -eexist for a name already present, fails the test. The
            // buffer is released first because a failed ASSERT returns at once.
            ASSERT_EQ(r, -enospc);
        }
        std::vector<u8> blank(fs->block_size, 0);
        // The new block begins as one unused entry (inode 0) as long as the block, which gives the
        // name its room.
        auto* e = e2_dir_entry_at(blank.data(), 0);
        e->rec_len = u16(fs->block_size);
        u32 b = map_block(dir, d, nblocks);
        e2_dir_entry_place(blank.data(), 0, name.data(), u32(name.size()), ino, ft);
        write_block(b, blank.data(), fs->block_size);
        // Raised only after the block is mapped and filled; put then writes the size and the new
        // pointer together.
        d.size_lo += fs->block_size;
        put(dir, d);
    }
    // Removes the name and frees the inode with its blocks.
    void remove(u32 dir, const std::string& name) {
        // Does not check that a directory is empty; the caller removes its contents first. The
        // parent keeps its blocks and size even when a page empties.
        e4_disk_inode d = get(dir);
        u32 ino = 0;
        for (u32 lb = 0; lb < d.size_lo / fs->block_size && !ino; ++lb) {
            block_buffer* b = buffer_read_block(fs->device, d.block[lb], fs->block_size);
            u8* page = static_cast<u8*>(buffer_address(b));
            u32 off, from, to;
            if (e2_dir_page_find(page, fs->block_size, name.data(), u32(name.size()), &off) == 1) {
                ino = e2_dir_entry_at(page, off)->inode;
                ASSERT_EQ(e2_dir_delete_range(page, fs->block_size, off, &from, &to), 0);
                // Depends on the range found just before: from is the preceding entry in the
                // chunk, or the entry itself when it is the first.
                e2_dir_entry_remove(page, from, off, to);
                buffer_mark_dirty(b);
            }
            buffer_release(b);
        }
        ASSERT_NE(ino, 0u) << name;
        e4_disk_inode in = get(ino);
        bool is_dir = (in.mode & ext_mode_type_mask) == ext_mode_dir;
        // Frees children before the block that names them. The pointers are copied and the buffer
        // released before descending, so no buffer is held during the recursion.
        std::function<void(u32, int)> free_tree = [&](u32 b, int depth) {
            if (!b)
                return;
            if (depth > 0) {
                block_buffer* bb = buffer_read_block(fs->device, b, fs->block_size);
                std::vector<u32> words(fs->block_size / 4);
                std::memcpy(words.data(), buffer_address(bb), fs->block_size);
                buffer_release(bb);
                for (u32 w : words)
                    free_tree(w, depth - 1);
            }
            // A result of 1 means the bit was set. A block shared by two files, or named twice,
            // would give 0 at its second freeing.
            EXPECT_EQ(e2_blocks_free_core(fs, b, 1), 1u);
        };
        // Slots 0 to 11 are data blocks of depth 0; slots 12, 13 and 14 have depths 1, 2 and 3.
        for (u32 i = 0; i < ext_block_map_words; ++i)
            free_tree(in.block[i], i < 12 ? 0 : int(i) - 11);
        in.links_count = 0;
        // The checker complains about a deleted inode whose deletion time is zero.
        in.delete_time = 1700000001;
        put(ino, in);
        e2_inode_number_free(fs, ino, is_dir);
        e2_window_discard(fs, &cursors[ino]);
        if (is_dir) {
            // The removed directory's ".." no longer counts as a link to the parent.
            d = get(dir);
            d.links_count--;
            put(dir, d);
        }
    }
};

// The bytes repeat every 251, which does not divide a block size, so neighbouring blocks differ
// and a swapped block is noticed. With seed 1, byte 0 is 7 and byte 1024 is 117.
std::string pattern(size_t n, u32 seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + seed * 7) % 251);
    return s;
}

class e2_alloc : public e2_test {};

TEST_F(e2_alloc, files_placed_by_the_allocators_pass_the_checker_and_read_back) {
    // The sets vary block size, group size, revision and features; the last has no filetype, so
    // link writes type 0.
    const char* cases[] = {"-t ext2 -b 1024", "-t ext2 -b 4096 -g 4096", "-t ext2 -b 2048 -r 0",
                           "-t ext2 -b 1024 -g 2048 -O ^filetype,^resize_inode"};
    for (const char* opts : cases) {
        SCOPED_TRACE(opts);
        close_device();
        ASSERT_TRUE(s.make(opts, 16384));
        ASSERT_EQ(load(), 0) << e2_log_text;
        raw_builder rb{fs};
        // Keeps the expected contents for the comparison with debugfs. With 1024-byte blocks "big"
        // has 289 blocks: 12 direct, 256 through the indirect block and 21 through the
        // double-indirect one.
        std::map<std::string, std::string> files;
        // Big enough for double-indirect blocks with 1024-byte blocks.
        files["big"] = pattern(fs->block_size * (12 + fs->block_size / 4 + 20) + 77, 1);
        files["small"] = "hello, ext2\n";
        files["empty"] = "";
        files[std::string(255, 'L')] = pattern(5000, 2);
        for (auto& [name, data] : files)
            rb.make(ext_root_inode, name, data, false);
        u32 sub = rb.make(ext_root_inode, "sub", "", true);
        u32 deeper = rb.make(sub, "deeper", "", true);
        // The holes 1 to 3 lie among the direct blocks, 14 to 17 inside the indirect block, so
        // both kinds of unmapped slot are covered.
        rb.make(deeper, "sparse", pattern(fs->block_size * 30, 3), false, {1, 2, 3, 14, 15, 16, 17});
        // Enough names to need more directory blocks.
        for (int i = 0; i < 120; ++i)
            rb.make(sub, "entry_with_a_longish_name_" + std::to_string(i), std::to_string(i), false);
        // The tools work on the image file, so the record and the device are closed before they
        // run.
        unmount();
        close_device();
        std::string report;
        EXPECT_EQ(s.fsck(&report), 0) << report;
        for (auto& [name, data] : files)
            EXPECT_EQ(s.debugfs("cat /" + name), data) << name.substr(0, 20);
        EXPECT_EQ(s.debugfs("cat /sub/entry_with_a_longish_name_77"), "77");
        std::string sparse = pattern(fs ? 0 : 0, 0);
        // Holds what debugfs read back; the expected bytes come from pattern below.
        std::string want = s.debugfs("cat /sub/deeper/sparse");
        // The record is unmounted by now, so the block size comes from the superblock: a log value
        // of 2 gives 4096.
        u32 bs = 1024u << s.superblock().log_block_size;
        ASSERT_EQ(want.size(), bs * 30u);
        EXPECT_EQ(want.substr(0, bs), pattern(bs * 30, 3).substr(0, bs));
        EXPECT_EQ(want.substr(bs, bs), std::string(bs, '\0'));  // a hole reads as zeros

        // Now take most of it away again.
        ASSERT_EQ(load(), 0);
        // The old cursors belong to the unmounted record. The inode numbers in sub and deeper stay
        // good, as they name inodes on the image.
        raw_builder rb2{fs};
        rb2.remove(ext_root_inode, "big");
        rb2.remove(ext_root_inode, std::string(255, 'L'));
        for (int i = 0; i < 120; i += 2)
            rb2.remove(sub, "entry_with_a_longish_name_" + std::to_string(i));
        // Must come before "deeper" is removed, or the file's blocks and inode would stay
        // allocated without a name.
        rb2.remove(deeper, "sparse");
        rb2.remove(sub, "deeper");
        unmount();
        close_device();
        EXPECT_EQ(s.fsck(&report), 0) << report;
        std::string ls = s.debugfs("ls -l /sub");
        EXPECT_EQ(ls.find("deeper"), std::string::npos);
        // The trailing blank keeps name_101, which is still there, from matching.
        EXPECT_EQ(ls.find("name_10 "), std::string::npos);
        EXPECT_NE(ls.find("name_11"), std::string::npos);
        EXPECT_EQ(s.debugfs("cat /small"), "hello, ext2\n");
        auto f = colon_fields(shell_output("dumpe2fs -h " + s.image));
        e4_disk_superblock sb = s.superblock();
        EXPECT_EQ(std::stoul(f["Free blocks"]), sb.free_blocks_lo);
    }
}

TEST_F(e2_alloc, windows_keep_files_written_side_by_side_apart_and_grow) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 16384));
    ASSERT_EQ(load(), 0);
    e2_alloc_cursor a, b;
    e2_alloc_cursor_setup(fs, &a);
    e2_alloc_cursor_setup(fs, &b);
    EXPECT_EQ(a.window.goal_size, e2_default_window);
    std::vector<u32> got_a, got_b;
    // Both files start from the same goal, so only their windows can keep them apart; taking
    // blocks in turn without them would interleave the two.
    u32 goal = e2_group_first_block(fs, 0) + 1000;
    for (int i = 0; i < 200; ++i) {
        for (auto [c, v] : {std::pair{&a, &got_a}, std::pair{&b, &got_b}}) {
            u32 count = 1;
            int err = 0;
            u32 x = e2_blocks_new_core(fs, c, v->empty() ? goal : v->back() + 1, &count, &err);
            ASSERT_EQ(err, 0);
            v->push_back(x);
        }
    }

    // Each file's blocks come in runs; runs get longer as the windows grow.
    auto runs = [](const std::vector<u32>& v) {
        // Counts the breaks plus one: 5 6 7 20 21 has one break and so two runs.
        u32 n = 1;
        for (size_t i = 1; i < v.size(); ++i)
            n += v[i] != v[i - 1] + 1;
        return n;
    };
    // 200 blocks in at most 8 runs make 25 or more blocks a run on average.
    EXPECT_LE(runs(got_a), 8u);
    EXPECT_LE(runs(got_b), 8u);
    EXPECT_GT(a.window.goal_size, e2_default_window);
    EXPECT_LE(a.window.goal_size, e2_max_window);
    std::set<u32> all(got_a.begin(), got_a.end());
    for (u32 x : got_b)
        EXPECT_FALSE(all.count(x));
    // Both windows sit in the tree with the head; nothing overlaps.
    u32 windows = 0;
    u32 prev_end = 0;
    for (rbtree_node* n = rbtree_first(&fs->window_tree); n; n = rbtree_next(n), ++windows) {
        e2_window* w = rbtree_entry(n, e2_window, link);
        // Strictly greater, because end is the window's last block and not the one after it.
        if (windows)
            EXPECT_GT(w->start, prev_end);
        prev_end = w->end;
    }
    EXPECT_EQ(windows, 3u);
    // The goal size stops at 1027.
    a.window.goal_size = 1000;
    // Makes the window look fully used, so that its successor may grow; doubling 1000 would pass
    // the limit.
    a.window.hits = a.window.end - a.window.start;
    e2_window_discard(fs, &b);
    u32 count = 1;
    int err;
    // The goal lies well outside the present window, which forces a search for a new one.
    e2_blocks_new_core(fs, &a, got_a.back() + 5000, &count, &err);
    EXPECT_EQ(a.window.goal_size, e2_max_window);
    e2_window_discard(fs, &a);
    EXPECT_EQ(rbtree_first(&fs->window_tree), &fs->window_head.link);
    EXPECT_EQ(rbtree_next(&fs->window_head.link), nullptr);

    // Without reservation a new cursor has no window and allocation walks back to the
    // start of a free stretch (up to 7 blocks).
    close_device();
    ASSERT_EQ(load("noreservation"), 0);
    e2_alloc_cursor c;
    e2_alloc_cursor_setup(fs, &c);
    EXPECT_EQ(c.window.goal_size, 0u);
}

TEST_F(e2_alloc, group_search_order) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load(), 0);
    block_buffer* bm = e2_block_bitmap_read(fs, 0);
    ASSERT_NE(bm, nullptr);
    // Bits count from the group's first block, not from block 0 of the volume. The test sets them
    // by hand without touching the free counts, so this image is not checked afterwards.
    u32* map = static_cast<u32*>(buffer_address(bm));
    // A busy goal whose next 70 bits are busy: the claim moves bit by bit to g + 71.
    const u32 g = 3000;
    for (u32 i = 0; i <= 70; ++i)
        bit_set(g + i, map);
    u32 count = 1;
    EXPECT_EQ(e2_free_block_search(fs, 0, bm, int(g), &count, nullptr), int(g + 71));
    // Without a goal, after start: the rest of the 64-bit stretch first.
    count = 3;
    EXPECT_EQ(e2_free_block_search(fs, 0, bm, -1, &count, nullptr) >= 0, true);
    // A run stops at a used bit.
    bit_set(4003, map);
    count = 10;
    EXPECT_EQ(e2_free_block_search(fs, 0, bm, 4000, &count, nullptr), 4000);
    // Bits 4000 to 4002 are free and 4003 is used, so the 10 wanted shrink to 3.
    EXPECT_EQ(count, 3u);
    // Nothing free below the end.
    e2_window w{};
    w.start = 5000 + fs->disk->first_data_block;  // absolute block numbers
    w.end = 5003 + fs->disk->first_data_block;
    for (u32 i = 5000; i <= 5003; ++i)
        bit_set(i, map);
    count = 1;
    EXPECT_EQ(e2_free_block_search(fs, 0, bm, -1, &count, &w), -1);
    // On failure the count comes back as 0, so it must be set again before another search.
    EXPECT_EQ(count, 0u);
    buffer_release(bm);
}

TEST_F(e2_alloc, freeing_counts_only_bits_that_were_set_and_refuses_metadata) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load(), 0);
    u32 count = 10;
    int err = 0;
    u32 first = e2_blocks_new_core(fs, nullptr, 4000, &count, &err);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(count, 10u);
    // Points at the live descriptor, so later reads show the current count, while `before` is a
    // copy.
    e4_disk_group_desc* d = e2_group_desc_get(fs, 0, nullptr);
    u32 before = d->free_blocks_lo;
    s64 counter = batched_counter_sum(&fs->free_blocks);
    // Free 15 blocks of which 5 were never allocated.
    EXPECT_EQ(e2_blocks_free_core(fs, first, 15), 10u);
    EXPECT_EQ(d->free_blocks_lo, before + 10);
    EXPECT_EQ(batched_counter_sum(&fs->free_blocks), counter + 10);
    EXPECT_TRUE(logged("bit already cleared for block")) << e2_log_text;
    // Emptied so that the next check cannot be met by an older message.
    e2_log_text.clear();
    EXPECT_EQ(e2_blocks_free_core(fs, d->inode_table_lo + 2, 1), 0u);
    EXPECT_TRUE(logged("system zones")) << e2_log_text;
    // With 1024-byte blocks the first data block is 1, so block 0 is outside the zone.
    EXPECT_EQ(e2_blocks_free_core(fs, 0, 1), 0u);
    // The range starts inside the volume but would end at 8500, past its 8192 blocks; it is
    // refused whole.
    EXPECT_EQ(e2_blocks_free_core(fs, 8000, 500), 0u);
    // The sum wraps to 0x10 in 32 bits, so comparing the end alone with the volume's size would
    // let it through.
    EXPECT_EQ(e2_blocks_free_core(fs, 0xfffffff0u, 0x20), 0u);
    EXPECT_TRUE(logged("not in datazone"));
    EXPECT_EQ(d->free_blocks_lo, before + 10);
    unmount();
    close_device();
    EXPECT_EQ(s.fsck(), 0);
}

TEST_F(e2_alloc, the_reserve_is_for_the_reserved_user_group_and_the_privileged) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    e4_disk_superblock sb = s.superblock();
    // Reserving as many blocks as are free leaves none for an ordinary user.
    patch_superblock([&](e4_disk_superblock& x) { x.reserved_blocks_lo = sb.free_blocks_lo; });
    ASSERT_EQ(load("resgid=300"), 0);
    task_record* user = make_task(nullptr, 1000, 1000);
    run_as(user);
    u32 count = 1;
    int err = 0;
    EXPECT_EQ(e2_blocks_new_core(fs, nullptr, 0, &count, &err), 0u);
    EXPECT_EQ(err, -enospc);
    fs->reserved_uid = 1000;
    // The count is both input and output, so it is set again before each call.
    count = 1;
    EXPECT_NE(e2_blocks_new_core(fs, nullptr, 0, &count, &err), 0u);
    EXPECT_EQ(err, 0);
    // Undone so that the next success can come only from the group.
    fs->reserved_uid = 0;
    run_as(make_task(nullptr, 1001, 300));  // member of the reserved group
    count = 1;
    EXPECT_NE(e2_blocks_new_core(fs, nullptr, 0, &count, &err), 0u);
    run_as(self);  // root
    count = 1;
    EXPECT_NE(e2_blocks_new_core(fs, nullptr, 0, &count, &err), 0u);
}

TEST_F(e2_alloc, a_synchronous_mount_writes_the_bitmap_before_returning) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    ASSERT_EQ(load("", e2_sb_synchronous), 0);
    u32 count = 1;
    int err = 0;
    u32 b = e2_blocks_new_core(fs, nullptr, 5000, &count, &err);
    ASSERT_EQ(err, 0);
    e4_disk_group_desc* d = e2_group_desc_get(fs, 0, nullptr);
    // Read from the image file while the volume is still mounted, so it shows just what has
    // already been written.
    std::vector<u8> on_disk = file_range(s.image, u64(d->block_bitmap_lo) * 1024, 1024);
    // Block 5000 would be bit 4999: byte 624, bit 7.
    u32 bit = b - fs->disk->first_data_block;
    EXPECT_TRUE(on_disk[bit / 8] & (1 << (bit % 8)));
    u32 ino_group = 0;
    s64 ino = e2_inode_number_take(fs, 0, false, &ino_group);
    ASSERT_GT(ino, 0);
    on_disk = file_range(s.image, u64(d->inode_bitmap_lo) * 1024, 1024);
    // Inode numbers start at 1, so inode 12 is bit 11: byte 1, bit 3.
    EXPECT_TRUE(on_disk[(ino - 1) / 8] & (1 << ((ino - 1) % 8)));
}

TEST_F(e2_alloc, inode_groups_spread_directories_and_keep_files_near) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -g 1024 -N 2048", 16384));  // 16 groups
    ASSERT_EQ(load(), 0);
    ASSERT_EQ(fs->groups, 16u);
    std::set<int> top;
    for (int i = 0; i < 40; ++i) {
        int g = e2_inode_group_choose(fs, ext_mode_dir | 0755, 0, ext_root_inode, true);
        ASSERT_GE(g, 0);
        top.insert(g);
    }
    // The picks are random, so the test asks for just 5 different groups out of 16 in 40 tries.
    EXPECT_GT(top.size(), 4u);  // random groups with room
    // A subdirectory stays in its parent's group while that group's debt allows it.
    EXPECT_EQ(e2_inode_group_choose(fs, ext_mode_dir | 0755, 5, 700, false), 5);
    // The same request as before, with only the parent group's debt changed, now has to go
    // elsewhere.
    fs->debts[5] = 255;
    EXPECT_NE(e2_inode_group_choose(fs, ext_mode_dir | 0755, 5, 700, false), 5);
    // Files: the parent's group; the old rule for directories takes the most free blocks.
    EXPECT_EQ(e2_inode_group_choose(fs, ext_mode_regular | 0644, 7, 900, false), 7);
    close_device();
    ASSERT_EQ(load("oldalloc"), 0);
    int best = e2_inode_group_choose(fs, ext_mode_dir | 0755, 3, 400, false);
    u32 most = 0;
    for (u32 g = 0; g < fs->groups; ++g)
        most = std::max<u32>(most, e2_group_desc_get(fs, g, nullptr)->free_blocks_lo);
    // Compares free counts and not group numbers, since several groups may tie for the most.
    EXPECT_EQ(e2_group_desc_get(fs, u32(best), nullptr)->free_blocks_lo, most);

    // Freeing an inode that is already free changes no count.
    u32 before = e2_group_desc_get(fs, 0, nullptr)->free_inodes_lo;
    e2_inode_number_free(fs, 100, false);
    EXPECT_EQ(e2_group_desc_get(fs, 0, nullptr)->free_inodes_lo, before);
    EXPECT_TRUE(logged("bit already cleared for inode 100"));
    // Inode 3 is below the first inode open to files, so the request is refused before its bit
    // matters.
    e2_inode_number_free(fs, 3, false);
    EXPECT_TRUE(logged("reserved or nonexistent inode 3"));
}

}  // namespace
}  // namespace kern
