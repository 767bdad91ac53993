// Directory reading: the record layouts, buffers that hold exactly one record, the single-entry
// call, 32-bit inode numbers and the refusals.
#include <cstring>
#include <string>
#include <vector>

#include "vfs/files/dir_read.h"
#include "vfs/names/path_walk.h"
#include "vfs/tests/fd_fixture.h"

namespace kern {
namespace {

struct dir_entry_script {
    std::string name;
    u64 number;
    u32 type;
};
// Shared by the tests and the readdir routine. SetUp refills it for each test, so a test may
// change its entries.
std::vector<dir_entry_script> listing;

// Emits the entries from the file position on; the position is the index of the next entry.
int script_readdir(open_file* file, void* state, dir_fill_fn fill) {
    while (u64(file->position) < listing.size()) {
        const auto& d = listing[size_t(file->position)];
        // A nonzero result from fill means the entry was not taken. The position moves only after
        // an accepted entry, so the next call offers the refused one again.
        if (fill(state, d.name.data(), int(d.name.size()), file->position + 1, d.number, d.type)) break;
        file->position++;
    }
    return 0;
}
const file_ops dir_ops = {.readdir = script_readdir};

// Opens one directory whose entries come from listing, so a file position is simply an index into
// it: 2 is "a" and 3 is "longer-name".
class dir_read_test : public fd_test {
protected:
    mount_public* m = nullptr;
    direntry* d = nullptr;
    int fd = -1;

    void SetUp() override {
        fd_test::SetUp();
        listing = {{".", 1, 4}, {"..", 1, 4}, {"a", 12, 8}, {"longer-name", 13, 8}};
        m = mount_fresh();
        d = add_child(m->root, "dir-read", inode_mode_directory | 0755);
        fd = open_at(0, 0, file_mode_read, &dir_ops, d->inode);
        file_at(fd)->status_flags = file_status_no_atime;
    }
    void TearDown() override {
        direntry_subtree_release(m->root);
        unmount(m);
        fd_test::TearDown();
    }
    u8* buf() { return user_good; }
};

TEST_F(dir_read_test, record_layouts_of_a_one_letter_name) {
    file_at(fd)->position = 2;
    // The filler is nonzero, so a terminator or field the call failed to write can't pass for a
    // zero.
    memset(buf(), 0xee, 64);
    // The name starts at byte 19, after 8 + 8 + 2 + 1 bytes of fields. With "a" and its terminator
    // that makes 21, rounded up to 24, so the buffer fits exactly one record.
    ASSERT_EQ(dir_entries_read64_call(u32(fd), buf(), 24), 24);
    u64 number, next;
    u16 reclen;
    memcpy(&number, buf(), 8);
    memcpy(&next, buf() + 8, 8);
    memcpy(&reclen, buf() + 16, 2);
    EXPECT_EQ(number, 12u);
    EXPECT_EQ(next, 3u);  // the file position after the call
    EXPECT_EQ(reclen, 24);
    EXPECT_EQ(buf()[18], 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf() + 19)), "a");

    file_at(fd)->position = 2;
    memset(buf(), 0xee, 64);
    // Here the name starts at byte 10. Two bytes of name and terminator and one of type make 13,
    // rounded up to 16.
    ASSERT_EQ(dir_entries_read_call(u32(fd), buf(), 16), 16);
    u32 n32, next32;
    memcpy(&n32, buf(), 4);
    memcpy(&next32, buf() + 4, 4);
    memcpy(&reclen, buf() + 8, 2);
    EXPECT_EQ(n32, 12u);
    EXPECT_EQ(next32, 3u);
    EXPECT_EQ(reclen, 16);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf() + 10)), "a");
    EXPECT_EQ(buf()[15], 8);  // the type is the record's last byte
}

TEST_F(dir_read_test, buffers_of_one_record_continue_where_they_stopped) {
    std::vector<std::string> names;
    for (;;) {
        // The first three records take 24 bytes each and the last 19 + 12 = 31, rounded to 32. Any
        // of them fits in 40 bytes but no two do, so each call returns one.
        long r = dir_entries_read64_call(u32(fd), buf(), 40);
        if (r <= 0) {
            EXPECT_EQ(r, 0);
            break;
        }
        ASSERT_EQ(r, long(dir_record64_length(u32(strlen(reinterpret_cast<char*>(buf() + 19))))));
        names.push_back(reinterpret_cast<char*>(buf() + 19));
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "longer-name"}));
    // Too small for the first record: nothing written, -22.
    file_at(fd)->position = 0;
    // One byte less than the 24 that "." needs. The position must stay at 0 so that a larger
    // buffer can still get the entry.
    EXPECT_EQ(dir_entries_read64_call(u32(fd), buf(), 23), -einval);
    EXPECT_EQ(file_at(fd)->position, 0);
}

TEST_F(dir_read_test, single_entries_then_the_end) {
    int ones = 0;
    // This call returns 1 for an entry and 0 at the end, not a byte count.
    long r;
    while ((r = readdir_old_call(u32(fd), buf(), 1)) == 1) ones++;
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ones, 4);
    file_at(fd)->position = 3;
    ASSERT_EQ(readdir_old_call(u32(fd), buf(), 1), 1);
    u16 len;
    memcpy(&len, buf() + 8, 2);
    // The field at byte 8 holds the name's length here, not the record's.
    EXPECT_EQ(len, 11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf() + 10)), "longer-name");
}

TEST_F(dir_read_test, wide_inode_numbers_and_refusals) {
    // The smallest number that does not fit in 32 bits.
    listing[3].number = u64(1) << 32;
    // Records already written are returned; the next call reports -75.
    long r = dir_entries_read_call(u32(fd), buf(), 4096);
    EXPECT_EQ(r, 16 + 16 + 16);
    // The position still stands at the wide entry, and with no record written before it the error
    // itself comes back. Neither refusal moves past the entry, so the 64-bit call below can still
    // return it.
    EXPECT_EQ(dir_entries_read_call(u32(fd), buf(), 4096), -eoverflow);
    EXPECT_EQ(readdir_old_call(u32(fd), buf(), 1), -eoverflow);
    EXPECT_EQ(dir_entries_read64_call(u32(fd), buf(), 4096), 32);

    // The listing is used up by now, so -efault must come from a check of the buffer and not from
    // copying an entry.
    EXPECT_EQ(dir_entries_read64_call(u32(fd), user_bad, 100), -efault);
    EXPECT_EQ(dir_entries_read64_call(99, buf(), 100), -ebadf);
    d->inode->flags |= inode_flag_dead;
    file_at(fd)->position = 0;
    EXPECT_EQ(dir_entries_read64_call(u32(fd), buf(), 100), -enoent);
    d->inode->flags &= ~inode_flag_dead;
    // The inode is still a directory, but this file is opened without dir_ops.
    int plain = open_at(0, 0, file_mode_read, nullptr, d->inode);
    EXPECT_EQ(dir_entries_read64_call(u32(plain), buf(), 100), -enotdir);
}

}  // namespace
}  // namespace kern
