// A module reference taken and dropped (module_ref_get, module_ref_put) with no trace site
// attached, beside the floor the per-CPU design leaves: one preemption-off increment of the
// running CPU's counter and one load and test of a volatile word.
#include <benchmark/benchmark.h>

#include "base/percpu.h"
#include "base/preempt.h"
#include "services/module_record.h"
#include "services/module.h"

namespace {

using namespace kern;

void module_ref_get_put(benchmark::State& state) {
    static module_ref_counters refs[max_cpus];
    static module_record m;
    m.refs = refs;
    m.state = module_state_live;
    for (auto _ : state) {
        module_ref_get(&m);
        module_ref_put(&m);
    }
    if (module_users_count(&m)) state.SkipWithError("references left");
}
BENCHMARK(module_ref_get_put);

void module_ref_floor(benchmark::State& state) {
    static module_ref_counters counters[max_cpus];
    static volatile u32 word;
    u32 seen = 0;
    for (auto _ : state) {
        preempt_disable();
        counters[this_cpu_id()].gets++;
        preempt_enable();
        if (word) seen++;
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(module_ref_floor);

}  // namespace
