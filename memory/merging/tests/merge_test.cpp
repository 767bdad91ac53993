// Identical-page merging on real page tables of the fake node: pages are written through
// faults, advised mergeable, and the scanner's batches run by hand.
#include <cstring>

#include "core/signals/signal_records.h"
#include "memory/merging/merge.h"
#include "memory/pages/page_alloc.h"
#include "memory/reclaim/lru.h"
#include "memory/space/mlock.h"
#include "memory/space/rmap.h"
#include "memory/tests/address_space_fixture.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Judges the merge scanner by the counters, page-table entries and page contents it leaves behind.
// A typical test fills pages with map_filled, registers them with advise and calls full_scan
// twice: the first scan over fresh pages only records checksums, the next acts on those that did
// not change. The counters, the cursor and the run mode are global, so state would leak between
// tests if the fixture did not drop its space and scan until no item is left. A test that
// allocates a further space has to put it itself.
constexpr uptr base = 0x10000000;

class merge_test : public address_space_test {
protected:
    // root_task.stack points here while a test runs. The interrupted unmerge test raises its
    // pending signal in this record, so the pointer must stay valid until the last scan or store
    // is over.
    alignas(8) thread_record thread{};
    process_signal_record signals{};
    signal_handler_table handlers{};
    void SetUp() override {
        address_space_test::SetUp();
        root_task.stack = &thread;
        ASSERT_EQ(merge_caches_init(), 0);
        // Drains the LRU batches of every CPU from the calling context. A page waiting in such a
        // batch can carry an extra reference, and an extra reference keeps a page from being
        // merged.
        merge_batches_drain = [] {
            for (int cpu = 0; cpu < max_cpus; cpu++) lru_drain_cpu(cpu);
            return 0;
        };
        merge_run_mode = merge_run_merge;
    }
    // The order matters: the space is put first, because the scan that follows frees the items of
    // exited spaces, and only then can the item count be expected to be zero. The pending signal
    // is cleared in case a failed assertion left a test early.
    void TearDown() override {
        merge_run_mode = merge_run_stop;
        thread_flag_clear(&thread, tif_signal_pending);
        if (space) {
            address_space_put(space);
            space = nullptr;
        }
        full_scan();  // frees what is left of exited spaces
        EXPECT_EQ(merge_stats.items, 0u);
        address_space_test::TearDown();
        root_task.stack = nullptr;
    }
    // The run-mode store changes the writer's out-of-memory score: it needs the records of one.
    long store_mode(const char* text) {
        // The length passed on leaves out the terminator, so an accepted text returns its own
        // length. Both pointers go back to null before returning, so the rest of the test runs
        // without these records.
        root_task.signal_record = &signals;
        root_task.handler_table = &handlers;
        long r = merge_run_mode_store(text, strlen(text));
        root_task.signal_record = nullptr;
        root_task.handler_table = nullptr;
        return r;
    }
    // Maps n pages and fills page i with fill(i) through write faults.
    uptr map_filled(address_space_record* s, uptr at, u32 n, u8 (*fill)(u32)) {
        long a = region_map_core(s, nullptr, at, n * page_size, 3, map_private | map_anonymous, 0);
        // The result is an address or an error in one long. Comparing it with the wanted address
        // catches an error as well as a mapping placed elsewhere.
        EXPECT_EQ(uptr(a), at);
        for (u32 i = 0; i < n; i++) {
            // The write fault has to come before the fill: it puts a frame behind the address,
            // which walk_byte then finds through the page table.
            EXPECT_EQ(fault(at + i * page_size, true, s) & fault_error_set, 0u);
            std::memset(walk_byte(s, at + i * page_size), fill(i), page_size);
        }
        return at;
    }
    long advise(address_space_record* s, uptr at, u32 n, int advice) {
        return advice_core(s, at, n * page_size, advice);
    }
    // Runs batches until the scan number moves, which means the cursor has passed the end of the
    // registered spaces. After a partial batch it therefore finishes the current scan instead of
    // starting a fresh one. With no space registered it returns at once, and the limit of 100
    // batches ends the loop if the number never moves.
    void full_scan() {
        u32 start = merge_cursor.scan_number;
        for (int i = 0; i < 100 && merge_cursor.scan_number == start && !list_empty(&merge_scan_head.scan_link); i++)
            merge_scan_batch(1000);
    }
    u32 frame(address_space_record* s, uptr a) { return u32(pte_frame(walk_entry(s, a))); }
    bool writable(address_space_record* s, uptr a) { return walk_entry(s, a) & pte_write; }
    // The write fault breaks sharing first. The store goes straight to the frame the entry names,
    // so without the fault it would change the byte for every mapping of a shared page.
    void write_byte(address_space_record* s, uptr a, u8 v) {
        ASSERT_EQ(fault(a, true, s) & fault_error_set, 0u);
        *walk_byte(s, a) = v;
    }
    // The unstable tree's members in order, each once, with parents that lead back up.
    u32 unstable_tree_size() {
        u32 n = 0;
        // The limit of 1000 ends the walk if damaged links form a loop; the tests hold far fewer
        // items.
        for (rbtree_node* x = rbtree_first(&merge_unstable_root); x && n < 1000; x = rbtree_next(x)) n++;
        return n;
    }
    // One shared frame with n mappings counts as 1 shared and n - 1 sharing, so four equal pages
    // give 1 and 3. Pages waiting in the unstable tree count as unshared.
    void expect_counts(u32 shared, u32 sharing, u32 unshared) {
        EXPECT_EQ(merge_stats.shared, shared);
        EXPECT_EQ(merge_stats.sharing, sharing);
        EXPECT_EQ(merge_stats.unshared, unshared);
    }
};

