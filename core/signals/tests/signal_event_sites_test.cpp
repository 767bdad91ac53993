// The signal events fire where signals are generated and taken: probes on the trace points see
// each send with what became of it (set, ignored, already pending, refused at the limit, set
// without its information), a timer's entry queued and queued again, and the delivery loop
// meeting a handled and an ignored signal.
#include <gtest/gtest.h>

#include <vector>

#include "core/signals/signal_records.h"
#include "core/signals/signal_trace.h"
#include "core/tests/signal_fixture.h"
#include "sched/rcu/rcu.h"

namespace kern {
namespace {

// One event as a probe saw it. Both probes use it, so result holds the outcome of a send in one
// and the handler in the other.
struct sighting {
    int sig, group, result;
    s32 code;
    bool operator==(const sighting&) const = default;
};
// Lets gtest print the fields when two lists differ.
std::ostream& operator<<(std::ostream& o, const sighting& s) {
    return o << "{" << s.sig << " " << s.group << " " << s.result << " " << s.code << "}";
}

// The information may be a small marker instead of a pointer to a record, and reading a code
// through it would fault. A marker is therefore mapped to -1000 less its value, so marker 1
// becomes -1001. The probe is registered through a void pointer, so the compiler doesn't check
// that these parameters match the event.
void generate_probe(void* data, int sig, signal_info_record* info, task_record*, int group, int result) {
    s32 code = signal_info_is_marker(info) ? -1000 - s32(uptr(info)) : info->code;
    static_cast<std::vector<sighting>*>(data)->push_back({sig, group, result, code});
}
// Reads the code directly, since by delivery the markers have been turned into a filled record.
// The event carries no group, so that field stays 0.
void deliver_probe(void* data, int sig, signal_info_record* info, signal_action* action) {
    static_cast<std::vector<sighting>*>(data)->push_back({sig, 0, int(action->handler), info->code});
}

class signal_event_sites_test : public signal_test {
protected:
    // The addresses of these lists are the probes' data, so removal must pass the same ones that
    // were used to add them.
    std::vector<sighting> generated, delivered;
    void SetUp() override {
        signal_test::SetUp();
        ASSERT_EQ(tracepoint_probe_add("signal_generate", reinterpret_cast<void*>(&generate_probe), &generated), 0);
        ASSERT_EQ(tracepoint_probe_add("signal_deliver", reinterpret_cast<void*>(&deliver_probe), &delivered), 0);
    }
    void TearDown() override {
        tracepoint_probe_remove("signal_generate", reinterpret_cast<void*>(&generate_probe), &generated);
        tracepoint_probe_remove("signal_deliver", reinterpret_cast<void*>(&deliver_probe), &delivered);
        // Runs the callbacks waiting on RCU once both probes are gone, and before the base fixture
        // is torn down.
        rcu_callbacks_run();
        signal_test::TearDown();
    }
};

// The codes generate_probe makes up for markers 0 and 1.
constexpr s32 none = -1000, private_info = -1001;

TEST_F(signal_event_sites_test, every_send_reports_what_became_of_the_signal) {
    task_record* c = fork_from(self);
    for (int sig : {sig_usr1, sig_term, 40}) set_handler(c, sig, 0x8000);
    set_handler(c, sig_usr2, signal_handler_ignore);
    signal_info_record queued{};
    queued.code = code_queued;
    ASSERT_EQ(signal_send_info(sig_usr1, signal_info_none, c, true), 0);
    // SIGUSR1 is already pending, and a classic signal is kept once. The send still returns 0, so
    // only the event tells the two apart.
    ASSERT_EQ(signal_send_info(sig_usr1, signal_info_private, c, true), 0);
    ASSERT_EQ(signal_send_info(sig_usr2, signal_info_private, c, false), 0);
    // With no room left, the outcome depends on the signal: queued real-time 40 fails with
    // -eagain, while SIGTERM is set pending and loses only its information.
    c->signal_record->limits[11] = {0, 0};
    queued.signal_number = 40;
    EXPECT_EQ(signal_send_info(40, &queued, c, true), -eagain);
    queued.signal_number = sig_term;
    ASSERT_EQ(signal_send_info(sig_term, &queued, c, false), 0);
    EXPECT_TRUE(own(c) & signal_bit(sig_term));
    const std::vector<sighting> want = {
        {sig_usr1, 1, signal_generate_delivered, none},
        {sig_usr1, 1, signal_generate_already_pending, private_info},
        {sig_usr2, 0, signal_generate_ignored, private_info},
        {40, 1, signal_generate_overflow, code_queued},
        {sig_term, 0, signal_generate_info_lost, code_queued},
    };
    EXPECT_EQ(generated, want);
    flush(c);
}

TEST_F(signal_event_sites_test, a_timer_entry_reports_its_queueing_and_its_overrun) {
    task_record* c = fork_from(self);
    set_handler(c, 40, 0x8000);
    queued_signal_entry* e = signal_timer_entry_alloc();
    ASSERT_NE(e, nullptr);
    e->info.signal_number = 40;
    e->info.code = code_posix_timer;
    EXPECT_EQ(signal_timer_entry_queue(e, c, true), 0);
    // The entry is still queued from the first call. Nothing is added, but the call returns 0
    // again and the event reports it as already pending.
    EXPECT_EQ(signal_timer_entry_queue(e, c, true), 0);
    set_handler(c, 40, signal_handler_ignore);
    // An ignored signal gives 1 here, unlike signal_send_info, which returns 0 for it.
    EXPECT_EQ(signal_timer_entry_queue(e, c, false), 1);
    const std::vector<sighting> want = {{40, 1, signal_generate_delivered, code_posix_timer},
                                        {40, 1, signal_generate_already_pending, code_posix_timer},
                                        {40, 0, signal_generate_ignored, code_posix_timer}};
    EXPECT_EQ(generated, want);
    flush(c);
    // The flush goes first, so the entry is not freed while it may still be linked in the queue of
    // c.
    signal_timer_entry_free(e);
}

TEST_F(signal_event_sites_test, delivery_reports_each_signal_it_takes_with_its_handler) {
    set_handler(self, sig_usr1, 0x8000);
    set_handler(self, sig_usr2, 0x9000);
    ASSERT_EQ(signal_send_info(sig_usr1, signal_info_none, self, false), 0);
    ASSERT_EQ(signal_send_info(sig_usr2, signal_info_private, self, false), 0);
    // The change must come after the sends: a signal already ignored when sent would never become
    // pending, and delivery would have nothing to report.
    set_handler(self, sig_usr1, signal_handler_ignore);   // ignored by the time it is taken
    signal_info_record info{};
    signal_action action{};
    // The loop takes SIGUSR1 first, as the lower number, reports it, finds it ignored and goes on,
    // so one call produces two events and returns the second signal.
    EXPECT_EQ(signal_next_for_delivery(&info, &action, nullptr), sig_usr2);
    // Sends made with markers arrive with real codes: signal_info_none as code_user and
    // signal_info_private as code_kernel.
    const std::vector<sighting> want = {{sig_usr1, 0, int(signal_handler_ignore), code_user},
                                        {sig_usr2, 0, 0x9000, code_kernel}};
    EXPECT_EQ(delivered, want);
}

}  // namespace
}  // namespace kern
