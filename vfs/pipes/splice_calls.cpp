// The splice calls: file and pipe ends, pipe to pipe, duplicating pipe contents, and user
// memory into or out of a pipe.
#include "base/user_copy.h"
#include "core/process/task_record.h"
#include "core/signals/signal.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "memory/space/remote_access.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/fcntl.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "vfs/pipes/splice.h"
#include "x86/task/thread.h"

namespace kern {

namespace {

constexpr u32 splice_page = 4096;
constexpr int sigpipe = 13;

bool signal_here() { return thread_flag_test(current_task()->stack, tif_signal_pending); }

pipe_record* pipe_or_null(open_file* f) {
    if (!f->inode || (f->inode->mode & inode_mode_type_mask) != inode_mode_fifo) return nullptr;
    return static_cast<pipe_record*>(f->inode->special);
}

struct file_ref {
    open_file* f = nullptr;
    ~file_ref() {
        if (f) file_put(f);
    }
};

void wake(pipe_record* p, u32 bits) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wait_queue_wake_sync_keyed(&p->wait, task_interruptible, 1, reinterpret_cast<void*>(uptr(bits)));
    if (bits & poll_in) async_notify_signal_all(&p->readers_async, io_signal, io_reason_in);
    else async_notify_signal_all(&p->writers_async, io_signal, io_reason_out);
}

// Waits (pipe locked) until the input has data: 0, 1 at end of data, or -11 / -512.
int wait_input(pipe_record* p, u32 flags) {
    while (!p->used) {
        if (signal_here()) return -512;
        if (!p->writers) return 1;
        if (!p->waiting_writers && (flags & splice_flag_nonblock)) return -11;
        pipe_wait(p);
    }
    return 0;
}

// Waits (pipe locked) for room in the output: 0, or -32 / -11 / -512.
int wait_output(pipe_record* p, u32 flags) {
    while (p->used >= p->count) {
        if (!p->readers) {
            signal_send(sigpipe, current_task(), false);
            return -32;
        }
        if (flags & splice_flag_nonblock) return -11;
        if (signal_here()) return -512;
        p->waiting_writers++;
        pipe_wait(p);
        p->waiting_writers--;
    }
    return 0;
}

int wait_both(pipe_record* in, pipe_record* out, u32 flags) {
    pipe_lock(in);
    int r = wait_input(in, flags);
    pipe_unlock(in);
    if (r) return r;
    pipe_lock(out);
    r = wait_output(out, flags);
    pipe_unlock(out);
    return r;
}

long pipe_to_pipe(pipe_record* in, pipe_record* out, u32 length, u32 flags) {
    long moved = 0;
    bool emptied = false;
    for (;;) {
        int w = wait_both(in, out, flags);
        if (w) return w == 1 ? 0 : w;
        pipe_lock_pair(in, out);
        long r = 0;
        while (length) {
            if (!out->readers) {
                signal_send(sigpipe, current_task(), false);
                if (!moved) r = -32;
                break;
            }
            if (!in->used) {
                if (!in->writers) break;
                break;
            }
            if (out->used >= out->count) break;
            pipe_buffer_slot* s = &in->slots[in->current];
            pipe_buffer_slot* o = &out->slots[(out->current + out->used) & (out->count - 1)];
            if (length >= s->length) {
                *o = *s;
                s->ops = nullptr;
                in->current = (in->current + 1) & (in->count - 1);
                in->used--;
                emptied = true;
            } else {
                s->ops->get(in, s);
                *o = *s;
                o->flags = (o->flags & ~pipe_slot_gift) | pipe_slot_no_merge;
                o->length = length;
                s->offset += length;
                s->length -= length;
            }
            out->used++;
            moved += o->length;
            length -= o->length;
        }
        pipe_unlock(in);
        pipe_unlock(out);
        if (moved) wake(out, poll_in | poll_read_normal);
        if (emptied) wake(in, poll_out | poll_write_normal);
        if (r) return r;
        if (moved || !length) return moved;
        if (flags & splice_flag_nonblock) return -11;
    }
}

// A 64-bit offset from user memory, or the file's own position.
struct offset_arg {
    s64* user;
    s64 value;
};

int offset_load(offset_arg* o, open_file* f, u32 mode_bit) {
    if (!o->user) {
        o->value = f->position;
        return 0;
    }
    if (!(f->mode & mode_bit)) return -22;
    return copy_from_user_space(&o->value, o->user, 8) ? -14 : 0;
}

int offset_store(offset_arg* o, open_file* f) {
    if (!o->user) {
        f->position = o->value;
        return 0;
    }
    return copy_to_user_space(o->user, &o->value, 8) ? -14 : 0;
}

const pipe_buffer_ops user_page_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = pipe_buffer_confirm_noop,
    .release = pipe_buffer_release,
    .steal = pipe_buffer_steal,
    .get = pipe_buffer_get,
};

long pin_user_pages(uptr first, long count, page_record** out) { return user_pages_pin_current(first, count, false, out); }

long user_to_pipe(pipe_record* pipe, const io_segment* user_segs, u32 count, u32 flags) {
    page_record* pages[splice_desc_inline];
    splice_partial partial[splice_desc_inline];
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &user_page_ops, splice_desc_page_release};
    if (splice_desc_grow(pipe, &d)) return -12;
    long err = splice_user_segments_collect(user_segs, count, &d, pin_user_pages);
    long r = d.count ? splice_pages_into_pipe(pipe, &d) : err;
    splice_desc_shrink(&d);
    return r;
}

