// Block-mapped page I/O and multi-page requests with a scripted block map.
#include <cstring>

#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

using page_io_test = block_test;

page_record* new_locked_page(file_mapping_record* m, u32 index) {
    page_record* p = pages_alloc(alloc_kernel, 0);
    EXPECT_EQ(page_cache_insert_lru(p, m, index, alloc_kernel), 0);
    page_ref_drop(p);  // the cache keeps its own
    return p;
}

TEST_F(page_io_test, full_read_with_holes_and_end_of_file) {
    open_image(1 << 20, true);
    fill_image_pattern(image, 1 << 20);
    scripted_file f;
    make_file(f, 10, 4096 + 2048);  // the second page ends after two blocks
    f.blocks = {{0, 100}, {2, 102}, {3, 103}, {4, 200}, {5, 201}, {6, 300}, {7, 301}};
    page_record* p0 = new_locked_page(&f.inode.data, 0);
    EXPECT_EQ(block_page_read_full(p0, scripted_get_block), 0);
    page_lock(p0);  // waits for the completions
    EXPECT_TRUE(page_flag_test(p0, pg_uptodate));
    const u8* d = static_cast<u8*>(page_address(p0));
    auto blk100 = file_bytes(100 * 1024, 1024);
    EXPECT_EQ(std::memcmp(d, blk100.data(), 1024), 0);
    for (int i = 1024; i < 2048; ++i)
        ASSERT_EQ(d[i], 0) << "hole";
    EXPECT_FALSE(page_flag_test(p0, pg_mapped_to_disk));
    page_unlock_and_wake(p0);

    page_record* p1 = new_locked_page(&f.inode.data, 1);
    std::memset(page_address(p1), 0xee, page_size);
    u32 calls = f.calls;
    EXPECT_EQ(block_page_read_full(p1, scripted_get_block), 0);
    page_lock(p1);
    EXPECT_TRUE(page_flag_test(p1, pg_uptodate));
    EXPECT_EQ(f.calls - calls, 2u);  // blocks past the end are not asked for
    d = static_cast<u8*>(page_address(p1));
    for (int i = 2048; i < 4096; ++i)
        ASSERT_EQ(d[i], 0) << "past the end";
    page_unlock_and_wake(p1);
}

TEST_F(page_io_test, read_error_keeps_page_stale_and_write_does_not_make_it_up_to_date) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 4096);
    f.blocks = {{0, 10}, {1, 11}, {2, 12}, {3, 13}};
    disk->read_fail_first = 22;  // block 11
    disk->read_fail_end = 24;
    page_record* p = new_locked_page(&f.inode.data, 0);
    EXPECT_EQ(block_page_read_full(p, scripted_get_block), 0);
    page_lock(p);
    EXPECT_FALSE(page_flag_test(p, pg_uptodate));
    EXPECT_TRUE(page_flag_test(p, pg_error));
    // A write of part of block 0 only: block 1 is still unknown.
    EXPECT_EQ(block_write_prepare(p, 100, 200, scripted_get_block), 0);
    EXPECT_EQ(block_write_finish(&f.inode.data, 100, 200, 200, p), 200u);
    EXPECT_FALSE(page_flag_test(p, pg_uptodate));
    // Once every block is covered, the page is whole again.
    EXPECT_EQ(block_write_prepare(p, 1024, 1024, scripted_get_block), 0);
    EXPECT_EQ(block_write_finish(&f.inode.data, 1024, 1024, 1024, p), 1024u);
    EXPECT_TRUE(page_flag_test(p, pg_uptodate));
    page_unlock_and_wake(p);
}

TEST_F(page_io_test, write_begin_error_unlocks_the_page) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 8192);
    f.fail_at = 4;
    page_record* out = reinterpret_cast<page_record*>(1);
    EXPECT_EQ(block_write_begin_page(&f.inode.data, 4096, 100, 0, &out, scripted_get_block), -enospc);
    EXPECT_EQ(out, nullptr);
    page_record* p = page_cache_find(&f.inode.data, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(page_flag_test(p, pg_locked));
    page_ref_drop(p);
}

