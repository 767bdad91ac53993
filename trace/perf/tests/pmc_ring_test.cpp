// The mapped ring: mapping sizes and sharing, faults, wrap, the full/empty test of writable
// rings with the lost record, and the records that go into it byte for byte (samples,
// throttling, names), and the frequency arithmetic against a 128-bit reference.
#include <cstring>
#include <vector>

#include "base/preempt.h"
#include "memory/space/address_space.h"
#include "x86/task/thread.h"
#include "memory/space/fault.h"
#include "trace/perf/pmc_ring.h"
#include "trace/perf/tests/pmc_fixture.h"
#include "vfs/pipes/poll.h"

namespace kern {

// Opens performance events, maps their rings by calling the file's mmap operation on hand-built
// region records, and compares ring pages and control fields with exact values. The fixture keeps
// the regions so that teardown can close them through their installed operations before the base
// fixture goes. Records get in either as real samples from page faults or as filler reserved and
// committed directly, and are read back by head position, which keeps growing past the data size.
// The last two tests check the period arithmetic against the 128-bit helpers and the step a
// frequency event takes.
u64 event_period_compute(u64 count, u64 ns, u64 frequency);

namespace {

// The 128-bit reference for the period arithmetic: a product of two 64-bit words, and a
// quotient by shifting and subtracting.
struct wide {
    u64 high, low;
};
// Multiplies by 32-bit halves. The middle sum adds three values below 2^32, so it cannot overflow
// 64 bits, and its upper half is the carry into the high word. With a = b = 2^32 only p11 is
// nonzero, which gives {1, 0}.
wide wide_multiply(u64 a, u64 b) {
    u64 a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
    u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    u64 middle = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xffffffff)};
}
bool wide_less(wide a, wide b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }
// Long division from the top bit down, with r holding the remainder so far. The divisor must not
// be zero. The shift would lose a bit once r reached 2^127, but the dividends used here are a
// 64-bit count times 10^9, below 2^94.
wide wide_divide(wide n, wide d) {
    wide q{0, 0}, r{0, 0};
    for (int i = 127; i >= 0; i--) {
        r = {(r.high << 1) | (r.low >> 63), (r.low << 1) | ((i >= 64 ? n.high >> (i - 64) : n.low >> i) & 1)};
        if (!wide_less(r, d)) {
            // The borrow has to be taken from the low words before r is replaced. For r = {1, 0}
            // and d = {0, 1} it is 1, and the difference is {0, 2^64 - 1}.
            u64 borrow = r.low < d.low;
            r = {r.high - d.high - borrow, r.low - d.low};
            if (i >= 64) q.high |= 1ull << (i - 64);
            else q.low |= 1ull << i;
        }
    }
    return q;
}

class pmc_ring_test : public pmc_test {
protected:
    // Owned by the fixture, in order of creation, so back() is the mapping made last. A test that
    // closes a region itself, or whose mapping was refused, sets that region's ops to null to keep
    // TearDown from closing it.
    std::vector<region_record*> regions;

