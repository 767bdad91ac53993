// Multi-page reads and writes.
//
//   page 0: blocks 100..103 ┐
//   page 1: blocks 104..107 ├─ one request, sector 100 << (k - 9), three vectors
//   page 2: blocks 108..111 ┘
//   page 3: blocks 300..303 ── a new request (not contiguous)
#include "vfs/block/mpage.h"

#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "base/percpu.h"
#include "core/process/task_record.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_device.h"
#include "vfs/block/block_page_io.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

[[noreturn]] void mpage_fatal(const char* what) { panic_halt("multi-page I/O: %s\n", what); }

// Nulling the caller's pointer makes a call with no open request harmless. The sent request now
// belongs to multipage_request_done, which drops its reference, so it must not be touched after
// this.
void submit(u32 mode, block_request** r) {
    if (!*r)
        return;
    (*r)->completion = multipage_request_done;
    submit_block_io(mode, *r);
    *r = nullptr;
}

// A fresh request that cannot take even one page (a device limit below a page): dropped
// unsent, and the page goes block by block through the buffer path.
void drop_unsent(block_request** r) {
    blockreq_put(*r);
    *r = nullptr;
}

// from is a byte offset into the page; an offset equal to page_size clears nothing.
void zero_from(page_record* page, u32 from) {
    if (from < page_size)
        memset(static_cast<char*>(page_address(page)) + from, 0, page_size - from);
}

}  // namespace

// Returns null when no request can be had, so callers need a fallback.
block_request* multipage_request_alloc(block_device_record* dev, u64 sector, u32 n, allocation_flags flags) {
    block_request* r = blockreq_alloc(flags, n);
    task_record* t = current_task();
    if (!r && t && (t->task_flags & 0x800)) {
        // Tasks with this flag bit settle for a smaller request: after a failure with n = 16 the
        // loop tries 8, 4, 2 and 1, and stops when n reaches 0. Other tasks get one attempt only.
        while (!r && (n /= 2))
            r = blockreq_alloc(flags, n);
    }
    if (r) {
        r->device = dev;
        r->sector = sector;
    }
    return r;
}

// Completion for both directions. The outcome comes from the request's br_up_to_date flag, not the
// second argument, and applies to every page in the request.
void multipage_request_done(block_request* r, int) {
    bool ok = blockreq_flag(r, br_up_to_date);
    for (u32 i = r->vector_count; i-- > 0;) {
        page_record* page = r->vectors[i].page;
        if (!(r->mode & blk_mode_write)) {
            if (ok) {
                // The page state must be settled before page_unlock_and_wake, because a reader
                // woken by the unlock looks at it to learn whether the read worked.
                page_flag_set(page, pg_uptodate);
            } else {
                page_flag_clear(page, pg_uptodate);
                page_flag_set(page, pg_error);
            }
            page_unlock_and_wake(page);
        } else {
            if (!ok) {
                page_flag_set(page, pg_error);
                // The error is also noted on the mapping, as the page alone may be gone before
                // anyone asks. The atomic OR keeps other mapping flags set at the same moment.
                if (file_mapping_record* m = page_mapping(page))
                    __atomic_fetch_or(&m->flags, mapping_flag_eio, __ATOMIC_RELAXED);
            }
            page_writeback_finish(page);
        }
    }
    blockreq_put(r);
}

