// Library leftovers: numeric attribute files, bounded copies, status of in-memory inodes, the
// saved options in mount tables and the type listing file.
#include <cstring>
#include <string>

#include "vfs/files/file_status.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/simple_fs.h"
#include "vfs/tests/vfs_fixture.h"
#include "vfs/objects/text_iterator.h"

namespace kern {
namespace {

// The value behind the attribute. It is global because the two callbacks ignore the data pointer
// they are given.
u64 attr_value = 0;
int get_value(void*, u64* v) {
    *v = attr_value;
    return 0;
}
// The value is stored before it is judged, so a refused one is kept too. Only values below -1000,
// read as signed, are refused.
int set_value(void*, u64 v) {
    attr_value = v;
    return s64(v) < -1000 ? -einval : 0;
}

class simple_fs_ops_test : public vfs_test {
protected:
    char* ubuf() { return reinterpret_cast<char*>(user_good); }
};

TEST_F(simple_fs_ops_test, numeric_attributes_format_once_and_parse_prefixes) {
    inode_record inode{};
    open_file* f = file_object_alloc();
    f->mode = file_mode_read | file_mode_write | file_mode_seekable | file_mode_pread;
    ASSERT_EQ(numeric_attr_open(&inode, f, get_value, set_value, "%llu\n"), 0);
    // The text is made at position 0 and read on in order, so the open takes away seeking and
    // positioned reads.
    EXPECT_FALSE(f->mode & (file_mode_seekable | file_mode_pread));
    attr_value = 123456;
    s64 pos = 0;
    // The text is "123456\n", 7 bytes long: 3 go out here and the other 4 with the next read.
    EXPECT_EQ(numeric_attr_read(f, ubuf(), 3, &pos), 3);
    attr_value = 9;  // later reads keep the text formatted at position 0
    EXPECT_EQ(numeric_attr_read(f, ubuf() + 3, 100, &pos), 4);
    EXPECT_EQ(std::string(ubuf(), 7), "123456\n");
    EXPECT_EQ(numeric_attr_read(f, ubuf(), 100, &pos), 0);
    strcpy(ubuf(), "0x10\n");
    // The 0x prefix selects base 16 and the newline is accepted, so all 5 bytes count as written
    // and the value is 16.
    EXPECT_EQ(numeric_attr_write(f, ubuf(), 5, &pos), 5);
    EXPECT_EQ(attr_value, 16u);
    strcpy(ubuf(), "-5");
    // A negative number is passed on as its unsigned 64-bit pattern, which the cast below turns
    // back into -5.
    EXPECT_EQ(numeric_attr_write(f, ubuf(), 2, &pos), 2);
    EXPECT_EQ(s64(attr_value), -5);
    strcpy(ubuf(), "12x");
    // Anything left after the digits, other than a newline, makes the whole write fail.
    EXPECT_EQ(numeric_attr_write(f, ubuf(), 3, &pos), -einval);
    EXPECT_EQ(numeric_attr_write(f, reinterpret_cast<char*>(user_bad), 3, &pos), -efault);
    numeric_attr_record* r = static_cast<numeric_attr_record*>(f->private_data);
    // An attribute without a set routine cannot be written, whatever the text is.
    r->set = nullptr;
    EXPECT_EQ(numeric_attr_write(f, ubuf(), 1, &pos), -eacces);
    numeric_attr_release(&inode, f);
    file_put_unopened(f);
}

TEST_F(simple_fs_ops_test, bounded_copies) {
    const char text[] = "abcdef";
    s64 pos = 6;
    EXPECT_EQ(buffer_copy_to_user(ubuf(), 10, &pos, text, 6), 0);
    pos = -1;
    EXPECT_EQ(buffer_copy_to_user(ubuf(), 10, &pos, text, 6), -einval);
    pos = 2;
    // From position 2, 6 - 2 = 4 bytes are left, fewer than the 10 asked for.
    EXPECT_EQ(buffer_copy_to_user(ubuf(), 10, &pos, text, 6), 4);
    EXPECT_EQ(pos, 6);
    pos = 0;
    EXPECT_EQ(buffer_copy_to_user(user_bad, 10, &pos, text, 6), -efault);
}

TEST_F(simple_fs_ops_test, status_options_and_the_type_listing) {
    mount_public* m = mount_fresh();
    inode_record* root = m->root->inode;
    // The page count is faked to give a known size: 3 pages of 4096 bytes are 24 blocks of 512.
    root->mapping->page_count = 3;
    kernel_stat_record st{};
    EXPECT_EQ(memfs_getattr(nullptr, m->root, &st), 0);
    EXPECT_EQ(st.blocks, 24u);
    EXPECT_EQ(st.number, 1u);
    root->mapping->page_count = 0;  // no pages were really cached

    char buffer[64];
    text_iterator it{};
    it.buffer = buffer;
    it.size = sizeof(buffer);
    // Before options are saved, the show routine succeeds and prints nothing, not even the comma.
    EXPECT_EQ(mount_options_show(&it, m->root), 0);
    EXPECT_EQ(it.count, 0u);
    mount_options_save(m->root->sb, "mode=755 x");
    EXPECT_EQ(mount_options_show(&it, m->root), 0);
    // Fields in a mount table are separated by spaces, so a space inside an option is written as
    // the octal escape \040.
    EXPECT_EQ(std::string(buffer, it.count), ",mode=755\\040x");

    open_file* f = file_object_alloc();
    f->mode = file_mode_read;
    ASSERT_EQ(fstype_list_open(nullptr, f), 0);
    long n = text_read(f, ubuf(), 4096, &f->position);
    ASSERT_GT(n, 0);
    // The type is listed with nodev because it needs no block device. The text is searched, not
    // compared whole, since other types may be registered.
    EXPECT_NE(std::string(ubuf(), size_t(n)).find("nodev\tscriptfs\n"), std::string::npos);
    text_single_release(nullptr, f);
    file_put_unopened(f);
    unmount(m);
}

}  // namespace
}  // namespace kern