u8 all_same(u32) { return 0x5a; }
u8 all_distinct(u32 i) { return u8(i + 1); }
u8 two_kinds(u32 i) { return i & 1 ? 0x11 : 0x22; }

TEST_F(merge_test, equal_pages_share_after_two_visits_and_a_write_breaks_sharing) {
    uptr a = map_filled(space, base, 4, all_same);
    ASSERT_EQ(advise(space, a, 4, 12), 0);
    EXPECT_TRUE(space->flags & space_flag_mergeable);
    full_scan();  // first visit: checksums only
    expect_counts(0, 0, 0);
    EXPECT_EQ(merge_stats.items, 4u);
    full_scan();
    expect_counts(1, 3, 0);
    u32 f = frame(space, a);
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(frame(space, a + i * page_size), f);
        EXPECT_FALSE(writable(space, a + i * page_size));
    }
    page_record* shared = pfn_to_page(f);
    EXPECT_TRUE(page_is_merged(shared));
    // Four mappings read as 3, so map_count is one less than the number of mappings. After one of
    // them is copied away it reads 2.
    EXPECT_EQ(shared->map_count, 3);
    // Each mapping of the shared frame still counts as an anonymous page of the space, so merging
    // does not lower this number, and the copy made below does not raise it.
    EXPECT_EQ(space->resident[resident_anon], 4);
    // A write copies: the writer gets its own page, the others keep the shared one.
    write_byte(space, a + page_size, 0x77);
    EXPECT_NE(frame(space, a + page_size), f);
    EXPECT_EQ(*walk_byte(space, a + page_size), 0x77);
    EXPECT_EQ(*walk_byte(space, a + page_size + 1), 0x5a);
    EXPECT_EQ(*walk_byte(space, a), 0x5a);
    EXPECT_EQ(shared->map_count, 2);
    EXPECT_EQ(space->resident[resident_anon], 4);
    full_scan();
    // The rewritten page shows up in no count yet: its checksum changed, so this scan only
    // recorded the new one.
    expect_counts(1, 2, 0);
    u32 flags = 0;
    EXPECT_GE(page_referenced(shared, true, nullptr, &flags), 0);
}

