// The reboot call, which selects among the shutdown paths, and the orderly power-off that
// asks a user program to bring the system down.
#include "base/lib/args.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/kernel/reboot.h"
#include "core/kernel/user_helper.h"
#include "core/process/task_exit.h"
#include "sched/waits/mutex.h"
#include "services/new_kernel_image.h"
#include "vfs/writeback/sync_calls.h"

namespace kern {

namespace {

sleeping_mutex reboot_call_mutex = SLEEPING_MUTEX_INIT(reboot_call_mutex);

char power_off_command[256] = "/sbin/poweroff";
const char* const power_off_environment[] = {"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};

void exit_after_shutdown(u32 status) { task_exit(status); }

struct mutex_hold {
    sleeping_mutex* m;
    explicit mutex_hold(sleeping_mutex* mutex) : m(mutex) { mutex_acquire(m); }
    ~mutex_hold() { mutex_release(m); }
};

bool second_guard_ok(u32 guard) {
    for (u32 g : reboot_guard_second)
        if (g == guard) return true;
    return false;
}

void helper_vector_free(user_helper_request* request) { free_args(static_cast<char**>(request->data)); }

}  // namespace

void (*reboot_caller_exit)(u32 status) = exit_after_shutdown;

long reboot_call(u32 guard1, u32 guard2, u32 command, const void* argument) {
    if (!capability_check(capability_sys_boot)) return -1;
    if (guard1 != reboot_guard_first || !second_guard_ok(guard2)) return -22;
    // Where nothing can switch the power off, stopping is the nearest thing.
    if (command == reboot_command_power_off && !power_off_handler) command = reboot_command_halt;
    mutex_hold hold(&reboot_call_mutex);
    switch (command) {
    case reboot_command_restart:
        system_restart(nullptr);
        return 0;
    case reboot_command_key_restarts:
        __atomic_store_n(&keyboard_restart_switch, 1, __ATOMIC_RELAXED);
        return 0;
    case reboot_command_key_signals:
        __atomic_store_n(&keyboard_restart_switch, 0, __ATOMIC_RELAXED);
        return 0;
    case reboot_command_halt:
        system_halt();
        reboot_caller_exit(0);
        return 0;
    case reboot_command_power_off:
        system_power_off();
        reboot_caller_exit(0);
        return 0;
    case reboot_command_restart_text: {
        char text[reboot_text_max + 1];
        long n = copy_string_from_user(text, static_cast<const char*>(argument), sizeof text);
        // A longer text is cut at its first 255 bytes.
        if (n < 0 && n != -36) return -14;
        text[reboot_text_max] = 0;
        system_restart(text);
        return 0;
    }
    case reboot_command_new_kernel:
        return reboot_into_loaded_image();
    default:
        return -22;
    }
}

int power_off_orderly(bool force) {
    int argc = 0;
    char** argv = split_args(power_off_command, &argc, alloc_atomic);
    int r = -12;
    if (is_err(argv) || !argc) {
        if (!is_err(argv)) free_args(argv);
        log_printf(KERN_WARNING "Failed to start orderly shutdown: could not split '%s'\n", power_off_command);
    } else if (user_helper_request* request =
                   user_helper_prepare(argv[0], argv, power_off_environment, alloc_atomic)) {
        user_helper_set_hooks(request, nullptr, helper_vector_free, argv);
        r = user_helper_run(request, user_helper_mode_no_wait);
    } else {
        free_args(argv);
    }
    if (r && force) {
        log_printf(KERN_WARNING "Failed to start orderly shutdown: powering off at once\n");
        emergency_sync_queue();
        system_power_off();
    }
    return r;
}

}  // namespace kern
