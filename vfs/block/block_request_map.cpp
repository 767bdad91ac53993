// Requests over memory the caller names: a user's segments (their pages pinned) and a kernel
// buffer. A request either covers the whole length or is not made at all: a queue that takes
// only part of the pages, or pinning that falls short, releases every page and the request.
#include "base/block/block_layer.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/space/fault.h"
#include "vfs/block/block_request.h"

namespace kern {

namespace {

constexpr u32 page = 4096;

void vectors_release(block_request* r) {
    for (u32 i = 0; i < r->vector_count; i++) page_ref_drop(r->vectors[i].page);
}

}  // namespace

block_request* blockreq_map_user_iov(block_queue* q, block_device_record* device, const user_segment* segments,
                                     u32 n, bool write_to_memory, allocation_flags flags) {
    if (n < 1) return err_ptr<block_request>(-22);
    u32 alignment = q ? q->dma_alignment : 511;
    u64 pages = 0, total = 0;
    for (u32 i = 0; i < n; i++) {
        uptr start = segments[i].address, length = segments[i].length;
        uptr end = start + length;
        if (end < start) return err_ptr<block_request>(-22);
        if (start & alignment) return err_ptr<block_request>(-22);
        pages += ((end + page - 1) / page) - start / page;
        total += length;
    }
    if (!pages) return err_ptr<block_request>(-22);
    if (pages >= (1u << 30) || pages > blockreq_plain_max_vectors) return err_ptr<block_request>(-12);
    block_request* r = blockreq_alloc_plain(flags, u32(pages));
    if (!r) return err_ptr<block_request>(-12);
    page_record* pinned[16];
    int error = 0;
    for (u32 i = 0; i < n && !error; i++) {
        uptr start = segments[i].address, end = start + segments[i].length;
        for (uptr at = start & ~uptr(page - 1); at < end && !error;) {
            long want = long((((end + page - 1) & ~uptr(page - 1)) - at) / page);
            if (want > 16) want = 16;
            long got = user_pages_pin_fast(at, want, write_to_memory, pinned);
            if (got < want) {
                for (long k = 0; k < got; k++) page_ref_drop(pinned[k]);
                error = -14;
                break;
            }
            for (long k = 0; k < got; k++, at += page) {
                u32 offset = at < start ? u32(start - at) : 0;
                uptr stop = at + page < end ? at + page : end;
                u32 length = u32(stop - at) - offset;
                if (error || blockreq_add_page_passthrough(q, r, pinned[k], length, offset) != length) {
                    // Refused: the rest are released, and with them the whole request below.
                    page_ref_drop(pinned[k]);
                    if (!error) error = -22;
                }
            }
        }
    }
    if (!error && r->size != total) error = -22;
    if (error) {
        vectors_release(r);
        blockreq_put(r);
        return err_ptr<block_request>(error);
    }
    if (!write_to_memory) r->mode |= 1;
    r->device = device;
    blockreq_flag_set(r, br_user_mapped);
    blockreq_get(r);   // the unmap drops both
    return r;
}

block_request* blockreq_map_user(block_queue* q, block_device_record* device, uptr address, u32 length,
                                 bool write_to_memory, allocation_flags flags) {
    user_segment one = {address, length};
    return blockreq_map_user_iov(q, device, &one, 1, write_to_memory, flags);
}

void blockreq_user_unmap(block_request* r) {
    for (u32 i = 0; i < r->vector_count; i++) {
        page_record* p = r->vectors[i].page;
        if (!(r->mode & 1)) {
            // The device wrote into it: what the process sees now must reach its file.
            page_lock(p);
            page_mark_dirty(p);
            page_unlock_and_wake(p);
        }
        page_ref_drop(p);
    }
    blockreq_put(r);
    blockreq_put(r);
}

block_request* blockreq_map_kernel(block_queue* q, void* address, u32 length, allocation_flags flags) {
    uptr start = uptr(address), end = start + length;
    if (!length || end < start) return err_ptr<block_request>(-22);
    u32 pages = u32(((end + page - 1) / page) - start / page);
    block_request* r = blockreq_alloc_plain(flags, pages);
    if (!r) return err_ptr<block_request>(-12);
    for (uptr at = start; at < end;) {
        uptr stop = ((at / page) + 1) * page;
        if (stop > end) stop = end;
        u32 piece = u32(stop - at);
        page_record* p = virt_to_page(reinterpret_cast<void*>(at));
        if (blockreq_add_page_passthrough(q, r, p, piece, u32(at % page)) != piece) {
            // A request that covers only part of the buffer is worth nothing to the caller.
            blockreq_put(r);
            return err_ptr<block_request>(-22);
        }
        at = stop;
    }
    return r;
}

}  // namespace kern
