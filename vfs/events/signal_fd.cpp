// Signal descriptors.
#include "vfs/events/signal_fd.h"

#include "base/lib/string.h"
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "core/signals/signal_records.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_poll.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

signal_fd_context* context_of(open_file* f) { return static_cast<signal_fd_context*>(f->private_data); }

// Sign-extends a 32-bit value to 64 bits: 0x80000000 becomes 0xffffffff80000000, while 0x7fffffff
// keeps its value.
u64 widen(u32 v) { return u64(s64(s32(v))); }

// The next signal of the set: its number, or 0 (none), -512 (another signal came first).
int dequeue(signal_fd_context* c, signal_info_record* info, bool block) {
    // Signals come from the task that reads, not from the one that created the descriptor.
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    handler_table_lock_irq(h);
    int sig = signal_dequeue(t, &c->not_taken, info);
    if (!sig && block) {
        // The condition itself dequeues, storing the number in sig under the handler-table lock,
        // so no other reader can take the signal between the test and the use.
        int rc = event_wait_locked(
            &h->signal_file_waiters, [&] { return (sig = signal_dequeue(t, &c->not_taken, info)) > 0; }, &h->lock);
        if (rc) sig = rc;
    }
    handler_table_unlock_irq(h);
    return sig;
}

long signal_fd_read(open_file* file, char* user_buffer, u32 count, s64*) {
    // Whole records only: a count of 300 gives room for two records of 128 bytes, and the last 44
    // bytes stay untouched.
    u32 records = count / sizeof(signal_fd_record);
    if (!records) return -22;
    signal_fd_context* c = context_of(file);
    bool nonblocking = file->status_flags & anon_flag_nonblock;
    long done = 0, rc = 0;
    for (u32 i = 0; i < records; i++) {
        signal_info_record info;
        // Only the first record may block. Once something has been read, the loop takes what is
        // already pending and stops.
        int sig = dequeue(c, &info, i == 0 && !nonblocking);
        if (sig <= 0) {
            rc = sig ? sig : -11;
            break;
        }
        signal_fd_record out;
        signal_fd_record_fill(&out, sig, &info);
        if (copy_to_user_space(user_buffer + done, &out, sizeof(out))) {
            rc = -14;
            break;
        }
        done += sizeof(out);
    }
    // Records already copied win over a later error: two records followed by an empty queue return
    // 256, not -11.
    return done ? done : rc;
}

u32 signal_fd_poll(open_file* file, poll_table_record* table) {
    task_record* t = current_task();
    signal_handler_table* h = t->handler_table;
    // Registering before looking at the pending sets means that a signal arriving in between still
    // wakes the poller.
    poll_wait(file, &h->signal_file_waiters, table);
    handler_table_lock_irq(h);
    // Covers signals sent to this thread and those sent to the whole process; either kind can
    // satisfy a read.
    u64 pending = t->pending.signals.bits | t->signal_record->shared_pending.signals.bits;
    u32 mask = (pending & ~context_of(file)->not_taken.bits) ? poll_in : 0;
    handler_table_unlock_irq(h);
    return mask;
}

int signal_fd_release(inode_record*, open_file* file) {
    object_free(context_of(file));
    return 0;
}

}  // namespace

const file_ops signal_fd_file_ops = {
    .read = signal_fd_read,
    .poll = signal_fd_poll,
    .release = signal_fd_release,
};

void signal_fd_record_fill(signal_fd_record* out, int sig, const signal_info_record* info) {
    // Fields that do not belong to the signal's class must read as zero, and the caller's record
    // is an uninitialised stack variable.
    memset(out, 0, sizeof(*out));
    out->signal_number = u32(sig);
    out->error_number = info->error_number;
    // User space gets the low half, sign-extended: 0x20003 becomes 3 and -1 stays -1.
    out->code = s16(info->code & 0xffff);
    // The high half selects the class. A negative code such as -1 has 0xffff0000 there and falls
    // to the default case, which reports the sender and its value.
    switch (u32(info->code) & 0xffff0000u) {
    case 0x00000:
        out->pid = u32(info->sender_pid);
        out->uid = info->sender_uid;
        break;
    case 0x10000:
        out->timer_id = u32(info->timer_id);
        out->overrun = u32(info->overrun);
        out->pointer_value = widen(info->value);
        out->int_value = s32(info->value);
        break;
    case 0x20000:
        out->band = u32(info->band);
        out->fd = info->fd;
        break;
    case 0x30000:
        out->address = widen(info->address);
        if (info->code == fault_code(4) || info->code == fault_code(5)) out->address_lsb = info->address_lsb;
        break;
    case 0x40000:
        out->pid = u32(info->sender_pid);
        out->uid = info->sender_uid;
        out->status = info->status;
        out->user_time = widen(info->user_time);
        out->system_time = widen(info->system_time);
        break;
    default:
        out->pid = u32(info->sender_pid);
        out->uid = info->sender_uid;
        out->pointer_value = widen(info->value);
        out->int_value = s32(info->value);
    }
}

// With fd -1 it creates a descriptor; otherwise it changes the set of an existing one and returns
// the same number.
long signal_fd_flags_call(int fd, const void* user_mask, u32 mask_size, u32 flags) {
    if (flags & ~(anon_flag_cloexec | anon_flag_nonblock)) return -22;
    if (mask_size != sizeof(signal_set)) return -22;
    signal_set mask;
    if (copy_from_user_space(&mask, user_mask, sizeof(mask))) return -22;
    // Unblockable signals are removed silently, so asking for them is not an error.
    mask.bits &= ~signal_classes_unblockable;
    signal_set not_taken{~mask.bits};
    if (fd == -1) {
        auto* c = static_cast<signal_fd_context*>(sized_alloc(sizeof(signal_fd_context), alloc_kernel));
        if (!c) return -12;
        c->not_taken = not_taken;
        int r = anonymous_fd_create("[signalfd]", &signal_fd_file_ops, c, 2 | flags);
        // On failure the context still belongs to this function; on success signal_fd_release
        // frees it.
        if (r < 0) object_free(c);
        return r;
    }
    open_file* f = file_from_descriptor(u32(fd));
    if (!f) return -9;
    // The operations table identifies the file's type. Without this test, private_data of some
    // other file would be used as a signal context.
    if (f->ops != &signal_fd_file_ops) {
        file_put(f);
        return -22;
    }
    signal_handler_table* h = current_task()->handler_table;
    handler_table_lock_irq(h);
    context_of(f)->not_taken = not_taken;
    // A blocked reader tests its condition again after waking and so sees the new set, which may
    // match a signal that is already pending.
    wait_queue_wake(&h->signal_file_waiters, wake_mode_normal, 1, nullptr);
    handler_table_unlock_irq(h);
    file_put(f);
    return fd;
}

long signal_fd_call(int fd, const void* user_mask, u32 mask_size) { return signal_fd_flags_call(fd, user_mask, mask_size, 0); }

void signal_fd_task_exit_wake(signal_handler_table* table) {
    if (wait_head_has_waiters(&table->signal_file_waiters))
        wait_queue_wake(&table->signal_file_waiters, wake_mode_normal, 0,
                        reinterpret_cast<void*>(uptr(poll_queue_freeing | poll_hangup)));
}

}  // namespace kern
