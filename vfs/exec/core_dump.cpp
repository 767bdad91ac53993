// The core-dump driver: stops the threads of the address space, names and opens the core file
// (or starts the helper program of a pipe template) and has the executable format write it.
#include "vfs/exec/core_dump.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/identity/credentials.h"
#include "core/identity/host_identity.h"
#include "core/identity/namespace_set.h"
#include "core/kernel/user_helper.h"
#include "core/process/process_id.h"
#include "core/process/resource_limits.h"
#include "core/process/task_list.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "irq_time/time/timekeeping.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/address_space.h"
#include "sched/waits/completion.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "sched/waits/rwsem.h"
#include "vfs/exec/dumpable.h"
#include "vfs/exec/exec.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/names/path_render.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "x86/task/thread.h"

namespace kern {

struct core_wait_record {
    s32 waiting;
    completion_record done;
    core_dumper_node dumper;
};

namespace {

constexpr int resource_limit_core = 4;
constexpr u32 core_limit_unlimited = 0xffffffffu;

// Every thread of the process but the caller that still has the space is told to die; the
// process is marked as exiting with the given code. Returns how many will come to the dump.
int core_threads_stop(task_record* start, u32 exit_code) {
    process_signal_record* s = start->signal_record;
    s->flags = process_flag_group_exit;
    s->group_exit_code = exit_code;
    s->group_stop_count = 0;
    int n = 0;
    task_record* t = start;
    do {
        jobctl_clear_pending(t, 0x1a0000);
        if (t != current_task() && t->own_address_space) {
            t->pending.signals.bits |= signal_bit(sig_kill);
            signal_wake(t, task_state_wakekill);
            ++n;
        }
        t = thread_group_next(t);
    } while (t != start);
    return n;
}

// Processes of their own that share the space (a child of a shared-memory fork, say) read and
// change the memory being dumped: their threads are stopped too. How many will come.
int core_sharers_stop(task_record* self, address_space_record* space, u32 exit_code) {
    int n = 0;
    task_record* own_leader = self->leader_task ? self->leader_task : self;
    rcu_reader_enter();
    rwlock_read_acquire(&task_list_lock);
    list_for_each_entry(leader, &all_tasks, task_record, all_tasks_link) {
        if (leader == own_leader || (leader->task_flags & task_flag_kernel_thread))
            continue;
        task_record* t = leader;
        do {
            if (t->own_address_space)
                break;
            t = thread_group_next(t);
        } while (t != leader);
        if (t->own_address_space != space)
            continue;
        u32 f;
        signal_handler_table* h = task_handler_table_lock(t, &f);
        if (!h)
            continue;
        n += core_threads_stop(t, exit_code);
        task_handler_table_unlock(h, f);
    }
    rwlock_read_release(&task_list_lock);
    rcu_reader_exit();
    return n;
}

// The helper reads the dump until the pipe has no writer; the dumper then stays as its second
// reader until the helper closes its end, so the dump is complete before the dumper exits.
void core_pipe_collector_wait(open_file* file) {
    pipe_record* pipe = pipe_of_file(file);
    if (!pipe)
        return;
    task_record* self = current_task();
    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    while (pipe->readers > 1 && !thread_flag_test(self->stack, tif_signal_pending)) {
        wait_queue_wake_sync_keyed(&pipe->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_in | poll_read_normal)));
        async_notify_signal_all(&pipe->readers_async, io_signal, io_reason_in);
        pipe_wait(pipe);
    }
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

void values_fill(core_name_values* v, int signal, u32 limit, const credentials* c, char* path_buffer) {
    task_record* t = current_task();
    task_record* leader = t->leader_task ? t->leader_task : t;
    v->pid = id_record_number_own_ns(task_id_record(leader, id_link_task));
    v->uid = c->real_uid;
    v->gid = c->real_gid;
    v->signal = signal;
    time_spec now;
    wall_time_read_us(&now);
    v->seconds = u64(now.seconds);
    v->host = t->namespaces && t->namespaces->host_ns ? t->namespaces->host_ns->name.node_name : "";
    v->command = t->command_name;
    v->limit = limit;
    v->exe_path = nullptr;
    address_space_record* space = t->own_address_space;
    if (space && space->exe_file && path_buffer) {
        char* p = path_render(&space->exe_file->path, path_buffer, 4096);
        if (!is_err(p)) v->exe_path = p;
    }
}

struct pipe_setup_data {
    core_dump_parameters* params;
};

// In the helper's process before its program runs: the read end of a new pipe becomes its
// standard input, the write end is where the dump goes. Its own core limit of 1 tells a dump of
// the helper itself not to start another helper.
int core_pipe_setup(user_helper_request* request, credentials*) {
    auto* params = static_cast<core_dump_parameters*>(request->data);
    open_file* w = pipe_create_write_end(0);
    if (is_err(w)) return int(reinterpret_cast<long>(w));
    open_file* r = pipe_create_read_end(w, 0);
    if (is_err(r)) {
        file_put(w);
        return int(reinterpret_cast<long>(r));
    }
    // Descriptor 0 is reserved before the read end goes in: an installed file whose number is
    // not marked open would be overwritten by the helper's next open.
    close_call(0);
    int fd = fd_alloc(0, 0);
    if (fd != 0) {
        if (fd > 0) fd_number_release(u32(fd));
        file_put(r);
        file_put(w);
        return fd < 0 ? fd : -ebusy;
    }
    params->file = w;
    fd_slot_install(0, r);
    task_record* t = current_task();
    t->signal_record->limits[resource_limit_core] = {1, 1};
    return 0;
}

void dumpers_release(core_wait_record* w) {
    core_dumper_node* n = w->dumper.next;
    while (n) {
        core_dumper_node* next = n->next;
        task_record* t = n->task;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(&n->task, nullptr, __ATOMIC_RELEASE);
        task_wake(t);
        n = next;
    }
}

// A file the dump may write into: one link, still named, regular, the dumper's own, writable.
bool core_file_usable(open_file* f) {
    direntry* e = f->path.entry;
    inode_record* inode = e ? e->inode : nullptr;
    if (!inode || inode->link_count > 1 || !direntry_is_hashed(e) || !mode_is_regular(inode->mode)) return false;
    if (inode->owner != current_creds()->fs_uid) return false;
    return f->ops && (f->ops->write || f->ops->aio_write);
}

}  // namespace

