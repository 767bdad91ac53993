// Fuzz target: the probe-events file's writes. Whatever the text, a write consumes at most
// what it was given or fails with an error number; no definition is installed without a
// tracing directory, so every line's parse and refusal paths run and every allocation they
// made is released (the sanitizers see leaks and overruns).
#include <cstddef>
#include <cstdint>

#include "core/process/task_record.h"
#include "memory/host/testing/fuzz_world.h"
#include "trace/events/probe_events.h"

namespace {

using namespace kern;

bool world_build() {
    thread_record* thread = fuzz_world_build();
    if (!thread) return false;
    thread->user_address_limit = 0xffffffffu;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = world_build();
    if (!ready) __builtin_trap();
    s64 pos = 0;
    long n = probe_events_write(nullptr, reinterpret_cast<const char*>(data), u32(size), &pos);
    if (n > long(size) || (n >= 0 && n != long(size)) || n < -4095) __builtin_trap();
    if (!list_empty(&probe_event_list)) __builtin_trap();
    return 0;
}
