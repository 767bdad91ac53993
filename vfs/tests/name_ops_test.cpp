// Name operations: the node types mknod accepts and the user device-number encoding.
#include <gtest/gtest.h>

#include "base/device_numbers.h"
#include "vfs/block_device.h"
#include "vfs/inode.h"
#include "vfs/name_ops.h"

namespace kern {
namespace {

// Two table-driven checks of what mknod is given: which type bits of a mode are accepted, and how
// a device number from user space maps to the internal one.
TEST(name_ops, mknod_types_outside_the_five_are_refused) {
    struct {
        // The type sits in the top four bits; 0644 has none set and is accepted just like 0x8000 |
        // 0644.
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
        // Minors wider than eight bits, such as 0x12345, must survive the trip through the user
        // encoding.
        u32 major, minor;
    } cases[] = {{1, 3}, {5, 1}, {3, 64}, {0xfff, 0xff}, {8, 0x12345}, {0, 0xfffff}, {254, 0}};
    for (auto& c : cases)
        EXPECT_EQ(device_number_from_user(devnum::user_encoding(c.major, c.minor)), device_number_of(c.major, c.minor))
            << c.major << ":" << c.minor;
    EXPECT_EQ(device_number_from_user(0x0103), device_number_of(1, 3));  // the classic 16-bit form
}

}  // namespace
}  // namespace kern
