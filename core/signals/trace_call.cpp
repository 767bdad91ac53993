// The tracing call: trace-me, attach and seize, and every request on a stopped tracee. A
// request freezes the tracee (state 8, which nothing wakes) while it runs, and puts it back
// into its traced stop afterwards.
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/rwlock.h"
#include "base/sched_api.h"
#include "base/security_hooks.h"
#include "base/user_copy.h"
#include "core/identity/capability.h"
#include "core/log/warn.h"
#include "core/process/process_id.h"
#include "core/process/task_exit.h"
#include "core/process/task_life.h"
#include "core/process/task_list.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "core/signals/trace.h"
#include "core/signals/trace_access.h"
#include "memory/space/remote_access.h"
#include "sched/rcu/rcu.h"
#include "sched/core/run_queue.h"
#include "x86/entry/register_sets.h"
#include "x86/task/thread.h"
#include "x86/task/tls.h"

namespace kern {

namespace {

// The highest signal number a tracer may pass on. The numbers are compared as u32, so -1 arrives
// as 0xffffffff and fails the same test as 65.
constexpr u32 signal_max = 64;
// Bytes moved per round by the two memory copies. Their buffer sits on the kernel stack, so this
// bounds the stack they use whatever length is asked.
constexpr u32 chunk = 128;

bool same_process(const task_record* a, const task_record* b) { return a->signal_record == b->signal_record; }

// The task list lock is held for writing across the test and the link, so nobody can attach in
// between. A task that is already traced gets -eperm.
int trace_me() {
    task_record* self = current_task();
    rwlock_write_acquire_irq(&task_list_lock);
    int r = -eperm;
    if (!task_traced(self)) {
        r = security_trace_me(self->natural_parent);
        task_record* parent = self->natural_parent;
        // An exiting parent gets no new tracee. The call then still returns the 0 of the security
        // hook, with the task left untraced.
        if (!r && parent && !(parent->task_flags & task_flag_exiting)) {
            self->trace_flags = trace_flag_traced;
            tracee_link(self, parent);
        }
    }
    rwlock_write_release_irq(&task_list_lock);
    return r;
}

int trapping_wait(bit_wait_entry*) {
    run_scheduler();
    return 0;
}

// Refusals come before any change to the task. The creds mutex is taken first, then the pointer
// lock for the access check alone, then the task list lock; every way out after the mutex releases
// it.
int attach(task_record* task, u32 request, u32 address, u32 options) {
    bool seize = request == trace_req_seize;
    u32 flags = trace_flag_traced;
    if (seize) {
        // Seize takes its options at once and no address. Options 0x80 lie outside the mask 0x7f
        // and give -eio.
        if (address || (options & ~trace_options_mask)) return -eio;
        flags = trace_flag_seized | trace_flag_traced | (options << trace_options_shift);
    }
    task_record* self = current_task();
    if ((task->task_flags & task_flag_kernel_thread) || same_process(task, self)) return -eperm;
    process_signal_record* sig = task->signal_record;
    if (!sig) return -eperm;
    // Held from the access check until the link is made, so whoever changes credentials under this
    // mutex cannot slip in between the two. A signal during the wait ends the call with the
    // restart code.
    if (mutex_acquire_signalable(&sig->creds_change_mutex)) return -erestart_no_intr;
    int r;
    {
        spinlock_irqsave_guard g(&task->task_pointer_lock);
        r = trace_access_check(task, trace_mode_attach);
    }
    if (r) {
        mutex_release(&sig->creds_change_mutex);
        return r;
    }
    rwlock_write_acquire_irq(&task_list_lock);
    // Tested under the write lock, since another tracer may have linked the task, or the task may
    // have exited, after the access check.
    if (task->exit_phase || task_traced(task)) {
        rwlock_write_release_irq(&task_list_lock);
        mutex_release(&sig->creds_change_mutex);
        return -eperm;
    }
    if (capability_check(capability_sys_ptrace)) flags |= trace_flag_capable;
    task->trace_flags = flags;
    tracee_link(task, self);
    // Attach makes the task stop by a signal; seize leaves a running task running.
    if (!seize) signal_send_info(sig_stop, signal_info_forced, task, false);
    if (signal_handler_table* h = task->handler_table) {
        spinlock_acquire(&h->lock);
        // A task stopped already re-enters its stop as a traced one.
        if ((task->run_state & task_state_stopped) && jobctl_set_pending(task, jobctl_trap_stop | jobctl_trapping))
            signal_wake(task, task_state_stopped);
        spinlock_release(&h->lock);
    }
    rwlock_write_release_irq(&task_list_lock);
    mutex_release(&sig->creds_change_mutex);
    // The stopped task must leave its group stop and stop again as traced. Waiting for the
    // trapping flag to clear, with all locks dropped, hides that short run from the tracer.
    if (__atomic_load_n(&task->job_control_flags, __ATOMIC_ACQUIRE) & jobctl_trapping)
        bit_wait_word(&task->job_control_flags, 21, trapping_wait, task_uninterruptible);
    process_event_trace(task, trace_req_attach);
    return 0;
}

// Waits until the frozen task is off every processor; false when it left state 8.
bool wait_inactive(task_record* t) {
    // Spins without sleeping, and looks at the state again on each round: a task that was woken
    // after all would otherwise be waited for as if it were still frozen.
    for (;;) {
        if (__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) != task_state_traced) return false;
        if (!__atomic_load_n(&t->running_on_cpu, __ATOMIC_ACQUIRE)) return true;
        cpu_relax();
    }
}

// After the request: back into the traced stop, or woken when SIGKILL came meanwhile.
void unfreeze(task_record* t) {
    signal_handler_table* h = t->handler_table;
    // Only the bare traced state is a freeze. A request that resumed the tracee has already
    // changed the state, and kill and interrupt may find it running; those tasks are left alone.
    if (__atomic_load_n(&t->run_state, __ATOMIC_ACQUIRE) != task_state_traced || !h) return;
    KERN_WARN_ONCE_IF(!task_traced(t) || t->parent != current_task());
    // The lock covers both the test for a fatal signal and the store. A SIGKILL that arrived
    // during the freeze could not wake the task, so it is woken here instead of being put back to
    // sleep.
    spinlock_irqsave_guard g(&h->lock);
    if (fatal_signal_pending(t)) task_try_wake(t, task_state_traced, 0);
    else __atomic_store_n(&t->run_state, task_state_traced | task_state_wakekill, __ATOMIC_SEQ_CST);
}

int detach(task_record* t, u32 data) {
    // Checked before anything is undone, so that a bad number leaves the tracee attached with its
    // stepping and flags as they were.
    if (data > signal_max) return -eio;
    trace_detach_cleanup_arch(t);
    thread_flag_clear(t->stack, tif_syscall_trace);
    bool reap = false;
    rwlock_write_acquire_irq(&task_list_lock);
    if (task_traced(t)) {
        // Stored before the unlink, because the unlink may wake the task and the word must be in
        // place by then.
        t->exit_status_word = data;
        tracee_unlink(t);
        if (t->exit_phase == exit_phase_zombie) reap = tracee_detach_reap(current_task(), t);
    }
    rwlock_write_release_irq(&task_list_lock);
    process_event_trace(t, trace_req_detach);
    // The reap waits until the task list lock is dropped; the dead phase set under the lock has
    // already claimed the task.
    if (reap) task_reap(t);
    return 0;
}

long signal_info_request(task_record* t, u32 request, u32 data) {
    signal_info_record info;
    // The new record is read in before the handler lock is taken, because a user copy may fault
    // and sleep. The code keeps its low 16 bits with their sign: 0x30005 becomes 5 and 0xffff
    // becomes -1.
    if (request == trace_req_set_signal_info) {
        if (copy_from_user_space(&info, reinterpret_cast<const void*>(uptr(data)), sizeof info)) return -efault;
        // What user space passes never carries the classes the kernel keeps in the code.
        info.code = s32(s16(info.code & 0xffff));
    }
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return -esrch;
    int r = 0;
    if (!t->tracer_signal_info) r = -einval;
    else if (request == trace_req_set_signal_info) *t->tracer_signal_info = info;
    else info = *t->tracer_signal_info;
    task_handler_table_unlock(h, f);
    if (r || request == trace_req_set_signal_info) return r;
    // Copied out from the local record after the unlock, again so that no page fault happens under
    // the lock.
    return signal_info_to_user(reinterpret_cast<signal_info_record*>(uptr(data)), &info);
}

long regset_request(task_record* t, u32 request, u32 note_type, u32 data) {
    // The first word is the user buffer, the second its length in bytes.
    u32 iov[2];
    if (copy_from_user_space(iov, reinterpret_cast<const void*>(uptr(data)), sizeof iov)) return -efault;
    const register_set_view* view = task_register_view(t);
    const register_set* set = nullptr;
    for (u32 i = 0; i < view->count; i++)
        if (view->sets[i].core_note_type == note_type) set = &view->sets[i];
    // The length must be a multiple of one register's size and is then cut to the whole set. With
    // 17 registers of 4 bytes, 100 is cut to 68 and 70 gives -einval.
    if (!set || iov[1] % set->size) return -einval;
    u32 whole = set->count * set->size;
    u32 length = iov[1] < whole ? iov[1] : whole;
    bool get = request == trace_req_get_regset;
    if (get ? !set->get : !set->set) return -eopnotsupp;
    void* ubuf = reinterpret_cast<void*>(uptr(iov[0]));
    if (!user_range_ok(ubuf, length)) return -efault;
    int r = get ? set->get(t, 0, length, nullptr, ubuf) : set->set(t, 0, length, nullptr, ubuf);
    if (r) return r;
    // Tells the caller how many bytes were really moved, by overwriting the length word of its own
    // pair.
    return user_write_4(reinterpret_cast<u32*>(uptr(data)) + 1, length) ? -efault : 0;
}

long interrupt_or_listen(task_record* t, bool listen) {
    if (!(t->trace_flags & trace_flag_seized)) return -eio;
    u32 f;
    signal_handler_table* h = task_handler_table_lock(t, &f);
    if (!h) return -eio;
    long r = 0;
    if (!listen) {
        // A listening tracee sits in its traced stop and must be woken out of it to trap again.
        // For others the wake names no extra state, so a plain traced stop is not ended.
        if (jobctl_set_pending(t, jobctl_trap_stop))
            signal_wake(t, (t->job_control_flags & jobctl_listening) ? task_state_traced : 0);
    } else {
        signal_info_record* si = t->tracer_signal_info;
        // Listening is allowed only from an event stop: code 0x8005 gives 0x80, which is 128,
        // while an exec stop, 0x405, gives 4 and -eio.
        if (!si || ((u32(si->code) >> 8) & 0xff) != u32(trace_event_stop)) {
            r = -eio;
        } else {
            t->job_control_flags |= jobctl_listening;
            // A notification that came before the listening flag was set woke nobody, so it is
            // acted on now.
            if (t->job_control_flags & jobctl_trap_notify) signal_wake(t, task_state_traced);
        }
    }
    task_handler_table_unlock(h, f);
    return r;
}

}  // namespace

