#pragma once
// Suspend to memory: tasks frozen, devices suspended in their phases, the secondary CPUs taken
// down, the platform entering the sleep state; then everything given back in reverse, on
// every path. Test levels stop the sequence at a chosen step and unwind from there.
#include "base/types.h"

namespace kern {

struct sleeping_mutex;

// Sleep states: 0 on, 1..3 sleep states (3 suspend to memory).
constexpr int sleep_state_on = 0, sleep_state_standby = 1, sleep_state_mem = 3, sleep_state_count = 4;
extern const char* const sleep_state_names[sleep_state_count];

// Installed by the platform; every slot but enter may be null.
struct sleep_platform_ops {
    int (*valid)(int state);   // nonzero: supported
    int (*begin)(int state);
    int (*prepare)();
    int (*prepare_late)();
    int (*enter)(int state);
    void (*wake)();
    void (*finish)();
    int (*suspend_again)();    // nonzero: sleep once more
    void (*end)();
    void (*recover)();
};

extern const sleep_platform_ops* sleep_platform_ops_ptr;
// Held from the start of a sleep until the thaw; also the power files' settings mutex.
extern sleeping_mutex system_sleep_mutex;

// Test levels: the sequence stops at the point whose level is selected.
constexpr int sleep_test_none = 0, sleep_test_core = 1, sleep_test_processors = 2, sleep_test_platform = 3,
              sleep_test_devices = 4, sleep_test_freezer = 5, sleep_test_level_count = 6;
extern int sleep_test_level;
extern const char* const sleep_test_level_names[sleep_test_level_count];
// What a test stop does while it holds the system at its level (five seconds of 1 ms delays;
// host tests put in their own).
extern void (*sleep_test_pause)();
// Writes every file system back before freezing, through a work item on the system queue:
// 0, or -16 when the wait for it was ended first (host tests put in their own).
extern int (*sleep_sync_run)();

int enter_sleep_state(int state);
int devices_suspend_and_platform_enter(int state);
void sleep_platform_ops_set(const sleep_platform_ops* ops);
int sleep_state_valid(int state);
int sleep_valid_only_memory(int state);
int sleep_test_stop(int level);

// The console moves to console 62 around the sleep; 1 when that switch failed.
int sleep_console_prepare();
void sleep_console_restore();
void sleep_time_marker(const char* word);

// The seconds the last sleep lasted by the persistent clock (what the log reports).
extern s64 sleep_last_seconds;

}  // namespace kern
