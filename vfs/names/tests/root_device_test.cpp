// Root names to device numbers: numbers in both encodings, disks and their partitions by
// name, and partitions by identifier, over a few registered disks.
#include <gtest/gtest.h>

#include <cstring>

#include "base/block/block_layer.h"
#include "vfs/names/root_device.h"

namespace kern {
namespace {

constexpr block_driver_ops no_ops = {};

u32 dev(u32 major, u32 minor) { return major << 20 | minor; }

struct test_disk {
    block_queue q{};
    block_disk d{};
    test_disk(const char* name, u32 number, u32 minors, const u8* uuids = nullptr) {
        block_queue_init(&q, &no_ops, nullptr);
        d.device_number = number;
        d.minors = minors;
        d.capacity = 1024;
        d.queue = &q;
        d.partition_uuids = uuids;
        snprintf(d.name, sizeof d.name, "%s", name);
        EXPECT_EQ(block_disk_register(&d), 0) << name;
    }
    ~test_disk() { block_disk_unregister(&d); }
};

TEST(root_device, names_resolve_as_the_table_says) {
    // Partition 3 of "uuidd" carries the identifier 00112233-4455-6677-8899-aabbccddeeff.
    static u8 uuids[16 * 5] = {};
    for (u32 i = 0; i < 16; ++i)
        uuids[16 * 3 + i] = u8(i * 0x11);
    test_disk abc("abc", dev(200, 0), 8), abc7("abc7", dev(201, 0), 8), sub("cc!d0", dev(202, 0), 1),
        ud("uuidd", dev(203, 0), 5, uuids);
    struct row {
        const char* name;
        u32 want;
    } rows[] = {
        {"8:1", dev(8, 1)},
        {"4095:1048575", dev(4095, 0xfffff)},
        {"4096:0", 0},  // the major does not fit 12 bits
        {"8:1048576", 0},
        {"801", dev(8, 1)},
        {"801x", 0},
        {"fe10203", dev(0x102, 0xfe03)},  // external encoding: minor high bits above the major
        {"/dev/ram0", dev(1, 0)},
        {"/dev/netroot", dev(0, 255)},
        {"/dev/abc", dev(200, 0)},
        {"/dev/abc2", dev(200, 2)},
        {"/dev/abc7p2", dev(201, 2)},  // "abc7p" has no partition 2; the disk "abc7" has
        {"/dev/abc7", dev(201, 0)},
        {"/dev/abc02", 0},             // a partition number starting with 0
        {"/dev/abc9", 0},              // past the disk's partitions
        {"/dev/1234", 0},              // digits only
        {"/dev/nosuch", 0},
        {"/dev/cc/d0", dev(202, 0)},   // "/" stands for "!" in disk names
        {"/dev/a-name-longer-than-thirty-one-chars", 0},
        {"part-uid=00112233-4455-6677-8899-aabbccddeeff", dev(203, 3)},
        {"part-uid=00112233-4455-6677-8899-AABBCCDDEEFF/offset=1", dev(203, 4)},
        {"part-uid=00112233-4455-6677-8899-aabbccddeeff/offset=-2", dev(203, 1)},
        {"part-uid=00112233-4455-6677-8899-aabbccddeeff/offset=9", 0},
        {"part-uid=00112233-4455-6677-8899-aabbccddeef", 0},  // 35 characters
        {"part-uid=ffffffff-4455-6677-8899-aabbccddeeff", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(root_name_to_device(r.name), r.want) << r.name;
}

TEST(root_device, a_bad_partition_suffix_gives_0_and_stops_the_wait) {
    root_wait_flag = true;
    EXPECT_EQ(root_name_to_device("part-uid=00112233-4455-6677-8899-aabbccddeeff/other=1"), 0u);
    EXPECT_FALSE(root_wait_flag);
    root_wait_flag = true;
    EXPECT_EQ(root_name_to_device("part-uid=00112233-4455-6677-8899-aabbccddeeff/offset=1x"), 0u);
    EXPECT_FALSE(root_wait_flag);
}

TEST(root_device, command_line_words_name_the_root) {
    // Not terminated: the parse stops at the given length.
    const char line[] = "console=ttyS0 root=/dev/ram0 rootfstype=ext2 rw rootflags=nobh rootwait ro root=8:1XYZ";
    root_options o;
    root_options_parse(line, sizeof line - 4, &o);
    EXPECT_STREQ(o.device, "8:1");
    EXPECT_STREQ(o.fstype, "ext2");
    EXPECT_STREQ(o.flags, "nobh");
    EXPECT_TRUE(o.read_only);  // the last of ro and rw counts
    EXPECT_TRUE(o.wait);
    root_options_parse("rw root=/dev/hdb", 16, &o);
    EXPECT_STREQ(o.device, "/dev/hdb");
    EXPECT_FALSE(o.read_only);
    EXPECT_FALSE(o.wait);
    EXPECT_EQ(o.fstype[0], 0);
    root_options_parse("rootfs=x roots=y", 16, &o);
    EXPECT_EQ(o.device[0], 0);
    EXPECT_EQ(root_mount_start(&o), 0);  // nothing named: nothing to do
}

}  // namespace
}  // namespace kern
