// The performance records of trace events: a per-CPU buffer per context level, and a busy
// mark per level that refuses a second record at the same level on the same CPU.
#include "base/trace_perf_buffer.h"

#include "base/hw.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/lib/string.h"
#include "trace/trace_core.h"
#include "trace/trace_record.h"

namespace kern {

u8* counter_trace_buffers[trace_perf_levels];

namespace {

u8 level_busy[trace_cpus][trace_perf_levels];

int level_now() {
    if (in_nmi()) return 3;
    if (in_hardirq()) return 2;
    if (in_serving_softirq()) return 1;
    return 0;
}

}  // namespace

void* trace_perf_buffer_prepare(u32 size, u16 type, register_frame*, int* rctx) {
    if (size > trace_perf_buffer_size || size < sizeof(trace_record_header)) return nullptr;
    int cpu = this_cpu_id();
    int level = level_now();
    u8* buffers = __atomic_load_n(&counter_trace_buffers[level], __ATOMIC_ACQUIRE);
    if (!buffers || cpu >= trace_cpus) return nullptr;
    if (__atomic_exchange_n(&level_busy[cpu][level], u8(1), __ATOMIC_ACQUIRE)) return nullptr;
    *rctx = cpu * trace_perf_levels + level;
    u8* record = buffers + u32(cpu) * trace_perf_buffer_size;
    // The rounding bytes at the end reach the reader too: never stale data.
    memset(record + (size & ~7u), 0, size - (size & ~7u));
    auto* h = reinterpret_cast<trace_record_header*>(record);
    trace_header_fill(h, flags_read(), preempt_count());
    h->type = type;
    return record;
}

void trace_perf_recursion_put(int rctx) {
    if (rctx < 0 || rctx >= trace_cpus * trace_perf_levels) return;
    __atomic_store_n(&level_busy[rctx / trace_perf_levels][rctx % trace_perf_levels], u8(0), __ATOMIC_RELEASE);
}

}  // namespace kern
