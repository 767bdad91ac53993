// The reclaim, out-of-memory and page-cache classes as one table: fired with known values,
// their sizes, the words at their offsets and the printed lines; then the real operations
// (a cache-shrink run, the adjustment setters, a page entering and leaving a file) fire their
// events with what they did.
#include <cstdio>
#include <functional>
#include <string>

#include "core/process/task_record.h"
#include "core/signals/signal_records.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/page_cache_trace.h"
#include "memory/cache/shrinker.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/oom_kill.h"
#include "memory/reclaim/reclaim.h"
#include "memory/reclaim/reclaim_trace.h"
#include "sched/rcu/rcu.h"
#include "trace/events/tests/event_fixture.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

extern trace_event_desc trace_event_reclaim_thread_sleep, trace_event_reclaim_thread_wakeup,
    trace_event_reclaim_wake_request, trace_event_reclaim_direct_begin, trace_event_reclaim_group_begin,
    trace_event_reclaim_soft_begin, trace_event_reclaim_direct_end, trace_event_reclaim_group_end,
    trace_event_reclaim_soft_end, trace_event_reclaim_shrink_start, trace_event_reclaim_shrink_end,
    trace_event_reclaim_lru_isolate, trace_event_reclaim_group_lru_isolate, trace_event_reclaim_write_page,
    trace_event_reclaim_shrink_inactive, trace_event_oom_adjust, trace_event_page_cache_add,
    trace_event_page_cache_delete;

namespace event_testing {
namespace {

// Objects left in the test cache: a scan of n frees up to n of them.
long test_cache_objects;
// The answer is the number of objects left, not the number freed. The subtraction is capped, so
// the count stops at 0: batches of 256 take 700 to 444, 188 and 0. A scan count of 0 frees nothing
// and just reports the count.
long test_cache_shrink(shrink_callback_record*, shrink_request* request) {
    long n = long(request->scan_count);
    test_cache_objects -= n < test_cache_objects ? n : test_cache_objects;
    return test_cache_objects;
}

std::string hex(u32 v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}
// Pointers are recorded as 32-bit words, so the expected values are cut to the same width.
u32 low_word(const void* p) { return u32(uptr(p)); }

// Beyond installing the events, the fixture gives the test task a signal record and a handler
// table, which the adjustment setters need, and a command name too long for its field.
class reclaim_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_reclaim_thread_sleep, &tracepoint_reclaim_thread_wakeup,
                    &tracepoint_reclaim_wake_request, &tracepoint_reclaim_direct_begin,
                    &tracepoint_reclaim_group_begin, &tracepoint_reclaim_soft_begin, &tracepoint_reclaim_direct_end,
                    &tracepoint_reclaim_group_end, &tracepoint_reclaim_soft_end, &tracepoint_reclaim_shrink_start,
                    &tracepoint_reclaim_shrink_end, &tracepoint_reclaim_lru_isolate,
                    &tracepoint_reclaim_group_lru_isolate, &tracepoint_reclaim_write_page,
                    &tracepoint_reclaim_shrink_inactive, &tracepoint_oom_adjust, &tracepoint_page_cache_add,
                    &tracepoint_page_cache_delete});
        for (trace_event_desc* d :
             {&trace_event_reclaim_thread_sleep, &trace_event_reclaim_thread_wakeup,
              &trace_event_reclaim_wake_request, &trace_event_reclaim_direct_begin, &trace_event_reclaim_group_begin,
              &trace_event_reclaim_soft_begin, &trace_event_reclaim_direct_end, &trace_event_reclaim_group_end,
              &trace_event_reclaim_soft_end, &trace_event_reclaim_shrink_start, &trace_event_reclaim_shrink_end,
              &trace_event_reclaim_lru_isolate, &trace_event_reclaim_group_lru_isolate,
              &trace_event_reclaim_write_page, &trace_event_reclaim_shrink_inactive, &trace_event_oom_adjust,
              &trace_event_page_cache_add, &trace_event_page_cache_delete})
            install_listed(d);
        sig.oom_score_adjust = 0;
        task.signal_record = &sig;
        task.handler_table = &handlers;
        // Copies 16 bytes of the longer literal and then overwrites the last with the terminator,
        // which leaves the 15 characters "a-long-command-".
        std::memcpy(task.command_name, "a-long-command-name", 16);
        task.command_name[15] = 0;
    }
    void TearDown() override {
        // Both records are members of this fixture, so the task must let go of them before they
        // are destroyed.
        task.signal_record = nullptr;
        task.handler_table = nullptr;
        // Empties the stock of preloaded tree nodes, which page-cache insertions can leave filled,
        // before the base fixture is taken down.
        radix_preload_drain();
        event_test::TearDown();
    }
    process_signal_record sig{};
    signal_handler_table handlers{};
};

