// Raw frames in a space with real tables: whole against partial remaps, the bounds of the I/O
// memory map, single insertions into a taken entry, the follows (an anonymous region has no
// raw entry), the range walker, and physical access through the remote-access path, whose
// copy stops at the end of the page it mapped.
#include <cstring>
#include <vector>

#include "base/linear_map.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/raw_frames.h"
#include "memory/space/remote_access.h"
#include "memory/tests/address_space_fixture.h"
#include "x86/paging/memtype.h"

namespace kern {
namespace {

// Shared regions without a backing file: a private anonymous mapping with the shared flag set
// (a file's region could not change its page offset once linked in the file's index).
class raw_frames_test : public address_space_test {
protected:
    region_record* shared_region(uptr address, u32 pages, u32 prot) {
        region_record* r = region_find(space, map_anon(address, pages * user_page, prot));
        r->flags |= rf_shared;
        r->page_offset = 0;  // as a driver's mmap operation finds it: from the file's start
        r->protection = region_page_protection(r->flags);
        return r;
    }
};
constexpr uptr base = 0x10000000;
constexpr u32 rw = rf_read | rf_write;
constexpr u32 device_frame = 0xfe000;  // no page record, no RAM

// The entry a raw frame gets, memory type aside (the tracking picks the type of device memory).
u64 raw_entry(u32 frame, u64 protection) {
    return (pte_make(frame, pte_mask_prot(protection)) | pte_special) & ~u64(memtype_mask);
}
u64 walk_untyped(address_space_record* s, uptr address) { return walk_entry(s, address) & ~u64(memtype_mask); }

TEST_F(raw_frames_test, a_whole_remap_records_its_first_frame_and_a_partial_one_needs_a_shared_region) {
    // The whole of a private writable region, across a 2 MB table boundary.
    uptr whole = map_anon(base + span_2m - 2 * user_page, 4 * user_page, rw);
    region_record* r = region_find(space, whole);
    u32 flags = r->flags;
    ASSERT_EQ(raw_frames_remap(r, whole, device_frame, 4 * user_page, r->protection), 0);
    EXPECT_EQ(r->page_offset, device_frame);
    EXPECT_EQ(r->flags, flags | rf_frame_remap | rf_io | rf_reserved | rf_raw_frames);
    for (u32 i = 0; i < 4; i++)
        EXPECT_EQ(walk_untyped(space, whole + i * user_page), raw_entry(device_frame + i, r->protection)) << i;
    EXPECT_EQ(walk_entry(space, whole + 4 * user_page), 0u);

    // Part of one: refused while the region is private and writable, nothing written.
    uptr priv = map_anon(base + 0x1000000, 4 * user_page, rw);
    region_record* p = region_find(space, priv);
    flags = p->flags;
    EXPECT_EQ(raw_frames_remap(p, priv + user_page, device_frame, user_page, p->protection), -einval);
    EXPECT_EQ(p->flags, flags);
    EXPECT_EQ(walk_entry(space, priv + user_page), 0u);
    // Shared, the same part is mapped (a size short of a page is rounded up), and the page
    // offset keeps its meaning.
    p->flags |= rf_shared;
    u32 offset = p->page_offset;
    ASSERT_EQ(raw_frames_remap(p, priv + user_page, device_frame, 100, p->protection), 0);
    EXPECT_EQ(p->page_offset, offset);
    EXPECT_FALSE(p->flags & rf_frame_remap);
    EXPECT_EQ(walk_entry(space, priv), 0u);
    EXPECT_EQ(walk_untyped(space, priv + user_page), raw_entry(device_frame, p->protection));
    EXPECT_EQ(walk_entry(space, priv + 2 * user_page), 0u);
}

TEST_F(raw_frames_test, io_memory_map_checks_its_bounds_against_the_region) {
    struct bounds_case {
        u64 start, length;
        u32 page_offset;
        int result;
        u32 first_frame;  // the region's page offset afterwards, when mapped
    };
    const bounds_case cases[] = {
        {0xfe000000, 0x2000, 0, 0, 0xfe000},
        {0xfe000800, 0x1800, 0, 0, 0xfe000},   // the start's offset in its page counts
        {0xfe000000, 0x3000, 1, 0, 0xfe001},   // the region begins a page in
        {0xfe000000, 0x1000, 0, -einval, 0},   // shorter than the region
        {0xfe000000, 0x2000, 1, -einval, 0},   // the offset leaves too little
        {0xfe000000, 0x2000, 3, -einval, 0},   // an offset past the pages
        {~0ull - 0xfff, 0x2000, 0, -einval, 0},                  // wraps
        {0xfffffffff000ull, 0x2000, 0, -einval, 0},              // frames past 32 bits
        {0xffffe000ull << 12, 0x2000, 0, 0, 0xffffe000u},        // the highest frames that fit
    };
    uptr at = base;
    for (const bounds_case& k : cases) {
        SCOPED_TRACE(k.start);
        region_record* r = shared_region(at, 2, rf_read);
        uptr a = r->start;
        at += 4 * user_page;
        r->page_offset = k.page_offset;
        EXPECT_EQ(io_memory_map(r, k.start, k.length), k.result);
        if (k.result) {
            EXPECT_EQ(walk_entry(space, a), 0u);
            continue;
        }
        EXPECT_EQ(r->page_offset, k.first_frame);
        EXPECT_EQ(walk_untyped(space, a + user_page), raw_entry(k.first_frame + 1, r->protection));
    }
}

TEST_F(raw_frames_test, insertions_into_a_taken_entry_are_busy_and_leave_it) {
    region_record* r = shared_region(base, 4, rw);
    uptr a = r->start;
    r->flags |= rf_raw_frames;
    EXPECT_EQ(raw_frame_insert(r, a + user_page, device_frame), 0);
    EXPECT_EQ(raw_frame_insert(r, a + user_page, device_frame + 7), -ebusy);
    EXPECT_EQ(walk_untyped(space, a + user_page), raw_entry(device_frame, r->protection));
    EXPECT_EQ(raw_frame_insert(r, a + 4 * user_page, device_frame), -efault);
    EXPECT_EQ(raw_frame_insert(r, a - 1, device_frame), -efault);

    region_record* mixed = shared_region(base + 0x100000, 4, rw);
    uptr m = mixed->start;
    mixed->flags |= rf_mixed;
    EXPECT_EQ(mixed_frame_insert(mixed, m, device_frame + 1), 0);
    EXPECT_EQ(mixed_frame_insert(mixed, m, device_frame + 2), -ebusy);
    EXPECT_EQ(walk_untyped(space, m), raw_entry(device_frame + 1, mixed->protection));
    EXPECT_EQ(mixed_frame_insert(mixed, m + 4 * user_page, device_frame), -efault);

    // A driver's page goes in as a page: a reference and a mapping, no special bit.
    region_record* dr = shared_region(base + 0x200000, 2, rw);
    uptr d = dr->start;
    page_record* page = pages_alloc(alloc_kernel | alloc_zero, 0);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(driver_page_insert(dr, d, page), 0);
    EXPECT_TRUE(dr->flags & rf_driver_pages);
    EXPECT_EQ(walk_entry(space, d), pte_make(page_to_pfn(page), pte_mask_prot(dr->protection)));
    EXPECT_EQ(page_ref_count(page), 2u);
    EXPECT_EQ(driver_page_insert(dr, d, page), -ebusy);
    EXPECT_EQ(page_ref_count(page), 2u);
    EXPECT_EQ(driver_page_insert(dr, d + 2 * user_page, page), -efault);
    ASSERT_EQ(region_unmap(space, d, 2 * user_page), 0);
    EXPECT_EQ(page_ref_count(page), 1u);  // the unmap gave the mapping's reference back
    page_ref_drop(page);
}

TEST_F(raw_frames_test, follows_find_raw_entries_only) {
    uptr anon = map_anon(base, 2 * user_page, rw);
    ASSERT_EQ(fault(anon, true) & fault_error_set, 0u);
    region_record* ar = region_find(space, anon);
    u64 frame = 0, prot = 0, phys = 0;
    EXPECT_EQ(raw_frame_follow(ar, anon, &frame), -einval);
    EXPECT_EQ(region_follow_physical(ar, anon, 0, &prot, &phys), -einval);
    u64* e = nullptr;
    spinlock* lock = nullptr;
    EXPECT_EQ(raw_entry_follow(space, anon, &e, &lock), 0);  // present: the lock is held
    ASSERT_EQ(lock, &space->table_lock);
    spinlock_release(lock);
    EXPECT_EQ(raw_entry_follow(space, anon + user_page, &e, &lock), -einval);  // empty entry
    EXPECT_EQ(raw_entry_follow(space, base + span_1g, &e, &lock), -einval);    // no tables

    region_record* r = shared_region(base + span_2m, 2, rf_read);
    uptr ro = r->start;
    ASSERT_EQ(io_memory_map(r, u64(device_frame) << 12, 2 * user_page), 0);
    EXPECT_EQ(raw_frame_follow(r, ro + user_page, &frame), 0);
    EXPECT_EQ(frame, device_frame + 1u);
    EXPECT_EQ(region_follow_physical(r, ro + user_page + 5, 0, &prot, &phys), 0);
    EXPECT_EQ(phys, u64(device_frame + 1) << 12);
    EXPECT_EQ(prot & ~u64(memtype_mask), raw_entry(0, r->protection) & 0xfff);
    EXPECT_EQ(region_follow_physical(r, ro, 1, &prot, &phys), -einval);  // a write lookup, read-only
}

struct apply_record {
    address_space_record* space;
    std::vector<uptr> seen;
    u32 stop_after;
    bool locked_each_time = true;
};

int apply_count(u64* entry, page_record* table, uptr address, void* data) {
    auto* a = static_cast<apply_record*>(data);
    a->seen.push_back(address);
    if (spinlock_try_acquire(&a->space->table_lock)) {  // it should have been held
        a->locked_each_time = false;
        spinlock_release(&a->space->table_lock);
    }
    // The entry lies in the table named.
    if (virt_to_page(entry) != table) return -1000;
    return a->seen.size() == a->stop_after ? 77 : 0;
}

TEST_F(raw_frames_test, the_range_walker_calls_back_per_entry_under_the_lock_and_stops_at_a_result) {
    apply_record a{space, {}, 0};
    uptr start = base + span_2m - 2 * user_page;
    ASSERT_EQ(pagetable_range_apply(space, start, 4 * user_page, apply_count, &a), 0);
    ASSERT_EQ(a.seen.size(), 4u);
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(a.seen[i], start + i * user_page);
    EXPECT_TRUE(a.locked_each_time);
    apply_record b{space, {}, 3};
    EXPECT_EQ(pagetable_range_apply(space, start, 4 * user_page, apply_count, &b), 77);
    EXPECT_EQ(b.seen.size(), 3u);
}

TEST_F(raw_frames_test, physical_access_copies_up_to_the_page_end_and_remote_access_goes_on) {
    // Frames of the legacy window, real memory of the test window outside the fake node.
    constexpr u32 frame = 0xb8;
    auto* bytes = static_cast<u8*>(phys_to_virt(uptr(frame) << 12));
    for (u32 i = 0; i < 2 * user_page; i++) bytes[i] = u8(i * 5 + 1);
    static const region_operation_table raw_ops = {.remote_access = physical_memory_access};
    region_record* r = shared_region(base, 2, rw);
    uptr a = r->start;
    r->ops = &raw_ops;
    ASSERT_EQ(io_memory_map(r, u64(frame) << 12, 2 * user_page), 0);

    u8 buf[2 * user_page];
    EXPECT_EQ(physical_memory_access(r, a + 10, buf, 50, 0), 50);
    EXPECT_EQ(std::memcmp(buf, bytes + 10, 50), 0);
    EXPECT_EQ(physical_memory_access(r, a + user_page - 16, buf, 100, 0), 16);  // cut at the page end
    EXPECT_EQ(std::memcmp(buf, bytes + user_page - 16, 16), 0);
    std::memset(buf, 0xab, 8);
    EXPECT_EQ(physical_memory_access(r, a + user_page + 4, buf, 8, 1), 8);
    EXPECT_EQ(bytes[user_page + 4], 0xab);
    EXPECT_EQ(bytes[user_page + 12], u8((user_page + 12) * 5 + 1));
    // The remote-access path goes page by page through the slot.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(remote_memory_access_space(space, a + 100, buf, int(user_page), 0), int(user_page));
    EXPECT_EQ(std::memcmp(buf, bytes + 100, user_page), 0);
    // Read-only: a write lookup fails.
    r->flags &= ~rf_write;
    u64* e = pagetable_entry_find(space, a);
    pte_store(e, pte_read(e) & ~pte_write);
    EXPECT_EQ(physical_memory_access(r, a, buf, 4, 1), -einval);
    std::memset(bytes, 0, 2 * user_page);
}

}  // namespace
}  // namespace kern
