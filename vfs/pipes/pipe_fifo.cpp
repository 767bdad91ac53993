// Named pipes: the open protocol that pairs readers with writers on a FIFO inode, and resizing
// a pipe's ring.
#include "core/identity/capability.h"
#include "core/kernel/setting.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/mutex.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/pipes/pipe.h"
#include "x86/task/thread.h"

#include <bit>

namespace kern {

// Opens named pipes and resizes the ring of any pipe, under the inode's mutex. An open finds or
// creates the pipe record, counts itself as reader, writer or both, wakes waiting partners, and
// may then sleep until the other side arrives. The readers and writers fields tell who is present
// now, while the two counters only move forward and tell whether someone has opened since.
// Resizing works in power-of-two page counts, bounded by a tunable limit that callers with the
// capability may exceed.
u32 pipe_size_limit = 1048576;

namespace {
// From one page to the largest ring a resize makes (0x40000 pages, 1 GB).
constexpr s32 pipe_size_limit_min = 4096;
constexpr s32 pipe_size_limit_max = 0x40000000;
constexpr u32 pipe_ring_most_pages = 0x40000;
}  // namespace

u32 pipe_pages_round(u32 bytes) {
    // The sum is made in 64 bits so that sizes near 4 GB do not wrap to a small count. 5000 bytes
    // need 2 pages, and 12289 bytes need 4.
    u32 pages = u32((u64(bytes) + 4095) >> 12);
    return pages ? std::bit_ceil(pages) : 0;
}

int pipe_size_limit_handler(tunable_entry* e, int write, void* buffer, size_t* length, u64* position) {
    int r = setting_int_vector_minmax(e, write, buffer, length, position);
    // A written limit is rounded up to a whole ring size: 5000 is stored as 8192. The bounds of
    // the entry are themselves powers of two, so rounding cannot leave the range.
    if (write && !r) __atomic_store_n(&pipe_size_limit, pipe_pages_round(pipe_size_limit) * 4096, __ATOMIC_RELAXED);
    return r;
}

tunable_entry pipe_size_limit_setting = {.name = "pipe_size_limit", .data = &pipe_size_limit, .max_length = 4, .mode = 0644, .handler = pipe_size_limit_handler,
                                         .bound_min = &pipe_size_limit_min, .bound_max = &pipe_size_limit_max};

namespace {

void wake_partner(pipe_record* pipe) { wait_queue_wake(&pipe->wait, task_interruptible, 1, nullptr); }

// Sleeps until the counter moves (a partner opened): 0, or -512 on a signal.
int fifo_partner_wait(pipe_record* pipe, u32* counter) {
    // Watching the counter and not the number of open partners means that one who opens and closes
    // again before this task runs still ends the wait.
    u32 seen = *counter;
    while (seen == *counter) {
        pipe_wait(pipe);
        if (thread_flag_test(current_task()->stack, tif_signal_pending)) return -512;
    }
    return 0;
}

}  // namespace

int named_pipe_open(inode_record* inode, open_file* file) {
    mutex_acquire(&inode->mutex);
    auto* pipe = static_cast<pipe_record*>(inode->special);
    if (!pipe) {
        pipe = pipe_record_alloc(inode);
        if (!pipe) {
            mutex_release(&inode->mutex);
            return -12;
        }
        inode->special = pipe;
    }
    file->version = 0;
    file->mode &= file_mode_read | file_mode_write;
    bool nonblock = file->status_flags & pipe_flag_nonblock;
    int r = 0;
    switch (file->mode) {
    case file_mode_read:
        file->ops = &pipe_read_end_ops;
        // The counter moves on each read open, which releases a writer sleeping in
        // fifo_partner_wait.
        pipe->reader_counter++;
        if (pipe->readers++ == 0) wake_partner(pipe);
        if (!pipe->writers) {
            if (nonblock) {
                // No hang-up until a writer has come and gone.
                file->version = pipe->writer_counter;
            } else if ((r = fifo_partner_wait(pipe, &pipe->writer_counter))) {
                // The failed open takes its own count back, and the last reader to leave wakes the
                // queue again.
                if (!--pipe->readers) wake_partner(pipe);
            }
        }
        break;
    case file_mode_write:
        // A non-blocking writer without a reader fails before it is counted, so there is nothing
        // to take back.
        if (nonblock && !pipe->readers) {
            r = -6;
            break;
        }
        file->ops = &pipe_write_end_ops;
        pipe->writer_counter++;
        if (pipe->writers++ == 0) wake_partner(pipe);
        if (!pipe->readers && (r = fifo_partner_wait(pipe, &pipe->reader_counter))) {
            if (!--pipe->writers) wake_partner(pipe);
        }
        break;
    case file_mode_read | file_mode_write:
        // Never blocks: this open is its own partner.
        file->ops = &pipe_both_ends_ops;
        pipe->readers++;
        pipe->writers++;
        pipe->reader_counter++;
        pipe->writer_counter++;
        if (pipe->readers == 1 || pipe->writers == 1) wake_partner(pipe);
        break;
    default:
        r = -22;
    }
    // A failed open frees the record only if nobody else is counted. Openers still asleep have
    // counted themselves, so their pipe is not freed under them.
    if (r && !pipe->readers && !pipe->writers) pipe_record_free_locked(inode);
    mutex_release(&inode->mutex);
    return r;
}

const file_ops named_pipe_ops = {
    .open = named_pipe_open,
};

long pipe_resize(open_file* file, u32 command, u32 argument) {
    pipe_record* pipe = pipe_of_file(file);
    if (!pipe) return -9;
    long r;
    pipe_lock(pipe);
    if (command == pipe_size_get) {
        r = long(pipe->count) * 4096;
    } else if (command != pipe_size_set) {
        r = -22;
    } else {
        u64 p2 = pipe_pages_round(argument);
        if (!p2 || p2 > pipe_ring_most_pages) {   // 0 or a ring beyond 1 GB
            r = -22;
        } else if (p2 * 4096 > __atomic_load_n(&pipe_size_limit, __ATOMIC_RELAXED) && !capability_check(24)) {
            // The limit applies to the requested size, whether the ring would grow or shrink.
            r = -1;
        } else if (p2 < pipe->used) {
            // Slots in use are never discarded, so a ring too small to hold them is refused.
            r = -16;
        } else {
            auto* ring = static_cast<pipe_buffer_slot*>(sized_alloc(u32(p2) * sizeof(pipe_buffer_slot), alloc_kernel));
            if (!ring) {
                r = -12;
            } else {
                for (u32 i = 0; i < p2; i++) ring[i] = {};
                // The used slots move to the front in reading order. With 16 slots, current 14 and
                // 4 used, old slots 14, 15, 0 and 1 become 0 to 3. The mask works only because
                // count is a power of two, which pipe_pages_round ensures.
                for (u32 i = 0; i < pipe->used; i++) ring[i] = pipe->slots[(pipe->current + i) & (pipe->count - 1)];
                object_free(pipe->slots);
                pipe->slots = ring;
                // The copied slots start at index 0, so current must be reset along with the ring
                // pointer and the count, all under the pipe lock.
                pipe->current = 0;
                pipe->count = u32(p2);
                r = long(p2 * 4096);
            }
        }
    }
    pipe_unlock(pipe);
    return r;
}

}  // namespace kern
