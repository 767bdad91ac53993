// The write paths around block-mapped pages: zero-filling the gap before a write, partial
// truncation, the range up-to-date check, size extension, and the family that keeps no
// buffers on its pages. The oracle is the image file's bytes after write-out.
#include <cstring>

#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "vfs/files/open_file.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

// Begin returns the prepared page through `page`, and the finish hook below takes that same page
// back. The unnamed last parameter stays unused, since this family keeps its per-block state in
// the buffers attached to the page.
int kept_write_begin(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page, void**) {
    return block_write_begin_page(m, pos, len, flags, page, scripted_get_block);
}
int kept_write_end(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void*) {
    return int(generic_write_finish(m, pos, len, copied, page));
}
constexpr file_mapping_operation_table kept_ops = {
    .write_page = scripted_write_page,
    .read_page = scripted_read_page,
    .write_pages = scripted_write_pages,
    .set_page_dirty = page_buffers_mark_dirty,
    .write_begin = kept_write_begin,
    .write_end = kept_write_end,
};

// Unlike the kept hooks, these pass `priv` through: begin stores a chain of block heads there and
// finish needs the same pointer, because the page itself has no buffers in between.
int bare_write_begin(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page, void** priv) {
    return block_write_begin_no_heads(m, pos, len, flags, page, priv, scripted_get_block);
}
int bare_write_end(open_file* f, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page, void* priv) {
    return int(block_write_finish_no_heads(f, m, pos, len, copied, page, priv));
}
int bare_write_page(page_record* page, writeout_request* wbc) {
    return block_page_write_no_heads(page, scripted_get_block, wbc);
}
constexpr file_mapping_operation_table bare_ops = {
    .write_page = bare_write_page,
    .read_page = scripted_read_page,
    .write_pages = scripted_write_pages,
    .write_begin = bare_write_begin,
    .write_end = bare_write_end,
};

class write_paths_test : public block_test {
protected:
    // A file of 1024-byte blocks over a patterned disk; file block b lives at device block
    // 400 + b for the first `mapped` blocks.
    void make_mapped_file(scripted_file& f, s64 size, const file_mapping_operation_table* ops, u64 mapped) {
        // The image holds 1024 blocks of 1024 bytes, so device blocks from 400 on fit easily. File
        // blocks at or above `mapped` get no entry and start out as holes.
        open_image(1 << 20, true);
        fill_image_pattern(image, 1 << 20);
        make_file(f, 10, size);
        f.inode.data.ops = ops;
        for (u64 b = 0; b < mapped; ++b)
            f.blocks[b] = 400 + b;
    }
};

TEST_F(write_paths_test, zero_gap_write_zeroes_everything_between_the_data_and_the_write) {
    scripted_file f;
    make_mapped_file(f, 1000, &kept_ops, 16);
    // Starts at the end of the data and is advanced by the call as it zeroes forward. The gap
    // 1000..8999 begins inside block 0 and ends inside block 8, crossing pages 0, 1 and 2.
    s64 bytes = 1000;
    page_record* p = nullptr;
    // A non-null start value makes the null check below prove that the call cleared it.
    void* priv = reinterpret_cast<void*>(1);
    ASSERT_EQ(block_write_begin_zero_gap(nullptr, &f.inode.data, 9000, 100, 0, &p, &priv, scripted_get_block, &bytes), 0);
    EXPECT_EQ(priv, nullptr);
    EXPECT_GE(bytes, 9000);
    // 9000 % 4096 is 808, the offset of the write within page 2.
    std::memset(static_cast<char*>(page_address(p)) + 9000 % page_size, 0x11, 100);
    EXPECT_EQ(generic_write_finish(&f.inode.data, 9000, 100, 100, p), 100u);
    EXPECT_EQ(inode_size_read(&f.inode), 9100);
    EXPECT_EQ(mapping_writeout_wait(&f.inode.data), 0);
    auto got = file_bytes(400 * 1024, 9100);
    // Block 0 is partly data and partly gap, so its old bytes must be read in before the tail from
    // 1000 is zeroed.
    for (u32 i = 0; i < 1000; ++i)
        ASSERT_EQ(got[i], image_pattern_byte(400 * 1024 + i)) << i;
    // The blocks underneath hold the disk pattern, so a block mapped but not zeroed would show old
    // bytes here.
    for (u32 i = 1000; i < 9000; ++i)
        ASSERT_EQ(got[i], 0) << i;
    for (u32 i = 9000; i < 9100; ++i)
        ASSERT_EQ(got[i], 0x11) << i;
}

