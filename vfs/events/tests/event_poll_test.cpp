#include "vfs/events/event_poll.h"

#include <vector>

#include "core/identity/per_user.h"
#include "core/identity/credentials.h"
#include "core/signals/signal.h"
#include "vfs/events/event_counter.h"
#include "vfs/events/tests/events_fixture.h"
#include "base/wake_source.h"
#include "vfs/pipes/poll.h"

namespace kern {
namespace {

// A file whose readiness a test sets, with one wait queue its poll operation names.
struct fake_pollable {
    u32 mask = 0;
    wait_head_record queue;
    // Called from inside the poll operation (no wait table): a wake arriving mid-scan.
    std::function<void()> during_poll;
};

u32 fake_poll(open_file* f, poll_table_record* table) {
    auto* p = static_cast<fake_pollable*>(f->private_data);
    poll_wait(f, &p->queue, table);
    if (p->during_poll && table && !table->queue) {
        auto step = p->during_poll;
        p->during_poll = nullptr;
        step();
    }
    return p->mask;
}
const file_ops fake_ops = {.poll = fake_poll};

class event_poll_test : public events_test {
protected:
    std::vector<fake_pollable*> fakes;
    void TearDown() override {
        events_test::TearDown();
        for (auto* p : fakes) delete p;
        event_poll_sleep_hook = nullptr;
    }
    int fake_fd(fake_pollable** out, u32 mask = 0) {
        auto* p = new fake_pollable;
        wait_head_init(&p->queue);
        p->mask = mask;
        fakes.push_back(p);
        int fd = open_at(0, 0, file_mode_read, &fake_ops);
        file_of(fd)->private_data = p;
        *out = p;
        return fd;
    }
    static void set_ready(fake_pollable* p, u32 mask) {
        p->mask = mask;
        wait_queue_wake(&p->queue, wake_mode_normal, 0, reinterpret_cast<void*>(uptr(mask)));
    }
    long ctl(int ep, int op, int fd, u32 events, u64 data = 0) {
        event_poll_event ev{events, data};
        std::memcpy(user_good + 2048, &ev, sizeof(ev));
        return event_poll_control_call(ep, op, fd, reinterpret_cast<event_poll_event*>(user_good + 2048));
    }
    long wait(int ep, int max = 16, int timeout = 0) {
        return event_poll_wait_call(ep, reinterpret_cast<event_poll_event*>(user_good), max, timeout);
    }
    event_poll_event got(int i) {
        event_poll_event ev;
        std::memcpy(&ev, user_good + 12 * i, sizeof(ev));
        return ev;
    }
    int instance() {
        int fd = int(event_poll_create_call(1));
        EXPECT_GE(fd, 0);
        return fd;
    }
};

TEST_F(event_poll_test, creation_and_control_errors) {
    EXPECT_EQ(event_poll_create_call(0), -22);
    EXPECT_EQ(event_poll_create_flags_call(0x800), -22);
    int ep = int(event_poll_create_flags_call(0x80000));
    ASSERT_GE(ep, 0);
    EXPECT_TRUE(fd_cloexec_get(u32(ep)));
    fake_pollable* p;
    int fd = fake_fd(&p);
    int plain = open_at(0, 0, file_mode_read);  // no poll operation

    EXPECT_EQ(event_poll_control_call(ep, 1, fd, reinterpret_cast<event_poll_event*>(user_bad)), -14);
    EXPECT_EQ(ctl(99, 1, fd, 1), -9);
    EXPECT_EQ(ctl(ep, 1, 99, 1), -9);
    EXPECT_EQ(ctl(ep, 1, plain, 1), -1);
    EXPECT_EQ(ctl(fd, 1, ep, 1), -22);  // not an instance
    EXPECT_EQ(ctl(ep, 1, ep, 1), -22);  // itself
    EXPECT_EQ(ctl(ep, 7, fd, 1), -22);
    EXPECT_EQ(ctl(ep, 2, fd, 1), -2);
    EXPECT_EQ(ctl(ep, 3, fd, 1), -2);
    EXPECT_EQ(ctl(ep, 1, fd, 1), 0);
    EXPECT_EQ(ctl(ep, 1, fd, 1), -17);
    // A duplicate descriptor is a second item.
    int dup = fd_alloc(0, 0);
    file_get(file_of(fd));
    fd_slot_install(u32(dup), file_of(fd));
    EXPECT_EQ(ctl(ep, 1, dup, 1), 0);
    EXPECT_EQ(current_creds()->user->event_poll_items, 2);
    EXPECT_EQ(ctl(ep, 2, fd, 0), 0);
    EXPECT_EQ(current_creds()->user->event_poll_items, 1);

    EXPECT_EQ(wait(ep, 0), -22);
    EXPECT_EQ(wait(ep, event_poll_max_events + 1), -22);
    EXPECT_EQ(event_poll_wait_call(ep, reinterpret_cast<event_poll_event*>(user_bad - 12), 2, 0), -14);
    EXPECT_EQ(wait(99), -9);
    EXPECT_EQ(wait(fd), -22);
}

TEST_F(event_poll_test, the_watch_limit_counts_items_per_user) {
    u32 saved = event_poll_max_user_watches;
    event_poll_max_user_watches = 1;
    int ep = instance();
    fake_pollable *a, *b;
    int fa = fake_fd(&a), fb = fake_fd(&b);
    EXPECT_EQ(ctl(ep, 1, fa, 1), 0);
    EXPECT_EQ(ctl(ep, 1, fb, 1), -28);
    event_poll_max_user_watches = saved;
}

TEST_F(event_poll_test, level_edge_and_one_shot_reports) {
    int ep = instance();
    fake_pollable *lv, *ed, *os;
    int fl = fake_fd(&lv), fe = fake_fd(&ed), fo = fake_fd(&os);
    ASSERT_EQ(ctl(ep, 1, fl, poll_in, 10), 0);
    ASSERT_EQ(ctl(ep, 1, fe, poll_in | event_poll_edge, 20), 0);
    ASSERT_EQ(ctl(ep, 1, fo, poll_in | event_poll_oneshot, 30), 0);
    EXPECT_EQ(wait(ep), 0);

    set_ready(lv, poll_in);
    set_ready(ed, poll_in);
    set_ready(os, poll_in);
    EXPECT_EQ(wait(ep), 3);
    EXPECT_EQ(got(0).data, 10u);
    EXPECT_EQ(got(0).events, poll_in);
    EXPECT_EQ(got(1).data, 20u);
    EXPECT_EQ(got(2).data, 30u);
    // Only the level-triggered one is reported again while the state lasts.
    EXPECT_EQ(wait(ep), 1);
    EXPECT_EQ(got(0).data, 10u);
    // A new wake-up reports the edge-triggered one; the one-shot stays disarmed.
    set_ready(ed, poll_in);
    set_ready(os, poll_in);
    EXPECT_EQ(wait(ep), 2);
    EXPECT_EQ(got(1).data, 20u);
    // Modify re-arms the one-shot item, and reports it at once since it is ready.
    EXPECT_EQ(ctl(ep, 3, fo, poll_in | event_poll_oneshot, 31), 0);
    EXPECT_EQ(wait(ep), 2);
    EXPECT_EQ(got(1).data, 31u);
    // Drained: the level-triggered item leaves at the next scan.
    lv->mask = 0;
    EXPECT_EQ(wait(ep), 0);
    // A wake with an unrequested key leaves the item alone; error and hang-up are always asked.
    set_ready(lv, poll_out);
    EXPECT_EQ(wait(ep), 0);
    set_ready(lv, poll_hangup);
    EXPECT_EQ(wait(ep), 1);
    EXPECT_EQ(got(0).events, poll_hangup);
}

TEST_F(event_poll_test, reports_at_most_the_maximum_and_keeps_the_rest) {
    int ep = instance();
    fake_pollable* p[3];
    for (int i = 0; i < 3; i++) {
        int fd = fake_fd(&p[i], poll_in);
        ASSERT_EQ(ctl(ep, 1, fd, poll_in | event_poll_edge, u64(i)), 0);
    }
    EXPECT_EQ(wait(ep, 2), 2);
    EXPECT_EQ(wait(ep, 2), 1);
    EXPECT_EQ(got(0).data, 2u);
    EXPECT_EQ(wait(ep, 2), 0);
}

TEST_F(event_poll_test, a_wake_during_a_scan_is_kept_on_the_overflow_chain) {
    int ep = instance();
    fake_pollable *a, *b;
    int fa = fake_fd(&a), fb = fake_fd(&b);
    ASSERT_EQ(ctl(ep, 1, fa, poll_in | event_poll_edge, 1), 0);
    ASSERT_EQ(ctl(ep, 1, fb, poll_in | event_poll_edge, 2), 0);
    set_ready(a, poll_in);
    // While the scan polls a, b becomes ready and a is woken again.
    a->during_poll = [&] {
        set_ready(b, poll_in);
        set_ready(a, poll_in);
    };
    EXPECT_EQ(wait(ep), 1);
    EXPECT_EQ(got(0).data, 1u);
    EXPECT_EQ(wait(ep), 2);
    EXPECT_EQ(wait(ep), 0);
}

TEST_F(event_poll_test, blocking_waits_end_with_an_event_a_timeout_or_a_signal) {
    int ep = instance();
    fake_pollable* p;
    int fd = fake_fd(&p);
    ASSERT_EQ(ctl(ep, 1, fd, poll_in, 5), 0);
    static fake_pollable* wake_me;
    static int sleeps;
    wake_me = p;
    sleeps = 0;
    event_poll_sleep_hook = [](event_poll_instance*, const s64*) {
        ++sleeps;
        set_ready(wake_me, poll_in);
        return -4;
    };
    EXPECT_EQ(wait(ep, 4, -1), 1);
    EXPECT_EQ(sleeps, 1);
    p->mask = 0;
    EXPECT_EQ(wait(ep), 0);
    // The deadline passes: 0.
    event_poll_sleep_hook = [](event_poll_instance*, const s64* deadline) {
        EXPECT_NE(deadline, nullptr);
        return 0;
    };
    EXPECT_EQ(wait(ep, 4, 50), 0);
    // A signal: -4.
    event_poll_sleep_hook = [](event_poll_instance*, const s64*) {
        thread_flag_set(current_task()->stack, tif_signal_pending);
        return -4;
    };
    EXPECT_EQ(wait(ep, 4, -1), -4);
    signal_pending(false);
}

TEST_F(event_poll_test, masked_wait_checks_the_mask_and_restores_it) {
    int ep = instance();
    signal_set before = self->blocked;
    u64 mask = ~0ull;
    std::memcpy(user_good + 4000, &mask, 8);
    auto* um = user_good + 4000;
    auto* ev = reinterpret_cast<event_poll_event*>(user_good);
    EXPECT_EQ(event_poll_wait_masked_call(ep, ev, 1, 0, um, 4), -22);
    EXPECT_EQ(event_poll_wait_masked_call(ep, ev, 1, 0, user_bad, 8), -14);
    EXPECT_EQ(event_poll_wait_masked_call(ep, ev, 1, 0, um, 8), 0);
    EXPECT_EQ(self->blocked.bits, before.bits);
    // Interrupted: the mask stays until the handler ran, without kill and stop.
    static signal_set seen;
    event_poll_sleep_hook = [](event_poll_instance*, const s64*) {
        seen = current_task()->blocked;
        thread_flag_set(current_task()->stack, tif_signal_pending);
        return -4;
    };
    EXPECT_EQ(event_poll_wait_masked_call(ep, ev, 1, -1, um, 8), -4);
    EXPECT_EQ(seen.bits, ~0ull & ~((1ull << 8) | (1ull << 18)));
    EXPECT_EQ(self->saved_blocked.bits, before.bits);
    EXPECT_TRUE(current_thread()->status_word & ts_restore_sigmask);
    current_thread()->status_word &= ~ts_restore_sigmask;
    blocked_mask_set(&before);
    signal_pending(false);
}

TEST_F(event_poll_test, loops_and_deep_chains_are_refused) {
    int a = instance(), b = instance();
    EXPECT_EQ(ctl(a, 1, b, poll_in), 0);
    EXPECT_EQ(ctl(b, 1, a, poll_in), -40);
    // A chain: e0 watches e1 watches ... e5; the loop check sees e1..e5 below e0.
    int e[7];
    for (int& x : e) x = instance();
    for (int i = 5; i >= 1; i--) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ctl(e[i - 1], 1, e[i], poll_in), 0);
    }
    // Depth 5 below the new top is too deep.
    EXPECT_EQ(ctl(e[6], 1, e[0], poll_in), -40);
    EXPECT_EQ(ctl(e[6], 1, e[1], poll_in), 0);
}

