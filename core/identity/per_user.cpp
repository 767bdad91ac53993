// Per-user records in the initial user namespace's table.
#include "core/identity/per_user.h"

#include "base/hw.h"
#include "base/security_hooks.h"
#include "memory/objects/slab.h"

namespace kern {

user_namespace initial_user_namespace;
per_user_record root_user_record;
spinlock per_user_lock = SPINLOCK_INIT("per_user_lock");

namespace {
slab_cache_record* per_user_cache;

hash_head* bucket_of(user_namespace* ns, u32 uid) { return &ns->user_buckets[user_hash_bucket(uid)]; }

void user_record_free(per_user_record* rec) {
    key_put(rec->user_keyring);
    key_put(rec->session_keyring);
    cache_object_free(per_user_cache, rec);
}
}  // namespace

int per_user_init() {
    initial_user_namespace = {};
    initial_user_namespace.ref_count = 1;
    root_user_record = {};
    root_user_record.ref_count = 1;  // the table's own, never dropped
    root_user_record.user_ns = &initial_user_namespace;
    initial_user_namespace.creator = &root_user_record;
    hash_add_head_published(&root_user_record.hash, bucket_of(&initial_user_namespace, 0));
    per_user_cache = slab_cache_create("per_user", sizeof(per_user_record), 0, slab_hwcache_align, nullptr);
    return per_user_cache ? 0 : -enomem;
}

per_user_record* user_record_lookup(u32 uid, hash_head* bucket) {
    for (hash_link* l = hash_first(bucket); l; l = hash_next(l)) {
        auto* rec = container_of(l, per_user_record, hash);
        if (rec->uid == uid) return user_record_get(rec);
    }
    return nullptr;
}

per_user_record* user_record_find(u32 uid) {
    u32 flags = spinlock_acquire_irqsave(&per_user_lock);
    per_user_record* rec = user_record_lookup(uid, bucket_of(&initial_user_namespace, uid));
    spinlock_release_irqrestore(&per_user_lock, flags);
    return rec;
}

per_user_record* user_record_get_or_add(user_namespace* ns, u32 uid) {
    // Every user lives in the initial namespace's table in this system.
    (void)ns;
    hash_head* bucket = bucket_of(&initial_user_namespace, uid);
    spinlock_acquire_irq(&per_user_lock);
    per_user_record* rec = user_record_lookup(uid, bucket);
    spinlock_release_irq(&per_user_lock);
    if (rec) return rec;

    auto* fresh = static_cast<per_user_record*>(slab_cache_alloc_plain(per_user_cache, alloc_kernel | alloc_zero));
    if (!fresh) return nullptr;
    fresh->uid = uid;
    fresh->ref_count = 1;
    fresh->user_ns = &initial_user_namespace;
    spinlock_acquire_irq(&per_user_lock);
    rec = user_record_lookup(uid, bucket);
    if (!rec) {
        hash_add_head_published(&fresh->hash, bucket);
        rec = fresh;
        fresh = nullptr;
    }
    spinlock_release_irq(&per_user_lock);
    if (fresh) user_record_free(fresh);  // another task added the user meanwhile
    return rec;
}

void user_record_put(per_user_record* rec) {
    if (!rec) return;
    u32 flags = irq_save();
    // Decrease, and take the lock only for the last reference, so that a lookup can never
    // find a record on its way out.
    s32 c = __atomic_load_n(&rec->ref_count, __ATOMIC_RELAXED);
    while (c > 1)
        if (__atomic_compare_exchange_n(&rec->ref_count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            irq_restore(flags);
            return;
        }
    spinlock_acquire(&per_user_lock);
    if (__atomic_sub_fetch(&rec->ref_count, 1, __ATOMIC_ACQ_REL) != 0) {
        spinlock_release(&per_user_lock);
        irq_restore(flags);
        return;
    }
    hash_del_published(&rec->hash);
    spinlock_release(&per_user_lock);
    irq_restore(flags);
    user_record_free(rec);
}

}  // namespace kern