// Signed fields keep their sign, the 64-bit delta its high word, the command name is cut to
// 15 bytes and zero-filled, and the flag words print as names.
TEST_F(reclaim_events_test, every_class_records_and_prints_its_fields) {
    // A real page is needed because the expected lines contain the frame number derived from its
    // address.
    page_record* page = pages_alloc(alloc_kernel, 0);
    ASSERT_NE(page, nullptr);
    const page_record* p = page;
    const u32 pw = low_word(page), pfn = page_to_pfn(page);
    static shrink_callback_record cache{};
    cache.shrink = test_cache_shrink;
    const shrink_callback_record* s = &cache;
    const u32 sw = low_word(&cache), fw = u32(reinterpret_cast<uptr>(&test_cache_shrink));
    // One structure feeds both shrink events. In order it holds carried, flags, pages scanned,
    // list pages, objects, delta, total, pending and result; the start event takes the first
    // seven, the end event carried, pending, result and total. The delta of 2^32 + 7 prints as
    // 4294967303 and would print as 7 if its high word were lost.
    shrink_callback_trace share = {-5, 0xd0, 32, 1000, 640, (u64(1) << 32) | 7, 80, 3, -1};
    const shrink_callback_trace* t = &share;
    // Scanned, taken and requested differ (40, 36, 32), so an exchange of these fields would show
    // in the words as well as in the line.
    lru_isolate_trace batch = {3, 32, 40, 36, 4, 1, 2, isolate_inactive, 1};
    const lru_isolate_trace* b = &batch;
    const task_record* self = &task;

    static superblock_record sb{};
    static inode_record file{};
    static file_mapping_record mapping{};
    // The major number sits above bit 20 and the minor below it, so this prints as 8:1.
    sb.device_number = (8u << 20) | 1;
    file.sb = &sb;
    file.number = 4711;
    mapping.owner = &file;
    // The event finds the device by following page, mapping, inode and superblock, so each link of
    // the chain has to be set.
    page->owner = &mapping;
    // The printed offset is in bytes: index 3 x 4096 = 12288.
    page->index = 3;
    // A device's own inode has no superblock: its device number names it.
    static inode_record device_inode{};
    static file_mapping_record device_mapping{};
    device_inode.number = 9;
    device_inode.device_number = (3u << 20) | 64;
    device_mapping.owner = &device_inode;

    const std::string cache_words = "record=" + hex(sw) + " callback=" + hex(fw);
    // A row gives the event's name, the call that fires it, the record size, the words at their
    // offsets, the printed line and, where needed, single bytes. The common part is 12 bytes, so
    // three 4-byte fields make 24. A word entry with 8 in the middle is a 64-bit value; the delta
    // lies at 40, a multiple of eight.
    const event_row rows[] = {
        {"reclaim_thread_sleep", [] { tracepoint_fire(tracepoint_reclaim_thread_sleep, s32(0)); }, 16, {{12, 0}},
         "reclaim_thread_sleep: node=0"},
        {"reclaim_thread_wakeup", [] { tracepoint_fire(tracepoint_reclaim_thread_wakeup, s32(0), s32(3)); }, 20,
         {{12, 0}, {16, 3}}, "reclaim_thread_wakeup: node=0 order=3"},
        {"reclaim_wake_request", [] { tracepoint_fire(tracepoint_reclaim_wake_request, s32(0), 1u, s32(2)); }, 24,
         {{12, 0}, {16, 1}, {20, 2}}, "reclaim_wake_request: node=0 zone=1 order=2"},
        {"reclaim_direct_begin", [] { tracepoint_fire(tracepoint_reclaim_direct_begin, 2u, s32(1), 0x201dau); }, 24,
         {{12, 2}, {16, 1}, {20, 0x201da}}, "reclaim_direct_begin: order=2 may_write=1 alloc_flags=0x201da"},
        {"reclaim_soft_begin", [] { tracepoint_fire(tracepoint_reclaim_soft_begin, 0u, s32(0), 0x200dau); }, 24,
         {{12, 0}, {16, 0}, {20, 0x200da}}, "reclaim_soft_begin: order=0 may_write=0 alloc_flags=0x200da"},
        {"reclaim_group_end", [] { tracepoint_fire(tracepoint_reclaim_group_end, 0x80000001u); }, 16,
         {{12, 0x80000001u}}, "reclaim_group_end: freed=2147483649"},
        {"reclaim_shrink_start", [&] { tracepoint_fire(tracepoint_reclaim_shrink_start, s, t); }, 52,
         {{12, sw}, {16, fw}, {20, u32(-5)}, {24, 0xd0}, {28, 32}, {32, 1000}, {36, 640}, {40, 8, (u64(1) << 32) | 7},
          {48, 80}},
         "reclaim_shrink_start: " + cache_words +
             " carried=-5 alloc_flags=0xd0 pages_scanned=32 lru_pages=1000 objects=640 delta=4294967303 total=80"},
        {"reclaim_shrink_end", [&] { tracepoint_fire(tracepoint_reclaim_shrink_end, s, t); }, 36,
         {{12, sw}, {16, fw}, {20, u32(-5)}, {24, 3}, {28, u32(-1)}, {32, 80}},
         "reclaim_shrink_end: " + cache_words + " carried=-5 pending=3 result=-1 total=80"},
        {"reclaim_lru_isolate", [&] { tracepoint_fire(tracepoint_reclaim_lru_isolate, b); }, 48,
         {{12, 3}, {16, 32}, {20, 40}, {24, 36}, {28, 4}, {32, 1}, {36, 2}, {40, isolate_inactive}, {44, 1}},
         "reclaim_lru_isolate: order=3 requested=32 scanned=40 taken=36 block_taken=4 block_dirty=1 "
         "block_failed=2 mode=1 file=1"},
        {"reclaim_write_page",
         [&] { tracepoint_fire(tracepoint_reclaim_write_page, p, reclaim_trace_file | reclaim_trace_async); }, 20,
         {{12, pw}, {16, 0xa}},
         "reclaim_write_page: page=" + hex(pw) + " pfn=" + std::to_string(pfn) + " flags=file|async"},
        {"reclaim_shrink_inactive",
         [] {
             // Six 4-byte fields after the common 12 bytes make 36. The two flags combine to 0x14
             // in the record and appear by name in the line.
             tracepoint_fire(tracepoint_reclaim_shrink_inactive, s32(0), s32(1), 32u, 30u, 12u,
                             reclaim_trace_mixed | reclaim_trace_sync);
         },
         36, {{12, 0}, {16, 1}, {20, 32}, {24, 30}, {28, 12}, {32, 0x14}},
         "reclaim_shrink_inactive: node=0 zone=1 scanned=32 freed=30 priority=12 flags=mixed|sync"},
        {"oom_adjust", [&] { tracepoint_fire(tracepoint_oom_adjust, self, s32(-1000)); }, 36,
         {{12, 42}, {32, u32(-1000)}}, "oom_adjust: pid=42 comm=a-long-command- adjustment=-1000",
         {{16, 'a'}, {30, '-'}, {31, 0}}},
        {"page_cache_add", [&] { tracepoint_fire(tracepoint_page_cache_add, p); }, 28,
         {{12, pw}, {16, 4711}, {20, 3}, {24, (8u << 20) | 1}},
         "page_cache_add: dev 8:1 ino 4711 page=" + hex(pw) + " pfn=" + std::to_string(pfn) + " ofs=12288"},
        {"page_cache_delete",
         [&] {
             // The owner is changed just for this call and restored before the lambda returns. The
             // line is printed later, so its 3:64 and inode 9 must come from the record and not
             // from the page.
             page->owner = &device_mapping;
             tracepoint_fire(tracepoint_page_cache_delete, p);
             page->owner = &mapping;
         },
         28, {{12, pw}, {16, 9}, {20, 3}, {24, (3u << 20) | 64}},
         "page_cache_delete: dev 3:64 ino 9 page=" + hex(pw) + " pfn=" + std::to_string(pfn) + " ofs=12288"},
    };
    check_event_rows(rows, "reclaim");
    // The table also holds events of the oom and page_cache groups, so these are switched off by
    // name, separately from the reclaim group.
    events_set_clear_by_name(nullptr, "oom", nullptr, 0);
    events_set_clear_by_name(nullptr, "page_cache", nullptr, 0);
    // The page was never inserted into the mapping's tree; its owner was set by hand and is
    // cleared by hand before the page is given back.
    page->owner = nullptr;
    page_ref_drop(page);
}

