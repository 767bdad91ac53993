// File mappings through the page cache: the last partial page of a file maps, the page after
// it is a bus error, a private write leaves the cached page alone, and a shared mapping of a
// file not open for writing cannot be made writable.
#include <cstring>

#include "memory/filemap_fault.h"
#include "memory/page_cache.h"
#include "memory/tests/address_space_fixture.h"
#include "sched/rcu.h"
#include "vfs/inode.h"
#include "vfs/open_file.h"

namespace kern {
namespace {

u32 reads = 0;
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
        inode_init_least(&inode, inode_mode_regular, 12, alloc_kernel, &file_ops_table);
        inode_size_write(&inode, 4096 + 100);
        file.use_count = 1;
        file.mode = file_mode_read;
        file.ops = &mmap_ops;
        file.inode = &inode;
        file.mapping = inode.mapping;
        file.readahead.window_limit = 32;
        reads = 0;
    }
    void TearDown() override {
        address_space_test::TearDown();
        radix_preload_drain();
        rcu_callbacks_run();
    }
};

constexpr uptr base = 0x10000000;

TEST_F(filemap_fault_test, last_partial_page_maps_and_the_next_is_a_bus_error) {
    long a = region_map_core(space, &file, base, 3 * user_page, rf_read | rf_write, map_private, 0);
    ASSERT_EQ(a, long(base));
    EXPECT_EQ(file.use_count, 2);
    EXPECT_EQ(fault(base + user_page, false) & ~fault_major, 0u);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(*walk_byte(space, base + user_page + 50), 'B');
    EXPECT_EQ(fault(base + 2 * user_page, false), fault_bus_error);
    // A second fault on the cached page reads nothing.
    EXPECT_EQ(fault(base, false) & ~fault_major, 0u);
    EXPECT_EQ(fault(base + user_page, false), 0u);
    // A private write maps a copy; the cached page keeps its bytes.
    EXPECT_EQ(fault(base + user_page, true), fault_write_done);
    *walk_byte(space, base + user_page) = 'z';
    page_record* cached = page_cache_find(inode.mapping, 1);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(*static_cast<u8*>(page_address(cached)), 'B');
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
    file.mode = file_mode_write;
    EXPECT_EQ(region_map_core(space, &file, base + user_page, user_page, rf_read, map_private, 0), -eacces);
}

}  // namespace
}  // namespace kern
