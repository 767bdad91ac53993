#pragma once
// Cross-CPU function calls: a function with one argument runs on another CPU, on a set of CPUs
// or on every CPU, with or without waiting for it. Requests are call records on queues,
// announced by two IPIs: the single-call IPI for the per-CPU queues and the call-function IPI
// for the one global queue of many-CPU records. The handlers run in hard-interrupt context
// with interrupts off; local runs disable interrupts too, so the function sees the same
// conditions everywhere.
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

using call_cpu_mask = u32;  // bits 0-3: one per CPU

constexpr u32 cross_call_locked = 1;  // flags bit 0: the record is in flight

struct cross_call_record {
    list_node link;
    void (*func)(void* data);
    void* data;
    u32 flags;
};

struct cross_call_many_record {
    cross_call_record call;
    s32 refs;                  // CPUs that still have to run the function
    call_cpu_mask cpumask;     // the CPUs still to run it
    call_cpu_mask cpumask_ipi; // the copy handed to the IPI
};

struct stopper_work_record {
    list_node link;
    int (*func)(void* data);
    void* data;
    void* done;
};

// The IPI senders (the interrupt controllers install them; a host test installs fakes).
extern void (*cross_call_ipi_single)(int cpu);
extern void (*cross_call_ipi_mask)(call_cpu_mask mask);

// The CPUs a call can reach: the online ones once the IPI senders are installed, before that
// only this one (a call never waits for a CPU that nothing can interrupt).
call_cpu_mask cross_call_reachable_mask();

// Set by start-up while it runs with interrupts off on purpose: no misuse warning then.
extern u8 boot_interrupts_off_phase;

int cross_call_one_cpu(int cpu, void (*func)(void*), void* data, bool wait);
int cross_call_any_cpu(call_cpu_mask mask, void (*func)(void*), void* data, bool wait);
void cross_call_many(call_cpu_mask mask, void (*func)(void*), void* data, bool wait);
void cross_call_mask_with_self(call_cpu_mask mask, void (*func)(void*), void* data, bool wait);
// The test may look at the allocation flags its caller passes (the mask is one word here, so
// nothing is allocated and the flags only travel along).
void cross_call_where(bool (*test)(int cpu, void* data), void (*func)(void*), void* data, bool wait,
                      u32 alloc_flags = 0);
int cross_call_others(void (*func)(void*), void* data, bool wait);
int cross_call_all(void (*func)(void*), void* data, bool wait);
// Queues a record the caller filled (function, argument); no online check of the target.
int cross_call_record_async(int cpu, cross_call_record* record, bool wait);

// The receive routines (interrupts off).
void cross_call_single_handler();
void cross_call_many_handler();

// CPU-hotplug events: 3 a CPU is being prepared, 0x13 the same while tasks are frozen.
constexpr unsigned long cpu_event_up_prepare = 3;
constexpr unsigned long cpu_event_up_prepare_frozen = 0x13;
struct notify_block;
int cross_call_cpu_notify(notify_block* block, unsigned long event, void* cpu);

// For CPU bring-up code that must not race with many-CPU calls.
void cross_call_queue_lock();
void cross_call_queue_unlock();
void cross_call_queue_lock_irq();
void cross_call_queue_unlock_irq();

void cross_call_record_lock(cross_call_record* record);
void cross_call_record_unlock(cross_call_record* record);
void cross_call_enqueue(int cpu, cross_call_record* record, bool wait);
inline u32 cross_call_mask_weight(call_cpu_mask mask) { return u32(__builtin_popcount(mask & 0xf)); }

// Points the IPI vectors, the precise-tick seam and the remote soft-interrupt seam here.
void cross_call_install(void (*single)(int cpu), void (*mask)(call_cpu_mask mask));

}  // namespace kern
