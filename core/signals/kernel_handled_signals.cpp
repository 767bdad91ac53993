// Signals a kernel thread takes itself: it lets one through (unblocked, handled by the thread,
// so neither ignored nor turned into a kill) and later shuts it out again.
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"

namespace kern {

namespace {

int handler_set(int sig, u32 handler, bool allow) {
    if (!signal_number_ok(sig)) return -einval;
    task_record* t = current_task();
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return -einval;
    h->actions[sig - 1].handler = handler;
    if (allow) {
        t->blocked.bits &= ~signal_bit(sig);
    } else {
        // An instance already pending would stay pending for good and end every sleep early.
        signal_set one{signal_bit(sig)};
        signal_pending_flush_mask(&one, &t->pending);
        signal_pending_flush_mask(&one, &t->signal_record->shared_pending);
    }
    signal_pending_recalc_current();
    task_handler_table_unlock(h, f);
    return 0;
}

}  // namespace

int signal_kernel_handled_allow(int sig) { return handler_set(sig, signal_handler_kernel, true); }

int signal_kernel_handled_disallow(int sig) { return handler_set(sig, signal_handler_ignore, false); }

}  // namespace kern
