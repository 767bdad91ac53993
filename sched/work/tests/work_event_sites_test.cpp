// The work queues' trace points at their operations: queued with the part chosen, activated on
// entering the work list (at once, or from the delayed list when room is made), started and
// finished around the function.
#include <string>
#include <vector>

#include "sched/rcu/rcu.h"
#include "sched/work/tests/work_fixture.h"
#include "sched/work/work_trace.h"

namespace kern {
namespace {

struct sighting {
    std::string point;
    const work_item* item;
    uptr a = 0;   // queued: the queue; started: the function
    u32 requested = 0, cpu = 0;
    bool operator==(const sighting&) const = default;
};
using sightings = std::vector<sighting>;

void queued_probe(void* data, const work_item* w, const work_queue_record* q, u32 requested, u32 cpu) {
    static_cast<sightings*>(data)->push_back({"queued", w, uptr(q), requested, cpu});
}
void activated_probe(void* data, const work_item* w) { static_cast<sightings*>(data)->push_back({"activated", w}); }
void started_probe(void* data, const work_item* w, work_fn fn) {
    static_cast<sightings*>(data)->push_back({"started", w, reinterpret_cast<uptr>(fn)});
}
void finished_probe(void* data, const work_item* w) { static_cast<sightings*>(data)->push_back({"finished", w}); }

sightings* run_log;
void logged_run(work_item* w) { run_log->push_back({"ran", w}); }

class work_event_sites : public work_test {
protected:
    sightings seen;
    const std::pair<const char*, void*> probes[4] = {{"work_queued", reinterpret_cast<void*>(&queued_probe)},
                                                     {"work_activated", reinterpret_cast<void*>(&activated_probe)},
                                                     {"work_started", reinterpret_cast<void*>(&started_probe)},
                                                     {"work_finished", reinterpret_cast<void*>(&finished_probe)}};
    void SetUp() override {
        work_test::SetUp();
        run_log = &seen;
        for (auto [name, probe] : probes) ASSERT_EQ(tracepoint_probe_add(name, probe, &seen), 0) << name;
    }
    void TearDown() override {
        for (auto [name, probe] : probes) tracepoint_probe_remove(name, probe, &seen);
        rcu_callbacks_run();
        work_test::TearDown();
    }
};

// With max active 1 the second item is queued without being activated, and activated when the
// first one's end makes room; an unbound queue reports the asked CPU and the unbound pool.
TEST_F(work_event_sites, each_item_is_queued_activated_started_and_finished_in_order) {
    work_queue_record* one = queue("one at a time", 0, 1);
    work_queue_record* any = queue("unbound", wq_unbound, 0);
    work_item a, b, c;
    for (work_item* w : {&a, &b, &c}) work_item_init(w, logged_run);
    const uptr fn = reinterpret_cast<uptr>(&logged_run);
    ASSERT_EQ(work_enqueue_on_cpu(2, one, &a), 1);
    ASSERT_EQ(work_enqueue_on_cpu(2, one, &b), 1);
    ASSERT_EQ(work_enqueue_on_cpu(2, one, &b), 0);   // already pending: nothing fires
    ASSERT_EQ(work_enqueue_on_cpu(1, any, &c), 1);
    run_pool(2);
    run_pool(work_cpu_unbound);
    const sightings want = {
        {"queued", &a, uptr(one), 2, 2},
        {"activated", &a},
        {"queued", &b, uptr(one), 2, 2},
        {"queued", &c, uptr(any), 1, work_cpu_unbound},
        {"activated", &c},
        {"started", &a, fn},
        {"ran", &a},
        {"finished", &a},
        {"activated", &b},
        {"started", &b, fn},
        {"ran", &b},
        {"finished", &b},
        {"started", &c, fn},
        {"ran", &c},
        {"finished", &c},
    };
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(seen[i].point, want[i].point) << i;
        EXPECT_TRUE(seen[i] == want[i]) << i << " " << seen[i].point;
    }
}

}  // namespace
}  // namespace kern
