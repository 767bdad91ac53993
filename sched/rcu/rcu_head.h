#pragma once
// The callback record queued for a read-copy-update grace period.
#include "base/types.h"

namespace kern {

struct rcu_callback_head {
    rcu_callback_head* next;
    void (*func)(rcu_callback_head* head);
};

}  // namespace kern
