// Matching a record against a built filter: leaves compare, inner nodes stop at the first
// child that decides them (a match under ||, a mismatch under &&), folded nodes run their
// leaves as a flat list.
#include "core/log/warn.h"
#include "trace/event_filter.h"
#include "trace/event_filter_walk.h"

namespace kern {

namespace {

int leaf_eval(filter_predicate* p, void* record) {
    if (KERN_WARN_ONCE_IF(!p->match)) return 0;
    return p->match(p, record);
}

bool decides(s32 op, int match) { return (op == filter_op_or) == (match != 0); }

}  // namespace

int filter_match(event_filter* filter, void* record) {
    if (!filter || !filter->used || !filter->root) return 1;
    filter_predicate* preds = filter->predicates;
    int match = 0;
    filter_tree_walk(preds, filter->root, [&](filter_predicate* p, filter_walk_move move) {
        switch (move) {
            case filter_walk_down:
                if (p->left == filter_leaf) {
                    match = leaf_eval(p, record);
                    return filter_walk_parent;
                }
                if (p->folded) {
                    for (u32 i = 0; i < u32(p->value); i++) {
                        match = leaf_eval(&preds[p->folded[i]], record);
                        if (decides(p->op, match)) break;
                    }
                    return filter_walk_parent;
                }
                return filter_walk_continue;
            case filter_walk_from_left:
                return decides(p->op, match) ? filter_walk_parent : filter_walk_continue;
            case filter_walk_from_right:
                return filter_walk_parent;
        }
        return filter_walk_parent;
    });
    return match;
}

}  // namespace kern
