#pragma once
// User-space programs the kernel starts on its own behalf, from a worker of a dedicated work
// queue: the caller returns at once, or when the program has started, or when it has ended.
#include "base/types.h"
#include "core/credentials.h"
#include "sched/work_queue.h"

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
extern capability_set user_helper_bounding_limit;
extern capability_set user_helper_inheritable_limit;

user_helper_request* user_helper_prepare(const char* path, const char* const* argv, const char* const* envp,
                                         u32 alloc_flags);
void user_helper_set_hooks(user_helper_request* request, int (*init)(user_helper_request*, credentials*),
                           void (*cleanup)(user_helper_request*), void* data);
// Takes the request over; 0, a negative error, or (mode 2) the program's wait status.
int user_helper_run(user_helper_request* request, u32 mode);
void user_helper_free(user_helper_request* request);
int user_helpers_forbid(u32 state);
void user_helpers_set_disabled(u32 state);
int user_helper_queue_init();

// The loader program's argument vector: path, the two option words, the module name. The
// second option word ends the options, so a module name that starts with '-' is never read as
// one.
extern const char* module_loader_path;
constexpr const char* module_loader_option_quiet = "-q";
constexpr const char* module_loader_options_end = "--";
int module_loader_request(bool wait, const char* name);

}  // namespace kern
