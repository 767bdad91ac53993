// poll and the calls with a signal mask: the entry array copied in chunks (31 on the stack,
// then up to 511 per page), one pass over it per wake-up, and the restart of an interrupted
// poll with its absolute deadline.
#include "base/user_copy.h"
#include "core/process/resource_limits.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/objects/sized_alloc.h"
#include "irq_time/timers/nanosleep.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"
#include "vfs/files/descriptor_table.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Waits on an array of user descriptors: poll_core copies it into a chain of chunks,
// poll_wait_loop alternates passes and sleeps, and the returned events are written back. poll_call
// and poll_restart go through poll_restartable, which saves the arguments so that an interrupted
// wait can resume with its first deadline. ppoll_call and pselect_call read their time-out from
// user memory and can swap the signal mask around the wait; mask_finish then puts the old mask
// back or leaves that to signal delivery.
bool signal_pending_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

// The header takes 8 bytes with 32-bit pointers, so 256 bytes hold (256 - 8) / 8 = 31 entries and
// a page holds 511.
struct poll_chunk {
    poll_chunk* next;
    u32 count;
    user_poll_entry entries[];
};

// One pass: returned events of every entry; the count of ready ones.
int poll_pass(poll_chunk* chunks, poll_table_record* table) {
    int ready = 0;
    for (poll_chunk* c = chunks; c; c = c->next) {
        for (u32 i = 0; i < c->count; i++) {
            user_poll_entry* e = &c->entries[i];
            u32 result = 0;
            // A negative descriptor is skipped: its returned events become 0 and it does not count
            // as ready.
            if (e->fd >= 0) {
                int needs_put;
                open_file* f = file_from_descriptor_light(e->fd, &needs_put);
                if (!f) {
                    // A descriptor that is not open counts as ready, so the call returns at once
                    // instead of sleeping.
                    result = poll_invalid;
                } else {
                    // Errors and hang-ups are reported even when the caller did not ask for them.
                    u32 interest = e->events | poll_error | poll_hangup;
                    u32 mask = poll_default_mask;
                    if (f->ops && f->ops->poll) {
                        if (table) table->key = interest;
                        mask = f->ops->poll(f, table);
                    }
                    result = mask & interest & 0xffff;
                    fd_put_light(f, needs_put);
                }
            }
            e->returned = u16(result);
            if (result) {
                ready++;
                // With one entry ready the call will not sleep, so the remaining files are asked
                // for their state without being queued on.
                if (table) table->queue = nullptr;
            }
        }
    }
    return ready;
}

int poll_wait_loop(poll_chunk* chunks, time_spec* deadline) {
    poll_wait_record wait;
    bool timed_out;
    u64 slack = poll_wait_start(&wait, deadline, &timed_out);
    poll_table_record* table = &wait.table;
    s64 expiry = deadline ? time_spec_to_ns(*deadline) : 0;
    int ready;
    for (;;) {
        ready = poll_pass(chunks, table);
        // Wait entries are queued on the first pass and stay in place until the loop ends.
        // Queueing again on each wake-up would add duplicates.
        table->queue = nullptr;
        // With nothing ready, a pending signal takes precedence over an error from queueing. Ready
        // entries hide both.
        if (!ready) ready = signal_pending_here() ? -4 : wait.error;
        if (ready || timed_out) break;
        // Running out of time does not end the loop directly: one more pass follows, so an event
        // that came right at the deadline is still reported.
        timed_out = poll_sleep(&wait, task_interruptible, deadline ? &expiry : nullptr, slack) == 0;
    }
    poll_wait_entries_free(&wait);
    return ready;
}

}  // namespace

long poll_core(user_poll_entry* entries, u32 count, time_spec* deadline) {
    if (count > task_limit_current(current_task(), resource_limit_open_files)) return -22;
    alignas(8) u8 stack_chunk[256];
    auto* head = reinterpret_cast<poll_chunk*>(stack_chunk);
    head->next = nullptr;
    head->count = count < poll_stack_chunk_entries ? count : poll_stack_chunk_entries;
    long r = 0;
    poll_chunk* tail = head;
    // For 600 entries the stack chunk takes 31, the first page 511 and the second the last 58.
    // Each page is linked as soon as it is set up, so the cleanup finds it even if a later
    // allocation fails.
    for (u32 left = count - head->count; left && !r;) {
        u32 n = left < poll_heap_chunk_entries ? left : poll_heap_chunk_entries;
        auto* c = static_cast<poll_chunk*>(pages_get_free_address(alloc_kernel, 0));
        if (!c) {
            r = -12;
            break;
        }
        c->next = nullptr;
        c->count = n;
        tail->next = c;
        tail = c;
        left -= n;
    }
    user_poll_entry* at = entries;
    for (poll_chunk* c = head; c && !r; at += c->count, c = c->next)
        if (copy_from_user_space(c->entries, at, c->count * sizeof(user_poll_entry))) r = -14;
    if (!r) {
        r = poll_wait_loop(head, deadline);
        // Results are written back after a time-out or a signal too. The write covers just the
        // 16-bit returned field and leaves fd and events as the caller set them; a failed write
        // turns the result into -14.
        at = entries;
        for (poll_chunk* c = head; c; at += c->count, c = c->next)
            for (u32 i = 0; i < c->count; i++)
                if (user_write_2(&at[i].returned, c->entries[i].returned)) r = -14;
    }
    // Freeing starts after the head, which lies on the stack.
    for (poll_chunk* c = head->next; c;) {
        poll_chunk* next = c->next;
        pages_free_by_address(c, 0);
        c = next;
    }
    return r;
}