// Off, a site writes nothing.
TEST_F(reclaim_events_test, a_site_records_nothing_while_its_event_is_off) {
    EXPECT_EQ(tracepoint_reclaim_shrink_inactive.enabled, 0);
    // Calls the site directly, as the rows of the table do, but with no event enabled beforehand.
    tracepoint_fire(tracepoint_reclaim_shrink_inactive, s32(0), s32(1), 1u, 1u, 1u, s32(0));
    EXPECT_TRUE(records().empty());
}

// A cache of 700 objects, 64 pages scanned of 99: delta = 4 x 64 x 700 / 100 = 1792, cut to
// twice the cache (1400); five batches of 256 run (the third empties the cache, the last
// answer is 0) and 120 stay pending.
TEST_F(reclaim_events_test, a_shrink_run_records_its_share_and_what_it_left) {
    static shrink_callback_record cache{};
    cache.shrink = test_cache_shrink;
    cache.seeks = 1;
    // Sets the step of the run: a total of 1400 gives five full batches, 1280 objects, and a rest
    // of 120, smaller than a batch and therefore not scanned.
    cache.batch = 256;
    test_cache_objects = 700;
    shrink_callback_register(&cache);
    // Cleared after registration, so that the run carries nothing over and both records show 0 at
    // offset 20.
    cache.deferred = 0;
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "reclaim_shrink_start", 1), 0);
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "reclaim_shrink_end", 1), 0);
    shrink_request request = {0xd0, 0};
    // The arguments are the 64 pages scanned and the 99 pages on the lists. The formula divides by
    // 99 + 1, so an empty list would not divide by zero.
    long freed = cache_shrink_run(&request, 64, 99);
    events_set_clear_by_name(nullptr, "reclaim", nullptr, 0);
    // The callback sits on a global list, so it is taken off before another test's reclaim can
    // call it.
    shrink_callback_unregister(&cache);
    // Counts objects really freed, 256 + 256 + 188, and not the 1280 that were asked for.
    EXPECT_EQ(freed, 700);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(at<u32>(recs[0], 12), low_word(&cache));
    EXPECT_EQ(at<s32>(recs[0], 20), 0);
    EXPECT_EQ(at<u32>(recs[0], 24), 0xd0u);
    EXPECT_EQ(at<u32>(recs[0], 28), 64u);
    EXPECT_EQ(at<u32>(recs[0], 32), 99u);
    EXPECT_EQ(at<u32>(recs[0], 36), 700u);
    // The delta is recorded as computed, before the cut; the total at offset 48 has the cut
    // applied.
    EXPECT_EQ(at<u64>(recs[0], 40), 1792u);
    EXPECT_EQ(at<s32>(recs[0], 48), 1400);
    EXPECT_EQ(at<u32>(recs[1], 12), low_word(&cache));
    EXPECT_EQ(at<s32>(recs[1], 20), 0);
    EXPECT_EQ(at<s32>(recs[1], 24), 120);
    EXPECT_EQ(at<s32>(recs[1], 28), 0);
    // In the end record the total is what remains after the batches, 1400 - 1280, which equals the
    // pending count because nothing was carried in.
    EXPECT_EQ(at<s32>(recs[1], 32), 120);
    // The rest is kept in the callback record, from where a later run carries it over.
    EXPECT_EQ(cache.deferred, 120);
}

