// Requests and releases of interrupt handlers, and the run of a line's action chain.
#include "base/hw.h"
#include "base/lib/format.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/kernel/soft_interrupt.h"
#include "core/process/task_record.h"
#include "core/log/warn.h"
#include "irq_time/irq/irq_action.h"
#include "irq_time/irq/irq_affinity.h"
#include "irq_time/irq/irq_files.h"
#include "irq_time/irq/irq_trace.h"
#include "memory/objects/sized_alloc.h"

namespace kern {

namespace {

// Builds, links, runs and unlinks the actions of interrupt lines. The request functions check the
// line, allocate an action and install it under the chip's bus lock; installation starts a handler
// thread if one is needed and links the action under the descriptor spinlock. A chain run calls
// the primaries in turn and wakes the threads they ask for, and the atomic bits in thread_flags
// carry that request to the thread. Ordinary removal unlinks under the spinlock, waits for running
// handlers and stops the thread before the record is freed or handed back.
bool tf_test_and_set(irq_action* a, u32 bit) {
    return __atomic_fetch_or(&a->thread_flags, 1u << bit, __ATOMIC_SEQ_CST) & (1u << bit);
}

void wake_thread(irq_descriptor* d, irq_action* a) {
    if (a->thread->task_flags & task_flag_exiting) return;
    if (tf_test_and_set(a, irqtf_run)) return;  // already asked to run: one run serves both
    // Must be set before the wake: the line is unmasked only once the last of these bits is
    // cleared by irq_oneshot_finalize. For an action that is not one-shot the mask is 0 and
    // nothing changes.
    __atomic_fetch_or(&d->oneshot_threads, a->thread_mask, __ATOMIC_SEQ_CST);
    // Reached only when the run bit was clear, so each increment pairs with the one decrement of
    // the thread pass that consumes the bit.
    __atomic_fetch_add(&d->active_threads, 1, __ATOMIC_SEQ_CST);
    irq_threads->wake(a->thread);
}

void owner_put(irq_descriptor*) {}  // modules hold no references yet: nothing to drop

void thread_stop(irq_action* a) {
    if (!a->thread) return;
    irq_threads->stop(a);
    a->thread = nullptr;
}

}  // namespace

// Calls every action even after one has handled the interrupt, since several devices on a shared
// line may have raised it. The results are ORed together for the spurious accounting.
int irq_action_chain_run(irq_descriptor* d, irq_action* first) {
    u32 irq = d->number;
    int result = irq_none;
    for (irq_action* a = first; a; a = a->next) {
        tracepoint_fire(tracepoint_irq_handler_entry, irq, static_cast<const irq_action*>(a));
        int r = a->primary(irq, a->cookie);
        tracepoint_fire(tracepoint_irq_handler_exit, irq, static_cast<const irq_action*>(a), r);
        // Primaries must return with interrupts off; if one turned them on, they are turned off
        // again before the next action runs.
        if (KERN_WARN_ONCE_IF_FMT(irqs_enabled(), "interrupt %u: handler %p enabled interrupts\n",
                                  irq, reinterpret_cast<void*>(a->primary)))
            irq_disable();
        if (r == irq_wake_thread) {
            if (!a->thread_fn || !a->thread) {
                // The warned bit limits this message to once per action.
                if (!tf_test_and_set(a, irqtf_warned))
                    log_printf(KERN_WARNING "interrupt %u: %s asks for a thread it does not have\n",
                               irq, a->name ? a->name : "handler");
            } else {
                wake_thread(d, a);
            }
        }
        result |= r;
    }
    if (!irq_debug_off) irq_unhandled_note(irq, d, result);
    return result;
}

// Stands in when an action has only a thread function: its sole job is to get the thread woken.
int irq_default_primary_handler(u32, void*) { return irq_wake_thread; }
int irq_no_action_handler(u32, void*) { return irq_none; }
// Placeholder primary for nested-thread lines, where only the thread function is meant to run; a
// call here is reported and counts as not handled.
int irq_nested_primary_handler(u32 irq, void*) {
    KERN_WARN_IF_FMT(true, "primary handler called for nested-thread interrupt %u\n", irq);
    return irq_none;
}

// Installation (the chip's bus lock held by the caller).
static int action_install(u32 irq, irq_descriptor* d, irq_action* a) {
    if (!d) return -einval;
    if (d->chip == &irq_default_chip) return -enosys;
    bool nested = d->status & irqs_nested_thread;
    if (nested) {
        if (!a->thread_fn) return -einval;
        a->primary = irq_nested_primary_handler;
    } else {
        // Forced threading turns an ordinary handler into a threaded one. The one-shot flag is
        // added so the line stays masked until the thread has run, and actions that are per-CPU,
        // already one-shot or marked no-thread are left alone.
        if (!(d->status & irqs_no_thread) && force_threaded_irqs &&
            !(a->flags & (irqf_no_thread | irqf_percpu | irqf_oneshot))) {
            a->flags |= irqf_oneshot;
            if (!a->thread_fn) {
                __atomic_fetch_or(&a->thread_flags, 1u << irqtf_forced_thread, __ATOMIC_SEQ_CST);
                // The driver's handler moves to the thread and the default primary takes its
                // place. The forced bit set above makes the thread call it with soft interrupts
                // held off.
                a->thread_fn = a->primary;
                a->primary = irq_default_primary_handler;
            }
        }
        if (a->thread_fn) {
            // Long names are cut to 15 characters: "irq/19-" uses 7, leaving 8 for the action's
            // name.
            char name[16];  // the task keeps its own copy
            snprintf(name, sizeof(name), "irq/%u-%s", irq, a->name ? a->name : "");
            task_record* t = irq_threads->start(irq_handler_thread, a, name);
            // A null result becomes -enomem and an error pointer gives its own code. Nothing is
            // linked yet, so there is no chain to undo.
            if (is_err_or_null(t)) {
                owner_put(d);
                return t ? int(ptr_err(t)) : -enomem;
            }
            a->thread = t;
            // Makes the thread's first pass copy the line's affinity into its allowed CPUs.
            __atomic_fetch_or(&a->thread_flags, 1u << irqtf_affinity, __ATOMIC_SEQ_CST);
        }
    }

    int err = 0;
    u32 flags = spinlock_acquire_irqsave(&d->lock);
    u32 thread_masks = 0;
    irq_action* old = d->actions;
    irq_action** tail = &d->actions;
    if (old) {
        // Both sides must ask for sharing, and XOR exposes flags that differ: if only one of them
        // is one-shot, that bit survives and the request is refused.
        bool ok = (old->flags & a->flags & irqf_shared) &&
                  !((old->flags ^ a->flags) & (irqf_trigger_mask | irqf_oneshot)) &&
                  !((old->flags ^ a->flags) & irqf_percpu);
        if (!ok) {
            // This flag only silences the report; the request still fails with -ebusy.
            if (!(a->flags & irqf_probe_shared)) {
                log_printf(KERN_ERR "interrupt %u: cannot share with %s\n", irq,
                           old->name ? old->name : "an existing handler");
                dump_call_stack();
            }
            err = -ebusy;
            goto fail;
        }
        // One walk gathers the thread bits in use and leaves tail at the last next pointer, where
        // the new action is linked.
        for (irq_action* p = old; p; p = p->next) {
            thread_masks |= p->thread_mask;
            tail = &p->next;
        }
    }
    if (a->flags & irqf_oneshot) {
        // All 32 bits are taken. This also keeps zero away from __builtin_ctz below, whose result
        // would be undefined.
        if (thread_masks == ~0u) {
            err = -ebusy;
            goto fail;
        }
        // Takes the lowest free bit: with 0b1011 in use the first gap is bit 2, so the mask is 4.
        // Bits of removed actions are reused this way.
        a->thread_mask = 1u << __builtin_ctz(~thread_masks);
    }
    if (!old) {
        if (a->flags & irqf_trigger_mask) {
            err = irq_trigger_set_locked(d, irq, a->flags & irqf_trigger_mask);
            if (err) goto fail;
        }
        // Dropping the autodetect bit takes the line out of a running auto-probe, whose finish
        // would otherwise shut it down.
        d->internal_state &= ~(irqi_autodetect | irqi_spurious_disabled | irqi_oneshot | irqi_waiting);
        irqd_clear(d, irqd_in_progress);
        if (a->flags & irqf_percpu) {
            irqd_set(d, irqd_per_cpu);
            d->status |= irqs_per_cpu;
        }
        if (a->flags & irqf_oneshot) d->internal_state |= irqi_oneshot;
        // A line marked no-auto-enable is not started here; depth 1 records it as disabled once.
        if (!(d->status & irqs_no_auto_enable)) irq_startup(d, true);
        else d->depth = 1;
        if (a->flags & irqf_no_balancing) {
            d->status |= irqs_no_balancing;
            irqd_set(d, irqd_no_balancing);
        }
        irq_cpu_mask scratch;
        irq_affinity_setup(irq, d, &scratch);
    } else if ((a->flags & irqf_trigger_mask) && (a->flags & irqf_trigger_mask) != (d->status & irqs_type_mask)) {
        // A mismatch with the line's trigger is only reported; the action is still installed.
        log_printf(KERN_WARNING "interrupt %u: handler wants trigger %u, line has %u\n", irq,
                   a->flags & irqf_trigger_mask, d->status & irqs_type_mask);
    }
    a->number = irq;
    a->next = nullptr;
    *tail = a;
    d->count = 0;
    d->unhandled = 0;
    // A new sharer may be the handler that was lacking, so a line switched off as spurious gets
    // another chance. For a first action the bit was already cleared above.
    if ((a->flags & irqf_shared) && (d->internal_state & irqi_spurious_disabled)) {
        d->internal_state &= ~irqi_spurious_disabled;
        irq_line_enable_locked(d, false);
    }
    spinlock_release_irqrestore(&d->lock, flags);
    if (a->thread) irq_threads->wake(a->thread);
    irq_line_files_add(irq, d);
    irq_action_files_add(irq, a);
    return 0;

// The lock goes first because stopping a thread sleeps. The action was never linked and still
// belongs to the caller.
fail:
    spinlock_release_irqrestore(&d->lock, flags);
    thread_stop(a);
    owner_put(d);
    return err;
}

namespace {
// Holds the chip's bus lock for a scope. Both callbacks are optional, and a null descriptor is
// accepted so that action_install can reject it.
struct bus_guard {
    irq_descriptor* d;
    explicit bus_guard(irq_descriptor* desc) : d(desc) {
        if (d && d->chip->bus_lock) d->chip->bus_lock(d);
    }
    ~bus_guard() {
        if (d && d->chip->bus_sync_unlock) d->chip->bus_sync_unlock(d);
    }
};

int install_bus_locked(u32 irq, irq_descriptor* d, irq_action* a) {
    bus_guard g(d);
    return action_install(irq, d, a);
}
}  // namespace

int irq_handler_request(u32 irq, irq_handler_fn primary, irq_handler_fn thread_fn, u32 flags,
                        const char* name, void* cookie) {
    // Removal finds an action by its cookie, so sharers without one could not be told apart.
    if ((flags & irqf_shared) && !cookie) return -einval;
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || (d->status & irqs_no_request)) return -einval;
    if (d->status & irqs_percpu_cookie) {
        KERN_WARN_IF_FMT(true, "interrupt %u is a per-CPU-cookie line\n", irq);
        return -einval;
    }
    if (!primary) {
        if (!thread_fn) return -einval;
        primary = irq_default_primary_handler;
    }
    auto* a = static_cast<irq_action*>(sized_alloc(sizeof(irq_action), alloc_kernel | alloc_zero));
    if (!a) return -enomem;
    a->primary = primary;
    a->thread_fn = thread_fn;
    a->flags = flags;
    // Only the pointer is kept, so the string must outlive the action.
    a->name = name;
    a->cookie = cookie;
    int r = install_bus_locked(irq, d, a);
    if (r) object_free(a);
    return r;
}