TEST_F(event_poll_test, the_path_check_limits_wake_paths_per_depth) {
    // One file watched through one level of nesting by more top-level instances than the
    // limit of depth 1 allows.
    fake_pollable* p;
    int fd = fake_fd(&p);
    u32 saved = event_poll_path_limits[1];
    u32 limit = event_poll_path_limits[1] = 3;
    std::vector<int> inner;
    for (u32 i = 0; i <= limit; i++) {
        int in = instance();
        int top = instance();
        ASSERT_EQ(ctl(top, 1, in, poll_in), 0);
        inner.push_back(in);
    }
    for (u32 i = 0; i < limit; i++) ASSERT_EQ(ctl(inner[i], 1, fd, poll_in), 0) << i;
    EXPECT_EQ(ctl(inner[limit], 1, fd, poll_in), -22);
    // Nothing of the refused item is left behind.
    EXPECT_EQ(wait(inner[limit]), 0);
    EXPECT_EQ(ctl(inner[limit], 2, fd, 0), -2);
    event_poll_path_limits[1] = saved;
}

TEST_F(event_poll_test, nested_instances_report_readiness_and_closing_cleans_up) {
    int outer = instance(), inner = instance();
    fake_pollable* p;
    int fd = fake_fd(&p);
    ASSERT_EQ(ctl(inner, 1, fd, poll_in, 7), 0);
    ASSERT_EQ(ctl(outer, 1, inner, poll_in, 8), 0);
    EXPECT_EQ(wait(outer), 0);
    set_ready(p, poll_in);
    EXPECT_EQ(wait(outer), 1);
    EXPECT_EQ(got(0).data, 8u);
    EXPECT_EQ(got(0).events, poll_in);
    EXPECT_EQ(wait(inner), 1);
    EXPECT_EQ(got(0).data, 7u);

    // Closing the watched file removes its items from every instance.
    s32 items = current_creds()->user->event_poll_items;
    ASSERT_EQ(close_call(fd), 0);
    EXPECT_EQ(current_creds()->user->event_poll_items, items - 1);
    EXPECT_TRUE(list_empty(&p->queue.entries));
    EXPECT_EQ(wait(inner), 0);
    // Closing an instance removes its items too.
    ASSERT_EQ(close_call(outer), 0);
    EXPECT_EQ(current_creds()->user->event_poll_items, items - 2);
    EXPECT_TRUE(list_empty(&file_of(inner)->event_poll_links));
}

