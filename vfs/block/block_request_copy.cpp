// Requests over copies: the device works on kernel pages (the caller's page set or fresh ones)
// and the data moves between them and the user's segments, or a kernel buffer, before the
// request goes out (writes) and after it ends (reads).
#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/user_copy.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "vfs/block/block_request.h"

namespace kern {

namespace {

constexpr u32 page = 4096;

// Kept in the request's private word until the copy back: the vectors as built (the block
// layer advances the request's own), the segments, and whether the pages are ours to free.
struct copy_record {
    block_vector* vectors;
    u32 vector_count;
    user_segment* segments;
    u32 segment_count;
    bool own_pages;
    bool kernel;       // the segments name kernel memory
    void* buffer;      // kernel copies: the caller's buffer
};

// Walks the pages and the segments side by side: 0, or -14 when a user copy faulted (the walk
// goes on over the rest).
int copy_between(const copy_record* c, bool to_segments) {
    int r = 0;
    u32 v = 0, voff = 0;
    for (u32 s = 0; s < c->segment_count; s++) {
        uptr at = c->segments[s].address;
        u32 left = c->segments[s].length;
        while (left && v < c->vector_count) {
            const block_vector& vec = c->vectors[v];
            u32 n = vec.length - voff < left ? vec.length - voff : left;
            char* mem = static_cast<char*>(page_address(vec.page)) + vec.offset + voff;
            void* other = reinterpret_cast<void*>(at);
            if (c->kernel)
                to_segments ? memcpy(other, mem, n) : memcpy(mem, other, n);
            else if (to_segments ? copy_to_user_space(other, mem, n) : copy_from_user_space(mem, other, n))
                r = -14;
            at += n;
            left -= n;
            voff += n;
            if (voff == vec.length) {
                v++;
                voff = 0;
            }
        }
    }
    return r;
}

void pages_free(block_request* r) {
    for (u32 i = 0; i < r->vector_count; i++)
        if (r->vectors[i].page)
            page_ref_drop(r->vectors[i].page);
}

block_request* copy_core(block_queue* q, const blockreq_page_set* set, const user_segment* segments, u32 n,
                         bool write_to_memory, allocation_flags flags, bool kernel) {
    if (n < 1) return err_ptr<block_request>(-22);
    u64 total = 0;
    for (u32 i = 0; i < n; i++) {
        uptr start = segments[i].address, end = start + segments[i].length;
        if (end < start) return err_ptr<block_request>(-22);
        total += segments[i].length;
    }
    u32 first = set ? set->offset % page : 0;
    u64 pages = (first + total + page - 1) / page;
    if (!total) return err_ptr<block_request>(-22);
    if (n > 1024 || pages > blockreq_plain_max_vectors) return err_ptr<block_request>(-12);
    auto* c = static_cast<copy_record*>(sized_alloc(
        sizeof(copy_record) + sizeof(block_vector) * pages + sizeof(user_segment) * n, flags | alloc_zero));
    if (!c) return err_ptr<block_request>(-12);
    c->vectors = reinterpret_cast<block_vector*>(c + 1);
    c->segments = reinterpret_cast<user_segment*>(c->vectors + pages);
    memcpy(c->segments, segments, sizeof(user_segment) * n);
    c->segment_count = n;
    c->own_pages = !set;
    c->kernel = kernel;
    block_request* r = blockreq_alloc_plain(flags, u32(pages));
    if (!r) {
        object_free(c);
        return err_ptr<block_request>(-12);
    }
    if (!write_to_memory) r->mode |= 1;
    int error = 0;
    u32 offset = first;
    for (u32 i = 0; total && !error; i++) {
        u32 len = page - offset < total ? page - offset : u32(total);
        page_record* p;
        if (set) {
            if (i >= set->count) {
                error = -12;
                break;
            }
            p = set->pages[i];
        } else if (!(p = pages_alloc(flags, 0))) {
            error = -12;
            break;
        }
        if (blockreq_add_page_passthrough(q, r, p, len, offset) != len) {
            if (!set) page_ref_drop(p);
            break;
        }
        total -= len;
        offset = 0;
    }
    // A request over part of the data would pass the rest over unnoticed.
    if (!error && total) error = -22;
    memcpy(c->vectors, r->vectors, sizeof(block_vector) * r->vector_count);
    c->vector_count = r->vector_count;
    bool device_reads = !write_to_memory && (!set || !set->null_mapped);
    if (!error && (device_reads || (set && set->from_user)))
        error = copy_between(c, false);
    if (error) {
        if (c->own_pages) pages_free(r);
        blockreq_put(r);
        object_free(c);
        return err_ptr<block_request>(error);
    }
    r->private_data = c;
    return r;
}

void kernel_copy_done(block_request* r, int) {
    auto* c = static_cast<copy_record*>(r->private_data);
    if (!(r->mode & 1)) copy_between(c, true);
    pages_free(r);
    object_free(c);
    blockreq_put(r);
}

}  // namespace

block_request* blockreq_copy_user_iov(block_queue* q, const blockreq_page_set* set, const user_segment* segments,
                                      u32 n, bool write_to_memory, allocation_flags flags) {
    return copy_core(q, set, segments, n, write_to_memory, flags, false);
}

block_request* blockreq_copy_user(block_queue* q, const blockreq_page_set* set, uptr address, u32 length,
                                  bool write_to_memory, allocation_flags flags) {
    user_segment s = {address, length};
    return blockreq_copy_user_iov(q, set, &s, 1, write_to_memory, flags);
}

int blockreq_copy_user_finish(block_request* r) {
    auto* c = static_cast<copy_record*>(r->private_data);
    int e = 0;
    if (!blockreq_flag(r, br_null_mapped)) {
        if (!(r->mode & 1)) e = copy_between(c, true);
        if (c->own_pages) pages_free(r);
    }
    object_free(c);
    blockreq_put(r);
    return e;
}

block_request* blockreq_copy_kernel(block_queue* q, void* address, u32 length, allocation_flags flags,
                                    bool reading) {
    user_segment s = {uptr(address), length};
    // Built as a read so nothing is copied yet; a write takes the buffer in now.
    block_request* r = copy_core(q, nullptr, &s, 1, true, flags, true);
    if (is_err(r)) return r;
    if (!reading) {
        copy_between(static_cast<copy_record*>(r->private_data), false);
        r->mode |= 1;
    }
    r->completion = kernel_copy_done;
    return r;
}

}  // namespace kern
