// File mappings through the page cache: the last partial page of a file maps, the page after
// it is a bus error, a private write leaves the cached page alone, and a shared mapping of a
// file not open for writing cannot be made writable.
#include <cstring>

#include "memory/cache/filemap_fault.h"
#include "memory/cache/page_cache.h"
#include "memory/tests/address_space_fixture.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"

namespace kern {
namespace {

// Takes page faults on mappings of a file that exists only as an inode and an open file in the
// fixture. read_page fills a cached page with a letter derived from its index, so a byte seen
// through a mapping names its file page, and the reads counter tells a miss from a hit. The tests
// map with region_map_core, fault, then look at page-table entries, region flags and the file's
// use count. SetUp rebuilds this state for each test; a test that needs another size or open mode
// changes it before mapping.
u32 reads = 0;
// Completes at once: index 1 is filled with 'B', index 3 with 'D'. The page is marked up to date
// before it is unlocked, since whoever was waiting for the lock looks at that flag next.
int read_page(void*, page_record* page) {
    reads++;
    memset(page_address(page), 'A' + int(page->index), page_size);
    page_flag_set(page, pg_uptodate);
    page_unlock_and_wake(page);
    return 0;
}
const file_mapping_operation_table file_ops_table = {.read_page = read_page};
const file_ops mmap_ops = {.mmap = file_mmap_setup, .get_unmapped_area = nullptr};

class filemap_fault_test : public address_space_test {
protected:
    inode_record inode{};
    open_file file{};
    void SetUp() override {
        address_space_test::SetUp();
        inode_init_once_fields(&inode);
        inode_init_fields(nullptr, &inode);
        inode.mode = inode_mode_regular;
        inode.data.ops = &file_ops_table;
        inode.data.flags = (inode.data.flags & ~mapping_alloc_mask) | alloc_kernel;
        // 4196 bytes: page 0 is full, page 1 holds 100 bytes, and page 2 starts past the end.
        inode_size_write(&inode, 4096 + 100);
        // The test's own reference. A mapping raises the count to 2, and unmapping brings it back
        // to 1, so this member object never reaches zero.
        file.use_count = 1;
        file.mode = file_mode_read;
        file.status_flags = file_status_no_atime;  // no path to touch
        file.ops = &mmap_ops;
        file.inode = &inode;
        file.mapping = inode.mapping;
        file.readahead.window_limit = 32;
        reads = 0;
    }
    // The address space goes first, while the file and inode its regions point to still exist; the
    // deferred frees it leaves behind are run after it.
    void TearDown() override {
        address_space_test::TearDown();
        radix_preload_drain();
        rcu_callbacks_run();
    }
};

constexpr uptr base = 0x10000000;

TEST_F(filemap_fault_test, last_partial_page_maps_and_the_next_is_a_bus_error) {
    // Three pages over a two-page file: mapping beyond the end is accepted, and only touching the
    // page there fails.
    long a = region_map_core(space, &file, base, 3 * user_page, rf_read | rf_write, map_private, 0);
    ASSERT_EQ(a, long(base));
    EXPECT_EQ(file.use_count, 2);
    EXPECT_EQ(fault(base + user_page, false) & ~fault_major, 0u);
    EXPECT_EQ(reads, 2u);  // the miss reads the window around it: both pages of the file
    EXPECT_EQ(*walk_byte(space, base + user_page + 50), 'B');
    EXPECT_EQ(fault(base + 2 * user_page, false), fault_bus_error);
    // A second fault on the cached page reads nothing.
    EXPECT_EQ(fault(base, false) & ~fault_major, 0u);
    EXPECT_EQ(fault(base + user_page, false), 0u);
    EXPECT_EQ(reads, 2u);
    // A private write maps a copy; the cached page keeps its bytes.
    EXPECT_EQ(fault(base + user_page, true), fault_write_done);
    *walk_byte(space, base + user_page) = 'z';
    page_record* cached = page_cache_find(inode.mapping, 1);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*static_cast<u8*>(page_address(cached)), 'B');
    // Different frames prove the copy; the lookup's reference keeps the cached page in place for
    // the comparison.
    EXPECT_NE(pte_frame(walk_entry(space, base + user_page)), page_to_pfn(cached));
    page_ref_drop(cached);
    EXPECT_EQ(region_unmap(space, base, 3 * user_page), 0);
    EXPECT_EQ(file.use_count, 1);
}

TEST_F(filemap_fault_test, shared_writable_mapping_needs_a_file_open_for_writing) {
    EXPECT_EQ(region_map_core(space, &file, base, user_page, rf_read | rf_write, map_shared, 0), -eacces);
    long a = region_map_core(space, &file, base, user_page, rf_read, map_shared, 0);
    ASSERT_EQ(a, long(base));
    region_record* r = region_find(space, base);
    EXPECT_FALSE(r->flags & (rf_shared | rf_may_write));  // read-only open: never writable later
    EXPECT_EQ(file_mmap_setup_readonly(&file, r), 0);
    // Write without read: even a private, read-only mapping is refused, because its pages have to
    // be read from the file.
    file.mode = file_mode_write;
    EXPECT_EQ(region_map_core(space, &file, base + user_page, user_page, rf_read, map_private, 0), -eacces);
}

}  // namespace
}  // namespace kern

