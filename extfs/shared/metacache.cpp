// The metadata block cache. One lock guards every cache's tables, the LRU list, the list of
// caches and each entry's hold and waiter counts; holders that must wait sleep on one queue
// and all are woken whenever an entry with waiters is let go, each rechecking its condition.
#include "extfs/shared/metacache.h"

#include "base/assertion.h"
#include "base/log.h"
#include "base/sched_api.h"
#include "base/spinlock.h"
#include "core/process/task_record.h"
#include "memory/objects/slab.h"
#include "sched/waits/mutex.h"
#include "sched/waits/wait.h"
#include "vfs/objects/superblock.h"

namespace kern {

namespace {

// Remembers which device block carries which 32-bit key, so that blocks can be found by number or
// by key. metacache_slot_new returns a slot held exclusively, metacache_slot_add enters it in both
// hash tables, and unhold or discard lets it go. A lookup by block takes the slot exclusively; a
// lookup by key takes a shared hold and can step on to the next match. A hashed slot without
// holders or waiters rests on the LRU list, where reuse, purge, teardown and reclaim pick it up.
// An unhashed one is freed when its last holder or waiter leaves.
constexpr u32 entry_flags = 0x120000;
constexpr u32 golden = 0x9E370001u;

spinlock cache_lock = SPINLOCK_INIT("metacache");
list_node caches = KERN_LIST_HEAD_INIT(caches);
list_node lru = KERN_LIST_HEAD_INIT(lru);
wait_head_record waiters = WAIT_HEAD_INIT(waiters);

// Reclaim asks the shrinker only while some cache exists: the first cache made registers it,
// the last one torn down takes it away again (registration sleeps, so not under the spin lock).
sleeping_mutex shrinker_mutex = SLEEPING_MUTEX_INIT(shrinker_mutex);
// Changed only under shrinker_mutex.
u32 live_caches;

// The top bits of the product (none for a one-bucket table).
u32 bucket(const metacache* c, u32 x) { return c->bucket_bits ? (x * golden) >> (32 - c->bucket_bits) : 0; }
u32 block_bucket(const metacache* c, block_device_record* dev, u64 block) {
    // The block number and the device address are cut to 32 bits just to choose a bucket; lookups
    // compare both in full.
    return bucket(c, u32(block) + u32(uptr(dev)));
}
u32 key_bucket(const metacache* c, u32 key) { return bucket(c, key); }

// Testing one link is enough, because a slot enters and leaves both tables together under the
// lock.
bool hashed(const metacache_slot* s) { return s->block_link.next != &s->block_link; }

void unhash(metacache_slot* s) {
    if (!hashed(s))
        return;
    list_del_init(&s->block_link);
    list_del_init(&s->key_link);
}

void lru_off(metacache_slot* s) {
    if (s->lru.next != &s->lru)
        list_del_init(&s->lru);
}

// Waits, with the lock dropped, until woken.
void sleep_locked(metacache_slot* s) {
    ++s->waiters;
    wait_entry_record w;
    wait_entry_init(&w, current_task(), wait_entry_default_wake);
    // Queued before the lock is dropped. A holder needs that lock to wake the queue, so its
    // wake-up cannot slip in before the sleeper is on it.
    wait_entry_prepare(&waiters, &w, task_state_uninterruptible);
    spinlock_release(&cache_lock);
    run_scheduler();
    wait_entry_finish(&waiters, &w);
    spinlock_acquire(&cache_lock);
    --s->waiters;
}

// Lets one holder go; the lock is held on entry and released here.
void release_locked(metacache_slot* s) {
    if (s->waiters)
        wait_queue_wake(&waiters, wake_mode_normal, 0, nullptr);
    s->hold = metacache_hold_after_release(s->hold);
    bool forget = false;
    // A waiter takes over the duty: it either uses the slot or, finding it unhashed, releases it
    // again and so comes through here.
    if (!s->hold && !s->waiters) {
        if (hashed(s))
            list_add_tail(&s->lru, &lru);
        else
            forget = true;
    }
    spinlock_release(&cache_lock);
    if (forget)
        metacache_slot_forget(s);
}

void free_list(list_node* gone) {
    while (!list_empty(gone)) {
        metacache_slot* s = list_first_entry(gone, metacache_slot, lru);
        list_del_init(&s->lru);
        metacache_slot_forget(s);
    }
}

// Collects the unused entries the filter picks (at most `limit`), unhashing them.
template <typename F>
void collect(list_node* gone, u32 limit, F pick) {
    // Slots on this list have no holder or waiter, and the longest unused come first. Unhashing
    // them under the lock makes them unreachable, so the caller can free them after dropping it.
    // `limit` counts the slots taken, not those looked at.
    list_for_each_safe(pos, tmp, &lru) {
        if (!limit)
            break;
        metacache_slot* s = list_entry(pos, metacache_slot, lru);
        if (!pick(s))
            continue;
        list_move_tail(&s->lru, gone);
        unhash(s);
        --limit;
    }
}

metacache_slot* key_search(metacache* c, list_node* from, block_device_record* dev, u32 key) {
    list_node* head = &c->key_hash[key_bucket(c, key)];
    // `from` is the bucket head for a first search or the previous match's link for a next one;
    // both walks end at the head.
    for (list_node* pos = from->next; pos != head; pos = pos->next) {
        metacache_slot* s = list_entry(pos, metacache_slot, key_link);
        if (s->device != dev || s->key != key)
            continue;
        lru_off(s);
        // Counted before waiting, so a lookup by block that wants the slot exclusively has to wait
        // for this reader too.
        ++s->hold;
        while (s->hold > metacache_shared_max)
            sleep_locked(s);
        if (!hashed(s)) {
            release_locked(s);
            // release_locked dropped the lock, but callers of key_search expect to hold it on
            // return. The -eagain tells them the slot was unhashed during the wait and the search
            // must start over.
            spinlock_acquire(&cache_lock);
            return err_ptr<metacache_slot>(-eagain);
        }
        return s;
    }
    return nullptr;
}

}  // namespace

shrink_callback_record metacache_shrinker = {metacache_reclaim_cb, 1, 0, {}, 0};

metacache* metacache_setup(const char* name, u32 bits) {
    auto* c = static_cast<metacache*>(sized_alloc(sizeof(metacache), alloc_kernel | alloc_zero));
    if (!c)
        return nullptr;
    c->name = name;
    c->bucket_bits = bits;
    // Six bits give 64 buckets and a limit of 1024 entries.
    c->max_entries = (1u << bits) * 16;
    u32 n = 1u << bits;
    c->block_hash = static_cast<list_node*>(sized_alloc(n * sizeof(list_node), alloc_kernel));
    c->key_hash = static_cast<list_node*>(sized_alloc(n * sizeof(list_node), alloc_kernel));
    c->entries = c->block_hash && c->key_hash
                     ? slab_cache_create(name, sizeof(metacache_slot), 0, entry_flags, nullptr)
                     : nullptr;
    // `entries` is also null when either table could not be allocated, so this one test covers all
    // three.
    if (!c->entries) {
        object_free(c->block_hash);
        object_free(c->key_hash);
        object_free(c);
        return nullptr;
    }
    for (u32 i = 0; i < n; ++i) {
        list_init(&c->block_hash[i]);
        list_init(&c->key_hash[i]);
    }
    mutex_acquire(&shrinker_mutex);
    if (live_caches++ == 0)
        shrink_callback_register(&metacache_shrinker);
    spinlock_acquire(&cache_lock);
    list_add(&c->link, &caches);
    spinlock_release(&cache_lock);
    mutex_release(&shrinker_mutex);
    return c;
}

void metacache_teardown(metacache* c) {
    list_node gone;
    list_init(&gone);
    spinlock_acquire(&cache_lock);
    collect(&gone, ~0u, [c](metacache_slot* s) { return s->cache == c; });
    // Off the list of caches before it is freed, because the reclaim callback walks that list
    // under the same lock.
    list_del(&c->link);
    spinlock_release(&cache_lock);
    free_list(&gone);
    mutex_acquire(&shrinker_mutex);
    KERN_ASSERT(live_caches > 0);
    if (--live_caches == 0)
        shrink_callback_unregister(&metacache_shrinker);
    mutex_release(&shrinker_mutex);
    u32 left = __atomic_load_n(&c->count, __ATOMIC_ACQUIRE);
    if (left)
        log_printf("<3>metacache: %s still holds %u entries at teardown\n", c->name, left);
    slab_cache_destroy(c->entries);
    object_free(c->block_hash);
    object_free(c->key_hash);
    object_free(c);
}

// The limit is soft: at max_entries an unused slot of this cache is reused if there is one,
// otherwise a new one is still allocated. A reused slot is already in the count. Either way nobody
// else can find the slot until metacache_slot_add.
metacache_slot* metacache_slot_new(metacache* c, allocation_flags flags) {
    metacache_slot* s = nullptr;
    if (__atomic_load_n(&c->count, __ATOMIC_ACQUIRE) >= c->max_entries) {
        // Reuse only an entry of this cache: another cache's would stay hashed in its tables.
        spinlock_acquire(&cache_lock);
        list_for_each(pos, &lru) {
            metacache_slot* t = list_entry(pos, metacache_slot, lru);
            if (t->cache == c) {
                s = t;
                break;
            }
        }
        if (s) {
            list_del_init(&s->lru);
            unhash(s);
        }
        spinlock_release(&cache_lock);
    }
    if (!s) {
        s = static_cast<metacache_slot*>(slab_cache_alloc_plain(c->entries, flags));
        if (!s)
            return nullptr;
        __atomic_fetch_add(&c->count, 1u, __ATOMIC_ACQ_REL);
        list_init(&s->lru);
        list_init(&s->block_link);
        list_init(&s->key_link);
        s->cache = c;
        s->waiters = 0;
        s->device = nullptr;
        s->block = 0;
        s->key = 0;
    }
    s->hold = metacache_exclusive;
    return s;
}

// A device and block pair appears once per cache, while many blocks may share a key. On -ebusy the
// slot is unchanged and still held, so the caller has to let it go.
int metacache_slot_add(metacache_slot* s, block_device_record* dev, u64 block, u32 key) {
    metacache* c = s->cache;
    spinlock_acquire(&cache_lock);
    list_node* bh = &c->block_hash[block_bucket(c, dev, block)];
    list_for_each(pos, bh) {
        metacache_slot* t = list_entry(pos, metacache_slot, block_link);
        if (t->device == dev && t->block == block) {
            spinlock_release(&cache_lock);
            return -ebusy;
        }
    }
    // Takes a slot that is already entered out of its old buckets before its block and key change.
    unhash(s);
    s->device = dev;
    s->block = block;
    s->key = key;
    list_add(&s->block_link, bh);
    list_add(&s->key_link, &c->key_hash[key_bucket(c, key)]);
    spinlock_release(&cache_lock);
    return 0;
}

metacache_slot* metacache_slot_acquire(metacache* c, block_device_record* dev, u64 block) {
    spinlock_acquire(&cache_lock);
    list_node* bh = &c->block_hash[block_bucket(c, dev, block)];
    metacache_slot* s = nullptr;
    list_for_each(pos, bh) {
        metacache_slot* t = list_entry(pos, metacache_slot, block_link);
        if (t->device == dev && t->block == block) {
            s = t;
            break;
        }
    }
    if (!s) {
        spinlock_release(&cache_lock);
        return nullptr;
    }
    lru_off(s);
    while (s->hold)
        sleep_locked(s);
    s->hold = metacache_exclusive;
    // The slot may have been discarded during the wait. It no longer stands for the block then, so
    // it is let go and the answer is null.
    if (!hashed(s)) {
        release_locked(s);
        return nullptr;
    }
    spinlock_release(&cache_lock);
    return s;
}

metacache_slot* metacache_key_first(metacache* c, block_device_record* dev, u32 key) {
    spinlock_acquire(&cache_lock);
    metacache_slot* s = key_search(c, &c->key_hash[key_bucket(c, key)], dev, key);
    spinlock_release(&cache_lock);
    return s;
}

metacache_slot* metacache_key_next(metacache_slot* prev, block_device_record* dev, u32 key) {
    metacache* c = prev->cache;
    spinlock_acquire(&cache_lock);
    metacache_slot* s = key_search(c, &prev->key_link, dev, key);
    // Let go only after the search, because the walk starts from this slot's key link. This also
    // drops the lock.
    release_locked(prev);
    return s;
}

void metacache_slot_unhold(metacache_slot* s) {
    spinlock_acquire(&cache_lock);
    release_locked(s);
}

void metacache_slot_discard(metacache_slot* s) {
    spinlock_acquire(&cache_lock);
    // Once unhashed, the slot is freed by the release below, or by the last waiter after it wakes
    // and finds it unhashed.
    unhash(s);
    release_locked(s);
}

void metacache_device_purge(block_device_record* dev) {
    list_node gone;
    list_init(&gone);
    spinlock_acquire(&cache_lock);
    // Takes only slots resting on the LRU list; those still held or waited for stay hashed.
    collect(&gone, ~0u, [dev](metacache_slot* s) { return s->device == dev; });
    spinlock_release(&cache_lock);
    free_list(&gone);
}

long metacache_reclaim_cb(shrink_callback_record*, shrink_request* request) {
    list_node gone;
    list_init(&gone);
    spinlock_acquire(&cache_lock);
    collect(&gone, request->scan_count, [](metacache_slot*) { return true; });
    spinlock_release(&cache_lock);
    free_list(&gone);
    // Counted after the free: reclaim takes the drop between two answers as what a pass freed.
    u64 total = 0;
    spinlock_acquire(&cache_lock);
    list_for_each(pos, &caches) total += __atomic_load_n(&list_entry(pos, metacache, link)->count, __ATOMIC_ACQUIRE);
    spinlock_release(&cache_lock);
    // The division comes first: 250 entries at a pressure of 100 give 200, and fewer than 100
    // entries give 0.
    return long((total / 100) * cache_reclaim_pressure);
}

void metacache_slot_forget(metacache_slot* s) {
    // Read before the free, as the slot cannot be touched after it.
    metacache* c = s->cache;
    cache_object_free(c->entries, s);
    __atomic_fetch_sub(&c->count, 1u, __ATOMIC_ACQ_REL);
}

}  // namespace kern
