// The network array form against bytes written by hand (a minimal list goes out as four
// elements and comes back as three; elements in any order come back sorted; a count that
// differs from the array length is refused), and the in-memory file system's list handlers.
#include <vector>

#include "core/tests/identity_fixture.h"
#include "extfs/shared/memfs_acl.h"
#include "extfs/shared/netacl.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"

namespace kern {
namespace {

using netacl_test = identity_test;
constexpr u32 u = pacl_undefined_id;

std::vector<u8> be(std::vector<u32> words) {
    std::vector<u8> out;
    for (u32 w : words)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(u8(w >> s));
    return out;
}

// The bytes across a head of 5 bytes, one page and a tail, so words straddle the seams.
struct split_buf {
    u8 head[5];
    alignas(4096) u8 page[4096];
    u8 tail[4096];
    u8* pages[1] = {page};
    xdr_buf buf{head, 5, pages, 4090, 6, tail, 4096};
    void put(const std::vector<u8>& v) {
        for (u32 i = 0; i < v.size(); ++i) {
            u8* p = i < 5 ? head + i : i < 11 ? page + 4090 + (i - 5) : tail + (i - 11);
            *p = v[i];
        }
    }
    std::vector<u8> get(u32 n) {
        std::vector<u8> v(n);
        for (u32 i = 0; i < n; ++i)
            v[i] = i < 5 ? head[i] : i < 11 ? page[4090 + (i - 5)] : tail[i - 11];
        return v;
    }
};

TEST_F(netacl_test, a_minimal_list_goes_out_as_four_elements_and_comes_back_as_three) {
    inode_record node{};
    node.owner = 1000;
    node.group = 50;
    pacl_record* a = pacl_from_permission_bits(0751, alloc_kernel);
    auto sb = std::make_unique<split_buf>();
    ASSERT_EQ(netacl_encode(&sb->buf, 0, &node, a, true, netacl_default_flag), 8 + 48);
    EXPECT_EQ(sb->get(56), be({4, 4, 0x1001, 1000, 7, 0x1004, 50, 5, 0x1010, 0, 5, 0x1020, 0, 1}));
    u32 count = 0;
    pacl_record* back = nullptr;
    ASSERT_EQ(netacl_decode(&sb->buf, 0, &count, &back), 56);
    EXPECT_EQ(count, 4u);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->count, 3u);
    EXPECT_EQ(back->entries[1].tag, pacl_group_obj);
    EXPECT_EQ(back->entries[1].id, u);
    EXPECT_EQ(back->entries[2].perm, 1);
    pacl_release(back);
    // Without entries only the count and an empty array.
    ASSERT_EQ(netacl_encode(&sb->buf, 0, &node, a, false, 0), 8);
    EXPECT_EQ(sb->get(8), be({4, 0}));
    pacl_release(a);
}

TEST_F(netacl_test, elements_decode_sorted_and_bad_arrays_are_refused) {
    auto sb = std::make_unique<split_buf>();
    // Others, named user 7, mask 0xF, owner, owning group (as 0x1004), named user 3.
    sb->put(be({6, 6, 0x20, 0, 4, 2, 7, 6, 0x10, 0, 0xF, 1, 99, 7, 0x1004, 99, 5, 2, 3, 4}));
    pacl_record* acl = nullptr;
    ASSERT_EQ(netacl_decode(&sb->buf, 0, nullptr, &acl), 8 + 72);
    ASSERT_NE(acl, nullptr);
    const pacl_entry want[] = {{1, 7, u}, {2, 4, 3}, {2, 6, 7}, {4, 5, u}, {0x10, 7, u}, {0x20, 4, u}};
    ASSERT_EQ(acl->count, 6u);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(acl->entries[i].tag, want[i].tag) << i;
        EXPECT_EQ(acl->entries[i].perm, want[i].perm) << i;
        EXPECT_EQ(acl->entries[i].id, want[i].id) << i;
    }
    EXPECT_EQ(pacl_well_formed(acl), 0);
    pacl_release(acl);
    struct row {
        const char* what;
        std::vector<u32> words;
    } rows[] = {
        {"count differs", {3, 2, 1, 0, 7, 0x20, 0, 4}},
        {"owner with perm 8", {1, 1, 1, 0, 8}},
        {"tag 0x40", {1, 1, 0x40, 0, 4}},
        {"tag 0", {1, 1, 0, 0, 4}},
        {"count above 1024", {1025, 1025}},
    };
    for (const row& r : rows) {
        sb->put(be(r.words));
        pacl_record* x = nullptr;
        EXPECT_EQ(netacl_decode(&sb->buf, 0, nullptr, &x), -22) << r.what;
        EXPECT_EQ(x, nullptr) << r.what;
    }
    // An array of 1025 elements (the count word agreeing) is refused before any element.
    u8 big[8];
    xdr_buf small{big, 8, nullptr, 0, 0, nullptr, 0};
    ASSERT_EQ(xdr_buf_word_write(&small, 0, 1025), 0);
    ASSERT_EQ(xdr_buf_word_write(&small, 4, 1025), 0);
    pacl_record* x = nullptr;
    EXPECT_EQ(netacl_decode(&small, 0, nullptr, &x), -22);
    // One element announced, none in the buffer.
    ASSERT_EQ(xdr_buf_word_write(&small, 0, 1), 0);
    ASSERT_EQ(xdr_buf_word_write(&small, 4, 1), 0);
    EXPECT_EQ(netacl_decode(&small, 0, nullptr, &x), -22);
    EXPECT_EQ(x, nullptr);
}