TEST_F(page_io_test, pattern_through_page_writes_reaches_the_file) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 0);
    for (u64 b = 0; b < 32; ++b)
        f.blocks[b] = 500 + b + (b >= 16 ? 50 : 0);  // a jump half way
    std::vector<u8> pattern(32 * 1024);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = u8(i * 31 + 7);
    for (s64 pos = 0; pos < s64(pattern.size()); pos += 3000) {
        u32 len = u32(std::min<s64>(3000, s64(pattern.size()) - pos));
        u32 in_page = u32(page_size - pos % page_size);
        if (len > in_page)
            len = in_page;
        page_record* p = nullptr;
        ASSERT_EQ(block_write_begin_page(&f.inode.data, pos, len, 0, &p, scripted_get_block), 0);
        std::memcpy(static_cast<char*>(page_address(p)) + pos % page_size, &pattern[size_t(pos)], len);
        EXPECT_EQ(generic_write_finish(&f.inode.data, pos, len, len, p), len);
        pos -= 3000 - len;
    }
    EXPECT_EQ(inode_size_read(&f.inode), s64(pattern.size()));
    EXPECT_EQ(mapping_writeout_wait(&f.inode.data), 0);
    for (u64 b = 0; b < 32; ++b) {
        auto got = file_bytes(f.blocks[b] * 1024, 1024);
        ASSERT_EQ(std::memcmp(got.data(), &pattern[b * 1024], 1024), 0) << "block " << b;
    }
}

TEST_F(page_io_test, write_back_with_mapping_failure_sets_no_space_and_writes_the_rest) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 4096);
    f.blocks = {{0, 40}, {1, 41}, {3, 43}};
    f.fail_at = 2;
    page_record* p = new_locked_page(&f.inode.data, 0);
    std::memset(page_address(p), 0x5a, page_size);
    page_flag_set(p, pg_uptodate);
    writeout_request wbc{writeout_all, 1, 0, 0, 4095};
    EXPECT_EQ(block_page_write_full(p, scripted_get_block, &wbc), -enospc);
    block_completions_run();
    EXPECT_TRUE(f.inode.data.flags & mapping_flag_enospc);
    auto got = file_bytes(40 * 1024, 2048);
    for (u8 c : got)
        ASSERT_EQ(c, 0x5a);
    EXPECT_EQ(mapping_wait_writeback_range(&f.inode.data, 0, 4095), -enospc);
    EXPECT_EQ(mapping_wait_writeback_range(&f.inode.data, 0, 4095), 0);  // reported once
}

TEST_F(page_io_test, device_write_error_is_sticky_until_the_next_sync) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 12, 8192);
    f.blocks = {{0, 10}, {1, 20}};  // two requests: the second one fails
    disk->fault = file_block_device::fail;
    disk->writes_ok = 1;
    for (u32 i = 0; i < 2; ++i) {
        page_record* p = new_locked_page(&f.inode.data, i);
        std::memset(page_address(p), int(i + 1), page_size);
        page_flag_set(p, pg_uptodate);
        page_mark_dirty(p);
        page_unlock_and_wake(p);
    }
    EXPECT_EQ(mapping_writeout_wait(&f.inode.data), -eio);
    EXPECT_EQ(file_bytes(10 * 4096, 1)[0], 1);  // the page before the fault is on disk
    EXPECT_EQ(mapping_wait_writeback(&f.inode.data), 0);
}

// A page of four mapped 1024-byte blocks (device blocks 60..63) of which only the first two
// hold data; the last two were never read.
page_record* half_read_page(file_mapping_record* m, block_device_record* dev) {
    page_record* p = new_locked_page(m, 0);
    std::memset(page_address(p), 0x77, page_size);
    page_buffers_create(p, 1024, 0);
    block_buffer* b = page_first_buffer(p);
    for (u32 i = 0; i < 4; ++i, b = b->next_in_page) {
        b->device = dev;
        b->block_number = 60 + i;
        bb_set(b, bb_mapped);
        if (i < 2)
            bb_set(b, bb_up_to_date);
    }
    return p;
}

// The 1024-byte blocks written, in order (a plugged write may cover several neighbours).
std::vector<u64> written_blocks(const file_block_device* disk) {
    std::vector<u64> v;
    for (const auto& e : disk->log)
        if (e.kind == file_block_log_entry::write)
            for (u64 s = e.sector; s < e.sector + e.sectors; s += 2)
                v.push_back(s / 2);
    return v;
}

