// Block I/O requests: allocation with class-sized vector arrays, adding pages within the
// device's limits, cloning, splitting, completion.
#include "vfs/block/block_request.h"

#include "base/block/block_layer.h"
#include "base/hw.h"
#include "base/lib/string.h"
#include "base/log.h"
#include "vfs/block/block_device.h"

namespace kern {

namespace {

// Ascending order matters: the lookup takes the first capacity that fits, and the position in the
// table is the class index handed back.
constexpr u32 class_capacity[6] = {1, 4, 16, 64, 128, 256};

// One free is enough, since a plain request's vectors trail it in the same allocation and a split
// half's vector belongs to its pair.
void plain_destructor(block_request* r) { object_free(r); }

}  // namespace

// Wipes every field, so it has to run before the vectors, capacity, class bits or destructor are
// set. The single reference belongs to the caller.
void blockreq_init(block_request* r) {
    memset(r, 0, sizeof(*r));
    r->flags = 1u << br_up_to_date;
    r->count = 1;
}

// Picks the smallest class that fits: n = 5 gives 16 with index 2, and n = 0 gives 1 with index 0.
// Beyond 256 the result is 0 and *class_index is left unwritten.
u32 blockreq_class_capacity(u32 n, u32* class_index) {
    for (u32 i = 0; i < 6; ++i)
        if (n <= class_capacity[i]) {
            if (class_index)
                *class_index = i;
            return class_capacity[i];
        }
    return 0;
}

block_request* blockreq_alloc_plain(allocation_flags flags, u32 n) {
    if (n > blockreq_plain_max_vectors)
        return nullptr;
    block_request* r = static_cast<block_request*>(sized_alloc(sizeof(block_request) + n * sizeof(block_vector), flags));
    if (!r)
        return nullptr;
    blockreq_init(r);
    // Class 15 lies outside the table's indexes 0 to 5, marking the vector array as not taken from
    // a class.
    r->flags |= br_class_none << br_class_shift;
    r->vectors = reinterpret_cast<block_vector*>(r + 1);
    r->max_vectors = n;
    r->destructor = plain_destructor;
    return r;
}

block_request* blockreq_clone(block_request* src, allocation_flags flags) {
    block_request* r = blockreq_alloc(flags, src->max_vectors);
    if (!r)
        return nullptr;
    // The whole capacity is copied, not just the vectors in use; it fits because the clone was
    // allocated for the same number. Both requests then name the same pages, and no page
    // references are taken here.
    memcpy(r->vectors, src->vectors, src->max_vectors * sizeof(block_vector));
    r->sector = src->sector;
    r->device = src->device;
    r->mode = src->mode;
    r->vector_count = src->vector_count;
    r->vector_index = src->vector_index;
    r->size = src->size;
    // Makes both add-page functions refuse the clone. The completion and private data are not
    // carried over, so the caller sets its own.
    blockreq_flag_set(r, br_cloned);
    return r;
}

void blockreq_get(block_request* r) { __atomic_fetch_add(&r->count, 1, __ATOMIC_ACQ_REL); }

void blockreq_put(block_request* r) {
    if (__atomic_load_n(&r->count, __ATOMIC_ACQUIRE) <= 0)
        panic_halt("block request %p released with count %d\n", static_cast<void*>(r), r->count);
    if (__atomic_sub_fetch(&r->count, 1, __ATOMIC_ACQ_REL) == 0) {
        // Unlinked before the destructor runs, as the request may be gone afterwards. Without a
        // destructor the memory stays with its owner.
        r->next = nullptr;
        if (r->destructor)
            r->destructor(r);
    }
}

// A request whose up-to-date bit was cleared earlier ends with -eio even when the caller passes 0.
// No reference is dropped here.
void blockreq_complete(block_request* r, int error) {
    if (error)
        blockreq_flag_clear(r, br_up_to_date);
    else if (!blockreq_flag(r, br_up_to_date))
        error = -eio;
    if (r->completion)
        r->completion(r, error);
}

u32 blockreq_max_vectors(const block_device_record* dev) {
    const block_queue* q = dev ? dev->queue : nullptr;
    if (!q)
        return 1;
    u32 n = q->max_segments;
    // Eight sectors make a 4096-byte page, and the extra vector allows for data starting inside a
    // page: 255 sectors give 255 / 8 + 1 = 32 vectors.
    if (q->max_sectors / 8 + 1 < n)
        n = q->max_sectors / 8 + 1;
    return n < blockreq_set_max_vectors ? n : blockreq_set_max_vectors;
}

namespace {

// In each caller: a write-out adds a page at a time.
__attribute__((always_inline)) inline u32 add_page_core(block_queue* q, block_request* r, page_record* page, u32 len, u32 off) {
    if (r->vector_count > 0) {
        block_vector* last = &r->vectors[r->vector_count - 1];
        // Bytes that continue the last vector in the same page extend it, using no new vector or
        // segment. This comes before the capacity checks, so a full request can still grow this
        // way.
        if (last->page == page && last->offset + last->length == off) {
            u32 old = last->length;
            last->length += len;
            if (q && q->merge_check) {
                // The query describes the request without its last vector, which is offered again
                // at its new length. With 6144 bytes queued, the last 2048 of them in that vector,
                // adding 1024 asks about 3072 bytes after 4096.
                block_merge_query at{r->device, r->sector, r->size - old, r->mode};
                if (q->merge_check(q, &at, last) < last->length) {
                    last->length = old;
                    return 0;
                }
            }
            r->size += len;
            return len;
        }
    }
    if (r->vector_count >= r->max_vectors)
        return 0;
    if (q && r->segment_count >= q->max_segments) {
        // Without a physical segment merger every vector is a segment: the count is exact.
        return 0;
    }
    block_vector* v = &r->vectors[r->vector_count];
    *v = {page, len, off};
    if (q && q->merge_check) {
        // The new vector is filled in but not yet counted, so a refusal only has to blank the
        // slot.
        block_merge_query at{r->device, r->sector, r->size, r->mode};
        if (q->merge_check(q, &at, v) < len) {
            *v = {nullptr, 0, 0};
            return 0;
        }
    }
    // Cleared once: a run of physically adjacent pages would otherwise clear it page by page.
    if (r->vector_count > 0 && blockreq_flag(r, br_segments_valid)) {
        const block_vector* prev = &r->vectors[r->vector_count - 1];
        if ((uptr(page_to_pfn(prev->page)) << page_shift) + prev->offset + prev->length ==
            (uptr(page_to_pfn(page)) << page_shift) + off)
            blockreq_flag_clear(r, br_segments_valid);
    }
    r->segment_count++;
    r->vector_count++;
    r->size += len;
    return len;
}

}  // namespace

u32 blockreq_add_page(block_request* r, page_record* page, u32 len, u32 off) {
    if (blockreq_flag(r, br_cloned))
        return 0;
    // The request's queue, read here rather than asked of the block layer: a page is added at a
    // time.
    block_queue* q = r->device ? r->device->queue : nullptr;
    // Summed in 64 bits so that a large length cannot wrap past the limit. Reaching the limit
    // exactly is allowed.
    if (q && (u64(r->size) + len) / 512 > q->max_sectors)
        return 0;
    return add_page_core(q, r, page, len, off);
}

u32 blockreq_add_page_passthrough(block_queue* q, block_request* r, page_record* page, u32 len, u32 off) {
    if (blockreq_flag(r, br_cloned))
        return 0;
    // Differs from blockreq_add_page in being held to max_hw_sectors instead of max_sectors, and
    // in taking the queue from the caller.
    if (q && (u64(r->size) + len) / 512 > q->max_hw_sectors)
        return 0;
    return add_page_core(q, r, page, len, off);
}

namespace {

void pair_half_done(block_request* half, int error) {
    blockreq_pair* p = static_cast<blockreq_pair*>(half->private_data);
    // Success never overwrites a failure of the other half; if both fail, the later store wins.
    // The releasing decrement orders this store before the final read.
    if (error)
        __atomic_store_n(&p->error, error, __ATOMIC_RELAXED);
    blockreq_pair_release(p);
}

}  // namespace

blockreq_pair* blockreq_split(block_request* r, u32 first_sectors) {
    if (r->vector_count != 1 || r->vector_index != 0)
        panic_halt("block request split: %u vectors, index %u\n", r->vector_count, r->vector_index);
    // Both halves must be non-empty: a 4096-byte request splits at 1 to 7 sectors, while 0 or 8
    // gives null, as does running out of memory.
    if (first_sectors == 0 || u64(first_sectors) * 512 >= r->size)
        return nullptr;
    blockreq_pair* p = static_cast<blockreq_pair*>(sized_alloc(sizeof(blockreq_pair), alloc_may_sleep));
    if (!p)
        return nullptr;
    u32 first_bytes = first_sectors * 512;
    p->first_vector = r->vectors[0];
    p->second_vector = r->vectors[0];
    p->first_vector.length = first_bytes;
    p->second_vector.offset += first_bytes;
    p->second_vector.length -= first_bytes;
    // The halves live inside the pair; they never own the pages.
    block_request* halves[2];
    for (int i = 0; i < 2; ++i) {
        block_request* h = static_cast<block_request*>(sized_alloc(sizeof(block_request), alloc_may_sleep));
        if (!h) {
            if (i)
                object_free(halves[0]);
            object_free(p);
            return nullptr;
        }
        *h = *r;
        h->count = 1;
        h->max_vectors = 1;
        h->vector_count = 1;
        h->completion = pair_half_done;
        h->private_data = p;
        h->destructor = plain_destructor;
        // The class bits copied from the original would describe its vector array, not the single
        // vector inside the pair.
        h->flags = (r->flags & ~(0xfu << br_class_shift)) | (br_class_none << br_class_shift);
        halves[i] = h;
    }
    halves[0]->vectors = &p->first_vector;
    halves[0]->size = first_bytes;
    halves[1]->vectors = &p->second_vector;
    // Splitting 4096 bytes at sector 100 after 3 sectors leaves 1536 bytes at 100 and 2560 bytes
    // at 103.
    halves[1]->sector = r->sector + first_sectors;
    halves[1]->size = r->size - first_bytes;
    p->first_request = halves[0];
    p->second_request = halves[1];
    // One reference for each half's completion and one for the caller, so the original cannot
    // complete before the caller has released the pair too.
    p->count = 3;
    p->error = 0;
    p->split = r;
    return p;
}

void blockreq_pair_release(blockreq_pair* p) {
    if (__atomic_sub_fetch(&p->count, 1, __ATOMIC_ACQ_REL) == 0) {
        // The last release completes the original request, and the error is read before the pair
        // is freed. The halves are separate allocations with their own counts.
        blockreq_complete(p->split, __atomic_load_n(&p->error, __ATOMIC_RELAXED));
        object_free(p);
    }
}

// Counts in the queue's logical blocks, or 512 bytes without one. `off` is measured from the start
// of the page, not of the vector: after one 4096-byte vector, index 1 with offset 1024 in a vector
// starting at 0 gives 8 + 2 = 10.
u32 blockreq_sector_offset(const block_request* r, u32 index, u32 off) {
    const block_queue* q = blockreq_queue(r);
    u32 unit = q && q->logical_block_size ? q->logical_block_size : 512;
    // An index past the vectors in use means the last one (the count, not the first
    // unfinished vector, bounds the array).
    if (r->vector_count == 0)
        return 0;
    if (index >= r->vector_count)
        index = r->vector_count - 1;
    u32 sectors = 0;
    for (u32 i = 0; i <= index; ++i) {
        const block_vector* v = &r->vectors[i];
        if (i < index) {
            sectors += v->length / unit;
        } else if (off > v->offset) {
            sectors += (off - v->offset) / unit;
        }
    }
    return sectors;
}

void blockreq_zero_fill(block_request* r) {
    // Starts at the first unfinished vector, leaving data before it alone. Interrupts are restored
    // between vectors, so they are held off for one vector at a time.
    for (u32 i = r->vector_index; i < r->vector_count; ++i) {
        block_vector* v = &r->vectors[i];
        u32 f = irq_save();
        memset(static_cast<char*>(page_address(v->page)) + v->offset, 0, v->length);
        irq_restore(f);
    }
}

}  // namespace kern