// Adds one locked page, already in its mapping, to the open request r, and returns the request
// still open, or null. last_in_req, map and first_mapped carry state from page to page, so a
// caller passes the same three for a whole run and submits whatever is returned at the end.
block_request* multipage_read_core(block_request* r, page_record* page, u32 nr_pages, u64* last_in_req,
                                   block_buffer* map, u64* first_mapped, get_block_fn get_block) {
    inode_record* inode = page_mapping(page)->owner;
    const u32 k = inode->block_bits;
    const u32 per_page = page_size >> k;
    const u32 bs = 1u << k;
    u64 blocks[8];
    u32 page_block = 0;
    u32 first_hole = per_page;
    bool fully_mapped = true;
    block_device_record* dev = nullptr;
    // File block of the page's start: with 1 KB blocks (k = 10) page 3 begins at block 3 << 2 =
    // 12.
    u64 file_block = u64(page->index) << (page_shift - k);
    u64 last = file_block + u64(nr_pages) * per_page;
    // Rounded up so that a partial last block is still read: 5000 bytes in 1 KB blocks give 5,
    // that is blocks 0 to 4. Blocks from there on count as holes.
    u64 last_of_file = (u64(inode_size_read(inode)) + bs - 1) >> k;
    if (last > last_of_file)
        last = last_of_file;
    if (page_has_buffers(page))
        goto confused;
    // Reuse what the previous get-block call mapped beyond the last page.
    if (bb_test(map, bb_mapped) && file_block > *first_mapped && file_block < *first_mapped + (map->size >> k)) {
        // If the last call mapped file blocks 12 to 23 to device blocks from 100, a page starting
        // at block 16 has offset 4, starts at device block 104 and finds 8 blocks available.
        u32 map_offset = u32(file_block - *first_mapped);
        u32 avail = (map->size >> k) - map_offset;
        for (u32 i = 0;; ++i) {
            if (page_block == per_page)
                break;
            if (i == avail) {
                bb_clear(map, bb_mapped);
                break;
            }
            blocks[page_block] = map->block_number + map_offset + i;
            page_block++;
            file_block++;
        }
        dev = map->device;
    }
    while (page_block < per_page) {
        map->state = 0;
        map->size = 0;
        if (file_block < last) {
            // Asks for the rest of the run, not just this page, so that one call can serve later
            // pages. Three pages of four 1 KB blocks from block 12 ask for 12288 bytes.
            map->size = u32((last - file_block) << k);
            if (get_block(inode, file_block, map, 0))
                goto confused;
            *first_mapped = file_block;
        }
        // Also taken for blocks past the end of the file: get_block was not called for them and
        // the state was cleared above.
        if (!bb_test(map, bb_mapped)) {
            fully_mapped = false;
            if (first_hole == per_page)
                first_hole = page_block;
            page_block++;
            file_block++;
            continue;
        }
        if (bb_test(map, bb_up_to_date)) {
            // The callback read the data itself: the buffer path takes the page.
            if (!page_has_buffers(page)) {
                // With one block per page the page flag says all a buffer could, so none is
                // created; the confused path then just unlocks the page.
                if (per_page == 1) {
                    page_flag_set(page, pg_uptodate);
                    goto confused;
                }
                page_buffers_create(page, bs, 0);
            }
            block_buffer* b = page_first_buffer(page);
            for (u32 i = 0; i < page_block; ++i)
                b = b->next_in_page;
            b->state = map->state;
            b->device = map->device;
            b->block_number = map->block_number;
            goto confused;
        }
        if (first_hole != per_page)
            goto confused;  // data after a hole
        // One page is one vector, so its blocks must be consecutive on the device.
        if (page_block && blocks[page_block - 1] != map->block_number - 1)
            goto confused;
        u32 nblocks = map->size >> k;
        for (u32 relative = 0;; ++relative) {
            if (relative == nblocks) {
                // The extent is used up: clearing bb_mapped keeps the next page from reusing it,
                // and lets the boundary test at the end see that it is finished.
                bb_clear(map, bb_mapped);
                break;
            }
            if (page_block == per_page)
                break;
            blocks[page_block] = map->block_number + relative;
            page_block++;
            file_block++;
        }
        dev = map->device;
    }
    if (first_hole != per_page) {
        // With 1 KB blocks and first_hole 2, bytes 2048 to 4095 are cleared here and only the
        // first 2048 are read from the device.
        zero_from(page, first_hole << k);
        // A page that is all hole needs no I/O. The open request stays as it was, so a later page
        // may still join it.
        if (first_hole == 0) {
            page_flag_set(page, pg_uptodate);
            page_unlock_and_wake(page);
            return r;
        }
    } else if (fully_mapped) {
        page_flag_set(page, pg_mapped_to_disk);
    }
    if (r && *last_in_req != blocks[0] - 1)
        submit(0, &r);
    // Runs at most twice: if an open request refuses the page, it is sent and a fresh one tried;
    // if a fresh one refuses it too, the page takes the buffer path.
    for (;;) {
        bool fresh = !r;
        if (fresh) {
            u32 n = blockreq_max_vectors(dev);
            // Sectors are 512 bytes, hence k - 9: block 100 of 4 KB is sector 800. Each page takes
            // one vector, so more than nr_pages would be wasted.
            r = multipage_request_alloc(dev, blocks[0] << (k - 9), nr_pages < n ? nr_pages : n, 0xd0);
            if (!r)
                goto confused;
        }
        u32 length = first_hole << k;
        if (blockreq_add_page(r, page, length, 0) >= length)
            break;
        if (fresh) {
            drop_unsent(&r);
            goto confused;
        }
        submit(0, &r);
    }
    // A page cut short by a hole ends the request, since last_in_req is recorded only for pages
    // read to their end.
    if (first_hole != per_page || (bb_test(map, bb_boundary) && !bb_test(map, bb_mapped)))
        submit(0, &r);
    else
        *last_in_req = blocks[per_page - 1];
    return r;

confused:
    // Pages gathered so far are sent before this one goes its own way. The null returned makes the
    // next page start a new request.
    submit(0, &r);
    if (!page_flag_test(page, pg_uptodate))
        block_page_read_full(page, get_block);
    else
        page_unlock_and_wake(page);
    return nullptr;
}

