// The latency tracers' listing: the worst latency's header (its length, CPU and task and the
// functions that opened and closed the section), then the default lines, or the graph
// printer's header and lines in graph display.
#include "base/lib/format.h"
#include "trace/function/fnhook.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/latency.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

const char* name_of(uptr ip, char* buf) {
    const char* module = nullptr;
    const char* sym = ip ? fnhook_symbol_of(ip, buf, &module) : nullptr;
    if (!sym) {
        snprintf(buf, 128, "%#lx", static_cast<unsigned long>(ip));
        sym = buf;
    }
    return sym;
}

}  // namespace

void trace_latency_header_print(trace_iterator* iter, text_iterator* it) {
    trace_array* tr = iter ? iter->tr : &trace_max;
    int cpu = tr->cpu >= 0 && tr->cpu < trace_cpus ? tr->cpu : 0;
    const trace_array_cpu* d = tr->data[cpu];
    text_printf(it, "# latency tracer: %s\n", iter && iter->trace ? iter->trace->name : "?");
    if (d) {
        int cpus = 0;
        for (trace_array_cpu* c : tr->data) cpus += c != nullptr;
        text_printf(it, "# worst latency: %llu us on CPU %d (%d CPUs traced)\n",
                    (unsigned long long)(d->saved_latency / 1000), cpu, cpus);
        text_printf(it, "# task: %.16s-%d (uid %u, nice %d, policy %u, real-time priority %u)\n", d->command_name,
                    d->pid, d->uid, d->nice, d->policy, d->rt_priority);
        char name[128];
        text_printf(it, "# section opened at: %s\n", name_of(d->critical_start, name));
        text_printf(it, "# section closed at: %s\n", name_of(d->critical_end, name));
    }
    text_puts(it, "#\n# name-pid cpu flags (irqs off d, resched N, hard h / soft s / both H, preemption depth)\n"
                  "#   time since the reset in microseconds, ! over 100 us to the next record, + over 1 us\n");
}

}  // namespace kern
