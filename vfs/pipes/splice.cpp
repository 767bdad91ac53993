// Splice cores: filling a pipe with a page set, emptying it through an actor, the default
// file read and write through kernel pages, and the direct file-to-file transfer through the
// task's internal pipe.
#include "vfs/pipes/splice.h"

#include "base/sched_api.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "memory/space/high_map.h"
#include "x86/paging/fixmap.h"
#include "memory/space/remote_access.h"
#include "vfs/block/async_request.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

constexpr u32 splice_page = 4096;
constexpr int sigpipe = 13;

bool signal_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

void wake_readers(pipe_record* p) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wait_queue_wake_sync_keyed(&p->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_in | poll_read_normal)));
    async_notify_signal_all(&p->readers_async, io_signal, io_reason_in);
}

void wake_writers(pipe_record* p) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wait_queue_wake_sync_keyed(&p->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(poll_out | poll_write_normal)));
    async_notify_signal_all(&p->writers_async, io_signal, io_reason_out);
}

// A page the kernel filled: released by dropping it.
const pipe_buffer_ops kernel_page_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = pipe_buffer_confirm_noop,
    .release = pipe_buffer_release,
    .steal = pipe_buffer_steal,
    .get = pipe_buffer_get,
};

long write_actor(pipe_record* pipe, pipe_buffer_slot* slot, splice_cursor* c) {
    auto* out = static_cast<open_file*>(c->target);
    char* a = static_cast<char*>(slot->ops->map(pipe, slot, 0));
    long r;
    {
        kernel_address_limit_guard g;
        r = file_write_routine(out, a + slot->offset, c->length, &c->position);
    }
    slot->ops->unmap(pipe, slot, a);
    return r;
}

long send_page_actor(pipe_record* pipe, pipe_buffer_slot* slot, splice_cursor* c) {
    auto* out = static_cast<open_file*>(c->target);
    if (!out->ops || !out->ops->sendpage) return -22;
    int more = (c->flags & splice_flag_more) ? send_page_more : 0;
    if (c->length < c->total && pipe->used > 1) more |= send_page_not_last;
    // The operation may or may not move the position it is given: the cursor's moves by what
    // was sent.
    s64 at = c->position;
    long r = out->ops->sendpage(out, slot->page, int(slot->offset), c->length, &at, more);
    if (r > 0) c->position += r;
    return r;
}

pipe_record* internal_pipe() {
    task_record* t = current_task();
    if (!t->splice_buffer_pipe) {
        pipe_record* p = pipe_record_alloc(nullptr);
        if (!p) return nullptr;
        p->readers = 1;
        t->splice_buffer_pipe = p;
    }
    return static_cast<pipe_record*>(t->splice_buffer_pipe);
}

void pipe_drain(pipe_record* p) {
    while (p->used) {
        pipe_buffer_slot* s = &p->slots[p->current];
        const pipe_buffer_ops* ops = s->ops;
        s->ops = nullptr;
        ops->release(p, s);
        p->current = (p->current + 1) & (p->count - 1);
        p->used--;
    }
    p->current = 0;
}

}  // namespace

void splice_desc_page_release(splice_desc* d, u32 i) { page_ref_drop(d->pages[i]); }

int splice_desc_grow(pipe_record* pipe, splice_desc* d) {
    if (pipe->count <= splice_desc_inline) return 0;
    auto* pages = static_cast<page_record**>(sized_alloc(sizeof(page_record*) * pipe->count, alloc_kernel));
    auto* partial = static_cast<splice_partial*>(sized_alloc(sizeof(splice_partial) * pipe->count, alloc_kernel));
    if (!pages || !partial) {
        object_free(pages);
        object_free(partial);
        return -12;
    }
    d->pages = pages;
    d->partial = partial;
    d->capacity = pipe->count;
    return 0;
}

