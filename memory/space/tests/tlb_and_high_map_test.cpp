// TLB shoot-downs with host threads as CPUs, entry updates stored whole, the mended commit
// limits, shared anonymous faults, taking every lock with a signal pending, and persistent
// high-memory mappings.
#include <atomic>
#include <thread>

#include "memory/space/commit.h"
#include "memory/space/high_map.h"
#include "memory/space/rmap.h"
#include "memory/tests/address_space_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "sched/core/run_queue.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

using tlb_test = address_space_test;
constexpr uptr base = 0x10000000;

// CPU 1 has the space loaded (active or lazy) and answers flush requests until told to stop.
struct remote_cpu {
    std::atomic<int> stop{0};
    std::atomic<int> ready{0};
    std::thread thread;
    void start(address_space_record* s, u32 mode) {
        thread = std::thread([this, s, mode] {
            host_set_current_cpu(1);
            this_cpu(tlb_state_active_space) = s;
            this_cpu(tlb_state_mode) = mode;
            __atomic_fetch_or(&s->cpu_mask, 2u, __ATOMIC_SEQ_CST);
            ready = 1;
            while (!stop) tlb_flush_poll_host();
            this_cpu(tlb_state_active_space) = nullptr;
            this_cpu(tlb_state_mode) = 0;
        });
        while (!ready) std::this_thread::yield();
    }
    void finish() {
        stop = 1;
        thread.join();
    }
};

TEST_F(tlb_test, a_flush_reaches_the_cpu_that_has_the_space_and_a_lazy_one_drops_out) {
    tlb_flush_vectors_register();
    u32 saved = cpu_online_word;
    cpu_online_word = 3;
    {
        remote_cpu cpu1;
        cpu1.start(space, tlb_mode_active);
        u32 before = tlb_flushes_received[1];
        mm_tlb_flush(space);  // returns only once CPU 1 has flushed
        EXPECT_EQ(tlb_flushes_received[1], before + 1);
        EXPECT_TRUE(space->cpu_mask & 2);
        cpu1.finish();
    }
    space->cpu_mask = 0;
    {
        remote_cpu cpu1;
        cpu1.start(space, tlb_mode_lazy);
        u32 before = tlb_flushes_received[1];
        mm_tlb_flush(space);
        EXPECT_EQ(tlb_flushes_received[1], before + 1);
        EXPECT_FALSE(space->cpu_mask & 2);  // left lazy mode: no further flushes are sent there
        mm_tlb_flush(space);
        EXPECT_EQ(tlb_flushes_received[1], before + 1);
        cpu1.finish();
    }
    // Nobody else has it: no request at all.
    u32 before = tlb_flushes_received[1];
    mm_tlb_flush(space);
    EXPECT_EQ(tlb_flushes_received[1], before);
    cpu_online_word = saved;
}

// Pages of an unmap, and how many of them were already free when the space's TLB was flushed.
struct unmap_watch {
    static inline page_record* pages[8];
    static inline u32 count = 0;
    static inline u32 freed_at_first_flush = ~0u;
    static void on_cr_write(int n, u32) {
        if (n != 3 || freed_at_first_flush != ~0u) return;
        freed_at_first_flush = 0;
        for (u32 i = 0; i < count; i++) freed_at_first_flush += page_ref_count(pages[i]) == 0;
    }
};

TEST_F(tlb_test, with_one_cpu_online_an_unmap_frees_no_page_before_its_flush) {
    u32 saved = cpu_online_word;
    cpu_online_word = 1;
    address_space_load(space);  // CPU 0 runs the space: its flush is a CR3 reload
    // Three pages in each of two last-level tables: the unmap passes a reschedule point
    // between them.
    map_anon(base, 2 * span_2m, rf_read | rf_write);
    unmap_watch::count = 0;
    for (uptr a : {base, base + user_page, base + 5 * user_page, base + span_2m, base + span_2m + user_page,
                   base + 2 * span_2m - user_page}) {
        ASSERT_EQ(fault(a, true) & fault_error_set, 0u);
        unmap_watch::pages[unmap_watch::count++] = pfn_to_page(u32(pte_frame(walk_entry(space, a))));
    }
    unmap_watch::freed_at_first_flush = ~0u;
    hw_fake().cr_writer = unmap_watch::on_cr_write;
    EXPECT_EQ(region_unmap(space, base, 2 * span_2m), 0);
    hw_fake().cr_writer = nullptr;
    EXPECT_EQ(unmap_watch::freed_at_first_flush, 0u);  // a flush came, and before any free
    for (u32 i = 0; i < unmap_watch::count; i++) EXPECT_EQ(page_ref_count(unmap_watch::pages[i]), 0u);
    this_cpu(tlb_state_active_space) = nullptr;
    this_cpu(tlb_state_mode) = 0;
    space->cpu_mask = 0;
    cpu_online_word = saved;
}

TEST_F(tlb_test, entry_updates_store_all_eight_bytes_or_nothing) {
    map_anon(base, user_page, rf_read | rf_write);
    region_record* r = region_find(space, base);
    u64 e = pte_make(0x12345, 0x25) | pte_nx;
    u64 slot = e;
    EXPECT_EQ(pte_update_access(r, base, &slot, e, true), 0);
    EXPECT_EQ(slot, e);
    // A change of both words (a frame above 4 GB, no-execute off) lands whole.
    u64 n = pte_make(0x123456, 0x67);
    EXPECT_EQ(pte_update_access(r, base, &slot, n, false), 1);
    EXPECT_EQ(slot, e);  // without the write flag nothing is written
    EXPECT_EQ(pte_update_access(r, base, &slot, n, true), 1);
    EXPECT_EQ(slot, n);
}

