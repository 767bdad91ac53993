#pragma once
// Completions: a count of signalled events and the queue of their waiters, whose lock also
// guards the count. A wait takes one count (sleeping until there is one); signal_all lets
// every present and later waiter through.
#include "base/sched_api.h"
#include "sched/waits/wait.h"

namespace kern {

struct completion_record {
    u32 done;
    wait_head_record wait;
};

#define COMPLETION_INIT(c_name)                                                            \
    ::kern::completion_record {                                                            \
        .done = 0, .wait = {.lock = SPINLOCK_INIT(#c_name),                                \
                            .entries = {&(c_name).wait.entries, &(c_name).wait.entries}}   \
    }

constexpr u32 completion_all = 0x7fffffff;

void completion_init(completion_record* c);
void completion_signal(completion_record* c);
void completion_signal_all(completion_record* c);
int completion_try_take(completion_record* c);   // 1 when a count was taken
int completion_is_done(completion_record* c);    // 1 when the count is not 0

}  // namespace kern