    // Runs the deferred wake-ups the writers queued (an interrupt would, in the kernel).
    static void deferred_run() {
        thread_record* t = current_thread();
        u32 f = irq_save();
        // Raising the nesting count makes the callbacks see themselves in interrupt context. It is
        // lowered by the same unit before interrupts are restored.
        t->nesting_count += hardirq_unit;
        nmi_callback_run();
        t->nesting_count -= hardirq_unit;
        irq_restore(f);
    }
    void TearDown() override {
        // Drained first, so that wake-ups queued by the test run while its regions are still
        // mapped and the base fixture still stands.
        deferred_run();
        for (region_record* r : regions) {
            if (r->ops) r->ops->close(r);
            delete r;
        }
        pmc_test::TearDown();
    }
    // Builds a region without mapping it, so a test can spoil its offset or end before calling
    // mmap. It is recorded at once, which means a region whose mapping fails is freed too.
    region_record* region(int fd, u32 pages, u32 flags = rf_shared | rf_read) {
        auto* r = new region_record{};
        r->start = 0x10000000;
        r->end = r->start + uptr(pages) * 4096;
        r->flags = flags;
        r->file = file_of(fd);
        regions.push_back(r);
        return r;
    }
    int map(int fd, u32 pages, u32 flags = rf_shared | rf_read) {
        region_record* r = region(fd, pages, flags);
        return file_of(fd)->ops->mmap(file_of(fd), r);
    }
    // A period of 1 turns each counted page fault into one sample, so the tests can work out head
    // positions from the number of faults.
    int sampler(u64 content, u64 flags = 0) {
        pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
        a->period_or_frequency = 1;
        a->sample_content = content;
        a->flags = flags;
        return open(a);
    }
    static pmc_ring* ring_of(pmc_event* e) { return static_cast<pmc_ring*>(e->ring); }
    // The record bytes at a head position (wrapping over the data area).
    static std::vector<u8> bytes_at(pmc_ring* r, u32 at, u32 n) {
        std::vector<u8> v(n);
        u32 size = ring_data_size(r);
        for (u32 i = 0; i < n; i++) {
            // The position is a running head value, not an offset: with one data page, position
            // 4992 is byte 896 of page 0.
            u32 o = (at + i) % size;
            v[i] = r->pages[o / 4096][o % 4096];
        }
        return v;
    }
    // n is in bytes and must be a multiple of 8, because the vector gets n / 8 words while the
    // copy moves all n bytes.
    static std::vector<u64> words_at(pmc_ring* r, u32 at, u32 n) {
        auto b = bytes_at(r, at, n);
        std::vector<u64> w(n / 8);
        std::memcpy(w.data(), b.data(), n);
        return w;
    }
    // Reserves, fills and commits exactly `size` bytes with no record header. A failed begin
    // returns its error without calling end, as there is no reservation to commit.
    static int put(pmc_event* e, u32 size, u8 fill) {
        pmc_output_handle h;
        int rc = event_output_begin(&h, e, size);
        if (rc) return rc;
        std::vector<u8> v(size, fill);
        ring_copy(&h, v.data(), size);
        event_output_end(&h);
        return 0;
    }
};

TEST_F(pmc_ring_test, mappings_are_one_control_page_and_a_power_of_two_of_data_pages) {
    // The page counts include the control page, so 1, 2, 3 and 9 pages mean 0, 1, 2 and 8 data
    // pages, while 4 and 6 would mean 3 and 5, which are not powers of two.
    struct {
        u32 pages, flags, offset;
        int rc;
    } cases[] = {
        {1, rf_shared, 0, 0},  {2, rf_shared, 0, 0},  {3, rf_shared, 0, 0}, {9, rf_shared, 0, 0},
        {4, rf_shared, 0, -22}, {6, rf_shared, 0, -22}, {0, rf_shared, 0, -22},
        {2, 0, 0, -22},  // private
        {2, rf_shared, 1, -22},
    };
    for (auto& c : cases) {
        int fd = sampler(sample_ip);
        region_record* r = region(fd, c.pages, c.flags | rf_read);
        r->page_offset = c.offset;
        EXPECT_EQ(file_of(fd)->ops->mmap(file_of(fd), r), c.rc) << c.pages << " pages";
        if (c.rc) r->ops = nullptr;
        else EXPECT_EQ(ring_of(event_of(fd))->page_count, int(c.pages - 1));
    }
    // A region whose size is not whole pages.
    int fd = sampler(sample_ip);
    region_record* r = region(fd, 2);
    // Leaves 8192 - 8 = 8184 bytes, a size that would round to an accepted one.
    r->end -= 8;
    EXPECT_EQ(file_of(fd)->ops->mmap(file_of(fd), r), -22);
}

