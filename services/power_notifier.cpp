// The power-management chain.
#include "services/power_notifier.h"

#include "sched/waits/notifier.h"

namespace kern {

notify_chain_blocking power_notifier_chain = NOTIFY_CHAIN_BLOCKING_INIT(power_notifier_chain);

int power_notifier_register(notify_block* block) { return notify_chain_blocking_add(&power_notifier_chain, block); }

int power_notifier_unregister(notify_block* block) {
    return notify_chain_blocking_remove(&power_notifier_chain, block);
}

int power_notifier_call(unsigned long event) {
    return notify_to_errno(notify_chain_blocking_run(&power_notifier_chain, event, nullptr));
}

}  // namespace kern
