// The file mapping's index of regions. Regions with the same page interval share one place:
// the first is a member of the index, the others hang off it in its sibling list. Members are
// kept in a list ordered by first page (root word = first member, parent word = next member),
// and a window query walks it, skipping members that cannot overlap.
#include "memory/file_index.h"

#include "memory/address_space.h"
#include "memory/mm_assert.h"
#include "memory/page_cache.h"
#include "vfs/inode.h"
#include "vfs/open_file.h"

namespace kern {

namespace {

u32 first_of(const region_record* r) { return r->page_offset; }
u32 last_of(const region_record* r) { return r->page_offset + region_pages(r) - 1; }
region_record*& next_member(region_record* r) { return reinterpret_cast<region_record*&>(r->index_node.parent); }
region_record*& first_member(region_index_root* root) { return reinterpret_cast<region_record*&>(root->root); }

// A region in a sibling list has a null head word only while it is the list's member-less end;
// members mark themselves with head == themselves.
bool is_member(const region_record* r) { return r->index_node.head == r; }

}  // namespace

void mapping_index_insert(region_record* r, region_index_root* root) {
    list_init(&r->index_node.siblings);
    region_record** link = &first_member(root);
    while (*link && (first_of(*link) < first_of(r) || (first_of(*link) == first_of(r) && last_of(*link) < last_of(r))))
        link = &next_member(*link);
    region_record* at = *link;
    if (at && first_of(at) == first_of(r) && last_of(at) == last_of(r)) {
        // Same interval: a sibling of the member.
        r->index_node.head = nullptr;
        next_member(r) = nullptr;
        list_add_tail(&r->index_node.siblings, &at->index_node.siblings);
        return;
    }
    r->index_node.head = r;
    next_member(r) = at;
    *link = r;
}

void mapping_index_remove(region_record* r, region_index_root* root) {
    if (!is_member(r)) {
        list_del_init(&r->index_node.siblings);
        return;
    }
    region_record** link = &first_member(root);
    while (*link && *link != r) link = &next_member(*link);
    mm_assert(*link == r);
    if (!list_empty(&r->index_node.siblings)) {
        // The first sibling takes the member's place.
        region_record* s = list_entry(r->index_node.siblings.next, region_record, index_node.siblings);
        list_del_init(&s->index_node.siblings);
        list_splice_init(&r->index_node.siblings, &s->index_node.siblings);
        s->index_node.head = s;
        next_member(s) = next_member(r);
        *link = s;
    } else {
        *link = next_member(r);
    }
    r->index_node.head = nullptr;
    next_member(r) = nullptr;
}

region_record* mapping_index_next(region_index_root* root, region_record* r, u32 first, u32 last) {
    region_record* m;
    if (!r) {
        m = first_member(root);
    } else {
        // Find r's member: r itself, or the member whose sibling list holds r.
        region_record* member = r;
        if (!is_member(r)) {
            for (m = first_member(root); m; m = next_member(m)) {
                bool found = false;
                list_for_each(n, &m->index_node.siblings) found |= n == &r->index_node.siblings;
                if (found) break;
            }
            member = m;
        }
        if (!member) return nullptr;
        list_node* n = r->index_node.siblings.next;
        if (n != &member->index_node.siblings) return list_entry(n, region_record, index_node.siblings);
        m = next_member(member);
    }
    for (; m && first_of(m) <= last; m = next_member(m))
        if (last_of(m) >= first) return m;
    return nullptr;
}

void region_file_index_link(region_record* r) {
    open_file* f = r->file;
    if (!f) return;
    file_mapping_record* m = f->mapping;
    if (r->flags & rf_shared) m->writable_region_count++;
    if (r->flags & rf_nonlinear) {
        r->index_node.parent = nullptr;
        list_add_tail(&r->index_node.siblings, &m->nonlinear_regions);
    } else {
        mapping_index_insert(r, &m->region_index);
    }
}

void region_file_index_unlink_locked(region_record* r, file_mapping_record* m) {
    if (r->flags & rf_shared) m->writable_region_count--;
    if (r->flags & rf_nonlinear)
        list_del_init(&r->index_node.siblings);
    else
        mapping_index_remove(r, &m->region_index);
}

void region_file_index_unlink(region_record* r) {
    if (!r->file) return;
    file_mapping_record* m = r->file->mapping;
    mutex_acquire(&m->region_mutex);
    region_file_index_unlink_locked(r, m);
    mutex_release(&m->region_mutex);
}

}  // namespace kern
