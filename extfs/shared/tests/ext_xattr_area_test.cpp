// The shared attribute-area editing: an edit first checks every entry of the area, so a
// damaged neighbour (value inside the table, past the end, or in another block) refuses the
// change with -5 and leaves every byte as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "extfs/shared/ext_xattr_area.h"

namespace kern {
namespace {

// One zeroed 1024-byte attribute block per test; the area view is rebuilt from its bytes on each
// call, so direct changes to those bytes are seen by the next edit.
struct block_fixture {
    std::vector<u8> bytes = std::vector<u8>(1024, 0);
    ext_xattr_area area() { return ext_xattr_block_area(bytes.data(), 1024); }
    int set(const char* name, const char* value) {
        ext_xattr_area a = area();
        u8* here = nullptr;
        u32 len = u32(strlen(name));
        // A nonzero result counts as not found, even an error, so a refusal has to come from the
        // set call below. A null value stays distinct from "": both have length 0, but only "" is
        // a real pointer.
        bool found = !ext_xattr_area_find(a, 1, name, len, &here);
        return ext_xattr_area_set(a, 1, name, len, value, value ? u32(strlen(value)) : 0, here, found);
    }
    // Steps over exactly one entry, so two must have been set before.
    e4_xattr_entry* second() {
        u8* p = bytes.data() + ext_xattr_header_size;
        return ext_xattr_entry_at(ext_xattr_next(p));
    }
};

TEST(ext_xattr_area, edits_refuse_a_damaged_neighbour) {
    struct row {
        const char* what;
        void (*spoil)(e4_xattr_entry*);
    };
    const row rows[] = {
        {"value inside the table", [](e4_xattr_entry* e) { e->value_offset = 40; }},
        {"value past the end", [](e4_xattr_entry* e) { e->value_offset = 1020; }},
        {"value in another block", [](e4_xattr_entry* e) { e->value_block = 9; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        block_fixture f;
        auto* hdr = reinterpret_cast<e4_xattr_block_header*>(f.bytes.data());
        hdr->magic = ext_xattr_magic;
        hdr->blocks = 1;
        hdr->refcount = 1;
        ASSERT_EQ(f.set("a", "first value"), 0);
        ASSERT_EQ(f.set("b", "second"), 0);
        // Passing here ties the later -eio to the spoiled field alone.
        ASSERT_EQ(ext_xattr_block_check(f.bytes.data(), 1024), 0);
        r.spoil(f.second());
        EXPECT_EQ(ext_xattr_block_check(f.bytes.data(), 1024), -eio);
        // Copied after the damage, so the comparison sees only what the refused edits wrote.
        std::vector<u8> before = f.bytes;
        EXPECT_EQ(f.set("a", "a longer first value"), -eio);
        EXPECT_EQ(f.set("a", nullptr), -eio);
        EXPECT_EQ(f.set("c", "new"), -eio);
        EXPECT_EQ(f.bytes, before);
    }
}

TEST(ext_xattr_area, hashes_sign_extend_name_bytes_and_zero_entries_stop_sharing) {
    block_fixture f;
    auto* hdr = reinterpret_cast<e4_xattr_block_header*>(f.bytes.data());
    hdr->magic = ext_xattr_magic;
    hdr->blocks = 1;
    hdr->refcount = 1;
    ASSERT_EQ(f.set("\xe9", ""), 0);  // an empty value: name bytes only
    u8* first = f.bytes.data() + ext_xattr_header_size;
    // As a signed char 0xe9 is -23, which widens to 0xFFFFFFE9; unsigned bytes would give 0xE9.
    EXPECT_EQ(ext_xattr_entry_hash(ext_xattr_entry_at(first), f.bytes.data()), 0xFFFFFFE9u);
    ext_xattr_block_rehash(f.bytes.data(), first);
    EXPECT_EQ(hdr->hash, 0xFFFFFFE9u);
    ext_xattr_entry_at(first)->hash = 0;
    // With null no entry is rehashed, so the stored 0 survives and forces the block hash to 0.
    ext_xattr_block_rehash(f.bytes.data(), nullptr);
    EXPECT_EQ(hdr->hash, 0u);
}

}  // namespace
}  // namespace kern
