// Event counters.
#include "vfs/events/event_counter.h"

#include "base/log.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/events/anon_inode.h"
#include "vfs/events/event_wait.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/poll.h"

namespace kern {

namespace {

// Implements a 64-bit counter behind an unnamed descriptor: writes and in-kernel signals add to
// it, reads take from it, and readers and writers sleep on one wait queue. That queue's lock also
// guards the count, so a test, the change and the wake that follows happen as one step. Taking
// wakes with poll_out and adding wakes with poll_in, so sleepers and pollers look again. The
// context is reference counted: the file owns one reference from creation to release, and kernel
// users take their own through a file or descriptor.
void* key_of(u32 bits) { return reinterpret_cast<void*>(uptr(bits)); }

// What a read takes from the count: one in semaphore mode, else all of it.
u64 take_amount(const event_counter_context* c) {
    // Zero tells event_counter_wait_remove that nothing was there. With a count of 5, semaphore
    // mode takes 1 and leaves 4; otherwise all 5 go.
    if (!c->count) return 0;
    return (c->flags & event_counter_semaphore) ? 1 : c->count;
}

long event_counter_read(open_file* file, char* user_buffer, u32 count, s64*) {
    if (count < 8) return -22;
    auto* c = static_cast<event_counter_context*>(file->private_data);
    u64 taken = 0;
    if (int e = event_counter_read_core(c, file->status_flags & anon_flag_nonblock, &taken)) return e;
    return copy_to_user_space(user_buffer, &taken, 8) ? -14 : 8;
}

long event_counter_write(open_file* file, const char* user_buffer, u32 count, s64*) {
    if (count < 8) return -22;
    u64 v;
    if (copy_from_user_space(&v, user_buffer, 8)) return -14;
    // All ones can never pass the strict comparison below, so it is refused here instead of
    // sleeping for ever.
    if (v == event_counter_max) return -22;
    auto* c = static_cast<event_counter_context*>(file->private_data);
    irq_disable();
    spinlock_acquire(&c->queue.lock);
    int rc = 0;
    // Strict, so writes keep the count at or below event_counter_max - 1: at max - 3 a write of 2
    // fits and a write of 3 must wait. Only event_counter_signal can reach the maximum.
    auto fits = [&] { return v < event_counter_max - c->count; };
    if (!fits()) rc = (file->status_flags & anon_flag_nonblock) ? -11 : event_wait_locked(&c->queue, fits);
    if (!rc) {
        c->count += v;
        wait_queue_wake_walk(&c->queue, wake_mode_normal, 1, 0, key_of(poll_in));
    }
    spinlock_release(&c->queue.lock);
    irq_enable();
    return rc ? rc : 8;
}

u32 event_counter_poll(open_file* file, poll_table_record* table) {
    auto* c = static_cast<event_counter_context*>(file->private_data);
    // Registering comes before the count is sampled, so a change after the sample still wakes the
    // poller.
    poll_wait(file, &c->queue, table);
    u32 f = spinlock_acquire_irqsave(&c->queue.lock);
    u64 n = c->count;
    spinlock_release_irqrestore(&c->queue.lock, f);
    return event_counter_poll_mask(n);
}

int event_counter_release(inode_record*, open_file* file) {
    auto* c = static_cast<event_counter_context*>(file->private_data);
    // Pollers are woken before the reference is dropped, because the put may free the context and
    // its queue.
    wait_queue_wake(&c->queue, wake_mode_normal, 0, key_of(poll_hangup));
    event_counter_context_put(c);
    return 0;
}

}  // namespace

const file_ops event_counter_file_ops = {
    .read = event_counter_read,
    .write = event_counter_write,
    .poll = event_counter_poll,
    .release = event_counter_release,
};

u32 event_counter_poll_mask(u64 n) {
    u32 mask = 0;
    if (n > 0) mask |= poll_in;
    // Only signals fill the count this far. At max - 1 neither this bit nor poll_out is set, as
    // not even a write of 1 would fit.
    if (n == event_counter_max) mask |= poll_error;
    if (n < event_counter_max - 1) mask |= poll_out;
    return mask;
}

int event_counter_read_core(event_counter_context* c, bool nonblocking, u64* taken) {
    irq_disable();
    spinlock_acquire(&c->queue.lock);
    int rc = 0;
    auto ready = [&] { return c->count != 0; };
    if (!ready()) rc = nonblocking ? -11 : event_wait_locked(&c->queue, ready);
    if (!rc) {
        *taken = take_amount(c);
        c->count -= *taken;
        wait_queue_wake_walk(&c->queue, wake_mode_normal, 1, 0, key_of(poll_out));
    }
    spinlock_release(&c->queue.lock);
    irq_enable();
    return rc;
}

long event_counter_fd_flags_call(u32 count, u32 flags) {
    if (flags & ~(event_counter_semaphore | anon_flag_nonblock | anon_flag_cloexec)) return -22;
    // The number is reserved first and installed last, so no other thread reaches the context
    // through it before it is complete. A failure in between undoes the earlier steps.
    int fd = fd_alloc(0, flags & anon_flag_cloexec);
    if (fd < 0) return fd;
    auto* c = static_cast<event_counter_context*>(sized_alloc(sizeof(event_counter_context), alloc_kernel | alloc_zero));
    if (!c) {
        fd_number_release(u32(fd));
        return -12;
    }
    c->use_count = 1;
    wait_head_init(&c->queue);
    c->flags = flags;
    c->count = count;
    open_file* f = anonymous_file_create("[eventfd]", &event_counter_file_ops, c,
                                         2 | (flags & (anon_flag_nonblock | anon_flag_cloexec)));
    if (is_err(f)) {
        object_free(c);
        fd_number_release(u32(fd));
        return long(f);
    }
    fd_slot_install(u32(fd), f);
    return fd;
}

long event_counter_fd_call(u32 count) { return event_counter_fd_flags_call(count, 0); }

int event_counter_signal(event_counter_context* c, int n) {
    if (n < 0) return -22;
    u32 f = spinlock_acquire_irqsave(&c->queue.lock);
    u64 room = event_counter_max - c->count;
    // With the count at max - 2, a signal of 5 adds 2 and returns 2; the signaller never sleeps
    // for room.
    u64 add = u64(n) < room ? u64(n) : room;
    c->count += add;
    wait_queue_wake_walk(&c->queue, wake_mode_normal, 1, 0, key_of(poll_in));
    spinlock_release_irqrestore(&c->queue.lock, f);
    return int(add);
}

open_file* event_counter_file_get(int fd) {
    open_file* f = file_from_descriptor(u32(fd));
    if (!f) return err_ptr<open_file>(-9);
    // The address of the operation table is the type test: it shows that private_data holds an
    // event counter context.
    if (f->ops != &event_counter_file_ops) {
        file_put(f);
        return err_ptr<open_file>(-22);
    }
    return f;
}

event_counter_context* event_counter_context_from_file(open_file* file) {
    if (file->ops != &event_counter_file_ops) return err_ptr<event_counter_context>(-22);
    auto* c = static_cast<event_counter_context*>(file->private_data);
    event_counter_context_hold(c);
    return c;
}

event_counter_context* event_counter_context_get(int fd) {
    open_file* f = event_counter_file_get(fd);
    if (is_err(f)) return err_ptr<event_counter_context>(long(f));
    event_counter_context* c = event_counter_context_from_file(f);
    // The context now has a reference of its own, so the file may go.
    file_put(f);
    return c;
}

void event_counter_context_hold(event_counter_context* c) {
    // The old value is returned, so zero means the last reference had already been dropped.
    if (__atomic_fetch_add(&c->use_count, 1, __ATOMIC_RELAXED) == 0)
        log_printf("<4>event counter: a reference taken on a released context\n");
}

void event_counter_context_put(event_counter_context* c) {
    if (__atomic_sub_fetch(&c->use_count, 1, __ATOMIC_ACQ_REL) == 0) object_free(c);
}

int event_counter_wait_remove(event_counter_context* c, wait_entry_record* entry, u64* count) {
    u32 f = spinlock_acquire_irqsave(&c->queue.lock);
    u64 taken = take_amount(c);
    c->count -= taken;
    // The entry is unlinked in the same locked section as the take, and also when nothing was
    // taken.
    list_del_init(&entry->link);
    if (taken) wait_queue_wake_walk(&c->queue, wake_mode_normal, 1, 0, key_of(poll_out));
    spinlock_release_irqrestore(&c->queue.lock, f);
    *count = taken;
    return taken ? 0 : -11;
}

}  // namespace kern
