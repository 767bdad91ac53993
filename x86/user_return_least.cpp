// The least return-to-user work, until signal frames are delivered: a pending signal whose
// action is the default one that ends the process ends it here; any other pending signal stays
// queued for the delivery code. Interrupted calls restart as they will once handlers exist
// for a signal without a handler.
#include "base/types.h"
#include "core/signal_records.h"
#include "core/task_exit.h"
#include "core/task_record.h"
#include "x86/register_frame.h"
#include "x86/thread.h"
#include "x86/user_return.h"

namespace kern {
namespace {

constexpr s32 restart_sys = -512, restart_no_intr = -513, restart_no_handler = -514,
              restart_block = -516;
constexpr u32 restart_call_number = 0;

// Signals whose default action is not to end the process: child, continue, urgent data,
// window change (ignored) and the four stops.
bool default_keeps_process(int sig) {
    return sig == 17 || sig == 18 || sig == 23 || sig == 28 || (sig >= 19 && sig <= 22);
}

// The first pending, unblocked signal whose action is the default ending one, or 0.
int fatal_pending(task_record* t) {
    u64 pending = __atomic_load_n(&t->pending.signals.bits, __ATOMIC_ACQUIRE);
    if (t->signal_record) pending |= __atomic_load_n(&t->signal_record->shared_pending.signals.bits, __ATOMIC_ACQUIRE);
    pending &= ~t->blocked.bits | (u64(1) << 8);  // SIGKILL cannot be blocked
    for (int sig = 1; sig <= 64; sig++) {
        if (!(pending & (u64(1) << (sig - 1)))) continue;
        u32 handler = t->handler_table ? t->handler_table->actions[sig - 1].handler : signal_handler_default;
        if (sig == 9 || (handler == signal_handler_default && !default_keeps_process(sig))) return sig;
    }
    return 0;
}

// No handler runs: a call that asked for a restart is made again (the restart call for -516).
void restart_without_handler(register_frame* f) {
    if (s32(f->orig_ax) < 0) return;
    s32 ax = s32(f->ax);
    if (ax == restart_sys || ax == restart_no_intr || ax == restart_no_handler) {
        f->ax = f->orig_ax;
        f->ip -= 2;
    } else if (ax == restart_block) {
        f->ax = restart_call_number;
        f->ip -= 2;
    }
}

}  // namespace

void return_to_user_work(register_frame* frame, void*, u32 flags) {
    thread_record* self = current_thread();
    if (flags & (1u << tif_signal_pending)) {
        task_record* t = current_task();
        if (int sig = fatal_pending(t)) group_exit(u32(sig));
        thread_flag_clear(self, tif_signal_pending);
        if ((frame->cs & 3) == 3) restart_without_handler(frame);
    }
    if (flags & (1u << tif_notify_resume)) thread_flag_clear(self, tif_notify_resume);
    thread_flag_clear(self, tif_irq_return);
}

}  // namespace kern
