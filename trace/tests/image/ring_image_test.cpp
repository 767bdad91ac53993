// The trace ring on the real machine: a buffer for every online CPU, all CPUs writing at
// once from the cross-call interrupt, and a reader that finds each CPU's events once, in
// order, with time stamps that never go back on that CPU.
#include "base/image_test.h"
#include "base/percpu.h"
#include "sched/core/run_queue.h"
#include "sched/work/cross_call.h"
#include "trace/ring_buffer.h"

namespace kern {
namespace {

constexpr u32 events_per_cpu = 2000;

struct ring_event_body {
    u32 cpu;
    u32 sequence;
    u32 pad[2];
};

void write_burst(void* data) {
    auto* ring = static_cast<trace_ring*>(data);
    u32 cpu = u32(this_cpu_id());
    for (u32 i = 0; i < events_per_cpu; i++) {
        ring_event_body body = {cpu, i, {0, 0}};
        ring_write(ring, sizeof(body), &body);
    }
}

KERN_IMAGE_TEST(trace_ring_all_cpus_write_at_once) {
    // Room for every event: 16-byte payloads take 20 bytes.
    trace_ring* ring = ring_alloc(events_per_cpu * 24, 0, nullptr);
    image_expect(ring != nullptr);
    if (!ring) return;
    u32 online = cpu_online_word & 0xf;
    image_expect_eq(ring->cpu_mask, online);
    for (int cpu = 0; cpu < max_cpus; cpu++)
        image_expect_eq(ring->buffers[cpu] != nullptr, (online >> cpu) & 1);

    cross_call_all(write_burst, ring, true);

    for (int cpu = 0; cpu < max_cpus; cpu++) {
        if (!((online >> cpu) & 1)) continue;
        u32 next = 0;
        u64 last = 0, ts;
        u32 lost, wrong = 0;
        while (ring_event* e = ring_consume(ring, cpu, &ts, &lost)) {
            auto* body = static_cast<ring_event_body*>(ring_event_payload(e));
            if (body->cpu != u32(cpu) || body->sequence != next || ts < last || lost) wrong++;
            next = body->sequence + 1;
            last = ts;
        }
        image_expect_eq(wrong, 0u);
        image_expect_eq(next, events_per_cpu);
        image_expect_eq(ring_cpu_overruns(ring, cpu), 0u);
        image_expect(ring_cpu_empty(ring, cpu));
    }
    image_expect(ring_record_is_on(ring));
    ring_destroy(ring);
}

}  // namespace
}  // namespace kern