TEST_F(write_paths_test, partial_truncation_zeroes_the_rest_of_the_block_in_both_families) {
    using truncate_fn = int (*)(file_mapping_record*, s64, get_block_fn);
    const struct {
        truncate_fn fn;
        const file_mapping_operation_table* ops;
    } families[] = {{block_truncate_partial_page, &kept_ops}, {block_truncate_partial_page_no_heads, &bare_ops}};
    for (const auto& fam : families) {
        scripted_file f;
        make_mapped_file(f, 4096, fam.ops, 3);  // block 3 is a hole
        EXPECT_EQ(fam.fn(&f.inode.data, 2048, scripted_get_block), 0);  // on a block boundary: nothing
        // Zero calls shows that an aligned offset returns before any block is looked up.
        EXPECT_EQ(f.calls, 0u);
        // 3500 lies in block 3 (3072..4095), which has no device block, so there is nothing to
        // zero.
        EXPECT_EQ(fam.fn(&f.inode.data, 3500, scripted_get_block), 0);  // a hole stays one
        // Past the last page index: no page at all, never the one a cut index names.
        EXPECT_EQ(fam.fn(&f.inode.data, (s64(1) << 44) + 500, scripted_get_block), 0);
        // 1500 is 476 bytes into block 1, so bytes 476..1023 of that block are zeroed and block 0
        // stays as it was.
        EXPECT_EQ(fam.fn(&f.inode.data, 1500, scripted_get_block), 0);
        inode_size_write(&f.inode, 1500);
        EXPECT_EQ(mapping_writeout_wait(&f.inode.data), 0);
        auto first = file_bytes(400 * 1024, 1024);
        for (u32 i = 0; i < 1024; ++i)
            ASSERT_EQ(first[i], image_pattern_byte(400 * 1024 + i)) << i;
        auto got = file_bytes(401 * 1024, 1024);
        for (u32 i = 0; i < 476; ++i)
            ASSERT_EQ(got[i], image_pattern_byte(401 * 1024 + i)) << i;
        for (u32 i = 476; i < 1024; ++i)
            ASSERT_EQ(got[i], 0) << i;
        // Each pass opens its own image, so this one is taken down first: file pages, then the
        // device's record, then the disk. The pointers are cleared so that no closed handle
        // remains.
        mapping_drop_clean_pages(&f.inode.data);
        block_device_evict(dev);
        file_block_device_close(disk);
        dev = nullptr;
        disk = nullptr;
    }
}

