// Fuzz target: the enabled-events listing's writes over a few events of two systems. Each
// write consumes at most what it was given; a refused write changes no event; an enabling
// word never disables an event and a disabling one never enables one.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "trace/events/event_framework.h"
#include "sched/waits/mutex.h"
#include "trace/trace_core.h"

namespace {

using namespace kern;

int registration(trace_event_desc*, int, void*) { return 0; }

trace_event_family sys_a = {.system = "sa", .registration = registration};
trace_event_family sys_b = {.system = "sb", .registration = registration};
trace_event_family sys_core = {.system = event_default_system, .registration = registration};
trace_event_desc events[] = {
    {.family = &sys_a, .name = "one"}, {.family = &sys_a, .name = "two"}, {.family = &sys_b, .name = "one"},
    {.family = &sys_b, .name = "sa"},  {.family = &sys_core, .name = "plain"},
    {.family = &sys_a, .name = "quiet", .flags = trace_event_flag_no_enable},
};
constexpr int event_count = sizeof events / sizeof events[0];

bool world_build() {
    thread_record* thread = fuzz_world_build();
    if (!thread) return false;
    thread->user_address_limit = 0xffffffffu;
    mutex_init(&trace_types_mutex);   // the core is not started here
    for (trace_event_desc& e : events) list_add_tail(&e.link, &trace_event_list);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    u32 start = size && (data[0] & 1) ? trace_event_flag_enabled : 0;
    for (trace_event_desc& e : events) e.flags = (e.flags & trace_event_flag_no_enable) | start;
    size_t at = 0;
    while (at < size) {
        u32 before[event_count];
        for (int i = 0; i < event_count; i++) before[i] = events[i].flags;
        s64 pos = 0;
        u32 count = u32(size - at);
        long n = event_set_write(nullptr, reinterpret_cast<const char*>(data + at), count, &pos);
        if (n > long(count)) __builtin_trap();
        bool grew = false, shrank = false;
        for (int i = 0; i < event_count; i++) {
            grew |= !(before[i] & 1) && (events[i].flags & 1);
            shrank |= (before[i] & 1) && !(events[i].flags & 1);
        }
        if (events[event_count - 1].flags != before[event_count - 1]) __builtin_trap();   // never by name
        if (n < 0) {
            if (grew || shrank) __builtin_trap();
            break;
        }
        if (grew && shrank) __builtin_trap();
        if (n == 0) break;
        at += size_t(n);
    }
    return 0;
}
