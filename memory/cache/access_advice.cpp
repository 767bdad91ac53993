// File access advice. Offsets and lengths come from user space: a negative offset or length is
// refused, an end that would overflow means "to the end of the file", and a range that starts
// past the largest page index is accepted and does nothing.
#include "memory/cache/access_advice.h"

#include "base/spinlock.h"
#include "memory/cache/file_io.h"
#include "memory/cache/page_cache.h"
#include "memory/cache/readahead.h"
#include "memory/cache/truncate.h"
#include "vfs/files/descriptor_table.h"
#include "vfs/files/open_file.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

constexpr u64 last_index = 0xffffffffu;

void random_mode_set(open_file* f, bool on) {
    spinlock_acquire(&f->lock);
    f->mode = on ? (f->mode | file_mode_random) : (f->mode & ~file_mode_random);
    spinlock_release(&f->lock);
}

long advise(open_file* f, s64 offset, s64 length, int advice) {
    file_mapping_record* m = f->mapping;
    if (f->inode && (f->inode->mode & inode_mode_type_mask) == inode_mode_fifo)
        return -espipe;
    if (length < 0 || offset < 0 || !m)
        return -einval;
    if (advice < advice_normal || advice > advice_no_reuse)
        return -einval;
    if (m->ops && m->ops->direct_access)
        return 0;
    // The last byte, or -1 for the rest of the file (length 0 or a sum past the largest offset).
    s64 end = -1;
    if (length != 0 && u64(offset) + u64(length) - 1 <= u64(0x7fffffffffffffffll))
        end = s64(u64(offset) + u64(length) - 1);
    u64 first = u64(offset) >> page_shift;
    u64 last = end < 0 ? last_index : u64(end) >> page_shift;
    if (last > last_index)
        last = last_index;
    switch (advice) {
    case advice_normal:
        f->readahead.window_limit = readahead_device_pages(m);
        random_mode_set(f, false);
        return 0;
    case advice_sequential:
        f->readahead.window_limit = readahead_device_pages(m) * 2;
        random_mode_set(f, false);
        return 0;
    case advice_random:
        random_mode_set(f, true);
        return 0;
    case advice_will_need: {
        if (!m->ops || !m->ops->read_page)
            return -einval;
        if (first > last)
            return 0;
        u64 pages = last - first + 1;
        long r = readahead_forced(m, f, u32(first), pages > last_index ? u32(last_index) : u32(pages));
        return r < 0 ? r : 0;
    }
    case advice_dont_need: {
        mapping_writeout_control(m, offset, end < 0 ? s64(0x7fffffffffffffffll) : end, 0);
        // Only whole pages inside the range go: a partly covered first page stays.
        u64 from = (u64(offset) + page_size - 1) >> page_shift;
        if (from <= last && from <= last_index)
            mapping_invalidate_clean_pages(m, u32(from), u32(last));
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace

long access_advice_syscall(u32 fd, s64 offset, s64 length, int advice) {
    int needs_put;
    open_file* f = file_from_descriptor_light(fd, &needs_put);
    if (!f)
        return -ebadf;
    long r = advise(f, offset, length, advice);
    fd_put_light(f, needs_put);
    return r;
}

long access_advice_syscall_narrow(u32 fd, s64 offset, u32 length, int advice) {
    return access_advice_syscall(fd, offset, s64(length), advice);
}

long access_advice_call(u32 fd, u32 offset_low, u32 offset_high, u32 length_low, u32 length_high, int advice) {
    return access_advice_syscall(fd, s64((u64(offset_high) << 32) | offset_low),
                                 s64((u64(length_high) << 32) | length_low), advice);
}

long access_advice_narrow_call(u32 fd, u32 offset_low, u32 offset_high, u32 length, int advice) {
    return access_advice_syscall_narrow(fd, s64((u64(offset_high) << 32) | offset_low), length, advice);
}

}  // namespace kern
