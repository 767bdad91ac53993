#pragma once
// The power-management chain: subsystems that must act before the system sleeps and after it
// wakes register here. Events: 1 preparing hibernation, 2 after hibernation, 3 preparing
// suspend, 4 after suspend (data: none).
#include "base/types.h"

namespace kern {

struct notify_block;
struct notify_chain_blocking;

constexpr unsigned long power_event_hibernate_prepare = 1;
constexpr unsigned long power_event_hibernate_done = 2;
constexpr unsigned long power_event_suspend_prepare = 3;
constexpr unsigned long power_event_suspend_done = 4;

extern notify_chain_blocking power_notifier_chain;
// By priority, higher first; callbacks may sleep.
int power_notifier_register(notify_block* block);
int power_notifier_unregister(notify_block* block);   // 0, or -2 when it was not registered
// Runs the chain: 0, or the error a callback packed into its refusal.
int power_notifier_call(unsigned long event);

}  // namespace kern