TEST_F(event_poll_test, a_queue_going_away_unlinks_its_entries) {
    int ep = instance();
    fake_pollable* p;
    int fd = fake_fd(&p);
    ASSERT_EQ(ctl(ep, 1, fd, poll_in), 0);
    p->mask = poll_hangup;
    wait_queue_wake(&p->queue, wake_mode_normal, 0, reinterpret_cast<void*>(uptr(poll_hangup | poll_queue_freeing)));
    EXPECT_TRUE(list_empty(&p->queue.entries));
    EXPECT_EQ(wait(ep), 1);
    EXPECT_EQ(got(0).events, poll_hangup);
    EXPECT_EQ(ctl(ep, 2, fd, 0), 0);
}

TEST_F(event_poll_test, event_counters_through_an_instance) {
    int ep = instance();
    int ec = int(event_counter_fd_flags_call(0, 0x800));
    ASSERT_EQ(ctl(ep, 1, ec, poll_in | poll_out, 3), 0);
    EXPECT_EQ(wait(ep), 1);
    EXPECT_EQ(got(0).events, poll_out);
    ASSERT_EQ(ctl(ep, 3, ec, poll_in | event_poll_edge, 3), 0);
    EXPECT_EQ(wait(ep), 0);
    EXPECT_EQ(write_u64(ec, 2, 8, 1000), 8);
    EXPECT_EQ(wait(ep), 1);
    EXPECT_EQ(got(0).events, poll_in);
    EXPECT_EQ(wait(ep), 0);
}

}  // namespace
}  // namespace kern

