// The two listings: one line per record in depth-first order, indented two characters per
// level below the root (at most five levels), with start and end in hexadecimal. Addresses
// tell an attacker where kernel and device memory lie: an opener without the administration
// capability reads zeros in their place.
#include "core/identity/capability.h"
#include "core/kernel/range_tree.h"
#include "vfs/objects/text_iterator.h"

namespace kern {

namespace {

struct listing_view {
    range_record* root;
    bool addresses;
};

constexpr int deepest_indent = 5;
const char unnamed[] = "<unnamed>";

listing_view* view_of(text_iterator* it) { return static_cast<listing_view*>(it->private_data); }

}  // namespace

void* range_list_start(text_iterator* it, u64* position) {
    range_record* root = view_of(it)->root;
    rwlock_read_acquire(&range_tree_lock);
    range_record* r = root->child;
    for (u64 at = 0; r && at < *position;) r = static_cast<range_record*>(range_tree_next(it, r, &at));
    return r;
}

void* range_tree_next(text_iterator* it, void* record, u64* position) {
    const range_record* root = view_of(it)->root;
    auto* r = static_cast<range_record*>(record);
    ++*position;
    if (r->child)
        return r->child;
    while (!r->sibling && r->parent && r->parent != root) r = r->parent;
    return r->sibling;
}

void range_list_stop(text_iterator*, void*) { rwlock_read_release(&range_tree_lock); }

// Four hexadecimal digits for a root within 16 bits, else eight: minimum widths, so addresses
// past 4 GB keep all their digits.
int range_list_show(text_iterator* it, void* record) {
    const listing_view* view = view_of(it);
    auto* r = static_cast<range_record*>(record);
    int width = view->root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    for (const range_record* p = r; depth < deepest_indent && p->parent && p->parent != view->root; p = p->parent)
        depth++;
    u64 start = view->addresses ? r->start : 0, end = view->addresses ? r->end : 0;
    text_printf(it, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)start, width,
                (unsigned long long)end, r->name ? r->name : unnamed);
    return 0;
}

const text_iterator_ops range_list_ops = {
    .start = range_list_start, .stop = range_list_stop, .next = range_tree_next, .show = range_list_show};

// The opener's capability decides once whether its reads show addresses.
int range_listing_open(open_file* file, range_record* root) {
    auto* view = static_cast<listing_view*>(text_open_private_alloc(file, &range_list_ops, sizeof(listing_view)));
    if (!view)
        return -enomem;
    view->root = root;
    view->addresses = capability_check(capability_sys_admin);
    return 0;
}

int range_memory_open(inode_record*, open_file* file) { return range_listing_open(file, &memory_resource_root); }
int range_ports_open(inode_record*, open_file* file) { return range_listing_open(file, &port_resource_root); }

}  // namespace kern
