#pragma once
// Singly headed hash chains: a bucket is one pointer, each link points back at the pointer
// that points at it, so an entry unlinks itself without knowing its bucket. The _published
// forms order the stores for readers walking the chain inside a read-copy-update section.
#include "base/lib/list.h"

namespace kern {

struct hash_link {
    hash_link* next;
    hash_link** pprev;
};

struct hash_head {
    hash_link* first;
};

inline void hash_link_init(hash_link* l) {
    l->next = nullptr;
    l->pprev = nullptr;
}
inline bool hash_link_unhashed(const hash_link* l) { return !l->pprev; }
inline bool hash_empty(const hash_head* h) { return !__atomic_load_n(&h->first, __ATOMIC_ACQUIRE); }

// Links at the head; a reader that sees the new first entry sees its next pointer too.
inline void hash_add_head_published(hash_link* l, hash_head* h) {
    hash_link* first = h->first;
    l->next = first;
    l->pprev = &h->first;
    if (first) first->pprev = &l->next;
    __atomic_store_n(&h->first, l, __ATOMIC_RELEASE);
}

// Unlinks; a reader standing on l can still follow l->next. The back pointer is poisoned.
inline void hash_del_published(hash_link* l) {
    hash_link* next = l->next;
    __atomic_store_n(l->pprev, next, __ATOMIC_RELEASE);
    if (next) next->pprev = l->pprev;
    l->pprev = reinterpret_cast<hash_link**>(list_poison_prev);
}

// l takes old's place in its chain; old's back pointer is poisoned.
inline void hash_replace_published(hash_link* old, hash_link* l) {
    hash_link* next = old->next;
    l->next = next;
    l->pprev = old->pprev;
    __atomic_store_n(l->pprev, l, __ATOMIC_RELEASE);
    if (next) next->pprev = &l->next;
    old->pprev = reinterpret_cast<hash_link**>(list_poison_prev);
}

inline hash_link* hash_next(const hash_link* l) { return __atomic_load_n(&l->next, __ATOMIC_ACQUIRE); }
inline hash_link* hash_first(const hash_head* h) { return __atomic_load_n(&h->first, __ATOMIC_ACQUIRE); }

}  // namespace kern