// The list must hold exactly n pages, taken from its tail. The result is 0 even when reads fail:
// errors show in the page flags.
int multipage_read_pages(file_mapping_record* m, list_node* pages, u32 n, get_block_fn get_block) {
    block_request* r = nullptr;
    u64 last_in_req = 0, first_mapped = 0;
    block_buffer map{};
    list_init(&map.inode_link);
    // The pages go into the cache a group at a time (one tree-lock hold per group), then each
    // is read in the order it came off the list.
    constexpr u32 group_max = 16;
    for (u32 done = 0; done < n;) {
        page_record* group[group_max];
        int inserted[group_max];
        u32 count = 0;
        for (; count < group_max && done + count < n; ++count) {
            page_record* page = reinterpret_cast<page_record*>(reinterpret_cast<char*>(pages->prev) - offsetof(page_record, link));
            list_del_init(&page->link);
            group[count] = page;
        }
        page_cache_insert_lru_run(group, count, m, 0xd0, inserted, count);
        for (u32 i = 0; i < count; ++i, ++done) {
            // A page that could not be inserted is skipped and only loses its reference. n - done
            // counts the pages left including this one: with n = 20, the first page of the second
            // group passes 4.
            if (inserted[i] == 0)
                r = multipage_read_core(r, group[i], n - done, &last_in_req, &map, &first_mapped, get_block);
            page_ref_drop(group[i]);
        }
    }
    if (!list_empty(pages))
        mpage_fatal("pages left on the read list");
    submit(0, &r);
    return 0;
}

int multipage_read_page(page_record* page, get_block_fn get_block) {
    u64 last_in_req = 0, first_mapped = 0;
    block_buffer map{};
    list_init(&map.inode_link);
    block_request* r = multipage_read_core(nullptr, page, 1, &last_in_req, &map, &first_mapped, get_block);
    submit(0, &r);
    return 0;
}

