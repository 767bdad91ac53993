#pragma once
// What the probe files share: the slot area, the per-CPU state of a hit, and a mutex guard.
#include "base/probes/probe.h"
#include "base/sched_api.h"

namespace kern {

// Probe code: never probed itself (the breakpoint path would recurse).
#if KERN_IMAGE
#define KERN_PROBE_TEXT __attribute__((section(".text.probe")))
#else
#define KERN_PROBE_TEXT
#endif

class mutex_guard {
public:
    explicit mutex_guard(sleeping_mutex& m) : m_(&m) { mutex_acquire(m_); }
    ~mutex_guard() { mutex_release(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    sleeping_mutex* m_;
};

constexpr u32 probe_slot_size = 16;
// A slot of the executable area for one instruction copy; null when none is left.
u8* probe_slot_alloc();
void probe_slot_free(u8* slot);
int probe_address_check(probe_record* probe);

}  // namespace kern