TEST_F(pmc_ring_test, a_second_mapping_shares_the_ring_and_gets_the_region_operations) {
    int fd = sampler(sample_ip);
    ASSERT_EQ(map(fd, 3), 0);
    pmc_event* e = event_of(fd);
    pmc_ring* ring = ring_of(e);
    // Five pages would be a valid size for a first mapping, but the event already has a ring with
    // two data pages and a later mapping must match it.
    EXPECT_EQ(map(fd, 5), -22);
    // The refused mapping was not counted, so closing it in TearDown would take one off the count
    // that belongs to the others.
    regions.back()->ops = nullptr;
    ASSERT_EQ(map(fd, 3), 0);
    EXPECT_EQ(regions.back()->ops, regions.front()->ops);  // the shared path still installs them
    EXPECT_EQ(e->mapping_count, 2);
    EXPECT_EQ(ring_of(e), ring);
    // The mapping mutex was released on that path: an unmapping takes it.
    regions.back()->ops->close(regions.back());
    // Already closed by hand; with ops left set, TearDown would close it a second time.
    regions.back()->ops = nullptr;
    EXPECT_EQ(ring_of(e), ring);
    EXPECT_EQ(e->mapping_count, 1);
}

TEST_F(pmc_ring_test, faults_give_the_control_page_writable_and_data_pages_read_only) {
    int fd = sampler(sample_ip);
    ASSERT_EQ(map(fd, 3, rf_shared | rf_read | rf_write), 0);
    region_record* r = regions.back();
    pmc_ring* ring = ring_of(event_of(fd));
    // Offset 0 is the control page and offsets 1 and 2 are the data pages, so 3 is the first one
    // past the ring. Writes are accepted for offset 0 only, even though the region itself is
    // writable.
    struct {
        u32 offset, flags, result;
        void* page;
    } cases[] = {
        {0, fault_flag_write, 0, ring->control},
        {1, 0, 0, ring->pages[0]},
        {2, 0, 0, ring->pages[1]},
        {1, fault_flag_write, fault_bus_error, nullptr},
        {3, 0, fault_bus_error, nullptr},
    };
    for (auto& c : cases) {
        fault_request req{c.flags, c.offset, 0, nullptr};
        EXPECT_EQ(r->ops->fault(r, &req), c.result) << c.offset;
        if (c.page) {
            EXPECT_EQ(req.page, virt_to_page(c.page));
            // A successful fault hands out the page with a reference, which the page tables would
            // hold in the kernel; here the test has to give it back.
            page_ref_drop(req.page);
        }
    }
    // Covers the other way to gain write access: a data page already mapped for reading and then
    // written to.
    fault_request mk{fault_flag_write, 1, 0, nullptr};
    EXPECT_EQ(r->ops->page_becomes_writable(r, &mk), fault_bus_error);
}

TEST_F(pmc_ring_test, a_ring_without_data_pages_takes_no_record) {
    int fd = sampler(sample_ip);
    ASSERT_EQ(map(fd, 1), 0);
    EXPECT_EQ(put(event_of(fd), 8, 1), -28);
    // The real sampling path must drop its record as quietly as the direct one fails, leaving the
    // head at 0.
    faults(1);
    EXPECT_EQ(ring_of(event_of(fd))->control->data_head, 0u);
}

TEST_F(pmc_ring_test, a_read_only_ring_wraps_and_its_head_keeps_counting) {
    int fd = sampler(sample_ip);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    pmc_ring* r = ring_of(e);
    // The reader cannot move the tail through a read-only mapping, so writers do not wait for it
    // and overwrite old bytes.
    for (int i = 0; i < 5; i++) ASSERT_EQ(put(e, 1000, u8(i + 1)), 0);
    EXPECT_EQ(r->control->data_head, 5000u);
    // The fifth record ran over the end: its first 96 bytes at 4000, the rest from 0.
    EXPECT_EQ(r->pages[0][4095], 5);
    // 1000 - 96 = 904 bytes of the fifth record land at 0 to 903, so byte 904 still belongs to the
    // first.
    EXPECT_EQ(r->pages[0][903], 5);
    EXPECT_EQ(r->pages[0][904], 1);
    EXPECT_EQ(put(e, 4104, 9), -28);  // larger than the data area: never fits
}

