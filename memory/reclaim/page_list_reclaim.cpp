// Page-list reclaim: each isolated page is freed when it is clean and only the cache holds it,
// written out when it is dirty and the caller may write, or kept for a later pass.
#include "base/assertion.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "memory/cache/page_cache.h"
#include "memory/pages/page_alloc.h"
#include "memory/pages/page_record.h"
#include "memory/reclaim/lru.h"
#include "memory/reclaim/reclaim.h"
#include "memory/reclaim/reclaim_trace.h"
#include "memory/space/address_space.h"
#include "memory/space/rmap.h"
#include "vfs/block/block_buffer.h"
#include "vfs/writeback/backing_device.h"

namespace kern {

namespace {

// Steps back from the embedded `link` node to its page record, so the node must be the `link` of a
// real page; a bare list head passed here would give a bogus page.
page_record* page_of(list_node* l) {
    return reinterpret_cast<page_record*>(reinterpret_cast<char*>(l) - offsetof(page_record, link));
}

// On `clean`, `activate` and a `keep` with the congested flag set, the page comes back still
// locked. After `success`, or a `keep` without the flag, the lock is no longer this pass's, and
// the caller must not unlock it.
enum class write_result { keep, activate, success, clean };

// Writes a dirty page for reclaim. `congested` tells the caller why it was kept.
write_result page_write_for_reclaim(page_record* page, file_mapping_record* m, reclaim_control* rc, bool* congested) {
    // Only the cache and this pass may hold it: anyone else may be about to use it.
    u32 others = page_has_buffers(page) ? 1 : 0;
    // Two references are expected, the cache's and the isolation's, with one more allowed for
    // attached buffers. A count of 3 passes with buffers (3 - 1 = 2) but keeps the page without
    // them.
    if (page_ref_count(page) - others != 2) {
        *congested = true;
        return write_result::keep;
    }
    // A page without a mapping has nowhere to be written to. If its buffers can be freed, the
    // dirty mark goes too and the caller carries on towards freeing the page.
    if (!m) {
        if (page_has_buffers(page) && page_buffers_try_free(page)) {
            page_flag_clear(page, pg_dirty);
            log_printf(KERN_INFO "reclaim: cleaned an orphaned page\n");
            return write_result::clean;
        }
        *congested = true;
        return write_result::keep;
    }
    if (!m->ops || !m->ops->write_page) return write_result::activate;
    task_record* self = current_task();
    // Such a task ignores device congestion. So does any request above order 3: at order 3 a
    // congested device gets the page kept, at order 4 the write goes ahead.
    bool always = self && (self->task_flags & task_flag_may_always_write);
    backing_device_record* d = m->backing_device;
    if (!always && d && backing_device_state_test(d, backing_state_write_congested) && rc->order <= 3) {
        *congested = true;
        return write_result::keep;
    }
    // When there turns out to be nothing to write, no I/O starts and the still locked page goes on
    // to be freed.
    if (!page_dirty_clear_before_io(page)) return write_result::clean;
    // Set before the write starts, because the I/O may finish before `write_page` returns and its
    // end acts on this mark.
    page_flag_set(page, pg_reclaim);
    writeout_request wbc = {writeout_none, 32, 0, 0, 0x7fffffffffffffffll, writeout_flag_for_reclaim};
    int r = m->ops->write_page(page, &wbc);
    if (r < 0) {
        // The failed write gave up the page lock, so it is retaken to look at the mapping. The
        // page may have left `m` meanwhile, and then the error is not recorded against it.
        page_lock(page);
        if (page_mapping(page) == m) mapping_set_error(m, r);
        page_unlock_and_wake(page);
        return write_result::keep;
    }
    if (r == write_page_activate) {
        // Nothing was written and the lock is still held. The mark must go, or a later, unrelated
        // write-back would treat the page as one that reclaim is waiting for.
        page_flag_clear(page, pg_reclaim);
        return write_result::activate;
    }
    // With no write-back under way any more, no completion will come to use up the mark.
    if (!page_flag_test(page, pg_writeback)) page_flag_clear(page, pg_reclaim);
    s32 flags = (page_flag_test(page, pg_swap_backed) ? reclaim_trace_anon : reclaim_trace_file) |
                ((rc->mode & reclaim_mode_sync) ? reclaim_trace_sync : reclaim_trace_async);
    tracepoint_fire(tracepoint_reclaim_write_page, static_cast<const page_record*>(page), flags);
    page_zone_counter_inc(page, stat_written_by_reclaim);
    return write_result::success;
}

}  // namespace

// On success the count stays at 0 and the page belongs to the caller outright: there is no
// reference left to drop. On failure, count and mapping are as before.
int page_detach_mapping_locked(file_mapping_record* m, page_record* page) {
    KERN_ASSERT(page_flag_test(page, pg_locked) && page_mapping(page) == m);
    u32 irq = spinlock_acquire_irqsave(&m->tree_lock);
    // Freezing the count at 0 makes lock-free lookups fail on it from here on.
    u32 expected = 2;
    // The 2 stands for the cache and the caller. With one more holder the count is 3, the exchange
    // fails and nothing has changed.
    if (!__atomic_compare_exchange_n(&page->ref_count, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        spinlock_release_irqrestore(&m->tree_lock, irq);
        return 0;
    }
    // Tested after the freeze on purpose. Before it, another holder could dirty the page and drop
    // its reference between the test and the freeze, and the data would be lost.
    if (page_flag_test(page, pg_dirty)) {
        __atomic_store_n(&page->ref_count, 2u, __ATOMIC_RELEASE);
        spinlock_release_irqrestore(&m->tree_lock, irq);
        return 0;
    }
    page_cache_remove(page);
    spinlock_release_irqrestore(&m->tree_lock, irq);
    // Called once the tree lock is released and the interrupt state restored, when the page is
    // already out of the cache.
    if (m->ops && m->ops->page_freed) m->ops->page_freed(page);
    return 1;
}

int page_detach_from_mapping(file_mapping_record* m, page_record* page) {
    if (!page_detach_mapping_locked(m, page)) return 0;
    // A plain store is enough: at 0 no lookup can take a reference, so nobody else is changing the
    // count.
    __atomic_store_n(&page->ref_count, 1u, __ATOMIC_RELEASE);
    return 1;
}

// Each page taken off the list gets one outcome. Freed pages gather on `to_free`, survivors go
// back to `list` at the end, and unevictable ones return to the LRU at once and leave the list.
// The two output counts are added to, not set, so the caller must initialise them.
u32 page_list_reclaim(list_node* list, zone_record* z, reclaim_control* rc, int priority, u32* dirty_out,
                      u32* writeback_out) {
    list_node kept, to_free;
    list_init(&kept);
    list_init(&to_free);
    u32 freed = 0, dirty = 0, congested = 0, writeback = 0, activated = 0;
    task_record* self = current_task();
    bool reclaimer = self && (self->task_flags & task_flag_reclaimer);
    bool may_enter_fs = rc->alloc_flags & alloc_may_fs;
    bool may_io = rc->alloc_flags & alloc_may_io;

    while (!list_empty(list)) {
        voluntary_resched();
        page_record* page = page_of(list->prev);
        list_del(&page->link);
        // The outcome also records who holds the page lock: `go_keep` and `go_keep_mode` mean this
        // pass does not, while putback, activate and `go_keep_locked` leave the unlocking to the
        // switch below.
        enum { go_free, go_keep, go_keep_locked, go_keep_mode, go_activate, go_putback } out = go_keep;
        // Never waits for a page someone else is working on; it is kept and not counted as
        // scanned.
        if (!page_trylock(page)) {
            out = go_keep_mode;
        } else {
            rc->scanned++;
            file_mapping_record* m = page_mapping(page);
            bool file = !page_flag_test(page, pg_swap_backed);
            // `anon` is wider than `!file`: an odd owner pointer makes a page anonymous even when
            // it is not swap-backed.
            bool anon = (uptr(page->owner) & 1) || !file;
            bool mapped = page->map_count >= 0;
            if (!page_evictable_check(page, nullptr)) {
                out = go_putback;
            } else if (!rc->may_unmap && mapped) {
                out = go_keep_locked;
            } else if (page_flag_test(page, pg_writeback)) {
                writeback++;
                if ((rc->mode & reclaim_mode_sync) && may_enter_fs) {
                    // Waiting does not free the page in this pass; it is kept, and a later pass
                    // can find it clean.
                    page_bit_clear_wait(page, pg_writeback);
                    out = go_keep_locked;
                } else {
                    page_unlock_and_wake(page);
                    out = go_keep;
                }
            } else {
                // Mapped pages that get this far count twice: ten such pages, four of them mapped,
                // add 14 to `scanned`.
                if (mapped) rc->scanned++;
                // References: pages in use go back to the active list, pages used once by
                // the cache alone are only freed while clean.
                u32 region_flags = 0;
                int refs = mapped ? page_referenced(page, true, rc->target_group, &region_flags) : 0;
                // The mark is used up here, so the next pass sees it only if the page was touched
                // again or is marked again below.
                bool referenced = page_flag_test_clear(page, pg_referenced);
                bool clean_only = false;
                bool decided = false;
                // Block mode ignores references altogether. A page in a locked region skips them
                // too, so that the unmap below can report it as locked and send it to putback.
                if (!(rc->mode & reclaim_mode_block) && !(region_flags & rf_locked)) {
                    if (refs) {
                        decided = true;
                        if (!file) {
                            out = go_activate;
                        } else {
                            // A mapped file page seen once gets one more round. With one
                            // reference, no earlier mark and no executable mapping it is kept and
                            // marked; if the next pass finds a reference again, the mark makes it
                            // active.
                            page_flag_set(page, pg_referenced);
                            out = (referenced || refs > 1 || (region_flags & rf_exec)) ? go_activate : go_keep_locked;
                        }
                    } else if (referenced && file) {
                        clean_only = true;
                    }
                }
                if (!decided && anon) {
                    // No swap: an anonymous page cannot go anywhere.
                    decided = true;
                    out = may_io ? go_activate : go_keep_locked;
                }
                // Undecided pages are file pages from here on, since `anon` covers the rest.
                // Unmapping comes before the dirty test so that no mapping can write to the page
                // after its state has been read.
                if (!decided && mapped && m) {
                    switch (page_unmap(page, unmap_action_unmap)) {
                    case unmap_failed: out = go_activate; decided = true; break;
                    case unmap_again: out = go_keep_locked; decided = true; break;
                    case unmap_locked: out = go_putback; decided = true; break;
                    default: break;
                    }
                }
                if (!decided && page_flag_test(page, pg_dirty)) {
                    dirty++;
                    // Dirty pages count as decided unless the write helper finds or makes them
                    // clean; it is then reset and the page falls through to the freeing steps.
                    decided = true;
                    // The reclaim thread leaves dirty pages alone at priorities 12, 11 and 10 and
                    // may write from 9 downwards.
                    if (file && (!reclaimer || priority >= 10)) {
                        // Direct reclaim never writes: deep call chains and seeky I/O. The end
                        // of the flushers' write-back rotates the page to the tail for us.
                        page_zone_counter_inc(page, stat_immediate_reclaim);
                        page_flag_set(page, pg_reclaim);
                        out = go_keep_locked;
                    } else if (clean_only || !may_enter_fs || !rc->may_write) {
                        out = go_keep_locked;
                    } else {
                        bool cong = false;
                        switch (page_write_for_reclaim(page, m, rc, &cong)) {
                        case write_result::keep:
                            if (cong) {
                                congested++;
                                out = go_keep_locked;
                            } else {
                                out = go_keep;
                            }
                            break;
                        case write_result::activate: out = go_activate; break;
                        case write_result::clean: decided = false; break;
                        case write_result::success:
                            // The write released the page lock. A page still under I/O or dirty
                            // again is kept; one whose write has already finished is locked again
                            // so that it can be freed now.
                            if (page_flag_test(page, pg_writeback) || page_flag_test(page, pg_dirty) ||
                                !page_trylock(page)) {
                                out = go_keep;
                            } else if (page_flag_test(page, pg_dirty) || page_flag_test(page, pg_writeback)) {
                                out = go_keep_locked;
                            } else {
                                decided = false;
                                // Read again because the page was unlocked for a while and may
                                // have left its mapping.
                                m = page_mapping(page);
                            }
                            break;
                        }
                    }
                }
                if (!decided && (page_flag_test(page, pg_private) || page_flag_test(page, pg_private_2))) {
                    if (!page_release_private(page, rc->alloc_flags)) {
                        out = go_activate;
                        decided = true;
                    } else if (!m && page_ref_count(page) == 1) {
                        page_unlock_and_wake(page);
                        decided = true;
                        freed++;
                        if (page_ref_put_test(page)) {
                            list_add(&page->link, &to_free);
                            continue;
                        }
                        continue;
                    }
                }
                if (!decided) {
                    if (m && page_detach_mapping_locked(m, page)) {
                        // Nobody can find it any more: no waiter to wake.
                        page_flag_clear(page, pg_locked);
                        freed++;
                        list_add(&page->link, &to_free);
                        continue;
                    }
                    out = go_keep_locked;
                }
            }
        }
        switch (out) {
        case go_putback:
            page_unlock_and_wake(page);
            lru_putback_page(page);
            // One page that cannot be dealt with ends synchronous and block mode for the rest of
            // the list, and for the caller too, since `rc` is shared.
            rc->mode = reclaim_mode_single | reclaim_mode_async;
            continue;
        case go_activate:
            // The page still travels back on the caller's list; it is just marked as active.
            page_flag_set(page, pg_active);
            activated++;
            page_unlock_and_wake(page);
            rc->mode = reclaim_mode_single | reclaim_mode_async;
            break;
        case go_keep_locked:
            page_unlock_and_wake(page);
            rc->mode = reclaim_mode_single | reclaim_mode_async;
            break;
        case go_keep_mode:
            rc->mode = reclaim_mode_single | reclaim_mode_async;
            break;
        default:
            break;
        }
        list_add(&page->link, &kept);
    }
    // Five dirty pages, all five skipped as congested, mark the zone; one left to the flushers
    // breaks the equality. The update is atomic because other bits in the same word, such as the
    // out-of-memory lock, can change at the same time.
    if (dirty && dirty == congested && !rc->target_group) __atomic_fetch_or(&z->flags, zone_flag_congested, __ATOMIC_RELAXED);
    // The pages on this list have a count of 0 and are unlocked, so they can be given back in one
    // batch.
    page_list_free(&to_free, true);
    list_splice_init(&kept, list);
    memory_event_add(ev_activated, activated);
    *dirty_out += dirty;
    *writeback_out += writeback;
    return freed;
}

}  // namespace kern