// Both setters and a store through the process's file record the adjustment the process holds.
TEST_F(reclaim_events_test, the_adjustment_setters_record_the_stored_value) {
    ASSERT_EQ(events_set_clear_by_name(nullptr, "oom", nullptr, 1), 0);
    EXPECT_EQ(oom_adjustment_set(300), 0);
    // The swap stores its second value only if the first is the current one. The 300 set just
    // before matches, so -1000 goes in.
    oom_adjustment_swap(300, -1000);
    oom_adjustment_swap(300, 5);   // not the current value: nothing stored
    events_set_clear_by_name(nullptr, "oom", nullptr, 0);
    EXPECT_EQ(sig.oom_score_adjust, -1000);
    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    // The refused swap still fires the event, and its record has the value in force, -1000, not
    // the 5 it was offered.
    const s32 expected[] = {300, -1000, -1000};
    for (u32 i = 0; i < 3; i++) {
        EXPECT_EQ(at<s32>(recs[i], 12), 42);
        // Building the string from a pointer stops at the first zero, so this checks the
        // terminator along with the text.
        EXPECT_EQ(std::string(recs[i].data() + 16), "a-long-command-");
        EXPECT_EQ(at<s32>(recs[i], 32), expected[i]) << i;
    }
}

// A page entering a file's tree and leaving it names the file's inode and device.
TEST_F(reclaim_events_test, a_page_entering_and_leaving_a_file_names_its_inode) {
    static superblock_record sb{};
    static inode_record file{};
    sb.device_number = (8u << 20) | 2;
    file.sb = &sb;
    file.number = 12;
    file_mapping_record m{};
    file_mapping_init(&m, &file, alloc_kernel, nullptr);
    page_record* page = pages_alloc(alloc_kernel, 0);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(events_set_clear_by_name(nullptr, "page_cache", nullptr, 1), 0);
    ASSERT_EQ(page_cache_insert(page, &m, 5, alloc_kernel), 0);
    // Deletion is done under the page lock. page_cache_insert returns with the page unlocked, so
    // the lock is taken here; page_cache_insert_lru, used in the zone test, returns with it held.
    page_lock(page);
    page_cache_delete(page);
    page_unlock_and_wake(page);
    events_set_clear_by_name(nullptr, "page_cache", nullptr, 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    // Both records must be alike, so the delete event has to read the page's owner before the page
    // is detached from it.
    for (const std::string& r : recs) {
        EXPECT_EQ(at<u32>(r, 12), low_word(page));
        EXPECT_EQ(at<u32>(r, 16), 12u);
        EXPECT_EQ(at<u32>(r, 20), 5u);
        EXPECT_EQ(at<u32>(r, 24), sb.device_number);
    }
    // Gives back the reference from the allocation, which the test kept so that the page outlived
    // its removal from the cache.
    page_ref_drop(page);
}

// A zone pass at priority 0 over 40 clean cached pages: the batches it isolates add up to the
// pages, each inactive shrink names the zone and frees what it took, asynchronously, of file
// pages; direct reclaim over the whole node brackets its pass with its order and result.
TEST_F(reclaim_events_test, a_zone_pass_and_direct_reclaim_record_their_work) {
    static inode_record file{};
    file.number = 5;
    file_mapping_record m{};
    file_mapping_init(&m, &file, alloc_kernel, nullptr);
    page_record* first = nullptr;
    for (u32 i = 0; i < 40; i++) {
        page_record* p = pages_alloc(alloc_kernel, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(page_cache_insert_lru(p, &m, i, alloc_kernel), 0);
        page_unlock_and_wake(p);
        // Drops the allocation's reference and leaves the page to the cache. A page with a further
        // holder could not be reclaimed, and the pass would free fewer than 40.
        page_ref_drop(p);
        // Remembered just to find the zone; after the pass the page is free and the pointer is not
        // used again.
        if (!first) first = p;
    }
    // New pages wait in a per-processor batch before they join the lists. Without this drain the
    // pass would miss those still waiting.
    lru_drain_this_cpu();
    zone_record* z = page_zone(first);
    reclaim_control rc{};
    // A goal that cannot be reached, so the pass does not stop early because it has freed enough.
    rc.to_reclaim = ~0u;
    rc.alloc_flags = alloc_kernel;
    rc.may_write = 1;
    rc.may_unmap = 1;
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "reclaim_lru_isolate", 1), 0);
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "reclaim_shrink_inactive", 1), 0);
    // Priority 0 makes the pass consider the whole list and not a fraction of it, so 40 pages are
    // enough to be scanned.
    lru_shrink_zone(z, &rc, 0);
    events_set_clear_by_name(nullptr, "reclaim", nullptr, 0);
    ASSERT_EQ(rc.reclaimed, 40u);
    u32 requested = 0, taken = 0, freed = 0, isolations = 0, shrinks = 0;
    for (const std::string& r : records()) {
        // With just two events enabled, the size tells them apart: 48 bytes for an isolation, 36
        // for a shrink.
        if (r.size() == 48) {
            isolations++;
            EXPECT_EQ(at<s32>(r, 12), 0);                  // order
            requested += at<u32>(r, 16);
            EXPECT_EQ(at<u32>(r, 20), at<u32>(r, 24));     // every page scanned was taken
            // The three block counters stay 0, because an order 0 pass takes single pages and no
            // neighbours.
            EXPECT_EQ(at<u32>(r, 28) + at<u32>(r, 32) + at<u32>(r, 36), 0u);
            EXPECT_EQ(at<u32>(r, 40), isolate_inactive);
            EXPECT_EQ(at<s32>(r, 44), 1);
            taken += at<u32>(r, 24);
        } else {
            ASSERT_EQ(r.size(), 36u);
            shrinks++;
            EXPECT_EQ(at<s32>(r, 16), zone_idx(z));
            // Every page scanned was also freed: they are clean, unmapped and held by nobody else.
            EXPECT_EQ(at<u32>(r, 20), at<u32>(r, 24));
            EXPECT_EQ(at<u32>(r, 28), 0u);
            EXPECT_EQ(at<s32>(r, 32), reclaim_trace_file | reclaim_trace_async);
            freed += at<u32>(r, 24);
        }
    }
    // The 40 pages are taken as 32 + 8, and each isolation is followed by one shrink record.
    EXPECT_EQ(isolations, 2u);
    EXPECT_EQ(shrinks, 2u);
    EXPECT_EQ(requested, 40u);   // a batch of 32, then the 8 left
    EXPECT_EQ(taken, 40u);
    EXPECT_EQ(freed, 40u);

    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "reclaim_direct_begin", 1), 0);
    ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, "reclaim_direct_end", 1), 0);
    // The list of cached pages has been reclaimed by now, so no fixed number is expected; the end
    // record is compared with the returned value instead.
    u32 result = direct_reclaim(alloc_kernel, 2, &memory_node.zonelist);
    events_set_clear_by_name(nullptr, "reclaim", nullptr, 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(at<u32>(recs[0], 12), 2u);
    // Direct reclaim was given no write setting here; the 1 in the record is its own choice.
    EXPECT_EQ(at<s32>(recs[0], 16), 1);
    EXPECT_EQ(at<u32>(recs[0], 20), u32(alloc_kernel));
    EXPECT_EQ(at<u32>(recs[1], 12), result);
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
