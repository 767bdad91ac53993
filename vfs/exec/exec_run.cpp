// Executing a program: everything the new image needs is gathered into one request while the
// old image is intact, then each registered format is offered it.
#include "base/lib/list.h"
#include "base/lib/string.h"
#include "base/spinlock.h"
#include "core/identity/credentials.h"
#include "core/identity/per_user.h"
#include "core/process/resource_limit.h"
#include "core/signals/signal_records.h"
#include "core/process/task_record.h"
#include "core/identity/unshare.h"
#include "memory/space/address_space.h"
#include "memory/space/mmap.h"
#include "memory/objects/sized_alloc.h"
#include "sched/balance/affinity.h"
#include "sched/waits/mutex.h"
#include "sched/rcu/rcu.h"
#include "services/task_stats.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/exec/exec.h"
#include "vfs/exec/exec_internal.h"
#include "vfs/objects/fs_context.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "x86/entry/register_frame.h"
#include "x86/task/thread.h"

namespace kern {
namespace {

// Collects the file, credentials, argument area and header in one request and offers it to the
// formats through exec_handler_search. exec_run takes its holds in a fixed order, and its failure
// labels give them back in reverse. Later stages take parts over by clearing fields of the
// request, so cleanup looks at new_space and creds to learn what is still its own. The
// creds_change_mutex is held from credentials_prepare until the credentials are installed or the
// request is freed.
constexpr u32 mount_flag_no_setid = 0x1;
constexpr u32 mode_setuid = 0x800, mode_setgid = 0x400, mode_group_execute = 0x008;

// Tasks of the caller's process that share its file-system context, the caller included.
s32 context_sharers(task_record* self) {
    s32 n = 1;
    task_record* leader = self->leader_task ? self->leader_task : self;
    rcu_reader_enter();
    // The walk starts from the leader's own link and so never visits the leader, which is counted
    // here. For a thread whose leader and one sibling share its context the result is 3.
    if (leader != self && leader->fs == self->fs) n++;
    list_for_each(node, &leader->thread_group_link) {
        task_record* t = container_of(node, task_record, thread_group_link);
        if (t != self && t->fs == self->fs) n++;
    }
    rcu_reader_exit();
    return n;
}

// Success leaves the mutex held for the rest of the exec; both failures return without it.
int credentials_prepare(exec_request* request) {
    process_signal_record* sig = current_task()->signal_record;
    if (mutex_acquire_signalable(&sig->creds_change_mutex)) return -exec_restart_nointr;
    request->creds = creds_prepare_for_exec();
    if (!request->creds) {
        mutex_release(&sig->creds_change_mutex);
        return -enomem;
    }
    return 0;
}

}  // namespace

// The writers count is raised before the reference is dropped, because the inode is reached
// through the file and the last put may end it. A null file is accepted.
void exec_file_allow_write(open_file* file) {
    if (!file) return;
    if (file->inode) __atomic_fetch_add(&file->inode->writers, 1, __ATOMIC_RELAXED);
    file_put(file);
}

void exec_record_free(exec_request* request) {
    // Credentials still in the request were never installed, which also means the mutex is still
    // held.
    if (request->creds) {
        mutex_release(&current_task()->signal_record->creds_change_mutex);
        creds_abort(request->creds);
    }
    // The interpreter name starts as the same pointer as file_name, which the request does not
    // own. Only a copy made by exec_interpreter_name_set is freed.
    if (request->interpreter_name != request->file_name) object_free(request->interpreter_name);
    object_free(request);
}

int exec_header_prepare(exec_request* request) {
    open_file* file = request->file;
    if (!file->ops) return -eacces;
    credentials* c = request->creds;
    const credentials* cur = current_creds();
    // Starting again from the caller's effective ids means that a repeated call for another file
    // does not inherit ids granted by the previous one.
    c->effective_uid = cur->effective_uid;
    c->effective_gid = cur->effective_gid;
    inode_record* inode = file->inode;
    bool no_setid = file->path.mount && (file->path.mount->flags & mount_flag_no_setid);
    if (inode && !no_setid) {
        if (inode->mode & mode_setuid) {
            c->effective_uid = inode->owner;
            request->personality_clear = exec_personality_clear_setid;
        }
        // Setgid counts only together with group execute: mode 02755 changes the group, mode 02745
        // does not.
        if ((inode->mode & (mode_setgid | mode_group_execute)) == (mode_setgid | mode_group_execute)) {
            c->effective_gid = inode->group;
            request->personality_clear = exec_personality_clear_setid;
        }
    }
    if (int err = sechook_exec_set_creds(request)) return err;
    request->flags |= 1;
    // A file shorter than the header leaves zeros behind its last byte, not remains of an earlier
    // read.
    memset(request->header, 0, sizeof request->header);
    long n = file_read_kernel(file, 0, request->header, sizeof request->header);
    return n < 0 ? int(n) : 0;
}

int exec_run(const char* name, const char* const* argv, const char* const* envp, register_frame* frame) {
    task_record* self = current_task();
    const credentials* cur = current_creds();
    // The flag only marks a task for this check; the count is compared afresh. With a limit of
    // 100, 101 processes are refused and 100 pass, after which the flag is cleared.
    if ((self->task_flags & task_flag_over_process_limit) && cur->user &&
        u32(cur->user->process_count) > resource_limit_current(6))
        return -eagain;
    __atomic_fetch_and(&self->task_flags, ~task_flag_over_process_limit, __ATOMIC_RELAXED);

    // Holds the descriptor table that was set aside, if there was one: success drops it, failure
    // puts it back in place.
    descriptor_table* displaced = nullptr;
    if (int err = private_files_for_exec(&displaced)) return err;
    auto* request = static_cast<exec_request*>(sized_alloc(sizeof(exec_request), alloc_kernel | alloc_zero));
    int err = request ? 0 : -enomem;
    bool set_context_exec = false;
    fs_context* fs = self->fs;
    if (err) goto out_files;
    err = credentials_prepare(request);
    if (err) {
        // credentials_prepare has already released the mutex and left no credentials, so a plain
        // free is enough.
        object_free(request);
        goto out_files;
    }
    if (self->trace_flags) request->unsafe |= (self->trace_flags & 0x4) ? exec_unsafe_traced_capable : exec_unsafe_traced;
    if (fs) {
        spinlock_acquire(&fs->lock);
        // More users than this process accounts for means that an outsider can change the root or
        // working directory during the exec. Two sharing threads and a count of 3 mark the request
        // unsafe.
        if (fs->users > context_sharers(self)) {
            request->unsafe |= exec_unsafe_shared_fs;
        } else if (fs->in_exec) {
            spinlock_release(&fs->lock);
            err = -eagain;
            goto out_request;
        } else {
            // Keeps a second exec on the same context out with -eagain. The local flag remembers
            // who set the mark, so only that caller clears it.
            fs->in_exec = 1;
            set_context_exec = true;
        }
        spinlock_release(&fs->lock);
    }
    self->task_bits |= task_bit_in_exec;
    {
        open_file* file = exec_file_open(name);
        if (is_err(file)) {
            err = int(ptr_err(file));
            goto out_flags;
        }
        exec_balance_cpu();
        request->file = file;
    }
    request->file_name = request->interpreter_name = name;
    err = exec_mm_init(request);
    if (err) goto out_file;
    // Counts and results share err, so a positive value is no failure and each later step tests
    // only for negative ones.
    err = request->argc = exec_count_strings(argv);
    if (err >= 0) err = request->envc = exec_count_strings(envp);
    if (err >= 0) err = exec_header_prepare(request);
    if (err >= 0) err = exec_strings_copy_kernel(1, &request->file_name, request);
    if (err >= 0) {
        // The name was just copied, so the argument top is its address in the new stack.
        // exec_args_setup later shifts it with the rest.
        request->exec_position = request->arg_top;
        err = exec_strings_copy(request->envc, envp, request);
    }
    if (err >= 0) err = exec_strings_copy(request->argc, argv, request);
    if (err >= 0) err = exec_handler_search(request, frame);
    if (err < 0) goto out_space;

    if (set_context_exec) fs->in_exec = 0;
    self->task_bits &= ~task_bit_in_exec;
    task_memory_integrals_update(self);
    exec_record_free(request);
    if (displaced) files_table_put(displaced);
    return err;

out_space:
    // Null once exec_switch_mm has given the space to the task; dropping it then would take the
    // task's own reference.
    if (request->new_space) {
        exec_arg_size_account(request, 0);
        address_space_put(request->new_space);
    }
out_file:
    if (request->file) exec_file_allow_write(request->file);
out_flags:
    if (set_context_exec) fs->in_exec = 0;
    self->task_bits &= ~task_bit_in_exec;
out_request:
    exec_record_free(request);
out_files:
    if (displaced) files_table_replace(displaced);
    return err;
}

}  // namespace kern