// Returns 1 when the handler was installed as a thread function on a nested line, 0 when it became
// the primary, or a negative error.
int irq_handler_request_any(u32 irq, irq_handler_fn handler, u32 flags, const char* name, void* cookie) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return -einval;
    if (d->status & irqs_nested_thread) {
        int r = irq_handler_request(irq, nullptr, handler, flags, name, cookie);
        return r ? r : 1;
    }
    return irq_handler_request(irq, handler, nullptr, flags, name, cookie);
}

// The record belongs to the caller and is not freed here, even on failure.
int irq_action_setup(u32 irq, irq_action* action) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (d && (d->status & irqs_percpu_cookie)) {
        KERN_WARN_IF_FMT(true, "interrupt %u is a per-CPU-cookie line\n", irq);
        return -einval;
    }
    return install_bus_locked(irq, d, action);
}

// Removal: unlink under the lock, wait for running handlers, stop the thread.
static irq_action* action_remove(u32 irq, void* cookie) {
    KERN_WARN_IF_FMT(in_interrupt(), "interrupt %u released from interrupt context\n", irq);
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return nullptr;
    u32 flags = spinlock_acquire_irqsave(&d->lock);
    // Walking pointers to links lets the first action and a later one be unlinked the same way.
    irq_action** link = &d->actions;
    while (*link && (*link)->cookie != cookie) link = &(*link)->next;
    irq_action* a = *link;
    if (!a) {
        spinlock_release_irqrestore(&d->lock, flags);
        KERN_WARN_IF_FMT(true, "releasing interrupt %u that was not requested\n", irq);
        return nullptr;
    }
    *link = a->next;
    if (!d->actions) irq_shutdown(d);
    if (KERN_WARN_ONCE_IF(d->affinity_hint != nullptr)) d->affinity_hint = nullptr;
    spinlock_release_irqrestore(&d->lock, flags);
    // Must follow the unlock and precede any free: a chain run on another CPU may still be using
    // the unlinked action.
    irq_wait_handlers_done(irq);
    if (a->flags & irqf_shared) {
        // A driver must cope with one more interrupt after it began releasing.
        irq_guard g;
        a->primary(irq, a->cookie);
    }
    // Comes after the wait, since a primary still running could wake this thread.
    thread_stop(a);
    irq_action_files_remove(irq, a);
    owner_put(d);
    return a;
}

