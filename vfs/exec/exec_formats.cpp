// The executable formats and the search that offers a request to each of them, the execve
// call, and the reads and checks formats use on the program file.
#include "base/lib/format.h"
#include "base/lib/string.h"
#include "base/rwlock.h"
#include "base/security_hooks.h"
#include "core/process/process_id.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/space/address_space.h"
#include "memory/objects/sized_alloc.h"
#include "services/module.h"
#include "vfs/exec/exec.h"
#include "core/signals/trace.h"
#include "vfs/exec/exec_internal.h"
#include "vfs/files/open_file.h"
#include "vfs/names/path_walk.h"
#include "vfs/files/read_write.h"
#include "x86/task/thread.h"
#include "sched/core/sched_trace.h"

namespace kern {
namespace {

constinit rwlock exec_format_lock = RWLOCK_INIT("exec_format_lock");
list_node exec_format_list = {&exec_format_list, &exec_format_list};

constexpr u32 trace_seized = 0x10000, trace_attached = 0x1;
constexpr u32 thread_flag_full_return = 1u << 5;

bool printable(u8 c) { return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n'; }

void format_after_success(exec_request* request, int depth, s32 old_id) {
    task_record* self = current_task();
    if (depth == 0) {
        tracepoint_fire(tracepoint_sched_process_exec, self, old_id, request);
        // The exec event stop (its message the id the task had before), or the plain SIGTRAP
        // an old-style tracee gets without it.
        if (!trace_event_report(trace_event_exec, u32(old_id)) &&
            (self->trace_flags & (trace_seized | trace_attached)) == trace_attached)
            signal_send(sig_trap, self, true);
    }
    if (request->file) exec_file_allow_write(request->file);
    request->file = nullptr;
    self->task_bits |= task_bit_has_execed;
}

}  // namespace

int exec_format_register(exec_format* format, int at_head) {
    if (!format) return -einval;
    rwlock_write_acquire(&exec_format_lock);
    if (at_head)
        list_add(&format->link, &exec_format_list);
    else
        list_add_tail(&format->link, &exec_format_list);
    rwlock_write_release(&exec_format_lock);
    return 0;
}

void exec_format_unregister(exec_format* format) {
    rwlock_write_acquire(&exec_format_lock);
    list_del_init(&format->link);
    rwlock_write_release(&exec_format_lock);
}

int exec_handler_search(exec_request* request, register_frame* frame) {
    if (request->recursion_depth > exec_depth_max) return -eloop;
    if (int err = sechook_exec_check(request)) return err;
    s32 old_id = current_task()->thread_group_id;
    int result = -enoent;
    for (int pass = 0; pass < 2; pass++, result = -enoexec) {
        rwlock_read_acquire(&exec_format_lock);
        for (list_node* n = exec_format_list.next; n != &exec_format_list; n = n->next) {
            exec_format* f = container_of(n, exec_format, link);
            if (!f->load_program || !module_ref_try_get(f->owner)) continue;
            rwlock_read_release(&exec_format_lock);
            u32 depth = request->recursion_depth;
            request->recursion_depth = depth + 1;
            result = f->load_program(request, frame);
            request->recursion_depth = depth;
            if (result >= 0) {
                module_ref_put(f->owner);
                format_after_success(request, int(depth), old_id);
                return result;
            }
            rwlock_read_acquire(&exec_format_lock);
            module_ref_put(f->owner);
            if (result != -enoexec) {
                rwlock_read_release(&exec_format_lock);
                return result;
            }
            if (!request->new_space) break;
            if (!request->file) {
                rwlock_read_release(&exec_format_lock);
                return -enoexec;
            }
            // n stays valid: formats are unregistered only by their own module, pinned above.
        }
        rwlock_read_release(&exec_format_lock);
        if (result != -enoexec || !request->new_space) return result;
        if (printable(request->header[0]) && printable(request->header[1]) && printable(request->header[2]) &&
            printable(request->header[3]))
            return -enoexec;
        if (pass == 0) {
            char name[24];
            u32 value = u32(request->header[2]) | (u32(request->header[3]) << 8);
            snprintf(name, sizeof name, "exec-format-%04x", value);
            module_load_request(name);
        }
    }
    return -enoexec;
}

int exec_interpreter_hand_over(exec_request* request, const char* const* pushed, int count,
                               const char* interpreter, bool keep_credentials, register_frame* frame) {
    for (int i = 0; i < count; i++) {
        if (int err = exec_strings_copy_kernel(1, &pushed[i], request)) return err;
        request->argc++;
    }
    if (int err = exec_interpreter_name_set(interpreter, request)) return err;
    open_file* file = exec_file_open(interpreter);
    if (is_err(file)) return int(ptr_err(file));
    request->file = file;
    if (keep_credentials) {
        memset(request->header, 0, sizeof request->header);
        long r = file_read_kernel(file, 0, request->header, sizeof request->header);
        if (r < 0) return int(r);
    } else if (int err = exec_header_prepare(request)) {
        return err;
    }
    return exec_handler_search(request, frame);
}

void exec_format_set(const exec_format* format) {
    address_space_record* space = current_task()->own_address_space;
    if (!space) return;
    if (space->format) module_ref_put(space->format->owner);
    space->format = format;
    if (format) module_ref_try_get(format->owner);
}

long file_read_kernel(open_file* file, s64 offset, void* buffer, u32 count) {
    return kernel_read(file, offset, buffer, count);
}

int exec_library_formats_try(open_file* file) {
    int result = -enoexec;
    rwlock_read_acquire(&exec_format_lock);
    for (list_node* n = exec_format_list.next; n != &exec_format_list; n = n->next) {
        exec_format* f = container_of(n, exec_format, link);
        if (!f->load_library || !module_ref_try_get(f->owner)) continue;
        rwlock_read_release(&exec_format_lock);
        result = f->load_library(file);
        rwlock_read_acquire(&exec_format_lock);
        module_ref_put(f->owner);
        if (result != -enoexec) break;
    }
    rwlock_read_release(&exec_format_lock);
    return result;
}

void exec_dumpability_check(exec_request* request, open_file* file) {
    if (!file || exec_inode_readable(file)) return;
    request->interpreter_flags |= exec_interp_not_dumpable;
}

int execve_call(const char* user_name, const char* const* argv, const char* const* envp, register_frame* frame) {
    char* name = user_name_fetch(user_name);
    if (is_err(name)) return int(ptr_err(name));
    int err = exec_run(name, argv, envp, frame);
    // A new program is entered by the interrupt return, never the fast exit.
    if (!err) __atomic_fetch_or(&current_thread()->flag_word, thread_flag_full_return, __ATOMIC_RELAXED);
    path_name_free(name);
    return err;
}

}  // namespace kern