// On success without ignore_state the tracee is frozen, and the caller must pair this with
// unfreeze or a request that wakes it.
int tracee_check_stopped(task_record* t, bool ignore_state) {
    int r = -esrch;
    rwlock_read_acquire_irq(&task_list_lock);
    if (task_traced(t) && t->parent == current_task()) {
        KERN_WARN_ONCE_IF(__atomic_load_n(&t->run_state, __ATOMIC_RELAXED) == task_state_traced);
        if (ignore_state) {
            r = 0;
        } else if (!(t->job_control_flags & jobctl_listening) && t->handler_table) {
            spinlock_acquire(&t->handler_table->lock);
            if (__atomic_load_n(&t->run_state, __ATOMIC_RELAXED) == (task_state_traced | task_state_wakekill) &&
                !fatal_signal_pending(t)) {
                // Dropping the wakekill bit is the freeze: from here not even SIGKILL wakes the
                // task while its registers and memory are handled.
                __atomic_store_n(&t->run_state, task_state_traced, __ATOMIC_SEQ_CST);
                r = 0;
            }
            spinlock_release(&t->handler_table->lock);
        }
    }
    rwlock_read_release_irq(&task_list_lock);
    // Done after the lock is dropped, since this spins until the tracee has left its processor.
    if (!r && !ignore_state && !wait_inactive(t)) {
        KERN_WARN_ONCE_IF(__atomic_load_n(&t->run_state, __ATOMIC_RELAXED) == task_state_traced);
        r = -esrch;
    }
    return r;
}

