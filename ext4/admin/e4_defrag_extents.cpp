// Exchanging extent mappings between two files at the same logical blocks: each extent of the
// target covering the range is cut to the donor's slice, the donor's slice goes into the
// target's leaf and the target's slice into the donor's, entry by entry.
#include "base/lib/string.h"
#include "ext4/admin/e4_defrag.h"
#include "ext4/mount/e4_error.h"
#include "ext4/mount/e4_fs.h"
#include "ext4/inode/e4_inode.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/objects/inode.h"

namespace kern {

namespace {

u32 last_block(const e4_extent_leaf* e) { return e->first_block + e4_ext_length(e) - 1; }
bool covers(const e4_extent_leaf* e, u32 block) {
    return e && e->first_block <= block && block <= last_block(e);
}
e4_extent_leaf extent_of(u32 first, u64 start, u32 length, bool unwritten) {
    e4_extent_leaf e{};
    e.first_block = first;
    e4_ext_start_set(&e, start);
    e4_ext_length_set(&e, length, unwritten);
    return e;
}

// Inserts `e` through the tree's general insertion, at a path found for its first block.
int insert_fresh(journal2_handle* h, inode_record* inode, e4_extent_leaf e) {
    e4_ext_path* path = e4_ext_find_path(inode, e.first_block, nullptr);
    if (is_err(path))
        return int(ptr_err(path));
    int err = e4_ext_insert(h, inode, path, &e, 0);
    e4_ext_path_free(path);
    return err;
}

}  // namespace

void e4_defrag_extent_copy_flags(const e4_extent_leaf* source, e4_extent_leaf* destination) {
    e4_ext_length_set(destination, e4_ext_length(destination), e4_ext_is_unwritten(source));
}

void e4_defrag_lock_pair(inode_record* a, inode_record* b) {
    if (a > b) {
        inode_record* t = a;
        a = b;
        b = t;
    }
    rw_sem_write(&e4_i(a)->data_sem);
    if (b != a)
        rw_sem_write(&e4_i(b)->data_sem);
}

void e4_defrag_unlock_pair(inode_record* a, inode_record* b) {
    rw_sem_release_write(&e4_i(a)->data_sem);
    if (b != a)
        rw_sem_release_write(&e4_i(b)->data_sem);
}

int e4_defrag_next_extent(inode_record* inode, e4_ext_path* path) {
    u32 depth = path[0].depth;
    e4_ext_path* leaf = &path[depth];
    if (leaf->ext && leaf->ext != e4_ext_last_leaf(leaf->header)) {
        ++leaf->ext;
        return 0;
    }
    // The nearest index level with a further entry, then down its first entries.
    s32 level = s32(depth) - 1;
    while (level >= 0 && path[level].idx == e4_ext_last_index(path[level].header))
        --level;
    if (level < 0)
        return 1;
    ++path[level].idx;
    e4_fs_info* fs = e4_sb(inode->sb);
    for (u32 l = u32(level); l < depth; ++l) {
        u64 child = e4_ext_child(path[l].idx);
        block_buffer* b = buffer_read_block(fs->device, child, fs->block_size);
        if (!b || !bb_test(b, bb_up_to_date)) {
            e4_buffer_put_checked(b);
            return -eio;
        }
        e4_extent_header* hdr = static_cast<e4_extent_header*>(buffer_address(b));
        if (!e4_ext_buffer_verified(b)) {
            u64 nodes[e4_ext_path_levels];
            u32 n = e4_ext_path_nodes(path, l, child, nodes);
            if (e4_ext_header_check(inode, hdr, depth - l - 1, nodes, n)) {
                buffer_release(b);
                return -eio;
            }
            e4_ext_buffer_verified_set(b);
        }
        e4_buffer_put_checked(path[l + 1].buffer);
        path[l + 1].buffer = b;
        path[l + 1].header = hdr;
        path[l + 1].block = child;
        if (l + 1 < depth)
            path[l + 1].idx = e4_ext_first_index(hdr);
    }
    if (!leaf->header->entries)
        return -enodata;
    leaf->ext = e4_ext_first_leaf(leaf->header);
    return 0;
}

int e4_defrag_replace_leaf(journal2_handle* h, inode_record* inode, e4_ext_path* path, const e4_extent_leaf* given,
                           u32* offset) {
    e4_ext_path* leaf = &path[path[0].depth];
    e4_extent_leaf* e = leaf->ext;
    e4_extent_header* hdr = leaf->header;
    u32 at = *offset;
    if (!covers(e, at))
        return -eio;
    u32 e_len = e4_ext_length(e);
    bool e_unwritten = e4_ext_is_unwritten(e);
    e4_extent_leaf n = extent_of(at, e4_ext_start(given), e4_ext_length(given), e4_ext_is_unwritten(given));
    u32 n_len = e4_ext_length(&n);
    e4_extent_leaf s{}, t{};
    u32 s_len = 0, t_len = 0;
    e4_extent_leaf* range = e;
    if (e->first_block < at) {
        s_len = at - e->first_block;
        s = extent_of(e->first_block, e4_ext_start(e), s_len, e_unwritten);
    } else if (e != e4_ext_first_leaf(hdr) && e4_ext_mergeable(inode, e - 1, &n)) {
        // The previous entry swallows the new slice.
        s_len = e4_ext_length(e - 1) + n_len;
        s = extent_of(e->first_block, e4_ext_start(e - 1), s_len, e4_ext_is_unwritten(e - 1));
        range = e - 1;
    }
    u32 n_end = at + n_len - 1;
    if (n_end > last_block(e)) {
        E4_INODE_ERROR(inode, 0, "new extent %u-%u reaches past the old one %u-%u", at, n_end, e->first_block,
                       last_block(e));
        return -eio;
    }
    if (range != e)
        n_len = 0;
    if (n_end < last_block(e)) {
        t_len = last_block(e) - n_end;
        t = extent_of(e->first_block + e_len - t_len, e4_ext_start(e) + e_len - t_len, t_len, e_unwritten);
    }
    s32 needed = (s_len ? 1 : 0) + (n_len ? 1 : 0) + (t_len ? 1 : 0);
    s32 in_range = s32(e - range) + 1;
    s32 shift = needed - in_range;
    if (int err = e4_ext_write_access(h, inode, leaf))
        return err;
    int err = 0;
    if (shift > 0 && shift > s32(hdr->max_entries) - s32(hdr->entries)) {
        // No room in this leaf: rewrite what fits and insert the rest through the tree.
        if (s_len && n_len && t_len && in_range == 1) {
            e->length = s.length;
            if (!(err = e4_ext_level_dirty(h, inode, leaf)) && !(err = insert_fresh(h, inode, n)))
                err = insert_fresh(h, inode, t);
        } else if (s_len && n_len && t_len && in_range == 2) {
            range->length = s.length;
            *e = t;
            if (!(err = e4_ext_level_dirty(h, inode, leaf)))
                err = insert_fresh(h, inode, n);
        } else if (s_len && n_len && !t_len && in_range == 1) {
            e->length = s.length;
            if (!(err = e4_ext_level_dirty(h, inode, leaf)))
                err = insert_fresh(h, inode, n);
        } else if (!s_len && n_len && t_len && in_range == 1) {
            *e = t;
            if (!(err = e4_ext_level_dirty(h, inode, leaf)))
                err = insert_fresh(h, inode, n);
        } else {
            err = -eio;
        }
        e4_ext_cache_clear(inode);
        if (!err)
            *offset = at + e4_ext_length(given);
        return err;
    }
    e4_extent_leaf* last = e4_ext_last_leaf(hdr);
    if (e != last && shift)
        memmove(e + 1 + shift, e + 1, size_t(last - e) * sizeof *e);
    e4_extent_leaf* slot = range;
    if (s_len)
        (slot++)->length = s.length;
    if (n_len)
        *slot++ = n;
    if (t_len)
        *slot = t;
    hdr->entries = u16(s32(hdr->entries) + shift);
    err = e4_ext_level_dirty(h, inode, leaf);
    e4_ext_cache_clear(inode);
    if (!err)
        *offset = at + e4_ext_length(given);
    return err;
}

u32 e4_defrag_replace_branches(journal2_handle* h, inode_record* target, inode_record* donor, u32 from, u32 count,
                               int* err) {
    e4_defrag_lock_pair(target, donor);
    *err = 0;
    u32 offset = from, done = 0;
    e4_ext_path* tp = nullptr;
    e4_ext_path* dp = nullptr;
    while (done < count) {
        if (tp)
            e4_ext_path_release(tp);
        if (dp)
            e4_ext_path_release(dp);
        e4_ext_path* found = e4_ext_find_path(target, offset, tp);
        if (is_err(found)) {
            *err = int(ptr_err(found));
            break;
        }
        tp = found;
        found = e4_ext_find_path(donor, offset, dp);
        if (is_err(found)) {
            *err = int(ptr_err(found));
            break;
        }
        dp = found;
        e4_extent_leaf* te = tp[tp[0].depth].ext;
        e4_extent_leaf* de = dp[dp[0].depth].ext;
        if (!covers(te, offset) || !covers(de, offset)) {
            *err = -enodata;
            break;
        }
        // The donor's slice from the offset, at most what is left and what the target's
        // extent still covers; the target's slice as long. Each keeps the state its logical
        // blocks had in the file it leaves.
        u32 d_adv = offset - de->first_block, t_adv = offset - te->first_block;
        u32 len = e4_ext_length(de) - d_adv;
        if (len > count - done)
            len = count - done;
        if (len > e4_ext_length(te) - t_adv)
            len = e4_ext_length(te) - t_adv;
        e4_extent_leaf dn = extent_of(offset, e4_ext_start(de) + d_adv, len, false);
        e4_extent_leaf tn = extent_of(offset, e4_ext_start(te) + t_adv, len, false);
        e4_defrag_extent_copy_flags(te, &dn);
        e4_defrag_extent_copy_flags(de, &tn);
        if (dn.first_block != offset) {
            E4_INODE_ERROR(donor, 0, "donor extent %u does not begin at %u", dn.first_block, offset);
            *err = -eio;
            break;
        }
        u32 at = offset;
        if ((*err = e4_defrag_replace_leaf(h, target, tp, &dn, &at)) != 0)
            break;
        // The target's tree changed: the donor's path is still its own.
        at = offset;
        if ((*err = e4_defrag_replace_leaf(h, donor, dp, &tn, &at)) != 0)
            break;
        offset += len;
        done += len;
    }
    if (tp)
        e4_ext_path_free(tp);
    if (dp)
        e4_ext_path_free(dp);
    e4_ext_cache_clear(target);
    e4_ext_cache_clear(donor);
    e4_defrag_unlock_pair(target, donor);
    return done;
}

}  // namespace kern
