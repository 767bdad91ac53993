// Function tracing's costs at a traced function. Off: a call of a function whose entry site
// is the 5-byte no-op, beside the same function built without the site. On: one function
// record per call (the site's call, the stub, the tracer's callback with interrupts off and
// the per-CPU guard, the core's reserve and commit), beside a floor of the same call to a
// function without the site followed by the core's reserve and commit of a type-1 record.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "base/hw.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "memory/host/bench_node.h"
#include "sched/core/run_queue.h"
#include "trace/function/fnhook.h"
#include "trace/function/function_tracer.h"
#include "trace/ring_buffer.h"
#include "trace/trace_core.h"
#include "trace/trace_record.h"

namespace {

using namespace kern;

// Three small functions on one executable page, laid out as the compiler lays out a traced
// one (frame set-up, then the site) and an untraced one:
//   0: push %ebp; mov %esp,%ebp; <5-byte site>; pop %ebp; ret     (the traced function)
//   16: push %ebp; mov %esp,%ebp; pop %ebp; ret                   (built without the site)
struct function_page {
    u8* base = nullptr;
    function_page() {
        base = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        const u8 traced[] = {0x55, 0x89, 0xe5, 0xe8, 0, 0, 0, 0, 0x5d, 0xc3};
        std::memcpy(base, traced, sizeof traced);
        u32 disp = u32(uptr(entry_trace_hook)) - u32(uptr(base + 8));
        std::memcpy(base + 4, &disp, 4);
        const u8 plain[] = {0x55, 0x89, 0xe5, 0x5d, 0xc3};
        std::memcpy(base + 16, plain, sizeof plain);
    }
    ~function_page() { munmap(base, 4096); }
    using fn = void (*)();
    fn traced() const { return reinterpret_cast<fn>(base); }
    fn plain() const { return reinterpret_cast<fn>(base + 16); }
    uptr site() const { return uptr(base + 3); }
};

ring_data_page* page_alloc() {
    void* p = std::aligned_alloc(4096, 4096);
    std::memset(p, 0, 4096);
    return static_cast<ring_data_page*>(p);
}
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
trace_array_cpu bench_cpu_data;

// The page's site converted to the no-op, as start-up converts the kernel's.
bool sites_ready(benchmark::State& state, const function_page& page) {
    if (!bench_memory_node_ready(256u << 8)) {
        state.SkipWithError("no memory node");
        return false;
    }
    cpu_online_word |= 1;
    *per_cpu_ptr(&running_task, 0) = &bench_task;
    current_thread()->user_address_limit = 0xffffffffu;
    fnhook_forget();
    uptr site = page.site();
    if (fnhook_sites_convert_new(nullptr, &site, &site + 1)) {
        state.SkipWithError("site not converted");
        return false;
    }
    return true;
}

void sites_done() {
    fnhook_forget();
    *per_cpu_ptr(&running_task, 0) = nullptr;
}

trace_ring* ring_start() {
    ring_env = &bench_environment;
    trace_ring* ring = ring_alloc(64 * 4096, ring_flag_overwrite, nullptr);
    trace_global.ring = ring;
    trace_global.data[0] = &bench_cpu_data;
    return ring;
}

void ring_stop(trace_ring* ring) {
    trace_global.ring = nullptr;
    trace_global.data[0] = nullptr;
    ring_destroy(ring);
}

void fnhook_call_site_off(benchmark::State& state) {
    function_page page;
    if (!sites_ready(state, page)) return;
    for (auto _ : state) {
        page.traced()();
        benchmark::ClobberMemory();
    }
    sites_done();
}
BENCHMARK(fnhook_call_site_off);

void fnhook_call_floor_no_site(benchmark::State& state) {
    function_page page;
    for (auto _ : state) {
        page.plain()();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fnhook_call_floor_no_site);

void fnhook_function_record_one(benchmark::State& state) {
    function_page page;
    if (!sites_ready(state, page)) return;
    trace_ring* ring = ring_start();
    fn_trace_array = &trace_global;
    fn_tracing_on = 1;
    if (fnhook_ops_register(&fn_tracer_ops)) {
        state.SkipWithError("tracer not registered");
    } else {
        for (auto _ : state) {
            page.traced()();
            benchmark::ClobberMemory();
        }
        fnhook_ops_unregister(&fn_tracer_ops);
    }
    fn_tracing_on = 0;
    fn_trace_array = nullptr;
    ring_stop(ring);
    sites_done();
}
BENCHMARK(fnhook_function_record_one);

struct function_payload {
    u32 ip, parent_ip;
};

void fnhook_function_record_floor(benchmark::State& state) {
    function_page page;
    *per_cpu_ptr(&running_task, 0) = &bench_task;
    trace_ring* ring = ring_start();
    u32 ip = u32(page.site());
    for (auto _ : state) {
        page.plain()();
        u32 flags = flags_read();
        ring_event* e = trace_buffer_reserve(ring, trace_type_function, sizeof(trace_record_header) + sizeof(function_payload),
                                             flags, 0);
        if (e) {
            auto* p = reinterpret_cast<function_payload*>(static_cast<u8*>(ring_event_payload(e)) + sizeof(trace_record_header));
            p->ip = ip;
            p->parent_ip = ip;
            ring_commit(ring, e);
        }
        benchmark::ClobberMemory();
    }
    ring_stop(ring);
    *per_cpu_ptr(&running_task, 0) = nullptr;
}
BENCHMARK(fnhook_function_record_floor);

}  // namespace