int tracee_resume(task_record* t, u32 request, u32 sig) {
    // Unsigned: a negative number is no signal either.
    if (sig > signal_max) return -eio;
    // Each resume sets or clears every one of these modes, so nothing chosen by an earlier request
    // lingers.
    if (request == trace_req_syscall) thread_flag_set(t->stack, tif_syscall_trace);
    else thread_flag_clear(t->stack, tif_syscall_trace);
    if (request == trace_req_syscall_emu || request == trace_req_syscall_emu_step)
        thread_flag_set(t->stack, tif_syscall_emu);
    else
        thread_flag_clear(t->stack, tif_syscall_emu);
    if (request == trace_req_single_block) branch_step_enable(t);
    else if (request == trace_req_single_step || request == trace_req_syscall_emu_step) single_step_enable(t);
    else single_step_disable(t);
    // Must precede the wake, as the tracee may run at once.
    t->exit_status_word = sig;
    task_try_wake(t, task_state_traced, 0);
    return 0;
}

long trace_memory_read(task_record* t, uptr address, uptr user_dest, u32 length) {
    u8 buf[chunk];
    long copied = 0;
    while (length) {
        int n = length < chunk ? int(length) : int(chunk);
        int got = remote_memory_access(t, address, buf, n, false);
        // Bytes already copied win over the error: 300 bytes go as 128, 128 and 44, and a failure
        // in the third round returns 256. A fault on the user side returns -efault whatever was
        // copied.
        if (got <= 0) return copied ? copied : -eio;
        if (copy_to_user_space(reinterpret_cast<void*>(user_dest), buf, u32(got))) return -efault;
        copied += got;
        address += uptr(got);
        user_dest += uptr(got);
        length -= u32(got);
    }
    return copied;
}

