// Bounce buffers for block I/O. The bounced request has the caller's shape: element i is the
// caller's element i, or a pool page with the same offset and length in its place; an element
// whose page differs from the caller's is a bounce page, which is how the completion finds
// what to copy back and what to return.
#include "memory/space/bounce.h"

#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/init_calls.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "memory/objects/reserve_pool.h"
#include "memory/pages/page_alloc.h"
#include "vfs/block/block_request.h"
#include "x86/paging/fixmap.h"

namespace kern {

reserve_pool_record* bounce_pool = nullptr;
reserve_pool_record* bounce_pool_isa = nullptr;

namespace {

constexpr allocation_flags request_flags = alloc_may_sleep;  // no I/O: it is being submitted

bool is_bounced(const block_request* r, const block_request* caller, u32 i) {
    return r->vectors[i].page != caller->vectors[i].page;
}

void copy_into(page_record* to, const page_record* from, u32 offset, u32 length) {
    char* d = static_cast<char*>(temp_map_page(to));
    memcpy(d + offset, static_cast<const char*>(page_address(from)) + offset, length);
    temp_unmap_page(to);
}

// Gives back the pool pages of a bounced request that never reached the device.
void pages_return(block_request* r, block_request* caller, reserve_pool_record* pool) {
    for (u32 i = 0; i < caller->vector_count; i++) {
        if (!r->vectors[i].page || !is_bounced(r, caller, i)) continue;
        page_zone_counter_dec(r->vectors[i].page, zone_stat_bounce);
        reserve_pool_free(r->vectors[i].page, pool);
    }
}

}  // namespace

void* bounce_isa_page_alloc(allocation_flags flags, void* data) {
    return reserve_pool_page_alloc(flags | alloc_dma, data);
}

int bounce_isa_pool_init() {
    if (__atomic_load_n(&bounce_pool_isa, __ATOMIC_ACQUIRE)) return 0;
    // Made outside any lock (it sleeps); of two drivers racing here, the first one's stays.
    reserve_pool_record* pool =
        reserve_pool_create(bounce_isa_pool_pages, bounce_isa_page_alloc, reserve_pool_page_free, nullptr);
    if (!pool) panic_halt("bounce: no pages for the ISA pool\n");
    reserve_pool_record* none = nullptr;
    if (!__atomic_compare_exchange_n(&bounce_pool_isa, &none, pool, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        reserve_pool_destroy(pool);
        return 0;
    }
    log_printf(KERN_INFO "isa bounce pool size: %d pages\n", bounce_isa_pool_pages);
    return 0;
}

int bounce_pool_init() {
    // Without high memory every page is low: only ISA devices can need a bounce.
    if (page_frame_limit <= lowmem_frame_limit || bounce_pool) return 0;
    bounce_pool = reserve_pool_create(bounce_pool_pages, reserve_pool_page_alloc, reserve_pool_page_free, nullptr);
    if (!bounce_pool) return -enomem;
    log_printf(KERN_INFO "highmem bounce pool size: %d pages\n", bounce_pool_pages);
    return 0;
}
KERN_INIT_CALL(bounce_pool_init);

int bounce_block_request(block_queue* q, block_request** request) {
    block_request* caller = *request;
    if (!caller->vectors || caller->vector_count == 0) return 0;
    reserve_pool_record* pool;
    bool isa = q->bounce_flags & alloc_dma;
    if (isa) {
        if (!bounce_pool_isa) panic_halt("bounce: an ISA queue without the ISA pool\n");
        pool = bounce_pool_isa;
    } else {
        if (q->bounce_limit_pfn >= page_frame_limit - 1) return 0;
        pool = bounce_pool;
    }
    bool write = caller->mode & blk_mode_write;
    block_request* r = nullptr;
    for (u32 i = caller->vector_index; i < caller->vector_count; i++) {
        const block_vector* from = &caller->vectors[i];
        if (page_to_pfn(from->page) <= q->bounce_limit_pfn) continue;
        if (!r) {
            // A device whose reach ends in low memory on a machine without the high pool (no
            // high memory): nothing to bounce through.
            if (!pool) return -eio;
            r = blockreq_alloc(request_flags, caller->vector_count);
            if (!r) r = blockreq_alloc_plain(request_flags, caller->vector_count);
            if (!r) return -enomem;
            memset(r->vectors, 0, caller->vector_count * sizeof(block_vector));
        }
        auto* page = static_cast<page_record*>(reserve_pool_alloc(pool, q->bounce_flags));
        if (!page) {
            pages_return(r, caller, pool);
            blockreq_put(r);
            return -enomem;
        }
        r->vectors[i] = {page, from->length, from->offset};
        page_zone_counter_inc(page, zone_stat_bounce);
        if (write) copy_into(page, from->page, from->offset, from->length);
    }
    if (!r) return 0;
    for (u32 i = 0; i < caller->vector_count; i++)
        if (!r->vectors[i].page) r->vectors[i] = caller->vectors[i];
    r->device = caller->device;
    r->sector = caller->sector;
    r->mode = caller->mode;
    r->vector_count = caller->vector_count;
    r->vector_index = caller->vector_index;
    r->size = caller->size;
    blockreq_flag_set(r, br_bounced);
    if (write)
        r->completion = isa ? bounce_write_done_isa : bounce_write_done;
    else
        r->completion = isa ? bounce_read_done_isa : bounce_read_done;
    r->private_data = caller;
    *request = r;
    return 0;
}

void bounce_finish(block_request* r, reserve_pool_record* pool, int error) {
    auto* caller = static_cast<block_request*>(r->private_data);
    if (blockreq_flag(r, br_not_supported)) blockreq_flag_set(caller, br_not_supported);
    for (u32 i = 0; i < caller->vector_count; i++) {
        if (!is_bounced(r, caller, i)) continue;
        page_zone_counter_dec(r->vectors[i].page, zone_stat_bounce);
        reserve_pool_free(r->vectors[i].page, pool);
    }
    blockreq_complete(caller, error);
    blockreq_put(r);
}

void bounce_read_copy_back(block_request* r, reserve_pool_record* pool, int error) {
    auto* caller = static_cast<block_request*>(r->private_data);
    if (blockreq_flag(r, br_up_to_date)) {
        // From the device's interrupt: atomic mappings, with interrupts off around each.
        for (u32 i = 0; i < caller->vector_count; i++) {
            if (!is_bounced(r, caller, i)) continue;
            const block_vector* to = &caller->vectors[i];
            u32 f = irq_save();
            char* d = static_cast<char*>(temp_map_atomic(to->page));
            memcpy(d + to->offset, static_cast<const char*>(page_address(r->vectors[i].page)) + to->offset,
                   to->length);
            temp_map_atomic_release(d);
            irq_restore(f);
        }
    }
    bounce_finish(r, pool, error);
}

void bounce_write_done(block_request* r, int error) { bounce_finish(r, bounce_pool, error); }
void bounce_write_done_isa(block_request* r, int error) { bounce_finish(r, bounce_pool_isa, error); }
void bounce_read_done(block_request* r, int error) { bounce_read_copy_back(r, bounce_pool, error); }
void bounce_read_done_isa(block_request* r, int error) { bounce_read_copy_back(r, bounce_pool_isa, error); }

}  // namespace kern
