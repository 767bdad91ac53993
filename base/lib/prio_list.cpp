// Priority-sorted lists.
#include "base/lib/prio_list.h"

namespace kern {

void prio_list_add(prio_list_node* node, prio_list_head* head) {
    list_init(&node->prio_link);
    // The first leader with a priority above ours; our node goes in front of it in both lists
    // (or at the ends when there is none).
    list_node* prio_pos = &head->prio_list;
    list_node* node_pos = &head->node_list;
    prio_list_node* same = nullptr;
    list_for_each_entry(lead, &head->prio_list, prio_list_node, prio_link) {
        if (lead->prio > node->prio) {
            prio_pos = &lead->prio_link;
            node_pos = &lead->node_link;
            break;
        }
        if (lead->prio == node->prio)
            same = lead;
    }
    if (!same)
        list_add_tail(&node->prio_link, prio_pos);
    list_add_tail(&node->node_link, node_pos);
}

void prio_list_del(prio_list_node* node, prio_list_head* head) {
    if (!list_empty(&node->prio_link)) {
        // It led its priority: the next node, if of the same priority, leads now.
        if (node->node_link.next != &head->node_list) {
            prio_list_node* next = list_entry(node->node_link.next, prio_list_node, node_link);
            if (next->prio == node->prio)
                list_add(&next->prio_link, &node->prio_link);
        }
        list_del_init(&node->prio_link);
    }
    list_del_init(&node->node_link);
}

}  // namespace kern
