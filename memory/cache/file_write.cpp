// The generic write: position and length checks, set-id stripping, and the buffered loop of
// write-begin, atomic copy and write-end a page at a time (or a direct write first).
#include "base/assertion.h"
#include "base/block/block_layer.h"
#include "base/preempt.h"
#include "base/sched_api.h"
#include "base/vfs_security_hooks.h"
#include "core/identity/capability.h"
#include "core/process/resource_limit.h"
#include "core/signals/signal.h"
#include "core/process/task_record.h"
#include "memory/cache/dirty_throttle.h"
#include "memory/cache/file_io.h"
#include "memory/reclaim/lru.h"
#include "memory/cache/truncate.h"
#include "sched/waits/wait.h"
#include "vfs/block/async_request.h"
#include "vfs/names/attr_change.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/superblock.h"
#include "x86/task/thread.h"

namespace kern {

namespace {
constexpr int capability_set_id = 4;
constexpr s64 small_file_limit = 0x7fffffff;
constexpr u32 fault_in_run_bytes = 16 * page_size;

// Cuts the segments so that they hold `limit` bytes; the number kept.
u32 segments_trim(io_segment* segs, u32 count, u32 limit) {
    u32 total = 0;
    for (u32 i = 0; i < count; ++i) {
        if (segs[i].length >= limit - total) {
            segs[i].length = limit - total;
            return i + 1;
        }
        total += segs[i].length;
    }
    return count;
}
}  // namespace

int file_write_checks(open_file* f, s64* position, u32* length, bool block_device) {
    inode_record* inode = f->mapping->owner;
    s64 pos = *position;
    u32 len = *length;
    if (pos < 0)
        return -einval;
    if (!block_device) {
        if (f->status_flags & file_status_append)
            pos = inode_size_read(inode);
        u32 limit = resource_limit_current(limit_file_size);
        if (limit != limit_infinity) {
            if (pos >= s64(limit)) {
                if (task_record* t = current_task())
                    signal_send_private(25, t);
                return -efbig;
            }
            if (u64(len) > u64(limit) - u64(pos))
                len = u32(u64(limit) - u64(pos));
        }
    }
    if (!(f->status_flags & file_status_large_file) && pos + s64(len) > small_file_limit) {
        if (pos >= small_file_limit)
            return -efbig;
        len = u32(small_file_limit - pos);
    }
    if (!block_device) {
        s64 max = inode->sb->max_file_size;
        if (pos >= max) {
            if (pos > max || len)
                return -efbig;
        } else if (u64(len) > u64(max - pos)) {
            len = u32(max - pos);
        }
    } else {
        // Block devices have no read-only state of their own yet: only the size bounds a write.
        s64 size = inode_size_read(inode);
        if (pos >= size) {
            if (pos > size || len)
                return -enospc;
        } else if (u64(len) > u64(size - pos)) {
            len = u32(size - pos);
        }
    }
    // No page index reaches 2^44 and beyond (only a device that large gets here).
    if (len && u64(pos) >= page_cache_byte_limit)
        return block_device ? -enospc : -efbig;
    if (u64(len) > page_cache_byte_limit - u64(pos))
        len = u32(page_cache_byte_limit - u64(pos));
    *position = pos;
    *length = len;
    return 0;
}

u32 setid_strip_mask(direntry* entry) {
    u16 mode = entry->inode->mode;
    u32 mask = 0;
    if (mode & mode_set_uid)
        mask |= attr_kill_suid;
    if ((mode & (mode_set_gid | mode_group_exec)) == (mode_set_gid | mode_group_exec))
        mask |= attr_kill_sgid;
    if (mask && mode_is_regular(mode) && !capability_check(capability_set_id))
        return mask;
    return 0;
}

int file_strip_privileges(open_file* f) {
    direntry* entry = f->path.entry;
    inode_record* inode = entry->inode;
    if (inode->flags & inode_flag_no_setid_check)
        return 0;
    int needed = sechook_privilege_strip_needed(entry);
    if (needed < 0)
        return needed;
    int err = 0;
    if (needed)
        err = sechook_privilege_strip(entry);
    u32 mask = setid_strip_mask(entry);
    if (!err && mask) {
        attr_change_request r = {};
        r.valid = mask | attr_force;
        err = attr_change_notify(entry, &r);
    }
    if (!err && (inode->sb->flags & sb_no_setid_checks))
        __atomic_fetch_or(&inode->flags, inode_flag_no_setid_check, __ATOMIC_RELAXED);
    return err;
}

int mapping_op_write_begin(open_file* f, file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** page,
                           void** priv) {
    if (!m->ops->write_begin || !m->ops->write_end)
        return -einval;
    // A write that starts past the end makes the old last page's tail part of the file.
    if (inode_record* inode = m->owner; inode && pos > inode_size_read(inode))
        cached_file_tail_zero(m, inode_size_read(inode), pos);
    return m->ops->write_begin(f, m, pos, len, flags, page, priv);
}

int mapping_op_write_end(open_file* f, file_mapping_record* m, s64 pos, u32 len, u32 copied, page_record* page,
                         void* priv) {
    page_record_access(page);
    return m->ops->write_end(f, m, pos, len, copied, page, priv);
}

long file_write_buffered(async_request* request, const io_segment* segs, u32 count, s64 pos, s64* out_pos, u32 length,
                         u32 written) {
    open_file* f = request->file;
    file_mapping_record* m = f->mapping;
    u32 total = 0;
    for (u32 i = 0; i < count; ++i)
        total += segs[i].length;
    segment_cursor c = {.segments = segs, .count = count, .offset = 0, .left = total};
    segment_cursor_advance(&c, written);
    if (c.left > length - written)
        c.left = length - written;
    u32 flags = current_thread()->user_address_limit == 0xffffffffu ? write_begin_uninterruptible : 0;
    long status = 0;
    long done = 0;
    bool throttled = mapping_accounts_dirty(m);
    // The pages this call dirties are tagged a run at a time, all of them before it returns.
    dirty_tag_run run;
    dirty_tag_run_open(&run, m);
    // Only the first page's source is faulted in ahead (a source that cannot be read at all is
    // refused before anything is begun); the rest is taken as present until a copy comes up
    // short, as touching it first would cost a cache miss a page. From the first short copy on
    // it is faulted in a run of pages at a time before the copies (never while a page is
    // locked).
    bool first = true;
    bool probe = false;
    u32 present = 0;  // bytes from the cursor the last fault-in found present
    while (c.left) {
        u32 offset = u32(pos) & (page_size - 1);
        u32 bytes = page_size - offset;
        if (bytes > c.left)
            bytes = c.left;
        for (;;) {
            if ((probe || first) && present < bytes) {
                long r = segment_cursor_fault_in_run(&c, bytes, probe ? fault_in_run_bytes : bytes);
                first = false;
                if (r < 0) {
                    status = -efault;
                    break;
                }
                present = u32(r);
            }
            page_record* page = nullptr;
            void* priv = nullptr;
            u32 ahead = (c.left - bytes) >> page_shift;
            if (ahead > 0xffff)
                ahead = 0xffff;
            status = mapping_op_write_begin(f, m, pos, bytes, flags | (ahead << write_begin_ahead_shift), &page, &priv);
            if (status)
                break;
            preempt_add(preempt_unit);
            u32 copied = segment_cursor_copy_in_atomic(page, &c, offset, bytes);
            preempt_sub(preempt_unit);
            dirty_tag_run_await(&run, page);
            status = mapping_op_write_end(f, m, pos, bytes, copied, page, priv);
            run.awaited = nullptr;
            if (run.count == dirty_tag_run_capacity)
                dirty_tag_run_flush(&run);
            if (status < 0)
                break;
            voluntary_resched();
            u32 accepted = u32(status);
            segment_cursor_advance(&c, accepted);
            present = present > accepted ? present - accepted : 0;
            if (copied < bytes)
                probe = true;
            if (accepted == 0) {
                present = 0;
                // A fault in the atomic copy: retry with what one segment holds, which the
                // fault-in before the retry covers.
                bytes = page_size - offset;
                u32 single = segment_cursor_single_length(&c);
                if (bytes > single)
                    bytes = single;
                continue;
            }
            pos += accepted;
            done += accepted;
            status = 0;
            if (throttled)
                dirty_throttle_count(m, 1);
            break;
        }
        if (status < 0)
            break;
        if (task_record* t = current_task(); t && fatal_signal_pending(t)) {
            status = -eintr;
            break;
        }
    }
    dirty_tag_run_close(&run);
    if (done) {
        *out_pos = pos;
        return written + done;
    }
    if (status == 0)
        *out_pos = pos;
    return written ? long(written) : status;
}

long file_write_direct(async_request* request, const io_segment* segs, u32* count, s64 pos, s64* out_pos, u32 length,
                       u32 unclipped) {
    open_file* f = request->file;
    file_mapping_record* m = f->mapping;
    inode_record* inode = m->owner;
    if (length != unclipped)
        *count = segments_trim(const_cast<io_segment*>(segs), *count, length);
    if (int err = mapping_writeout_wait_range(m, pos, pos + length - 1))
        return err;
    u32 first = u32(u64(pos) >> page_shift);
    u32 last = u32(u64(pos + length - 1) >> page_shift);
    if (m->page_count) {
        int err = mapping_invalidate_range(m, first, last);
        if (err == -ebusy)
            return 0;
        if (err)
            return err;
    }
    long written = m->ops->direct_io(1, request, segs, pos, *count);
    if (m->page_count)
        mapping_invalidate_range(m, first, last);
    if (written > 0) {
        pos += written;
        if (pos > inode_size_read(inode) && (inode->mode & inode_mode_type_mask) != inode_mode_block_device) {
            inode_size_write(inode, pos);
            inode_mark_dirty(inode, inode_dirty_all);
        }
        *out_pos = pos;
    }
    return written;
}

namespace {

long write_core(async_request* request, const io_segment* segs, u32 count, s64* position) {
    open_file* f = request->file;
    file_mapping_record* m = f->mapping;
    inode_record* inode = m->owner;
    // A mapping that cannot take writes into its pages refuses them before anything changes.
    if (!m->ops || !m->ops->write_begin || !m->ops->write_end)
        return -einval;
    u32 length = 0;
    if (int err = segments_check(segs, &count, &length, segments_for_write))
        return err;
    u32 unclipped = length;
    s64 pos = *position;
    int err = file_write_checks(f, &pos, &length, (inode->mode & inode_mode_type_mask) == inode_mode_block_device);
    if (err || length == 0)
        return err;
    if ((err = file_strip_privileges(f)))
        return err;
    file_times_update(f);
    if (!(f->status_flags & file_status_direct) || !m->ops->direct_io)
        return file_write_buffered(request, segs, count, pos, position, length, 0);
    long direct = file_write_direct(request, segs, &count, pos, position, length, unclipped);
    if (direct < 0 || u32(direct) == length)
        return direct;
    s64 start = pos + direct;
    s64 end_pos = start;
    long total = file_write_buffered(request, segs, count, start, &end_pos, length, u32(direct));
    if (total < 0)
        return direct ? direct : total;
    if (total == direct)
        return total;
    if (mapping_writeout_wait_range(m, start, end_pos - 1))
        return direct;
    mapping_invalidate_clean_pages(m, u32(u64(start) >> page_shift), u32(u64(end_pos - 1) >> page_shift));
    *position = end_pos;
    return total;
}

}  // namespace

long file_write_core(async_request* request, const io_segment* segs, u32 count, s64* position) {
    superblock_record* sb = request->file->mapping->owner->sb;
    if (sb)
        sb_wait_unfrozen(sb);
    task_record* t = current_task();
    if (t)
        t->writeback_device = request->file->mapping->backing_device;
    long r = write_core(request, segs, count, position);
    if (t)
        t->writeback_device = nullptr;
    return r;
}

long file_write_locked(async_request* request, const void* segments, u32 count, s64 pos) {
    KERN_ASSERT(request->position == pos);
    open_file* f = request->file;
    inode_record* inode = f->mapping->owner;
    const io_segment* segs = static_cast<const io_segment*>(segments);
    io_plug plug;
    mutex_acquire(&inode->mutex);
    io_plug_start(&plug);
    long r = file_write_core(request, segs, count, &request->position);
    mutex_release(&inode->mutex);
    if (r > 0 || r == async_queued) {
        int err = file_write_sync_if_needed(f, pos, u32(r > 0 ? r : 0));
        if (err < 0 && r > 0)
            r = err;
    }
    io_plug_finish(&plug);
    return r;
}

}  // namespace kern
