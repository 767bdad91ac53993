// ext4 control requests on a journalled image-file volume: the rights and argument checks as a
// table, the flag rules (type masks, the extents flag set by migrating, the past-the-end flag
// cleared by truncating, journalled data switched both ways), the generation, trim's
// minimum, extent moves' descriptor checks, and the group-addition record read to its own
// end. Judged by debugfs's view and e2fsck -fn after the unmount.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "ext4/inode/e4_aops.h"
#include "ext4/mount/e4_control.h"
#include "ext4/extents/e4_extent_ops.h"
#include "ext4/admin/e4_resize.h"
#include "ext4/tests/e4_fixture.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

constexpr u32 get_flags = 0x80046601, set_flags = 0x40046602;
constexpr u32 get_version = 0x80047601, set_version = 0x40046604;
constexpr u32 group_extend = 0x40046607, group_add = 0x40246608, migrate = 0x6609, alloc_delayed = 0x660C;
constexpr u32 move_extents = 0xC028660F, resize = 0x40086610, trim_request = 0xC0185879;

struct move_record {
    u32 reserved, donor_fd;
    u64 target_start, donor_start, length, moved;
} __attribute__((packed, aligned(4)));

class E4Control : public e4_test {
protected:
    u32 f_ino = 0, owned_ino = 0, dir_ino = 0, node_ino = 0, donor_ino = 0;
    u32 saved_limit = 0;
    descriptor_table* table = nullptr;
    std::vector<open_file*> opened;

    void SetUp() override {
        e4_test::SetUp();
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
    }
    void TearDown() override {
        finish();
        become(0, 0, true);
        current_thread()->user_address_limit = saved_limit;
        e4_test::TearDown();
    }
    // Every open file and descriptor goes before the unmount: each holds the mount and its
    // writable count, and a leftover would keep the device registered past the case.
    void finish() {
        for (open_file* f : opened)
            file_put(f);
        opened.clear();
        if (self->files) {
            task_files_exit(self);
            rcu_callbacks_run();
        }
        umount4();
    }
    void make(u64 blocks = 16384) {
        (void)std::system(("rm -rf " + s.tree + " && mkdir -p " + s.tree + "/d").c_str());
        write_host_file(s.tree + "/f", std::string(5000, 'f'));
        write_host_file(s.tree + "/owned", "mine");
        write_host_file(s.tree + "/donor", std::string(3000, 'd'));
        // Block-mapped files on a volume that has extents: migration has work to do.
        ASSERT_TRUE(s.make("-t ext4 -O ^metadata_csum,^extent,^64bit,^flex_bg -b 1024 -J size=1", blocks, true));
        ASSERT_EQ(std::system(("tune2fs -O extent " + s.image + " >/dev/null 2>&1").c_str()), 0);
        (void)shell_output("debugfs -w -R 'mknod node c 1 3' " + s.image);
        f_ino = ino_of("/f");
        owned_ino = ino_of("/owned");
        dir_ino = ino_of("/d");
        node_ino = ino_of("/node");
        donor_ino = ino_of("/donor");
        (void)shell_output("debugfs -w -R 'sif <" + std::to_string(owned_ino) + "> uid 1000' " + s.image);
        for (u32 ino : {f_ino, dir_ino, node_ino, donor_ino})
            (void)shell_output("debugfs -w -R 'sif <" + std::to_string(ino) + "> uid 0' " + s.image);
        ASSERT_EQ(mount4(), 0) << e2_log_text;
    }
    inode_record* iget(u32 ino) {
        inode_record* i = e4_inode_get(m->sb, ino);
        EXPECT_FALSE(is_err(i)) << ino;
        return is_err(i) ? nullptr : i;
    }
    // A file opened through the core with `mode`, released by finish().
    open_file* open(u32 ino, u32 mode = file_mode_read | file_mode_write) {
        inode_record* inode = iget(ino);
        path_pair p = {mount_hold(m), direntry_obtain_alias(inode)};
        open_file* f = file_alloc_for_path(&p, mode, inode->default_file_ops);
        EXPECT_NE(f, nullptr);
        if (f)
            opened.push_back(f);
        return f;
    }
    // The same, installed in the task's table: its descriptor.
    u32 open_fd(u32 ino, u32 mode) {
        open_file* f = open(ino, mode);
        opened.pop_back();  // the table owns it now
        int fd = fd_alloc(0, 0);
        EXPECT_GE(fd, 0);
        fd_slot_install(u32(fd), f);
        return u32(fd);
    }
    long request(open_file* f, u32 command, void* argument) { return e4_control_request(f, command, uptr(argument)); }
    u32 flags_of(open_file* f) {
        u32 v = 0;
        EXPECT_EQ(request(f, get_flags, &v), 0);
        return v;
    }
    std::string stat(u32 ino) { return s.debugfs("stat <" + std::to_string(ino) + ">"); }
};

