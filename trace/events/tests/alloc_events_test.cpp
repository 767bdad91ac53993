// The allocators' event classes as a table (sizes, words at their offsets, printed lines with
// frame numbers and flag names), and the real page and object allocators firing them.
#include <algorithm>
#include <functional>

#include "memory/pages/alloc_trace.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/slab.h"
#include "trace/event_filter.h"
#include "trace/events/tests/event_fixture.h"

namespace kern {

extern trace_event_desc trace_event_sized_alloc, trace_event_cache_alloc, trace_event_sized_alloc_node,
    trace_event_cache_alloc_node, trace_event_block_free, trace_event_cache_free, trace_event_page_free,
    trace_event_page_free_batched, trace_event_page_alloc, trace_event_page_take, trace_event_page_drain,
    trace_event_page_fallback;

namespace event_testing {
namespace {

class alloc_events_test : public event_test {
protected:
    void SetUp() override {
        event_test::SetUp();
        points_set({&tracepoint_sized_alloc, &tracepoint_cache_alloc, &tracepoint_sized_alloc_node,
                    &tracepoint_cache_alloc_node, &tracepoint_block_free, &tracepoint_cache_free,
                    &tracepoint_page_free, &tracepoint_page_free_batched, &tracepoint_page_alloc,
                    &tracepoint_page_take, &tracepoint_page_drain, &tracepoint_page_fallback});
        for (trace_event_desc* d :
             {&trace_event_sized_alloc, &trace_event_cache_alloc, &trace_event_sized_alloc_node,
              &trace_event_cache_alloc_node, &trace_event_block_free, &trace_event_cache_free, &trace_event_page_free,
              &trace_event_page_free_batched, &trace_event_page_alloc, &trace_event_page_take,
              &trace_event_page_drain, &trace_event_page_fallback})
            install_listed(d);
    }
    // As check_event_rows, for events that the tracing layer's own allocations and frees fire
    // as well: of a row's event, exactly one record holds the row's words, and the listing is
    // read once the events are off.
    template <size_t n>
    static void check_alloc_rows(const event_row (&rows)[n]) {
        for (const event_row& r : rows) {
            SCOPED_TRACE(r.event);
            ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, r.event, 1), 0);
            r.fire();
            ASSERT_EQ(events_set_clear_by_name(nullptr, nullptr, r.event, 0), 0);
            std::vector<std::string> matching;
            for (const std::string& rec : records()) {
                bool all = true;
                for (const record_word& w : r.words) {
                    u64 v = 0;
                    std::memcpy(&v, rec.data() + w.offset, w.size);
                    all = all && v == w.value;
                }
                if (all) matching.push_back(rec);
            }
            ASSERT_EQ(matching.size(), 1u);
            EXPECT_EQ(matching[0].size(), r.size);
        }
        for (const event_row& r : rows) {
            events_set_clear_by_name(nullptr, nullptr, r.event, 1);
            r.fire();
        }
        events_set_clear_by_name(nullptr, "alloc", nullptr, 0);
        std::string text = listing();
        size_t from = 0;
        for (const event_row& r : rows) {
            size_t found = text.find(r.text + "\n", from);
            EXPECT_NE(found, std::string::npos) << r.text << "\n" << text;
            if (found != std::string::npos) from = found;
        }
    }
    // The records of one event type, in order.
    static std::vector<std::string> records_of(const trace_event_desc& d, const std::vector<std::string>& all) {
        std::vector<std::string> out;
        for (const std::string& r : all)
            if (at<u16>(r, 0) == d.output.type) out.push_back(r);
        return out;
    }
};

std::string hex(const void* p) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", u32(uptr(p)));
    return b;
}

