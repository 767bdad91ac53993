#pragma once
// User-space programs the kernel starts on its own behalf, from a worker of a dedicated work
// queue: the caller returns at once, or when the program has started, or when it has ended.
#include "base/spinlock.h"
#include "base/types.h"
#include "core/identity/credentials.h"
#include "sched/waits/rwsem.h"
#include "sched/waits/wait.h"
#include "sched/work/work_queue.h"

namespace kern {

struct completion_record;

struct user_helper_request {
    work_item work;
    completion_record* completion;  // the waiter's; exchanged atomically
    const char* path;
    const char* const* argv;
    const char* const* envp;
    u32 wait_mode;
    s32 result;
    int (*init)(user_helper_request* request, credentials* fresh);
    void (*cleanup)(user_helper_request* request);
    void* data;
};

constexpr u32 user_helper_mode_no_wait = 0;
constexpr u32 user_helper_mode_exec = 1;
constexpr u32 user_helper_mode_exit = 2;
constexpr u32 user_helper_mode_killable = 4;

constexpr u32 user_helpers_enabled = 0, user_helpers_freezing = 1, user_helpers_disabled = 2;

extern work_queue_record* user_helper_queue;
extern u32 user_helpers_state;
extern s32 user_helpers_running;
// Held for reading by users that need helpers enabled while they work; state changes take it
// for writing.
extern rw_semaphore_record user_helpers_sem;
extern wait_head_record user_helpers_state_waiters;    // woken at every state change
extern wait_head_record user_helpers_running_waiters;  // woken when user_helpers_running drops to 0
// Narrowed only, under user_helper_caps_lock.
extern capability_set user_helper_bounding_limit;
extern capability_set user_helper_inheritable_limit;
extern spinlock user_helper_caps_lock;

user_helper_request* user_helper_prepare(const char* path, const char* const* argv, const char* const* envp,
                                         u32 alloc_flags);
void user_helper_set_hooks(user_helper_request* request, int (*init)(user_helper_request*, credentials*),
                           void (*cleanup)(user_helper_request*), void* data);
// Takes the request over; 0, a negative error, or (mode 2) the program's wait status.
int user_helper_run(user_helper_request* request, u32 mode);
void user_helper_free(user_helper_request* request);
// Sets state 1 or 2 and waits up to 500 ticks for running helpers: 0, -22 for state 0, or -11
// (helpers enabled again) when they did not finish.
int user_helpers_forbid(u32 state);
// Sets the state (0 enables) and wakes the state waiters.
void user_helpers_set_disabled(u32 state);
// A request leaves user_helper_run.
void user_helpers_running_done();
// 0 with the read side of user_helpers_sem held once helpers are enabled, or -11 when they are
// disabled for good.
int user_helpers_wait_enabled();
// The ticks left (the read side held) once helpers are enabled, 0 when the time ran out
// (nothing held), -22 for a negative timeout.
long user_helpers_wait_enabled_timed(long timeout);
void user_helpers_read_release();

// The tunable of a capability limit; the entry's data selects which.
constexpr uptr user_helper_caps_bounding = 1, user_helper_caps_inheritable = 2;
struct tunable_entry;
int user_helper_caps_setting(tunable_entry* entry, int write, void* buffer, size_t* length, u64* position);
int user_helper_queue_init();

// The loader program's argument vector: path, the two option words, the module name. The
// second option word ends the options, so a module name that starts with '-' is never read as
// one.
extern const char* module_loader_path;
constexpr const char* module_loader_option_quiet = "-q";
constexpr const char* module_loader_options_end = "--";
// -36 for a name over 59 characters; -12 past the runaway limit (concurrent requests above
// min(50, thread_count_max / 2)), whose message is logged at most five times.
extern s32 module_requests_running;
extern u32 module_request_runaway_reports;
int module_loader_request(bool wait, const char* name);

}  // namespace kern