TEST_F(E4Control, RequestsCheckRightsAndArguments) {
    make();
    open_file* f = open(f_ino);
    open_file* owned = open(owned_ino);
    open_file* dir = open(dir_ino, file_mode_read);
    open_file* node = open(node_ino, file_mode_read);
    open_file* read_only = open(f_ino, file_mode_read);
    EXPECT_EQ(f->ops->ioctl, &e4_control_request);
    // Tools send volume-wide requests (growth, trim) to the mount point: a directory.
    EXPECT_EQ(dir->ops->ioctl, &e4_control_request);
    u32 donor_rw = open_fd(donor_ino, file_mode_read | file_mode_write);
    u32 donor_ro = open_fd(donor_ino, file_mode_read);
    struct row {
        const char* what;
        open_file* file;
        u32 command;
        u64 value;  // the first argument word
        u32 uid;    // 0: root with every capability; else that user without any
        long result;
    };
    const row rows[] = {
        {"no-dump on a file", f, set_flags, 0x40, 0, 0},
        {"immutable, owner without the capability", owned, set_flags, 0x10, 1000, -eperm},
        {"append-only, owner without the capability", owned, set_flags, 0x20, 1000, -eperm},
        {"no-atime, owner without any capability", owned, set_flags, 0x80, 1000, 0},
        {"journal data, owner without the capability", owned, set_flags, 0x4000 | 0x80, 1000, -eperm},
        {"flags of another's file", f, set_flags, 0x40, 1000, -eacces},
        {"blocks past the end cannot be set", f, set_flags, 0x400000 | 0x40, 0, -eopnotsupp},
        {"version of another's file", f, set_version, 7, 1000, -eperm},
        {"version, owner", owned, set_version, 4242, 1000, 0},
        {"migration of another's file", f, migrate, 0, 1000, -eacces},
        {"delayed blocks of another's file", f, alloc_delayed, 0, 1000, -eacces},
        {"delayed blocks, owner", owned, alloc_delayed, 0, 1000, 0},
        {"trim without the capability", f, trim_request, 0, 1000, -eperm},
        {"extend past the device", f, group_extend, 20000, 0, -enospc},
        {"add a group described as empty", f, group_add, 2, 0, -einval},
        {"resize past the device", f, resize, 20000, 0, -enospc},
        {"resize past 32 bits without the 64bit feature", f, resize, 1ull << 32, 0, -eopnotsupp},
        {"move into a file open for reading only", read_only, move_extents, u64(donor_rw) << 32, 0, -ebadf},
        {"move from a donor open for reading only", f, move_extents, u64(donor_ro) << 32, 0, -ebadf},
        {"move from no descriptor", f, move_extents, u64(77) << 32, 0, -ebadf},
        {"move between block-mapped files", f, move_extents, u64(donor_rw) << 32, 0, -eopnotsupp},
        {"unknown request", f, 0x40046699, 0, 0, -enotty},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        become(r.uid, r.uid, r.uid == 0);
        u8 arg[40] = {};
        memcpy(arg, &r.value, 8);
        EXPECT_EQ(request(r.file, r.command, arg), r.result);
    }
    become(0, 0, true);
    // Type masks: a file drops the directory flags, a directory keeps them, a device node
    // keeps no-dump and no-atime alone.
    u32 v = 0x10000 | 0x20000 | 0x40;
    ASSERT_EQ(request(f, set_flags, &v), 0);
    EXPECT_EQ(flags_of(f) & 0x30040, 0x40u);
    ASSERT_EQ(request(dir, set_flags, &v), 0);
    EXPECT_EQ(flags_of(dir) & 0x30040, 0x30040u);
    v = 0x40 | 0x8 | 0x1;
    ASSERT_EQ(request(node, set_flags, &v), 0);
    EXPECT_EQ(flags_of(node) & 0x49, 0x40u);
    // Foreign bits (outside what may be changed) are dropped, not stored.
    v = 0x40 | 0x1000000 | 0x80000000 | 0x100;
    ASSERT_EQ(request(f, set_flags, &v), 0);
    EXPECT_EQ(flags_of(f) & ~0x80000u, 0x40u);
    // A refused move still tells the caller nothing moved.
    move_record mv{0, donor_rw, 0, 0, 1, 99};
    EXPECT_EQ(request(f, move_extents, &mv), -eopnotsupp);
    EXPECT_EQ(mv.moved, 0u);
    ASSERT_EQ(request(owned, get_version, &v), 0);
    EXPECT_EQ(v, 4242u);
    // Faulting pointers: nothing read, nothing written.
    current_thread()->user_address_limit = 0x1000;
    for (u32 command : {get_flags, set_flags, get_version, set_version, resize, trim_request, move_extents})
        EXPECT_EQ(request(f, command, &v), -efault) << std::hex << command;
    current_thread()->user_address_limit = 0xffffffff;
    // A device that cannot discard refuses trim.
    u32 features = dev->queue->features;
    dev->queue->features &= ~blk_queue_discard;
    u8 range[24] = {};
    EXPECT_EQ(request(f, trim_request, range), -eopnotsupp);
    dev->queue->features = features;
    finish();
    std::string out;
    EXPECT_EQ(s.fsck(&out), 0) << out;
    EXPECT_NE(stat(owned_ino).find("Generation: 4242"), std::string::npos);
    EXPECT_NE(stat(dir_ino).find("Flags: 0x30040"), std::string::npos) << stat(dir_ino);
}

