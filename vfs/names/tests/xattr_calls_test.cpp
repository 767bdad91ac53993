// Extended-attribute calls on a name entry: the file system's routines or -95 without them,
// the rules of each name prefix, the security names only a privileged caller changes, the name
// and size limits of the user-space forms, and the generic routines' dispatch by prefix.
#include <cstring>
#include <map>
#include <string>

#include "memory/objects/sized_alloc.h"
#include "vfs/names/xattr_calls.h"
#include "vfs/objects/xattr_generic.h"
#include "vfs/tests/vfs_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// One inode's attributes, kept by the test's routines.
std::map<std::string, std::string> store;
// A null value becomes an empty string, because std::string must not be built from a null pointer;
// the tests pass null only with size 0. The set flags are ignored, so an existing name is simply
// overwritten.
int store_set(direntry*, const char* name, const void* value, u32 size, int) {
    store[name] = std::string(static_cast<const char*>(value ? value : ""), size);
    return 0;
}
// Size 0 returns the length without touching the buffer, so a null buffer is fine there. A size
// that is too small gives -erange and copies nothing: "blue" needs 4 bytes, so size 2 fails. No
// terminator is written after the value.
long store_get(direntry*, const char* name, void* buffer, u32 size) {
    auto it = store.find(name);
    if (it == store.end()) return -enodata;
    if (!size) return long(it->second.size());
    if (size < it->second.size()) return -erange;
    memcpy(buffer, it->second.data(), it->second.size());
    return long(it->second.size());
}
// Each name goes out with its NUL, in the map's sorted order, and size 0 asks for the total. A
// list that does not fit is refused whole, never cut short.
long store_list(direntry*, char* list, u32 size) {
    std::string all;
    for (auto& [k, v] : store) all += k + '\0';
    if (size && size < all.size()) return -erange;
    if (size) memcpy(list, all.data(), all.size());
    return long(all.size());
}
// erase returns how many keys went, 0 or 1 for a map, so removing a missing name reports -enodata.
int store_remove(direntry*, const char* name) { return store.erase(name) ? 0 : -enodata; }
const inode_ops store_ops = {.set_xattr = store_set, .get_xattr = store_get, .list_xattr = store_list,
                             .remove_xattr = store_remove};

// Gives each test a fresh mount with one entry backed by the store and one whose inode has no
// operations. The store is global and ignores the entry it is called with, so a name set through
// one entry is seen through any other that uses store_ops.
class xattr_calls_test : public vfs_test {
protected:
    mount_public* m = nullptr;
    direntry* file = nullptr;
    direntry* bare = nullptr;
    u32 saved_limit = 0;
    void SetUp() override {
        vfs_test::SetUp();
        // The store outlives the fixture; names left by one test would otherwise show up in the
        // next one's lists and reads.
        store.clear();
        m = mount_fresh();
        file = add_child(m->root, "with-store");
        file->inode->ops = &store_ops;
        bare = add_child(m->root, "without-routines");
        bare->inode->ops = nullptr;
        // The user forms read this test's own memory.
        saved_limit = current_thread()->user_address_limit;
        current_thread()->user_address_limit = 0xffffffff;
    }
    void TearDown() override {
        // The limit belongs to the running thread, not to the fixture, so it has to be put back
        // for whatever runs next.
        current_thread()->user_address_limit = saved_limit;
        direntry_subtree_release(m->root);
        unmount(m);
        vfs_test::TearDown();
    }
};

// Get, set and remove fail here, but list succeeds with length 0, so a caller can list any entry
// without treating missing routines as an error.
TEST_F(xattr_calls_test, a_file_system_without_routines_answers_not_supported) {
    char buffer[16];
    EXPECT_EQ(xattr_get(bare, "user.a", buffer, sizeof buffer), -eopnotsupp);
    EXPECT_EQ(xattr_get(bare, "security.label", buffer, sizeof buffer), -eopnotsupp);
    EXPECT_EQ(xattr_set(bare, "user.a", "v", 1, 0), -eopnotsupp);
    EXPECT_EQ(xattr_remove(bare, "user.a"), -eopnotsupp);
    EXPECT_EQ(xattr_list(bare, buffer, sizeof buffer), 0);  // an empty list
}

