#pragma once
// Intrusive circular doubly linked list. A list_node serves both as the list's anchor and as the
// link inside each entry; an empty list points at itself. Unlinked entries are poisoned so that
// a use after removal faults at a recognisable address.
#include "base/types.h"

namespace kern {

constexpr uptr list_poison_next = 0x00100100;
constexpr uptr list_poison_prev = 0x00200200;

struct list_node {
    list_node* next;
    list_node* prev;
};
static_assert(sizeof(list_node) == 2 * sizeof(void*));

#define KERN_LIST_HEAD_INIT(name) { &(name), &(name) }

// Entry that holds the link `member` at address ptr.
#define container_of(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)

inline void list_init(list_node* h) {
    h->next = h;
    h->prev = h;
}

inline void list_link_between(list_node* e, list_node* prev, list_node* next) {
    next->prev = e;
    e->next = next;
    e->prev = prev;
    prev->next = e;
}

// Insert e right after h (stack order).
inline void list_add(list_node* e, list_node* h) { list_link_between(e, h, h->next); }
// Insert e right before h, i.e. at the tail of the list h anchors (queue order).
inline void list_add_tail(list_node* e, list_node* h) { list_link_between(e, h->prev, h); }

inline void list_unlink(list_node* e) {
    e->next->prev = e->prev;
    e->prev->next = e->next;
}

inline void list_del(list_node* e) {
    list_unlink(e);
    e->next = reinterpret_cast<list_node*>(list_poison_next);
    e->prev = reinterpret_cast<list_node*>(list_poison_prev);
}

inline void list_del_init(list_node* e) {
    list_unlink(e);
    list_init(e);
}

inline bool list_empty(const list_node* h) { return h->next == h; }
inline bool list_is_singular(const list_node* h) { return !list_empty(h) && h->next == h->prev; }
inline bool list_is_first(const list_node* e, const list_node* h) { return e->prev == h; }
inline bool list_is_last(const list_node* e, const list_node* h) { return e->next == h; }
inline bool list_is_poisoned(const list_node* e) {
    return reinterpret_cast<uptr>(e->next) == list_poison_next &&
           reinterpret_cast<uptr>(e->prev) == list_poison_prev;
}

inline void list_replace(list_node* old, list_node* e) {
    e->next = old->next;
    e->next->prev = e;
    e->prev = old->prev;
    e->prev->next = e;
}

inline void list_move(list_node* e, list_node* h) {
    list_unlink(e);
    list_add(e, h);
}
inline void list_move_tail(list_node* e, list_node* h) {
    list_unlink(e);
    list_add_tail(e, h);
}

// Moves every entry of `from` in front of the first entry of `to`; `from` is left empty.
inline void list_splice_init(list_node* from, list_node* to) {
    if (list_empty(from))
        return;
    list_node* first = from->next;
    list_node* last = from->prev;
    list_node* at = to->next;
    first->prev = to;
    to->next = first;
    last->next = at;
    at->prev = last;
    list_init(from);
}
// Same, at the tail of `to`.
inline void list_splice_tail_init(list_node* from, list_node* to) {
    if (list_empty(from))
        return;
    list_node* first = from->next;
    list_node* last = from->prev;
    list_node* at = to->prev;
    first->prev = at;
    at->next = first;
    last->next = to;
    to->prev = last;
    list_init(from);
}

inline size_t list_count(const list_node* h) {
    size_t n = 0;
    for (const list_node* p = h->next; p != h; p = p->next)
        ++n;
    return n;
}

}  // namespace kern

// Walks over links; the _safe forms allow removing the current one.
#define list_for_each(pos, head) for (::kern::list_node* pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, tmp, head)                                         \
    for (::kern::list_node *pos = (head)->next, *tmp = pos->next; pos != (head); \
         pos = tmp, tmp = pos->next)
// Walks over entries: `pos` is declared as type*.
#define list_for_each_entry(pos, head, type, member)                     \
    for (type* pos = list_first_entry(head, type, member); &pos->member != (head); \
         pos = list_entry(pos->member.next, type, member))
#define list_for_each_entry_reverse(pos, head, type, member)            \
    for (type* pos = list_last_entry(head, type, member); &pos->member != (head); \
         pos = list_entry(pos->member.prev, type, member))
#define list_for_each_entry_safe(pos, tmp, head, type, member)                        \
    for (type *pos = list_first_entry(head, type, member),                             \
              *tmp = list_entry(pos->member.next, type, member);                       \
         &pos->member != (head); pos = tmp, tmp = list_entry(tmp->member.next, type, member))
