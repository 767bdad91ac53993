// Trace events as performance-event sources: a trace-point event opened by the trace event's
// id counts its firings and samples them with the record as raw data; the trace side's
// refusals (no such event, a going module, the rights to raw samples) and its bookkeeping
// (one attached routine for many users, lists and buffers only while used, a stopped add).
#include <cstring>
#include <string>
#include <vector>

#include "base/trace_perf_buffer.h"
#include "memory/space/address_space.h"
#include "services/module_record.h"
#include "trace/events/event_counter.h"
#include "trace/events/event_framework.h"
#include "trace/perf/tests/pmc_probe_event.h"
#include "trace/perf/pmc_ring.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "trace/trace_output.h"

namespace kern {
namespace {

// Opens events by the id of one probe trace event, fires its trace point, and checks the counts,
// the ring bytes and the bookkeeping shared between users. Setup installs the trace point table
// before registering the probe event. Teardown lets the base fixture go first, then expects the
// user counts, lists, buffers and attached routine to be gone before it unregisters the trace
// side. The last test skips the open call and drives init, add, del and destroy on a bare event in
// that order.
class pmc_tracepoint_test : public pmc_test {
protected:
    // Refers to a global descriptor, so a changed module or flags field would carry over into
    // later tests unless it is put back.
    trace_event_desc& desc = pmc_probe_desc;
    tracepoint_record* points[1] = {&tracepoint_pmc_probe_point};
    std::vector<region_record*> regions;

