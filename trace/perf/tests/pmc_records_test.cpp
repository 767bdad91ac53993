// Samples and side-band records byte for byte: group read values and raw trace data inside
// samples, exit records and the read record of an inherited copy; the call-chain buffers'
// failure, and the I/O signal of signal-driven readers.
#include "core/signals/signal.h"
#include "core/process/process_id.h"
#include "core/signals/signal_records.h"
#include "irq_time/timers/precise_timer.h"
#include "memory/objects/slab.h"
#include "sched/core/entities.h"
#include "sched/core/run_queue.h"
#include "trace/events/counter_deliver.h"
#include "trace/perf/pmc_callchain.h"
#include "trace/perf/tests/pmc_ring_fixture.h"
#include "vfs/pipes/fcntl.h"
#include "x86/entry/irq_stack.h"

namespace kern {
namespace {

class pmc_records_test : public pmc_ring_fixture {
protected:
    register_frame user_frame{};
    void SetUp() override {
        pmc_ring_fixture::SetUp();
        user_frame.cs = 0x73;
        user_frame.ip = 0x8048123;
    }
    pmc_attributes* counter(u64 selector) {
        pmc_attributes* a = attr(pmc_kind_software, selector, 1536);
        return a;
    }
};

TEST_F(pmc_records_test, a_sample_carries_its_groups_values_with_the_leader_first) {
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    a->period_or_frequency = 2;
    a->sample_content = sample_read_values;
    a->read_layout = read_group | read_event_id | read_time_enabled;
    int leader = open(a);
    ASSERT_GE(leader, 0);
    int member = open(counter(sw_context_switches), 0, -1, leader);
    ASSERT_GE(member, 0);
    ASSERT_EQ(map(leader, 2), 0);
    pmc_event* l = event_of(leader);
    pmc_event* m = event_of(member);
    event_software_count(u32(sw_context_switches), 5, &user_frame, 0);
    pmc_test_now += 300;
    event_software_count(u32(sw_page_faults), 2, &user_frame, 0);
    pmc_ring* r = ring_of(l);
    // count 2 | enabled | leader value, id | member value, id
    ASSERT_EQ(r->control->data_head, 56u);
    auto w = words_at(r, 0, 56);
    EXPECT_EQ(w[0], u64(9) | u64(2) << 32 | u64(56) << 48);
    EXPECT_EQ(w[1], 2u);
    EXPECT_EQ(w[2], pmc_clock() + l->shadow_time - l->enabled_stamp);
    EXPECT_EQ(std::vector<u64>(w.begin() + 3, w.end()), (std::vector<u64>{2, l->id, 5, m->id}));
}

TEST_F(pmc_records_test, raw_trace_data_goes_out_with_its_size_and_stays_eight_byte_aligned) {
    int fd = sampler(sample_raw);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    pmc_ring* r = ring_of(e);
    // The trace-point feed hands its record and this CPU's chain of the events listed for it.
    e->trace_link.next = nullptr;
    u8 record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    event_tracepoint_deliver(0, 1, record, 12, &user_frame, &e->trace_link, -1);
    // An odd size (9 + 4) is padded with zeros to the next multiple of 8, the size counting it.
    event_tracepoint_deliver(0, 1, record, 9, &user_frame, &e->trace_link, -1);
    ASSERT_EQ(r->control->data_head, 48u);
    EXPECT_EQ(bytes_at(r, 0, 24), (std::vector<u8>{9, 0, 0, 0, 2, 0, 24, 0, 12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                                    9, 10, 11, 12}));
    EXPECT_EQ(bytes_at(r, 24, 24), (std::vector<u8>{9, 0, 0, 0, 2, 0, 24, 0, 12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                                     9, 0, 0, 0}));
}

TEST_F(pmc_records_test, an_exit_gives_one_exit_record_per_context_kind_with_the_ppid_its_own_pid) {
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    a->flags = pmc_report_tasks;
    int fd = open(a, -1, this_cpu_id());  // CPU-wide: sees every task's exit here
    ASSERT_GE(fd, 0);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_ring* r = ring_of(event_of(fd));
    task_record* child = fake_child(self);
    ASSERT_EQ(event_task_init(child), 0);
    pmc_test_now = 4242;
    switch_to(self, child);
    event_task_exit(child);
    switch_to(child, self);
    ASSERT_EQ(r->control->data_head, 64u);
    u64 pid = u32(child->thread_group_id), tid = u32(child->id_number);
    std::vector<u64> exit_record = {u64(4) | u64(32) << 48, pid | pid << 32, tid | tid << 32, 4242};
    EXPECT_EQ(words_at(r, 0, 32), exit_record);
    EXPECT_EQ(words_at(r, 32, 32), exit_record);
}

TEST_F(pmc_records_test, an_inherited_copy_with_inherit_counts_leaves_a_read_record_in_its_parents_ring) {
    pmc_attributes* a = attr(pmc_kind_software, sw_page_faults);
    a->flags = pmc_to_children | pmc_inherit_counts;
    a->read_layout = read_event_id | read_time_running;
    int fd = open(a, 0, this_cpu_id());  // an inherited event is mapped only when bound to a CPU
    ASSERT_GE(fd, 0);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* top = event_of(fd);
    task_record* child = fake_child(self);
    ASSERT_EQ(event_task_init(child), 0);
    switch_to(self, child);
    faults(3);
    pmc_test_now += 700;
    event_task_exit(child);
    switch_to(child, self);
    pmc_ring* r = ring_of(top);
    ASSERT_EQ(r->control->data_head, 40u);
    u64 pid = u32(child->thread_group_id), tid = u32(child->id_number);
    auto w = words_at(r, 0, 40);
    EXPECT_EQ(w[0], u64(8) | u64(40) << 48);
    EXPECT_EQ(w[1], pid | tid << 32);
    EXPECT_EQ(w[2], 3u);  // the copy's count, then its running time and the top event's id
    EXPECT_EQ(w[3], 700u);
    EXPECT_EQ(w[4], top->id);
    EXPECT_EQ(top->child_count, 3u);
}

// The CPU clock's sampling timer: armed for the period (never below 10 us) while the event is
// on; each expiry samples the interrupted context and moves on, idle time aside when asked.
TEST_F(pmc_records_test, a_sampling_clock_event_samples_from_its_timer) {
    precise_cpu_base_init(this_cpu_id());
    struct {
        u64 flags;
        bool idle;
        u32 samples;
    } cases[] = {
        {0, false, 1},
        {pmc_skip_idle, false, 1},
        {pmc_skip_idle, true, 0},
        {pmc_skip_user, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        SCOPED_TRACE(c.idle);
        pmc_attributes* a = attr(pmc_kind_software, sw_cpu_clock);
        a->period_or_frequency = 1000;
        a->sample_content = sample_ip;
        a->flags = c.flags;
        int fd = open(a, 0, this_cpu_id());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(map(fd, 2), 0);
        pmc_event* e = event_of(fd);
        precise_timer* t = &e->hw.timer;
        ASSERT_TRUE(precise_timer_queued(t));
        EXPECT_EQ(t->expiry_ns - precise_timer_clock_now(t), 1000);  // the period left, once
        precise_timer_cancel(t);
        this_cpu(irq_register_frame) = &user_frame;
        s32 id = self->id_number;
        self->id_number = c.idle ? 0 : 77;  // the idle task is process 0
        EXPECT_EQ(t->routine(t), precise_restart);
        self->id_number = id;
        this_cpu(irq_register_frame) = nullptr;
        EXPECT_EQ(ring_of(e)->control->data_head, c.samples * 16u);
        // Off: the timer goes, and an expiry still under way stops it.
        EXPECT_EQ(control(fd, event_request_disable, 0), 0);
        EXPECT_FALSE(precise_timer_queued(t));
        EXPECT_EQ(t->routine(t), precise_done);
    }
    precise_cpu_base_init(this_cpu_id());
}

TEST_F(pmc_records_test, call_chain_events_fail_with_minus_12_while_the_buffers_cannot_be_made) {
    sized_alloc_fail_hook = [](size_t size) { return size == 4 * sizeof(pmc_callchain_entry); };
    EXPECT_EQ(sampler(sample_call_chain), -12);
    EXPECT_EQ(sampler(sample_call_chain), -12);
    EXPECT_EQ(callchain_users(), 0);  // a failed open holds nothing
    sized_alloc_fail_hook = nullptr;
    int fd = sampler(sample_call_chain);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(callchain_users(), 1);
    EXPECT_GE(sampler(sample_call_chain), 0);
    EXPECT_EQ(callchain_users(), 2);
}

TEST_F(pmc_records_test, signal_driven_readers_get_the_io_signal_with_each_overflow) {
    int fd = sampler(sample_ip);
    ASSERT_EQ(map(fd, 2), 0);
    pmc_event* e = event_of(fd);
    // The owner: a process with the records a signal needs.
    task_record* owner = fake_child(self);
    ASSERT_EQ(event_task_init(owner), 0);
    process_signal_record sig{};
    signal_handler_table handlers{};
    sig.use_count = sig.live_threads = sig.thread_count = 1;
    wait_head_init(&sig.child_wait);
    list_init(&sig.shared_pending.queued);
    handlers.ref_count = 1;
    spinlock_init(&handlers.lock, "handlers");
    wait_head_init(&handlers.signal_file_waiters);
    list_init(&owner->pending.queued);
    owner->signal_record = &sig;
    owner->handler_table = &handlers;
    owner->class_ops = &fair_sched_class;  // running: the signal's wake-up finds nothing to do
    owner->run_state = task_state_running;
    spinlock_init(&owner->inherit_lock, "owner.inherit");
    ASSERT_EQ(fcntl_call(fd, 8, uptr(task_number_ns(owner, id_link_task, &initial_id_namespace))), 0);
    ASSERT_EQ(fcntl_call(fd, 4, 0x2000), 0);  // asynchronous notification on
    ASSERT_NE(e->async_list, nullptr);
    auto pending = [&] { return owner->pending.signals.bits | sig.shared_pending.signals.bits; };
    faults(1);
    EXPECT_FALSE(pending() & signal_bit(io_signal));  // not from inside the overflow
    deferred_run();
    EXPECT_TRUE(pending() & signal_bit(io_signal));
    EXPECT_EQ(e->signal_reason, 0);
    signal_flush_all(owner);
    // Switched off: overflows go on, signals stop.
    ASSERT_EQ(fcntl_call(fd, 4, 0), 0);
    faults(1);
    deferred_run();
    EXPECT_FALSE(pending() & signal_bit(io_signal));
    owner->signal_record = nullptr;
    owner->handler_table = nullptr;
}

}  // namespace
}  // namespace kern