TEST_F(tlb_test, strict_commit_limit_neither_wraps_nor_goes_below_zero) {
    u32 saved_mode = overcommit_mode, saved_ratio = overcommit_ratio_percent, saved_ram = ram_pages_total;
    overcommit_mode = overcommit_never;
    // 0x3000000 pages at 100 %: the product does not fit 32 bits, and 32-bit arithmetic would
    // allow a tenth of it.
    ram_pages_total = 0x3000000;
    overcommit_ratio_percent = 100;
    s64 committed = batched_counter_read(&committed_pages_counter);
    u32 ask = u32(0x2000000 - (committed > 0 ? committed : 0));
    EXPECT_EQ(commit_charge_check(nullptr, ask, true), 0);
    commit_uncharge(ask);
    // Ratio 0 with a space's own share to subtract: 0, not a wrapped huge allowance.
    overcommit_ratio_percent = 0;
    space->total_pages = 3200;
    EXPECT_EQ(commit_charge_check(space, 1, false), -enomem);
    space->total_pages = 0;
    overcommit_mode = saved_mode;
    overcommit_ratio_percent = saved_ratio;
    ram_pages_total = saved_ram;
}

TEST_F(tlb_test, shared_anonymous_memory_is_an_unlinked_in_memory_file) {
    map_anon(base, 2 * user_page, rf_read | rf_write, map_shared | map_anonymous);
    region_record* r = region_find(space, base);
    ASSERT_NE(r->file, nullptr);
    inode_record* inode = r->file->mapping->owner;
    EXPECT_EQ(inode->link_count, 0u);
    EXPECT_EQ(inode_size_read(inode), s64(2 * user_page));
    EXPECT_EQ(fault(base + user_page, true) & fault_bus_error, 0u);
    *walk_byte(space, base + user_page + 7) = 'q';
    // The byte is in the file's page, not in a private copy.
    page_record* p = page_cache_find(r->file->mapping, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<char*>(page_address(p))[7], 'q');
    EXPECT_EQ(pte_frame(walk_entry(space, base + user_page)), page_to_pfn(p));
    page_ref_drop(p);
}

TEST_F(tlb_test, taking_every_lock_with_a_signal_pending_leaves_none_held) {
    map_anon(base, user_page, rf_read | rf_write);
    fault(base, true);  // gives the region an anonymous record
    anon_region_record* root = region_find(space, base)->anon->root;
    rw_sem_write(&space->region_sem);
    thread_flag_set(current_thread(), tif_signal_pending);
    EXPECT_EQ(address_space_lock_all(space), -eintr);
    thread_flag_clear(current_thread(), tif_signal_pending);
    ASSERT_EQ(mutex_try_acquire(&root->mutex), 1);
    mutex_release(&root->mutex);
    EXPECT_EQ(address_space_lock_all(space), 0);
    EXPECT_EQ(mutex_try_acquire(&root->mutex), 0);
    address_space_unlock_all(space);
    ASSERT_EQ(mutex_try_acquire(&root->mutex), 1);
    mutex_release(&root->mutex);
    rw_sem_release_write(&space->region_sem);
}

TEST_F(tlb_test, persistent_maps_count_users_and_unused_slots_go_at_the_flush) {
    // Two pages whose records say high memory for the test; the window's entries are only
    // looked at, never used.
    page_record* high = pages_alloc(alloc_kernel, 1);
    u32 zone_bits = high[0].flags & page_zone_mask;
    for (int i = 0; i < 2; i++) high[i].flags = (high[i].flags & ~page_zone_mask) | (u32(zone_highmem) << pg_zone_shift);
    page_record* low = pages_alloc(alloc_kernel, 0);
    EXPECT_EQ(high_page_address(low), page_address(low));
    EXPECT_EQ(high_page_address(&high[0]), nullptr);
    void* a = high_page_map(&high[0]);
    void* b = high_page_map(&high[0]);
    EXPECT_EQ(a, b);
    void* c = high_page_map(&high[1]);
    EXPECT_NE(a, c);
    u32 slot = u32((uptr(a) - high_map_base) / 4096);
    EXPECT_EQ(high_map_counts[slot], 3u);
    high_page_unmap(&high[0]);
    high_page_unmap(&high[0]);
    EXPECT_EQ(high_map_counts[slot], 1u);       // mapped but unused: kept until a flush
    EXPECT_EQ(high_page_address(&high[0]), a);
    high_map_flush_unused();
    EXPECT_EQ(high_map_counts[slot], 0u);
    EXPECT_EQ(high_map_table_entries()[slot], 0u);
    EXPECT_EQ(high_page_address(&high[0]), nullptr);
    EXPECT_EQ(high_page_address(&high[1]), c);  // still in use
    high_page_unmap(&high[1]);
    high_map_flush_unused();
    for (int i = 0; i < 2; i++) high[i].flags = (high[i].flags & ~page_zone_mask) | zone_bits;
    pages_free_block(high, 1);
    page_ref_drop(low);
}

}  // namespace
}  // namespace kern