void irq_handler_release(u32 irq, void* cookie) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return;
    if (d->status & irqs_percpu_cookie) {
        KERN_WARN_IF_FMT(true, "interrupt %u is a per-CPU-cookie line\n", irq);
        return;
    }
    if (KERN_WARN_IF(d->affinity_notify != nullptr)) d->affinity_notify = nullptr;
    irq_action* a;
    {
        bus_guard g(d);
        a = action_remove(irq, cookie);
    }
    object_free(a);
}

// Matches on the record's cookie, not its address, and returns the unlinked action without freeing
// it.
irq_action* irq_action_remove_by_record(u32 irq, irq_action* action) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || (d->status & irqs_percpu_cookie)) return nullptr;
    bus_guard g(d);
    return action_remove(irq, action->cookie);
}

// Per-CPU-cookie lines: one action, one cookie per CPU.
int irq_percpu_action_setup(u32 irq, irq_action* action) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || !(d->status & irqs_percpu_cookie)) return -einval;
    return install_bus_locked(irq, d, action);
}

int irq_percpu_handler_request(u32 irq, irq_handler_fn handler, const char* name, void* percpu_cookie) {
    if (!percpu_cookie || !handler) return -einval;
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || (d->status & irqs_no_request) || !(d->status & irqs_percpu_cookie)) return -einval;
    auto* a = static_cast<irq_action*>(sized_alloc(sizeof(irq_action), alloc_kernel | alloc_zero));
    if (!a) return -enomem;
    a->primary = handler;
    // The per-CPU flag also exempts the handler from forced threading.
    a->flags = irqf_percpu | irqf_no_suspend;
    a->name = name;
    a->percpu_cookie = percpu_cookie;
    int r = install_bus_locked(irq, d, a);
    if (r) object_free(a);
    return r;
}

