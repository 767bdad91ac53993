#pragma once
// Priority-sorted lists: ascending priority value (lower is more urgent), first in first out
// among equal priorities. Every node is on the full list (node_link); the first node of each
// distinct priority is also on the short list (prio_link), so an insertion steps over one node
// per priority rather than over every node:
//
//   head ─ [3a] ─ [3b] ─ [5a] ─ [7a] ─ [7b]     node_link (all nodes)
//          [3a] ─────────[5a] ─ [7a]            prio_link (one per priority)
#include "base/lib/list.h"
#include "base/types.h"

namespace kern {

struct prio_list_head {
    list_node prio_list;
    list_node node_list;
};

struct prio_list_node {
    int prio;
    list_node prio_link;
    list_node node_link;
};

#define KERN_PRIO_LIST_HEAD_INIT(name) {KERN_LIST_HEAD_INIT((name).prio_list), KERN_LIST_HEAD_INIT((name).node_list)}

inline void prio_list_head_init(prio_list_head* h) {
    list_init(&h->prio_list);
    list_init(&h->node_list);
}
inline void prio_list_node_init(prio_list_node* n, int prio) {
    n->prio = prio;
    list_init(&n->prio_link);
    list_init(&n->node_link);
}
inline bool prio_list_empty(const prio_list_head* h) { return list_empty(&h->node_list); }
inline prio_list_node* prio_list_first(const prio_list_head* h) {
    return list_first_entry(&h->node_list, prio_list_node, node_link);
}
inline prio_list_node* prio_list_last(const prio_list_head* h) {
    return list_last_entry(&h->node_list, prio_list_node, node_link);
}
// The node after n, or null at the end.
inline prio_list_node* prio_list_next(const prio_list_head* h, const prio_list_node* n) {
    return n->node_link.next == &h->node_list ? nullptr : list_entry(n->node_link.next, prio_list_node, node_link);
}
inline bool prio_list_node_queued(const prio_list_node* n) { return !list_empty(&n->node_link); }

void prio_list_add(prio_list_node* node, prio_list_head* head);
void prio_list_del(prio_list_node* node, prio_list_head* head);

}  // namespace kern