TEST_F(write_paths_test, range_up_to_date_check_looks_at_the_blocks_a_read_wants) {
    open_image(1 << 20, true);
    scripted_file f;
    make_file(f, 10, 4096);
    page_record* p = pages_alloc(alloc_kernel, 0);
    read_progress desc{0, 100, 0, 0};
    EXPECT_EQ(page_buffers_range_uptodate(p, &desc, 0), 0);  // no buffers
    page_buffers_create(p, 1024, 0);
    // Of the four 1024-byte buffers, the first two become valid, covering bytes 0..2047.
    bb_set(page_first_buffer(p), bb_up_to_date);
    bb_set(page_first_buffer(p)->next_in_page, bb_up_to_date);
    // The answer is 1 when every block touched is valid. 1500+1000 ends at 2499 in block 2, so it
    // fails; 2047+1 is the last valid byte, so it passes.
    const struct {
        u32 from, wanted;
        int want;
    } cases[] = {
        {0, 100, 1}, {1024, 1024, 1}, {1500, 1000, 0}, {3000, 50, 0}, {0, 4096, 0}, {100, 8000, 0}, {2047, 1, 1},
    };
    for (const auto& c : cases) {
        desc.wanted = c.wanted;
        EXPECT_EQ(page_buffers_range_uptodate(p, &desc, c.from), c.want) << c.from << "+" << c.wanted;
    }
    block_buffer* ring = nullptr;
    // Dropping detaches the ring and hands it to the caller, who must free it separately from the
    // page.
    ASSERT_EQ(page_buffers_drop(p, &ring), 1);
    buffer_chain_free(ring);
    page_ref_drop(p);
}

TEST_F(write_paths_test, simple_size_extension_grows_the_file_without_data) {
    scripted_file f;
    make_mapped_file(f, 100, &kept_ops, 8);
    EXPECT_EQ(file_size_extend_simple(&f.inode, 5000), 0);
    EXPECT_EQ(inode_size_read(&f.inode), 5000);
    EXPECT_TRUE(f.inode.state & inode_dirty_all);
    EXPECT_EQ(file_size_extend_simple(&f.inode, s64(1) << 50), -efbig);
    // A refused extension must leave the earlier size in place.
    EXPECT_EQ(inode_size_read(&f.inode), 5000);
}

TEST_F(write_paths_test, write_without_kept_buffers_reads_what_it_does_not_cover) {
    scripted_file f;
    make_mapped_file(f, 8192, &bare_ops, 8);
    file_mapping_record* m = &f.inode.data;
    page_record* p = nullptr;
    void* chain = nullptr;
    // Bytes 100..199 cover part of block 0, so the rest of that block has to be read before the
    // copy.
    ASSERT_EQ(block_write_begin_no_heads(m, 100, 100, 0, &p, &chain, scripted_get_block), 0);
    EXPECT_NE(chain, nullptr);
    EXPECT_FALSE(page_has_buffers(p));
    EXPECT_TRUE(page_flag_test(p, pg_mapped_to_disk));
    std::memset(static_cast<char*>(page_address(p)) + 100, 0x22, 100);
    EXPECT_EQ(block_write_finish_no_heads(nullptr, m, 100, 100, 100, p, chain), 100u);
    EXPECT_FALSE(page_has_buffers(p));
    EXPECT_TRUE(page_flag_test(p, pg_uptodate));
    EXPECT_EQ(mapping_writeout_wait(m), 0);
    EXPECT_FALSE(page_has_buffers(p));
    auto got = file_bytes(400 * 1024, 4096);
    // Pattern bytes on both sides of the write prove that the uncovered part came from disk.
    for (u32 i = 0; i < 4096; ++i)
        ASSERT_EQ(got[i], i >= 100 && i < 200 ? 0x22 : image_pattern_byte(400 * 1024 + i)) << i;

    // A mapping failure: the page keeps what is known as a ring and comes back unlocked.
    f.fail_at = 5;
    // Offset 5120 is file block 5, in page 1, the block set to fail.
    ASSERT_EQ(block_write_begin_no_heads(m, 4096 + 1024, 10, 0, &p, &chain, scripted_get_block), -enospc);
    // The caller gets no page to release, so the test finds it again through the cache.
    EXPECT_EQ(p, nullptr);
    page_record* q = page_cache_find(m, 1);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(page_has_buffers(q));
    EXPECT_FALSE(page_flag_test(q, pg_locked));
    page_ref_drop(q);

    // A short copy into a page that is not up to date takes nothing.
    f.fail_at = -1;
    f.blocks[9] = 409;
    inode_size_write(&f.inode, 12288);
    // The write spans 8202..11201 and covers block 9 (9216..10239) entirely. That block need not
    // be read, which leaves the page not up to date.
    ASSERT_EQ(block_write_begin_no_heads(m, 8192 + 10, 3000, 0, &p, &chain, scripted_get_block), 0);
    // Accepting 5 of 3000 bytes would expose unread contents, so finish reports 0.
    EXPECT_EQ(block_write_finish_no_heads(nullptr, m, 8192 + 10, 3000, 5, p, chain), 0u);
    q = page_cache_find(m, 2);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(page_has_buffers(q));
    EXPECT_FALSE(page_flag_test(q, pg_uptodate));
    page_ref_drop(q);
}

