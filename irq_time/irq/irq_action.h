#pragma once
// Handlers drivers attach to interrupt lines: one irq_action per request, chained on the
// line's descriptor; a primary handler in hard-interrupt context and optionally a thread
// function run by a real-time handler thread.
#include "irq_time/irq/irq_descriptor.h"
#include "irq_time/irq/irq_spurious.h"

namespace kern {

// Handler results.
constexpr int irq_none = 0;
constexpr int irq_handled = 1;
constexpr int irq_wake_thread = 2;

using irq_handler_fn = int (*)(u32 irq, void* cookie);

struct irq_action {
    irq_handler_fn primary;
    u32 flags;
    void* cookie;
    void* percpu_cookie;
    irq_action* next;
    u32 number;
    irq_handler_fn thread_fn;
    task_record* thread;
    u32 thread_flags;
    u32 thread_mask;
    const char* name;
    pifs_entry* files_dir;
};
static_assert(sizeof(irq_action) == 48);

// Action flags.
constexpr u32 irqf_trigger_mask = 0xf;
constexpr u32 irqf_shared = 0x80;
constexpr u32 irqf_probe_shared = 0x100;
constexpr u32 irqf_timer = 0x200;
constexpr u32 irqf_percpu = 0x400;
constexpr u32 irqf_no_balancing = 0x800;
constexpr u32 irqf_irqpoll = 0x1000;
constexpr u32 irqf_oneshot = 0x2000;
constexpr u32 irqf_no_suspend = 0x4000;
constexpr u32 irqf_force_resume = 0x8000;
constexpr u32 irqf_no_thread = 0x10000;
constexpr u32 irqf_early_resume = 0x20000;

// Thread flag bits.
constexpr u32 irqtf_run = 0;
constexpr u32 irqtf_warned = 1;
constexpr u32 irqtf_affinity = 2;
constexpr u32 irqtf_forced_thread = 3;
constexpr u32 irqtf_stop = 4;  // the thread is asked to end

int irq_handler_request(u32 irq, irq_handler_fn primary, irq_handler_fn thread_fn, u32 flags,
                        const char* name, void* cookie);
int irq_handler_request_any(u32 irq, irq_handler_fn handler, u32 flags, const char* name, void* cookie);
int irq_action_setup(u32 irq, irq_action* action);
void irq_handler_release(u32 irq, void* cookie);
irq_action* irq_action_remove_by_record(u32 irq, irq_action* action);
int irq_percpu_handler_request(u32 irq, irq_handler_fn handler, const char* name, void* percpu_cookie);
int irq_percpu_action_setup(u32 irq, irq_action* action);
void irq_percpu_handler_release(u32 irq, void* percpu_cookie);
irq_action* irq_percpu_action_remove_by_record(u32 irq, irq_action* action);
void irq_percpu_enable(u32 irq, u32 type);
void irq_percpu_disable(u32 irq);
void irq_line_disable(u32 irq);
int irq_line_disable_nowait(u32 irq);
void irq_line_enable(u32 irq);
void irq_wait_handlers_done(u32 irq);
int irq_wake_set(u32 irq, bool on);
int irq_line_can_share(u32 irq, u32 flags);
void irq_thread_task_exit();
int irq_default_primary_handler(u32 irq, void* cookie);
int irq_no_action_handler(u32 irq, void* cookie);
int irq_nested_primary_handler(u32 irq, void* cookie);

// Runs the chain with the descriptor lock released and interrupts off; the OR of the results.
int irq_action_chain_run(irq_descriptor* d, irq_action* first);

// Disable and enable nesting with the descriptor lock held (suspend / resume variants).
void irq_line_disable_locked(irq_descriptor* d, bool suspend);
void irq_line_enable_locked(irq_descriptor* d, bool resume);

// The handler thread's body, one pass of it (true when the run bit was set and the thread
// call ran), and the end of a one-shot line's thread.
void irq_handler_thread(void* action);
bool irq_thread_pass(irq_action* action);
void irq_oneshot_finalize(irq_descriptor* d, irq_action* action);

// How handler threads are made, woken and stopped; tests replace it.
struct irq_thread_ops {
    task_record* (*start)(void (*fn)(void*), void* arg, const char* name);
    int (*wake)(task_record* t);
    void (*stop)(irq_action* action);  // returns once the thread has ended
};
extern const irq_thread_ops* irq_threads;
extern const irq_thread_ops irq_kernel_threads;

}  // namespace kern
