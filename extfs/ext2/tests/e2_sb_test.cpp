// ext2 mounted through the file-system core: the superblock record filled from an mke2fs
// image, inodes read through the inode cache and written back to their table blocks, and
// deleted inodes evicted with their blocks; debugfs and e2fsck -fn judge the image.
// std::regex trips gcc's uninitialised-use analysis inside its own headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "base/lib/bitmap.h"
#include "core/log/taint.h"
#include "extfs/ext2/e2_alloc_map.h"
#include "extfs/ext2/e2_balloc.h"
#include "extfs/ext2/e2_dir_page.h"
#include "extfs/ext2/e2_inode.h"
#include "extfs/ext2/e2_inode_raw.h"
#include "extfs/ext2/tests/e2_mount_fixture.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/fs_statistics.h"
#include "vfs/objects/fs_type.h"
#include "vfs/objects/mount.h"
#include "vfs/objects/text_iterator.h"
#include "vfs/tests/vfs_fixture.h"


namespace kern {
namespace {

void stage(ext_scratch& s) {
    ASSERT_EQ(std::system(("mkdir -p " + s.tree + "/dir && mknod " + s.tree + "/tty c 4 300 && mknod " + s.tree +
                           "/null c 1 3 && chown 70000:70001 " + s.tree + "/dir")
                              .c_str()),
              0);
    write_host_file(s.tree + "/file", std::string(20000, 'f'));
}

TEST_F(e2_sb_test, mounted_volume_reads_its_inodes_as_debugfs_shows_them) {
    stage(s);
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192, true));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    EXPECT_EQ(m->sb->magic, ext_super_magic);
    EXPECT_EQ(m->sb->block_size, 1024u);
    EXPECT_EQ(m->sb->max_links, e2_max_links);
    inode_record* root = m->root->inode;
    EXPECT_EQ(root->number, ext_root_inode);
    EXPECT_TRUE(mode_is_dir(root->mode));
    struct want {
        const char* path;
        u16 type;
        u32 owner, group;
        u32 device;
    };
    const want cases[] = {
        {"/file", inode_mode_regular, 0, 0, 0},
        {"/dir", inode_mode_directory, 70000, 70001, 0},
        {"/tty", inode_mode_char_device, 0, 0, device_number_of(4, 300)},
        {"/null", inode_mode_char_device, 0, 0, device_number_of(1, 3)},
    };
    for (const want& w : cases) {
        SCOPED_TRACE(w.path);
        inode_record* in = e2_inode_get(m->sb, ino_of(w.path));
        ASSERT_FALSE(is_err(in));
        EXPECT_EQ(in->mode & inode_mode_type_mask, w.type);
        EXPECT_EQ(in->owner, w.owner);
        EXPECT_EQ(in->group, w.group);
        if (w.device) {
            EXPECT_EQ(in->device_number, w.device);
        }
        auto f = colon_fields(s.debugfs(std::string("stat ") + w.path));
        std::smatch mt;
        std::string st = s.debugfs(std::string("stat ") + w.path);
        ASSERT_TRUE(std::regex_search(st, mt, std::regex(R"(Size: (\d+)[\s\S]*Links: (\d+)\s+Blockcount: (\d+))")));
        EXPECT_EQ(u64(inode_size_read(in)), std::stoull(mt[1]));
        EXPECT_EQ(in->link_count, std::stoul(mt[2]));
        EXPECT_EQ(in->blocks, std::stoull(mt[3]));
        // The same inode again comes from the cache.
        inode_record* again = e2_inode_get(m->sb, in->number);
        EXPECT_EQ(again, in);
        inode_put(again);
        inode_put(in);
    }
    // Numbers that name no inode.
    EXPECT_EQ(ptr_err(e2_inode_get(m->sb, 5)), -einval);
    EXPECT_EQ(ptr_err(e2_inode_get(m->sb, 100000)), -einval);
    finish();
    EXPECT_EQ(s.fsck(), 0);
    // Clean, with the error mark that the bad numbers left.
    EXPECT_EQ(s.superblock().state, ext_state_clean | ext_state_errors);
}