namespace {

long poll_restartable(user_poll_entry* entries, u32 count, time_spec* deadline) {
    long r = poll_core(entries, count, deadline);
    if (r != -4) return r;
    restart_record* rb = &current_thread()->restart;
    rb->callback = poll_restart;
    rb->args[0] = u32(uptr(entries));
    rb->args[1] = count;
    // Tells a wait without a deadline from one whose saved deadline happens to be zero. The
    // deadline is stored as an absolute time, so repeated interruptions do not lengthen the wait.
    rb->args[2] = deadline ? 1 : 0;
    rb->args[3] = deadline ? u32(deadline->seconds) : 0;
    rb->args[4] = deadline ? u32(deadline->nanoseconds) : 0;
    return -erestart_restartblock;
}

// Installs a user signal mask (without kill and stop) keeping the old one: 0, -14, -22.
int mask_install(const void* user_mask, u32 size, signal_set* old) {
    if (size != sizeof(signal_set)) return -22;
    signal_set set;
    if (copy_from_user_space(&set, user_mask, sizeof(set))) return -14;
    set.bits &= ~signal_classes_unblockable;
    task_record* t = current_task();
    *old = t->blocked;
    blocked_mask_set(&set);
    return 0;
}

// An interrupted call keeps the caller's mask until the handler ran; otherwise it comes back now.
void mask_finish(bool interrupted, const signal_set* old) {
    task_record* t = current_task();
    if (interrupted) {
        // Putting the old mask back right now could block the very signal that ended the wait. It
        // is saved instead, and the two flags make signal delivery take care of it.
        t->saved_blocked = *old;
        current_thread()->status_word |= ts_restore_sigmask;
        thread_flag_set(t->stack, tif_signal_pending);
    } else {
        blocked_mask_set(old);
    }
}

// User memory holds two 32-bit words, seconds and then nanoseconds, which become an absolute
// deadline.
int read_timeout(void* user_time, time_spec* deadline) {
    s32 t[2];
    if (copy_from_user_space(t, user_time, sizeof(t))) return -14;
    return poll_deadline_from_timeout(deadline, t[0], t[1]);
}

}  // namespace

long poll_call(user_poll_entry* entries, u32 count, s32 milliseconds) {
    time_spec deadline;
    if (milliseconds < 0) return poll_restartable(entries, count, nullptr);
    // 1500 milliseconds become 1 second and 500,000,000 nanoseconds. A negative value has already
    // been taken as a wait without limit.
    if (int e = poll_deadline_from_timeout(&deadline, milliseconds / 1000, s64(milliseconds % 1000) * 1'000'000)) return e;
    return poll_restartable(entries, count, &deadline);
}

long poll_restart(restart_record* rb) {
    time_spec deadline{s32(rb->args[3]), s32(rb->args[4])};
    return poll_restartable(reinterpret_cast<user_poll_entry*>(uptr(rb->args[0])), rb->args[1],
                            rb->args[2] ? &deadline : nullptr);
}

long ppoll_call(user_poll_entry* entries, u32 count, void* user_time, void* user_mask, u32 mask_size) {
    time_spec deadline{0, 0};
    if (user_time)
        if (int e = read_timeout(user_time, &deadline)) return e;
    signal_set old;
    if (user_mask)
        if (int e = mask_install(user_mask, mask_size, &old)) return e;
    long r = poll_core(entries, count, user_time ? &deadline : nullptr);
    // This call saves no restart block, so -4 becomes the code that restarts the call when no
    // handler runs. The mask test below depends on this conversion having been made.
    if (r == -4) r = -erestartnohand;
    if (user_mask) mask_finish(r == -erestartnohand, &old);
    return user_time ? poll_timeout_restore_user(&deadline, user_time, false, r) : r;
}

long pselect_call(int n, u32* in, u32* out, u32* ex, void* user_time, void* user_mask_block) {
    // The last argument points to a pair, the address of the mask and its size. Without a pair
    // both words stay 0 and the signal mask is not touched.
    u32 block[2] = {0, 0};
    if (user_mask_block && copy_from_user_space(block, user_mask_block, sizeof(block))) return -14;
    time_spec deadline{0, 0};
    if (user_time)
        if (int e = read_timeout(user_time, &deadline)) return e;
    signal_set old;
    void* mask = reinterpret_cast<void*>(uptr(block[0]));
    if (mask)
        if (int e = mask_install(mask, block[1], &old)) return e;
    long r = select_sets_copy(n, in, out, ex, user_time ? &deadline : nullptr);
    if (user_time) r = poll_timeout_restore_user(&deadline, user_time, false, r);
    // Judged on the value after the time-out was handled, because that is the result the caller
    // will get.
    if (mask) mask_finish(r == -erestartnohand, &old);
    return r;
}

}  // namespace kern