TEST_F(merge_test, scan_decisions) {
    // With two_kinds, pages 0 and 2 hold 0x22 and pages 1 and 3 hold 0x11. That makes two shared
    // frames with one further mapping each, hence 2 shared and 2 sharing.
    struct {
        const char* what;
        u8 (*fill)(u32);
        u32 shared, sharing, unshared;
    } cases[] = {
        {"distinct pages stay in the unstable tree", all_distinct, 0, 0, 4},
        {"two contents make two shared pages", two_kinds, 2, 2, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(merge_caches_init(), 0);
        address_space_record* s = address_space_alloc();
        map_filled(s, base, 4, c.fill);
        ASSERT_EQ(advise(s, base, 4, 12), 0);
        full_scan();
        full_scan();
        expect_counts(c.shared, c.sharing, c.unshared);
        for (u32 i = 0; i < 4; i++) EXPECT_EQ(*walk_byte(s, base + i * page_size + 100), c.fill(i));
        address_space_put(s);
        // Putting the space does not free its items at once; the scanner does that on its next
        // pass. The counts must be back at zero before the next case starts.
        full_scan();
        EXPECT_EQ(merge_stats.items, 0u);
        expect_counts(0, 0, 0);
    }
}

TEST_F(merge_test, a_changing_page_waits_for_equal_checksums) {
    uptr a = map_filled(space, base, 2, all_same);
    ASSERT_EQ(advise(space, a, 2, 12), 0);
    full_scan();
    // Written and put back between the visits: the checksums still match, the pages merge.
    write_byte(space, a + page_size + 7, 0x5b);
    write_byte(space, a + page_size + 7, 0x5a);
    full_scan();
    expect_counts(1, 1, 0);
    uptr b = map_filled(space, base + 0x100000, 2, all_distinct);
    ASSERT_EQ(advise(space, b, 2, 12), 0);
    full_scan();
    // The pages held 1 and 2 when their checksums were taken. The scan after this change sees a
    // new checksum for page 0 and only records it, so the merge comes one scan later.
    std::memset(walk_byte(space, b), 2, page_size);  // page 0 now equals page 1, but it just changed
    full_scan();
    EXPECT_NE(frame(space, b), frame(space, b + page_size));
    full_scan();
    EXPECT_EQ(frame(space, b), frame(space, b + page_size));
}

TEST_F(merge_test, an_extra_reference_keeps_the_page_writable_and_unmerged) {
    uptr a = map_filled(space, base, 2, all_same);
    page_record* held = pfn_to_page(frame(space, a));
    page_ref_get(held);  // as I/O in flight would
    ASSERT_EQ(advise(space, a, 2, 12), 0);
    full_scan();
    full_scan();
    EXPECT_EQ(frame(space, a), page_to_pfn(held));
    EXPECT_TRUE(writable(space, a));
    EXPECT_NE(frame(space, a), frame(space, a + page_size));
    // Both checksums are known by now, so after the reference is dropped a single scan is enough
    // to merge the two.
    expect_counts(0, 0, 1);  // the other page waits in the unstable tree
    page_ref_drop(held);
    full_scan();
    expect_counts(1, 1, 0);
}

TEST_F(merge_test, stale_stable_nodes_are_dropped) {
    uptr a = map_filled(space, base, 2, all_same);
    ASSERT_EQ(advise(space, a, 2, 12), 0);
    full_scan();
    full_scan();
    expect_counts(1, 1, 0);
    // Both copies written: the shared page is freed, its node is stale.
    write_byte(space, a, 1);
    write_byte(space, a + page_size, 2);
    uptr b = map_filled(space, base + 0x100000, 2, all_same);
    ASSERT_EQ(advise(space, b, 2, 12), 0);
    full_scan();
    full_scan();
    // The new pair has the contents of the freed shared page, so its lookup must not end up at
    // that old node. The two rewritten pages, now different from each other, are the 2 unshared.
    expect_counts(1, 1, 2);
    EXPECT_EQ(frame(space, b), frame(space, b + page_size));
    EXPECT_EQ(*walk_byte(space, b + 9), 0x5a);
}

TEST_F(merge_test, volatile_count_is_never_negative) {
    // The shown value is the first counter less the other three, stopped at zero: 5 - 3 gives 2,
    // while 2 - 3 and 0 - 3 give 0.
    struct {
        merge_counters c;
        u32 shown;
    } cases[] = {{{5, 1, 1, 1}, 2}, {{2, 1, 1, 1}, 0}, {{0, 0, 3, 0}, 0}};
    // The real counters are put back afterwards, because TearDown checks them.
    merge_counters saved = merge_stats;
    for (auto& c : cases) {
        merge_stats = c.c;
        EXPECT_EQ(merge_volatile_count(), c.shown);
    }
    merge_stats = saved;
}

TEST_F(merge_test, run_mode_settings) {
    struct {
        const char* text;
        // An accepted text returns the number of bytes taken, a trailing newline included, so
        // "1\n" gives 2. Empty, negative, non-numeric and out-of-range texts give -22.
        long result;
    } cases[] = {{"3", -22}, {"x", -22}, {"", -22}, {"-1", -22}, {"1\n", 2}, {"0", 1}};
    for (auto& c : cases) EXPECT_EQ(store_mode(c.text), c.result) << c.text;
    u32 v = 7;
    // 4294967296 is 2^32, one more than a u32 can hold, so it must be refused instead of being
    // stored as 0.
    EXPECT_EQ(merge_u32_setting_store(&v, "4294967296", 10), -22);
    EXPECT_EQ(merge_u32_setting_store(&v, "200\n", 4), 4);
    EXPECT_EQ(v, 200u);
}

TEST_F(merge_test, run_mode_2_unmerges_everything_and_stops) {
    uptr a = map_filled(space, base, 3, all_same);
    ASSERT_EQ(advise(space, a, 3, 12), 0);
    full_scan();
    full_scan();
    expect_counts(1, 2, 0);
    EXPECT_EQ(store_mode("2"), 1);
    EXPECT_EQ(merge_run_mode, merge_run_unmerge);
    // The scan number starts over along with the emptied item set, so no item is left that carries
    // an older number.
    EXPECT_EQ(merge_cursor.scan_number, 0u);
    EXPECT_EQ(merge_stats.items, 0u);
    expect_counts(0, 0, 0);
    EXPECT_NE(frame(space, a), frame(space, a + page_size));
    for (u32 i = 0; i < 3; i++) EXPECT_EQ(*walk_byte(space, a + i * page_size + 5), 0x5a);
    EXPECT_EQ(signals.oom_score_adjust, 0);  // restored after the unmerge
}

// An interrupted unmerge must not leave items that a later scan takes for members of its new
// unstable tree: erasing such an item would unlink nodes of the new tree.
u8 high_distinct(u32 i) { return u8(0x80 + i); }

TEST_F(merge_test, interrupted_unmerge_leaves_the_unstable_tree_sound) {
    address_space_record* first = address_space_alloc();
    map_filled(first, base, 4, all_distinct);
    ASSERT_EQ(advise(first, base, 4, 12), 0);
    map_filled(space, base, 4, high_distinct);
    ASSERT_EQ(advise(space, base, 4, 12), 0);
    full_scan();
    // Six of the eight pages are visited, so the unstable tree holds six members and the cursor
    // stands inside the second space when the unmerge starts.
    merge_scan_batch(6);  // the error comes in the middle of a scan
    expect_counts(0, 0, 6);
    EXPECT_EQ(unstable_tree_size(), 6u);
    thread_flag_set(&thread, tif_signal_pending);
    // The pending signal cuts the unmerge short. The store then reports an error and leaves the
    // mode at stop, not at unmerge.
    EXPECT_EQ(store_mode("2"), -512);
    EXPECT_EQ(merge_run_mode, merge_run_stop);
    thread_flag_clear(&thread, tif_signal_pending);
    merge_run_mode = merge_run_merge;
    for (int i = 0; i < 3; i++) {
        full_scan();
        // The tree is walked node by node and compared with the counter, so a lost or leftover
        // node shows up in the scan where it happens.
        EXPECT_EQ(unstable_tree_size(), merge_stats.unshared) << "scan " << i;
    }
    expect_counts(0, 0, 8);
    std::memset(walk_byte(space, base), 0x81, page_size);  // now equal to page 1
    full_scan();
    full_scan();
    // Page 0 took the contents of page 1, so the eight pages are now one shared frame, one further
    // mapping and six unshared.
    expect_counts(1, 1, 6);
    address_space_put(first);
}

TEST_F(merge_test, scan_number_wraps) {
    // Six scans carry the number from 0xfd to 0x103, across the point where its low byte returns
    // to zero. Items visited before and after that point must still be told apart correctly.
    merge_cursor.scan_number = 0xfd;
    uptr a = map_filled(space, base, 3, all_distinct);
    ASSERT_EQ(advise(space, a, 3, 12), 0);
    for (int i = 0; i < 6; i++) full_scan();
    EXPECT_EQ(merge_cursor.scan_number, 0x103u);
    expect_counts(0, 0, 3);
    // Page 1 now equals page 2, which was filled with 3, so one pair merges and page 0 stays
    // unshared.
    std::memset(walk_byte(space, a + page_size), 3, page_size);
    full_scan();
    full_scan();
    expect_counts(1, 1, 1);
}

TEST_F(merge_test, advice_13_breaks_sharing_and_excluded_regions_stay_unmarked) {
    uptr a = map_filled(space, base, 2, all_same);
    ASSERT_EQ(advise(space, a, 2, 12), 0);
    full_scan();
    full_scan();
    EXPECT_EQ(frame(space, a), frame(space, a + page_size));
    ASSERT_EQ(advise(space, a, 2, 13), 0);
    EXPECT_NE(frame(space, a), frame(space, a + page_size));
    EXPECT_FALSE(region_find(space, a)->flags & rf_mergeable);
    full_scan();
    EXPECT_EQ(merge_stats.items, 0u);
    // Shared, special, huge-page and already mergeable regions are left as they are.
    address_space_record* other = address_space_alloc();
    region_record r{};
    r.owner = other;
    // Each kind is tried alone on top of a plain read-write region. The advice returns 0 and must
    // leave the flags word exactly as it was.
    for (u32 kind : {rf_shared, rf_may_share, rf_raw_frames, rf_io, rf_huge, rf_nonlinear, rf_driver_pages, rf_mixed,
                     rf_mergeable}) {
        u32 flags = rf_read | rf_write | kind;
        EXPECT_EQ(merge_advice(&r, base, base + page_size, 12, &flags), 0);
        EXPECT_EQ(flags, rf_read | rf_write | kind) << std::hex << kind;
    }
    EXPECT_FALSE(other->flags & space_flag_mergeable);
    address_space_put(other);
}

TEST_F(merge_test, a_forked_child_maps_the_shared_page_and_joins_it) {
    uptr a = map_filled(space, base, 2, all_same);
    ASSERT_EQ(advise(space, a, 2, 12), 0);
    full_scan();
    full_scan();
    u32 f = frame(space, a);
    address_space_record* child = address_space_duplicate(space);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->flags & space_flag_mergeable);
    EXPECT_EQ(frame(child, a), f);
    full_scan();
    full_scan();
    // Two pages in each of two spaces map one frame: 1 shared and 3 sharing. Once the child is
    // gone, the next scan brings this back to 1 and 1.
    expect_counts(1, 3, 0);
    write_byte(child, a, 9);
    EXPECT_EQ(*walk_byte(space, a), 0x5a);
    EXPECT_EQ(*walk_byte(child, a), 9);
    EXPECT_EQ(frame(space, a), f);
    address_space_put(child);
    full_scan();
    expect_counts(1, 1, 0);
}

