// Listing ext3 directories. A plain directory is read block by block with the position as a
// byte offset. An indexed (or one-block, which may become indexed) directory is read in hash
// order with the position derived from the name hash, so a listing stays stable while leaves
// split under it: the names of one or more leaves are gathered into a per-open-file tree
// ordered by (major, minor) hash and handed out from there.
//
//   position = major hash >> 1; end of directory = 0x7FFFFFFF
#include "base/lib/rbtree.h"
#include "base/lib/string.h"
#include "extfs/e2_dir_page.h"
#include "extfs/ext3/e3_hidx.h"
#include "memory/objects/sized_alloc.h"
#include "vfs/block/block_buffer.h"
#include "vfs/files/read_write.h"

namespace kern {

namespace {

constexpr s64 hash_end_position = 0x7FFFFFFF;
constexpr u32 hash_none = 0xFFFFFFFF;

struct e3_cached_name {
    u32 hash;
    u32 minor;
    rbtree_node link;
    e3_cached_name* chain;  // names of the same major and minor hash
    u32 inode;
    u8 name_len;
    u8 file_type;
    char name[];
};

struct e3_dir_cursor {
    rbtree_root tree;
    rbtree_node* current;
    e3_cached_name* pending;  // rest of a chain the reader had no room for
    s64 last_position;
    u32 hash;
    u32 minor;
    u32 next_hash;
};

s64 hash_to_position(u32 hash) { return s64(hash >> 1); }
u32 position_to_hash(s64 pos) { return u32(u64(pos) << 1); }
u32 block_size(inode_record* dir) { return dir->sb->block_size; }

void tree_free(e3_dir_cursor* c) {
    rbtree_node* n = c->tree.node;
    while (n) {
        if (n->left) {
            n = n->left;
            continue;
        }
        if (n->right) {
            n = n->right;
            continue;
        }
        rbtree_node* parent = rbtree_parent(n);
        if (parent) {
            if (parent->left == n)
                parent->left = nullptr;
            else
                parent->right = nullptr;
        }
        e3_cached_name* name = rbtree_entry(n, e3_cached_name, link);
        while (name) {
            e3_cached_name* next = name->chain;
            object_free(name);
            name = next;
        }
        n = parent;
    }
    c->tree.node = nullptr;
    c->current = nullptr;
    c->pending = nullptr;
}

int name_store(e3_dir_cursor* c, u32 hash, u32 minor, const e4_disk_dir_entry* e) {
    auto* n = static_cast<e3_cached_name*>(sized_alloc(sizeof(e3_cached_name) + e->name_len + 1u, alloc_kernel | alloc_zero));
    if (!n)
        return -enomem;
    n->hash = hash;
    n->minor = minor;
    n->inode = e->inode;
    n->name_len = e->name_len;
    n->file_type = e->file_type;
    memcpy(n->name, e->name, e->name_len);
    rbtree_node** link = &c->tree.node;
    rbtree_node* parent = nullptr;
    while (*link) {
        parent = *link;
        e3_cached_name* t = rbtree_entry(parent, e3_cached_name, link);
        if (hash == t->hash && minor == t->minor) {
            n->chain = t->chain;
            t->chain = n;
            return 0;
        }
        bool left = hash < t->hash || (hash == t->hash && minor < t->minor);
        link = left ? &parent->left : &parent->right;
    }
    rbtree_link_node(&n->link, parent, link);
    rbtree_insert_fixup(&n->link, &c->tree);
    return 0;
}

// Stores the block's live names at or above the start pair; the count, or an error. A block
// that fails the check was reported and holds nothing that can be listed.
int leaf_to_tree(e3_dir_cursor* c, inode_record* dir, u32 block, const e3_hash_info* base, u32 start, u32 start_minor) {
    int err = 0;
    block_buffer* b = e3_dir_block_read(nullptr, dir, block, 0, &err);
    if (!b)
        return err == -eio ? 0 : err;
    const u8* p = e3_dir_bytes(b);
    u32 bs = block_size(dir);
    int count = 0;
    for (u32 off = 0; off + ext_dir_entry_header <= bs; off += e2_dir_entry_at(p, off)->rec_len) {
        const e4_disk_dir_entry* e = e2_dir_entry_at(p, off);
        if (!e->inode)
            continue;
        e3_hash_info h = *base;
        e3_name_hash(e->name, e->name_len, &h);
        if (h.major < start || (h.major == start && h.minor < start_minor))
            continue;
        if ((err = name_store(c, h.major, h.minor, e))) {
            buffer_release(b);
            return err;
        }
        ++count;
    }
    buffer_release(b);
    return count;
}

// The names of the leaves from the start hash on: the count (0: nothing left), or an error
// (e3_hidx_broken when the index cannot be used).
int fill_tree(e3_dir_cursor* c, inode_record* dir, u32 start, u32 start_minor, u32* next_hash) {
    e3_fs_info* fs = e3_sb(dir->sb);
    if (!(e3_i(dir)->e2.flags & ext_iflag_index)) {
        e3_hash_info h{0, 0, 0, nullptr};
        h.version = fs->default_hash_version <= e3_hash_tea ? fs->default_hash_version + fs->unsigned_hash
                                                            : fs->default_hash_version;
        h.seed = fs->hash_seed;
        *next_hash = hash_none;
        return leaf_to_tree(c, dir, 0, &h, start, start_minor);
    }
    e3_hash_info h{start, start_minor, 0, nullptr};
    e3_hidx_path path{};
    int err = 0;
    e3_hidx_frame* f = e3_hidx_descend(nullptr, dir, &h, &path, &err);
    if (!f)
        return err;
    int count = 0;
    // "." and ".." live in the root, at hashes 0 and 2.
    block_buffer* root = path.frames[0].buffer;
    const e4_disk_dir_entry* dot = e2_dir_entry_at(e3_dir_bytes(root), 0);
    if (!start && !start_minor) {
        if ((err = name_store(c, 0, 0, dot)))
            goto out;
        ++count;
    }
    if (start < 2 || (start == 2 && !start_minor)) {
        if ((err = name_store(c, 2, 0, e2_dir_entry_at(e3_dir_bytes(root), dot->rec_len))))
            goto out;
        ++count;
    }
    for (;;) {
        int r = leaf_to_tree(c, dir, e3_hidx_block(f->at), &h, start, start_minor);
        if (r < 0) {
            err = r;
            goto out;
        }
        count += r;
        u32 hash = hash_none;
        r = e3_hidx_next_block(dir, e3_hidx_step_always, &path, &hash);
        *next_hash = hash;
        if (r < 0) {
            err = r;
            goto out;
        }
        f = &path.frames[path.depth - 1];
        if (r == 0) {
            *next_hash = hash_none;
            break;
        }
        if (count && !(hash & e3_hidx_continued))
            break;
    }
out:
    e3_hidx_frames_release(&path);
    return err ? err : count;
}

// Hands out a chain of names; 1 when the reader refused one (kept as pending).
int chain_fill(open_file* file, e3_dir_cursor* c, e3_cached_name* n, void* context, dir_fill_fn fill) {
    e3_fs_info* fs = e3_sb(file->inode->sb);
    bool types = e2_has_incompat(&fs->e2, ext_incompat_filetype);
    s64 pos = hash_to_position(n->hash);
    for (; n; n = n->chain) {
        u32 type = types ? ext_dir_type_of_file_type(n->file_type) : 0;
        if (fill(context, n->name, n->name_len, pos, n->inode, type)) {
            file->position = pos;
            c->pending = n;
            return 1;
        }
    }
    return 0;
}

// Moves the cursor past the current node; 1 when the listing ended.
int cursor_step(open_file* file, e3_dir_cursor* c) {
    c->current = rbtree_next(c->current);
    if (c->current) {
        e3_cached_name* n = rbtree_entry(c->current, e3_cached_name, link);
        c->hash = n->hash;
        c->minor = n->minor;
        return 0;
    }
    if (c->next_hash == hash_none) {
        file->position = hash_end_position;
        return 1;
    }
    c->hash = c->next_hash;
    c->minor = 0;
    return 0;
}

int hash_order_read(open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    auto* c = static_cast<e3_dir_cursor*>(file->private_data);
    if (!c) {
        c = static_cast<e3_dir_cursor*>(sized_alloc(sizeof(e3_dir_cursor), alloc_kernel | alloc_zero));
        if (!c)
            return -enomem;
        c->hash = position_to_hash(file->position);
        c->last_position = file->position;
        file->private_data = c;
    }
    if (file->position == hash_end_position)
        return 0;
    if (file->position != c->last_position) {
        // A seek: start over from the hash the position names.
        tree_free(c);
        c->hash = position_to_hash(file->position);
        c->minor = 0;
    }
    int err = 0;
    if (c->pending) {
        e3_cached_name* n = c->pending;
        c->pending = nullptr;
        if (chain_fill(file, c, n, context, fill))
            goto done;
        if (cursor_step(file, c))
            goto done;
    } else if (!c->current) {
        c->current = rbtree_first(&c->tree);
    }
    for (;;) {
        if (!c->current || file->version != dir->version) {
            tree_free(c);
            file->version = dir->version;
            int r = fill_tree(c, dir, c->hash, c->minor, &c->next_hash);
            if (r < 0) {
                err = r;
                break;
            }
            if (r == 0) {
                file->position = hash_end_position;
                break;
            }
            c->current = rbtree_first(&c->tree);
        }
        e3_cached_name* n = rbtree_entry(c->current, e3_cached_name, link);
        c->hash = n->hash;
        c->minor = n->minor;
        if (chain_fill(file, c, n, context, fill))
            break;
        if (cursor_step(file, c))
            break;
    }
done:
    c->last_position = file->position;
    return err;
}

int linear_read(open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    e3_fs_info* fs = e3_sb(dir->sb);
    u32 bits = fs->e2.block_bits, bs = block_size(dir);
    bool types = e2_has_incompat(&fs->e2, ext_incompat_filetype);
    while (file->position < inode_size_read(dir)) {
        s64 pos = file->position;
        u64 n = u64(pos) >> bits;
        u32 offset = u32(pos & (bs - 1));
        int err = 0;
        block_buffer* b = e3_dir_block_read(nullptr, dir, n, 0, &err);
        if (!b) {
            // Skip what cannot be read: the names of the other blocks are still listed.
            file->position = s64(n + 1) << bits;
            continue;
        }
        const u8* p = e3_dir_bytes(b);
        if (file->version != dir->version) {
            // The directory changed since the last call: start at an entry boundary.
            if (offset)
                offset = e2_dir_offset_revalidate(p, offset, bs);
            file->version = dir->version;
        }
        while (offset + ext_dir_rec_len(1) <= bs) {
            const e4_disk_dir_entry* e = e2_dir_entry_at(p, offset);
            if (e->inode) {
                u32 type = types ? ext_dir_type_of_file_type(e->file_type) : 0;
                if (fill(context, e->name, e->name_len, (s64(n) << bits) + offset, e->inode, type)) {
                    file->position = (s64(n) << bits) + offset;
                    buffer_release(b);
                    return 0;
                }
            }
            offset += e->rec_len;
        }
        buffer_release(b);
        file->position = s64(n + 1) << bits;
    }
    return 0;
}

// Hash order for an indexed directory, and for a one-block one (it may become indexed while
// it is read: the positions stay the same hashes).
bool hash_order(inode_record* dir) {
    e3_fs_info* fs = e3_sb(dir->sb);
    if (!(fs->e2.disk->compat_features & ext_compat_dir_index))
        return false;
    return (e3_i(dir)->e2.flags & ext_iflag_index) || (u64(inode_size_read(dir)) >> fs->e2.block_bits) == 1;
}

}  // namespace

int e3_dir_entries_read(open_file* file, void* context, dir_fill_fn fill) {
    inode_record* dir = file->inode;
    if (hash_order(dir)) {
        int r = hash_order_read(file, context, fill);
        if (r != e3_hidx_broken)
            return r;
        // Only in memory: the next change decides what the disk keeps.
        e3_i(dir)->e2.flags &= ~ext_iflag_index;
    }
    return linear_read(file, context, fill);
}

s64 e3_dir_seek(open_file* file, s64 offset, int whence) {
    if (!hash_order(file->inode))
        return seek_generic(file, offset, whence);
    if (whence == seek_end) {
        if (offset > 0)
            return -einval;
        offset += hash_end_position;
        whence = seek_set;
    }
    return seek_with_size_limit(file, offset, whence, hash_end_position);
}

int e3_dir_release(inode_record*, open_file* file) {
    auto* c = static_cast<e3_dir_cursor*>(file->private_data);
    if (c) {
        tree_free(c);
        object_free(c);
        file->private_data = nullptr;
    }
    return 0;
}

}  // namespace kern