// The caller's group record is 36 bytes: the request reads no byte past it, and the free
// count it does not carry is left for the resize code.
TEST(E4GroupRecord, ReadsTheCallersThirtySixBytesOnly) {
    u32 saved = current_thread()->user_address_limit;
    alignas(8) u8 buffer[64];
    memset(buffer, 0xA5, sizeof buffer);
    for (u32 i = 0; i < 36; ++i)
        buffer[i] = u8(i);
    e4_new_group g;
    current_thread()->user_address_limit = u32(uptr(buffer)) + 35;  // the record's last byte
    EXPECT_EQ(e4_new_group_read(uptr(buffer), &g), 0);
    EXPECT_EQ(g.group, 0x03020100u);
    EXPECT_EQ(g.block_bitmap, 0x0B0A090807060504ull);
    EXPECT_EQ(g.inode_table, 0x1B1A191817161514ull);
    EXPECT_EQ(g.blocks_count, 0x1F1E1D1Cu);
    EXPECT_EQ(g.reserved_blocks, 0x2120u);
    EXPECT_EQ(g.free_blocks_count, 0u);
    current_thread()->user_address_limit = u32(uptr(buffer)) + 34;
    EXPECT_EQ(e4_new_group_read(uptr(buffer), &g), -efault);
    current_thread()->user_address_limit = saved;
}

