// Reading, writing, polling and releasing pipe ends, and the open-file tables of the three
// kinds of end.
//
//   slots:  [ . . c c c c . . ]   c = filled, from `current` for `used` slots, wrapping
//                ^current
// Writers append at (current + used) & (count - 1) and merge small writes into the newest
// slot; readers take from `current`.
#include "base/user_copy.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/fault.h"
#include "memory/pages/page_record.h"
#include "memory/space/remote_access.h"
#include "vfs/block/async_request.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

// Moves bytes between user memory and a ring of page slots, holding pipe_lock during transfers.
// Each transfer wraps the caller's segments in a segment_cursor, so a copy can stop inside a
// segment and resume with the next slot. A side that cannot go on sleeps in pipe_wait, and the
// other side wakes it after filling or freeing slots, or when an end closes. Open and release hold
// the inode mutex while they adjust the reader and writer counts, which the transfer loops test to
// tell waiting from end of file or a broken pipe.
constexpr u32 pipe_page = 4096;
constexpr u32 sigpipe = 13;

// A walk over user segments: each copy moves up to n bytes and says how many it moved.
struct segment_cursor {
    const io_segment* seg;
    u32 count;
    u32 done;   // bytes of seg[0] already moved

    // The part of the first segment already moved is taken off: lengths 100 and 50 with done at 30
    // leave 120 bytes.
    u32 total() const {
        u32 t = 0;
        for (u32 i = 0; i < count; i++) t += seg[i].length;
        return t - done;
    }
    template <bool to_user>
    u32 move(void* kernel, u32 n) {
        u32 moved = 0;
        while (n && count) {
            u32 piece = seg->length - done;
            if (piece > n) piece = n;
            void* user = reinterpret_cast<void*>(uptr(seg->base + done));
            char* k = static_cast<char*>(kernel) + moved;
            // Both copy routines return the bytes they could not move, so piece - left is the
            // progress. With piece 100 and left 40, done advances by 60 and the walk stops there,
            // on the first byte that was not copied.
            u32 left = to_user ? copy_to_user_space(user, k, piece) : copy_from_user_space(k, user, piece);
            moved += piece - left;
            done += piece - left;
            n -= piece - left;
            if (left) break;
            // A zero-length segment also ends here, since done and length are both 0, so it is
            // stepped over without stopping the walk.
            if (done == seg->length) {
                seg++;
                count--;
                done = 0;
            }
        }
        return moved;
    }
};

bool signal_pending_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

pipe_record* pipe_of(open_file* file) { return static_cast<pipe_record*>(file->inode->special); }

// Both directions are announced on the single queue pipe->wait, so the key is what tells a read
// event from a write event. The async lists are separate, so this signal goes to the readers' list
// alone.
void wake_readers(pipe_record* pipe) {
    wait_queue_wake_sync_keyed(&pipe->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_in | poll_read_normal)));
    async_notify_signal_all(&pipe->readers_async, io_signal, io_reason_in);
}

void wake_writers(pipe_record* pipe) {
    wait_queue_wake_sync_keyed(&pipe->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_out | poll_write_normal)));
    async_notify_signal_all(&pipe->writers_async, io_signal, io_reason_out);
}

// Copies with the sleeping mapping: a user fault may need to sleep, which the per-CPU
// temporary mapping does not allow.
u32 slot_copy_in(pipe_record* pipe, pipe_buffer_slot* slot, u32 at, segment_cursor* c, u32 n) {
    char* a = static_cast<char*>(slot->ops->map(pipe, slot, 0));
    u32 moved = c->move<false>(a + at, n);
    slot->ops->unmap(pipe, slot, a);
    return moved;
}