TEST_F(e2_sb_test, written_inodes_read_back_through_debugfs) {
    stage(s);
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -r 0", 8192, true));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    u32 file = ino_of("/file"), tty = ino_of("/tty"), dir = ino_of("/dir");
    inode_record* in = e2_inode_get(m->sb, file);
    ASSERT_FALSE(is_err(in));
    in->owner = 70000;
    in->group = 5;
    in->modify_time = {1234567890, 0};
    in->mode = inode_mode_regular | 0600;
    // A size past 4 GiB - 1 needs the large-file feature, and revision 1 for it.
    inode_size_write(in, 5ll << 30);
    EXPECT_EQ(e2_inode_write_core(in, 1), 0);
    inode_put(in);
    EXPECT_EQ(fs->disk->rev_level, ext_rev_dynamic);
    EXPECT_TRUE(fs->disk->ro_compat_features & ext_ro_compat_large_file);
    // A device number past the old form moves to the new one.
    inode_record* t = e2_inode_get(m->sb, tty);
    ASSERT_FALSE(is_err(t));
    t->device_number = device_number_of(200, 70000);
    EXPECT_EQ(e2_inode_write_core(t, 0), 0);
    block_buffer* b = nullptr;
    e4_disk_inode* raw = e2_inode_raw_get(fs, tty, &b);
    ASSERT_FALSE(is_err(raw));
    EXPECT_EQ(raw->block[0], 0u);
    EXPECT_EQ(raw->block[1], ext_dev_new_encode(200, 70000));
    buffer_release(b);
    inode_put(t);
    finish();
    std::string st = s.debugfs("stat /file");
    EXPECT_NE(st.find("User: 70000"), std::string::npos) << st;
    EXPECT_NE(st.find("Size: 5368709120"), std::string::npos) << st;
    EXPECT_NE(st.find("Mode:  0600"), std::string::npos) << st;
    EXPECT_NE(st.find("mtime: 0x499602d2"), std::string::npos) << st;
    EXPECT_EQ(s.fsck(), 0);

    // With 16-bit ids a large owner is stored as the overflow id and read back as that.
    ASSERT_EQ(mount("nouid32"), 0);
    inode_record* d = e2_inode_get(m->sb, dir);
    ASSERT_FALSE(is_err(d));
    EXPECT_EQ(d->owner, 70000u & 0xffff);  // the high half is not read
    d->owner = 70000;
    EXPECT_EQ(e2_inode_write_core(d, 1), 0);
    inode_put(d);
    finish();
    EXPECT_NE(s.debugfs("stat /dir").find("User: 65534"), std::string::npos);
}

TEST_F(e2_sb_test, deleted_inodes_and_bad_roots) {
    stage(s);
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192, true));
    u32 file = ino_of("/file");
    // Free the inode with debugfs (its name stays), as a deleted one: no links, a deletion time.
    ASSERT_EQ(std::system(("debugfs -w -R 'kill_file /file' " + s.image + " >/dev/null 2>&1 && debugfs -w -R 'sif <" +
                           std::to_string(file) + "> links_count 0' " + s.image + " >/dev/null 2>&1")
                              .c_str()),
              0);
    // A directory whose name stays but whose links are gone, with no deletion time: as
    // deleted, so that no name operation starts its link count from 0.
    u32 dir = ino_of("/dir");
    ASSERT_EQ(std::system(("debugfs -w -R 'sif <" + std::to_string(dir) + "> links_count 0' " + s.image +
                           " >/dev/null 2>&1").c_str()),
              0);
    ASSERT_EQ(mount(), 0);
    taint_bits = 0;
    EXPECT_EQ(ptr_err(e2_inode_get(m->sb, file)), -estale);
    EXPECT_EQ(ptr_err(e2_inode_get(m->sb, dir)), -estale);
    // The refused records end as live ones would: no removal was pending for them.
    EXPECT_FALSE(taint_flag_test(taint_warning)) << e2_log_text;
    finish();

    // A root that is not a directory fails the mount.
    block_buffer* b = nullptr;
    (void)b;
    std::string cmd = "debugfs -w -R 'sif <2> mode 0100644' " + s.image + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    e2_log_text.clear();
    EXPECT_EQ(mount(), -einval);
    EXPECT_TRUE(logged("corrupt root inode")) << e2_log_text;
}