TEST_F(page_io_test, write_back_sends_only_blocks_that_hold_data) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 4096);
    file_mapping_record* m = &f.inode.data;

    // A busy buffer in write-back that does not wait: the page stays dirty, its unread
    // blocks stay clean and unwritten.
    page_record* p = half_read_page(m, dev);
    block_buffer* busy = page_first_buffer(p);
    block_buffer* b1 = busy->next_in_page;
    buffer_mark_dirty(busy);
    buffer_mark_dirty(b1);
    ASSERT_TRUE(buffer_trylock(busy));
    ASSERT_TRUE(page_dirty_clear_before_io(p));
    writeout_request wbc{writeout_none, 1, 0, 0, 4095};
    EXPECT_EQ(block_page_write_full(p, scripted_get_block, &wbc), 0);
    block_completions_run();
    EXPECT_EQ(written_blocks(disk), (std::vector<u64>{61}));
    EXPECT_EQ(wbc.pages_skipped, 1);
    EXPECT_TRUE(page_flag_test(p, pg_dirty));
    EXPECT_TRUE(mapping_has_tag(m, page_tag_dirty));
    EXPECT_FALSE(bb_test(b1->next_in_page, bb_dirty));
    EXPECT_FALSE(bb_test(b1->next_in_page->next_in_page, bb_dirty));
    buffer_unlock(busy);
    EXPECT_EQ(mapping_writeout_wait(m), 0);
    EXPECT_EQ(written_blocks(disk), (std::vector<u64>{61, 60}));

    // The set-dirty operation marks every buffer; the unread ones still never reach the disk.
    disk->log.clear();
    page_lock(p);
    EXPECT_EQ(page_mark_dirty(p), 1);
    page_unlock_and_wake(p);
    EXPECT_EQ(mapping_writeout_wait(m), 0);
    EXPECT_EQ(written_blocks(disk), (std::vector<u64>{60, 61}));
    EXPECT_FALSE(mapping_has_tag(m, page_tag_dirty));
}

TEST_F(page_io_test, multipage_read_merges_contiguous_pages) {
    open_image(1 << 20, true);
    fill_image_pattern(image, 1 << 20);
    for (int split : {0, 9}) {
        scripted_file f;
        make_file(f, 12, 16 * 4096);
        for (u64 b = 0; b < 16; ++b)
            f.blocks[b] = 20 + b + (split && b >= u64(split) ? 40 : 0);
        list_node pages;
        list_init(&pages);
        for (u32 i = 0; i < 16; ++i) {
            page_record* p = pages_alloc(alloc_kernel, 0);
            p->index = i;
            list_add(&p->link, &pages);  // taken from the tail: index order
        }
        u64 before = dev->queue->requests_dispatched;
        io_plug plug;
        io_plug_start(&plug);
        EXPECT_EQ(multipage_read_pages(&f.inode.data, &pages, 16, scripted_get_block), 0);
        io_plug_finish(&plug);
        EXPECT_EQ(dev->queue->requests_dispatched - before, split ? 2u : 1u);
        EXPECT_LE(f.calls, split ? 2u : 1u);  // one mapping call per extent
        for (u32 i = 0; i < 16; ++i) {
            page_record* p = page_cache_find_locked(&f.inode.data, i);
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(page_flag_test(p, pg_uptodate));
            EXPECT_FALSE(page_has_buffers(p));
            auto want = file_bytes(f.blocks[i] * 4096, 4096);
            ASSERT_EQ(std::memcmp(page_address(p), want.data(), 4096), 0) << i;
            page_unlock_and_wake(p);
            page_ref_drop(p);
        }
        mapping_drop_clean_pages(&f.inode.data);
    }
}