// Frame 5000 of the fake node; flag words with a composite name, single bits and a bit without
// a name; a null block has no frame; the fallback's split flag turns at the block order 9.
TEST_F(alloc_events_test, every_class_records_and_prints_its_fields) {
    const page_record* page = pfn_to_page(5000);
    const u32 pa = u32(uptr(page));
    const std::string ps = "page=" + hex(page) + " pfn=5000";
    const void* caller = reinterpret_cast<const void*>(uptr(0xc0101234u));
    const void* object = reinterpret_cast<const void*>(uptr(0xc7654320u));
    const event_row rows[] = {
        {"sized_alloc", [&] { tracepoint_fire(tracepoint_sized_alloc, caller, object, 100u, 128u, 0x80d0u); }, 32,
         {{12, 0xc0101234u}, {16, 0xc7654320u}, {20, 100}, {24, 128}, {28, 0x80d0}},
         "sized_alloc: caller=0xc0101234 object=0xc7654320 bytes_asked=100 bytes_given=128 flags=kernel|zero"},
        {"cache_alloc", [&] { tracepoint_fire(tracepoint_cache_alloc, caller, object, 44u, 48u, 0x2020u); }, 32,
         {{16, 0xc7654320u}, {20, 44}, {24, 48}, {28, 0x2020}},
         "cache_alloc: caller=0xc0101234 object=0xc7654320 bytes_asked=44 bytes_given=48 flags=atomic|0x2000"},
        {"sized_alloc_node",
         [&] { tracepoint_fire(tracepoint_sized_alloc_node, caller, object, 9000u, 16384u, 0u, s32(-1)); }, 36,
         {{16, 0xc7654320u}, {20, 9000}, {24, 16384}, {28, 0}, {32, 0xffffffffu}},
         "sized_alloc_node: caller=0xc0101234 object=0xc7654320 bytes_asked=9000 bytes_given=16384 flags=none "
         "node=-1"},
        {"cache_alloc_node",
         [&] { tracepoint_fire(tracepoint_cache_alloc_node, caller, object, 8u, 8u, 0xd0u, s32(0)); }, 36,
         {{16, 0xc7654320u}, {32, 0}}, "cache_alloc_node: caller=0xc0101234 object=0xc7654320 bytes_asked=8 bytes_given=8 flags=kernel node=0"},
        {"block_free", [&] { tracepoint_fire(tracepoint_block_free, caller, object); }, 20,
         {{12, 0xc0101234u}, {16, 0xc7654320u}}, "block_free: caller=0xc0101234 object=0xc7654320"},
        {"cache_free", [&] { tracepoint_fire(tracepoint_cache_free, caller, object); }, 20, {{12, 0xc0101234u}, {16, 0xc7654320u}},
         "cache_free: caller=0xc0101234 object=0xc7654320"},
        {"page_free", [&] { tracepoint_fire(tracepoint_page_free, page, 3u); }, 20, {{12, pa}, {16, 3}},
         "page_free: " + ps + " order=3"},
        {"page_free_batched", [&] { tracepoint_fire(tracepoint_page_free_batched, page, s32(1)); }, 20,
         {{12, pa}, {16, 1}}, "page_free_batched: " + ps + " cold=1"},
        {"page_alloc", [&] { tracepoint_fire(tracepoint_page_alloc, page, 0u, 0x200dau, s32(2)); }, 28,
         {{12, pa}, {16, 0}, {20, 0x200da}, {24, 2}}, "page_alloc: " + ps + " order=0 flags=user_movable type=2"},
        {"page_alloc",
         [&] {
             tracepoint_fire(tracepoint_page_alloc, static_cast<const page_record*>(nullptr), 11u, 0x200001d2u, s32(0));
         },
         28, {{12, 0}, {16, 11}, {20, 0x200001d2u}},
         "page_alloc: page=0x0 pfn=none order=11 flags=kernel_high|cold|0x20000000 type=0"},
        {"page_take", [&] { tracepoint_fire(tracepoint_page_take, page, 0u, s32(1)); }, 24, {{12, pa}, {16, 0}, {20, 1}},
         "page_take: " + ps + " order=0 type=1 refill=1"},
        {"page_take", [&] { tracepoint_fire(tracepoint_page_take, page, 2u, s32(3)); }, 24, {{12, pa}, {16, 2}, {20, 3}},
         "page_take: " + ps + " order=2 type=3 refill=0"},
        {"page_drain", [&] { tracepoint_fire(tracepoint_page_drain, page, 0u, s32(2)); }, 24, {{12, pa}, {20, 2}},
         "page_drain: " + ps + " order=0 type=2"},
        {"page_fallback",
         [&] { tracepoint_fire(tracepoint_page_fallback, page, s32(0), s32(8), s32(0), s32(2)); }, 32,
         {{12, pa}, {16, 0}, {20, 8}, {24, 0}, {28, 2}},
         "page_fallback: " + ps + " order=0 taken_order=8 block_order=9 type=0 taken_type=2 split=1 same_type=0"},
        {"page_fallback",
         [&] { tracepoint_fire(tracepoint_page_fallback, page, s32(9), s32(10), s32(1), s32(1)); }, 32,
         {{12, pa}, {16, 9}, {20, 10}},
         "page_fallback: " + ps + " order=9 taken_order=10 block_order=9 type=1 taken_type=1 split=0 same_type=1"},
    };
    check_alloc_rows(rows);
}

