// The character-device registry: region ranges and their conflicts, chosen majors, ranges over
// two majors, whole registrations and the open path through the device-number map.
#include <gtest/gtest.h>

#include "vfs/block/block_device.h"
#include "vfs/files/char_device.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

struct char_device_test : ::testing::Test {
    void TearDown() override {
        for (auto& slot : chardev_major_table) {
            while (chardev_region* r = slot) {
                slot = r->next;
                if (r->object)
                    chardev_object_remove(r->object);
                object_free(r);
            }
        }
    }
};

TEST_F(char_device_test, region_collisions_by_table) {
    struct {
        u32 base, count;
        bool accepted;
    } cases[] = {
        {0, 10, true},    // the first region of major 5
        {5, 10, false},   // shares 5..9
        {10, 10, true},   // adjacent above
        {9, 1, false},    // the last minor of the first
        {30, 70, true},   // [30, 100)
        {25, 10, false},  // reaches into [30, 100) from below
        {20, 10, true},   // fills the gap exactly
    };
    for (auto& c : cases) {
        chardev_region* r = chardev_region_register_core(5, c.base, c.count, "t");
        EXPECT_EQ(!is_err(r), c.accepted) << c.base << "+" << c.count;
        if (!c.accepted) {
            EXPECT_EQ(ptr_err(r), -ebusy);
        }
    }
    // A region containing an existing one collides.
    EXPECT_FALSE(is_err(chardev_region_register_core(7, 10, 10, "a")));
    EXPECT_EQ(ptr_err(chardev_region_register_core(7, 0, 100, "b")), -ebusy);
    // The slot's list stays sorted by base minor.
    u32 last = 0;
    for (chardev_region* r = chardev_major_table[5]; r; r = r->next) {
        EXPECT_GE(r->base_minor, last);
        last = r->base_minor;
    }
}

TEST_F(char_device_test, chosen_majors_count_down_and_names_are_cut) {
    u32 a = 0, b = 0;
    char long_name[71];
    memset(long_name, 'n', 70);
    long_name[70] = 0;
    ASSERT_EQ(chardev_region_alloc(&a, 3, 1, long_name), 0);
    ASSERT_EQ(chardev_region_alloc(&b, 0, 1, "second"), 0);
    EXPECT_EQ(a, device_number_of(254, 3));
    EXPECT_EQ(b, device_number_of(253, 0));
    EXPECT_EQ(strlen(chardev_major_table[254]->name), 63u);
    char buf[256];
    text_iterator it{};
    it.buffer = buf;
    it.size = sizeof buf;
    chardev_list_show(&it, 253);
    chardev_list_show(&it, 255);  // past the table: nothing
    EXPECT_EQ(std::string(buf, it.count), "253 second\n");
}

TEST_F(char_device_test, range_over_two_majors_is_two_regions_and_undone_on_collision) {
    u32 from = device_number_of(8, 0xffff0);
    ASSERT_EQ(chardev_region_register(from, 0x20, "span"), 0);
    ASSERT_NE(chardev_major_table[8], nullptr);
    ASSERT_NE(chardev_major_table[9], nullptr);
    EXPECT_EQ(chardev_major_table[8]->minor_count, 0x10u);
    EXPECT_EQ(chardev_major_table[9]->minor_count, 0x10u);
    chardev_region_unregister(from, 0x20);
    EXPECT_EQ(chardev_major_table[8], nullptr);
    EXPECT_EQ(chardev_major_table[9], nullptr);
    // The second piece collides: the first is removed again.
    ASSERT_FALSE(is_err(chardev_region_register_core(11, 0, 4, "there")));
    EXPECT_EQ(chardev_region_register(device_number_of(10, 0xffffe), 4, "span"), -ebusy);
    EXPECT_EQ(chardev_major_table[10], nullptr);
}

int opens_seen;
int counting_open(inode_record*, open_file*) {
    opens_seen++;
    return 0;
}
const file_ops driver_ops = {.open = counting_open};

struct fake_node {
    inode_record inode{};
    fake_node(u32 dev) {
        inode.mode = inode_mode_char_device | 0600;
        inode.device_number = dev;
        list_init(&inode.device_link);
    }
};

int open_node(fake_node& n, open_file& f) {
    f = {};
    f.ops = &chardev_default_file_ops;
    return f.ops->open(&n.inode, &f);
}

// A path-only file of a device node never opened the device: closing it gives back no
// reference, however often (any user may open /dev/null that way).
TEST_F(char_device_test, closing_path_only_files_of_a_node_keeps_its_device) {
    int major = chardev_register_whole(0, 0, 4, "drv", &driver_ops);
    ASSERT_GT(major, 0);
    chardev_object* obj = chardev_major_table[major]->object;
    fake_node n(device_number_of(u32(major), 1));
    open_file opened;
    ASSERT_EQ(open_node(n, opened), 0);
    EXPECT_EQ(obj->obj.refs, 2);
    for (int i = 0; i < 3; i++) {
        open_file* p = file_object_alloc();
        ASSERT_NE(p, nullptr);
        p->inode = &n.inode;
        p->mode = file_mode_path_only;
        p->ops = &file_ops_empty;
        file_put(p);
    }
    EXPECT_EQ(obj->obj.refs, 2);
    chardev_object_put(obj);
    chardev_unregister_whole(u32(major), 0, 4, "drv");
}

TEST_F(char_device_test, open_finds_object_caches_it_and_release_detaches_inodes) {
    opens_seen = 0;
    int major = chardev_register_whole(0, 0, 4, "drv", &driver_ops);
    ASSERT_EQ(major, 254);
    chardev_object* obj = chardev_major_table[254]->object;
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(obj->obj.name, "drv");
    fake_node n(device_number_of(254, 2)), stray(device_number_of(254, 9)), none(device_number_of(100, 0));
    open_file f1, f2, f3;
    EXPECT_EQ(open_node(none, f3), -enxio);  // after the probe found no module
    EXPECT_EQ(open_node(stray, f3), -enxio);
    ASSERT_EQ(open_node(n, f1), 0);
    EXPECT_EQ(f1.ops, &driver_ops);
    EXPECT_EQ(n.inode.special, obj);
    ASSERT_EQ(open_node(n, f2), 0);  // from the cached object
    EXPECT_EQ(opens_seen, 2);
    EXPECT_EQ(obj->obj.refs, 3);  // the registration's and one per open
    chardev_object_put(obj);
    chardev_object_put(obj);
    chardev_unregister_whole(254, 0, 4, "drv");
    EXPECT_EQ(chardev_major_table[254], nullptr);
    // The last reference went with the registration: the inode forgot the object.
    EXPECT_EQ(n.inode.special, nullptr);
    EXPECT_TRUE(list_empty(&n.inode.device_link));
    EXPECT_EQ(open_node(n, f1), -enxio);
}

TEST_F(char_device_test, an_open_routine_failure_drops_the_reference) {
    static const file_ops failing = {.open = [](inode_record*, open_file*) { return -eio; }};
    chardev_object cd;
    chardev_object_init(&cd, &failing);
    ASSERT_EQ(chardev_add(&cd, device_number_of(60, 0), 1), 0);
    fake_node n(device_number_of(60, 0));
    open_file f;
    EXPECT_EQ(open_node(n, f), -eio);
    EXPECT_EQ(cd.obj.refs, 1);
    chardev_object_remove(&cd);
    EXPECT_EQ(n.inode.special, nullptr);
}

}  // namespace
}  // namespace kern