void splice_desc_shrink(splice_desc* d) {
    if (d->capacity <= splice_desc_inline) return;
    object_free(d->pages);
    object_free(d->partial);
}

long splice_pages_into_pipe(pipe_record* pipe, splice_desc* d) {
    long ret = 0;
    bool wake = false;
    u32 placed = 0;
    pipe_lock(pipe);
    for (;;) {
        if (!pipe->readers) {
            signal_send(sigpipe, current_task(), false);
            if (!ret) ret = -32;
            break;
        }
        if (pipe->used < pipe->count) {
            pipe_buffer_slot* s = &pipe->slots[(pipe->current + pipe->used) & (pipe->count - 1)];
            *s = {.page = d->pages[placed],
                  .offset = d->partial[placed].offset,
                  .length = d->partial[placed].length,
                  .ops = d->ops,
                  .flags = (d->flags & splice_flag_gift) ? pipe_slot_gift : 0,
                  .private_word = d->partial[placed].private_word};
            pipe->used++;
            ret += s->length;
            if (pipe->inode) wake = true;
            if (++placed == d->count) break;
            if (pipe->used < pipe->count) continue;
        }
        if (d->flags & splice_flag_nonblock) {
            if (!ret) ret = -11;
            break;
        }
        if (signal_here()) {
            if (!ret) ret = -512;
            break;
        }
        if (wake) {
            wake_readers(pipe);
            wake = false;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    if (wake) wake_readers(pipe);
    for (u32 i = placed; i < d->count; i++) d->release(d, i);
    return ret;
}

int splice_from_pipe_wait(pipe_record* pipe, splice_cursor* c) {
    while (!pipe->used) {
        if (!pipe->writers) return 0;
        if (!pipe->waiting_writers && c->moved) return 0;
        if (c->flags & splice_flag_nonblock) return -11;
        if (signal_here()) return -512;
        if (c->need_wakeup) {
            wake_writers(pipe);
            c->need_wakeup = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}

long splice_from_pipe_feed(pipe_record* pipe, splice_cursor* c, splice_actor actor) {
    while (pipe->used) {
        pipe_buffer_slot* s = &pipe->slots[pipe->current];
        c->length = s->length < c->total ? s->length : c->total;
        // A page truncated away since it went in ends the data.
        if (int e = s->ops->confirm(pipe, s)) return e == -61 ? 0 : e;
        long r = actor(pipe, s, c);
        if (r <= 0) return r;
        s->offset += u32(r);
        s->length -= u32(r);
        c->moved += u32(r);
        c->total -= u32(r);
        if (!s->length) {
            const pipe_buffer_ops* ops = s->ops;
            s->ops = nullptr;
            ops->release(pipe, s);
            pipe->current = (pipe->current + 1) & (pipe->count - 1);
            pipe->used--;
            if (pipe->inode) c->need_wakeup = true;
        }
        if (!c->total) return 0;
    }
    return 1;
}

long splice_from_pipe_done(pipe_record* pipe, splice_cursor* c, long last) {
    if (c->need_wakeup) wake_writers(pipe);
    return c->moved ? long(c->moved) : last;
}

long splice_from_pipe_core(pipe_record* pipe, splice_cursor* c, splice_actor actor) {
    c->moved = 0;
    c->need_wakeup = false;
    long r;
    while ((r = splice_from_pipe_wait(pipe, c)) > 0 && (r = splice_from_pipe_feed(pipe, c, actor)) > 0) {
    }
    return splice_from_pipe_done(pipe, c, r);
}

long splice_from_pipe(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags, splice_actor actor) {
    splice_cursor c{.length = 0, .total = length, .flags = flags, .target = out, .position = *position, .moved = 0,
                    .need_wakeup = false};
    pipe_lock(pipe);
    long r = splice_from_pipe_core(pipe, &c, actor);
    pipe_unlock(pipe);
    if (r > 0) *position = c.position;
    return r;
}

long splice_file_write_default(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags) {
    return splice_from_pipe(pipe, out, position, length, flags, write_actor);
}

long splice_send_pages(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags) {
    return splice_from_pipe(pipe, out, position, length, flags, send_page_actor);
}

long splice_file_read_default(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    page_record* pages[splice_desc_inline];
    splice_partial partial[splice_desc_inline];
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &kernel_page_ops, splice_desc_page_release};
    if (splice_desc_grow(pipe, &d)) return -12;
    u32 want = (length + splice_page - 1) / splice_page;
    u32 room = pipe->count - pipe->used;
    if (want > room) want = room ? room : 1;
    long got = 0;
    {
        kernel_address_limit_guard g;
        for (u32 i = 0; i < want && u32(got) < length; i++) {
            page_record* p = pages_alloc(user_page_alloc_flags, 0);
            if (!p) break;
            char* a = static_cast<char*>(page_is_high(p) ? high_page_map(p) : page_address(p));
            u32 n = length - u32(got) < splice_page ? length - u32(got) : splice_page;
            s64 at = *position + got;
            long r = file_read_routine(in, a, n, &at);
            if (page_is_high(p)) high_page_unmap(p);
            if (r <= 0) {
                page_ref_drop(p);
                if (!got) got = r;
                break;
            }
            d.pages[d.count] = p;
            d.partial[d.count] = {0, u32(r), 0};
            d.count++;
            got += r;
            if (u32(r) < n) break;
        }
    }
    long r = got;
    if (d.count) {
        r = splice_pages_into_pipe(pipe, &d);
        if (r > 0) *position += r;
    }
    splice_desc_shrink(&d);
    return r;
}

long splice_from_file(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    if (!(in->mode & file_mode_read)) return -9;
    long n = rw_area_check(rw_read, in, position, length);
    if (n < 0) return n;
    if (in->ops && in->ops->splice_read) return in->ops->splice_read(in, position, pipe, u32(n), flags);
    if (!in->ops || (!in->ops->read && !in->ops->aio_read)) return -22;
    return splice_file_read_default(in, position, pipe, u32(n), flags);
}

long splice_to_file(pipe_record* pipe, open_file* out, s64* position, u32 length, u32 flags) {
    if (!(out->mode & file_mode_write)) return -9;
    if (out->status_flags & file_status_append) return -22;
    long n = rw_area_check(rw_write, out, position, length);
    if (n < 0) return n;
    if (out->ops && out->ops->splice_write) return out->ops->splice_write(pipe, out, position, u32(n), flags);
    if (!out->ops || (!out->ops->write && !out->ops->aio_write)) return -22;
    return splice_file_write_default(pipe, out, position, u32(n), flags);
}

long splice_direct(open_file* in, s64* position, open_file* out, s64* out_position, u32 count, u32 flags) {
    inode_record* i = in->inode;
    if (!i || !(mode_is_regular(i->mode) || (i->mode & inode_mode_type_mask) == inode_mode_block_device))
        return -22;
    pipe_record* pipe = internal_pipe();
    if (!pipe) return -12;
    flags &= ~splice_flag_nonblock;
    long moved = 0, err = 0;
    while (u32(moved) < count) {
        s64 start = *position;
        long got = splice_from_file(in, position, pipe, count - u32(moved), flags | splice_flag_nonblock);
        if (got <= 0) {
            err = got;
            break;
        }
        // The internal pipe has no writer of its own once the read is in: the write drains it.
        pipe->writers = 1;
        long put = splice_to_file(pipe, out, out_position, u32(got), flags | splice_flag_nonblock);
        pipe->writers = 0;
        if (put <= 0) {
            *position = start;
            err = put;
            break;
        }
        moved += put;
        if (put < got) {
            *position = start + put;
            break;
        }
        voluntary_resched();
    }
    pipe_drain(pipe);
    return moved ? moved : err;
}

}  // namespace kern