TEST_F(xattr_calls_test, set_get_list_and_remove_go_to_the_routines) {
    ASSERT_EQ(xattr_set_user(file, "user.colour", "blue", 4, 0), 0);
    // A null value of size 0 creates an empty attribute. Reading it below gives 0, not the
    // -enodata of a missing name.
    ASSERT_EQ(xattr_set_user(file, "user.empty", nullptr, 0, 0), 0);
    char value[8] = {};
    EXPECT_EQ(xattr_get_user(file, "user.colour", nullptr, 0), 4);  // size 0 asks the length
    EXPECT_EQ(xattr_get_user(file, "user.colour", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "blue");
    EXPECT_EQ(xattr_get_user(file, "user.colour", value, 2), -erange);
    EXPECT_EQ(xattr_get_user(file, "user.empty", value, sizeof value), 0);
    char list[64];
    // sizeof a literal counts its NUL, as the list does: 12 + 11 = 23 bytes.
    EXPECT_EQ(xattr_list_user(file, list, sizeof list), long(sizeof "user.colour" + sizeof "user.empty"));
    EXPECT_EQ(xattr_remove_user(file, "user.colour"), 0);
    EXPECT_EQ(xattr_get_user(file, "user.colour", value, sizeof value), -enodata);
}

// Reads for other kernel code: the caller's buffer when it is large enough, else a zeroed one
// that replaces it; comparisons by length and bytes.
TEST_F(xattr_calls_test, kernel_reads_grow_their_buffer_and_compare_exactly) {
    ASSERT_EQ(xattr_set(file, "user.colour", "blue", 4, 0), 0);
    char* b = nullptr;
    // Starting from a null buffer of size 0 forces an allocation. The string comparison below
    // relies on a zero byte after the 4 value bytes, which store_get does not write itself.
    EXPECT_EQ(xattr_get_alloc(file, "user.colour", &b, 0, alloc_kernel), 4);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b, "blue");
    char* first = b;
    ASSERT_EQ(xattr_set(file, "user.colour", "red", 3, 0), 0);
    EXPECT_EQ(xattr_get_alloc(file, "user.colour", &b, 5, alloc_kernel), 3);  // fits: kept
    EXPECT_EQ(b, first);
    EXPECT_EQ(std::string(b, 3), "red");
    ASSERT_EQ(xattr_set(file, "user.colour", "ultramarine", 11, 0), 0);
    // 11 bytes do not fit the stated 5, so b is replaced and the pointer kept in first must not be
    // used from here on.
    EXPECT_EQ(xattr_get_alloc(file, "user.colour", &b, 5, alloc_kernel), 11);
    EXPECT_STREQ(b, "ultramarine");
    EXPECT_EQ(xattr_get_alloc(file, "user.none", &b, 12, alloc_kernel), -enodata);
    EXPECT_EQ(xattr_get_alloc(bare, "user.colour", &b, 12, alloc_kernel), -eopnotsupp);
    // The two failed reads above leave b with the caller, which frees it once here.
    object_free(b);
    const struct {
        const char* value;
        u32 size;
        int want;
    } cases[] = {{"ultramarine", 11, 0}, {"ultramarinE", 11, -einval}, {"ultramarine", 10, -einval},
                 {"ultramarine!", 12, -einval}};
    // The cases cover a differing last byte at equal length, a shorter prefix and a longer value.
    // A mismatch gives -einval, while a missing name keeps its own -enodata.
    for (const auto& c : cases) EXPECT_EQ(xattr_compare(file, "user.colour", c.value, c.size, alloc_kernel), c.want) << c.value;
    EXPECT_EQ(xattr_compare(file, "user.none", "x", 1, alloc_kernel), -enodata);
}

TEST_F(xattr_calls_test, names_sizes_and_flags_out_of_bounds_are_refused) {
    // "user." and 250 letters make 255 characters, the longest name accepted; one more makes 256
    // and is refused.
    std::string longest = "user." + std::string(250, 'n'), too_long = longest + "n";
    EXPECT_EQ(xattr_set_user(file, longest.c_str(), "v", 1, 0), 0);
    EXPECT_EQ(xattr_set_user(file, too_long.c_str(), "v", 1, 0), -erange);
    EXPECT_EQ(xattr_get_user(file, "", nullptr, 0), -erange);
    // The literal holds just 2 bytes, so the size has to be refused before that many bytes are
    // read from it.
    EXPECT_EQ(xattr_set_user(file, "user.big", "v", xattr_size_max + 1, 0), -e2big);
    EXPECT_EQ(xattr_set_user(file, "user.a", "v", 1, 0x4), -einval);
}

// The privileged checks come first, since become changes the caller for the rest of the test. The
// fifo's mode 0666 lets everyone write, so its refusal comes from the inode's kind and not from
// the mode bits.
TEST_F(xattr_calls_test, prefix_rules) {
    direntry* fifo = add_child(m->root, "fifo", inode_mode_fifo | 0666);
    fifo->inode->ops = &store_ops;
    EXPECT_EQ(xattr_set(fifo, "user.a", "v", 1, 0), -eperm);
    // -enodata shows that the read passed the prefix rule and reached the store, which is empty
    // because the set was refused.
    EXPECT_EQ(xattr_get(fifo, "user.a", nullptr, 0), -enodata);
    EXPECT_EQ(xattr_set(fifo, "trusted.a", "v", 1, 0), 0);  // the caller holds every capability
    file->inode->flags |= inode_flag_immutable;
    EXPECT_EQ(xattr_set(file, "user.a", "v", 1, 0), -eperm);
    EXPECT_EQ(xattr_get(file, "user.a", nullptr, 0), -enodata);  // reading is still allowed
    file->inode->flags &= ~inode_flag_immutable;
    become(1000, 1000, false);
    // The name is in the store from the set above, yet this caller is told it does not exist; only
    // the attempt to change it gives -eperm.
    EXPECT_EQ(xattr_get(fifo, "trusted.a", nullptr, 0), -enodata);
    EXPECT_EQ(xattr_set(fifo, "trusted.a", "v", 1, 0), -eperm);
    file->inode->mode = inode_mode_regular | 0644;  // owned by root: no write for this caller
    EXPECT_EQ(xattr_set(file, "user.a", "v", 1, 0), -eacces);
}