TEST_F(pmc_ring_test, a_writable_ring_tells_full_from_empty_and_reports_what_it_dropped) {
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    a->period_or_frequency = 1;
    a->sample_content = sample_stream_id;
    // Adds the trailing id to non-sample records, which makes the lost record 32 bytes instead of
    // 24.
    a->flags = pmc_ids_on_all_records;
    int fd = open(a);
    ASSERT_EQ(map(fd, 2, rf_shared | rf_read | rf_write), 0);
    pmc_event* e = event_of(fd);
    pmc_ring* r = ring_of(e);
    // The four records end at 4000, leaving 96 of the 4096 bytes free. The next one fails and is
    // counted as lost.
    for (int i = 0; i < 4; i++) ASSERT_EQ(put(e, 1000, 1), 0);
    EXPECT_EQ(put(e, 1000, 2), -28);  // 5000 unread bytes do not fit 4096
    r->control->data_tail = 4000;     // all read: empty again
    // 32 + 960 = 992 bytes, so the head moves from 4000 to 4992, the tail value used below.
    ASSERT_EQ(put(e, 1000 - 40, 3), 0);  // preceded by the lost record of 24 + 8 bytes
    // Type 2 and size 32 in the header, then the event id, one lost record and the trailing id.
    // The words cross the end of the page, as 4000 + 32 is still below 4096 but the filler after
    // them is not.
    EXPECT_EQ(words_at(r, 4000, 32), (std::vector<u64>{u64(2) | u64(32) << 48, e->id, 1, e->id}));
    EXPECT_EQ(bytes_at(r, 4032, 1)[0], 3);
    // Filled to the last byte: head - tail is the data size. An empty ring and a full one
    // have the same head mod size; only the byte count tells them apart.
    r->control->data_tail = 4992;
    // Fits only because the loss has already been reported: another lost record in front would
    // need 32 bytes more than the ring has.
    ASSERT_EQ(put(e, 4096, 4), 0);
    EXPECT_EQ(r->control->data_head, 4992u + 4096);
    EXPECT_EQ(put(e, 8, 5), -28);
    EXPECT_EQ(bytes_at(r, 4992, 1)[0], 4);  // the unread record was not overwritten
}

TEST_F(pmc_ring_test, samples_carry_the_selected_fields_in_order) {
    int fd = sampler(sample_ip | sample_task_ids | sample_time | sample_address | sample_event_id | sample_cpu |
                     sample_period | sample_call_chain | sample_raw);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    register_frame frame{};
    // The low two bits of the selector are 3, the x86 user privilege level, and the header
    // expected below carries 2 in the 16 bits from bit 32.
    frame.cs = 0x73;
    frame.ip = 0x8048123;
    pmc_test_now = 5555;
    event_software_count(u32(sw_page_faults), 1, &frame, 0xbeef);
    pmc_ring* r = ring_of(e);
    // Ten words: the header, eight single-word fields up to the empty call chain's count, and the
    // raw size with its padding.
    ASSERT_EQ(r->control->data_head, 80u);
    u64 ids = u64(u32(self->thread_group_id)) | u64(u32(self->id_number)) << 32;
    // No chain captured (count 0), no raw data (size 4 and a zero word).
    EXPECT_EQ(words_at(r, 0, 80), (std::vector<u64>{u64(9) | u64(2) << 32 | u64(80) << 48, 0x8048123, ids, 5555,
                                                     0xbeef, e->id, u64(u32(this_cpu_id())), 1, 0, 4}));
}

