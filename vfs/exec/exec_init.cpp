// Process 1 becomes the first user program: the init= path, or the usual places when none is
// given, with its standard descriptors on the console.
#include "vfs/exec/exec_init.h"

#include "base/lib/boot_option.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "core/process/task_record.h"
#include "sched/waits/completion.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_internal.h"
#include "vfs/objects/fs_context.h"
#include "vfs/files/open_file.h"
#include "x86/task/thread.h"
#include "x86/task/thread_copy.h"

namespace kern {
namespace {

completion_record init_ready = COMPLETION_INIT(init_ready);
bool init_run;
char init_path[init_path_max];

const char* const fallback_paths[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};

}  // namespace

// Descriptors 0, 1 and 2 on one open of the console.
void console_descriptors_open() {
    open_file* console = exec_console_open();
    if (is_err(console)) {
        log_printf(KERN_NOTICE "init: no console (%ld)\n", ptr_err(console));
        return;
    }
    for (int i = 0; i < 3; i++) {
        int fd = fd_alloc(0, 0);
        if (fd < 0) break;
        file_get(console);
        fd_slot_install(u32(fd), console);
    }
    file_put(console);
}

namespace {

long program_run(const char* path) {
    const char* argv[] = {path, nullptr};
    static const char* const envp[] = {"HOME=/", "TERM=console", nullptr};
    // Path and vectors are kernel memory: the exec reads them as a user caller's.
    current_thread()->user_address_limit = ~0u;
    return kernel_program_exec(path, argv, envp);
}

}  // namespace

void init_options_parse(const char* line, u32 length, char* path, u32 size) {
    path[0] = 0;
    u32 n = 0;
    const char* value = boot_option_value(line, length, "init", &n);
    if (!value) return;
    if (n >= size) n = size - 1;
    memcpy(path, value, n);
    path[n] = 0;
}

void init_program_release(bool run) {
    __atomic_store_n(&init_run, run, __ATOMIC_RELEASE);
    completion_signal_all(&init_ready);
}

bool init_program_released() { return __atomic_load_n(&init_run, __ATOMIC_ACQUIRE); }

void init_program_wait_and_run() {
    completion_wait(&init_ready);
    if (!init_run) return;
    // This process took its context before the root was mounted over the first one: it starts
    // from the root start-up mounted.
    if (fs_context* fs = current_task()->fs; fs && fs != &initial_fs_context) {
        path_pair root = initial_fs_context.root;
        fs_context_root_set(fs, &root);
        fs_context_pwd_set(fs, &root);
    }
    console_descriptors_open();
    if (init_path[0]) {
        long r = program_run(init_path);
        log_printf(KERN_ERR "init: %s could not be started (%ld); trying the usual places\n", init_path, r);
    }
    for (const char* p : fallback_paths) program_run(p);
    log_printf(KERN_NOTICE "init: no program to run; process 1 stays in the kernel\n");
}

void init_path_set(const char* path) { strlcpy(init_path, path, sizeof init_path); }

}  // namespace kern
