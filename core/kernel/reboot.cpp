// The machine-level shutdown paths: each tells the drivers on the reboot chain, records the
// system state, stops user-mode helpers and hands over to the machine's own routine, which
// stops the other CPUs itself.
#include "core/kernel/reboot.h"

#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/init_runner.h"
#include "core/kernel/user_helper.h"
#include "core/log/kernel_log.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "sched/waits/notifier.h"
#include "sched/rcu/rcu.h"
#include "sched/work/work_queue.h"

namespace kern {

namespace {

notify_chain_blocking reboot_notifier_chain = NOTIFY_CHAIN_BLOCKING_INIT(reboot_notifier_chain);

void restart_work_run(work_item*) { restart_system_call(); }
work_item keyboard_restart_work = WORK_ITEM_INIT(restart_work_run);

// The steps every orderly path shares before the machine routine.
void shutdown_begin(unsigned long event, const char* text, u32 state) {
    notify_chain_blocking_run(&reboot_notifier_chain, event, const_cast<char*>(text));
    __atomic_store_n(&system_run_state, state, __ATOMIC_RELEASE);
    user_helpers_forbid(user_helpers_disabled);
}

}  // namespace

void (*power_off_handler)();
void (*power_off_prepare_handler)();
u32 keyboard_restart_switch = 1;
process_id_record* keyboard_signal_target;

int reboot_notifier_add(notify_block* block) { return notify_chain_blocking_add(&reboot_notifier_chain, block); }
int reboot_notifier_remove(notify_block* block) {
    return notify_chain_blocking_remove(&reboot_notifier_chain, block);
}

void system_restart_prepare(const char* text) { shutdown_begin(reboot_event_restart, text, system_state_restarting); }

void system_restart(const char* text) {
    system_restart_prepare(text);
    if (text && *text)
        log_printf(KERN_EMERG "Restarting system with command '%s'\n", text);
    else
        log_printf(KERN_EMERG "Restarting system\n");
    log_dump_all(log_dump_restart);
    system_restart_arch(text);
}

void system_halt() {
    shutdown_begin(reboot_event_halt, nullptr, system_state_halting);
    log_printf(KERN_EMERG "System halted\n");
    log_dump_all(log_dump_halt);
    system_halt_arch();
}

void system_power_off() {
    shutdown_begin(reboot_event_power_off, nullptr, system_state_powering_off);
    if (power_off_prepare_handler) power_off_prepare_handler();
    log_printf(KERN_EMERG "Power down\n");
    log_dump_all(log_dump_power_off);
    system_power_off_arch();
}

void system_restart_emergency() {
    log_dump_all(log_dump_emergency_restart);
    system_emergency_restart_arch();
}

void restart_system_call() { system_restart(nullptr); }

void keyboard_reboot_signal() {
    if (__atomic_load_n(&keyboard_restart_switch, __ATOMIC_RELAXED)) {
        system_work_enqueue(&keyboard_restart_work);
        return;
    }
    rcu_reader_enter();
    process_id_record* target = __atomic_load_n(&keyboard_signal_target, __ATOMIC_ACQUIRE);
    if (target) id_record_get(target);
    rcu_reader_exit();
    if (!target) return;
    signal_send_by_id(2, signal_info_private, target);
    id_record_put(target);
}

}  // namespace kern