TEST_F(pmc_ring_test, throttling_writes_a_throttle_record_and_the_next_tick_an_unthrottle_record) {
    int saved = event_max_samples_per_tick;
    event_max_samples_per_tick = 2;
    int fd = sampler(sample_time);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    pmc_ring* r = ring_of(e);
    tick();
    faults(1);
    faults(1);
    // A sample is a header and a time, 16 bytes, so two of them reach 32.
    EXPECT_EQ(r->control->data_head, 32u);  // two samples, the limit itself not throttled
    pmc_test_now = 7000;
    faults(1);
    // The throttle record, then the third sample.
    EXPECT_EQ(words_at(r, 32, 32), (std::vector<u64>{u64(5) | u64(32) << 48, 7000, e->id, e->id}));
    // The sample that goes over the limit is still written, behind the throttle record: 32 + 32 +
    // 16 = 80. Only the faults after it are dropped.
    EXPECT_EQ(words_at(r, 64, 16), (std::vector<u64>{u64(9) | u64(2) << 32 | u64(16) << 48, 7000}));
    faults(3);
    EXPECT_EQ(r->control->data_head, 80u);  // throttled: nothing more
    pmc_test_now = 8000;
    tick();
    EXPECT_EQ(words_at(r, 80, 32), (std::vector<u64>{u64(6) | u64(32) << 48, 8000, e->id, e->id}));
    event_max_samples_per_tick = saved;
}

TEST_F(pmc_ring_test, wake_ups_come_every_count_samples_and_poll_reports_them) {
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    a->period_or_frequency = 1;
    a->sample_content = sample_ip;
    a->wakeup_count_or_bytes = 4;
    int fd = open(a);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    EXPECT_EQ(event_file_poll_mask(e), 0u);
    // Three samples stay below the count of 4, so poll still reports nothing although the ring
    // holds data.
    faults(3);
    EXPECT_EQ(event_file_poll_mask(e), 0u);
    faults(1);
    EXPECT_NE(event_file_poll_mask(e) & poll_in, 0u);
    // Without a ring there is nothing to wait for, and poll reports a hang-up rather than an empty
    // mask.
    int unmapped = sampler(sample_ip);
    EXPECT_EQ(event_file_poll_mask(event_of(unmapped)), poll_hangup);
}

TEST_F(pmc_ring_test, name_records_carry_the_command_name_padded_to_eight) {
    int fd = sampler(sample_ip, pmc_report_names);
    ASSERT_EQ(map(fd, 2), 0);
    std::memset(self->command_name, 0, sizeof(self->command_name));
    std::strcpy(self->command_name, "probe-name");
    event_name_change_notify(self);
    pmc_ring* r = ring_of(event_of(fd));
    // Ten characters and the terminator make 11 bytes, padded to 16; with 8 for the header and 8
    // for the ids that is 32.
    ASSERT_EQ(r->control->data_head, 32u);
    auto b = bytes_at(r, 0, 32);
    u64 ids = u64(u32(self->thread_group_id)) | u64(u32(self->id_number)) << 32;
    // Starting from zeros makes the comparison cover the padding after the name as well.
    std::vector<u8> want(32, 0);
    u64 header = u64(3) | u64(32) << 48;
    std::memcpy(&want[0], &header, 8);
    std::memcpy(&want[8], &ids, 8);
    std::memcpy(&want[16], "probe-name", 10);
    EXPECT_EQ(b, want);
}

TEST_F(pmc_ring_test, fork_records_carry_the_child_and_the_forking_task) {
    int fd = sampler(sample_ip, pmc_report_tasks);
    ASSERT_EQ(map(fd, 2), 0);
    task_record* child = fake_child(self);
    ASSERT_EQ(event_task_init(child), 0);
    pmc_test_now = 4242;
    event_fork_notify(child);
    pmc_ring* r = ring_of(event_of(fd));
    ASSERT_EQ(r->control->data_head, 32u);
    // In both id words the child is in the low half and the forking task in the high half.
    EXPECT_EQ(words_at(r, 0, 32),
              (std::vector<u64>{u64(7) | u64(32) << 48, u64(u32(child->thread_group_id)) | u64(u32(self->thread_group_id)) << 32,
                                u64(u32(child->id_number)) | u64(u32(self->id_number)) << 32, 4242}));
}