#include "memory/space/mprotect.h"

namespace kern {
namespace {

TEST_F(filemap_fault_test, nonlinear_remap_maps_other_file_pages_and_the_linear_offset_changes_nothing) {
    inode_size_write(&inode, 4 * 4096);
    file.mode = file_mode_read | file_mode_write;
    ASSERT_EQ(region_map_core(space, &file, base, 2 * user_page, rf_read | rf_write, map_shared, 0), long(base));
    region_record* r = region_find(space, base);
    EXPECT_TRUE(r->flags & rf_may_nonlinear);
    EXPECT_EQ(nonlinear_remap_core(space, base, user_page, 0, 0, 0), 0);  // the linear offset
    EXPECT_FALSE(r->flags & rf_nonlinear);
    EXPECT_EQ(fault(base, false) & ~fault_major, 0u);
    EXPECT_EQ(nonlinear_remap_core(space, base, user_page, 0, 3, 0), 0);
    EXPECT_TRUE(r->flags & rf_nonlinear);
    // The entry itself now holds file page 3 in its upper 32 bits, marked as an offset. The next
    // fault must take the page from there, as the region's linear offset would give page 0.
    EXPECT_EQ(walk_entry(space, base), (u64(3) << 32) | pte_file_offset);
    EXPECT_EQ(fault(base, false) & ~fault_major, 0u);
    EXPECT_EQ(*walk_byte(space, base), 'D');  // page 3 of the file
    // The range covers three pages but the region has only two.
    EXPECT_EQ(nonlinear_remap_core(space, base, 3 * user_page, 0, 0, 0), -einval);
    EXPECT_EQ(region_unmap(space, base, 2 * user_page), 0);
    EXPECT_TRUE(list_empty(&inode.mapping->nonlinear_regions));
}

}  // namespace
}  // namespace kern

#include "memory/space/commit.h"

namespace kern {
namespace {

// A private writable mapping may need its own copy of each page, so it is charged even with a file
// behind it; shared file pages can go back to the file.
TEST_F(filemap_fault_test, which_mappings_are_charged_to_the_commit_counter) {
    file.mode = file_mode_read | file_mode_write;
    u32 saved = overcommit_mode;
    struct {
        bool with_file;
        u32 flags;
        u32 mode;
        bool accounted;
    } cases[] = {
        {true, map_private, overcommit_heuristic, true},
        {true, map_shared, overcommit_heuristic, false},
        {false, map_private | map_anonymous | map_no_reserve, overcommit_heuristic, false},
        {false, map_private | map_anonymous | map_no_reserve, overcommit_never, true},  // ignored there
    };
    uptr at = base;
    for (auto& c : cases) {
        overcommit_mode = c.mode;
        long a = region_map_core(space, c.with_file ? &file : nullptr, at, user_page, rf_read | rf_write, c.flags, 0);
        ASSERT_EQ(a, long(at));
        EXPECT_EQ(bool(region_find(space, at)->flags & rf_accounted), c.accounted) << std::hex << c.flags;
        // Steps of 1 MiB between one-page regions leave gaps, so neighbours cannot merge and each
        // lookup shows the flags of its own case.
        at += 0x100000;
    }
    overcommit_mode = saved;
}

}  // namespace
}  // namespace kern