TEST_F(e2_sb_test, an_unlinked_inode_is_freed_with_its_blocks_when_evicted) {
    stage(s);
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192, true));
    u32 file = ino_of("/file");
    ASSERT_EQ(mount(), 0);
    u32 free_before = e2_free_blocks_total(fs);
    // Take the name out of the root directory's block, as unlink does.
    inode_record* root = m->root->inode;
    block_buffer* db = buffer_read_block(fs->device, e2_i(root)->block_map[0], fs->block_size);
    u8* page = static_cast<u8*>(buffer_address(db));
    u32 off = 0, from = 0, to = 0;
    ASSERT_EQ(e2_dir_page_find(page, fs->block_size, "file", 4, &off), 1);
    ASSERT_EQ(e2_dir_delete_range(page, fs->block_size, off, &from, &to), 0);
    e2_dir_entry_remove(page, from, off, to);
    buffer_mark_dirty(db);
    buffer_release(db);
    inode_record* in = e2_inode_get(m->sb, file);
    ASSERT_FALSE(is_err(in));
    u64 blocks = in->blocks;
    in->link_count = 0;
    inode_put(in);  // the last reference: evicted and freed on disk
    EXPECT_EQ(e2_free_blocks_total(fs), free_before + blocks / 2) << e2_log_text;
    finish();
    // The host build has no wall clock (the deletion time reads 0): give the checker one.
    ASSERT_EQ(std::system(("debugfs -w -R 'sif <" + std::to_string(file) + "> dtime 1700000000' " + s.image +
                           " >/dev/null 2>&1").c_str()), 0);
    std::string report;
    EXPECT_EQ(s.fsck(&report), 0) << report;
    EXPECT_EQ(s.debugfs("ls /").find("file"), std::string::npos);
    EXPECT_NE(s.debugfs("stat <" + std::to_string(file) + ">").find("Links: 0"), std::string::npos);
}

// Adds a name to the first directory block with room (the directory's blocks are direct).
void link_name(e2_fs_info* fs, inode_record* dir, const char* name, inode_record* inode) {
    e2_mem_inode* d = e2_i(dir);
    u32 n = u32(strlen(name));
    for (u32 lb = 0; lb < inode_size_read(dir) / fs->block_size; ++lb) {
        block_buffer* b = buffer_read_block(fs->device, d->block_map[lb], fs->block_size);
        u8* page = static_cast<u8*>(buffer_address(b));
        u32 off = 0, rec = 0;
        if (e2_dir_page_add_slot(page, fs->block_size, fs->block_size, fs->block_size, name, n, &off, &rec) == 0) {
            e2_dir_entry_place(page, off, name, n, inode->number, ext_file_type_of_mode(inode->mode));
            buffer_mark_dirty(b);
            buffer_release(b);
            return;
        }
        buffer_release(b);
    }
    ADD_FAILURE() << "no room for " << name;
}

