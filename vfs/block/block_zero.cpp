// Zeroes written straight to the device from one zeroed page, in requests as large as the
// device takes; the caller sleeps until the last one came back.
#include "vfs/block/block_zero.h"

#include "base/block/block_layer.h"
#include "base/lib/string.h"
#include "base/spinlock.h"
#include "memory/objects/sized_alloc.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "sched/waits/wait.h"
#include "vfs/block/block_request.h"

namespace kern {

namespace {

struct zero_state {
    spinlock lock;
    u32 in_flight;
    u32 waiting;  // bit 0: the submitter sleeps until the last completion clears it
    int error;
};

void zero_done(block_request* r, int error) {
    auto* s = static_cast<zero_state*>(r->private_data);
    u32 irq = spinlock_acquire_irqsave(&s->lock);
    if (error && !s->error)
        s->error = error;
    bool wake = --s->in_flight == 0 && s->waiting;
    if (wake)
        s->waiting = 0;
    spinlock_release_irqrestore(&s->lock, irq);
    if (wake) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the release is a plain store
        bit_waiters_wake(&s->waiting, 0);
    }
    blockreq_put(r);
}

}  // namespace

int block_zero_range(block_device_record* device, u64 sector, u64 sectors) {
    if (sectors == 0)
        return 0;
    page_record* zeroes = pages_alloc(alloc_kernel, 0);
    if (!zeroes)
        return -enomem;
    memset(page_address(zeroes), 0, page_size);
    zero_state s{};
    spinlock_init(&s.lock, "block_zero");
    u32 max_vectors = blockreq_max_vectors(device);
    if (max_vectors == 0)
        max_vectors = 1;
    constexpr u32 sectors_per_page = page_size / 512;
    int err = 0;
    while (sectors && !err) {
        u64 pages = (sectors + sectors_per_page - 1) / sectors_per_page;
        u32 vectors = pages < max_vectors ? u32(pages) : max_vectors;
        block_request* r = blockreq_alloc(alloc_kernel, vectors);
        if (!r) {
            err = -enomem;
            break;
        }
        r->device = device;
        r->sector = sector;
        u32 added = 0;
        while (sectors && added < vectors) {
            u32 len = sectors < sectors_per_page ? u32(sectors) * 512 : page_size;
            if (blockreq_add_page(r, zeroes, len, 0) != len)
                break;
            added++;
            sector += len / 512;
            sectors -= len / 512;
        }
        if (added == 0) {
            blockreq_put(r);
            err = -eio;
            break;
        }
        r->completion = zero_done;
        r->private_data = &s;
        {
            u32 irq = spinlock_acquire_irqsave(&s.lock);
            s.in_flight++;
            spinlock_release_irqrestore(&s.lock, irq);
        }
        submit_block_io(blk_mode_write, r);
    }
    for (;;) {
        u32 irq = spinlock_acquire_irqsave(&s.lock);
        bool more = s.in_flight != 0;
        if (more)
            s.waiting = 1;
        spinlock_release_irqrestore(&s.lock, irq);
        if (!more)
            break;
        io_wait_bit_clear(&s.waiting, 0);
    }
    page_ref_drop(zeroes);
    return err ? err : s.error;
}

}  // namespace kern