TEST_F(xattr_calls_test, security_names_are_changed_only_with_capability_21) {
    EXPECT_EQ(xattr_set(file, "security.label", "x", 1, 0), 0);
    EXPECT_EQ(xattr_get(file, "security.label", nullptr, 0), 1);   // no module: the file system's value
    become(1000, 1000, false);
    // Owning the file removes the mode bits as a reason for refusal, so the -eperm answers below
    // come from the missing capability. The user name set at the end succeeds for the same caller.
    file->inode->owner = 1000;
    EXPECT_EQ(xattr_set(file, "security.label", "y", 1, 0), -eperm);
    EXPECT_EQ(xattr_remove(file, "security.label"), -eperm);
    EXPECT_EQ(xattr_get(file, "security.label", nullptr, 0), 1);
    EXPECT_EQ(xattr_set(file, "user.plain", "y", 1, 0), 0);
    // Without a set routine a security name would be the module's: there is none.
    EXPECT_EQ(xattr_set(bare, "security.label", "y", 1, 0), -eperm);
}

// A handler table: "one." and "two." by prefix, and a last entry without a prefix for the rest.
std::string seen;
// Records the handler's flags and the name as it arrived. Returning size unchanged lets the test
// see that the size was passed through.
long handler_get(direntry*, const char* name, void*, u32 size, u32 flags) {
    seen = std::to_string(flags) + ":" + name;
    return size;
}
// A null value is recorded as "none" and an empty one as nothing, so that a removal and an empty
// set can be told apart.
int handler_set(direntry*, const char* name, const void* value, u32 size, int set_flags, u32 flags) {
    seen = std::to_string(flags) + ":" + name + "=" + (value ? std::string(static_cast<const char*>(value), size) : "none") +
           "/" + std::to_string(set_flags);
    return 0;
}
// Returns the 3 bytes it needs even when it copies nothing, so the same routine serves both the
// length query and the real listing.
long handler_list(direntry*, char* buffer, u32 size, const char*, u32, u32 flags) {
    std::string mine = "n" + std::to_string(flags) + std::string(1, '\0');
    if (buffer && size >= mine.size()) memcpy(buffer, mine.data(), mine.size());
    return long(mine.size());
}
const xattr_handler one = {"one.", 1, handler_list, handler_get, handler_set};
const xattr_handler two = {"two.", 2, handler_list, handler_get, handler_set};
// An empty prefix matches every name, so this entry must stand last or it would hide those after
// it. It has no list routine and adds nothing to a listing.
const xattr_handler rest = {"", 3, nullptr, handler_get, handler_set};
const xattr_handler* const handlers[] = {&one, &two, &rest, nullptr};
const xattr_handler* const prefixed_only[] = {&one, nullptr};

TEST_F(xattr_calls_test, generic_routines_dispatch_by_prefix) {
    // The table hangs on the superblock and the generic routines are called directly, so the
    // file's own store_ops play no part here.
    m->sb->xattr_handlers = handlers;
    EXPECT_EQ(xattr_generic_get(file, "two.x", nullptr, 5), 5);
    EXPECT_EQ(seen, "2:x");
    EXPECT_EQ(xattr_generic_get(file, "three.y", nullptr, 0), 0);
    EXPECT_EQ(seen, "3:three.y");   // the entry without a prefix keeps the whole name
    EXPECT_EQ(xattr_generic_set(file, "one.e", nullptr, 0, 1), 0);
    EXPECT_EQ(seen, "1:e=/1");        // an empty value, not a removal
    // A removal reaches the handler as a set with a null value and set flags 2.
    EXPECT_EQ(xattr_generic_remove(file, "one.e"), 0);
    EXPECT_EQ(seen, "1:e=none/2");
    char list[16];
    EXPECT_EQ(xattr_generic_list(file, nullptr, 0), 6);
    EXPECT_EQ(xattr_generic_list(file, list, sizeof list), 6);
    // The explicit length 6 is needed because the expected text contains NULs; without it the
    // string would end after "n1".
    EXPECT_EQ(std::string(list, 6), std::string("n1\0n2\0", 6));
    // 4 bytes hold the first handler's 3 but not the second's, and the whole call fails instead of
    // returning a partial list.
    EXPECT_EQ(xattr_generic_list(file, list, 4), -erange);
    m->sb->xattr_handlers = prefixed_only;
    EXPECT_EQ(xattr_generic_get(file, "two.x", nullptr, 0), -eopnotsupp);
    // "on" is only the beginning of "one.", and a name must contain the whole prefix to match;
    // without the catch-all entry nothing takes it.
    EXPECT_EQ(xattr_generic_set(file, "on", "v", 1, 0), -eopnotsupp);
    m->sb->xattr_handlers = nullptr;
    EXPECT_EQ(xattr_generic_remove(file, "one.e"), -eopnotsupp);
}

}  // namespace
}  // namespace kern