namespace kern {
namespace {

class event_poll_wakeup_test : public event_poll_test {};

// Holding a wake-up source needs capability 36; without it the bit is dropped silently.
TEST_F(event_poll_wakeup_test, the_wakeup_bit_needs_the_capability) {
    fake_pollable* p;
    int fd = fake_fd(&p, poll_in);
    int ep = instance();
    ASSERT_EQ(ctl(ep, 1, fd, poll_in | event_poll_wakeup, 1), 0);
    auto* e = static_cast<event_poll_instance*>(file_of(ep)->private_data);
    auto* item = container_of(e->tree.node, event_poll_item, node);
    EXPECT_TRUE(item->events & event_poll_wakeup);
    EXPECT_NE(item->wake, nullptr);
    EXPECT_TRUE(wake_source_active(item->wake));   // ready at once
    EXPECT_EQ(wait(ep), 1);
    // Modify without the bit destroys the source.
    ASSERT_EQ(ctl(ep, 3, fd, poll_in, 1), 0);
    EXPECT_EQ(item->wake, nullptr);

    become(1000, 1000, false);
    int ep2 = instance();
    ASSERT_EQ(ctl(ep2, 1, fd, poll_in | event_poll_wakeup, 2), 0);
    auto* e2 = static_cast<event_poll_instance*>(file_of(ep2)->private_data);
    auto* item2 = container_of(e2->tree.node, event_poll_item, node);
    EXPECT_FALSE(item2->events & event_poll_wakeup);
    EXPECT_EQ(item2->wake, nullptr);
}

// A modify that drops the source leaves the item on its queues: a wake arriving just after the
// source went must not find it. The freed source's memory goes to a new source first (the
// allocator hands back the last object freed), so a stale hold would show on that one.
fake_pollable* dropping;
wake_source* reused;
TEST_F(event_poll_wakeup_test, a_wake_right_after_modify_dropped_the_source_never_touches_it) {
    int fd = fake_fd(&dropping, 0);
    int ep = instance();
    ASSERT_EQ(ctl(ep, 1, fd, poll_in | event_poll_edge | event_poll_wakeup, 1), 0);
    auto* e = static_cast<event_poll_instance*>(file_of(ep)->private_data);
    auto* item = container_of(e->tree.node, event_poll_item, node);
    ASSERT_NE(item->wake, nullptr);
    event_poll_wake_source_drop_hook = [] {
        event_poll_wake_source_drop_hook = nullptr;
        reused = wake_source_create("reused");
        set_ready(dropping, poll_in);
    };
    wake_source* old = item->wake;
    ASSERT_EQ(ctl(ep, 3, fd, poll_in | event_poll_edge, 1), 0);
    EXPECT_EQ(event_poll_wake_source_drop_hook, nullptr);
    EXPECT_EQ(reused, old);
    EXPECT_FALSE(wake_source_active(reused));
    wake_source_destroy(reused);
    EXPECT_EQ(item->wake, nullptr);
    EXPECT_EQ(wait(ep), 1);
    EXPECT_FALSE(wake_source_active(e->wake));
    // And back: the new source is held by the next wake.
    ASSERT_EQ(ctl(ep, 3, fd, poll_in | event_poll_edge | event_poll_wakeup, 1), 0);
    ASSERT_NE(item->wake, nullptr);
    set_ready(dropping, poll_in);
    EXPECT_TRUE(wake_source_active(item->wake));
    EXPECT_EQ(wait(ep), 1);
}

}  // namespace
}  // namespace kern
