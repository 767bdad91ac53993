// Busy regions: a driver's claim on registers, placed inside the innermost non-busy record
// that holds it; a claim of a held shared region sleeps until the holder releases it.
#include "base/device.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "core/kernel/range_tree.h"
#include "core/log/warn.h"
#include "core/process/task_record.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/wait.h"

namespace kern {

#if KERN_HOST
void (*busy_region_sleep_hook)();
#endif

range_record* busy_region_claim(range_record* parent, u64 start, u64 count, const char* name, u32 flags) {
    // An empty claim would wrap to the whole space at 0: nothing to claim.
    if (!count)
        return nullptr;
    range_record* r = range_record_alloc();
    if (!r)
        return nullptr;
    r->name = name;
    r->start = start;
    r->end = start + count - 1;
    r->flags = flags | range_flag_busy;
    rwlock_write_acquire(&range_tree_lock);
    range_record* q = parent;
    for (;;) {
        range_record* conflict = range_child_insert(q, r);
        if (!conflict)
            break;
        if (conflict != q && !(conflict->flags & range_flag_busy)) {
            q = conflict;
            continue;
        }
        if (!(r->flags & range_flag_shared) || !(conflict->flags & range_flag_shared)) {
            rwlock_write_release(&range_tree_lock);
            object_free(r);
            return nullptr;
        }
        // The run state is set while the lock is still held: a release between the drop and
        // the sleep then finds us asleep-to-be and makes us runnable again, so it is not missed.
        wait_entry_record entry;
        wait_entry_init(&entry, current_task(), wait_entry_default_wake);
        wait_entry_prepare(&shared_region_wait_queue, &entry, task_uninterruptible);
        rwlock_write_release(&range_tree_lock);
#if KERN_HOST
        if (busy_region_sleep_hook) busy_region_sleep_hook();
#endif
        run_scheduler();
        wait_entry_finish(&shared_region_wait_queue, &entry);
        rwlock_write_acquire(&range_tree_lock);
    }
    rwlock_write_release(&range_tree_lock);
    return r;
}

void busy_region_release(range_record* parent, u64 start, u64 count) {
    u64 end = start + count - 1;
    rwlock_write_acquire(&range_tree_lock);
    range_record** link = &parent->child;
    while (range_record* r = *link) {
        if (r->start > start || r->end < end) {
            link = &r->sibling;
            continue;
        }
        if (!(r->flags & range_flag_busy)) {
            link = &r->child;
            continue;
        }
        if (r->start != start || r->end != end)
            break;
        // Records inserted inside the claim since stay in the tree, in its place.
        range_unlink_keep_children(r);
        rwlock_write_release(&range_tree_lock);
        if (r->flags & range_flag_shared)
            wait_queue_wake(&shared_region_wait_queue, wake_mode_normal, 0, nullptr);
        object_free(r);
        return;
    }
    rwlock_write_release(&range_tree_lock);
    log_printf(KERN_WARNING "releasing a region that is not claimed: [%#llx-%#llx]\n", (unsigned long long)start,
               (unsigned long long)end);
}

int busy_region_test_free(range_record* parent, u64 start, u64 count) {
    if (!busy_region_claim(parent, start, count, "check-region", 0))
        return -ebusy;
    busy_region_release(parent, start, count);
    return 0;
}

void managed_region_free(device_record*, void* payload) {
    auto* e = static_cast<managed_region_entry*>(payload);
    busy_region_release(e->parent, e->start, e->count);
}

bool managed_region_match(device_record*, void* payload, void* key) {
    auto* e = static_cast<managed_region_entry*>(payload);
    auto* k = static_cast<managed_region_entry*>(key);
    return e->parent == k->parent && e->start == k->start && e->count == k->count;
}

range_record* managed_region_request(device_record* device, range_record* parent, u64 start, u64 count,
                                     const char* name) {
    auto* e = static_cast<managed_region_entry*>(
        device_resource_alloc(managed_region_free, sizeof(managed_region_entry), alloc_kernel));
    if (!e)
        return nullptr;
    range_record* r = busy_region_claim(parent, start, count, name, 0);
    if (!r) {
        device_resource_free(e);
        return nullptr;
    }
    *e = {.parent = parent, .start = start, .count = count};
    device_resource_add(device, e);
    return r;
}

void managed_region_release(device_record* device, range_record* parent, u64 start, u64 count) {
    busy_region_release(parent, start, count);
    managed_region_entry key = {.parent = parent, .start = start, .count = count};
    KERN_WARN_IF_FMT(device_resource_destroy(device, managed_region_free, managed_region_match, &key) != 0,
                     "no managed region [%#llx+%#llx] on %s\n", (unsigned long long)start,
                     (unsigned long long)count, device->name ? device->name : "");
}

}  // namespace kern
