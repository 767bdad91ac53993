// Tracked objects: creation from the allocators' hooks, deletion, lookup by any address inside
// a block, paint, and the reference counts that let a scan hold objects while it reschedules.
#include "memory/leaks/leak_objects.h"

#include "base/lib/string.h"
#include "base/log.h"
#include "base/preempt.h"
#include "core/process/task_record.h"
#include "irq_time/time/tick.h"
#include "memory/objects/slab.h"
#include "x86/entry/stack_trace.h"

namespace kern {

bool leakdet_enabled;
bool leakdet_warned;
list_node leakdet_object_list = KERN_LIST_HEAD_INIT(leakdet_object_list);
rwlock leakdet_tree_lock = RWLOCK_INIT("leakdet_tree");

namespace {

slab_cache_record* object_cache;
slab_cache_record* area_cache;
pstree_root object_tree;
// The bounds start inverted, so with no records every lookup fails before the tree is searched.
// Creation widens them and deletion leaves them alone: they are a quick filter, and the tree
// decides.
uptr lowest = ~uptr(0), highest = 0;

leakdet_object* object_of(pstree_node* n) { return container_of(n, leakdet_object, tree_node); }

// A record covers a closed range: 0x40 bytes at 0x1000 give the keys 0x1000 and 0x103f, so a block
// at 0x1040 does not collide. For size zero, size - 1 would wrap, so both keys are the address.
void object_keys(const pstree_node* n, u32* first, u32* last) {
    const leakdet_object* o = container_of(const_cast<pstree_node*>(n), leakdet_object, tree_node);
    *first = o->address;
    *last = o->address + (o->size ? o->size - 1 : 0);
}

void object_free_rcu(rcu_callback_head* head) {
    leakdet_object* o = container_of(head, leakdet_object, rcu);
    while (!list_empty(&o->scan_areas)) {
        list_node* n = o->scan_areas.next;
        list_del(n);
        cache_object_free(area_cache, list_entry(n, leakdet_scan_area, link));
    }
    cache_object_free(object_cache, o);
}

// A warning names the address, shows who asked (the call stack) and, when there is one, the
// tracked object the address ran into.
void warn(const char* what, uptr address, leakdet_object* about = nullptr) {
    log_printf(KERN_WARNING "leak detector: %s 0x%08x\n", what, u32(address));
    dump_call_stack();
    if (about) {
        char text[1024];
        u32 len;
        {
            spinlock_irqsave_guard g(&about->lock);
            len = leakdet_object_show(about, text, sizeof text);
        }
        log_printf(KERN_WARNING "%.*s", int(len), text);
    }
    leakdet_warned = true;
}

}  // namespace

int leakdet_init(bool enable) {
    list_init(&leakdet_object_list);
    object_tree.node = nullptr;
    lowest = ~uptr(0), highest = 0;
    // The detector's own records are never tracked: they would track themselves without end.
    object_cache = slab_cache_create("leakdet_object", sizeof(leakdet_object), 0, slab_no_leak_trace, nullptr);
    area_cache = slab_cache_create("leakdet_scan_area", sizeof(leakdet_scan_area), 0, slab_no_leak_trace, nullptr);
    if (!object_cache || !area_cache) return -enomem;
    leakdet_error = false;
    leakdet_enabled = enable;
    return 0;
}

// Zero means that the last holder has let go and the free is already queued, so a count never
// rises from zero again. A failed exchange reloads c, and the test is repeated.
bool leakdet_object_get(leakdet_object* o) {
    s32 c = __atomic_load_n(&o->use_count, __ATOMIC_RELAXED);
    do {
        if (c == 0) return false;
    } while (!__atomic_compare_exchange_n(&o->use_count, &c, c + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return true;
}

void leakdet_object_put(leakdet_object* o) {
    // The grace period lets an RCU reader that still has the pointer see a count of zero in
    // leakdet_object_get instead of freed memory.
    if (__atomic_sub_fetch(&o->use_count, 1, __ATOMIC_ACQ_REL) == 0) rcu_defer_call(&o->rcu, object_free_rcu);
}

leakdet_object* leakdet_object_create(uptr address, u32 size, s32 min_count, u32 alloc_flags) {
    // The boot option sets leakdet_enabled before leakdet_init has made the cache, so both are
    // tested.
    if (!__atomic_load_n(&leakdet_enabled, __ATOMIC_ACQUIRE) || !object_cache) return nullptr;
    auto* o = static_cast<leakdet_object*>(
        slab_cache_alloc_plain(object_cache, (alloc_flags & 0xf0) | 0x11200 | alloc_zero));
    if (!o) {
        log_printf(KERN_ERR "leak detector: no memory for a tracked object\n");
        leakdet_disable();
        return nullptr;
    }
    spinlock_init(&o->lock, "leakdet_object");
    list_init(&o->object_link);
    list_init(&o->grey_link);
    list_init(&o->scan_areas);
    o->use_count = 1;
    o->flags = leakdet_allocated;
    o->address = address;
    o->size = size;
    o->min_count = min_count;
    o->alloc_tick = u32(tick_count);
    task_record* t = current_task();
    if (in_hardirq()) {
        memcpy(o->comm, "interrupt", 10);
    } else if (in_softirq()) {
        memcpy(o->comm, "soft interrupt", 15);
    } else if (t) {
        o->pid = t->thread_group_id;
        memcpy(o->comm, t->command_name, sizeof o->comm);
        o->comm[sizeof o->comm - 1] = 0;
    }
    stack_trace_record trace = {0, leakdet_trace_max, o->trace, 2};
    stack_trace_capture_current(&trace);
    o->trace_length = trace.count;

    u32 f = rwlock_write_acquire_irqsave(&leakdet_tree_lock);
    if (address < lowest) lowest = address;
    if (address + size > highest) highest = address + size;
    pstree_node* there = pstree_insert(&object_tree, &o->tree_node, object_keys);
    // Another node here means that the range meets a tracked one, and the new record stays out of
    // the list. The old record's reference is taken while the tree lock keeps it linked, so that
    // the warning can show it after the unlock.
    bool duplicate = there != &o->tree_node;
    leakdet_object* existing = duplicate ? object_of(there) : nullptr;
    if (!duplicate) list_add_tail(&o->object_link, &leakdet_object_list);
    else if (!leakdet_object_get(existing)) existing = nullptr;
    rwlock_write_release_irqrestore(&leakdet_tree_lock, f);
    if (duplicate) {
        // Two live blocks at one range: an allocator's bookkeeping is broken, or ours is.
        warn("a tracked range is allocated again at", address, existing);
        if (existing) leakdet_object_put(existing);
        leakdet_disable();
        // Never published, so no reader can hold it and it needs no grace period.
        cache_object_free(object_cache, o);
        return nullptr;
    }
    return o;
}

// The caller holds a reference from its lookup; with the one made at creation and dropped at the
// end here, the count should be at least two. list_del_init points the link at itself, which tells
// report_next that its object was unlinked.
void leakdet_object_delete(leakdet_object* o) {
    u32 f = rwlock_write_acquire_irqsave(&leakdet_tree_lock);
    pstree_remove(&object_tree, &o->tree_node, object_keys);
    list_del_init(&o->object_link);
    rwlock_write_release_irqrestore(&leakdet_tree_lock, f);
    if (!(o->flags & leakdet_allocated) || __atomic_load_n(&o->use_count, __ATOMIC_RELAXED) < 2)
        warn("freeing a tracked object twice at", o->address);
    {
        // A scan reads a block's bytes under this lock and only while the flag is set, so none
        // reads this block after the flag is cleared.
        spinlock_irqsave_guard g(&o->lock);
        o->flags &= ~leakdet_allocated;
    }
    leakdet_object_put(o);
}

// Returns the object whose range holds the address, with a reference the caller must drop, or
// null. With alias false only the block's first address will do: for a block at 0x1000, 0x1010
// warns and gives null. The reference is taken under the tree lock, while no delete can unlink the
// record.
leakdet_object* leakdet_object_find(uptr address, bool alias) {
    leakdet_object* o = nullptr;
    rcu_reader_enter();
    u32 f = rwlock_read_acquire_irqsave(&leakdet_tree_lock);
    if (address >= lowest && address < highest) {
        pstree_node* n = pstree_iter_next(&object_tree, nullptr, u32(address), u32(address), object_keys);
        o = n ? object_of(n) : nullptr;
    }
    if (o && !leakdet_object_get(o)) o = nullptr;
    rwlock_read_release_irqrestore(&leakdet_tree_lock, f);
    rcu_reader_exit();
    if (o && !alias && o->address != address) {
        warn("a lookup inside a tracked block at", address, o);
        leakdet_object_put(o);
        o = nullptr;
    }
    return o;
}

void leakdet_object_delete_at(uptr address) {
    leakdet_object* o = leakdet_object_find(address, false);
    if (!o) return;
    leakdet_object_delete(o);
    leakdet_object_put(o);
}

void leakdet_paint(uptr address, s32 min_count) {
    leakdet_object* o = leakdet_object_find(address, false);
    if (!o) {
        warn(min_count == -1 ? "painting black an untracked block at" : "painting grey an untracked block at", address);
        return;
    }
    {
        spinlock_irqsave_guard g(&o->lock);
        // A minimum of 0 makes the object grey whatever its count, so a scan starts from it as a
        // root; -1 makes it neither white nor grey, and the flag keeps object_scan from reading
        // it.
        o->min_count = min_count;
        if (min_count == -1) o->flags |= leakdet_no_scan;
    }
    leakdet_object_put(o);
}

int leakdet_scan_area_add(uptr address, u32 size, u32 alloc_flags) {
    leakdet_object* o = leakdet_object_find(address, true);
    if (!o) return -22;
    int err = 0;
    if (address + size > o->address + o->size) {
        err = -22;
    } else if (auto* a = static_cast<leakdet_scan_area*>(
                   slab_cache_alloc_plain(area_cache, (alloc_flags & 0xf0) | 0x11200))) {
        a->start = address;
        a->size = size;
        spinlock_irqsave_guard g(&o->lock);
        list_add_tail(&a->link, &o->scan_areas);
    } else {
        err = -12;
    }
    leakdet_object_put(o);
    return err;
}

bool leakdet_is_leak(const leakdet_object* o) {
    // The signed difference survives a wrap of the ticks. Allocated at 1000 with a minimum age of
    // 500, a block passes for a scan at 1500 (0) but not at 1499 (1). Allocated at 0xffffff00, the
    // sum wraps to 244, and a scan at 300 gives -56: old enough.
    return leakdet_is_white(o) && (o->flags & leakdet_allocated) &&
           s32(o->alloc_tick + leakdet_min_age_ticks - leakdet_last_scan_tick) <= 0;
}

}  // namespace kern
