// Completions: the signalling side.
#include "sched/waits/completion.h"

namespace kern {

void completion_init(completion_record* c) {
    c->done = 0;
    wait_head_init(&c->wait);
}

void completion_signal(completion_record* c) {
    spinlock_irqsave_guard g(c->wait.lock);
    if (c->done != ~0u) c->done++;
    wait_queue_wake_walk(&c->wait, wake_mode_normal, 1, 0, nullptr);
}

void completion_signal_all(completion_record* c) {
    spinlock_irqsave_guard g(c->wait.lock);
    // Saturating, so that repeated signal_all calls never wrap the count back to few.
    c->done = c->done > ~0u - completion_all ? ~0u : c->done + completion_all;
    wait_queue_wake_walk(&c->wait, wake_mode_normal, 0, 0, nullptr);
}

int completion_try_take(completion_record* c) {
    spinlock_irqsave_guard g(c->wait.lock);
    if (c->done == 0) return 0;
    c->done--;
    return 1;
}

int completion_is_done(completion_record* c) {
    spinlock_irqsave_guard g(c->wait.lock);
    return c->done != 0;
}

}  // namespace kern
