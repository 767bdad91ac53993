// Event files: the read layouts byte for byte, the control requests, polling, and software
// overflow.
#include "trace/perf/tests/pmc_fixture.h"
#include "vfs/pipes/poll.h"

namespace kern {
namespace {

class pmc_file_test : public pmc_test {
protected:
    std::vector<u64> words(u32 n) {
        std::vector<u64> v(n / 8);
        std::memcpy(v.data(), user_good, n);
        return v;
    }
};

TEST_F(pmc_file_test, single_reads_carry_the_selected_fields_in_order) {
    pmc_attributes* a = attr(1, sw_page_faults);
    a->read_layout = read_time_enabled | read_time_running | read_event_id;
    int fd = open(a);
    pmc_event* e = event_of(fd);
    faults(4);
    pmc_test_now += 250;
    EXPECT_EQ(read_fd(fd, 31), -28);
    EXPECT_EQ(read_fd(fd, 64), 32);
    EXPECT_EQ(words(32), (std::vector<u64>{4, 250, 250, e->id}));
    a->read_layout = read_time_running;
    int two = open(a);
    pmc_test_now += 10;
    EXPECT_EQ(read_fd(two, 16), 16);
    EXPECT_EQ(words(16), (std::vector<u64>{0, 10}));
}

TEST_F(pmc_file_test, group_reads_list_the_leader_then_members_in_joining_order) {
    pmc_attributes* a = attr(1, sw_page_faults);
    a->read_layout = read_group | read_event_id | read_time_enabled;
    int leader = open(a);
    int m1 = open(attr(1, sw_minor_faults, 2048), 0, -1, leader);
    pmc_attributes* b = attr(1, sw_page_faults, 3072);
    b->selector = sw_major_faults;
    int m2 = open(b, 0, -1, leader);
    faults(3);
    event_software_count(u32(sw_major_faults), 2, nullptr, 0);
    pmc_test_now += 40;
    EXPECT_EQ(event_of(leader)->read_size, 8 + 8 + 3 * 16);
    EXPECT_EQ(read_fd(leader, 63), -28);
    EXPECT_EQ(read_fd(leader, 64), 64);
    EXPECT_EQ(words(64), (std::vector<u64>{3, 40, 3, event_of(leader)->id, 0, event_of(m1)->id, 2, event_of(m2)->id}));
}

TEST_F(pmc_file_test, control_requests) {
    pmc_attributes* a = attr(1, sw_page_faults);
    a->period_or_frequency = 2;
    int fd = open(a);
    pmc_event* e = event_of(fd);
    faults(3);
    EXPECT_EQ(control(fd, event_request_disable, 0), 0);
    EXPECT_EQ(e->state, pmc_state_off);
    faults(3);
    EXPECT_EQ(event_count_read(e), 3u);
    EXPECT_EQ(control(fd, event_request_enable, 0), 0);
    EXPECT_EQ(e->state, pmc_state_active);
    EXPECT_EQ(control(fd, event_request_reset, 0), 0);
    EXPECT_EQ(event_count_read(e), 0u);
    // Refresh: only for sampling events that are not inherited.
    EXPECT_EQ(control(fd, event_request_refresh, 3), 0);
    EXPECT_EQ(e->event_limit, 3);
    u64 period = 0;
    std::memcpy(user_good, &period, 8);
    EXPECT_EQ(control(fd, event_request_period, uptr(user_good)), -22);
    EXPECT_EQ(control(fd, event_request_period, uptr(user_bad)), -14);
    period = 9;
    std::memcpy(user_good, &period, 8);
    EXPECT_EQ(control(fd, event_request_period, uptr(user_good)), 0);
    EXPECT_EQ(e->hw.sample_period, 9u);
    EXPECT_EQ(control(fd, event_request_redirect, uptr(-1)), 0);
    EXPECT_EQ(control(fd, event_request_redirect, uptr(fd)), -22);  // itself
    EXPECT_EQ(control(fd, event_request_redirect, 999), -9);
    EXPECT_EQ(control(fd, event_request_filter, uptr(user_good)), -22);  // not a trace point
    for (u32 other : {0x2407u, 0x2404u, 0x40082405u, 0u})
        EXPECT_EQ(control(fd, other, 0), -25) << std::hex << other;
    int counting = open(attr(1, sw_page_faults, 2048));
    EXPECT_EQ(control(counting, event_request_refresh, 1), -22);
    EXPECT_EQ(control(counting, event_request_period, uptr(user_good)), -22);
    // Without a ring a poll hangs up at once.
    EXPECT_EQ(poll_of(fd), u32(poll_hangup));
}

TEST_F(pmc_file_test, the_group_flag_applies_a_request_to_the_whole_group) {
    int leader = open(attr(1, sw_page_faults));
    int member = open(attr(1, sw_minor_faults, 2048), 0, -1, leader);
    EXPECT_EQ(control(member, event_request_disable, 1), 0);
    EXPECT_EQ(event_of(leader)->state, pmc_state_off);
    EXPECT_EQ(event_of(member)->state, pmc_state_off);
    EXPECT_EQ(control(member, event_request_enable, 0), 0);
    EXPECT_EQ(event_of(member)->state, pmc_state_inactive);  // waits for its leader
    EXPECT_EQ(control(member, event_request_enable, 1), 0);
    EXPECT_EQ(event_of(leader)->state, pmc_state_active);
    EXPECT_EQ(event_of(member)->state, pmc_state_active);
}

int samples;
void count_samples(pmc_event*, void*, register_frame*) { samples++; }

TEST_F(pmc_file_test, software_overflow_takes_one_sample_per_period_crossed) {
    pmc_attributes a{};
    a.kind = pmc_kind_software;
    a.selector = sw_page_faults;
    a.period_or_frequency = 3;
    samples = 0;
    pmc_event* e = event_kernel_counter_create(&a, -1, self, count_samples);
    ASSERT_FALSE(is_err(e));
    faults(7);
    EXPECT_EQ(samples, 2);
    EXPECT_EQ(e->hw.period_left, -2);
    faults(2);
    EXPECT_EQ(samples, 3);
    // A period of 1 samples each occurrence.
    a.period_or_frequency = 1;
    pmc_event* each = event_kernel_counter_create(&a, -1, self, count_samples);
    samples = 0;
    for (int i = 0; i < 3; i++) faults(1);
    EXPECT_EQ(samples, 3 + 1);  // three of its own, one of the period-3 event
    event_kernel_counter_release(each);
    event_kernel_counter_release(e);
}

TEST_F(pmc_file_test, throttling_starts_past_the_limit_and_the_refresh_limit_stops_the_event) {
    int saved = event_max_samples_per_tick;
    event_max_samples_per_tick = 2;
    pmc_attributes a{};
    a.kind = pmc_kind_software;
    a.selector = sw_page_faults;
    a.period_or_frequency = 1;
    samples = 0;
    pmc_event* e = event_kernel_counter_create(&a, -1, self, count_samples);
    faults(1);
    faults(1);
    EXPECT_EQ(e->hw.interrupts, 2u);  // the limit itself is not throttled
    faults(1);  // the third in this tick is past the limit: taken, then throttled
    EXPECT_EQ(e->hw.interrupts, hw_throttled);
    EXPECT_EQ(samples, 3);
    faults(5);
    EXPECT_EQ(samples, 3);
    tick();
    EXPECT_EQ(e->hw.interrupts, 0u);
    event_kernel_counter_release(e);
    event_max_samples_per_tick = saved;
}

}  // namespace
}  // namespace kern
