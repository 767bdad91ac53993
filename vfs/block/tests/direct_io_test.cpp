// Direct I/O over a file-backed fake disk with a scripted block map: alignment to the file
// block or the device's logical block, holes, the end of file, holes under writes, zeroing
// around partial writes into fresh blocks, and completions that come back one at a time.
#include "vfs/block/tests/kernel_pages_pin.h"
#include <cstring>
#include <vector>

#include "memory/space/fault.h"
#include "memory/space/pagetable.h"
#include "vfs/block/async_io.h"
#include "vfs/block/async_io_internal.h"
#include "vfs/block/block_request.h"
#include "vfs/block/direct_io.h"
#include "vfs/tests/block_fixture.h"

namespace kern {
namespace {

constexpr direct_io_pin_fn fake_pin = kernel_pages_pin;

// Pins at most this many pages of a call, then fails as an unmapped address would.
long pin_budget = -1;
long budget_pin(uptr start, long count, bool write, page_record** pages) {
    if (pin_budget == 0)
        return -efault;
    if (pin_budget > 0 && count > pin_budget)
        count = pin_budget;
    pin_budget -= count;
    return fake_pin(start, count, write, pages);
}

// Allocates on create: the run asked for (up to the next mapped block) from the next free
// device blocks, marked fresh.
u64 next_fresh = 40;
int allocating_get_block(inode_record* inode, u64 block, block_buffer* b, int create) {
    scripted_file* f = current_file;
    if (!f->blocks.count(block) && create) {
        u32 want = b->size >> inode->block_bits;
        for (u32 i = 0; i < want && !f->blocks.count(block + i); ++i)
            f->blocks[block + i] = next_fresh++;
        scripted_get_block(inode, block, b, create);
        bb_set(b, bb_fresh);
        return 0;
    }
    return scripted_get_block(inode, block, b, create);
}

class direct_io_test : public block_test {
protected:
    u8* user = nullptr;
    static constexpr u32 user_pages = 8;
    scripted_file f;
    direct_io_pin_fn saved = nullptr;