// Takes a locked page. On the direct path it leaves unlocked and under write-back, with its
// request possibly still open in ctx, so the caller must submit ctx->request after the last page.
int multipage_write_one(page_record* page, writeout_request* wbc, multipage_context* ctx) {
    file_mapping_record* m = page_mapping(page);
    inode_record* inode = m->owner;
    const u32 k = inode->block_bits;
    const u32 per_page = page_size >> k;
    const u32 bs = 1u << k;
    u64 blocks[8];
    u32 page_block = 0;
    u32 first_unmapped = per_page;
    block_device_record* dev = nullptr;
    block_device_record* boundary_dev = nullptr;
    u64 boundary_block = 0;
    bool boundary = false;
    s64 size = inode_size_read(inode);
    int ret = 0;
    page_error_clear_for_write(page);
    if (page_has_buffers(page)) {
        block_buffer* first = page_first_buffer(page);
        block_buffer* b = first;
        do {
            if (bb_test(b, bb_locked))
                mpage_fatal("locked buffer on a page being written");
            if (!bb_test(b, bb_mapped)) {
                // A dirty buffer with no device block needs one allocated, which this path does
                // not do for pages with buffers.
                if (bb_test(b, bb_dirty))
                    goto confused;
                if (first_unmapped == per_page)
                    first_unmapped = page_block;
            } else {
                // Only a mapped run from the start of the page fits one vector; data after a gap
                // does not.
                if (first_unmapped != per_page)
                    goto confused;
                // The whole run goes out as one piece, so a clean or stale buffer inside it rules
                // the page out.
                if (!bb_test(b, bb_dirty) || !bb_test(b, bb_up_to_date))
                    goto confused;
                if (page_block && b->block_number != blocks[page_block - 1] + 1)
                    goto confused;
                blocks[page_block++] = b->block_number;
                boundary = bb_test(b, bb_boundary);
                if (boundary) {
                    boundary_block = b->block_number;
                    boundary_dev = b->device;
                }
                dev = b->device;
            }
            b = b->next_in_page;
        } while (b != first);
        if (page_block == 0)
            goto confused;
        if (first_unmapped == per_page)
            first_unmapped = page_block;
    } else {
        if (!page_flag_test(page, pg_uptodate))
            mpage_fatal("writing a page that is not up to date");
        if (size <= 0)
            goto confused;
        u64 last = u64(size - 1) >> k;
        u64 block = u64(page->index) << (page_shift - k);
        for (;;) {
            block_buffer map{};
            list_init(&map.inode_link);
            map.size = bs;
            if (ctx->get_block(inode, block, &map, 1))
                goto confused;
            if (!bb_test(&map, bb_mapped))
                goto confused;
            // A newly allocated block may still have an old buffer under the device's own mapping;
            // its late write-back could overwrite the new data.
            if (bb_test(&map, bb_fresh))
                buffer_alias_unmap(map.device, map.block_number);
            if (bb_test(&map, bb_boundary)) {
                boundary_block = map.block_number;
                boundary_dev = map.device;
            }
            if (page_block && map.block_number != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = map.block_number;
            boundary = bb_test(&map, bb_boundary);
            dev = map.device;
            // Stops at the block holding the last byte: for a 10000-byte file in 1 KB blocks, page
            // 2 maps blocks 8 and 9 and leaves 10 and 11 alone.
            if (block == last || page_block == per_page)
                break;
            ++block;
        }
        first_unmapped = page_block;
    }
    {
        u64 end = u64(size) >> page_shift;  // 64 bits: a size past the last index must not wrap
        if (page->index >= end) {
            u32 tail = u32(size % page_size);
            if (page->index > end || tail == 0)
                goto confused;
            // Clears what lies past the end of the file, so stale memory does not reach the disk.
            // For 10000 bytes the tail is 1808, and bytes 1808 to 2047 go out as zeros with block
            // 9.
            zero_from(page, tail);
        }
    }
    if (ctx->request && ctx->last_block != blocks[0] - 1)
        submit(1, &ctx->request);
    for (;;) {
        bool fresh = !ctx->request;
        if (fresh) {
            ctx->request = multipage_request_alloc(dev, blocks[0] << (k - 9), blockreq_max_vectors(dev), 0x70);
            if (!ctx->request)
                goto confused;
        }
        u32 length = first_unmapped << k;
        if (blockreq_add_page(ctx->request, page, length, 0) >= length)
            break;
        if (fresh) {
            drop_unsent(&ctx->request);
            goto confused;
        }
        submit(1, &ctx->request);
    }
    // Buffers are marked clean only once the page is in a request. Done earlier, a failure above
    // would send the buffer path a page with nothing dirty left to write.
    if (page_has_buffers(page)) {
        block_buffer* b = page_first_buffer(page);
        for (u32 i = 0; i < page_block; ++i) {
            bb_clear(b, bb_dirty);
            b = b->next_in_page;
        }
        // On a page not fully up to date, the buffers are the record of which blocks are valid, so
        // they must stay.
        if (buffer_count_excessive && page_flag_test(page, pg_uptodate))
            page_buffers_try_free(page);
    }
    if (page_flag_test(page, pg_writeback))
        mpage_fatal("page already under write-back");
    // Write-back must begin before the unlock, so that no one finds the page unlocked and idle,
    // and before the submit, because completion ends it.
    page_writeback_begin(page);
    page_unlock_and_wake(page);
    if (boundary || first_unmapped != per_page) {
        submit(1, &ctx->request);
        if (boundary_dev)
            buffer_write_following_block(boundary_dev, boundary_block, bs);
    } else {
        ctx->last_block = blocks[page_block - 1];
    }
    return 0;

confused:
    submit(1, &ctx->request);
    // The page is still locked here. With use_write_page clear, -eagain leaves it to the caller to
    // write it another way.
    if (ctx->use_write_page) {
        ret = m->ops && m->ops->write_page ? m->ops->write_page(page, wbc) : -eio;
        if (ret < 0)
            mapping_set_error(m, ret);
        return ret;
    }
    return -eagain;
}

int multipage_write_page(page_record* page, get_block_fn get_block, writeout_request* wbc) {
    // use_write_page is 0: the mapping's write-page operation may itself be the caller, and going
    // back to it could recurse.
    multipage_context ctx{nullptr, 0, get_block, 0};
    int r = multipage_write_one(page, wbc, &ctx);
    submit(1, &ctx.request);
    return r;
}

namespace {
int write_one_cb(page_record* page, writeout_request* wbc, void* data) {
    // No longer dirty, so there is nothing to write; multipage_write_one will not run, and the
    // unlock has to happen here.
    if (!page_dirty_clear_before_io(page)) {
        page_unlock_and_wake(page);
        return 0;
    }
    return multipage_write_one(page, wbc, static_cast<multipage_context*>(data));
}
}  // namespace

int multipage_write_pages(file_mapping_record* m, writeout_request* wbc, get_block_fn get_block) {
    io_plug plug;
    io_plug_start(&plug);
    int r;
    if (!get_block) {
        r = mapping_writepages_generic(m, wbc);
    } else {
        multipage_context ctx{nullptr, 0, get_block, 1};
        // One context serves the whole walk, which lets neighbouring pages share a request. The
        // last request is still open afterwards and is sent before the plug is released.
        r = mapping_write_dirty_pages(m, wbc, write_one_cb, &ctx);
        submit(1, &ctx.request);
    }
    io_plug_finish(&plug);
    return r;
}

}  // namespace kern