TEST_F(pmc_ring_test, a_redirected_event_writes_into_the_targets_ring_of_the_same_context) {
    int target = sampler(sample_ip);
    int other = sampler(sample_ip);
    EXPECT_EQ(control(other, event_request_redirect, uptr(target)), -22);  // nothing mapped yet
    ASSERT_EQ(map(target, 2), 0);
    ASSERT_EQ(control(other, event_request_redirect, uptr(target)), 0);
    faults(1);
    // 2 * 16 bytes, each sample being a header and an ip.
    EXPECT_EQ(ring_of(event_of(target))->control->data_head, 32u);  // one sample of each
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    // Bound to CPU 0 instead of a task, so it lives in another context than the target and may not
    // share its ring.
    int cpu_wide = open(a, -1, 0);
    ASSERT_GE(cpu_wide, 0);
    EXPECT_EQ(control(cpu_wide, event_request_redirect, uptr(target)), -22);
}

TEST_F(pmc_ring_test, period_arithmetic_stays_near_the_exact_quotient) {
    struct {
        u64 count, ns, frequency;
    } cases[] = {
        {1000, 1000000, 1000},
        {1ull << 40, 10000000, 4000},
        {~0ull >> 8, 200000000, 100},  // the count shrinks; the divisor has bits to spare
        {123456789, ~0ull >> 2, 100000},
        {~0ull, ~0ull, ~0ull},
        {5000, 10000000, 1},
    };
    for (auto& c : cases) {
        wide exact = wide_divide(wide_multiply(c.count, 1000000000u), wide_multiply(c.ns, c.frequency));
        // The quotient must fit 64 bits, since only its low word is compared.
        ASSERT_EQ(exact.high, 0u);
        long double want = (long double)exact.low;
        u64 got = event_period_compute(c.count, c.ns, c.frequency);
        // The extra 1 matters for tiny quotients: with all three inputs at their maximum the exact
        // result is 0 and a relative tolerance alone would be 0 too.
        EXPECT_NEAR((long double)got, want, want * 1e-4L + 1) << c.count << " " << c.ns << " " << c.frequency;
    }
    EXPECT_EQ(event_period_compute(7, 0, 0), 7000000000ull);  // a zero divisor yields the dividend
}

TEST_F(pmc_ring_test, frequency_events_adapt_only_for_overflows_closer_than_20_ms) {
    pmc_attributes* a = attr(pmc_kind_hardware + 4, 1);  // the fake unit's raw events
    a->period_or_frequency = 1000;
    a->flags = pmc_by_frequency;
    int fd = open(a);
    ASSERT_GE(fd, 0);
    pmc_event* e = event_of(fd);
    e->hw.last_period = 1000;
    e->hw.sample_period = 1000;
    e->hw.frequency_time_stamp = pmc_test_now;
    // 30 ms is past the limit, so the period stays. The overflow still has to renew the time
    // stamp, or the next gap would be 30.1 ms instead of 0.1.
    pmc_test_now += 30000000;
    event_overflow(e, 1, nullptr, nullptr);
    EXPECT_EQ(e->hw.sample_period, 1000u);
    pmc_test_now += 100000;  // 1000 counts in 0.1 ms at 1000 Hz: a target of 10,000, an eighth of the way
    event_overflow(e, 1, nullptr, nullptr);
    // (9000 + 7) / 8 is 1125 in integers, which makes the new period 2125.
    EXPECT_EQ(e->hw.sample_period, 1000u + (10000 - 1000 + 7) / 8);
}

}  // namespace
}  // namespace kern
