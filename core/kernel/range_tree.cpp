// The range trees: insertion under a parent, insertion over records a new one covers,
// unlinking, moving, detaching, and the search for free space inside a root.
#include "core/kernel/range_tree.h"

#include "base/assertion.h"
#include "base/log.h"
#include "core/log/warn.h"
#include "memory/objects/sized_alloc.h"
#include "sched/waits/wait.h"
#include "x86/cpu/firmware_queries.h"

namespace kern {

const char range_system_ram_name[] = "system RAM";

range_record memory_resource_root = {.start = 0, .end = ~0ull, .name = "memory", .flags = range_flag_memory};
range_record port_resource_root = {.start = 0, .end = 0xffff, .name = "ports"};
rwlock range_tree_lock = RWLOCK_INIT("range_tree_lock");
wait_head_record shared_region_wait_queue = WAIT_HEAD_INIT(shared_region_wait_queue);
u32 strict_memory_device_access;

range_record* range_record_alloc() {
    return static_cast<range_record*>(sized_alloc(sizeof(range_record), alloc_kernel | alloc_zero));
}

range_record* range_child_insert(range_record* parent, range_record* record) {
    if (record->end < record->start || record->start < parent->start || record->end > parent->end)
        return parent;
    range_record** link = &parent->child;
    for (;;) {
        range_record* k = *link;
        if (!k || k->start > record->end) {
            record->sibling = k;
            *link = record;
            record->parent = parent;
            return nullptr;
        }
        link = &k->sibling;
        if (k->end < record->start)
            continue;
        return k;
    }
}

range_record* range_request(range_record* parent, range_record* record) {
    rwlock_write_guard g(range_tree_lock);
    return range_child_insert(parent, record);
}

int range_request_checked(range_record* parent, range_record* record) {
    return range_request(parent, record) ? -ebusy : 0;
}

// The new record R takes the place of the run of siblings first .. last it covers:
//
//   P: [a] [first] [..] [last] [b]   ->   P: [a] [R] [b]
//                                              R: [first] [..] [last]
range_record* range_insert_over(range_record* parent, range_record* record) {
    range_record* first;
    for (;;) {
        first = range_child_insert(parent, record);
        if (!first || first == parent)
            return first;
        if (first == record) {
            KERN_WARN_IF_FMT(true, "range %s already in the tree\n", record->name ? record->name : "");
            return first;
        }
        if (first->start > record->start || first->end < record->end ||
            (first->start == record->start && first->end == record->end))
            break;
        parent = first;
    }
    range_record* last = first;
    for (;;) {
        if (last->start < record->start || last->end > record->end)
            return last;
        if (!last->sibling || last->sibling->start > record->end)
            break;
        last = last->sibling;
    }
    record->parent = parent;
    record->sibling = last->sibling;
    record->child = first;
    last->sibling = nullptr;
    for (range_record* c = first; c; c = c->sibling) c->parent = record;
    range_record** link = &parent->child;
    while (*link != first) link = &(*link)->sibling;
    *link = record;
    return nullptr;
}

range_record* range_insert_locked(range_record* parent, range_record* record) {
    rwlock_write_guard g(range_tree_lock);
    return range_insert_over(parent, record);
}

int range_insert(range_record* parent, range_record* record) {
    return range_insert_locked(parent, record) ? -ebusy : 0;
}

void range_insert_expand(range_record* root, range_record* record) {
    if (record->parent)
        return;
    rwlock_write_guard g(range_tree_lock);
    for (;;) {
        range_record* conflict = range_insert_over(root, record);
        if (!conflict || conflict == root || conflict == record)
            return;
        if (conflict->start < record->start) record->start = conflict->start;
        if (conflict->end > record->end) record->end = conflict->end;
        log_printf(KERN_INFO "range %s expanded to cover %s\n", record->name ? record->name : "",
                   conflict->name ? conflict->name : "");
    }
}

namespace {

int unlink_locked(range_record* record) {
    range_record* parent = record->parent;
    if (!parent)
        return -einval;
    for (range_record** link = &parent->child; *link; link = &(*link)->sibling) {
        if (*link == record) {
            *link = record->sibling;
            record->parent = nullptr;
            record->sibling = nullptr;
            return 0;
        }
    }
    return -einval;
}

}  // namespace

// The record's children take its place in its parent's list:
//
//   P: [a] [R] [b]   ->   P: [a] [c1] [c2] [b]
//        R: [c1] [c2]
void range_unlink_keep_children(range_record* r) {
    range_record* parent = r->parent;
    if (!parent)
        return;
    range_record** link = &parent->child;
    while (*link && *link != r) link = &(*link)->sibling;
    if (!*link)
        return;
    if (range_record* c = r->child) {
        *link = c;
        for (;; c = c->sibling) {
            c->parent = parent;
            if (!c->sibling)
                break;
        }
        c->sibling = r->sibling;
    } else {
        *link = r->sibling;
    }
    r->parent = r->sibling = r->child = nullptr;
}

int range_unlink(range_record* record) {
    rwlock_write_guard g(range_tree_lock);
    return unlink_locked(record);
}

int range_adjust(range_record* record, u64 start, u64 size) {
    u64 end = start + size - 1;
    if (!size || end < start)
        return -ebusy;
    rwlock_write_guard g(range_tree_lock);
    if (range_record* parent = record->parent) {
        if (start < parent->start || end > parent->end)
            return -ebusy;
        if (record->sibling && record->sibling->start <= end)
            return -ebusy;
        range_record* previous = nullptr;
        for (range_record* c = parent->child; c && c != record; c = c->sibling) previous = c;
        if (previous && previous->end >= start)
            return -ebusy;
    }
    for (range_record* c = record->child; c; c = c->sibling)
        if (c->start < start || c->end > end)
            return -ebusy;
    record->start = start;
    record->end = end;
    return 0;
}

namespace {

void detach_children(range_record* record) {
    range_record* c = record->child;
    record->child = nullptr;
    while (c) {
        range_record* next = c->sibling;
        detach_children(c);
        c->parent = nullptr;
        c->sibling = nullptr;
        log_printf(KERN_INFO "range %s detached\n", c->name ? c->name : "");
        c->end -= c->start;
        c->start = 0;
        c = next;
    }
}

}  // namespace

void range_tree_reset(range_record* record) {
    rwlock_write_guard g(range_tree_lock);
    detach_children(record);
}

range_record* range_find_child_by_start(range_record* root, u64 start) {
    rwlock_read_guard g(range_tree_lock);
    for (range_record* c = root->child; c; c = c->sibling)
        if (c->start == start)
            return c;
    return nullptr;
}

// Allocation.

u64 range_alignment_default(void*, const range_record* candidate, u64, u64) { return candidate->start; }

u64 range_alignment_of(const range_record* record) {
    if (record->flags & range_flag_size_aligned)
        return record->end - record->start + 1;
    if (record->flags & range_flag_start_aligned)
        return record->start;
    return 0;
}

namespace {

// Rounds up to a multiple of the alignment (0 counts as 1); false when that passes 2^64.
bool align_up(u64 value, u64 alignment, u64* out) {
    if (alignment <= 1) {
        *out = value;
        return true;
    }
    u64 rest = (alignment & (alignment - 1)) ? value % alignment : value & (alignment - 1);
    if (!rest) {
        *out = value;
        return true;
    }
    u64 up = value + (alignment - rest);
    if (up < value)
        return false;
    *out = up;
    return true;
}

}  // namespace

// The gaps between the root's children in order, the old record's own space counting as free:
//
//   root [                                                   ]
//         [child]   gap   [old......]   [child]   gap (to end)
//                   ^^^^^^^^^^^^^^^^^^ one gap when old moves
int range_free_space_find(range_record* root, range_record* old, range_record* record, u64 size,
                          const range_constraint* constraint) {
    if (!size)
        return -ebusy;
    range_record* child = root->child;
    range_record gap = *record;
    gap.start = root->start;
    if (child && child->start == root->start) {
        // A first child that fills the root up to its end leaves no gap after it.
        if (child != old && child->end == root->end)
            return -ebusy;
        gap.start = child == old ? old->start : child->end + 1;
        child = child->sibling;
    }
    for (;;) {
        gap.end = child ? (child == old ? child->end : child->start - 1) : root->end;
        if (gap.end >= gap.start) {
            range_record window = gap;
            if (window.start < constraint->minimum) window.start = constraint->minimum;
            if (window.end > constraint->maximum) window.end = constraint->maximum;
            resource_range_avoid_firmware_map(&window);
            u64 aligned;
            if (window.end >= window.start && align_up(window.start, constraint->alignment, &aligned) &&
                aligned <= window.end) {
                range_record candidate = window;
                candidate.start = aligned;
                u64 start = constraint->align(constraint->align_data, &candidate, size, constraint->alignment);
                u64 end = start + size - 1;
                if (end >= start && start >= candidate.start && end <= candidate.end) {
                    record->start = start;
                    record->end = end;
                    return 0;
                }
            }
        }
        if (!child || child->end == root->end)
            return -ebusy;
        if (child != old)
            gap.start = child->end + 1;
        child = child->sibling;
    }
}

int range_reallocate(range_record* root, range_record* record, u64 size, const range_constraint* constraint) {
    rwlock_write_guard g(range_tree_lock);
    range_record moved = *record;
    if (range_free_space_find(root, record, &moved, size, constraint))
        return -ebusy;
    if (moved.start <= record->start && moved.end >= record->end) {
        record->start = moved.start;
        record->end = moved.end;
        return 0;
    }
    if (record->child)
        return -ebusy;
    if (record->start <= moved.start && record->end >= moved.end) {
        record->start = moved.start;
        record->end = moved.end;
        return 0;
    }
    unlink_locked(record);
    record->start = moved.start;
    record->end = moved.end;
    range_record* conflict = range_child_insert(root, record);
    KERN_ASSERT(!conflict);
    return 0;
}

int range_allocate(range_record* root, range_record* record, u64 size, u64 minimum, u64 maximum, u64 alignment,
                   range_alignment_fn align, void* align_data) {
    range_constraint constraint = {.minimum = minimum, .maximum = maximum, .alignment = alignment,
                                   .align = align ? align : range_alignment_default, .align_data = align_data};
    if (record->parent)
        return range_reallocate(root, record, size, &constraint);
    rwlock_write_guard g(range_tree_lock);
    if (range_free_space_find(root, nullptr, record, size, &constraint))
        return -ebusy;
    return range_child_insert(root, record) ? -ebusy : 0;
}

}  // namespace kern