    void SetUp() override {
        block_test::SetUp();
        ASSERT_EQ(zero_page_init(), 0);
        saved = direct_io_pin;
        direct_io_pin = fake_pin;
        user = static_cast<u8*>(pages_alloc_exact(user_pages * page_size, alloc_kernel));
        ASSERT_NE(user, nullptr);
        std::memset(user, 0xee, user_pages * page_size);
        open_image(1 << 20, true);
        fill_image_pattern(image, 1 << 20);
        make_file(f, 12, 3 * 4096 + 2048);
        f.blocks = {{0, 10}, {1, 11}, {3, 20}};  // block 2 is a hole
        next_fresh = 40;
    }
    void TearDown() override {
        pages_free_exact(user, user_pages * page_size);
        direct_io_pin = saved;
        block_test::TearDown();
    }
    long transfer(int rw, s64 offset, u32 user_offset, u32 length, u32 flags = 0,
                  get_block_fn get_block = scripted_get_block, direct_io_submit_fn submit = nullptr) {
        io_segment seg{u32(uptr(user) + user_offset), length};
        return direct_io_entry(rw, nullptr, &f.inode, dev, &seg, offset, 1, get_block, nullptr, submit, flags);
    }
    bool matches_disk(u32 user_offset, u64 disk_offset, u32 n) {
        auto d = file_bytes(disk_offset, n);
        return std::memcmp(user + user_offset, d.data(), n) == 0;
    }
};

TEST_F(direct_io_test, alignment_to_the_file_block_or_the_logical_block) {
    struct row {
        u16 logical;
        s64 offset;
        u32 user_offset, length;
        long expect;
    } rows[] = {
        {512, 0, 0, 4096, 4096},         // aligned to the file block
        {512, 512, 0, 1024, 1024},       // aligned only to the device's 512
        {4096, 512, 0, 1024, -22},       // not to a 4096 logical block
        {512, 0, 512, 512, 512},         // buffer on a 512 boundary
        {512, 0, 100, 512, -22},         // buffer not on one
        {512, 0, 0, 100, -22},           // length not a multiple
        {512, 4096, 0, 0, 0},            // nothing to read
    };
    for (const row& r : rows) {
        disk->queue.logical_block_size = r.logical;
        EXPECT_EQ(transfer(0, r.offset, r.user_offset, r.length), r.expect)
            << "logical " << r.logical << " offset " << r.offset << " buffer +" << r.user_offset << " length " << r.length;
        if (r.expect > 0) {
            u64 disk = 10 * 4096 + u64(r.offset);
            EXPECT_TRUE(matches_disk(r.user_offset, disk, u32(r.expect)));
        }
    }
    disk->queue.logical_block_size = 0;
}

TEST_F(direct_io_test, holes_read_as_zeros_and_reads_stop_at_the_end_of_file) {
    EXPECT_EQ(transfer(0, 0, 0, 5 * 4096), 3 * 4096 + 2048);
    EXPECT_TRUE(matches_disk(0, 10 * 4096, 2 * 4096));
    for (u32 i = 2 * 4096; i < 3 * 4096; ++i)
        ASSERT_EQ(user[i], 0) << "hole at " << i;
    EXPECT_TRUE(matches_disk(3 * 4096, 20 * 4096, 2048));
    EXPECT_EQ(user[4 * 4096], 0xee) << "nothing past the last mapped block";
    EXPECT_EQ(f.inode.direct_io_count, 0);
}

TEST_F(direct_io_test, a_read_at_or_past_the_size_transfers_nothing) {
    // The size can shrink between the caller's check and the call.
    for (s64 at : {s64(4 * 4096), s64(6 * 4096)}) {
        EXPECT_EQ(transfer(0, at, 0, 4096), 0) << at;
        EXPECT_EQ(user[0], 0xee);
    }
}

TEST_F(direct_io_test, a_write_over_a_hole_inside_the_size_stops_before_it) {
    for (u32 i = 0; i < 4 * 4096; ++i)
        user[i] = u8(i * 13 + 1);
    EXPECT_EQ(transfer(1, 0, 0, 4 * 4096, direct_io_skip_holes), 2 * 4096);
    EXPECT_TRUE(matches_disk(0, 10 * 4096, 2 * 4096));
    EXPECT_FALSE(matches_disk(3 * 4096, 20 * 4096, 4096)) << "nothing written after the hole";
}

TEST_F(direct_io_test, a_partial_write_into_a_fresh_block_zeroes_the_rest_of_it) {
    for (u32 i = 0; i < 512; ++i)
        user[i] = u8(i | 1);
    // File block 5 is new: device block 40; the write covers bytes 1024..1535 of it.
    EXPECT_EQ(transfer(1, 5 * 4096 + 1024, 0, 512, 0, allocating_get_block), 512);
    EXPECT_EQ(f.blocks[5], 40u);
    auto d = file_bytes(40 * 4096, 4096);
    for (u32 i = 0; i < 4096; ++i) {
        if (i >= 1024 && i < 1536)
            ASSERT_EQ(d[i], u8((i - 1024) | 1)) << i;
        else
            ASSERT_EQ(d[i], 0) << "stale disk data at " << i;
    }
    // An existing block keeps what the write does not cover.
    EXPECT_EQ(transfer(1, 1024, 0, 512, 0, allocating_get_block), 512);
    d = file_bytes(10 * 4096, 4096);
    EXPECT_EQ(d[0], image_pattern_byte(10 * 4096));
    EXPECT_EQ(d[2048], image_pattern_byte(10 * 4096 + 2048));
}

TEST_F(direct_io_test, more_requests_than_a_reap_batch) {
    // Every other block is mapped apart from its neighbour: one request per block.
    f.blocks.clear();
    for (u64 b = 0; b < 100; ++b)
        f.blocks[b] = 40 + 2 * b;
    inode_size_write(&f.inode, 100 * 4096);
    u8* big = static_cast<u8*>(pages_alloc_exact(100 * page_size, alloc_kernel));
    ASSERT_NE(big, nullptr);
    io_segment seg{u32(uptr(big)), 100 * 4096};
    EXPECT_EQ(direct_io_entry(0, nullptr, &f.inode, dev, &seg, 0, 1, scripted_get_block, nullptr, nullptr, 0),
              100 * 4096);
    for (u64 b = 0; b < 100; b += 33) {
        auto d = file_bytes((40 + 2 * b) * 4096, 4096);
        EXPECT_EQ(std::memcmp(big + b * 4096, d.data(), 4096), 0) << b;
    }
    for (u32 i = 0; i < 100; ++i)
        EXPECT_EQ(page_ref_count(virt_to_page(big + i * page_size)), 1) << "pin released, page " << i;
    pages_free_exact(big, 100 * page_size);
}

TEST_F(direct_io_test, a_buffer_that_faults_mid_write_leaves_stale_data_nowhere) {
    direct_io_pin = budget_pin;
    for (u32 i = 0; i < 2 * 4096; ++i)
        user[i] = u8(i | 1);
    // Existing blocks: the first page is written, the second block keeps its contents.
    pin_budget = 1;
    EXPECT_EQ(transfer(1, 0, 0, 2 * 4096), -14);
    EXPECT_TRUE(matches_disk(0, 10 * 4096, 4096));
    EXPECT_EQ(file_bytes(11 * 4096, 1)[0], image_pattern_byte(11 * 4096));
    // Fresh blocks (file blocks 6 and 7 at device 40 and 41): the one with no user page is
    // zeroed, never left with what the disk held.
    pin_budget = 1;
    EXPECT_EQ(transfer(1, 6 * 4096, 0, 2 * 4096, 0, allocating_get_block), -14);
    EXPECT_TRUE(matches_disk(0, 40 * 4096, 4096));
    auto d = file_bytes(41 * 4096, 4096);
    for (u32 i = 0; i < 4096; ++i)
        ASSERT_EQ(d[i], 0) << i;
    EXPECT_EQ(page_ref_count(virt_to_page(user)), 1u);
    pin_budget = -1;
}

// The second request is sent only once the first has been reaped and freed: its completion
// comes after the submitter has already emptied the completed list once.
block_request* held;
u32 held_mode;
block_request_destructor_fn first_destructor;
void first_freed(block_request* r) {
    first_destructor(r);
    submit_block_io(held_mode, held);
}
void hold_second(u32 mode, block_request* r, inode_record*, s64 offset) {
    if (offset == 0) {
        first_destructor = r->destructor;
        r->destructor = first_freed;
        submit_block_io(mode, r);
        return;
    }
    held = r;
    held_mode = mode;
}

TEST_F(direct_io_test, the_call_waits_for_completions_that_come_back_one_at_a_time) {
    f.blocks = {{0, 10}, {1, 30}};  // two requests
    inode_size_write(&f.inode, 2 * 4096);
    held = nullptr;
    EXPECT_EQ(transfer(0, 0, 0, 2 * 4096, 0, scripted_get_block, hold_second), 2 * 4096);
    EXPECT_TRUE(matches_disk(0, 10 * 4096, 4096));
    EXPECT_TRUE(matches_disk(4096, 30 * 4096, 4096)) << "returned before the second request came back";
    EXPECT_EQ(page_ref_count(virt_to_page(user + 4096)), 1u) << "the late request released its page";
    EXPECT_EQ(block_completions_run(), 0u);
}

// An asynchronous call returns -529 once its requests are sent; the last completion writes
// the event. Calls that cannot finish that way (a write past the size, a short read) are
// answered synchronously and write none.
std::vector<std::pair<u32, block_request*>> parked;
void park(u32 mode, block_request* r, inode_record*, s64) { parked.push_back({mode, r}); }

TEST_F(direct_io_test, asynchronous_calls_are_finished_by_their_last_completion) {
    async_io_context ctx{};
    spinlock_init(&ctx.lock, "test.ctx");
    spinlock_init(&ctx.ring_lock, "test.ring");
    wait_head_init(&ctx.wait);
    list_init(&ctx.active_list);
    list_init(&ctx.run_list);
    void* ring = pages_alloc_exact(page_size, alloc_kernel | alloc_zero);
    ctx.ring_pages = ctx.inline_pages;
    ctx.inline_pages[0] = virt_to_page(ring);
    ctx.slots = 127;
    auto make = [&] {
        auto* r = static_cast<async_request*>(sized_alloc(sizeof(async_request), alloc_kernel | alloc_zero));
        r->users = 2;
        r->context = &ctx;
        r->user_data = 77;
        list_init(&r->run_link);
        list_add_tail(&r->active_link, &ctx.active_list);
        ctx.active++;
        return r;
    };
    auto event = [&](u32 i) { return reinterpret_cast<async_io_event*>(static_cast<u8*>(ring) + 32 + 32 * i); };
    f.blocks = {{0, 10}, {1, 30}};
    inode_size_write(&f.inode, 2 * 4096);
    parked.clear();
    async_request* r = make();
    io_segment seg{u32(uptr(user)), 2 * 4096};
    EXPECT_EQ(direct_io_entry(0, r, &f.inode, dev, &seg, 0, 1, scripted_get_block, nullptr, park, 0), async_queued);
    ASSERT_EQ(parked.size(), 2u);
    EXPECT_EQ(f.inode.direct_io_count, 1);
    submit_block_io(parked[0].first, parked[0].second);
    block_completions_run();
    EXPECT_EQ(ctx.tail, 0u);
    submit_block_io(parked[1].first, parked[1].second);
    block_completions_run();
    ASSERT_EQ(ctx.tail, 1u);
    EXPECT_EQ(event(0)->user_data, 77u);
    EXPECT_EQ(event(0)->result, 2 * 4096);
    EXPECT_EQ(f.inode.direct_io_count, 0);
    EXPECT_TRUE(matches_disk(0, 10 * 4096, 4096));
    EXPECT_TRUE(matches_disk(4096, 30 * 4096, 4096));
    EXPECT_EQ(page_ref_count(virt_to_page(user)), 1u);
    async_io_request_put(r);
    EXPECT_EQ(ctx.active, 0);

    struct row {
        int rw;
        u32 length;
        long expect;
    } rows[] = {
        {0, 3 * 4096, 2 * 4096},  // reaches the end of the file
        {1, 3 * 4096, -15},       // past the size: a hole (block 2) answered synchronously
    };
    for (const row& w : rows) {
        r = make();
        seg = {u32(uptr(user)), w.length};
        long got = direct_io_entry(w.rw, r, &f.inode, dev, &seg, 0, 1, scripted_get_block, nullptr, nullptr, 0);
        EXPECT_EQ(got, w.expect == -15 ? 2 * 4096 : w.expect) << w.rw;
        EXPECT_EQ(ctx.tail, 1u) << "a synchronous answer wrote an event";
        EXPECT_EQ(f.inode.direct_io_count, 0);
        u32 irq = spinlock_acquire_irqsave(&ctx.lock);
        r->users = 1;
        async_io_request_put_locked(r);
        spinlock_release_irqrestore(&ctx.lock, irq);
    }
    EXPECT_EQ(ctx.active, 0);
    pages_free_exact(ring, page_size);
}

}  // namespace
}  // namespace kern