long trace_memory_write(task_record* t, uptr address, uptr user_src, u32 length) {
    u8 buf[chunk];
    long copied = 0;
    while (length) {
        int n = length < chunk ? int(length) : int(chunk);
        if (copy_from_user_space(buf, reinterpret_cast<const void*>(user_src), u32(n))) return -efault;
        int put = remote_memory_access(t, address, buf, n, true);
        if (put <= 0) return copied ? copied : -eio;
        // Advances by what was stored, not by what was read from the user, so a short write is
        // retried from the right byte.
        copied += put;
        address += uptr(put);
        user_src += uptr(put);
        length -= u32(put);
    }
    return copied;
}

long trace_request_generic(task_record* t, u32 request, u32 address, u32 data) {
    switch (request) {
    case trace_req_peek_text:
    case trace_req_peek_data: {
        u32 word;
        // The word goes out through the data pointer, so no value can be mistaken for an error
        // code.
        if (remote_memory_access(t, address, &word, 4, false) != 4) return -eio;
        return user_write_4(reinterpret_cast<void*>(uptr(data)), word) ? -efault : 0;
    }
    case trace_req_poke_text:
    case trace_req_poke_data:
        return remote_memory_access(t, address, &data, 4, true) == 4 ? 0 : -eio;
    case trace_req_continue:
    case trace_req_single_step:
    case trace_req_syscall:
    case trace_req_syscall_emu:
    case trace_req_syscall_emu_step:
    case trace_req_single_block:
        return tracee_resume(t, request, data);
    case trace_req_kill:
        // Nothing is left to kill, which counts as success.
        if (t->exit_phase == exit_phase_zombie || t->exit_phase == exit_phase_dead) return 0;
        return tracee_resume(t, trace_req_kill, u32(sig_kill));
    case trace_req_detach:
        return detach(t, data);
    case trace_req_set_options_old:
    case trace_req_set_options:
        if (data & ~trace_options_mask) return -einval;
        // Replaces only the option bits: flags 0x5 with data 0x11 become 0x5 | 0x88 = 0x8d.
        t->trace_flags = (t->trace_flags & ~(trace_options_mask << trace_options_shift)) | (data << trace_options_shift);
        return 0;
    case trace_req_get_event_message:
        return user_write_4(reinterpret_cast<void*>(uptr(data)), t->tracer_message) ? -efault : 0;
    case trace_req_get_signal_info:
    case trace_req_set_signal_info:
        return signal_info_request(t, request, data);
    case trace_req_get_regset:
    case trace_req_set_regset:
        return regset_request(t, request, address, data);
    case trace_req_interrupt:
        return interrupt_or_listen(t, false);
    case trace_req_listen:
        return interrupt_or_listen(t, true);
    default:
        return -eio;
    }
}

long trace_call(u32 request, s32 id, u32 address, u32 data) {
    if (request == trace_req_trace_me) return trace_me();
    rcu_reader_enter();
    task_record* t = id > 0 ? task_by_number(id) : nullptr;
    // The reference is taken inside the reader section; after it, the record could be freed under
    // the request.
    if (t) task_record_get(t);
    rcu_reader_exit();
    if (!t) return -esrch;
    long r;
    if (request == trace_req_attach || request == trace_req_seize) {
        r = attach(t, request, address, data);
    } else {
        r = tracee_check_stopped(t, request == trace_req_kill || request == trace_req_interrupt);
        if (!r) {
            r = trace_request_arch(t, request, address, data);
            // A detach that succeeded has ended the link and woken the tracee, so it is skipped;
            // one that failed left it frozen.
            if (r || request != trace_req_detach) unfreeze(t);
        }
    }
    task_record_put(t);
    return r;
}

}  // namespace kern