TEST_F(e2_sb_test, new_inodes_are_placed_owned_and_written_as_the_checker_expects) {
    stage(s);
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -g 1024 -N 1024", 8192, true));
    ASSERT_EQ(mount("grpid"), 0) << e2_log_text;
    inode_record* root = m->root->inode;
    root->group = 4242;  // without the set-group-id bit: the group comes from the option
    // A file with one block of data.
    inode_record* f = e2_inode_new(root, inode_mode_regular | 0640);
    ASSERT_FALSE(is_err(f));
    EXPECT_EQ(f->group, 4242u);
    f->link_count = 1;
    e2_alloc_cursor_init(f);
    int err = 0;
    u32 b = e2_block_new(f, 0, &err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(f->blocks, 2u);  // charged in 512-byte units
    e2_i(f)->block_map[0] = b;
    block_buffer* data = buffer_get(fs->device, b, fs->block_size);
    memset(buffer_address(data), 'd', fs->block_size);
    bb_set(data, bb_up_to_date);
    buffer_mark_dirty(data);
    buffer_release(data);
    inode_size_write(f, 1000);
    ASSERT_EQ(e2_inode_write_core(f, 0), 0);
    link_name(fs, root, "newfile", f);
    // A directory: its "." and ".." block, two links, one more for its parent.
    inode_record* d = e2_inode_new(root, inode_mode_directory | 0755);
    ASSERT_FALSE(is_err(d));
    d->link_count = 2;
    u32 db = e2_block_new(d, 0, &err);
    ASSERT_EQ(err, 0);
    e2_i(d)->block_map[0] = db;
    block_buffer* dots = buffer_get(fs->device, db, fs->block_size);
    e2_dir_dots_fill(static_cast<u8*>(buffer_address(dots)), fs->block_size, d->number, root->number, true);
    bb_set(dots, bb_up_to_date);
    buffer_mark_dirty(dots);
    buffer_release(dots);
    inode_size_write(d, fs->block_size);
    ASSERT_EQ(e2_inode_write_core(d, 0), 0);
    link_name(fs, root, "newdir", d);
    root->link_count++;
    root->group = 0;
    ASSERT_EQ(e2_inode_write_core(root, 0), 0);
    EXPECT_NE(e2_i(d)->block_group, 0u);  // a top-level directory spreads out
    u32 fnum = f->number;
    u32 gen = f->generation;
    inode_new_unlock(f);
    inode_new_unlock(d);
    // The export lookup finds it by number and generation, and nothing else.
    inode_record* again = e2_export_inode_get(m->sb, fnum, gen);
    EXPECT_EQ(again, f);
    if (!is_err(again))
        inode_put(again);
    EXPECT_EQ(ptr_err(e2_export_inode_get(m->sb, fnum, gen + 1)), -estale);
    EXPECT_EQ(ptr_err(e2_export_inode_get(m->sb, 3, 0)), -estale);
    e2_reservation_discard(f);
    inode_put(f);
    inode_put(d);
    finish();
    std::string report;
    EXPECT_EQ(s.fsck(&report), 0) << report;
    EXPECT_EQ(s.debugfs("cat /newfile"), std::string(1000, 'd'));
    std::string st = s.debugfs("stat /newfile");
    EXPECT_NE(st.find("Group:  4242"), std::string::npos) << st;
    EXPECT_NE(s.debugfs("ls -l /newdir").find(" .."), std::string::npos);
}

TEST_F(e2_sb_test, a_run_past_the_blocks_count_is_refused_and_uncharged) {
    // One group of 8000 blocks: the bitmap's bits past the end are set by mke2fs.
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8000));
    ASSERT_EQ(mount(), 0);
    inode_record* f = e2_inode_new(m->root->inode, inode_mode_regular | 0600);
    ASSERT_FALSE(is_err(f));
    block_buffer* bm = e2_block_bitmap_read(fs, 0);
    ASSERT_NE(bm, nullptr);
    u32* map = static_cast<u32*>(buffer_address(bm));
    // Blocks 7990..7999 in use, and (damage) the padding after the last block cleared.
    for (u32 bit = 7989; bit <= 7998; ++bit)
        bit_set(bit, map);
    for (u32 bit = 7999; bit < 8010; ++bit)
        bit_clear(bit, map);
    buffer_release(bm);
    u64 before = f->blocks;
    int err = 0;
    u32 count = 1;
    EXPECT_EQ(e2_blocks_new(f, 7990, &count, &err), 0u);
    EXPECT_EQ(err, -enospc);
    EXPECT_TRUE(logged("block(8000) >= blocks count(8000)")) << e2_log_text;
    EXPECT_EQ(f->blocks, before);  // the charge went back with the failure
    f->link_count = 0;
    inode_new_unlock(f);
    inode_put(f);
}

TEST_F(e2_sb_test, a_revision_too_new_is_mounted_read_only_and_stays_so_on_remount) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 8192));
    patch_superblock([](e4_disk_superblock& sb) { sb.rev_level = 2; });
    ASSERT_EQ(mount(), 0);
    EXPECT_TRUE(m->sb->flags & sb_read_only);
    EXPECT_TRUE(logged("revision level too high")) << e2_log_text;
    rw_sem_write(&m->sb->umount_sem);
    EXPECT_EQ(sb_remount(m->sb, 0, nullptr, 0), 0);
    rw_sem_release_write(&m->sb->umount_sem);
    EXPECT_TRUE(m->sb->flags & sb_read_only);
    char text[128];
    text_iterator it{};
    it.buffer = text;
    it.size = sizeof(text);
    ASSERT_EQ(m->sb->ops->show_options(&it, m->root), 0);
    EXPECT_EQ(std::string(text, it.count), ",errors=continue");
    finish();
}

