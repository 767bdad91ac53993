// Cache layouts and merging, and debug caches: a red-zone overwrite found and restored, a
// corrupt free pointer cutting the free list, double frees refused, destruction with live
// objects, and the boot debug-flag filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tests/identity_fixture.h"
#include "memory/host/testing/fake_node.h"
#include "memory/objects/slab_attr.h"
#include "memory/objects/slab_debug.h"

namespace kern {
namespace {

// A running task with every capability: the attribute reads that show addresses ask for one.
// Its fake tasks go with the test, so the task list is emptied for the tests after it.
class slab_debug_test : public identity_test {
protected:
    void TearDown() override {
        identity_test::TearDown();
        list_init(&all_tasks);
    }
};

// A slab may span several pages and its counts live in the head page, so a pointer into a later
// page has to be led back there.
page_record* slab_of(void* p) { return compound_head(virt_to_page(p)); }
// Does nothing; its presence alone keeps a cache from being merged.
void ctor_nothing(void*) {}

// Beyond the third row: 2000 bytes fit 16 times into eight pages, 32768 / 2000. The last row keeps
// its free pointer at 104, after object and red zone, as poison covers the object: 104 + 4 for the
// pointer + 4 for the guard word = 112, and 4096 / 112 = 36.
TEST_F(slab_debug_test, layouts_of_plain_and_debug_caches) {
    struct row {
        u32 size, flags, want_size, order, objects, offset;
    };
    const row rows[] = {
        {100, 0, 104, 0, 39, 0},
        {2000, 0, 2000, 3, 16, 0},
        // Red zone of 4 bytes after the object, free pointer shared, two owner records, a guard
        // word: 100 + 4 + 160 + 4 = 268, aligned to 272.
        {100, slab_red_zone | slab_store_user, 272, 1, 30, 0},
        {100, slab_red_zone | slab_poison, 112, 0, 36, 104},
    };
    for (const row& r : rows) {
        slab_cache_record* s = slab_cache_create("layout", r.size, 0, r.flags, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->size, r.want_size) << r.size << " " << r.flags;
        EXPECT_EQ(layout_order(s->layout), r.order) << r.size;
        EXPECT_EQ(layout_objects(s->layout), r.objects) << r.size;
        EXPECT_EQ(s->offset, r.offset) << r.size;
        slab_cache_destroy(s);
    }
}

std::vector<std::string> aliases_of(slab_cache_record* s) {
    std::vector<std::string> names;
    // Aliases of all caches share one list; the cache pointer tells whose they are.
    for (slab_alias_record* a = slab_alias_list; a; a = a->next)
        if (a->cache == s) names.push_back(a->name);
    return names;
}

TEST_F(slab_debug_test, compatible_caches_merge_under_a_recorded_alias_and_ones_with_a_constructor_never) {
    slab_cache_record* a = slab_cache_create("first", 100, 0, 0, nullptr);
    char name[] = "second";
    slab_cache_record* b = slab_cache_create(name, 100, 0, 0, nullptr);
    strcpy(name, "reused");  // the alias keeps its own copy of the name
    slab_cache_record* c = slab_cache_create("third", 100, 0, 0, ctor_nothing);
    // Same size and flags and no constructor: the second creation returns the first cache and
    // records its name as an alias.
    EXPECT_EQ(a, b);
    EXPECT_NE(c, a);
    EXPECT_EQ(aliases_of(a), std::vector<std::string>{"second"});
    EXPECT_TRUE(aliases_of(c).empty());
    slab_cache_destroy(c);
    // Both pointers name one cache that was created twice, so it takes two destroys; this first
    // one leaves it alive.
    slab_cache_destroy(b);
    EXPECT_EQ(aliases_of(a).size(), 1u) << "kept while the cache lives";
    slab_cache_destroy(a);
    // The pointer is only compared with list entries here, never followed, as the cache is already
    // gone.
    EXPECT_TRUE(aliases_of(a).empty()) << "gone with the cache";
}

// The overwrite raises no alarm when it happens; the check runs when the object is freed.
TEST_F(slab_debug_test, a_red_zone_overwrite_is_found_at_the_free_and_restored) {
    slab_cache_record* s = slab_cache_create("redzone", 100, 0, slab_red_zone | slab_store_user, nullptr);
    auto* p = static_cast<u8*>(slab_cache_alloc_plain(s, alloc_kernel));
    ASSERT_NE(p, nullptr);
    // The object is 100 bytes long, so index 100 is the first byte of its red zone, marked active
    // while the object is allocated.
    EXPECT_EQ(p[100], slab_red_active);
    p[100] = 0;  // one byte past the object
    u32 reports = slab_debug_reports;
    cache_object_free(s, p);
    EXPECT_EQ(slab_debug_reports, reports + 1);
    EXPECT_EQ(p[100], slab_red_inactive) << "restored, then marked free";
    EXPECT_GT(slab_cache_validate(s), 0);
    // One overwrite gives one report: had the free left the damage in place, validating the cache
    // would have found it again.
    EXPECT_EQ(slab_debug_reports, reports + 1) << "nothing left to find";
    // The owner records name the callers.
    auto* track = reinterpret_cast<owner_track_record*>(p + s->inuse);
    EXPECT_NE(track[0].caller, nullptr);
    EXPECT_NE(track[1].caller, nullptr);
    slab_cache_destroy(s);
}

TEST_F(slab_debug_test, a_corrupt_free_pointer_cuts_the_list_and_corrects_the_count) {
    slab_cache_record* s = slab_cache_create("freeptr", 100, 0, slab_red_zone | slab_poison, nullptr);
    void* o[4];
    for (void*& p : o) p = slab_cache_alloc_plain(s, alloc_kernel);
    page_record* page = slab_of(o[0]);
    // All four objects have to share one slab, as the free list examined below belongs to a single
    // page.
    ASSERT_EQ(slab_of(o[3]), page);
    // Each freed object goes to the head of the list, so freeing in reverse leaves o[0] first.
    for (int i = 3; i >= 0; i--) cache_object_free(s, o[i]);
    // The free list now starts o[0] -> o[1] -> o[2] -> o[3] -> (the rest).
    ASSERT_EQ(reinterpret_cast<void*>(uptr(page->index)), o[0]);
    *reinterpret_cast<void**>(static_cast<char*>(o[1]) + s->offset) = reinterpret_cast<void*>(0x1234);
    u32 objects = slab_total_count(page);
    u32 reports = slab_debug_reports;
    // Called with no object to look for, it returns true even though the list was damaged; the
    // report counter shows the corruption, not the result.
    EXPECT_TRUE(slab_free_list_check(s, page, nullptr));
    EXPECT_GT(slab_debug_reports, reports);
    // 0x1234 is no object of this slab, so the chain cannot be followed past o[1] and ends there.
    EXPECT_EQ(*reinterpret_cast<void**>(static_cast<char*>(o[1]) + s->offset), nullptr) << "cut after o[1]";
    // The count is worked out again from what can still be reached: two objects free, and
    // everything cut off counts as in use.
    EXPECT_EQ(slab_inuse_count(page), objects - 2) << "only o[0] and o[1] remain free";
    slab_cache_destroy(s);  // the objects cut off count as in use: reported, the cache kept
}

TEST_F(slab_debug_test, double_frees_and_bad_pointers_are_refused) {
    slab_cache_record* s = slab_cache_create("double", 64, 0, slab_consistency_checks, nullptr);
    char* a = static_cast<char*>(slab_cache_alloc_plain(s, alloc_kernel));
    char* b = static_cast<char*>(slab_cache_alloc_plain(s, alloc_kernel));
    page_record* page = slab_of(a);
    cache_object_free(s, a);
    // Taken after the valid free, so the two refused ones must leave the count exactly here.
    u32 inuse = slab_inuse_count(page);
    u32 reports = slab_debug_reports;
    cache_object_free(s, a);
    // Points inside an object, not at its start.
    cache_object_free(s, b + 8);
    EXPECT_EQ(slab_debug_reports, reports + 2);
    EXPECT_EQ(slab_inuse_count(page), inuse);
    // The refused free of b + 8 left b allocated, so this one is valid and empties the cache for
    // its destruction.
    cache_object_free(s, b);
    slab_cache_destroy(s);
}

TEST_F(slab_debug_test, destroying_a_cache_with_live_objects_keeps_it_whole_and_listed) {
    slab_cache_record* s = slab_cache_create("live", 128, 0, slab_never_merge & slab_red_zone, nullptr);
    void* p = slab_cache_alloc_plain(s, alloc_kernel);
    // The cache pointer stays valid after this refused call, which is why the object can still be
    // freed into it.
    slab_cache_destroy(s);  // reported; the cache goes back on the list
    cache_object_free(s, p);
    slab_cache_destroy(s);  // now empty: really destroyed (unlinking it again must be sound)
}

TEST_F(slab_debug_test, boot_debug_flags_reach_only_caches_with_the_prefix) {
    slab_debug_boot_flags = slab_red_zone;
    slab_debug_name = "dbg";
    // The name is matched as a prefix, so "dbg" takes in "dbg-cache".
    EXPECT_EQ(slab_debug_flags_for(0, "dbg-cache"), slab_red_zone);
    EXPECT_EQ(slab_debug_flags_for(0, "other"), 0u);
    slab_debug_name = nullptr;
    // Without a name the boot flags reach any cache, and they are added to the cache's own flags
    // instead of replacing them.
    EXPECT_EQ(slab_debug_flags_for(slab_poison, "other"), slab_poison | slab_red_zone);
    // Caches created by later tests would otherwise get the red zone and a different layout.
    slab_debug_boot_flags = 0;
}

// A successful write returns the length of the text, so "1" gives 1 and "99" gives 2; a refusal
// returns a negative error.
int store(slab_cache_record* s, const char* name, const char* text) {
    return slab_attr_store(s, slab_attribute_find(name), text, strlen(text));
}
std::string show(slab_cache_record* s, const char* name) {
    static char buf[4096];
    int n = slab_attr_show(s, slab_attribute_find(name), buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST_F(slab_debug_test, attributes_read_values_and_refuse_bad_writes) {
    // The poison attribute below reads 1, so the flag lies within the never-merge set and the
    // cache is not shared with another.
    slab_cache_record* s = slab_cache_create("attrs", 100, 0, slab_never_merge & slab_poison, nullptr);
    EXPECT_EQ(show(s, "slab_size"), "104\n");  // free pointer after the object
    EXPECT_EQ(show(s, "objs_per_slab"), "39\n");
    EXPECT_EQ(show(s, "poison"), "1\n");
    EXPECT_EQ(show(s, "shrink"), "error -5") << "no read operation";
    EXPECT_EQ(store(s, "slab_size", "1"), -eio) << "no write operation";
    EXPECT_EQ(store(s, "order", "9"), -einval);
    EXPECT_EQ(store(s, "order", "x"), -einval);
    EXPECT_EQ(store(s, "order", "1"), 1);
    EXPECT_EQ(show(s, "order"), "1\n");
    // The whole text is accepted, hence 2, but the value is held to the upper limit of 10.
    EXPECT_EQ(store(s, "min_partial", "99"), 2);
    EXPECT_EQ(show(s, "min_partial"), "10\n");
    EXPECT_EQ(store(s, "cpu_partial", "3"), -einval) << "a debug cache keeps no per-CPU partial slabs";
    EXPECT_EQ(store(s, "shrink", "0"), -einval);
    // This cache keeps no owner records yet, so there are no call sites to list.
    EXPECT_EQ(show(s, "alloc_calls"), "error -38");
    void* p = slab_cache_alloc_plain(s, alloc_kernel);
    EXPECT_EQ(show(s, "objects"), "1\n");
    EXPECT_EQ(store(s, "red_zone", "1"), -ebusy) << "objects live: the layout stays";
    EXPECT_EQ(show(s, "red_zone"), "0\n");
    // No object may be live when a flag that changes the layout is written, so this free has to
    // come before the next write.
    cache_object_free(s, p);
    EXPECT_EQ(store(s, "store_user", "1"), 1);
    EXPECT_EQ(show(s, "store_user"), "1\n");
    // 104 bytes as before plus two owner records of 80 bytes each: 104 + 160 = 264.
    EXPECT_EQ(show(s, "slab_size"), "264\n") << "layout recomputed with owner records";
    void* q = slab_cache_alloc_plain(s, alloc_kernel);
    EXPECT_NE(show(s, "alloc_calls").find(" 0x"), std::string::npos) << show(s, "alloc_calls");
    // Validation runs with q still allocated; live objects are no obstacle to it.
    EXPECT_EQ(store(s, "validate", "1"), 1);
    cache_object_free(s, q);
    slab_cache_destroy(s);
}

TEST_F(slab_debug_test, a_refused_order_or_flag_write_leaves_the_layout_whole) {
    slab_cache_record* s = slab_cache_create("big", 5000, 0, 0, nullptr);
    // Kept to prove that a refused write did not leave a half-changed layout.
    u32 layout = s->layout, size = s->size;
    EXPECT_EQ(store(s, "order", "0"), -einval) << "5000 bytes do not fit one page";
    EXPECT_EQ(s->layout, layout);
    void* p = slab_cache_alloc_plain(s, alloc_kernel);
    ASSERT_NE(p, nullptr) << "the cache still works";
    // The live object blocks the change. Both size and flag are compared afterwards, because a
    // flag set without its new layout would break later allocations.
    EXPECT_EQ(store(s, "poison", "1"), -ebusy);
    EXPECT_EQ(s->size, size);
    EXPECT_EQ(show(s, "poison"), "0\n");
    cache_object_free(s, p);
    slab_cache_destroy(s);
}

// The prefix may have 31 characters, as the row that is accepted shows; 32 are too many and drop
// the whole option, letters included. The option also has to start a word, so "noslab_debug=r"
// does not count.
TEST(slab_debug_option, letters_and_a_bounded_prefix_are_taken_and_anything_else_ignored) {
    struct row {
        const char* line;
        u32 flags;
        const char* name;  // null: every cache
    };
    const row rows[] = {
        {"root=/dev/ram0 slab_debug=rp quiet", slab_red_zone | slab_poison, nullptr},
        {"slab_debug=crpot", slab_debug_flags, nullptr},
        {"slab_debug=ro,direntry", slab_red_zone | slab_store_user, "direntry"},
        {"slab_debug=r slab_debug=p", slab_poison, nullptr},  // the last one counts
        {"slab_debug=r,0123456789012345678901234567890", slab_red_zone, "0123456789012345678901234567890"},
        // Ignored: unknown letters, no letters, an empty or too long prefix, no value.
        {"slab_debug=rx", 0, nullptr},
        {"slab_debug=", 0, nullptr},
        {"slab_debug=,direntry", 0, nullptr},
        {"slab_debug=r,", 0, nullptr},
        {"slab_debug=r,01234567890123456789012345678901", 0, nullptr},
        {"slab_debug", 0, nullptr},
        {"noslab_debug=r", 0, nullptr},
    };
    for (const row& r : rows) {
        // Cleared for each row, so a line that is ignored shows as zero and null and not as the
        // result of the row before.
        slab_debug_boot_flags = 0;
        slab_debug_name = nullptr;
        // The length passed includes the terminator.
        slab_debug_options_parse(r.line, strlen(r.line) + 1);
        EXPECT_EQ(slab_debug_boot_flags, r.flags) << r.line;
        if (r.name)
            EXPECT_STREQ(slab_debug_name, r.name) << r.line;
        else
            EXPECT_EQ(slab_debug_name, nullptr) << r.line;
    }
    // A line without a terminator is read up to its bound only.
    const char cut[] = {'s', 'l', 'a', 'b', '_', 'd', 'e', 'b', 'u', 'g', '=', 'r', 'p'};
    // The bound is 12 bytes, which ends right after the r. The p is the 13th, and reading it would
    // add the poison flag.
    slab_debug_options_parse(cut, sizeof cut - 1);
    EXPECT_EQ(slab_debug_boot_flags, slab_red_zone);
    slab_debug_boot_flags = 0;
    slab_debug_name = nullptr;
}

TEST_F(slab_debug_test, a_block_on_its_slabs_free_list_is_not_live) {
    slab_cache_record* s = slab_cache_create("live-check", 64, 0, slab_consistency_checks, nullptr);
    void* a = slab_cache_alloc_plain(s, alloc_kernel);
    void* b = slab_cache_alloc_plain(s, alloc_kernel);
    // While a is allocated the slab cannot become empty, so b's page remains a slab page after b
    // is freed.
    EXPECT_TRUE(slab_object_check_live(a));
    cache_object_free(s, b);
    u32 reports = slab_debug_reports;
    // A free block gives false and one report, since it is found on the free list of its own slab.
    EXPECT_FALSE(slab_object_check_live(b));
    EXPECT_EQ(slab_debug_reports, reports + 1) << "reported";
    // Null and the zero-size marker name no object, so neither is live.
    EXPECT_FALSE(slab_object_check_live(nullptr));
    EXPECT_FALSE(slab_object_check_live(zero_size_marker));
    void* pages = pages_get_free_address(alloc_kernel, 0);
    EXPECT_TRUE(slab_object_check_live(pages)) << "not a slab page: nothing to say against it";
    pages_free_by_address(pages, 0);
    cache_object_free(s, a);
    slab_cache_destroy(s);
}

}  // namespace
}  // namespace kern