TEST_F(page_io_test, multipage_read_falls_back_for_hole_before_data_and_zeroes_all_hole_pages) {
    open_image(1 << 20, true);
    fill_image_pattern(image, 1 << 20);
    scripted_file f;
    make_file(f, 10, 3 * 4096 - 100);
    f.blocks = {{1, 50}, {2, 51}, {3, 52}, {8, 60}, {9, 61}, {10, 62}, {11, 63}};
    for (u32 i = 0; i < 3; ++i) {
        page_record* p = new_locked_page(&f.inode.data, i);
        std::memset(page_address(p), 0xcc, page_size);
        EXPECT_EQ(multipage_read_page(p, scripted_get_block), 0);
        page_lock(p);
        EXPECT_TRUE(page_flag_test(p, pg_uptodate)) << i;
        const u8* d = static_cast<u8*>(page_address(p));
        if (i == 0) {
            EXPECT_TRUE(page_has_buffers(p));  // hole then data: the buffer path
            EXPECT_EQ(d[0], 0);
            EXPECT_EQ(std::memcmp(d + 1024, file_bytes(50 * 1024, 1024).data(), 1024), 0);
        } else if (i == 1) {
            EXPECT_FALSE(page_has_buffers(p));
            for (int k = 0; k < 4096; ++k)
                ASSERT_EQ(d[k], 0);
        } else {
            EXPECT_EQ(std::memcmp(d, file_bytes(60 * 1024, 4096 - 1024).data(), 3072), 0);
        }
        page_unlock_and_wake(p);
    }
}

TEST_F(page_io_test, multipage_io_below_a_page_per_request_goes_block_by_block) {
    open_image(1 << 20, true);
    fill_image_pattern(image, 1 << 20);
    dev->queue->max_sectors = 4;  // 2048 bytes: no request takes a whole page
    scripted_file f;
    make_file(f, 10, 4096);
    f.blocks = {{0, 70}, {1, 71}, {2, 72}, {3, 73}};
    page_record* p = new_locked_page(&f.inode.data, 0);
    EXPECT_EQ(multipage_read_page(p, scripted_get_block), 0);
    page_lock(p);
    EXPECT_TRUE(page_flag_test(p, pg_uptodate));
    EXPECT_EQ(std::memcmp(page_address(p), file_bytes(70 * 1024, 4096).data(), 4096), 0);
    std::memset(page_address(p), 0x6b, page_size);
    page_mark_dirty(p);
    page_unlock_and_wake(p);
    EXPECT_EQ(mapping_writeout_wait(&f.inode.data), 0);
    EXPECT_EQ(written_blocks(disk), (std::vector<u64>{70, 71, 72, 73}));
    for (const auto& e : disk->log)
        EXPECT_LE(e.sectors, 4u) << "a request within the queue's limit";
    for (u8 c : file_bytes(70 * 1024, 4096))
        ASSERT_EQ(c, 0x6b);
}

TEST_F(page_io_test, multipage_write_back_and_single_page_fallback) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 4 * 4096 - 1000);
    for (u64 b = 0; b < 16; ++b)
        f.blocks[b] = 300 + b;
    for (u32 i = 0; i < 4; ++i) {
        page_record* p = new_locked_page(&f.inode.data, i);
        std::memset(page_address(p), int(0x10 + i), page_size);
        page_flag_set(p, pg_uptodate);
        page_mark_dirty(p);
        page_unlock_and_wake(p);
    }
    u64 before = dev->queue->requests_dispatched;
    EXPECT_EQ(mapping_writeout_wait(&f.inode.data), 0);
    EXPECT_EQ(dev->queue->requests_dispatched - before, 1u);
    auto got = file_bytes(300 * 1024, 4 * 4096);
    for (u32 i = 0; i < 4 * 4096 - 1000; ++i)
        ASSERT_EQ(got[i], 0x10 + i / 4096) << i;
    for (u32 i = 4 * 4096 - 1000; i < 4 * 4096; ++i)
        ASSERT_EQ(got[i], 0) << "tail past the size";

    // One dirty buffer among clean mapped ones: single-page mode asks for the buffer path.
    page_record* p = page_cache_find_locked(&f.inode.data, 0);
    page_buffers_create(p, 1024, 1u << bb_up_to_date);
    block_buffer* b = page_first_buffer(p);
    for (u32 i = 0; i < 4; ++i, b = b->next_in_page) {
        b->device = dev;
        b->block_number = 300 + i;
        bb_set(b, bb_mapped);
    }
    bb_set(page_first_buffer(p)->next_in_page, bb_dirty);
    writeout_request wbc{writeout_none, 1, 0, 0, 4095};
    EXPECT_EQ(multipage_write_page(p, scripted_get_block, &wbc), -eagain);
    page_unlock_and_wake(p);
    page_ref_drop(p);
}

}  // namespace
}  // namespace kern