// Returns the bytes stored, or a negative error when nothing was. Once some bytes are in, a fault,
// a signal, a full nonblocking pipe or the loss of the last reader ends the call with the partial
// count, which is why each error is set under if (!ret).
long pipe_write_segments(open_file* file, const io_segment* segments, u32 count) {
    segment_cursor c{segments, count, 0};
    u32 total = c.total();
    // An empty write ends before the reader check, so it raises no signal even on a pipe without
    // readers.
    if (!total) return 0;
    pipe_record* pipe = pipe_of(file);
    long ret = 0;
    bool do_wakeup = false;
    pipe_lock(pipe);
    // Checked ahead of the merge as well as in the loop, because a small write can finish in the
    // merge and would otherwise report success with nobody left to read it.
    if (!pipe->readers) {
        signal_send(sigpipe, current_task(), false);
        ret = -32;
        goto out;
    }
    // The odd tail size goes first, so the rest fills whole pages. A 5000-byte write has chars =
    // 904: if the newest slot has room for those, the first 904 bytes go there and the remaining
    // 4096 take exactly one new slot.
    if (u32 chars = total & (pipe_page - 1); pipe->used && chars) {
        // The mask does the wrapping and needs count to be a power of two. With count 16, current
        // 14 and used 3, the newest slot is (14 + 3 - 1) & 15 = 0.
        pipe_buffer_slot* last = &pipe->slots[(pipe->current + pipe->used - 1) & (pipe->count - 1)];
        if (last->ops->can_merge && !(last->flags & pipe_slot_no_merge) &&
            last->offset + last->length + chars <= pipe_page) {
            if (int e = last->ops->confirm(pipe, last)) {
                ret = e;
                goto out;
            }
            u32 moved = slot_copy_in(pipe, last, last->offset + last->length, &c, chars);
            last->length += moved;
            ret = moved;
            total -= moved;
            if (moved < chars) {
                if (!ret) ret = -14;
                goto out;
            }
            if (!total) goto out;
        }
    }
    for (;;) {
        // Tested again on each round, because the last reader may close while this writer sleeps
        // in pipe_wait.
        if (!pipe->readers) {
            signal_send(sigpipe, current_task(), false);
            if (!ret) ret = -32;
            break;
        }
        if (pipe->used < pipe->count) {
            pipe_buffer_slot* slot = &pipe->slots[(pipe->current + pipe->used) & (pipe->count - 1)];
            page_record* page = pipe->spare_page;
            if (!page) {
                page = pages_alloc(user_page_alloc_flags, 0);
                if (!page) {
                    if (!ret) ret = -12;
                    break;
                }
                // Until the slot is committed the pipe owns the new page as its spare, so a copy
                // that moves nothing does not leak it and the next write can use it.
                pipe->spare_page = page;
            }
            do_wakeup = true;
            u32 n = total < pipe_page ? total : pipe_page;
            *slot = {.page = page, .offset = 0, .length = 0, .ops = &pipe_anon_buffer_ops, .flags = 0, .private_word = 0};
            u32 moved = slot_copy_in(pipe, slot, 0, &c, n);
            if (!moved) {
                // The page stays the spare one; the slot stays free.
                slot->ops = nullptr;
                if (!ret) ret = -14;
                break;
            }
            // In packet mode each new slot is a packet of its own, so 5000 bytes written to an
            // empty pipe become packets of 4096 and 904 bytes.
            if (file->status_flags & pipe_flag_packet) {
                slot->ops = &pipe_packet_buffer_ops;
                slot->flags = pipe_slot_packet;
            }
            slot->length = moved;
            pipe->used++;
            // The page now belongs to the slot. Leaving it as the spare would let the next write
            // fill the same page again while its data is still unread.
            pipe->spare_page = nullptr;
            ret += moved;
            total -= moved;
            // A short copy means a user fault. The bytes that did arrive stay in the pipe and are
            // reported, not the error.
            if (moved < n) break;
            if (!total) break;
            if (pipe->used < pipe->count) continue;
        }
        if (file->status_flags & pipe_flag_nonblock) {
            if (!ret) ret = -11;
            break;
        }
        if (signal_pending_here()) {
            if (!ret) ret = -512;
            break;
        }
        // Readers have to learn of the new data before this writer sleeps, or both sides could end
        // up waiting for each other. Clearing the flag avoids a second wake-up for the same data
        // on the way out.
        if (do_wakeup) {
            wake_readers(pipe);
            do_wakeup = false;
        }
        // Readers look at this count: while it is non-zero, a reader with buffer space left waits
        // for the refill instead of returning early.
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
out:
    pipe_unlock(pipe);
    if (do_wakeup) wake_readers(pipe);
    if (ret > 0) file_times_update(file);
    return ret;
}

// Returns the bytes read, 0 when the pipe is empty and no writer is left, or a negative error when
// nothing was read. As in the write path, an error after partial progress is dropped in favour of
// the count.
long pipe_read_segments(open_file* file, const io_segment* segments, u32 count) {
    segment_cursor c{segments, count, 0};
    u32 total = c.total();
    if (!total) return 0;
    pipe_record* pipe = pipe_of(file);
    long ret = 0;
    bool do_wakeup = false;
    pipe_lock(pipe);
    for (;;) {
        if (pipe->used) {
            pipe_buffer_slot* slot = &pipe->slots[pipe->current];
            const pipe_buffer_ops* ops = slot->ops;
            u32 chars = slot->length < total ? slot->length : total;
            if (int e = ops->confirm(pipe, slot)) {
                if (!ret) ret = e;
                break;
            }
            char* a = static_cast<char*>(ops->map(pipe, slot, 0));
            u32 moved = c.move<true>(a + slot->offset, chars);
            ops->unmap(pipe, slot, a);
            // A fault after some bytes still consumes those bytes, so they are not delivered
            // twice. A fault on the first byte leaves the slot untouched.
            bool fault = moved < chars;
            if (fault && !moved) {
                if (!ret) ret = -14;
                break;
            }
            ret += moved;
            slot->offset += moved;
            slot->length -= moved;
            total -= moved;
            // Reading a 100-byte packet into a 40-byte buffer returns 40 and drops the other 60.
            // The flag is saved here because the slot may be released before the loop tests it.
            bool packet = slot->flags & pipe_slot_packet;
            if (packet) slot->length = 0;   // a packet is consumed by one read
            if (!slot->length) {
                // The slot is marked free before its page is released; the release call goes
                // through the local copy of ops, which is still valid.
                slot->ops = nullptr;
                ops->release(pipe, slot);
                pipe->current = (pipe->current + 1) & (pipe->count - 1);
                pipe->used--;
                do_wakeup = true;
            }
            if (!total || packet || fault) break;
            if (pipe->used) continue;
        }
        // Reached with an empty ring. Without writers nothing more can arrive, so the call ends,
        // and a ret of 0 is end of file.
        if (!pipe->writers) break;
        // With no writer asleep there is no promise of more data, so the reader returns what it
        // has. A sleeping writer is about to refill the freed slots, so the reader wakes it and
        // waits to fill the rest of its buffer.
        if (!pipe->waiting_writers) {
            if (ret) break;
            if (file->status_flags & pipe_flag_nonblock) {
                ret = -11;
                break;
            }
        }
        if (signal_pending_here()) {
            if (!ret) ret = -512;
            break;
        }
        // A writer blocked on the full ring has to be woken before the reader sleeps, or neither
        // would move.
        if (do_wakeup) {
            wake_writers(pipe);
            do_wakeup = false;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    if (do_wakeup) wake_writers(pipe);
    if (ret > 0 && !(file->status_flags & file_status_no_atime)) access_time_touch(&file->path);
    return ret;
}

}  // namespace

// A vector is one call: its segments fill one buffer (one packet in packet mode), and a read
// that found data returns it instead of waiting for the next segment's worth.
long pipe_read(async_request* request, const void* segments, u32 count, s64) {
    return pipe_read_segments(request->file, static_cast<const io_segment*>(segments), count);
}

long pipe_write(async_request* request, const void* segments, u32 count, s64) {
    return pipe_write_segments(request->file, static_cast<const io_segment*>(segments), count);
}

// Pipes have no position: the plain calls go straight to the segment routines.
long pipe_read_plain(open_file* file, char* user_buffer, u32 count, s64*) {
    io_segment s{u32(uptr(user_buffer)), count};
    return pipe_read_segments(file, &s, 1);
}

long pipe_write_plain(open_file* file, const char* user_buffer, u32 count, s64*) {
    io_segment s{u32(uptr(user_buffer)), count};
    return pipe_write_segments(file, &s, 1);
}

// These two fill the missing direction of the one-way tables and answer -9, the bad descriptor
// error.
long pipe_bad_read(open_file*, char*, u32, s64*) { return -9; }
long pipe_bad_write(open_file*, const char*, u32, s64*) { return -9; }

u32 pipe_readiness_poll(open_file* file, poll_table_record* table) {
    pipe_record* pipe = pipe_of(file);
    // Queueing comes before the state is read, so a change that lands between the two steps still
    // wakes the caller. In the reverse order that change could be missed.
    poll_wait(file, &pipe->wait, table);
    // One snapshot without the pipe lock serves both tests below. It may be stale at once, but a
    // later change is announced on the queue.
    u32 used = __atomic_load_n(&pipe->used, __ATOMIC_RELAXED);
    u32 mask = 0;
    if (file->mode & file_mode_read) {
        if (used) mask |= poll_in | poll_read_normal;
        // A reader that came before any writer sees no hang-up until one came and went.
        if (!pipe->writers && file->version != pipe->writer_counter) mask |= poll_hangup;
    }
    if (file->mode & file_mode_write) {
        if (used < pipe->count) mask |= poll_out | poll_write_normal;
        if (!pipe->readers) mask |= poll_error;
    }
    return mask;
}

long pipe_ioctl(open_file* file, u32 command, uptr argument) {
    if (command != pipe_readable_count) return -22;
    pipe_record* pipe = pipe_of(file);
    // The lock keeps current, used and the lengths consistent during the sum. It is dropped before
    // the user write, which may fault and sleep.
    pipe_lock(pipe);
    u32 sum = 0;
    for (u32 i = 0, at = pipe->current; i < pipe->used; i++, at = (at + 1) & (pipe->count - 1))
        sum += pipe->slots[at].length;
    pipe_unlock(pipe);
    return user_write_4(reinterpret_cast<void*>(argument), sum);
}

namespace {

// Each caller passes the counts its open added. The last end to go frees the pipe; the mutex lives
// in the inode, so it can still be released afterwards.
int pipe_end_release(inode_record* inode, u32 readers, u32 writers) {
    mutex_acquire(&inode->mutex);
    auto* pipe = static_cast<pipe_record*>(inode->special);
    pipe->readers -= readers;
    pipe->writers -= writers;
    if (!pipe->readers && !pipe->writers) {
        pipe_record_free_locked(inode);
    } else {
        // The closing of one side changes what the other sees, end of file or a broken pipe, so
        // both are told. The key joins the in, out, error, hang-up and normal read and write bits.
        wait_queue_wake_sync_keyed(&pipe->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(0x15d)));
        async_notify_signal_all(&pipe->readers_async, io_signal, io_reason_in);
        async_notify_signal_all(&pipe->writers_async, io_signal, io_reason_out);
    }
    mutex_release(&inode->mutex);
    return 0;
}

int pipe_read_release(inode_record* inode, open_file*) { return pipe_end_release(inode, 1, 0); }
int pipe_write_release(inode_record* inode, open_file*) { return pipe_end_release(inode, 0, 1); }
int pipe_both_release(inode_record* inode, open_file* file) {
    return pipe_end_release(inode, (file->mode & file_mode_read) ? 1 : 0, (file->mode & file_mode_write) ? 1 : 0);
}

int pipe_end_open(inode_record* inode, open_file* file, u32 readers, u32 writers) {
    mutex_acquire(&inode->mutex);
    auto* pipe = static_cast<pipe_record*>(inode->special);
    int r = -2;
    // A null pipe gives -2. The test runs under the same mutex that release holds while it frees
    // the record.
    if (pipe) {
        pipe->readers += readers;
        pipe->writers += writers;
        r = 0;
    }
    (void)file;
    mutex_release(&inode->mutex);
    return r;
}

int pipe_read_fasync(int fd, open_file* file, int on) {
    pipe_record* pipe = pipe_of(file);
    pipe_lock(pipe);
    int r = async_notify_switch(fd, file, on, &pipe->readers_async);
    pipe_unlock(pipe);
    return r;
}

int pipe_write_fasync(int fd, open_file* file, int on) {
    pipe_record* pipe = pipe_of(file);
    pipe_lock(pipe);
    int r = async_notify_switch(fd, file, on, &pipe->writers_async);
    pipe_unlock(pipe);
    return r;
}

int pipe_both_fasync(int fd, open_file* file, int on) {
    pipe_record* pipe = pipe_of(file);
    pipe_lock(pipe);
    int r = 0;
    if (file->mode & file_mode_read) r = async_notify_switch(fd, file, on, &pipe->readers_async);
    if (r >= 0 && (file->mode & file_mode_write)) {
        r = async_notify_switch(fd, file, on, &pipe->writers_async);
        // If joining the writers' list fails, the entry on the readers' list is taken back, so the
        // file is not left registered on one side after an error.
        if (r < 0 && (file->mode & file_mode_read)) async_notify_switch(-1, file, 0, &pipe->readers_async);
    }
    pipe_unlock(pipe);
    return r;
}

}  // namespace

int pipe_read_open(inode_record* inode, open_file* file) { return pipe_end_open(inode, file, 1, 0); }
int pipe_write_open(inode_record* inode, open_file* file) { return pipe_end_open(inode, file, 0, 1); }
// The counts come from file->mode exactly as in pipe_both_release, which keeps them balanced: an
// end open both ways counts as one reader and one writer.
int pipe_both_open(inode_record* inode, open_file* file) {
    return pipe_end_open(inode, file, (file->mode & file_mode_read) ? 1 : 0, (file->mode & file_mode_write) ? 1 : 0);
}

const file_ops pipe_read_end_ops = {
    .read = pipe_read_plain,
    .write = pipe_bad_write,
    .aio_read = pipe_read,
    .poll = pipe_readiness_poll,
    .ioctl = pipe_ioctl,
    .open = pipe_read_open,
    .release = pipe_read_release,
    .fasync = pipe_read_fasync,
};

const file_ops pipe_write_end_ops = {
    .read = pipe_bad_read,
    .write = pipe_write_plain,
    .aio_write = pipe_write,
    .poll = pipe_readiness_poll,
    .ioctl = pipe_ioctl,
    .open = pipe_write_open,
    .release = pipe_write_release,
    .fasync = pipe_write_fasync,
};

const file_ops pipe_both_ends_ops = {
    .read = pipe_read_plain,
    .write = pipe_write_plain,
    .aio_read = pipe_read,
    .aio_write = pipe_write,
    .poll = pipe_readiness_poll,
    .ioctl = pipe_ioctl,
    .open = pipe_both_open,
    .release = pipe_both_release,
    .fasync = pipe_both_fasync,
};

}  // namespace kern
