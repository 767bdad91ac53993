// Requests over a process's own pages: a request covers every byte of the segments or is not
// made, and a refusal part-way (the queue taking only some pages, pinning that falls short)
// leaves every page's reference count as it found it.
#include "base/block/block_layer.h"
#include "memory/pages/page_record.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/block/block_request.h"

namespace kern {
namespace {

using user_request_test = address_space_test;
constexpr uptr base = 0x10000000;

TEST_F(user_request_test, user_mappings_cover_the_whole_length_or_release_every_page) {
    root_task.own_address_space = space;
    u32 saved = current_thread()->user_address_limit;
    current_thread()->user_address_limit = 0xbfffffff;
    map_anon(base, 4 * user_page, rf_read | rf_write);
    page_record* pages[4];
    u32 refs[4];
    for (u32 i = 0; i < 4; i++) {
        ASSERT_EQ(fault(base + i * user_page, true), 0u);
        pages[i] = pfn_to_page(u32((walk_entry(space, base + i * user_page) & pte_frame_mask) >> page_shift));
        refs[i] = page_ref_count(pages[i]);
    }
    auto refs_unchanged = [&] {
        for (u32 i = 0; i < 4; i++)
            if (page_ref_count(pages[i]) != refs[i]) return false;
        return true;
    };
    block_queue q{};
    q.max_hw_sectors = 64;
    q.max_segments = 128;
    q.dma_alignment = 511;

    // Two segments, the first ending inside a page: every byte is in the request.
    user_segment whole[2] = {{base + 512, 2 * user_page}, {base + 3 * user_page, 1024}};
    block_request* r = blockreq_map_user_iov(&q, nullptr, whole, 2, true, alloc_kernel);
    ASSERT_FALSE(is_err(r)) << ptr_err(r);
    EXPECT_EQ(r->size, 2 * user_page + 1024);
    EXPECT_EQ(r->vectors[0].offset, 512u);
    EXPECT_EQ(page_ref_count(pages[1]), refs[1] + 1);
    EXPECT_EQ(blockreq_segment_count(&q, r), r->vector_count);
    blockreq_user_unmap(r);
    EXPECT_TRUE(refs_unchanged());
    r = blockreq_map_user(&q, nullptr, base + user_page, 2 * user_page, false, alloc_kernel);
    ASSERT_FALSE(is_err(r)) << ptr_err(r);
    EXPECT_EQ(r->size, 2 * user_page);
    EXPECT_EQ(r->mode & 1, 1u);   // the device reads the memory: a write
    blockreq_user_unmap(r);
    EXPECT_TRUE(refs_unchanged());

    struct {
        const char* what;
        user_segment segments[2];
        u32 count;
        u32 max_hw_sectors;
        long error;
    } refused[] = {
        {"the queue takes one page of three", {{base, 3 * user_page}}, 1, 8, -einval},
        {"the queue refuses the second segment", {{base, user_page}, {base + user_page, 2 * user_page}}, 2, 16,
         -einval},
        {"the last page is not mapped", {{base + 2 * user_page, 3 * user_page}}, 1, 64, -efault},
        {"the second segment is not mapped", {{base, user_page}, {base + 8 * user_page, 512}}, 2, 64, -efault},
    };
    for (const auto& c : refused) {
        q.max_hw_sectors = c.max_hw_sectors;
        EXPECT_EQ(ptr_err(blockreq_map_user_iov(&q, nullptr, c.segments, c.count, false, alloc_kernel)), c.error)
            << c.what;
        EXPECT_TRUE(refs_unchanged()) << c.what;
    }
    current_thread()->user_address_limit = saved;
    root_task.own_address_space = nullptr;
}

}  // namespace
}  // namespace kern
