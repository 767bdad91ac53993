// The dump of the trace to the log on a panic or a fatal error. It runs with interrupts off,
// takes no sleeping lock and happens once per boot; recording stays off afterwards.
#include "base/hw.h"
#include "base/log.h"
#include "base/percpu.h"
#include "base/spinlock.h"
#include "sched/waits/notifier.h"
#include "services/lockup_detector.h"
#include "trace/ring_buffer.h"
#include "trace/trace_iterator.h"
#include "x86/entry/traps.h"

namespace kern {

// 1: every CPU's buffer; 2: only the failing CPU's. On by default so that a fatal error
// shows what led to it.
u32 trace_dump_mode = 1;

namespace {

trace_iterator dump_iter;
spinlock dump_lock = SPINLOCK_INIT("trace_dump");
u32 dump_done;

// The line in pieces of at most 1000 bytes: the log's own line limit.
void log_print_seq(tracetext_buffer* b) {
    u32 n = b->length < tracetext_usable ? b->length : tracetext_usable;
    for (u32 at = 0; at < n;) {
        u32 k = n - at > 1000 ? 1000 : n - at;
        log_printf("%.*s", int(k), b->text + at);
        at += k;
    }
    tracetext_init(b);
}

}  // namespace

void trace_dump_to_log(u32 mode) {
    if (!mode) return;
    u32 flags = irq_save();
    spinlock_raw_acquire(&dump_lock);
    if (dump_done++) {
        spinlock_raw_release(&dump_lock);
        irq_restore(flags);
        return;
    }
    trace_recording_stop();
    trace_iterator* iter = &dump_iter;
    trace_iterator_init(iter, &trace_global, trace_all_cpus);
    for (int cpu = 0; cpu < trace_cpus; cpu++) __atomic_add_fetch(&trace_global.data[cpu]->disabled, 1, __ATOMIC_RELAXED);
    iter->options = trace_option_word & ~trace_opt_sym_userobj;
    __atomic_and_fetch(&trace_option_word, ~trace_opt_sym_userobj, __ATOMIC_RELAXED);
    if (mode == 2) {
        iter->cpu_file = this_cpu_id();
    } else if (mode != 1) {
        log_printf(KERN_EMERG "trace dump: mode %u unknown, dumping every CPU\n", mode);
    }
    log_printf(KERN_EMERG "Dumping the trace buffer:\n");
    log_printf(KERN_EMERG "---------------------------------\n");
    bool any = false;
    while (iter->tr->ring && !trace_iter_empty(iter)) {
        tracetext_init(&iter->seq);
        iter->ent = nullptr;
        iter->lost_events = 0;
        iter->iter_flags |= trace_iter_latency_format;
        if (!trace_iter_next_entry(iter)) break;
        int r = trace_line_print(iter);
        if (r != trace_line_no_consume) trace_event_consume(iter);
        any = true;
        lockup_detectors_touch();   // a long dump with interrupts off is no lockup
        log_print_seq(&iter->seq);
    }
    if (any) log_printf(KERN_EMERG "---------------------------------\n");
    else log_printf(KERN_EMERG "   (trace buffer empty)\n");
    spinlock_raw_release(&dump_lock);
    irq_restore(flags);
}

namespace {

int trace_panic_notify(notify_block*, unsigned long, void*) {
    if (trace_dump_mode) trace_dump_to_log(trace_dump_mode);
    return 0;
}

int trace_die_notify(fatal_event_block*, u32 event, fatal_event_args*) {
    if (event == fatal_event_die && trace_dump_mode) trace_dump_to_log(trace_dump_mode);
    return 0;
}

notify_block panic_block = {trace_panic_notify, nullptr, 100};
fatal_event_block die_block = {trace_die_notify, nullptr};

}  // namespace

int trace_dump_notifiers_register() {
    panic_chain_add(&panic_block);
    fatal_event_register(&die_block);
    return 0;
}

#if !KERN_IMAGE
void trace_dump_forget() { dump_done = 0; }
#endif

}  // namespace kern