// The signed fields are declared signed for filters, pointers and sizes unsigned.
TEST_F(alloc_events_test, fields_are_declared_with_their_signedness) {
    struct expect {
        trace_event_desc* d;
        const char* name;
        int is_signed;
    };
    for (const expect& e : {expect{&trace_event_sized_alloc_node, "node", 1}, {&trace_event_sized_alloc, "object", 0},
                            {&trace_event_page_free_batched, "cold", 1}, {&trace_event_page_fallback, "taken_order", 1},
                            {&trace_event_page_alloc, "type", 1}, {&trace_event_page_alloc, "order", 0}}) {
        SCOPED_TRACE(e.name);
        const trace_field_record* f = filter_field_find(trace_event_fields(e.d), e.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->is_signed, u32(e.is_signed));
        EXPECT_EQ(f->size, 4u);
    }
}

// The real allocators fire their events; with the events off the same calls write nothing.
TEST_F(alloc_events_test, the_allocators_fire_at_their_operations) {
    void* off = sized_alloc(100, alloc_kernel);
    object_free(off);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(tracepoint_sized_alloc.enabled, 0);

    ASSERT_EQ(events_set_clear_by_name(nullptr, "alloc", nullptr, 1), 0);
    EXPECT_EQ(tracepoint_sized_alloc.enabled, 1);
    void* block = sized_alloc(100, alloc_kernel);
    object_free(block);
    void* large = sized_alloc(9000, alloc_kernel);
    object_free(large);
    page_record* p = page_alloc_core(alloc_kernel, 1, &memory_node.zonelist, nullptr);
    pages_free_block(p, 1);
    page_record* single = page_alloc_core(alloc_kernel | alloc_cold, 0, &memory_node.zonelist, nullptr);
    list_node list;
    list_init(&list);
    list_add(&single->link, &list);
    __atomic_store_n(&single->ref_count, 0, __ATOMIC_RELAXED);
    page_list_free(&list, true);
    cpu_page_lists_drain(0);
    ASSERT_EQ(events_set_clear_by_name(nullptr, "alloc", nullptr, 0), 0);
    auto all = records();

    auto sized = records_of(trace_event_sized_alloc, all);
    auto has_object = [](const std::vector<std::string>& rs, const void* o, u32 offset) {
        return std::any_of(rs.begin(), rs.end(), [&](const std::string& r) { return at<u32>(r, offset) == u32(uptr(o)); });
    };
    ASSERT_TRUE(has_object(sized, block, 16));
    for (const std::string& r : sized) {
        if (at<u32>(r, 16) == u32(uptr(block))) {
            EXPECT_EQ(at<u32>(r, 20), 100u);
            EXPECT_EQ(at<u32>(r, 24), 128u);
            EXPECT_EQ(at<u32>(r, 28), alloc_kernel);
            EXPECT_NE(at<u32>(r, 12), 0u);   // this test's own call site
        }
        if (at<u32>(r, 16) == u32(uptr(large))) {
            EXPECT_EQ(at<u32>(r, 24), 16384u);
        }
    }
    EXPECT_TRUE(has_object(sized, large, 16));
    auto freed = records_of(trace_event_block_free, all);
    EXPECT_TRUE(has_object(freed, block, 16));
    EXPECT_TRUE(has_object(freed, large, 16));

    auto allocs = records_of(trace_event_page_alloc, all);
    EXPECT_TRUE(has_object(allocs, p, 12));
    EXPECT_TRUE(has_object(allocs, single, 12));
    auto page_frees = records_of(trace_event_page_free, all);
    EXPECT_TRUE(has_object(page_frees, p, 12));
    EXPECT_TRUE(has_object(page_frees, single, 12));
    auto batched = records_of(trace_event_page_free_batched, all);
    ASSERT_EQ(batched.size(), 1u);
    EXPECT_EQ(at<u32>(batched[0], 12), u32(uptr(single)));
    EXPECT_EQ(at<s32>(batched[0], 16), 1);
    // The order-1 block came from the buddy lists under the zone lock, the single page went
    // back through this CPU's list.
    EXPECT_TRUE(has_object(records_of(trace_event_page_take, all), p, 12));
    EXPECT_TRUE(has_object(records_of(trace_event_page_drain, all), single, 12));
}

}  // namespace
}  // namespace event_testing
}  // namespace kern