TEST_F(netacl_test, in_memory_inodes_keep_lists_inherit_them_and_follow_mode_changes) {
    inode_record dir{}, file{}, sub{};
    for (inode_record* i : {&dir, &file, &sub}) {
        spinlock_init_named(&i->lock, "test", nullptr);
        i->owner = 0;
    }
    dir.mode = inode_mode_directory | 0755;
    direntry de{};
    de.inode = &dir;
    // A default list with a named user on the directory.
    std::vector<u8> wire(4 + 5 * 8);
    pacl_record* def = pacl_record_alloc(5, alloc_kernel);
    def->entries[0] = {1, 7, u};
    def->entries[1] = {2, 6, 1234};
    def->entries[2] = {4, 5, u};
    def->entries[3] = {0x10, 7, u};
    def->entries[4] = {0x20, 5, u};
    ASSERT_EQ(pacl_wire_encode(def, wire.data(), u32(wire.size())), 44);
    EXPECT_EQ(memfs_acl_store(&de, "", wire.data(), 44, 0, memfs_acl_default), 0);
    EXPECT_EQ(memfs_acl_fetch(&de, "", nullptr, 0, memfs_acl_default), 44);
    EXPECT_EQ(memfs_acl_fetch(&de, "", nullptr, 0, memfs_acl_access), -61);
    char names[64];
    EXPECT_EQ(memfs_acl_names(&de, names, sizeof names, nullptr, 0, memfs_acl_default), 25);
    EXPECT_STREQ(names, "system.posix_acl_default");
    // A new file inherits it (creation mode 0640: mask r--, so group bits r--).
    file.mode = inode_mode_regular | 0640;
    ASSERT_EQ(memfs_acl_inherit(&file, &dir), 0);
    ASSERT_NE(file.access_list, nullptr);
    EXPECT_EQ(file.mode, inode_mode_regular | 0640);
    EXPECT_EQ(file.default_access_list, nullptr);
    sub.mode = inode_mode_directory | 0777;
    ASSERT_EQ(memfs_acl_inherit(&sub, &dir), 0);
    EXPECT_EQ(sub.default_access_list, dir.default_access_list);
    // A mode change moves the mask.
    file.mode = inode_mode_regular | 0600;
    ASSERT_EQ(memfs_acl_mode_apply(&file), 0);
    auto* fa = static_cast<pacl_record*>(file.access_list);
    EXPECT_EQ(fa->entries[3].perm, 0);
    // An access list equal to the mode is not kept; a default list on a file is refused.
    direntry fe{};
    fe.inode = &file;
    pacl_record* plain = pacl_from_permission_bits(0754, alloc_kernel);
    u8 pw[28];
    ASSERT_EQ(pacl_wire_encode(plain, pw, 28), 28);
    EXPECT_EQ(memfs_acl_store(&fe, "", pw, 28, 0, memfs_acl_access), 0);
    EXPECT_EQ(file.access_list, nullptr);
    EXPECT_EQ(file.mode, inode_mode_regular | 0754);
    EXPECT_EQ(memfs_acl_store(&fe, "", pw, 28, 0, memfs_acl_default), -22);
    EXPECT_EQ(memfs_acl_store(&fe, "x", pw, 28, 0, memfs_acl_access), -22);
    pw[4] = 0x40;
    EXPECT_EQ(memfs_acl_store(&fe, "", pw, 28, 0, memfs_acl_access), -22);
    pacl_release(plain);
    pacl_release(def);
    for (inode_record* i : {&dir, &file, &sub})
        memfs_acl_forget(i);
}

}  // namespace
}  // namespace kern
