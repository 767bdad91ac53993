// File status: the three user layouts byte for byte, the values each cannot hold, the path
// and descriptor calls, read-link refusals and the byte counters.
#include <cstring>
#include <vector>

#include "core/identity/identity_calls.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/files/file_status.h"
#include "vfs/tests/walk_fixture.h"

namespace kern {
namespace {

// The byte tables below depend on these values. Most bytes within a field differ, so a swapped or
// shifted field shows up: size 0x12345 must come out as 45 23 01 00, low byte first. Each field
// fits all three layouts, so a test can change one field and know that a refusal comes from that
// change.
kernel_stat_record sample() {
    kernel_stat_record r{};
    r.number = 0x1234;
    r.device = (8u << 20) | 1;
    r.mode = 0x81a4;
    r.links = 2;
    r.user = 1000;
    r.group = 100;
    r.special_device = 0;
    r.size = 0x12345;
    r.access_time = {0x11111111, 5};
    r.modify_time = {0x22222222, 6};
    r.change_time = {0x33333333, 7};
    r.block_size = 4096;
    r.blocks = 0x90;
    return r;
}

std::vector<u8> bytes(std::initializer_list<int> b) { return std::vector<u8>(b.begin(), b.end()); }

// The old layout packs device 8:1 into two bytes as 01 08, gives the inode number 16 bits and has
// whole seconds only. The second widens the number to 32 bits and adds block size, block count and
// nanoseconds (the 5, 6 and 7 after each time).
TEST(stat_layouts, match_the_user_records_byte_for_byte) {
    kernel_stat_record r = sample();
    u8 old_layout[stat_old_size];
    ASSERT_EQ(stat_layout_old(&r, old_layout), 0);
    EXPECT_EQ(std::vector<u8>(old_layout, old_layout + 32),
              bytes({0x01, 0x08, 0x34, 0x12, 0xa4, 0x81, 0x02, 0x00, 0xe8, 0x03, 0x64, 0x00, 0, 0, 0, 0,
                     0x45, 0x23, 0x01, 0x00, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33}));

    u8 second[stat_second_size];
    ASSERT_EQ(stat_layout_second(&r, second), 0);
    EXPECT_EQ(std::vector<u8>(second, second + 64),
              bytes({0x01, 0x08, 0, 0, 0x34, 0x12, 0, 0, 0xa4, 0x81, 0x02, 0x00, 0xe8, 0x03, 0x64, 0x00,
                     0, 0, 0, 0, 0x45, 0x23, 0x01, 0x00, 0x00, 0x10, 0, 0, 0x90, 0, 0, 0,
                     0x11, 0x11, 0x11, 0x11, 5, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 6, 0, 0, 0,
                     0x33, 0x33, 0x33, 0x33, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The large layout's new device encoding keeps a wide minor: 8:0x123 -> 0x100823.
    r.special_device = (8u << 20) | 0x123;
    // This number needs 33 bits. The large layout stores it twice: cut to its low 32 bits at
    // offset 12 (34 12 00 00), and whole in the last eight bytes, where the 1 in the fifth byte is
    // the part that was cut.
    r.number = 0x100001234ull;
    u8 large[stat_large_size];
    stat_layout_large(&r, large);
    EXPECT_EQ(std::vector<u8>(large, large + 96),
              bytes({0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0,
                     0xa4, 0x81, 0, 0, 0x02, 0, 0, 0, 0xe8, 0x03, 0, 0, 0x64, 0, 0, 0,
                     0x23, 0x08, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x45, 0x23, 0x01, 0,
                     0, 0, 0, 0, 0x00, 0x10, 0, 0, 0x90, 0, 0, 0, 0, 0, 0, 0,
                     0x11, 0x11, 0x11, 0x11, 5, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 6, 0, 0, 0,
                     0x33, 0x33, 0x33, 0x33, 7, 0, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0}));
}

// Each row pushes one field just past a limit and gives the result for the old and the second
// layout. Inode 65536 overflows the 16-bit field of the old one but fits the 32-bit field of the
// second. The last row is no refusal: a block count of 2^33 is accepted by both.
TEST(stat_layouts, refuse_what_they_cannot_hold) {
    struct {
        const char* what;
        void (*change)(kernel_stat_record*);
        int old_result, second_result;
    } cases[] = {
        {"size 2^31", [](kernel_stat_record* r) { r->size = s64(1) << 31; }, -eoverflow, -eoverflow},
        {"inode 65536", [](kernel_stat_record* r) { r->number = 65536; }, -eoverflow, 0},
        {"inode 2^32", [](kernel_stat_record* r) { r->number = u64(1) << 32; }, -eoverflow, -eoverflow},
        {"links 65536", [](kernel_stat_record* r) { r->links = 65536; }, -eoverflow, -eoverflow},
        {"minor 256", [](kernel_stat_record* r) { r->device = (8u << 20) | 256; }, 0, -eoverflow},
        {"major 256", [](kernel_stat_record* r) { r->special_device = 256u << 20; }, 0, -eoverflow},
        {"blocks past 32 bits", [](kernel_stat_record* r) { r->blocks = u64(1) << 33; }, 0, 0},
    };
    for (auto& c : cases) {
        // A fresh record for each case, so that one row's change cannot cause the next row's
        // refusal.
        kernel_stat_record r = sample();
        c.change(&r);
        u8 o[stat_old_size], s[stat_second_size], l[stat_large_size];
        EXPECT_EQ(stat_layout_old(&r, o), c.old_result) << c.what;
        EXPECT_EQ(stat_layout_second(&r, s), c.second_result) << c.what;
        stat_layout_large(&r, l);  // holds everything
    }
    // Identities past 16 bits become the overflow ids in the narrow layouts only.
    kernel_stat_record r = sample();
    r.user = 70000;
    r.group = 70001;
    u8 s[stat_second_size], l[stat_large_size];
    ASSERT_EQ(stat_layout_second(&r, s), 0);
    // The user id sits in bytes 12 and 13, low byte first. 70000 is above 65535, and plain
    // truncation would give 4464, another valid id; the layout must store the overflow id and
    // still return 0.
    EXPECT_EQ(s[12] | (s[13] << 8), int(overflow_uid));
    EXPECT_EQ(s[14] | (s[15] << 8), int(overflow_gid));
    stat_layout_large(&r, l);
    u32 user;
    memcpy(&user, l + 24, 4);
    EXPECT_EQ(user, 70000u);
}

// The count is kept as 512-byte blocks plus a remainder below 512. Twice 300 is 600, so 1 block
// and 88 bytes. Taking 100 away exceeds the 88 and must borrow the block, leaving 0 and 500.
// Setting 1025 gives 2 blocks and 1 byte.
TEST(inode_bytes, keep_blocks_and_a_remainder) {
    inode_record i{};
    spinlock_init(&i.lock, "inode");
    inode_bytes_add(&i, 300);
    inode_bytes_add(&i, 300);
    EXPECT_EQ(i.blocks, 1u);
    EXPECT_EQ(i.bytes_in_last_block, 88);
    EXPECT_EQ(inode_bytes_get(&i), 600u);
    inode_bytes_sub(&i, 100);
    EXPECT_EQ(i.blocks, 0u);
    EXPECT_EQ(i.bytes_in_last_block, 500);
    inode_bytes_set(&i, 1025);
    EXPECT_EQ(i.blocks, 2u);
    EXPECT_EQ(i.bytes_in_last_block, 1);
}

class status_calls_test : public walk_test {
protected:
    descriptor_table* table = nullptr;
    void SetUp() override {
        walk_test::SetUp();
        table = static_cast<descriptor_table*>(sized_alloc(sizeof(descriptor_table), alloc_kernel));
        fd_table_init(table);
        self->files = table;
        spinlock_init(&self->task_pointer_lock, "self.pointer");
    }
    void TearDown() override {
        // The task gives up its descriptor table before the base fixture is torn down, since a
        // test may leave an open file in it that refers to the walk's objects.
        task_files_exit(self);
        walk_test::TearDown();
    }
    // Every call writes to the same place, so a returned name is good only until the next call.
    const char* user_name(const char* s) {
        strcpy(reinterpret_cast<char*>(user_good), s);
        return reinterpret_cast<const char*>(user_good);
    }
    // Results go 4096 bytes past the name, so a call that fills its record does not overwrite the
    // path it was given.
    u8* out() { return user_good + 4096; }
};

TEST_F(status_calls_test, path_and_descriptor_forms) {
    direntry* f = file(top->root, "big");
    // One more than the largest signed 32-bit size: the two narrow calls must refuse this file and
    // the 64-bit call must report it.
    f->inode->size = s64(1) << 31;
    f->inode->block_bits = 12;
    // Taken after the file is made and compared after the calls, so failed lookups, failed copies
    // and successes alike must leave the count unchanged.
    long before = held();
    memset(out(), 0xaa, 96);
    // Nothing is written before a -75.
    EXPECT_EQ(stat_call(user_name("/big"), out()), -eoverflow);
    EXPECT_EQ(out()[0], 0xaa);
    EXPECT_EQ(stat_old_call(user_name("/big"), out()), -eoverflow);
    ASSERT_EQ(stat64_call(user_name("/big"), out()), 0);
    s64 size;
    // Offset 44 is where the large layout keeps its 64-bit size.
    memcpy(&size, out() + 44, 8);
    EXPECT_EQ(size, s64(1) << 31);
    EXPECT_EQ(stat64_call(user_name("/big"), user_bad), -efault);
    EXPECT_EQ(stat_call(user_name("/none"), out()), -enoent);
    // The name exists, as the next call shows, so this -einval comes from the flag.
    EXPECT_EQ(fstatat64_call(descriptor_cwd, user_name("big"), out(), 0x200), -einval);
    EXPECT_EQ(fstatat64_call(descriptor_cwd, user_name("big"), out(), at_no_follow | at_no_automount), 0);
    EXPECT_EQ(held(), before);

    // The descriptor form, path-only opens included.
    int fd = fd_alloc(0, 0);
    open_file* file = file_object_alloc();
    path_pair p = {top, f};
    // The file keeps its own copy of the path, so the references are taken first; the slot is
    // filled last, once path, inode and mode are set.
    path_hold(&p);
    file->path = p;
    file->inode = f->inode;
    file->mode = file_mode_path_only;
    fd_slot_install(u32(fd), file);
    // The earlier stat64 call left this same inode's number in the buffer; clearing it makes the
    // check below prove that fstat64 wrote it.
    memset(out(), 0, 96);
    ASSERT_EQ(fstat64_call(u32(fd), out()), 0);
    u32 number;
    memcpy(&number, out() + 12, 4);
    EXPECT_EQ(number, f->inode->number);
    EXPECT_EQ(fstat_call(u32(fd), out()), -eoverflow);
    // No file was installed at the next descriptor.
    EXPECT_EQ(fstat_call(u32(fd + 1), out()), -ebadf);
}

TEST_F(status_calls_test, readlink_refusals) {
    file(top->root, "plain");
    long before = held();
    EXPECT_EQ(readlink_call(user_name("/plain"), reinterpret_cast<char*>(out()), 100), -einval);
    // A zero length gets the same error as a name that is not a link.
    EXPECT_EQ(readlink_call(user_name("/plain"), reinterpret_cast<char*>(out()), 0), -einval);
    EXPECT_EQ(readlinkat_call(descriptor_cwd, user_name(""), reinterpret_cast<char*>(out()), 100), -enoent);
    EXPECT_EQ(held(), before);
}

}  // namespace
}  // namespace kern