static irq_action* percpu_remove(u32 irq, void* percpu_cookie) {
    KERN_WARN_IF_FMT(in_interrupt(), "interrupt %u released from interrupt context\n", irq);
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d) return nullptr;
    u32 flags = spinlock_acquire_irqsave(&d->lock);
    irq_action* a = d->actions;
    if (!a || a->percpu_cookie != percpu_cookie) {
        spinlock_release_irqrestore(&d->lock, flags);
        KERN_WARN_IF_FMT(true, "releasing per-CPU interrupt %u that was not requested\n", irq);
        return nullptr;
    }
    // percpu_enabled is a mask of CPUs, and removal is refused until it is empty. The report names
    // the lowest one: 0b0110 gives CPU 1.
    if (d->percpu_enabled && *d->percpu_enabled) {
        spinlock_release_irqrestore(&d->lock, flags);
        KERN_WARN_IF_FMT(true, "per-CPU interrupt %u still enabled on CPU %d\n", irq,
                         __builtin_ctz(*d->percpu_enabled));
        return nullptr;
    }
    d->actions = nullptr;
    spinlock_release_irqrestore(&d->lock, flags);
    owner_put(d);
    return a;
}

void irq_percpu_handler_release(u32 irq, void* percpu_cookie) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || !(d->status & irqs_percpu_cookie)) return;
    irq_action* a;
    {
        bus_guard g(d);
        a = percpu_remove(irq, percpu_cookie);
    }
    object_free(a);
}

irq_action* irq_percpu_action_remove_by_record(u32 irq, irq_action* action) {
    irq_descriptor* d = irq_descriptor_of(irq);
    if (!d || !(d->status & irqs_percpu_cookie)) return nullptr;
    bus_guard g(d);
    return percpu_remove(irq, action->percpu_cookie);
}

}  // namespace kern