TEST_F(e2_sb_test, the_block_map_callback_allocates_branches_that_read_back) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024", 16384));
    ASSERT_EQ(mount(), 0);
    inode_record* f = e2_inode_new(m->root->inode, inode_mode_regular | 0644);
    ASSERT_FALSE(is_err(f));
    f->link_count = 1;
    // Direct, single- and double-indirect blocks, with a hole in the middle.
    const u32 last = 12 + 256 + 300;
    const u32 hole_from = 100, hole_to = 140;
    std::string want(size_t(last + 1) * 1024, '\0');
    for (u32 lb = 0; lb <= last; ++lb) {
        if (lb >= hole_from && lb < hole_to)
            continue;
        block_buffer r{};
        // Up to four blocks at once, never into the hole or past the end.
        u32 room = lb < hole_from ? hole_from - lb : last - lb + 1;
        r.size = std::min<u32>(4, room) * 1024;
        ASSERT_EQ(e2_block_map_cb(f, lb, &r, 1), 0) << lb;
        ASSERT_TRUE(bb_test(&r, bb_mapped));
        EXPECT_TRUE(bb_test(&r, bb_fresh));
        u32 n = r.size / 1024;
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, room);
        for (u32 k = 0; k < n; ++k) {
            block_buffer* b = buffer_get(fs->device, r.block_number + k, 1024);
            memset(buffer_address(b), int('a' + (lb + k) % 26), 1024);
            memset(&want[size_t(lb + k) * 1024], int('a' + (lb + k) % 26), 1024);
            bb_set(b, bb_up_to_date);
            buffer_mark_dirty(b);
            buffer_release(b);
        }
        lb += n - 1;
    }
    // Looking up again without create: mapped, not new, and the hole stays a hole.
    block_buffer r{};
    r.size = 1024;
    ASSERT_EQ(e2_block_map_cb(f, 5, &r, 0), 0);
    EXPECT_TRUE(bb_test(&r, bb_mapped));
    EXPECT_FALSE(bb_test(&r, bb_fresh));
    block_buffer h{};
    h.size = 1024;
    ASSERT_EQ(e2_block_map_cb(f, hole_from + 3, &h, 0), 0);
    EXPECT_FALSE(bb_test(&h, bb_mapped));
    inode_size_write(f, s64(want.size()));
    ASSERT_EQ(e2_inode_write_core(f, 0), 0);
    link_name(fs, m->root->inode, "mapped", f);
    inode_new_unlock(f);
    inode_put(f);
    finish();
    std::string report;
    EXPECT_EQ(s.fsck(&report), 0) << report;
    EXPECT_EQ(s.debugfs("cat /mapped"), want);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

// The statistics call's figures against what dumpe2fs reads from the same image.
TEST_F(e2_sb_test, statistics_agree_with_dumpe2fs) {
    ASSERT_TRUE(s.make("-t ext2 -b 1024 -g 2048 -N 1024 -m 5 -U 00112233-4455-6677-8899-aabbccddeeff", 8192));
    auto f = colon_fields(shell_output("dumpe2fs -h " + s.image + " 2>/dev/null"));
    ASSERT_EQ(mount(), 0) << e2_log_text;
    fs_stats_record st;
    ASSERT_EQ(fs_statistics_raw(m->root, &st), 0);
    EXPECT_EQ(st.type, ext_super_magic);
    EXPECT_EQ(st.block_size, 1024);
    EXPECT_EQ(st.blocks, std::stoull(f["Block count"]) - e2_stats_overhead(fs));
    EXPECT_EQ(st.free_blocks, std::stoull(f["Free blocks"]));
    EXPECT_EQ(st.available_blocks, std::stoull(f["Free blocks"]) - std::stoull(f["Reserved block count"]));
    EXPECT_EQ(st.files, std::stoull(f["Inode count"]));
    EXPECT_EQ(st.free_files, std::stoull(f["Free inodes"]));
    EXPECT_EQ(st.name_length, 255u);
    EXPECT_EQ(st.id[0], 0x33221100u ^ 0xbbaa9988u);
    EXPECT_EQ(st.id[1], 0x77665544u ^ 0xffeeddccu);
}

}  // namespace
}  // namespace kern
