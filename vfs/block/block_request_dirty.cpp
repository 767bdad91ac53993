// Reads into user pages: the pages are dirtied before the request is sent, so that memory
// pressure does not drop them as clean; a page that was cleaned meanwhile is dirtied again
// from process context, where its lock may be taken.
#include "base/spinlock.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/space/pagetable.h"
#include "sched/work/work_queue.h"
#include "vfs/block/block_request.h"
#include "vfs/block/direct_io.h"

namespace kern {

namespace {

spinlock dirty_list_lock = SPINLOCK_INIT("blockreq_dirty");
block_request* dirty_list;

bool compound(const page_record* p) { return page_flag_test(p, pg_head) || page_flag_test(p, pg_tail); }

void pages_dirty_and_release(block_request* r) {
    for (u32 i = 0; i < r->vector_count; ++i) {
        page_record* p = r->vectors[i].page;
        if (!p)
            continue;
        if (!compound(p)) {
            page_lock(p);
            page_mark_dirty(p);
            page_unlock_and_wake(p);
        }
        page_ref_drop(p);
        r->vectors[i].page = nullptr;
    }
    blockreq_put(r);
}

void blockreq_dirty_work(work_item*) {
    u32 irq = spinlock_acquire_irqsave(&dirty_list_lock);
    block_request* list = dirty_list;
    dirty_list = nullptr;
    spinlock_release_irqrestore(&dirty_list_lock, irq);
    while (list) {
        block_request* r = list;
        list = static_cast<block_request*>(r->private_data);
        pages_dirty_and_release(r);
    }
}

work_item dirty_work = WORK_ITEM_INIT(blockreq_dirty_work);

}  // namespace

void blockreq_pages_mark_dirty(block_request* r) {
    for (u32 i = 0; i < r->vector_count; ++i) {
        page_record* p = r->vectors[i].page;
        if (p && p != zero_page && !compound(p)) {
            page_lock(p);
            page_mark_dirty(p);
            page_unlock_and_wake(p);
        }
    }
}

void blockreq_pages_check_dirty(block_request* r) {
    u32 left = 0;
    for (u32 i = 0; i < r->vector_count; ++i) {
        page_record* p = r->vectors[i].page;
        if (!p)
            continue;
        if (page_flag_test(p, pg_dirty) || compound(p)) {
            page_ref_drop(p);
            r->vectors[i].page = nullptr;
        } else {
            ++left;
        }
    }
    if (!left) {
        blockreq_put(r);
        return;
    }
    u32 irq = spinlock_acquire_irqsave(&dirty_list_lock);
    r->private_data = dirty_list;
    dirty_list = r;
    spinlock_release_irqrestore(&dirty_list_lock, irq);
    system_work_enqueue(&dirty_work);
}

}  // namespace kern