core_dumper_node* core_dumpers(address_space_record* space) {
    auto* w = static_cast<core_wait_record*>(space->core_state);
    return w ? &w->dumper : nullptr;
}

void core_dump_join(task_record* task, address_space_record* space) {
    // Linked while the region semaphore is held for reading: the dumper takes it for writing
    // before it lets the list go, so it sees every node.
    auto* w = static_cast<core_wait_record*>(space->core_state);
    core_dumper_node self = {task, nullptr};
    self.next = __atomic_exchange_n(&w->dumper.next, &self, __ATOMIC_ACQ_REL);
    if (__atomic_sub_fetch(&w->waiting, 1, __ATOMIC_ACQ_REL) == 0) completion_signal(&w->done);
    rw_sem_release_read(&space->region_sem);
    for (;;) {
        __atomic_store_n(&task->run_state, s32(task_uninterruptible), __ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&self.task, __ATOMIC_ACQUIRE)) break;
        run_scheduler();
    }
    __atomic_store_n(&task->run_state, s32(task_running), __ATOMIC_SEQ_CST);
    rw_sem_read(&space->region_sem);
}

int core_write_bytes(open_file* file, const void* buffer, u32 count) {
    uptr start = uptr(buffer);
    if (start + count < start) return 0;
    if (!file->ops) return 0;
    s64* pos = &file->position;
    long n = file_write_routine(file, static_cast<const char*>(buffer), count, pos);
    return n == long(count) ? 1 : 0;
}

int core_seek(open_file* file, s64 distance) {
    if (file->ops && file->ops->seek && file->ops->seek != seek_refused) {
        s64 p = file->ops->seek(file, distance, 1);
        return p >= 0 ? 1 : 0;
    }
    void* zeros = page_get_zeroed(alloc_kernel);
    if (!zeros) return 0;
    while (distance > 0) {
        u32 n = distance > 4096 ? 4096 : u32(distance);
        if (!core_write_bytes(file, zeros, n)) {
            pages_free_by_address(zeros, 0);
            return 0;
        }
        distance -= n;
    }
    pages_free_by_address(zeros, 0);
    return 1;
}

