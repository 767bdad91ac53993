// Page writes of block file systems that keep no buffers on their pages: a write maps (and
// where needed reads) the page's blocks through a chain of temporary buffers, which is freed
// once the copy is in; write-back goes out in multi-page requests. A page falls back to a
// kept ring only when something goes wrong half way (an error, a short copy).
#include "base/lib/string.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_page_io.h"
#include "vfs/objects/inode.h"
#include "vfs/block/mpage.h"

namespace kern {

namespace {

[[noreturn]] void no_heads_fatal(const char* what) { panic_halt("block page I/O: %s\n", what); }

void zero_range(page_record* page, u32 from, u32 to) {
    if (to > from)
        memset(static_cast<char*>(page_address(page)) + from, 0, to - from);
}

inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
inline u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

}  // namespace

int block_write_begin_no_heads(file_mapping_record* m, s64 pos, u32 len, u32 flags, page_record** out,
                               void** priv, get_block_fn get_block) {
    inode_record* inode = m->owner;
    const u32 bs = 1u << inode->block_bits;
    const u32 from = u32(pos % page_size), to = from + len;
    *priv = nullptr;
    page_record* page = page_cache_grab_for_write(m, u32(pos >> page_shift), flags);
    if (!page) {
        *out = nullptr;
        return -enomem;
    }
    *out = page;
    if (page_has_buffers(page)) {
        int err = block_write_prepare(page, pos, len, get_block);
        if (err) {
            page_unlock_and_wake(page);
            page_ref_drop(page);
            *out = nullptr;
        }
        return err;
    }
    // Every block known to be mapped and the page whole: the copy needs nothing from here.
    // (A page that is not up to date still has its uncovered blocks read below.)
    if (page_flag_test(page, pg_mapped_to_disk) && page_flag_test(page, pg_uptodate))
        return 0;
    block_buffer* chain = page_buffers_alloc(page, bs, false);
    if (!chain) {
        page_unlock_and_wake(page);
        page_ref_drop(page);
        *out = nullptr;
        return -enomem;
    }
    bool page_ok = page_flag_test(page, pg_uptodate);
    bool fully_mapped = true;
    block_buffer* reads[8];
    u32 nreads = 0;
    int err = 0;
    u64 block = u64(page->index) << (page_shift - inode->block_bits);
    u32 start = 0;
    for (block_buffer* bh = chain; bh; bh = bh->next_in_page, start += bs, ++block) {
        u32 end = start + bs;
        bh->state = 0;
        err = get_block(inode, block, bh, start < to);
        if (err)
            break;
        if (!bb_test(bh, bb_mapped))
            fully_mapped = false;
        if (bb_test(bh, bb_fresh))
            buffer_alias_unmap(bh->device, bh->block_number);
        if (page_ok) {
            bb_set(bh, bb_up_to_date);
            continue;
        }
        if (bb_test(bh, bb_fresh) || !bb_test(bh, bb_mapped)) {
            // Nothing on the device to keep: what the copy will not cover is zeros.
            zero_range(page, start, min_u32(from, end));
            zero_range(page, max_u32(to, start), end);
            continue;
        }
        if (!bb_test(bh, bb_up_to_date) && (start < from || end > to)) {
            buffer_lock(bh);
            bh->completion = buffer_read_done_keep;
            buffer_submit(0, bh);
            reads[nreads++] = bh;
        }
    }
    for (u32 i = 0; i < nreads; ++i) {
        buffer_wait_unlocked(reads[i]);
        if (!bb_test(reads[i], bb_up_to_date) && !err)
            err = -eio;
    }
    if (err) {
        // The page keeps what is known as a ring of its own, and the fresh blocks of the
        // range are zeroed and dirtied, as the kept-buffer path does.
        page_buffers_attach_temporary(page, chain);
        page_new_buffers_zero(page, from, to);
        page_unlock_and_wake(page);
        page_ref_drop(page);
        *out = nullptr;
        return err;
    }
    if (fully_mapped)
        page_flag_set(page, pg_mapped_to_disk);
    *priv = chain;
    return 0;
}

u32 block_write_finish_no_heads(open_file*, file_mapping_record* m, s64 pos, u32 len, u32 copied,
                                page_record* page, void* priv) {
    auto* chain = static_cast<block_buffer*>(priv);
    if (chain && page_has_buffers(page))
        no_heads_fatal("temporary buffers on a page with buffers");
    if (copied < len && chain) {
        // A short copy: the page keeps the buffers, and the kept-buffer path sorts it out.
        page_buffers_attach_temporary(page, chain);
        chain = nullptr;
    }
    if (page_has_buffers(page))
        return generic_write_finish(m, pos, len, copied, page);
    page_flag_set(page, pg_uptodate);
    page_mark_dirty(page);
    write_finish_release(m->owner, pos, copied, page);
    if (chain)
        buffer_chain_free(chain);
    return copied;
}

int block_page_write_no_heads(page_record* page, get_block_fn get_block, writeout_request* wbc) {
    inode_record* inode = page_mapping(page)->owner;
    s64 size = inode_size_read(inode);
    u64 end = u64(size) >> page_shift;  // 64 bits: a size past the last index must not wrap
    u32 tail = u32(size % page_size);
    if (page->index >= end) {
        if (page->index > end || tail == 0) {
            page_unlock_and_wake(page);  // wholly beyond the end of file
            return 0;
        }
        zero_range(page, tail, page_size);
    }
    int r = multipage_write_page(page, get_block, wbc);
    if (r == -eagain)
        r = block_page_write_full_core(inode, page, get_block, wbc, buffer_async_write_done);
    return r;
}

int block_truncate_partial_page_no_heads(file_mapping_record* m, s64 from, get_block_fn get_block) {
    inode_record* inode = m->owner;
    partial_block pb;
    int err = partial_block_get(m, from, &pb);
    if (err || !pb.length)
        return err;
    page_record* page = pb.page;
    u32 offset = pb.offset, length = pb.length;
    bool via_buffers = page_has_buffers(page);
    if (!via_buffers) {
        block_buffer map{};
        list_init(&map.inode_link);
        map.size = 1u << inode->block_bits;
        err = get_block(inode, u64(from) >> inode->block_bits, &map, 0);
        if (err || !bb_test(&map, bb_mapped))
            goto out;  // an error, or a hole that stays one
        if (!page_flag_test(page, pg_uptodate)) {
            if (!m->ops || !m->ops->read_page) {
                err = -eio;
                goto out;
            }
            err = m->ops->read_page(nullptr, page);  // unlocks the page when done
            if (err) {
                page_ref_drop(page);
                return err < 0 ? err : -eio;
            }
            page_lock(page);
            if (!page_flag_test(page, pg_uptodate)) {
                err = -eio;
                goto out;
            }
            via_buffers = page_has_buffers(page);  // the read may have given it a ring
        }
        if (!via_buffers) {
            zero_range(page, offset, offset + length);
            page_mark_dirty(page);
        }
    }
out:
    page_unlock_and_wake(page);
    page_ref_drop(page);
    if (via_buffers && !err)
        return block_truncate_partial_page(m, from, get_block);
    return err;
}

}  // namespace kern
