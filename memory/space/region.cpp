// The region set of an address space: lookup, linking into list, tree and file index, bounds
// changes through the one adjust primitive, split, merge, accounting and release.
#include "base/lib/string.h"
#include "memory/space/address_space.h"
#include "memory/huge/huge_pages.h"
#include "memory/space/commit.h"
#include "memory/cache/file_index.h"
#include "memory/space/mm_assert.h"
#include "memory/cache/page_cache.h"
#include "memory/space/pagetable.h"
#include "memory/space/rmap.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/files/open_file.h"

namespace kern {

s32 region_count_limit = 65530;
uptr mmap_min_address = 0x10000;

namespace {

region_record* tree_region(rbtree_node* n) { return n ? rbtree_entry(n, region_record, tree_node) : nullptr; }

file_mapping_record* region_mapping(const region_record* r) { return r->file ? r->file->mapping : nullptr; }

void exe_file_map_count_inc(region_record* r) {
    if ((r->flags & rf_executable) && r->owner) r->owner->exe_map_count++;
}
void exe_file_map_count_dec(region_record* r) {
    if ((r->flags & rf_executable) && r->owner) r->owner->exe_map_count--;
}

// R is compatible with a request to join it when it could have been made by that request.
bool region_compatible(region_record* r, u32 flags, open_file* file) {
    if ((r->flags ^ flags) & ~rf_may_nonlinear) return false;
    if (r->file != file) return false;
    if (r->ops && r->ops->close) return false;
    return true;
}

bool anon_compatible(anon_region_record* a, anon_region_record* b, region_record* r) {
    if ((!a || !b) && list_is_singular(&r->chain_list)) return true;
    if (!a && !b) return true;
    return a == b;
}

bool region_can_merge_after(region_record* r, u32 flags, anon_region_record* anon, open_file* file,
                            u32 page_offset) {
    if (!region_compatible(r, flags, file) || !anon_compatible(r->anon, anon, r)) return false;
    return r->page_offset + region_pages(r) == page_offset;
}

}  // namespace

// Index = flags & 0xf (read 1, write 2, exec 4, shared 8). Private writable entries are not
// writable: the first write copies. No access keeps 0x100 so the entry still counts as present.
constexpr u64 pte_nx_bit = u64(1) << 63;
constexpr u64 prot_none = 0x120 | pte_nx_bit;
constexpr u64 prot_ro = 0x25 | pte_nx_bit;
constexpr u64 prot_rx = 0x25;
constexpr u64 prot_rw = 0x27 | pte_nx_bit;
constexpr u64 prot_rwx = 0x27;
const u64 region_protection_table[16] = {
    prot_none, prot_ro, prot_ro, prot_ro, prot_rx, prot_rx, prot_rx, prot_rx,
    prot_none, prot_ro, prot_rw, prot_rw, prot_rx, prot_rx, prot_rwx, prot_rwx,
};

u64 region_page_protection(u32 flags) { return region_protection_table[flags & 0xf]; }

void address_space_init(address_space_record* space) {
    memset(space, 0, sizeof *space);
    space->user_count = 1;
    space->structural_count = 1;
    spinlock_init(&space->table_lock, "address_space.table_lock");
    rw_sem_init(&space->region_sem);
    list_init(&space->swap_link);
    space->cached_hole_size = ~0u;
    space->flags = space_dump_filter_default;
    space->mmap_base = mmap_legacy_base;
    space->free_area_hint = mmap_legacy_base;
    ldt_context_init(&space->ldt, space);
}

region_record* region_record_alloc() {
    auto* r = static_cast<region_record*>(sized_alloc(sizeof(region_record), alloc_kernel | alloc_zero));
    if (r) list_init(&r->chain_list);
    return r;
}

void region_record_free(region_record* r) { object_free(r); }

region_record* region_find(address_space_record* space, uptr address) {
    if (!space) return nullptr;
    region_record* c = __atomic_load_n(&space->find_cache, __ATOMIC_RELAXED);
    if (c && c->start <= address && address < c->end) return c;
    region_record* found = nullptr;
    rbtree_node* n = space->region_tree.node;
    while (n) {
        region_record* r = tree_region(n);
        if (address < r->end) {
            found = r;
            if (address >= r->start) break;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    if (found) __atomic_store_n(&space->find_cache, found, __ATOMIC_RELAXED);
    return found;
}

region_record* region_find_with_prev(address_space_record* space, uptr address, region_record** prev) {
    region_record* r = region_find(space, address);
    if (r) {
        *prev = r->prev;
    } else {
        *prev = space ? tree_region(rbtree_last(&space->region_tree)) : nullptr;
    }
    return r;
}

region_record* region_position_find(address_space_record* space, uptr address, region_position* pos) {
    rbtree_node** link = &space->region_tree.node;
    rbtree_node* parent = nullptr;
    region_record* found = nullptr;
    region_record* prev = nullptr;
    while (*link) {
        parent = *link;
        region_record* r = tree_region(parent);
        if (address < r->end) {
            found = r;
            if (address >= r->start) break;  // inside: the caller sees the overlap
            link = &parent->left;
        } else {
            prev = r;
            link = &parent->right;
        }
    }
    pos->link = link;
    pos->parent = parent;
    pos->prev = prev;
    return found;
}

void region_list_link(address_space_record* space, region_record* r, region_record* prev, rbtree_node* parent) {
    r->prev = prev;
    if (prev) {
        r->next = prev->next;
        prev->next = r;
    } else {
        // The lowest region: its tree parent, when it has one, is the region after it.
        r->next = parent ? tree_region(parent) : nullptr;
        space->first_region = r;
    }
    if (r->next) r->next->prev = r;
}

void region_tree_link(address_space_record* space, region_record* r, rbtree_node** link, rbtree_node* parent) {
    rbtree_link_node(&r->tree_node, parent, link);
    rbtree_insert_fixup(&r->tree_node, &space->region_tree);
}

void region_link(address_space_record* space, region_record* r, const region_position* pos) {
    file_mapping_record* m = region_mapping(r);
    if (m) mutex_acquire(&m->region_mutex);
    region_list_link(space, r, pos->prev, pos->parent);
    region_tree_link(space, r, pos->link, pos->parent);
    if (m) {
        region_file_index_link(r);
        mutex_release(&m->region_mutex);
    }
    space->region_count++;
}

void region_unlink(address_space_record* space, region_record* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        space->first_region = r->next;
    if (r->next) r->next->prev = r->prev;
    rbtree_erase(&r->tree_node, &space->region_tree);
    if (space->find_cache == r) space->find_cache = nullptr;
    space->region_count--;
}

int region_insert(address_space_record* space, region_record* r) {
    if (!r->file) {
        mm_assert(!r->anon);
        r->page_offset = u32(r->start / user_page);
    }
    region_position pos;
    region_record* found = region_position_find(space, r->start, &pos);
    if (found && found->start < r->end) return -enomem;
    if ((r->flags & rf_accounted) && commit_charge_hook(space, region_pages(r)) != 0) return -enomem;
    r->owner = space;
    region_link(space, r, &pos);
    return 0;
}

int region_adjust(region_record* r, uptr start, uptr end, u32 page_offset, region_record* insert) {
    address_space_record* space = r->owner;
again:
    region_record* next = r->next;
    region_record* importer = nullptr;
    int remove_next = 0;
    s32 adjust_next = 0;
    if (next && !insert) {
        region_record* exporter = nullptr;
        if (end >= next->end) {
            remove_next = end > next->end ? 2 : 1;
            end = next->end;
            exporter = next;
            importer = r;
        } else if (end > next->start) {
            adjust_next = s32((end - next->start) / user_page);
            exporter = next;
            importer = r;
        } else if (end < r->end) {
            adjust_next = -s32((r->end - end) / user_page);
            exporter = r;
            importer = next;
        }
        if (exporter && exporter->anon && !importer->anon) {
            if (anon_region_clone(importer, exporter)) return -enomem;
            importer->anon = exporter->anon;
        }
    }
    file_mapping_record* m = region_mapping(r);
    region_index_root* root = nullptr;
    if (m) {
        mutex_acquire(&m->region_mutex);
        if (!(r->flags & rf_nonlinear)) root = &m->region_index;
        if (insert) region_file_index_link(insert);
    }
    anon_region_record* anon_root = nullptr;
    if (r->anon && (importer || start != r->start)) {
        anon_root = r->anon->root;
        mutex_acquire(&anon_root->mutex);
    }
    if (root) {
        mapping_index_remove(r, root);
        if (adjust_next) mapping_index_remove(next, root);
    }
    r->start = start;
    r->end = end;
    r->page_offset = page_offset;
    if (adjust_next) {
        next->start += uptr(s32(user_page) * adjust_next);
        next->page_offset += u32(adjust_next);
    }
    if (root) {
        if (adjust_next) mapping_index_insert(next, root);
        mapping_index_insert(r, root);
    }
    if (remove_next) {
        bool cached = space->find_cache == next;
        region_unlink(space, next);
        space->region_count++;  // counted down below, with the record's release
        if (cached) space->find_cache = r;
        if (m) region_file_index_unlink_locked(next, m);
    } else if (insert) {
        region_position pos;
        region_record* found = region_position_find(space, insert->start, &pos);
        mm_assert(!found || found->start >= insert->end);
        region_list_link(space, insert, pos.prev, pos.parent);
        region_tree_link(space, insert, pos.link, pos.parent);
        space->region_count++;
    }
    if (anon_root) mutex_release(&anon_root->mutex);
    if (m) mutex_release(&m->region_mutex);
    if (remove_next) {
        if (next->file) {
            file_put(next->file);
            exe_file_map_count_dec(next);
        }
        if (next->anon) anon_region_unlink(next);
        space->region_count--;
        region_record_free(next);
        if (remove_next == 2) {
            end = r->next ? r->next->end : end;
            remove_next = 0;
            goto again;
        }
    }
    return 0;
}

int region_split(address_space_record* space, region_record* r, uptr address, bool new_below) {
    if (address & (region_page_size(r) - 1)) return -einval;  // huge regions split on their page size
    region_record* n = region_record_alloc();
    if (!n) return -enomem;
    *n = *r;
    list_init(&n->chain_list);
    n->next = n->prev = nullptr;
    if (new_below) {
        n->end = address;
    } else {
        n->start = address;
        n->page_offset += u32((address - r->start) / user_page);
    }
    if (anon_region_clone(n, r)) {
        region_record_free(n);
        return -enomem;
    }
    if (n->file) {
        file_get(n->file);
        exe_file_map_count_inc(n);
    }
    if (n->ops && n->ops->open) n->ops->open(n);
    int err;
    if (new_below)
        err = region_adjust(r, address, r->end, r->page_offset + u32((address - n->start) / user_page), n);
    else
        err = region_adjust(r, r->start, address, r->page_offset, n);
    if (err) {
        if (n->ops && n->ops->close) n->ops->close(n);
        if (n->file) {
            exe_file_map_count_dec(n);
            file_put(n->file);
        }
        anon_region_unlink(n);
        region_record_free(n);
        return err;
    }
    (void)space;
    return 0;
}

int region_split_checked(address_space_record* space, region_record* r, uptr address, bool new_below) {
    if (space->region_count >= region_count_limit) return -enomem;
    return region_split(space, r, address, new_below);
}

bool region_can_merge_before(region_record* r, u32 flags, anon_region_record* anon, open_file* file,
                             u32 page_offset) {
    if (!region_compatible(r, flags, file) || !anon_compatible(r->anon, anon, r)) return false;
    return r->page_offset == page_offset;
}

region_record* region_merge(address_space_record* space, region_record* prev, uptr start, uptr end,
                            u32 flags, anon_region_record* anon, open_file* file, u32 page_offset) {
    u32 pages = u32((end - start) / user_page);
    if (flags & rf_special) return nullptr;
    region_record* next = prev ? prev->next : space->first_region;
    region_record* area = next;
    if (next && next->end == end) next = next->next;

    if (prev && prev->end == start && region_can_merge_after(prev, flags, anon, file, page_offset)) {
        int err;
        if (next && next->start == end && region_can_merge_before(next, flags, anon, file, page_offset + pages) &&
            (!prev->anon || !next->anon || prev->anon == next->anon))
            err = region_adjust(prev, prev->start, next->end, prev->page_offset, nullptr);
        else
            err = region_adjust(prev, prev->start, end, prev->page_offset, nullptr);
        return err ? nullptr : prev;
    }
    if (next && next->start == end && region_can_merge_before(next, flags, anon, file, page_offset + pages)) {
        int err;
        if (prev && start < prev->end) {
            err = region_adjust(prev, prev->start, start, prev->page_offset, nullptr);
        } else {
            err = region_adjust(area, start, next->end, next->page_offset - pages, nullptr);
        }
        return err ? nullptr : area;
    }
    return nullptr;
}

anon_region_record* anon_record_reusable(region_record* old, region_record* a, region_record* b) {
    if (a->end != b->start || a->file != b->file) return nullptr;
    if ((a->flags ^ b->flags) & ~(rf_read | rf_write | rf_exec)) return nullptr;
    if (b->page_offset != a->page_offset + u32((b->start - a->start) / user_page)) return nullptr;
    if (old->anon && list_is_singular(&old->chain_list)) return old->anon;
    return nullptr;
}

anon_region_record* anon_record_find_mergeable(region_record* r) {
    if (r->next)
        if (anon_region_record* a = anon_record_reusable(r->next, r, r->next)) return a;
    if (r->prev)
        if (anon_region_record* a = anon_record_reusable(r->prev, r->prev, r)) return a;
    return nullptr;
}

void region_account_pages(address_space_record* space, u32 flags, open_file* file, s32 pages) {
    if (file) {
        space->shared_pages += u32(pages);
        if ((flags & (rf_write | rf_exec)) == rf_exec) space->exec_pages += u32(pages);
    } else if (flags & rf_grows_down) {
        space->stack_pages += u32(pages);
    }
    if (flags & (rf_reserved | rf_io)) space->reserved_pages += u32(pages);
}

region_record* region_free(region_record* r) {
    region_record* next = r->next;
    if (r->ops && r->ops->close) r->ops->close(r);
    if (r->file) {
        exe_file_map_count_dec(r);
        file_put(r->file);
    }
    region_record_free(r);
    return next;
}

bool region_wants_write_notify(region_record* r) {
    if ((r->flags & (rf_write | rf_shared)) != (rf_write | rf_shared)) return false;
    if (r->ops && r->ops->page_becomes_writable) return true;
    if (r->protection != region_page_protection(r->flags)) return false;
    if (r->flags & (rf_raw_frames | rf_driver_pages)) return false;
    // Backing devices that account dirty pages come with write-back throttling; none does yet.
    return false;
}

region_record* region_copy_for_move(region_record** rp, uptr address, u32 length, u32 page_offset) {
    region_record* r = *rp;
    address_space_record* space = r->owner;
    if (!r->file && !r->anon) page_offset = u32(address / user_page);
    region_position pos;
    region_position_find(space, address, &pos);
    region_record* merged = region_merge(space, pos.prev, address, address + length, r->flags, r->anon,
                                         r->file, page_offset);
    if (merged) {
        if (r->start >= merged->start && r->start < merged->end)
            *rp = merged;
        else
            anon_links_move_to_tail(merged);
        return merged;
    }
    region_record* n = region_record_alloc();
    if (!n) return nullptr;
    *n = *r;
    list_init(&n->chain_list);
    n->next = n->prev = nullptr;
    if (anon_region_clone(n, r)) {
        region_record_free(n);
        return nullptr;
    }
    n->start = address;
    n->end = address + length;
    n->page_offset = page_offset;
    if (n->file) {
        file_get(n->file);
        exe_file_map_count_inc(n);
    }
    if (n->ops && n->ops->open) n->ops->open(n);
    region_position_find(space, address, &pos);
    region_link(space, n, &pos);
    return n;
}

const char* region_invariants_check(address_space_record* space) {
    s32 count = 0;
    region_record* prev = nullptr;
    rbtree_node* t = rbtree_first(&space->region_tree);
    for (region_record* r = space->first_region; r; prev = r, r = r->next) {
        if (r->start >= r->end) return "a region is empty or reversed";
        if ((r->start | r->end) & (user_page - 1)) return "a region bound is not page-aligned";
        if (r->end > user_space_end) return "a region reaches past the user range";
        if (r->prev != prev) return "a back link of the list is wrong";
        if (prev && prev->end > r->start) return "regions overlap or are out of order";
        if (r->owner != space) return "a region has another owner";
        if (!t || tree_region(t) != r) return "the tree and the list differ";
        t = rbtree_next(t);
        if (++count > space->region_count) break;
    }
    if (t) return "the tree holds more regions than the list";
    if (count != space->region_count) return "the region count differs from the list";
    if (space->find_cache) {
        bool linked = false;
        for (region_record* r = space->first_region; r; r = r->next) linked |= r == space->find_cache;
        if (!linked) return "the find cache points at an unlinked region";
    }
    return nullptr;
}

}  // namespace kern
