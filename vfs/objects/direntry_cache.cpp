// The directory-entry cache: allocation and freeing, the hash with its bit-locked buckets,
// lock-free and locked lookups, instantiation and aliases.
#include "vfs/objects/direntry.h"
#include "vfs/objects/direntry_internal.h"
#include "vfs/objects/direntry_lookup.h"

#include "base/assertion.h"
#include "base/lib/string.h"
#include "base/percpu.h"
#include "base/preempt.h"
#include "base/vfs_security_hooks.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "sched/rcu/rcu.h"
#include "vfs/objects/inode.h"
#include "vfs/objects/superblock.h"

namespace kern {

uptr direntry_hash_detail::hash_table[1u << direntry_hash_detail::hash_shift];
seq_lock_record path_rename_sequence = {0, SPINLOCK_INIT("path_rename_sequence")};
direntry_stats_record direntry_stats;

namespace {

using namespace direntry_hash_detail;

KERN_PERCPU(s32, direntry_count);

void count_add(s32 d) {
    preempt_disable();
    this_cpu(direntry_count) += d;
    preempt_enable();
}

// Links at the head of a locked bucket's chain.
void chain_add(direntry* e, uptr* bucket) {
    direntry_hash_link* first = chain_first(bucket);
    e->hash.next = first;
    if (first)
        first->back = &e->hash.next;
    e->hash.back = reinterpret_cast<direntry_hash_link**>(bucket);
    __atomic_store_n(bucket, uptr(&e->hash) | 1, __ATOMIC_RELEASE);
}

// Unlinks from a locked bucket's chain; the next pointer stays for readers walking past.
void chain_remove(direntry* e, uptr* bucket) {
    direntry_hash_link* next = e->hash.next;
    if (reinterpret_cast<uptr*>(e->hash.back) == bucket)
        __atomic_store_n(bucket, uptr(next) | 1, __ATOMIC_RELEASE);
    else
        __atomic_store_n(e->hash.back, next, __ATOMIC_RELEASE);
    if (next)
        next->back = e->hash.back;
    e->hash.back = nullptr;
}

uptr* bucket_for(direntry* e) {
    return (e->flags & de_disconnected) ? &e->sb->disconnected : bucket_of(e->parent, e->name.hash);
}

void sequence_raise(direntry* e, u32 by) {
    KERN_ASSERT(spinlock_is_held(&e->lock));
    __atomic_store_n(&e->sequence, e->sequence + by, __ATOMIC_RELEASE);
}

void free_now(direntry* e) {
    KERN_WARN_IF(!list_empty(&e->alias_link));
    if (e->name.name != e->inline_name)
        object_free(e->name.name);
    object_free(e);
}

void free_rcu(rcu_callback_head* head) { free_now(container_of(head, direntry, rcu)); }

bool parent_watched(const direntry* e) {
    const inode_record* pi = e->parent->inode;
    return pi && (pi->notify_mask & (1u << 27)) && (pi->notify_mask & 0x3ff);
}

const name_record disconnected_name = {0, 1, "/"};

}  // namespace

void bucket_lock(uptr* bucket) {
    preempt_disable();
    while (__atomic_fetch_or(bucket, uptr(1), __ATOMIC_ACQUIRE) & 1) {
        preempt_enable();
        while (__atomic_load_n(bucket, __ATOMIC_RELAXED) & 1)
            cpu_relax();
        preempt_disable();
    }
}

void bucket_unlock(uptr* bucket) {
    KERN_ASSERT(__atomic_load_n(bucket, __ATOMIC_RELAXED) & 1);
    __atomic_fetch_and(bucket, ~uptr(1), __ATOMIC_RELEASE);
    preempt_enable();
}

name_record name_record_of(const char* name) {
    u32 n = u32(strlen(name));
    return {name_hash_words(name, n), n, name};
}

direntry* direntry_alloc(superblock_record* sb, const name_record* name) {
    auto* e = static_cast<direntry*>(sized_alloc(sizeof(direntry), alloc_kernel));
    if (!e)
        return nullptr;
    char* bytes = e->inline_name;
    if (name->length >= direntry_inline_name) {
        bytes = static_cast<char*>(sized_alloc(name->length + 1, alloc_kernel));
        if (!bytes) {
            object_free(e);
            return nullptr;
        }
    }
    memcpy(bytes, name->name, name->length);
    bytes[name->length] = 0;
    e->name = {name->hash, name->length, bytes};
    e->count = 1;
    e->flags = 0;
    spinlock_init(&e->lock, "direntry.lock");
    e->sequence = 0;
    e->inode = nullptr;
    e->parent = e;
    e->sb = sb;
    e->time = 0;
    e->private_data = nullptr;
    e->hash = {nullptr, nullptr};
    list_init(&e->unused_link);
    list_init(&e->child_link);
    list_init(&e->children);
    list_init(&e->alias_link);
    e->ops = nullptr;
    direntry_ops_set(e, sb->default_entry_ops);
    count_add(1);
    return e;
}

direntry* direntry_alloc_child(direntry* parent, const name_record* name) {
    direntry* e = direntry_alloc(parent->sb, name);
    if (!e)
        return nullptr;
    spinlock_guard g(&parent->lock);
    parent->count++;
    e->parent = parent;
    list_add(&e->child_link, &parent->children);
    return e;
}

direntry* direntry_alloc_named(direntry* parent, const char* name) {
    name_record n = name_record_of(name);
    return direntry_alloc_child(parent, &n);
}

direntry* direntry_alloc_pseudo(superblock_record* sb, const name_record* name) {
    direntry* e = direntry_alloc(sb, name);
    if (e)
        e->flags |= de_disconnected;
    return e;
}

direntry* direntry_make_root(inode_record* inode) {
    if (!inode)
        return nullptr;
    name_record root = {0, 1, "/"};
    direntry* e = direntry_alloc(inode->sb, &root);
    if (!e) {
        inode_put(inode);
        return nullptr;
    }
    direntry_instantiate(e, inode);
    return e;
}

void direntry_ops_set(direntry* e, const direntry_ops* ops) {
    KERN_WARN_ONCE_IF(e->ops);
    KERN_WARN_ONCE_IF(e->flags & (de_op_hash | de_op_compare | de_op_revalidate | de_op_delete));
    e->ops = ops;
    if (!ops)
        return;
    if (ops->hash)
        e->flags |= de_op_hash;
    if (ops->compare)
        e->flags |= de_op_compare;
    if (ops->revalidate)
        e->flags |= de_op_revalidate;
    if (ops->delete_test)
        e->flags |= de_op_delete;
    if (ops->prune)
        e->flags |= de_op_prune;
}

direntry* direntry_hold(direntry* e) {
    spinlock_guard g(&e->lock);
    e->count++;
    return e;
}

direntry* direntry_parent_get(direntry* e) {
    for (;;) {
        rcu_reader_enter();
        direntry* p = __atomic_load_n(&e->parent, __ATOMIC_ACQUIRE);
        spinlock_acquire(&p->lock);
        if (__atomic_load_n(&e->parent, __ATOMIC_ACQUIRE) != p) {
            spinlock_release(&p->lock);
            rcu_reader_exit();
            continue;
        }
        KERN_ASSERT(p->count);
        p->count++;
        spinlock_release(&p->lock);
        rcu_reader_exit();
        return p;
    }
}

direntry* direntry_lookup_rcu(const direntry* parent, const name_record* name, u32* sequence, inode_record** inode) {
    return direntry_lookup_rcu_inline(parent, name, sequence, inode);
}

direntry* direntry_lookup_locked(const direntry* parent, const name_record* name) {
    direntry* found = nullptr;
    rcu_reader_enter();
    uptr* bucket = bucket_of(parent, name->hash);
    for (direntry_hash_link* l = chain_first(bucket); l; l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
        direntry* e = entry_of(l);
        if (__atomic_load_n(&e->name.hash, __ATOMIC_RELAXED) != name->hash)
            continue;
        spinlock_acquire(&e->lock);
        if (e->parent == parent && direntry_is_hashed(e) &&
            name_matches<false>(parent, parent->inode, e, e->inode, e->name.length, e->name.name, name)) {
            e->count++;
            spinlock_release(&e->lock);
            found = e;
            break;
        }
        spinlock_release(&e->lock);
    }
    rcu_reader_exit();
    return found;
}

direntry* direntry_lookup(const direntry* parent, const name_record* name) {
    for (;;) {
        u32 s = seq_read_begin(&path_rename_sequence.sequence);
        direntry* e = direntry_lookup_locked(parent, name);
        if (e)
            return e;
        // A rename may have moved the entry between buckets behind our walk.
        if (!seq_read_retry(&path_rename_sequence.sequence, s))
            return nullptr;
    }
}

direntry* direntry_hash_lookup(direntry* parent, name_record* name) {
    name->hash = name_hash_words(name->name, name->length);
    if (parent->flags & de_op_hash) {
        if (parent->ops->hash(parent, parent->inode, name) < 0)
            return nullptr;
    }
    return direntry_lookup(parent, name);
}

u32 direntry_inode_number_find(direntry* dir, name_record* name) {
    direntry* e = direntry_hash_lookup(dir, name);
    if (!e)
        return 0;
    u32 n = e->inode ? e->inode->number : 0;
    direntry_put(e);
    return n;
}

void direntry_rehash(direntry* e) {
    spinlock_guard g(&e->lock);
    KERN_ASSERT(!direntry_is_hashed(e));
    uptr* bucket = bucket_of(e->parent, e->name.hash);
    bucket_lock(bucket);
    e->flags |= de_rcu_access;
    chain_add(e, bucket);
    bucket_unlock(bucket);
}

void direntry_hash_out(direntry* e) {
    uptr* bucket = bucket_for(e);
    bucket_lock(bucket);
    chain_remove(e, bucket);
    bucket_unlock(bucket);
}

void direntry_hash_in_at(direntry* e, direntry* parent, u32 hash) {
    uptr* bucket = bucket_of(parent, hash);
    bucket_lock(bucket);
    e->flags |= de_rcu_access;
    chain_add(e, bucket);
    bucket_unlock(bucket);
}

void direntry_unhash_locked(direntry* e) {
    if (!direntry_is_hashed(e))
        return;
    uptr* bucket = bucket_for(e);
    bucket_lock(bucket);
    chain_remove(e, bucket);
    bucket_unlock(bucket);
    sequence_raise(e, 2);
}

void direntry_unhash(direntry* e) {
    spinlock_guard g(&e->lock);
    direntry_unhash_locked(e);
}

void direntry_clear_needs_lookup(direntry* e) {
    spinlock_guard g(&e->lock);
    direntry_unhash_locked(e);
    e->flags &= ~de_need_lookup;
}

void direntry_instantiate_locked(direntry* e, inode_record* inode) {
    {
        spinlock_guard g(&e->lock);
        if (inode) {
            if (inode->flags & inode_flag_automount)
                e->flags |= de_need_automount;
            list_add(&e->alias_link, &inode->aliases);
        }
        e->inode = inode;
        sequence_raise(e, 2);
    }
    spinlock_guard g(&e->lock);
    if (!direntry_is_root(e) && parent_watched(e))
        e->flags |= de_parent_watched;
    else
        e->flags &= ~de_parent_watched;
}

void direntry_instantiate(direntry* e, inode_record* inode) {
    KERN_ASSERT(list_empty(&e->alias_link));
    if (inode)
        spinlock_acquire(&inode->lock);
    direntry_instantiate_locked(e, inode);
    if (inode)
        spinlock_release(&inode->lock);
    sechook_direntry_instantiate(e, inode);
}

direntry* direntry_instantiate_unique(direntry* e, inode_record* inode) {
    KERN_ASSERT(list_empty(&e->alias_link));
    if (!inode) {
        direntry_instantiate_locked(e, nullptr);
        sechook_direntry_instantiate(e, nullptr);
        return nullptr;
    }
    spinlock_acquire(&inode->lock);
    list_for_each_entry(a, &inode->aliases, direntry, alias_link) {
        if (a->parent != e->parent || a->name.hash != e->name.hash || a->name.length != e->name.length ||
            !names_equal(a->name.name, e->name.name, e->name.length))
            continue;
        direntry_hold(a);
        KERN_ASSERT(!direntry_is_hashed(a));
        spinlock_release(&inode->lock);
        inode_put(inode);
        return a;
    }
    direntry_instantiate_locked(e, inode);
    spinlock_release(&inode->lock);
    sechook_direntry_instantiate(e, inode);
    return nullptr;
}

direntry* direntry_find_alias_locked(inode_record* inode, bool want_disconnected) {
    bool dir = mode_is_dir(inode->mode);
again:
    direntry* fallback = nullptr;
    list_for_each_entry(a, &inode->aliases, direntry, alias_link) {
        spinlock_acquire(&a->lock);
        if (dir || direntry_is_hashed(a)) {
            if (direntry_is_root(a) && (a->flags & de_disconnected)) {
                if (!fallback)
                    fallback = a;
            } else if (!want_disconnected) {
                a->count++;
                spinlock_release(&a->lock);
                return a;
            }
        }
        spinlock_release(&a->lock);
    }
    if (fallback) {
        spinlock_guard g(&fallback->lock);
        if (dir || direntry_is_hashed(fallback)) {
            fallback->count++;
            return fallback;
        }
        goto again;
    }
    return nullptr;
}

direntry* direntry_find_alias(inode_record* inode) {
    if (list_empty(&inode->aliases))
        return nullptr;
    spinlock_guard g(&inode->lock);
    return direntry_find_alias_locked(inode, false);
}

direntry* direntry_find_any_alias(inode_record* inode) {
    spinlock_guard g(&inode->lock);
    if (list_empty(&inode->aliases))
        return nullptr;
    return direntry_hold(list_first_entry(&inode->aliases, direntry, alias_link));
}

direntry* direntry_obtain_alias(inode_record* inode) {
    if (!inode)
        return err_ptr<direntry>(-estale);
    if (is_err(inode))
        return reinterpret_cast<direntry*>(inode);
    if (direntry* a = direntry_find_any_alias(inode)) {
        sechook_direntry_instantiate(a, inode);
        inode_put(inode);
        return a;
    }
    direntry* tmp = direntry_alloc(inode->sb, &disconnected_name);
    if (!tmp) {
        inode_put(inode);
        return err_ptr<direntry>(-enomem);
    }
    spinlock_acquire(&inode->lock);
    if (!list_empty(&inode->aliases)) {
        direntry* a = direntry_hold(list_first_entry(&inode->aliases, direntry, alias_link));
        spinlock_release(&inode->lock);
        direntry_put(tmp);
        sechook_direntry_instantiate(a, inode);
        inode_put(inode);
        return a;
    }
    spinlock_acquire(&tmp->lock);
    tmp->flags |= de_disconnected;
    tmp->inode = inode;
    list_add(&tmp->alias_link, &inode->aliases);
    uptr* list = &inode->sb->disconnected;
    bucket_lock(list);
    chain_add(tmp, list);
    bucket_unlock(list);
    spinlock_release(&tmp->lock);
    spinlock_release(&inode->lock);
    sechook_direntry_instantiate(tmp, inode);
    return tmp;
}

void direntry_name_case_update(direntry* e, const name_record* name) {
    KERN_ASSERT(e->parent->inode && mutex_is_held(&e->parent->inode->mutex));
    KERN_ASSERT(name->length == e->name.length);
    spinlock_guard g(&e->lock);
    seq_write_begin(&e->sequence);
    memcpy(const_cast<char*>(e->name.name), name->name, name->length);
    seq_write_end(&e->sequence);
}

int direntry_validate(direntry* e, direntry* parent) {
    spinlock_guard g(&parent->lock);
    list_for_each_entry(c, &parent->children, direntry, child_link) {
        if (c == e) {
            direntry_hold(e);
            return 1;
        }
    }
    return 0;
}

void direntry_stats_refresh() {
    s32 sum = 0;
    for (int c = 0; c < max_cpus; ++c)
        sum += *per_cpu_ptr(&direntry_count, c);
    direntry_stats.total = sum < 0 ? 0 : sum;
}

void direntry_free(direntry* e) {
    KERN_ASSERT(e->count == 0);
    count_add(-1);
    if (e->ops && e->ops->release)
        e->ops->release(e);
    if (!(e->flags & de_rcu_access))
        free_now(e);
    else
        rcu_defer_call(&e->rcu, free_rcu);
}

#if !KERN_IMAGE
void direntry_hash_reset() { __builtin_memset(hash_table, 0, sizeof hash_table); }
#endif

}  // namespace kern
