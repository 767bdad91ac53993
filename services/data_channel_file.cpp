// The buffer files of data channels: reads, splices and mappings of a buffer's finished data,
// and the read-side position rules they share.
//
// Positions run over the whole buffer (count x size bytes) and wrap to 0; a sub-buffer's
// padding (the unused bytes a switch left at its end) is skipped, never returned.
#include "services/data_channel.h"

#include "base/log.h"
#include "base/user_copy.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/address_space.h"
#include "memory/space/fault.h"
#include "sched/waits/mutex.h"
#include "vfs/files/file_open.h"
#include "vfs/files/open_file.h"
#include "vfs/files/read_write.h"
#include "vfs/objects/direntry.h"
#include "vfs/objects/inode.h"
#include "vfs/pipes/pipe.h"
#include "vfs/pipes/poll.h"
#include "vfs/pipes/splice.h"
#include "base/sched_api.h"

namespace kern {

namespace {

constexpr u32 datachan_page = 4096;  // the buffers' page size
constexpr u32 poll_in = 0x1, poll_error = 0x8, poll_read_normal = 0x40;

u32 buffer_bytes(const data_channel_buffer* buf) { return buf->channel->subbuf_size * buf->channel->subbuf_count; }

data_channel_buffer* file_buffer(open_file* file) { return static_cast<data_channel_buffer*>(file->private_data); }

}  // namespace

void datachan_read_consume(data_channel_buffer* buf, u32 read_pos, u32 bytes) {
    u32 size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
    // Nothing to settle when the reader has caught up; bytes it has just copied always count
    // (a switch between the two loads here can show the old count beside the new offset).
    if (!bytes && buf->produced == buf->consumed && buf->offset == buf->bytes_consumed) return;
    if (buf->bytes_consumed + bytes > size) {
        datachan_buffer_consumed(buf, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += bytes;
    u32 read_subbuf = read_pos ? read_pos / size : buf->consumed % count;
    if (buf->bytes_consumed + buf->padding[read_subbuf] == size) {
        // Read to its end, but still the one being written (full to the last byte, or with
        // its padding just stored by a switch that has not counted it yet): not yet consumed.
        if (buf->consumed == __atomic_load_n(&buf->produced, __ATOMIC_ACQUIRE)) return;
        datachan_buffer_consumed(buf, 1);
        buf->bytes_consumed = 0;
    }
}

bool datachan_read_avail(data_channel_buffer* buf, u32 read_pos) {
    u32 size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
    datachan_read_consume(buf, read_pos, 0);
    u32 produced = __atomic_load_n(&buf->produced, __ATOMIC_ACQUIRE);
    if (buf->offset > size) return produced != buf->consumed;
    // The writer lapped the reader: resume at the oldest sub-buffer still intact.
    if (produced - buf->consumed >= count) {
        buf->consumed = produced - count + 1;
        buf->bytes_consumed = 0;
    }
    u32 write_pos = (produced % count) * size + buf->offset;
    u32 read_at = (buf->consumed % count) * size + buf->bytes_consumed;
    u64 write_cmp = write_pos;
    if (read_at > write_pos) write_cmp += u64(count) * size;
    if (read_at == write_cmp) return buf->offset == size && produced > buf->consumed;
    return true;
}

u32 datachan_read_start_pos(data_channel_buffer* buf, u32 read_pos) {
    u32 size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
    if (!read_pos) read_pos = (buf->consumed % count) * size + buf->bytes_consumed;
    read_pos %= buffer_bytes(buf);
    u32 read_subbuf = read_pos / size;
    u32 padding_start = (read_subbuf + 1) * size - buf->padding[read_subbuf];
    if (read_pos >= padding_start) read_pos = ((read_subbuf + 1) % count) * size;
    return read_pos;
}

u32 datachan_read_subbuf_avail(data_channel_buffer* buf, u32 read_pos) {
    u32 size = buf->channel->subbuf_size, count = buf->channel->subbuf_count;
    // Which sub-buffer this is, counted from the oldest unconsumed one: those before the
    // produced count are finished; the one at it is being written (its bytes are the
    // offset's, none while the offset holds the switch marker); any later one still holds the
    // last lap's data. The data pointer moves only late in a switch, so it cannot tell.
    u32 produced = __atomic_load_n(&buf->produced, __ATOMIC_ACQUIRE);
    u32 offset = __atomic_load_n(&buf->offset, __ATOMIC_ACQUIRE);
    u32 read_subbuf = read_pos / size, read_offset = read_pos % size;
    u32 ahead = (read_subbuf + count - buf->consumed % count) % count;
    u32 finished = produced - buf->consumed;
    if (ahead > finished) return 0;
    u32 padding = buf->padding[read_subbuf];
    if (ahead == finished) {
        u32 write_offset = offset > size ? 0 : offset;
        return read_offset + padding < write_offset ? write_offset - (read_offset + padding) : 0;
    }
    return size - padding - read_offset;
}

namespace {

int datachan_file_open(inode_record* inode, open_file* file) {
    auto* buf = static_cast<data_channel_buffer*>(inode->private_data);
    if (!buf) return -enodev;
    datachan_buffer_get(buf);
    file->private_data = buf;
    return open_nonseekable(inode, file);
}

int datachan_file_release(inode_record*, open_file* file) {
    if (data_channel_buffer* buf = file_buffer(file)) datachan_buffer_put(buf);
    return 0;
}

u32 datachan_file_poll(open_file* file, poll_table_record* table) {
    data_channel_buffer* buf = file_buffer(file);
    if (buf->finalised) return poll_error;
    if (!(file->mode & file_mode_read)) return 0;
    poll_wait(file, &buf->read_wait, table);
    return buf->produced != buf->consumed ? poll_in | poll_read_normal : 0;
}

long datachan_file_read(open_file* file, char* user_buffer, u32 count, s64* position) {
    if (!count) return 0;
    data_channel_buffer* buf = file_buffer(file);
    inode_record* inode = file->path.entry->inode;
    long copied = 0;
    int error = 0;
    mutex_acquire(&inode->mutex);
    u32 pos = 0;
    while (count) {
        // Each step starts where consumption stands: the check of what is available may
        // itself finish a sub-buffer a switch has just counted.
        pos = (buf->consumed % buf->channel->subbuf_count) * buf->channel->subbuf_size + buf->bytes_consumed;
        if (!datachan_read_avail(buf, pos)) break;
        pos = (buf->consumed % buf->channel->subbuf_count) * buf->channel->subbuf_size + buf->bytes_consumed;
        u32 start = datachan_read_start_pos(buf, pos);
        u32 avail = datachan_read_subbuf_avail(buf, start);
        if (!avail) break;
        u32 n = avail < count ? avail : count;
        u32 left = copy_to_user_space(user_buffer + copied, static_cast<char*>(buf->start) + start, n);
        n -= left;
        if (n) {
            datachan_read_consume(buf, start, n);
            pos = (buf->consumed % buf->channel->subbuf_count) * buf->channel->subbuf_size + buf->bytes_consumed;
            copied += n;
            count -= n;
        }
        // A fault ends the read; it is the result only when nothing was copied.
        if (left) {
            error = -efault;
            break;
        }
    }
    *position = pos;
    mutex_release(&inode->mutex);
    return copied ? copied : error;
}

// A lent page holds its buffer; its return consumes the bytes it carried (with the padding
// after the last of a sub-buffer's data).
void lent_page_release(pipe_record*, pipe_buffer_slot* slot) {
    auto* buf = reinterpret_cast<data_channel_buffer*>(slot->page->private_word);
    u32 size = buf->channel->subbuf_size;
    buf->bytes_consumed += u32(slot->private_word);
    if (buf->bytes_consumed >= size) {
        datachan_buffer_consumed(buf, 1);
        buf->bytes_consumed %= size;
    }
    page_ref_drop(slot->page);
    datachan_buffer_put(buf);
}

void lent_page_get(pipe_record*, pipe_buffer_slot* slot) {
    page_ref_get(slot->page);
    datachan_buffer_get(reinterpret_cast<data_channel_buffer*>(slot->page->private_word));
}

int lent_page_steal(pipe_record*, pipe_buffer_slot*) { return 1; }

const pipe_buffer_ops lent_page_ops = {
    .can_merge = 0,
    .map = pipe_buffer_map,
    .unmap = pipe_buffer_unmap,
    .confirm = pipe_buffer_confirm_noop,
    .release = lent_page_release,
    .steal = lent_page_steal,
    .get = lent_page_get,
};

void unplaced_release(splice_desc* d, u32 i) {
    auto* buf = reinterpret_cast<data_channel_buffer*>(d->pages[i]->private_word);
    page_ref_drop(d->pages[i]);
    datachan_buffer_put(buf);
}

// One round: lends the pages of the current read sub-buffer's data from the position on.
// The bytes the position moves (data plus the padding when the sub-buffer's data ends here),
// the data bytes placed in *data, or an error.
long splice_round(data_channel_buffer* buf, u32* pos, pipe_record* pipe, u32 length, u32 flags, long* data) {
    if (!datachan_read_avail(buf, *pos)) return 0;
    u32 size = buf->channel->subbuf_size;
    u32 start = datachan_read_start_pos(buf, *pos);
    u32 avail = datachan_read_subbuf_avail(buf, start);
    if (!avail) return 0;
    u32 read_subbuf = start / size;
    u32 padding = buf->padding[read_subbuf];
    u32 nonpad_end = read_subbuf * size + size - padding;
    u32 data_end = start + avail;
    page_record* pages[splice_desc_inline];
    splice_partial partial[splice_desc_inline];
    splice_desc d{pages, partial, 0, splice_desc_inline, flags, &lent_page_ops, unplaced_release};
    if (splice_desc_grow(pipe, &d)) return -enomem;
    u32 most = d.capacity < buf->page_count ? d.capacity : buf->page_count;
    if (pipe->count < most) most = pipe->count;
    u32 total = 0;
    u32 page = start / datachan_page, page_offset = start % datachan_page;
    while (d.count < most && length && start + total < data_end) {
        u32 n = datachan_page - page_offset;
        if (n > length) n = length;
        if (start + total + n > data_end) n = data_end - (start + total);
        u32 carried = n;
        if (start + total + n == nonpad_end) carried += padding;
        page_ref_get(buf->pages[page]);
        datachan_buffer_get(buf);
        d.pages[d.count] = buf->pages[page];
        d.partial[d.count] = {page_offset, n, carried};
        d.count++;
        length -= n;
        total += n;
        page_offset = 0;
        page = (page + 1) % buf->page_count;
    }
    long placed = d.count ? splice_pages_into_pipe(pipe, &d) : 0;
    splice_desc_shrink(&d);
    if (placed <= 0) return placed;
    *data = placed;
    u32 moved = u32(placed);
    if (start + moved == nonpad_end) moved += padding;
    *pos = (start + moved) % buffer_bytes(buf);
    return moved;
}

long datachan_file_splice_read(open_file* in, s64* position, pipe_record* pipe, u32 length, u32 flags) {
    data_channel_buffer* buf = file_buffer(in);
    inode_record* inode = in->path.entry->inode;
    long spliced = 0, r = 0;
    mutex_acquire(&inode->mutex);
    u32 pos = u32(u64(*position) % buffer_bytes(buf));
    while (length && !spliced) {
        long data = 0;
        r = splice_round(buf, &pos, pipe, length, flags, &data);
        if (r < 0) break;
        if (!r) {
            if (flags & splice_flag_nonblock) r = -eagain;
            break;
        }
        length = u32(r) >= length ? 0 : length - u32(r);
        spliced += data;
    }
    *position = pos;
    mutex_release(&inode->mutex);
    return spliced ? spliced : r;
}

u32 mapping_fault(region_record* r, fault_request* req) {
    auto* buf = reinterpret_cast<data_channel_buffer*>(r->private_word);
    if (!buf) return fault_oom;
    if (req->page_offset >= buf->page_count) return fault_bus_error;
    page_record* page = buf->pages[req->page_offset];
    page_ref_get(page);
    req->page = page;
    return 0;
}

void mapping_close(region_record* r) {
    auto* buf = reinterpret_cast<data_channel_buffer*>(r->private_word);
    if (buf) buf->channel->callbacks->buffer_unmapped(buf, r->file);
}

const region_operation_table mapping_ops = {.close = mapping_close, .fault = mapping_fault};

int datachan_file_mmap(open_file* file, region_record* r) {
    data_channel_buffer* buf = file_buffer(file);
    if (!buf) return -ebadf;
    if (r->end - r->start != buf->channel->alloc_size) return -einval;
    r->flags |= rf_dont_expand;
    r->ops = &mapping_ops;
    r->private_word = uptr(buf);
    buf->channel->callbacks->buffer_mapped(buf, file);
    return 0;
}

}  // namespace

const file_ops datachan_file_ops = {
    .seek = seek_refused,
    .read = datachan_file_read,
    .poll = datachan_file_poll,
    .mmap = datachan_file_mmap,
    .open = datachan_file_open,
    .release = datachan_file_release,
    .splice_read = datachan_file_splice_read,
};

}  // namespace kern