    void SetUp() override {
        pmc_test::SetUp();
        // Takes a begin and an end pointer into this fixture's own array, so the table is valid
        // only as long as the fixture object is.
        tracepoint_builtin_table_set(points, points + 1);
        trace_event_types_forget();
        ASSERT_EQ(trace_output_core_register(), 0);
        ASSERT_EQ(pmc_probe_install(), 0);
    }
    void TearDown() override {
        for (region_record* r : regions) {
            if (r->ops) r->ops->close(r);
            delete r;
        }
        // Must come before the checks below, which expect no event to be using the trace side any
        // more.
        pmc_test::TearDown();
        EXPECT_EQ(desc.counter_users, 0);
        EXPECT_EQ(desc.counter_lists, nullptr);
        EXPECT_EQ(counter_trace_users, 0);
        for (u8* b : counter_trace_buffers) EXPECT_EQ(b, nullptr) << "the buffers go with the last user";
        EXPECT_EQ(tracepoint_pmc_probe_point.enabled, 0);
        trace_events_forget();
        tracepoint_probe_remove(tracepoint_pmc_probe_point.name, nullptr, nullptr);
        tracepoint_pending_commit();
        rcu_callbacks_run();
        // Drops the pointers into `points` before the fixture object that holds them is destroyed.
        tracepoint_builtin_table_set(nullptr, nullptr);
        trace_event_types_forget();
    }
    int open_probe(u64 sample = 0, u64 period = 0) {
        // The selector is the id the trace event was given at registration, so it is read from the
        // descriptor at run time.
        pmc_attributes* a = attr(pmc_kind_tracepoint, desc.output.type);
        a->sample_content = sample;
        a->period_or_frequency = period;
        return open(a);
    }
    static void fire(u32 value) { pmc_probe_fire(value); }
    // The set-filter request with `text` in user memory.
    long set_filter(int fd, const char* text, u32 at = 8192) {
        // The terminator is copied too, so a text of 4095 characters takes 4096 bytes of user
        // memory.
        std::strcpy(reinterpret_cast<char*>(user_good + at), text);
        return control(fd, event_request_filter, uptr(user_good + at));
    }
    int map(int fd, u32 pages) {
        auto* r = new region_record{};
        r->start = 0x10000000;
        r->end = r->start + uptr(pages) * 4096;
        r->flags = rf_shared | rf_read;
        r->file = file_of(fd);
        regions.push_back(r);
        return file_of(fd)->ops->mmap(file_of(fd), r);
    }
    static std::vector<u8> ring_bytes(pmc_ring* r, u32 at, u32 n) {
        std::vector<u8> v(n);
        // Does not wrap over the data area, so it suits only positions below its size. The tests
        // here write at most 160 bytes into a 4096-byte page.
        for (u32 i = 0; i < n; i++) v[i] = r->pages[(at + i) / 4096][(at + i) % 4096];
        return v;
    }
};

TEST_F(pmc_tracepoint_test, events_count_every_firing_and_share_one_attached_routine) {
    int first = open_probe();
    int second = open_probe();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Two counters at two levels: the descriptor counts the events that use it, while
    // counter_trace_users goes up once for the trace event as a whole.
    EXPECT_EQ(desc.counter_users, 2);
    EXPECT_EQ(counter_trace_users, 1);
    EXPECT_EQ(tracepoint_pmc_probe_point.enabled, 1);
    int attached = 0;
    // The probe array ends with an entry whose function is null, and the array itself may be null
    // when nothing is attached.
    for (tracepoint_probe* p = tracepoint_pmc_probe_point.probes; p && p->function; p++) attached++;
    EXPECT_EQ(attached, 1) << "the counter routine is attached once for both";
    for (u32 i = 0; i < 5; i++) fire(i);
    EXPECT_EQ(event_count_read(event_of(first)), 5u);
    EXPECT_EQ(event_count_read(event_of(second)), 5u);

    close_call(first);
    rcu_callbacks_run();
    EXPECT_EQ(desc.counter_users, 1);
    for (u32 i = 0; i < 3; i++) fire(i);
    // 5 + 3 = 8: closing the first event must not detach the routine that the second still relies
    // on.
    EXPECT_EQ(event_count_read(event_of(second)), 8u) << "the second keeps counting";
    close_call(second);
    rcu_callbacks_run();
}

TEST_F(pmc_tracepoint_test, samples_carry_the_trace_record_as_raw_data) {
    int fd = open_probe(sample_ip | sample_raw, 1);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    constexpr u32 n = 4;
    for (u32 i = 0; i < n; i++) fire(0x1000 + i);
    auto* ring = static_cast<pmc_ring*>(e->ring);
    // Each sample: header 8, ip 8, size word 4 and the 20-byte record (16 fields, rounded so
    // that the size word and the record make whole words).
    constexpr u32 sample_size = 8 + 8 + 4 + 20;
    // 4 * 40 = 160 bytes. The record has 12 bytes before its 4-byte value, 16 in all; with the
    // size word that is 20, rounded up to 24, which leaves 20 for the record.
    ASSERT_EQ(ring->control->data_head, u64(n) * sample_size);
    for (u32 i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        std::vector<u8> b = ring_bytes(ring, i * sample_size, sample_size);
        pmc_record_header h;
        std::memcpy(&h, b.data(), sizeof h);
        EXPECT_EQ(h.type, record_sample);
        EXPECT_EQ(h.size, sample_size);
        u32 raw_size, value;
        u16 type;
        // Offset 16 holds the raw size and 20 starts the trace record, whose first two bytes are
        // its type and whose value is 12 bytes further on.
        std::memcpy(&raw_size, &b[16], 4);
        std::memcpy(&type, &b[20], 2);
        std::memcpy(&value, &b[20 + 12], 4);
        EXPECT_EQ(raw_size, 20u);
        EXPECT_EQ(type, desc.output.type) << "the record's header names its event";
        EXPECT_EQ(value, 0x1000 + i);
    }
    close_call(fd);
    rcu_callbacks_run();
}

TEST_F(pmc_tracepoint_test, a_filter_counts_and_samples_only_the_records_it_takes) {
    int fd = open_probe(sample_raw, 1);
    int other = open_probe();
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(map(fd, 2), 0);
    // Takes 3, 3 and 101 out of the six values fired below; 100 fails because the comparison is
    // strict.
    ASSERT_EQ(set_filter(fd, "value == 3 || value > 100"), 0);
    for (u32 v : {1u, 3u, 3u, 5u, 100u, 101u}) fire(v);
    EXPECT_EQ(event_count_read(event_of(fd)), 3u);
    EXPECT_EQ(event_count_read(event_of(other)), 6u) << "a filter is its event's alone";
    auto* ring = static_cast<pmc_ring*>(event_of(fd)->ring);
    constexpr u32 sample_size = 8 + 4 + 20;
    ASSERT_EQ(ring->control->data_head, 3u * sample_size) << "a rejected record is not sampled either";
    for (u32 i = 0; i < 3; i++) {
        u32 value;
        // Header 8 and size word 4 put the record at 12, and the value is 12 bytes into it. The
        // temporary vector lives until the end of the statement, so copying out of it is fine.
        std::memcpy(&value, ring_bytes(ring, i * sample_size + 12 + 12, 4).data(), 4);
        EXPECT_EQ(value, i < 2 ? 3u : 101u) << i;
    }
    EXPECT_EQ(set_filter(fd, "value == 1"), -17) << "one filter per event";
    fire(1);
    EXPECT_EQ(event_count_read(event_of(fd)), 3u) << "the first filter stays";
    // Kept because the descriptor is gone after the close. The pointer may be used only until the
    // callbacks run at the end of the test.
    pmc_event* e = event_of(fd);
    ASSERT_NE(e->filter, nullptr);
    close_call(fd);
    EXPECT_EQ(e->filter, nullptr) << "freed with the event (whose memory waits for a grace period)";
    close_call(other);
    rcu_callbacks_run();
}

TEST_F(pmc_tracepoint_test, filter_texts_and_events_it_refuses_leave_the_event_unfiltered) {
    int fd = open_probe();
    ASSERT_GE(fd, 0);
    // Among these are a missing operand, an unknown field, a pattern match on a numeric field and
    // an unclosed parenthesis.
    for (const char* bad : {"value ==", "nosuch == 1", "value ~ \"a*\"", "(value == 1", ""})
        EXPECT_EQ(set_filter(fd, bad), -22) << bad;
    // A ten-character expression followed by spaces, so that only the length can decide whether it
    // is taken.
    std::string longest(4095, ' ');
    longest.replace(0, 10, "value == 2");
    EXPECT_EQ(set_filter(fd, (longest + " ").c_str()), -22) << "4096 bytes with no terminator among them";
    EXPECT_EQ(control(fd, event_request_filter, uptr(user_bad)), -14);
    // A refused text must leave nothing behind, or the valid one set further down would be turned
    // away with -17 as a second filter.
    EXPECT_EQ(event_of(fd)->filter, nullptr);
    fire(1);
    fire(2);
    EXPECT_EQ(event_count_read(event_of(fd)), 2u);
    EXPECT_EQ(set_filter(fd, longest.c_str()), 0) << "4095 bytes are taken";
    fire(1);
    fire(2);
    // Two unfiltered firings and then only the value 2 make 3.
    EXPECT_EQ(event_count_read(event_of(fd)), 3u);
    int sw = open(attr(pmc_kind_software, sw_page_faults, 3072));
    ASSERT_GE(sw, 0);
    EXPECT_EQ(set_filter(sw, "value == 2"), -22) << "not a trace-point event";
    close_call(sw);
    close_call(fd);
    rcu_callbacks_run();
}

// The trace side against a performance event that no open call made.
TEST_F(pmc_tracepoint_test, the_trace_side_refuses_what_it_must_and_adds_stopped_events_stopped) {
    // Value-initialised, so the fields the test does not set are zero. No context or file stands
    // behind it, and the test itself must pair each successful init with a destroy.
    auto e = std::make_unique<pmc_event>();
    e->attr.kind = pmc_kind_tracepoint;
    e->attr.selector = 0xfff0;
    EXPECT_EQ(trace_event_counter_init(e.get()), -22) << "no event has that id";

    module_record going{};
    going.state = module_state_going;
    desc.module = &going;
    e->attr.selector = desc.output.type;
    EXPECT_EQ(trace_event_counter_init(e.get()), -22) << "its module is going";
    // Put back before the table below, whose rows would otherwise be refused for the module and
    // not for the rights.
    desc.module = nullptr;

    struct rights {
        int paranoia;
        bool capable;
        bool raw;
        u32 attach;
        bool raw_allowed;   // the trace event's flag bit 3
        int expect;
    } rows[] = {
        {2, false, false, 0, false, 0},                 // counting needs no right of its own here
        {1, false, true, 0, false, -1},                 // raw samples: administrators
        {1, true, true, 0, false, 0},
        {1, false, true, attach_task, false, -1},       // a task event without the event's leave
        {1, false, true, attach_task, true, 0},         // ... and with it
        {1, false, true, 0, true, -1},                  // the leave is for task events only
        {-1, false, true, 0, false, 0},                 // paranoia off
    };
    for (const rights& r : rows) {
        // The pointer difference is the row's index, which names the failing row.
        SCOPED_TRACE(&r - rows);
        event_paranoia = r.paranoia;
        become(r.capable ? 0 : 1000, r.capable ? 0 : 1000, r.capable);
        e->attr.sample_content = r.raw ? sample_raw : 0;
        e->attach = r.attach;
        desc.flags = r.raw_allowed ? trace_event_flag_raw_unprivileged : 0;
        int rc = trace_event_counter_init(e.get());
        EXPECT_EQ(rc, r.expect);
        // Only a successful init holds a use of the trace event. After the destroy, or after a
        // refusal, the user count has to be 0 again.
        if (rc == 0) {
            EXPECT_EQ(e->trace_source, &desc);
            trace_event_counter_destroy(e.get());
        }
        EXPECT_EQ(desc.counter_users, 0);
    }
    become(0, 0, true);
    desc.flags = 0;
    e->attr.sample_content = 0;

    // Added without the start flag: on this CPU's list, stopped, counting nothing.
    ASSERT_EQ(trace_event_counter_init(e.get()), 0);
    // The record buffers appear with the first user, before any event is added to a CPU's list.
    ASSERT_NE(counter_trace_buffers[0], nullptr);
    // Add and del change this CPU's list, so interrupts are kept off around both.
    u32 f = irq_save();
    ASSERT_EQ(trace_event_counter_add(e.get(), 0), 0);
    irq_restore(f);
    EXPECT_EQ(e->hw.state, hw_stopped);
    fire(1);
    EXPECT_EQ(e->count, 0u);
    // Clearing the state by hand is all that starting takes here: the event is already on the
    // list, and the next two firings count.
    e->hw.state = 0;
    fire(2);
    fire(3);
    EXPECT_EQ(e->count, 2u);
    f = irq_save();
    // The event has to leave the list before destroy, since the last user's destroy takes the
    // lists away.
    trace_event_counter_del(e.get());
    irq_restore(f);
    fire(4);
    EXPECT_EQ(e->count, 2u) << "off the list";
    trace_event_counter_destroy(e.get());
}

}  // namespace
}  // namespace kern