TEST_F(merge_test, a_space_exiting_at_the_cursor_keeps_its_slot_until_the_scanner_moves_on) {
    address_space_record* other = address_space_alloc();
    map_filled(other, base, 3, all_same);
    ASSERT_EQ(advise(other, base, 3, 12), 0);
    map_filled(space, base, 3, all_same);
    ASSERT_EQ(advise(space, base, 3, 12), 0);
    full_scan();
    full_scan();
    expect_counts(1, 5, 0);
    // A batch of one page stops the scanner inside the first registered space, which is the state
    // this test needs. Freeing the slot here would leave the cursor pointing at freed memory.
    merge_scan_batch(1);  // the cursor is now on the first registered space's slot
    ASSERT_EQ(merge_cursor.slot->space, other);
    s32 structural = other->structural_count;
    address_space_put(other);
    EXPECT_EQ(merge_cursor.slot->space, other);  // kept for the scanner
    EXPECT_EQ(other->structural_count, structural - 1);  // the slot's reference keeps the record
    // This finishes the pass begun by the single-page batch. The scanner moves off the exited
    // space and drops its three items, leaving the three of the other space.
    full_scan();
    expect_counts(1, 2, 0);
    EXPECT_EQ(merge_stats.items, 3u);
    EXPECT_EQ(*walk_byte(space, base + 2 * page_size), 0x5a);
}

}  // namespace
}  // namespace kern