// Copies one slot's bytes to user memory: the bytes moved, or -14.
long user_actor(pipe_record* pipe, pipe_buffer_slot* slot, splice_cursor* c) {
    char* dst = static_cast<char*>(c->target);
    char* a = static_cast<char*>(slot->ops->map(pipe, slot, 0));
    u32 left = copy_to_user_space(dst, a + slot->offset, c->length);
    slot->ops->unmap(pipe, slot, a);
    if (left == c->length) return -14;
    c->target = dst + (c->length - left);
    return long(c->length - left);
}

long pipe_to_user(pipe_record* pipe, const io_segment* user_segs, u32 count, u32 flags) {
    long total = 0, err = 0;
    pipe_lock(pipe);
    for (u32 i = 0; i < count; i++) {
        io_segment seg;
        if (copy_from_user_space(&seg, &user_segs[i], sizeof seg)) {
            err = -14;
            break;
        }
        if (!seg.length) break;
        if (!seg.base || !user_range_ok(reinterpret_cast<void*>(uptr(seg.base)), seg.length)) {
            err = -14;
            break;
        }
        splice_cursor c{.length = 0, .total = seg.length, .flags = flags, .target = reinterpret_cast<void*>(uptr(seg.base)),
                        .position = 0, .moved = 0, .need_wakeup = false};
        long r = splice_from_pipe_core(pipe, &c, user_actor);
        if (r < 0) {
            err = r;
            break;
        }
        total += r;
        if (u32(r) < seg.length) break;
    }
    pipe_unlock(pipe);
    return total ? total : err;
}

}  // namespace

long splice_call(int fd_in, s64* user_off_in, int fd_out, s64* user_off_out, u32 length, u32 flags) {
    if (!length) return 0;
    file_ref in, out;
    in.f = file_from_descriptor(u32(fd_in));
    if (!in.f || !(in.f->mode & file_mode_read)) return -9;
    out.f = file_from_descriptor(u32(fd_out));
    if (!out.f || !(out.f->mode & file_mode_write)) return -9;
    pipe_record* pi = pipe_or_null(in.f);
    pipe_record* po = pipe_or_null(out.f);
    if (pi && po) {
        if (user_off_in || user_off_out) return -29;
        if (pi == po) return -22;
        return pipe_to_pipe(pi, po, length, flags);
    }
    if (pi) {
        if (user_off_in) return -29;
        offset_arg o{user_off_out, 0};
        if (int e = offset_load(&o, out.f, file_mode_pwrite)) return e;
        long r = splice_to_file(pi, out.f, &o.value, length, flags);
        if (int e = offset_store(&o, out.f)) return e;
        return r;
    }
    if (po) {
        if (user_off_out) return -29;
        offset_arg o{user_off_in, 0};
        if (int e = offset_load(&o, in.f, file_mode_pread)) return e;
        long r = splice_from_file(in.f, &o.value, po, length, flags);
        if (int e = offset_store(&o, in.f)) return e;
        return r;
    }
    return -22;
}

long pipe_duplicate_call(int fd_in, int fd_out, u32 length, u32 flags) {
    if (!length) return 0;
    file_ref in, out;
    in.f = file_from_descriptor(u32(fd_in));
    if (!in.f || !(in.f->mode & file_mode_read)) return -9;
    out.f = file_from_descriptor(u32(fd_out));
    if (!out.f || !(out.f->mode & file_mode_write)) return -9;
    pipe_record* pi = pipe_or_null(in.f);
    pipe_record* po = pipe_or_null(out.f);
    if (!pi || !po || pi == po) return -22;
    int w = wait_both(pi, po, flags);
    if (w) return w == 1 ? 0 : w;
    pipe_lock_pair(pi, po);
    long linked = 0, r = 0;
    for (u32 k = 0; k < pi->used && length; k++) {
        if (!po->readers) {
            signal_send(sigpipe, current_task(), false);
            if (!linked) r = -32;
            break;
        }
        if (po->used >= po->count) break;
        pipe_buffer_slot* s = &pi->slots[(pi->current + k) & (pi->count - 1)];
        pipe_buffer_slot* o = &po->slots[(po->current + po->used) & (po->count - 1)];
        s->ops->get(pi, s);
        *o = *s;
        o->flags = (o->flags & ~pipe_slot_gift) | pipe_slot_no_merge;
        if (o->length > length) o->length = length;
        po->used++;
        linked += o->length;
        length -= o->length;
    }
    if (!linked && !r && pi->waiting_writers && (flags & splice_flag_nonblock)) r = -11;
    pipe_unlock(pi);
    pipe_unlock(po);
    if (linked) wake(po, poll_in | poll_read_normal);
    return r ? r : linked;
}

long splice_user_pages_call(int fd, const void* user_segments, u32 count, u32 flags) {
    if (count > io_segments_max) return -22;
    if (!count) return 0;
    file_ref f;
    f.f = file_from_descriptor(u32(fd));
    if (!f.f) return -9;
    pipe_record* p = pipe_or_null(f.f);
    auto* segs = static_cast<const io_segment*>(user_segments);
    if (f.f->mode & file_mode_write) return p ? user_to_pipe(p, segs, count, flags) : -9;
    if (f.f->mode & file_mode_read) return p ? pipe_to_user(p, segs, count, flags) : -9;
    return -9;
}

}  // namespace kern
