// One enabled trace event fired at its site (the generated record routine: reserve, fill,
// filter check, commit) beside the floor every record of that size pays: the core's reserve
// with the header filled, the two field stores and the core's commit (which adds the stack
// records the options ask for).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "trace/events/event_class.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"
#include "trace/tracepoint.h"

namespace {

using namespace kern;

ring_data_page* page_alloc() {
    void* p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    return static_cast<ring_data_page*>(p);
}
// Rounds the size up to a multiple of 64, since aligned_alloc wants a size that is a multiple of
// the alignment: 20 becomes 64, 65 becomes 128. The block is zeroed over the rounded size.
void* record_alloc(size_t size) {
    size_t n = (size + 63) & ~size_t(63);
    void* p = std::aligned_alloc(64, n);
    std::memset(p, 0, n);
    return p;
}
void grace_wait() {}
const ring_environment bench_environment = {
    .page_alloc = page_alloc,
    .page_free = [](ring_data_page* p) { std::free(p); },
    .record_alloc = record_alloc,
    .record_free = [](void* p) { std::free(p); },
    .grace_wait = grace_wait,
};

task_record bench_task;

// Two 4-byte fields at offsets 12 and 16, so a record ends at 20, its fixed size; the 12 bytes
// before them are left to the record header. The floor's copy relies on the same offsets.
struct two_words_layout {
    static constexpr event_field fields[] = {{"u32", "state", 12, 4}, {"u32", "cpu_id", 16, 4}};
    static constexpr u32 fixed_size = 20;
};
using two_words_class = event_class<two_words_layout, u32, u32>;
trace_event_family family = two_words_class::family("bench");
trace_event_desc desc = {.family = &family, .name = "bench_event"};

struct probe_block {
    rcu_callback_head head;
    tracepoint_probe entries[2];
} probes;
tracepoint_record site = {"bench_event", 0, nullptr, nullptr, nullptr};

// The environment is set before the ring is allocated, so that its allocators are in place by
// then. The ring is also published in trace_global, because the fired event is not handed one.
trace_ring* ring_start() {
    ring_env = &bench_environment;
    *per_cpu_ptr(&running_task, 0) = &bench_task;
    trace_ring* ring = ring_alloc(64 * 4096, ring_flag_overwrite, nullptr);
    trace_global.ring = ring;
    return ring;
}
// The global pointer is cleared first, so it never names a destroyed ring.
void ring_stop(trace_ring* ring) {
    trace_global.ring = nullptr;
    ring_destroy(ring);
    *per_cpu_ptr(&running_task, 0) = nullptr;
}

void BM_event_record_20(benchmark::State& state) {
    trace_ring* ring = ring_start();
    desc.output.type = 20;
    probes.entries[0] = {reinterpret_cast<void*>(&two_words_class::record), &desc};
    probes.entries[1] = {nullptr, nullptr};
    // The probe list is complete before the site is enabled; the end of the run undoes this in
    // reverse, disabling the site before detaching the list.
    site.probes = probes.entries;
    site.enabled = 1;
    u32 i = 0;
    for (auto _ : state) {
        tracepoint_fire(site, i, 1u);
        i++;
    }
    site.enabled = 0;
    site.probes = nullptr;
    state.SetItemsProcessed(state.iterations());
    ring_stop(ring);
}
BENCHMARK(BM_event_record_20)->Name("event/record_20");

void BM_event_floor_20(benchmark::State& state) {
    trace_ring* ring = ring_start();
    u32 i = 0;
    for (auto _ : state) {
        u32 flags = flags_read(), preempt = preempt_count();
        // The first 20 is the record type, matching desc.output.type in the other benchmark; the
        // second is the size, 12 + 4 + 4.
        ring_event* e = trace_buffer_reserve(ring, 20, 20, flags, preempt);
        auto* r = static_cast<u8*>(ring_event_payload(e));
        u32 words[2] = {i, 1};
        // Both fields are adjacent, so one 8-byte copy past the header fills them.
        std::memcpy(r + 12, words, 8);
        tracebuf_commit_current(ring, e, flags, preempt);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    ring_stop(ring);
}
BENCHMARK(BM_event_floor_20)->Name("event/floor_20");

}  // namespace