// A get_block callback is a plain function pointer and cannot capture, so the wanted error is
// passed through this global. Zero forwards to the scripted mapping.
int fault_get_block_error;
int failing_get_block(inode_record* inode, u64 block, block_buffer* b, int create) {
    return fault_get_block_error ? fault_get_block_error : scripted_get_block(inode, block, b, create);
}

TEST_F(write_paths_test, first_write_through_a_shared_mapping_maps_the_blocks_at_fault_time) {
    scripted_file f;
    // The size is 6096: page 0 is full and page 1 holds 2000 bytes, reaching into blocks 4 and 5.
    // Page 2 starts at 8192, past the end.
    make_mapped_file(f, 4096 + 2000, &kept_ops, 8);
    file_mapping_record* m = &f.inode.data;
    open_file file{};
    file.inode = &f.inode;
    file.mapping = m;
    region_record region{};
    region.file = &file;
    const struct {
        u32 index;
        int get_block_error;
        u32 want;
    } cases[] = {
        {0, -enospc, fault_bus_error}, {0, -enomem, fault_oom},
        {0, 0, fault_locked}, {1, 0, fault_locked},  // the end page up to the size only
        {2, 0, fault_no_page},                       // beyond the size: truncated meanwhile
    };
    for (const auto& c : cases) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        ASSERT_EQ(page_cache_insert(p, m, c.index, alloc_kernel), 0);
        std::memset(page_address(p), 0x33, page_size);
        page_flag_set(p, pg_uptodate);
        fault_request req{fault_flag_write | fault_flag_mkwrite, c.index, 0, p};
        fault_get_block_error = c.get_block_error;
        // The counter runs on across cases, so each one compares against its own starting value.
        u32 calls = f.calls;
        EXPECT_EQ(block_page_fault_writable(&region, &req, failing_get_block), c.want) << c.index;
        if (c.want == fault_locked) {
            EXPECT_TRUE(page_flag_test(p, pg_locked));
            EXPECT_TRUE(page_flag_test(p, pg_dirty));
            // Page 0 needs four blocks; the 2000 bytes in page 1 need two, not the page's full
            // four.
            EXPECT_EQ(f.calls - calls, c.index == 0 ? 4u : 2u);  // blocks mapped now, up to the size
            // On success the handler returns with the page still locked, and unlocking falls to
            // its caller.
            page_unlock_and_wake(p);
        } else {
            EXPECT_FALSE(page_flag_test(p, pg_locked));
            EXPECT_FALSE(page_flag_test(p, pg_dirty));
        }
        // A page from a failed case must leave the cache, or the next insert at index 0 would
        // collide with it. Its buffers go first, under the page lock. Dirty pages stay for the
        // write-out below.
        if (!page_flag_test(p, pg_dirty)) {
            page_lock(p);
            page_buffers_try_free(p);
            page_cache_delete(p);
            page_unlock_and_wake(p);
        }
        page_ref_drop(p);
    }
    // Cleared so that the injected error cannot leak into later use of the callback.
    fault_get_block_error = 0;
    EXPECT_EQ(mapping_writeout_wait(m), 0);
    auto got = file_bytes(400 * 1024, 4096 + 2000);
    for (u32 i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0x33) << i;
}

}  // namespace
}  // namespace kern