TEST_F(E4Control, FlagRulesReachTheDisk) {
    make();
    open_file* f = open(f_ino);
    open_file* owned = open(owned_ino);
    // Setting the extents flag migrates the file; clearing it afterwards is refused.
    u32 v = flags_of(f) | 0x80000;
    ASSERT_EQ(request(f, set_flags, &v), 0);
    EXPECT_TRUE(e4_i(f->inode)->flags & 0x80000);
    v = flags_of(f) & ~0x80000u;
    EXPECT_EQ(request(f, set_flags, &v), -eopnotsupp);
    EXPECT_TRUE(e4_i(f->inode)->flags & 0x80000);
    // Space kept past the end sets the past-the-end flag; clearing it gives the space back.
    ASSERT_EQ(f->ops->fallocate(f, 1, 8192, 16384), 0);
    u64 blocks_with_tail = f->inode->blocks;
    ASSERT_TRUE(flags_of(f) & 0x400000);
    v = flags_of(f) & ~0x400000u;
    ASSERT_EQ(request(f, set_flags, &v), 0);
    EXPECT_FALSE(flags_of(f) & 0x400000);
    EXPECT_LT(f->inode->blocks, blocks_with_tail);
    EXPECT_EQ(inode_size_read(f->inode), 5000);
    // Journalled data switched on and off: the operation table follows the flag.
    const file_mapping_operation_table* plain = owned->inode->data.ops;
    ASSERT_NE(plain, &e4_journalled_ops);
    v = flags_of(owned) | 0x4000;
    ASSERT_EQ(request(owned, set_flags, &v), 0);
    EXPECT_EQ(owned->inode->data.ops, &e4_journalled_ops);
    v &= ~0x4000u;
    ASSERT_EQ(request(owned, set_flags, &v), 0);
    EXPECT_EQ(owned->inode->data.ops, plain);
    v = 0x4000 | 0x8;
    ASSERT_EQ(request(owned, set_flags, &v), 0);
    // Trim: a minimum below the device's granularity becomes it and is reported back; a
    // minimum above a group stays above it (not cut to 32 bits) and is refused.
    struct {
        u64 start, length, minlen;
    } range = {0, u64(e4_blocks_count(fs4)) * 1024, 0};
    ASSERT_EQ(request(f, trim_request, &range), 0);
    EXPECT_EQ(range.minlen, 512u);
    EXPECT_GT(range.length, 0u);
    range = {0, u64(e4_blocks_count(fs4)) * 1024, 1ull << 32};
    EXPECT_EQ(request(f, trim_request, &range), -einval);
    range = {0, 512, 0};
    EXPECT_EQ(request(f, trim_request, &range), -einval);
    range = {u64(e4_blocks_count(fs4)) * 1024, 4096, 0};
    EXPECT_EQ(request(f, trim_request, &range), -einval);
    finish();
    std::string out;
    EXPECT_EQ(fsck_with_dtimes(&out), 0) << out;  // the migration's temporary inode has no clock
    std::string st = stat(f_ino);
    EXPECT_NE(st.find("Flags: 0x80000"), std::string::npos) << st;
    EXPECT_NE(st.find("Size: 5000"), std::string::npos) << st;
    EXPECT_NE(stat(owned_ino).find("Flags: 0x4008"), std::string::npos) << stat(owned_ino);
    EXPECT_EQ(shell_output("debugfs -R 'cat /f' " + s.image + " 2>/dev/null"), std::string(5000, 'f'));
}

TEST_F(E4Control, ReadOnlyMountsRefuseChanges) {
    make();
    umount4();
    ASSERT_EQ(mount4("", sb_read_only), 0);
    open_file* f = open(f_ino, file_mode_read);
    u32 v = 0x40;
    EXPECT_EQ(request(f, set_flags, &v), -erofs);
    EXPECT_EQ(request(f, set_version, &v), -erofs);
    EXPECT_EQ(request(f, migrate, &v), -erofs);
    EXPECT_EQ(request(f, get_flags, &v), 0);
}

}  // namespace
}  // namespace kern
