// Name operations: the node types mknod accepts and the user device-number encoding.
#include <gtest/gtest.h>

#include "base/device_numbers.h"
#include "vfs/block/block_device.h"
#include "vfs/objects/inode.h"
#include "vfs/names/name_ops.h"
#include "vfs/names/path_walk.h"
#include "vfs/tests/vfs_fixture.h"

namespace kern {
namespace {

// Checks the rules that the name calls apply before they change a directory. Mode types and device
// numbers go through plain tables. The delete check runs on inodes and entries built on the stack,
// with the calling user switched between cases. The call tests pass an unreadable pointer for a
// name, so the error code shows whether an argument was refused before that name was read.
TEST(name_ops, mknod_types_outside_the_five_are_refused) {
    // The rows cover all sixteen values of the top four mode bits. No type at all is accepted like
    // 0x8000, and a directory gets -eperm where the other refused types get -einval.
    struct {
        u16 mode;
        int result;
    } cases[] = {
        {0644, 0},           {0x8000 | 0644, 0},  {0x2000 | 0600, 0}, {0x6000 | 0600, 0},
        {0x1000 | 0600, 0},  {0xc000 | 0600, 0},  {0x4000 | 0755, -eperm},
        {0xa000 | 0777, -einval},  // links are made by symlink
        {0x3000, -einval},   {0x5000, -einval},   {0x7000, -einval},  {0x9000, -einval},
        {0xb000, -einval},   {0xd000, -einval},   {0xe000, -einval},  {0xf000, -einval},
    };
    for (auto& c : cases) EXPECT_EQ(mknod_mode_type_check(c.mode), c.result) << std::hex << c.mode;
}

TEST(name_ops, user_device_numbers_convert_to_ours) {
    struct {
        // The pairs reach the ends of the ranges: 0xfff is a full 12-bit major and 0xfffff a full
        // 20-bit minor. 0x12345 has a minor that does not fit in one byte.
        u32 major, minor;
    } cases[] = {{1, 3}, {5, 1}, {3, 64}, {0xfff, 0xff}, {8, 0x12345}, {0, 0xfffff}, {254, 0}};
    for (auto& c : cases)
        EXPECT_EQ(device_number_from_user(devnum::user_encoding(c.major, c.minor)), device_number_of(c.major, c.minor))
            << c.major << ":" << c.minor;
    // The high byte is the major and the low byte the minor: 0x0103 gives 1 and 3.
    EXPECT_EQ(device_number_from_user(0x0103), device_number_of(1, 3));  // the classic 16-bit form
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

using name_ops_fixture = vfs_test;

TEST_F(name_ops_fixture, sticky_directories_let_only_owners_remove) {
    superblock_record sb{};
    inode_record dir{}, file{}, sub{};
    direntry parent{}, victim{}, subdir{};
    dir.sb = file.sb = sub.sb = &sb;
    dir.mode = inode_mode_directory | 01777;
    dir.owner = 1;
    file.mode = inode_mode_regular | 0644;
    file.owner = 2;
    sub.mode = inode_mode_directory | 0755;
    sub.owner = 2;
    parent.inode = &dir;
    // An entry that is its own parent is the root of its tree.
    parent.parent = &parent;
    victim.inode = &file;
    victim.parent = &parent;
    subdir.inode = &sub;
    subdir.parent = &parent;
    // User 2 owns the file and user 1 the directory, so either may remove it. User 3 owns neither
    // and is refused, while user 0 passes by capability.
    struct {
        u32 uid;
        bool capable;
        int result;
    } callers[] = {{2, false, 0}, {1, false, 0}, {3, false, -eperm}, {0, true, 0}};
    for (auto& c : callers) {
        become(c.uid, 100, c.capable);
        EXPECT_EQ(obj_may_delete(&dir, &victim, false), c.result) << c.uid;
    }
    // The same user 3 who was refused above now passes, so the sticky bit alone made the
    // difference.
    become(3, 100, false);
    dir.mode = inode_mode_directory | 0777;  // not sticky: anyone who may write
    EXPECT_EQ(obj_may_delete(&dir, &victim, false), 0);
    // The last argument says whether a directory is to be removed. A file with true gives
    // -enotdir, and a directory with false gives -eisdir.
    EXPECT_EQ(obj_may_delete(&dir, &victim, true), -enotdir);
    EXPECT_EQ(obj_may_delete(&dir, &subdir, false), -eisdir);
    file.flags = inode_flag_append;
    EXPECT_EQ(obj_may_delete(&dir, &victim, false), -eperm);
    // Cleared so that the next refusal comes from the dead directory and not from the append flag.
    file.flags = 0;
    dir.flags = inode_flag_dead;
    EXPECT_EQ(obj_may_delete(&dir, &victim, false), -enoent);
    victim.inode = nullptr;
    EXPECT_EQ(obj_may_delete(&dir, &victim, false), -enoent);
}

TEST_F(name_ops_fixture, bad_arguments_of_the_name_calls) {
    // Refused before the name is read.
    const char* unreadable = reinterpret_cast<const char*>(user_bad);
    // Reading the name would give -efault, so -eperm shows that the mode was checked first.
    EXPECT_EQ(mknodat_call(descriptor_cwd, unreadable, inode_mode_directory | 0755, 0), -eperm);
    EXPECT_EQ(unlinkat_call(descriptor_cwd, unreadable, 0x100), -einval);
    EXPECT_EQ(linkat_call(descriptor_cwd, unreadable, descriptor_cwd, unreadable, 0x2), -einval);
    // A link text of 4096 bytes has no room for its end: -36, and nothing is looked up.
    char* text = reinterpret_cast<char*>(user_good);
    // With the terminator at index 4096 the text takes 4097 bytes of the user buffer.
    memset(text, 'a', 4096);
    text[4096] = 0;
    EXPECT_EQ(symlinkat_call(text, descriptor_cwd, unreadable), -enametoolong);
    text[4095] = 0;  // 4095 bytes fit: the call goes on to the (unreadable) name
    // The text is readable now, so -efault can come only from the name.
    EXPECT_EQ(symlinkat_call(text, descriptor_cwd, unreadable), -efault);
}

}  // namespace
}  // namespace kern
