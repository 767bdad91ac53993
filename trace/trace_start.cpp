// Start-up of the trace core: the boot options, the rings of both arrays at their first small
// size, the core record types, the no-op tracer and the fatal-error dump.
//
//   trace.tracer=<name>  switch to that tracer when it registers
//   trace.buffer_kb=<n>  the per-CPU size the buffers grow to on first use
//   trace.clock=<name>   the clock of the time stamps
//   trace.dump=<0|1|2>   dump nothing, every CPU, or the failing CPU on fatal errors
#include "base/init_calls.h"
#include "base/lib/boot_option.h"
#include "base/lib/parse.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/kernel/cpu_hotplug.h"
#include "sched/core/run_queue.h"
#include "trace/function/function_tracer.h"
#include "trace/function/graph_tracer.h"
#include "trace/latency/latency.h"
#include "trace/ring_buffer.h"
#include "trace/trace_clock.h"
#include "trace/trace_core.h"
#include "trace/trace_iterator.h"
#include "trace/trace_output.h"
#if KERN_IMAGE
#include "x86/cpu/boot_params.h"
#endif

namespace kern {

// The buffers start at the ring's minimum and grow when a tracer or event first needs them.
constexpr u32 trace_first_bytes = 1;

void trace_boot_options_parse(const char* line, size_t max) {
    u32 len = 0;
    if (const char* v = boot_option_value(line, max, "trace.tracer", &len)) {
        if (len && len < sizeof trace_boot_tracer) {
            memcpy(trace_boot_tracer, v, len);
            trace_boot_tracer[len] = 0;
        } else {
            log_printf(KERN_NOTICE "trace.tracer: name too long; ignored\n");
        }
    }
    if (const char* v = boot_option_value(line, max, "trace.buffer_kb", &len)) {
        char text[16];
        u32 kb = 0;
        if (len < sizeof text) {
            memcpy(text, v, len);
            text[len] = 0;
        }
        if (len >= sizeof text || parse_uint32(text, 10, &kb) || !kb || kb > (1u << 20))
            log_printf(KERN_NOTICE "trace.buffer_kb: not a size from 1 to 1048576; ignored\n");
        else
            trace_buffer_bytes_per_cpu = kb << 10;
    }
    if (const char* v = boot_option_value(line, max, "trace.clock", &len)) {
        int i = trace_clock_lookup(v, len);
        if (i < 0) log_printf(KERN_NOTICE "trace.clock: unknown clock; ignored\n");
        else trace_clock_index = u32(i);
    }
    if (const char* v = boot_option_value(line, max, "trace.dump", &len)) {
        if (len == 1 && v[0] >= '0' && v[0] <= '2') trace_dump_mode = u32(v[0] - '0');
        else log_printf(KERN_NOTICE "trace.dump: not 0, 1 or 2; ignored\n");
    }
}

int trace_core_init() {
#if KERN_IMAGE
    trace_boot_options_parse(command_line_copy, command_line_copy_size);
#endif
    if (int err = trace_output_core_register()) return err;
    if (int err = trace_core_start(trace_first_bytes)) {
        log_printf(KERN_WARNING "trace: no memory for the trace buffers\n");
        return err;
    }
    trace_dump_notifiers_register();
    // The tracers that come with the core, once it can switch to them.
    if (int err = fn_tracer_register()) return err;
    latency_tracers_register();
    if (int err = graph_tracer_plugin_register()) return err;
    if (trace_boot_tracer[0] && strcmp(trace_boot_tracer, "nop"))
        log_printf(KERN_INFO "trace: tracer '%s' chosen at boot is not registered yet\n", trace_boot_tracer);
    return 0;
}

// The CPUs started after the init calls ran no CPU callbacks: each online CPU without a
// buffer in either array's ring gets one now, as a CPU coming up later would.
void trace_cpu_buffers_start() {
    for (trace_array* tr : {&trace_global, &trace_max}) {
        trace_ring* ring = tr->ring;
        if (!ring) continue;
        for (int cpu = 0; cpu < ring->cpu_count && cpu < trace_cpus; cpu++)
            if ((cpu_online_word & (1u << cpu)) && !ring->buffers[cpu])
                ring_cpu_hotplug_notify(&ring->cpu_notify, cpu_event_prepare_up, reinterpret_cast<void*>(uptr(cpu)));
    }
}

#if KERN_IMAGE
KERN_INIT_CALL(trace_core_init);
#endif

}  // namespace kern