void core_dump(int signal, u32 exit_code, register_frame* frame) {
    task_record* self = current_task();
    address_space_record* space = self->own_address_space;
    if (!space) return;
    core_dump_parameters params = {signal, frame, nullptr, task_limit_current(self, resource_limit_core),
                                   space->flags};
    const exec_format* format = space->format;
    if (!format || !format->core_dump || !(params.space_flags & 3)) return;
    credentials* copy = creds_prepare();
    if (!copy) return;
    bool exclusive = (params.space_flags & 3) > 1;
    if (exclusive) copy->fs_uid = 0;
    core_wait_record w;
    w.waiting = 0;
    completion_init(&w.done);
    w.dumper = {self, nullptr};

    rw_sem_write(&space->region_sem);
    if (space->core_state) {
        rw_sem_release_write(&space->region_sem);
        creds_abort(copy);
        return;
    }
    u32 f;
    signal_handler_table* h = task_handler_table_lock(self, &f);
    process_signal_record* s = self->signal_record;
    if (!h || (s->flags & process_flag_group_exit) || s->group_exit_task) {
        if (h) task_handler_table_unlock(h, f);
        rw_sem_release_write(&space->region_sem);
        creds_abort(copy);
        return;
    }
    space->core_state = &w;
    int n = core_threads_stop(self, exit_code);
    task_handler_table_unlock(h, f);
    if (__atomic_load_n(&space->user_count, __ATOMIC_ACQUIRE) != n + 1)
        n += core_sharers_stop(self, space, exit_code);
    __atomic_store_n(&w.waiting, n, __ATOMIC_RELEASE);
    rw_sem_release_write(&space->region_sem);
    if (n > 0) completion_wait(&w.done);

    const credentials* old = creds_override(copy);
    thread_flag_clear(self->stack, tif_signal_pending);

    char* path_buffer = static_cast<char*>(sized_alloc(4096, alloc_kernel));
    core_name_values v;
    values_fill(&v, signal, params.limit, copy, path_buffer);
    bool pipe = core_name_template[0] == '|';
    bool counted = false;
    core_name_buffer name = {};
    char** argv = nullptr;
    if (pipe) {
        if (params.limit == 1) {
            log_printf(KERN_WARNING "core dump of %d (%s): a dump helper's own dump is not piped\n", v.pid,
                       self->command_name);
            goto end;
        }
        params.limit = core_limit_unlimited;
        counted = true;
        s32 active = __atomic_add_fetch(&core_pipe_active, 1, __ATOMIC_RELAXED);
        if (core_pipe_max && active > core_pipe_max) {
            log_printf(KERN_WARNING "core dump of %d (%s): too many piped dumps at once\n", v.pid, self->command_name);
            goto end;
        }
        argv = core_name_pipe_argv(core_name_template, &v);
        if (is_err(argv)) {
            argv = nullptr;
            log_printf(KERN_WARNING "core dump of %d: the pipe template could not be expanded\n", v.pid);
            goto end;
        }
        static const char* const no_env[] = {nullptr};
        user_helper_request* r = user_helper_prepare(argv[0], argv, no_env, alloc_kernel);
        if (!r) {
            log_printf(KERN_WARNING "core dump of %d: no helper %s\n", v.pid, argv[0]);
            goto end;
        }
        user_helper_set_hooks(r, core_pipe_setup, nullptr, &params);
        if (user_helper_run(r, user_helper_mode_exec) != 0) {
            log_printf(KERN_WARNING "core dump of %d: helper %s did not start\n", v.pid, argv[0]);
            goto end;
        }
    } else {
        if (!core_template_allowed(core_name_template, exclusive)) {
            log_printf(KERN_WARNING "core dump of %d: a relative core name is refused for this process\n", v.pid);
            goto end;
        }
        if (params.limit < format->minimum_dump_size) goto end;
        if (core_name_file(core_name_template, &v, core_name_append_pid, &name)) {
            log_printf(KERN_WARNING "core dump of %d: the core name could not be formatted\n", v.pid);
            goto end;
        }
        u32 flags = open_create | 0x2 | open_no_follow | open_large_file | (exclusive ? open_exclusive : 0);
        open_file* file = open_by_kernel_path(name.text, flags, 0600);
        if (is_err(file)) goto end;
        params.file = file;
        if (!core_file_usable(file) || truncate_core(file->path.entry, 0, 0, file)) goto end;
    }
    if (format->core_dump(&params)) s->group_exit_code |= 0x80;
    if (pipe && core_pipe_max)
        core_pipe_collector_wait(params.file);
end:
    if (params.file) file_close(params.file, self->files);
    if (counted) __atomic_sub_fetch(&core_pipe_active, 1, __ATOMIC_RELAXED);
    object_free(name.text);
    object_free(argv);
    object_free(path_buffer);
    rw_sem_write(&space->region_sem);
    space->core_state = nullptr;
    rw_sem_release_write(&space->region_sem);
    dumpers_release(&w);
    creds_revert(old);
    creds_abort(copy);
}

}  // namespace kern
